/*
 * Splits dotted text into four numbers with StrToInt and gives range-checked, 1-based access to
 * them.
 */
#include "foundation/GIPAddress.h"

#include "foundation/Exception.h"
#include "foundation/Helpers.h"

GIPAddress::GIPAddress(std::string_view text) {
    // Parts are collected aside, so number_ stays zero unless four are read: "1.2.3." stops at
    // three and gives zeros, while "1.2.3.4.5" hands "4.5" to StrToInt, which throws.
    std::int32_t parsed[4] = {0, 0, 0, 0};
    int count = 0;
    std::string_view rest = text;
    std::size_t dot = rest.find('.');
    while (dot != std::string_view::npos && count < 4 && !rest.empty()) {
        parsed[count++] = StrToInt(rest.substr(0, dot));
        rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view{};
        // The fourth number is the whole remaining text, dots and all.
        dot = count < 3 ? rest.find('.') : rest.size();
    }
    if (count == 4) {
        for (int i = 0; i < 4; ++i) {
            number_[i] = parsed[i];
        }
    }
}

std::int32_t& GIPAddress::operator[](int i) {
    if (i < 1 || i > 4) {
        throw EAccessViolation("IP");
    }
    return number_[i - 1];
}

std::int32_t GIPAddress::operator[](int i) const {
    if (i < 1 || i > 4) {
        throw EAccessViolation("IP");
    }
    return number_[i - 1];
}
