#pragma once

// What the command-line tool's tests share: scratch folders the model rules
// cannot see into, firmware files, and the CSV reports read back.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace clitest {

// A new scratch directory under the system's temporary one whose path holds
// no digit: the firmware check looks for model codes in the whole path.
inline std::filesystem::path ScratchDir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::string name = prefix + "-";
    for (char c : std::to_string(::getpid()) + "x" + std::to_string(counter++)) {
        name += static_cast<char>(c == 'x' ? '-' : 'a' + (c - '0'));
    }
    const auto dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The fields of one CSV line, quotes undone.
inline std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// A firmware file of these words, its folders made.
inline void WriteFirmware(const std::filesystem::path& file,
                          const std::vector<std::uint32_t>& words) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    for (const std::uint32_t w : words) {
        out << std::hex << std::uppercase << w << '\n';
    }
}

using Row = std::map<std::string, std::string>;

// A CSV report's rows by the text of column `key`, each a map from column to text.
inline std::map<std::string, Row> ReadReport(const std::filesystem::path& file,
                                             const std::string& key) {
    std::ifstream in(file);
    std::string line;
    std::map<std::string, Row> rows;
    if (!std::getline(in, line)) {
        return rows;
    }
    const std::vector<std::string> header = CsvFields(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = CsvFields(line);
        Row row;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        rows[row[key]] = row;
    }
    return rows;
}

}  // namespace clitest
