/*
 * Rewrites text from outside for display, JSON and CSV. The functions that walk it step through
 * Utf8Sequence, go on by one byte after a malformed one, and escape or replace what the target
 * cannot take. CSV writing works on PlainText's result and may put an apostrophe in front; reading
 * takes it off again by the same NeedsGuard test, so a change to that test alters both directions.
 */
#include "foundation/OutsideText.h"

#include <cstdint>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence at `at` and its code point, or 0 for a
// byte that begins no valid sequence (overlong forms and surrogates included).
std::size_t Utf8Sequence(std::string_view text, std::size_t at, std::uint32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // Smallest code point that needs this length. A lower result is an overlong form, such as E0
    // 80 AF for '/'.
    std::uint32_t min = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed. The subtraction cannot wrap
    // because callers keep at below text.size().
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each further byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 = 0xE9.
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool IsControl(std::uint32_t code) {
    // The range from 0x80 to 0x9F takes two bytes in UTF-8, so PlainText shows U+0085 as \xc2\x85.
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

void AppendHexBytes(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        char escaped[5];
        // Without the cast, a byte from 0x80 up could be sign-extended and print as more than two
        // digits.
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
        out += escaped;
    }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// '=', '+', '-', '@', tab or carriage return first (the last two as PlainText
// shows them), and no number.
bool LooksLikeFormula(std::string_view text) {
    if (text.starts_with("\\x09") || text.starts_with("\\x0d")) {
        return true;
    }
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos) {
        return false;
    }
    // Just a sign can begin a plain number; the other characters settle it at once.
    if (text.front() != '-' && text.front() != '+') {
        return true;
    }
    // -5, +12.5: a number the spreadsheet reads as one.
    std::size_t digits = 0;
    std::size_t points = 0;
    // "+12.5" gets through the loop, while "-.5", "-1.2.3" and "-1e5" return true at the first
    // character that does not fit.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && points == 0 && digits > 0) {
            ++points;
        } else {
            return true;
        }
    }
    // A lone sign and a trailing point, as in "-" and "-5.", still count as formulas.
    return digits == 0 || text.back() == '.';
}

// The guard: a formula, or a guarded text that already begins with ''s, so
// that CsvFieldRead gives back exactly what was written.
bool NeedsGuard(std::string_view text) {
    // Text "'=1" is written as "''=1" and read back whole. If leading apostrophes were not
    // skipped, it would be written unchanged and come back as "=1".
    const std::size_t quotes = text.find_first_not_of('\'');
    return quotes != std::string_view::npos && LooksLikeFormula(text.substr(quotes));
}

}  // namespace

std::string PlainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8Sequence(text, at, code);
        if (length == 0) {
            // Just one byte is given up, so a valid character right after it is kept.
            AppendHexBytes(out, text.substr(at, 1));
            ++at;
            continue;
        }
        if (IsControl(code)) {
            AppendHexBytes(out, text.substr(at, length));
        } else {
            // A backslash passes unchanged, so a real tab and the four characters \x09 look the
            // same in the result.
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

// The result carries no surrounding quotes.
std::string JsonText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8Sequence(text, at, code);
        if (length == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (IsControl(code)) {
            char escaped[8];
            // Control codes end at 0x9F, so four digits are enough and the escape with its zero
            // takes 7 of the 8 bytes.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(code));
            out += escaped;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

std::string Utf8Text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8Sequence(text, at, code);
        // A zero byte is valid UTF-8 but is replaced too; other control characters pass unchanged.
        if (length == 0 || code == 0) {
            out += kReplacement;
            ++at;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

std::string EchoText(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    // Counts characters of the input, a malformed byte as one, so escapes can make the result
    // longer than limit. Stopping between sequences keeps a character from being cut in half and
    // shown as bytes.
    for (std::size_t characters = 0; at < text.size() && characters < limit; ++characters) {
        std::uint32_t code = 0;
        const std::size_t length = Utf8Sequence(text, at, code);
        at += length == 0 ? 1 : length;
    }
    return at < text.size() ? PlainText(text.substr(0, at)) + "\u2026" : PlainText(text);
}

std::string CsvField(std::string_view text) {
    std::string plain = PlainText(text);
    // The apostrophe goes in before the quoting below, so it ends up inside the quotes.
    if (NeedsGuard(plain)) {
        plain.insert(0, 1, '\'');
    }
    // Line breaks need no quoting because PlainText has already turned them into escapes.
    if (plain.find_first_of(",\"") == std::string::npos) {
        return plain;
    }
    std::string quoted = "\"";
    for (const char c : plain) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string CsvFieldRead(std::string_view field) {
    // Expects the content with CSV quoting already removed. "'tis" stays whole because "tis" would
    // not have been guarded; escapes from PlainText are not undone.
    if (!field.empty() && field.front() == '\'' && NeedsGuard(field.substr(1))) {
        field.remove_prefix(1);
    }
    return std::string(field);
}
