// Settings files come from users and editors. Whatever the text, the reader
// must not fail, and every section and key it lists must be found again
// under its own name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    IniFile ini("fuzz.ini");
    ini.Parse(std::string(reinterpret_cast<const char*>(data), size));
    for (const std::string& section : ini.ReadSections()) {
        const std::vector<std::string> keys = ini.ReadSection(section);
        for (const std::string& key : keys) {
            // Only a missing key gives back both fallbacks.
            if (ini.ReadString(section, key, "a") == "a" &&
                ini.ReadString(section, key, "b") == "b") {
                std::fprintf(stderr, "key listed but not found\n");
                std::abort();
            }
        }
    }
    // The one key the program reads.
    (void)ini.ReadString("misc", "last_ip", "192.168.1.10");
    return 0;
}
