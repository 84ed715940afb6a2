#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Texts of the command-line tool: addresses, tables, CSV and JSON.
namespace cli {

using Mac = std::array<std::uint8_t, 6>;

// 02-00-00-0B-C2-3F, as the window's list shows it.
std::string MacText(const Mac& mac);
// Six two-digit hexadecimal bytes separated by '-' or ':', either case.
std::optional<Mac> ParseMac(const std::string& text);
// Four decimal numbers 0..255 separated by dots, nothing else.
bool IsIpv4Address(const std::string& text);

// A JSON string literal, quotes included: always valid UTF-8.
std::string JsonString(const std::string& text);
// A CSV field as plain text, formulas guarded (CsvField of foundation).
std::string CsvField(const std::string& text);

// One column of a table, declared once for every form the table is printed in.
struct Column {
    enum class Cell { Text, Number };
    enum class Shown { Everywhere, MachineOnly };

    Column(std::string captionText, std::string jsonKey, Cell cellKind = Cell::Text,
           Shown shownIn = Shown::Everywhere)
        : caption(std::move(captionText)),
          key(std::move(jsonKey)),
          cell(cellKind),
          shown(shownIn) {}

    std::string caption;  // the text table's and the CSV's header
    std::string key;      // the JSON key
    // JSON writes a number cell as a number, and leaves an empty one out.
    Cell cell;
    // Some columns are for scripts only: the text table leaves them out.
    Shown shown;
};

// The number as a table cell.
std::string Number(std::uint32_t n);

// Rows of texts, one cell per column, printed as columns padded to their
// widest cell, as CSV or as JSON.
class Table {
public:
    enum class CsvHeader { Captions, Keys };

    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::size_t Rows() const { return rows_.size(); }
    // The columns shown everywhere.
    void Print(std::ostream& out) const;
    // Every column, headed by the captions or the keys.
    void PrintCsv(std::ostream& out, CsvHeader header = CsvHeader::Captions) const;
    // An array of objects, one per row, with every column.
    void PrintJson(std::ostream& out) const;
    // JSON lines: one object per row, each on a line of its own.
    void PrintJsonLines(std::ostream& out) const;

    // For rows printed as they come and never kept: one JSON line; or one
    // line of the text table, with a width per column shown (a wider cell
    // pushes the rest of its line along), the captions when `row` is null.
    void PrintJsonLine(std::ostream& out, const std::vector<std::string>& row) const;
    void PrintFixedLine(std::ostream& out, const std::vector<std::size_t>& widths,
                        const std::vector<std::string>* row) const;

private:
    std::string JsonObject(const std::vector<std::string>& row) const;

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace cli
