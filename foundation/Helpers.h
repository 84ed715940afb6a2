#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The multiple of step nearest to value; halves round up. A step of 0
// leaves value as it is.
std::int32_t RoundToMultiple(std::int32_t value, std::int32_t step);
// The smallest multiple of step not below value. A step of 0 leaves value as
// it is.
std::int32_t RoundUpToMultiple(std::int32_t value, std::int32_t step);

inline bool InRange(std::int32_t min, std::int32_t max, std::int32_t value) {
    return min <= value && value <= max;
}

std::wstring IntToWString(std::int32_t value);
std::wstring UIntToWString(std::uint32_t value);

// Strict decimal conversion: optional blanks (spaces, tabs) around an
// optionally signed run of digits that fits 32 bits. Anything else raises
// EConvertError.
std::int32_t StrToInt(std::string_view text);
