#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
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

// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// A CSV field, quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text);

// Rows of texts printed as columns padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void Print(std::ostream& out) const;
    void PrintCsv(std::ostream& out) const;
    // An array of objects whose keys are `keys`; columns listed in `numeric`
    // are written as numbers.
    void PrintJson(std::ostream& out, const std::vector<std::string>& keys,
                   const std::vector<bool>& numeric) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace cli
