/*
 * Turns integers into GString text in a small stack buffer and replaces characters in a copy.
 */
#include "foundation/GString.h"

#include <charconv>
#include <cstdio>

GString NumberToGString(std::uint32_t value, int radix) {
    // The digits printf gives for %o, %x and %u, without its cost.
    char text[16];
    // 16 bytes hold the longest result, the 11 octal digits of 4294967295.
    const int base = radix == 8 || radix == 16 ? radix : 10;
    char* const end = std::to_chars(text, text + sizeof text, value, base).ptr;
    // to_chars writes no terminating zero, so the length comes from its end pointer.
    return GString(text, static_cast<std::size_t>(end - text));
}

GString IntToGString(std::int32_t value) {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return GString(text, static_cast<std::size_t>(n));
}

GString ReplaceChar(const GString& text, char from, char to) {
    GString result(text);
    for (char& c : result) {
        if (c == from) {
            c = to;
        }
    }
    return result;
}
