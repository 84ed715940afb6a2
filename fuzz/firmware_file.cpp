// Firmware files come from users. The reader either returns words, each
// of which appeared as a hexadecimal number in the file, or refuses the
// file with its own message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flows/FirmwareUpgrade.h"
#include "foundation/Exception.h"
#include "fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzFile file;
    const std::string& path = file.Write(data, size);
    try {
        const std::vector<std::uint32_t> words = ReadFirmwareFile(path);
        // Every word takes at least one digit and a separator but the last.
        if (words.size() > (size + 1) / 2) {
            std::fprintf(stderr, "%zu words from %zu bytes\n", words.size(), size);
            std::abort();
        }
    } catch (const Exception& e) {
        const std::string text = e.message();
        // A file without a word (empty or only white space) is refused too.
        if (text.rfind("Error reading file at line: ", 0) != 0 &&
            text != "File is empty: " + path) {
            std::fprintf(stderr, "unexpected refusal: %s\n", text.c_str());
            std::abort();
        }
    }
    return 0;
}
