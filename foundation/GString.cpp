#include "foundation/GString.h"

#include <cstdio>

GString NumberToGString(std::uint32_t value, int radix) {
    char text[16];
    const unsigned v = value;
    int n;
    switch (radix) {
        case 8:
            n = std::snprintf(text, sizeof text, "%o", v);
            break;
        case 16:
            n = std::snprintf(text, sizeof text, "%x", v);
            break;
        default:
            n = std::snprintf(text, sizeof text, "%u", v);
            break;
    }
    return GString(text, static_cast<std::size_t>(n));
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
