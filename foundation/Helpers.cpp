/*
 * Rounds integers to multiples of a step and converts between integers and text. Both rounding
 * functions subtract a floored remainder from the value, in 64 bits so that the sums cannot
 * overflow, and add one step where needed. StrToInt strips blanks and a plus sign itself and
 * leaves the digits to std::from_chars.
 */
#include "foundation/Helpers.h"

#include <charconv>

#include "foundation/Exception.h"

namespace {

// value mod step taken as a floored remainder, so negative values round
// towards their true neighbours too.
std::int64_t FlooredRemainder(std::int64_t value, std::int64_t step) {
    const std::int64_t r = value % step;
    // For -7 and step 5, % gives -2, which becomes 3, so value - r is -10, the multiple below.
    return (r != 0 && ((r < 0) != (step < 0))) ? r + step : r;
}

}  // namespace

std::int32_t RoundToMultiple(std::int32_t value, std::int32_t step) {
    if (step == 0) {
        return value;
    }
    const std::int64_t r = FlooredRemainder(value, step);
    // Step 5 gives 3, so 7 goes to 5 and 8 to 10; step 4 gives 2, so the half at 6 goes up to 8.
    const std::int64_t halfUp = (std::int64_t{step} + 1) / 2;
    const std::int64_t result = r < halfUp ? value - r : value - r + step;
    return static_cast<std::int32_t>(result);
}

std::int32_t RoundUpToMultiple(std::int32_t value, std::int32_t step) {
    if (step == 0) {
        return value;
    }
    const std::int64_t r = FlooredRemainder(value, step);
    return static_cast<std::int32_t>(r == 0 ? value : value - r + step);
}

std::wstring IntToWString(std::int32_t value) {
    return std::to_wstring(value);
}

std::wstring UIntToWString(std::uint32_t value) {
    return std::to_wstring(value);
}

std::int32_t StrToInt(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view digits = text;
    while (!digits.empty() && blank(digits.front())) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && blank(digits.back())) {
        digits.remove_suffix(1);
    }
    // from_chars accepts a minus sign but no plus.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') {
            digits = {};  // "+-5" is not a number
        }
    }
    std::int32_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
    // ec reports overflow, as for 2147483648; ptr short of end means leftover characters, as in
    // "12a".
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}
