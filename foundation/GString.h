#pragma once

#include <cstdint>
#include <string>

#include "foundation/Pool_Static.h"

using GString = std::basic_string<char, std::char_traits<char>, gallocator_static<char>>;

// radix 8 gives octal, 16 lower-case hexadecimal, anything else decimal.
GString NumberToGString(std::uint32_t value, int radix = 10);
GString IntToGString(std::int32_t value);
GString ReplaceChar(const GString& text, char from, char to);
