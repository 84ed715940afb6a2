// State files come from users and are written into a camera register by
// register. The reader either fills the snapshot with registers a save
// writes (pages 0 to 6, register 0 to 255, 16-bit values) or refuses the
// file with its own message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flows/RegisterState.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzFile.h"

namespace {

void CheckSnapshot(const RegisterSnapshot& snapshot) {
    for (const auto& [page, registers] : snapshot) {
        for (const auto& [reg, value] : registers) {
            if (page > 6 || reg > 255 || value > 65535) {
                std::fprintf(stderr, "snapshot holds page %u register %u value %u\n", page, reg,
                             value);
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    const std::string& path = file.Write(data, size);
    RegisterSnapshot snapshot;
    try {
        ReadStateFile(path, snapshot);
    } catch (const Exception& e) {
        const std::string& text = e.message();
        const bool known = text.rfind("line corrupted: ", 0) == 0 ||
                           text.rfind("line too big: ", 0) == 0 || text == "empty file" ||
                           text.rfind("page must be from 0 to 6: line ", 0) == 0 ||
                           text.rfind("register must be from 0 to 255: line ", 0) == 0 ||
                           text.rfind("register value must be less then 65536: line ", 0) == 0;
        if (!known) {
            std::fprintf(stderr, "unexpected refusal: %s\n", text.c_str());
            std::abort();
        }
    }
    CheckSnapshot(snapshot);
    return 0;
}
