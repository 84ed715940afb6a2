#pragma once

#include <cstdint>
#include <string_view>

// Four numbers read from dotted text, first number first; reached 1-based.
class GIPAddress {
public:
    GIPAddress() = default;
    // Fewer than four parts give all zeros; a part that is not integer text
    // raises EConvertError. The numbers are not limited to 0..255.
    explicit GIPAddress(std::string_view text);

    // i from 1 to 4; anything else raises EAccessViolation "IP".
    std::int32_t& operator[](int i);
    std::int32_t operator[](int i) const;

private:
    std::int32_t number_[4] = {0, 0, 0, 0};
};
