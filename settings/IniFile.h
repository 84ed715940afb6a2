#pragma once

#include <string>
#include <unordered_map>
#include <vector>

// Reads INI text the way users write it: "[section]" headers, "key=value"
// entries, comment lines starting with ';' or '#', blank lines, blanks around
// names and values, CR LF or LF line ends, an optional UTF-8 byte order mark.
// Section and key lookups ignore ASCII letter case; a section or key that
// appears twice counts once, under its first spelling, and the first value
// of a key wins. Entries before the first section and lines that are neither
// header, entry nor comment are ignored. Values are taken as they stand
// (quotes included).
//
// The file is read once, when the object is made; a file that is missing or
// cannot be read, is no regular file, is too big for settings or is not text
// (control bytes other than tab and line ends, a UTF-16 byte order mark) gives
// an empty reader that still names its file, and Problem() tells why (empty
// when the file was read or is missing).
class IniFile {
public:
    explicit IniFile(std::string fileName);

    const std::string& FileName() const { return fileName_; }
    const std::string& Problem() const { return problem_; }

    // Section names in file order.
    std::vector<std::string> ReadSections() const;
    // Key names of one section in file order; empty when there is no such section.
    std::vector<std::string> ReadSection(const std::string& section) const;
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;

    // Parses text as the file's contents would be.
    void Parse(const std::string& text);

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        std::unordered_map<std::string, std::size_t> byKey;  // folded key -> entry
    };

    const Section* FindSection(const std::string& name) const;

    std::string fileName_;
    std::string problem_;
    std::vector<Section> sections_;
    std::unordered_map<std::string, std::size_t> byName_;  // folded name -> section
};
