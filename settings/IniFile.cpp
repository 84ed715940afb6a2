/*
 * Reads INI text into sections that keep file order and answers lookups from them. The constructor
 * reads the file, turns away what is not text and passes the rest to Parse, which fills sections_
 * and byName_ together. Each index map holds positions in its vector under names folded to lower
 * case, so the spelling and order of the file survive while lookups ignore ASCII case. The Read
 * methods only look at this state, and Parse replaces it whole.
 */
#include "settings/IniFile.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "foundation/RegularFile.h"

namespace {

bool IsBlank(char c) {
    // '\r' is here because lines are split at '\n' alone, so the CR of a CR LF end is trimmed as a
    // blank.
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Fold(std::string_view s) {
    std::string folded(s);
    std::transform(folded.begin(), folded.end(), folded.begin(), LowerAscii);
    return folded;
}

// Settings are text: control bytes other than tab and line ends (a NUL of
// UTF-16, binary data) mean a file of something else.
bool IsText(const std::string& bytes) {
    // UTF-16 text without ASCII characters may hold no control byte at all, so its byte order mark
    // is tested separately.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        return false;
    }
    return std::none_of(bytes.begin(), bytes.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
}

}  // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {
    const FileBytes file = ReadRegularFile(fileName_, kSettingsFileLimit);
    if (file.fault == FileFault::CannotOpen) {
        return;  // a first start has no settings yet
    }
    if (file.fault != FileFault::None) {
        problem_ = FileFaultText(file.fault, fileName_, kSettingsFileLimit);
        return;
    }
    if (!IsText(file.bytes)) {
        problem_ = "Not a text file: " + fileName_;
        return;
    }
    Parse(file.bytes);
}

void IniFile::Parse(const std::string& text) {
    sections_.clear();
    byName_.clear();
    std::string_view rest(text);
    if (rest.starts_with("\xEF\xBB\xBF")) {
        rest.remove_prefix(3);
    }
    std::size_t current = 0;
    bool inSection = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, end));
        // Without a final '\n', end is npos and the last line takes all that is left; removing the
        // whole rest then ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            line.remove_prefix(1);
            // "[ Net ] x" gives "Net"; with no ']' the name runs to the end of the line.
            const std::string_view name = Trim(line.substr(0, line.find(']')));
            // sections_.size() is the index the new section gets below. For a repeated header the
            // old index comes back, so its entries join the earlier section.
            const auto [it, added] = byName_.try_emplace(Fold(name), sections_.size());
            if (added) {
                sections_.push_back({std::string(name), {}, {}});
            }
            current = it->second;
            inSection = true;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inSection || eq == std::string_view::npos) {
            continue;
        }
        Section& section = sections_[current];
        // The first '=' splits the line: "a=b=c" has the key "a" and the value "b=c".
        const std::string_view key = Trim(line.substr(0, eq));
        if (section.byKey.try_emplace(Fold(key), section.entries.size()).second) {
            section.entries.push_back({std::string(key), std::string(Trim(line.substr(eq + 1)))});
        }
    }
}

// The pointer leads into sections_ and holds only until the next Parse.
const IniFile::Section* IniFile::FindSection(const std::string& name) const {
    const auto it = byName_.find(Fold(name));
    return it != byName_.end() ? &sections_[it->second] : nullptr;
}

std::vector<std::string> IniFile::ReadSections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const Section& s : sections_) {
        names.push_back(s.name);
    }
    return names;
}

std::vector<std::string> IniFile::ReadSection(const std::string& section) const {
    std::vector<std::string> keys;
    if (const Section* s = FindSection(section)) {
        for (const Entry& e : s->entries) {
            keys.push_back(e.key);
        }
    }
    return keys;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    if (const Section* s = FindSection(section)) {
        // The fallback stands in for an absent key only: "key=" is found and gives an empty text.
        if (const auto it = s->byKey.find(Fold(key)); it != s->byKey.end()) {
            return s->entries[it->second].value;
        }
    }
    return fallback;
}
