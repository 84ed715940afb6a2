/*
 * Checks dates and camera addresses by their text alone. A date first has to match a fixed
 * character pattern, and only then are its numbers read and compared with the calendar. An address
 * is split into four bytes, put to the search's own rule, and given a reason in words when it is
 * refused.
 */
#include "cli/CliInput.h"

#include <array>
#include <cstdint>

#include "discovery/ReplyAddress.h"

namespace cli {
namespace {

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, as it indexes the array; the caller tests it before
    // asking for the days.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

int Digits(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

bool IsDateOrTime(const std::string& text) {
    static const std::string shape = "dddd-dd-ddTdd:dd:dd";
    // The lengths stand for a date, a date with minutes and a date with seconds. They also keep
    // the pattern index below in range.
    if (text.size() != 10 && text.size() != 16 && text.size() != 19) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return false;
        }
    }
    const int year = Digits(text, 0, 4);
    const int month = Digits(text, 5, 2);
    const int day = Digits(text, 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
        return false;
    }
    if (text.size() >= 16 && (Digits(text, 11, 2) > 23 || Digits(text, 14, 2) > 59)) {
        return false;
    }
    return text.size() < 19 || Digits(text, 17, 2) <= 59;
}

std::string RefusedTarget(const std::string& ip, TargetSource source) {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t part = 0;
    unsigned value = 0;
    for (const char c : ip + ".") {
        if (c == '.') {
            if (part < bytes.size()) {
                bytes[part] = static_cast<std::uint8_t>(value);
            }
            ++part;
            value = 0;
        } else {
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
    }
    if (UnicastNamedAddress(bytes.data())) {
        return {};
    }
    // Loopback fails the rule above, yet is let through with an empty reason when the user typed
    // it.
    if (bytes[0] == 127) {
        return source == TargetSource::CommandLine ? std::string() : "a loopback address";
    }
    if (bytes[0] == 0) {
        return "an address of 0.0.0.0/8";
    }
    // The upper four bits 1110 cover 224 to 239: 239 is 0xEF, and masked it gives 0xE0.
    if ((bytes[0] & 0xF0) == 0xE0) {
        return "a multicast address";
    }
    return "the limited broadcast address";
}

}  // namespace cli
