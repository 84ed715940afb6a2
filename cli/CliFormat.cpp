/*
 * Turns camera addresses and table rows into text, and checks addresses given as text. A table
 * holds its cells as strings and formats them only when printed: the aligned form measures its
 * rows first and pads them afterwards, while CSV and JSON write each row without a measuring pass.
 * One object builder serves the JSON array, the JSON lines and the single line, so they agree on
 * keys and on the cells left out. One line printer likewise serves whole tables and rows that were
 * never stored, because it works from the widths it is handed.
 */
#include "cli/CliFormat.h"

#include <algorithm>
#include <cstdio>

#include "foundation/OutsideText.h"

namespace cli {

std::string MacText(const Mac& mac) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < mac.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02X", mac[i]);
        if (i != 0) {
            text += '-';
        }
        text += byte;
    }
    return text;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::optional<Mac> ParseMac(const std::string& text) {
    // Six pairs of digits and five separators make 17 characters, so the indexing below stays
    // inside the text.
    if (text.size() != 17) {
        return std::nullopt;
    }
    // The first separator sets the rule for the rest: a text that mixes '-' and ':' is refused.
    const char separator = text[2];
    if (separator != '-' && separator != ':') {
        return std::nullopt;
    }
    Mac mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        // Byte i starts at i * 3: 0, 3, 6, 9, 12 and 15. The last byte has no separator after it,
        // so that check is skipped there.
        const std::size_t at = i * 3;
        const int high = HexDigit(text[at]);
        const int low = HexDigit(text[at + 1]);
        if (high < 0 || low < 0 || (i + 1 < mac.size() && text[at + 2] != separator)) {
            return std::nullopt;
        }
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return mac;
}

bool IsIpv4Address(const std::string& text) {
    int parts = 0;
    std::size_t i = 0;
    // Going round once more at the end of the text catches a trailing dot: "1.2.3." finds no
    // digits there and is refused, as is an empty text.
    while (i <= text.size()) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Reading stops after four digits, enough to see that a part is too long; value stays at
        // 9999 or below and cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (i == text.size()) {
            return parts == 4;
        }
        // A dot after the fourth number is refused here, before a fifth could be read.
        if (text[i] != '.' || parts == 4) {
            return false;
        }
        ++i;
    }
    return false;
}

std::string JsonString(const std::string& text) {
    return "\"" + JsonText(text) + "\"";
}

std::string CsvField(const std::string& text) {
    return ::CsvField(text);
}

std::string Number(std::uint32_t n) {
    return std::to_string(n);
}

void Table::Print(std::ostream& out) const {
    std::vector<std::size_t> widths;
    for (const Column& column : columns_) {
        if (column.shown == Column::Shown::Everywhere) {
            widths.push_back(column.caption.size());
        }
    }
    for (const auto& row : rows_) {
        // c walks the cells of the row and s the columns shown; they drift apart after a
        // machine-only column, and widths has entries for shown columns only.
        for (std::size_t c = 0, s = 0; c < columns_.size() && c < row.size(); ++c) {
            if (columns_[c].shown == Column::Shown::Everywhere) {
                // Cells as a terminal may show them.
                widths[s] = std::max(widths[s], PlainText(row[c]).size());
                ++s;
            }
        }
    }
    PrintFixedLine(out, widths, nullptr);
    for (const auto& row : rows_) {
        PrintFixedLine(out, widths, &row);
    }
}

void Table::PrintFixedLine(std::ostream& out, const std::vector<std::size_t>& widths,
                           const std::vector<std::string>* row) const {
    std::vector<std::size_t> shown;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].shown == Column::Shown::Everywhere) {
            shown.push_back(c);
        }
    }
    const std::string none;
    std::string text;
    for (std::size_t s = 0; s < shown.size(); ++s) {
        const std::size_t c = shown[s];
        // A row shorter than the column list gets blank cells, so the later columns keep their
        // place.
        const std::string cell = row == nullptr    ? columns_[c].caption
                                 : c < row->size() ? PlainText((*row)[c])
                                                   : none;
        text += cell;
        if (s + 1 < shown.size()) {
            const std::size_t width = s < widths.size() ? widths[s] : cell.size();
            // Two spaces part the columns even when a cell is wider than its width: width 5 and
            // "ab" give 3 + 2 spaces, width 5 and "abcdefg" give 2.
            text.append(width > cell.size() ? width - cell.size() + 2 : 2, ' ');
        }
    }
    // Blank cells at the end leave no padding behind. For a line of spaces only, npos + 1 wraps to
    // 0 and the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    out << text << '\n';
}

void Table::PrintCsv(std::ostream& out, CsvHeader header) const {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        const Column& column = columns_[c];
        out << (c ? "," : "") << CsvField(header == CsvHeader::Keys ? column.key : column.caption);
    }
    out << '\n';
    for (const auto& row : rows_) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            out << (c ? "," : "") << CsvField(row[c]);
        }
        out << '\n';
    }
}

std::string Table::JsonObject(const std::vector<std::string>& row) const {
    std::string text = "{";
    bool first = true;
    for (std::size_t c = 0; c < row.size() && c < columns_.size(); ++c) {
        const std::string& cell = row[c];
        const bool number = columns_[c].cell == Column::Cell::Number;
        if (number && cell.empty()) {
            continue;  // not known: left out rather than made up
        }
        // A number cell goes out unquoted and unchecked, so the caller must supply valid JSON
        // number text. The comma depends on what was written, not on c, since the first column may
        // have been left out.
        text += (first ? "" : ", ") + JsonString(columns_[c].key) + ": " +
                (number ? cell : JsonString(cell));
        first = false;
    }
    return text + "}";
}

void Table::PrintJson(std::ostream& out) const {
    out << "[";
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        out << (r ? ",\n  " : "\n  ") << JsonObject(rows_[r]);
    }
    // Without rows the output is "[]"; otherwise the closing bracket stands on its own line.
    out << (rows_.empty() ? "]\n" : "\n]\n");
}

void Table::PrintJsonLine(std::ostream& out, const std::vector<std::string>& row) const {
    out << JsonObject(row) << '\n';
}

void Table::PrintJsonLines(std::ostream& out) const {
    for (const auto& row : rows_) {
        out << JsonObject(row) << '\n';
    }
    out << std::flush;
}

}  // namespace cli
