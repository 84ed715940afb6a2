/*
 * Decides which cameras a command works on, either by matching model and version against the
 * options or by reading the targets out of an earlier report. A report is read whole, then parsed
 * as CSV or JSON into the same shape: rows of key and text, each with its place in the file. One
 * loop in ReportTargets then checks, filters and converts the rows, whichever format they came
 * from. The helpers throw ReportError with a bare reason, and ReportTargets turns it into an
 * InputError that names the file.
 */
#include "cli/CliSelect.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "cli/CliFleet.h"
#include "cli/CliFormat.h"
#include "cli/CliInput.h"
#include "cli/CliJson.h"
#include "flows/CameraResult.h"
#include "flows/UpgradeFiles.h"
#include "foundation/OutsideText.h"
#include "foundation/RegularFile.h"
#include "settings/Producer.h"

namespace cli {
namespace {

// The parameter is unsigned char because tolower is undefined for negative values, which a plain
// char may have for bytes above 127.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A report is a few hundred kilobytes for a thousand cameras.
constexpr std::uint64_t kMaxReportSize = 64 * 1024 * 1024;

using Row = std::map<std::string, std::string>;

// Holds no path, as the helpers that parse text do not know it; they put the line or object number
// into the reason instead.
struct ReportError {
    std::string reason;
};

std::string ReadWhole(const std::string& path) {
    FileBytes read = ReadRegularFile(path, kMaxReportSize);
    // Copied straight after the read, before another library call can change errno. It has meaning
    // only for the two faults that leave the switch by `break`.
    const int error = errno;  // of the open or read that failed
    switch (read.fault) {
        case FileFault::None:
            return std::move(read.bytes);
        case FileFault::NotRegular:
            throw ReportError{"not a regular file"};
        case FileFault::TooBig:
            throw ReportError{"larger than a report can be"};
        case FileFault::CannotOpen:
        case FileFault::ReadFailed:
            break;
    }
    throw ReportError{std::strerror(error)};
}

// Records of CSV: quoted fields may hold commas, quotes and line ends.
// Each record comes with the line it begins on.
std::vector<std::pair<std::size_t, std::vector<std::string>>> CsvRecords(const std::string& text) {
    std::vector<std::pair<std::size_t, std::vector<std::string>>> records;
    // There is always at least one field, so fields.back() is valid from the first character on.
    std::vector<std::string> fields(1);
    std::size_t line = 1;
    std::size_t recordLine = 1;
    bool quoted = false;
    bool wasQuoted = false;  // the current field was quoted
    bool any = false;        // the current record has any character
    // A record without any character is dropped, so blank lines and a final line end give no rows.
    // The move leaves `fields` unspecified, hence the assign. `line` must already be counted up
    // when this is called, or the next record would get the wrong number.
    const auto endRecord = [&] {
        if (any) {
            records.emplace_back(recordLine, std::move(fields));
        }
        fields.assign(1, std::string());
        any = false;
        wasQuoted = false;
        recordLine = line;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A doubled quote stands for one: "a""b" in the file is read as a"b. The second is
            // skipped so that it does not close the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                // A line end inside quotes belongs to the field but still counts, which keeps
                // later line numbers right.
                line += c == '\n' ? 1u : 0u;
                fields.back() += c;
            }
            continue;
        }
        if (c == '"') {
            // A quote may only open a field as its first character; ab"c is refused.
            if (!fields.back().empty() || wasQuoted) {
                throw ReportError{"line " + std::to_string(line) + ": a quote inside a field"};
            }
            // Setting `any` here keeps a record that consists of nothing but "".
            quoted = wasQuoted = any = true;
        } else if (c == ',') {
            fields.emplace_back();
            wasQuoted = false;
            any = true;
        } else if (c == '\n') {
            ++line;
            endRecord();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Dropped only before a line feed, so CRLF files read like LF files. Elsewhere a
            // carriage return is ordinary text.
            continue;
        } else {
            if (wasQuoted) {
                throw ReportError{"line " + std::to_string(line) + ": text after a closing quote"};
            }
            fields.back() += c;
            any = true;
        }
    }
    if (quoted) {
        // Names the line the record began on, since an open quote swallows everything up to the
        // end of the text.
        throw ReportError{"line " + std::to_string(recordLine) + ": a quote left open"};
    }
    // The last record may have no line end after it.
    endRecord();
    return records;
}

// Columns are found by name, so their order is free and further ones are allowed. A header with no
// records below it gives no rows and is no error.
std::vector<std::pair<std::string, Row>> CsvRows(const std::string& text) {
    auto records = CsvRecords(text);
    if (records.empty()) {
        throw ReportError{"empty"};
    }
    const std::vector<std::string> header = records.front().second;
    for (const char* key : {"mac", "ip", "result"}) {
        if (std::find(header.begin(), header.end(), key) == header.end()) {
            throw ReportError{std::string("no \"") + key + "\" column in its header"};
        }
    }
    std::vector<std::pair<std::string, Row>> rows;
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& [line, fields] = records[r];
        // Also keeps fields[i] below within range for every header column.
        if (fields.size() != header.size()) {
            throw ReportError{"line " + std::to_string(line) + " has " +
                              std::to_string(fields.size()) + " fields, the header " +
                              std::to_string(header.size())};
        }
        Row row;
        for (std::size_t i = 0; i < header.size(); ++i) {
            row[header[i]] = CsvFieldRead(fields[i]);
        }
        rows.emplace_back("line " + std::to_string(line), std::move(row));
    }
    return rows;
}

std::vector<std::pair<std::string, Row>> JsonRows(const std::string& text) {
    std::vector<JsonValue> values;
    try {
        values = ParseJsonValues(text);
    } catch (const JsonError& e) {
        throw ReportError{e.what()};
    }
    if (values.empty()) {
        throw ReportError{"empty"};
    }
    // These point into `values`, which must stay unchanged while they are used.
    std::vector<const JsonValue*> objects;
    // A lone array is opened and its items are the rows; otherwise each top-level value is one, so
    // a single object is a report of one row.
    if (values.size() == 1 && values[0].type == JsonValue::Type::Array) {
        for (const JsonValue& item : values[0].items) {
            objects.push_back(&item);
        }
    } else {
        for (const JsonValue& value : values) {
            objects.push_back(&value);
        }
    }
    std::vector<std::pair<std::string, Row>> rows;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const JsonValue& object = *objects[i];
        const std::string where = "object " + std::to_string(i + 1);
        if (object.type != JsonValue::Type::Object) {
            throw ReportError{where + " is no object"};
        }
        // Skipped ahead of the "result" check, which an object holding only totals would fail. It
        // still counts in the numbering of objects.
        if (object.Find("summary")) {
            continue;
        }
        Row row;
        for (const auto& [key, value] : object.members) {
            if (!value.Plain()) {
                throw ReportError{where + ": \"" + EchoText(key) + "\" holds no plain value"};
            }
            row[key] = value.text;
        }
        // Only "result" is demanded here; a missing "mac" or "ip" is read as empty later and
        // refused if neither gives a target.
        if (!row.count("result")) {
            throw ReportError{where + " has no \"result\""};
        }
        rows.emplace_back(where, std::move(row));
    }
    return rows;
}

}  // namespace

// The code is compared as text, so "7010" matches 7010 but "07010" does not. Empty names are
// passed over, or an empty `given` would match a camera without a name.
bool ModelMatches(const std::string& given, std::uint32_t code, const std::string& name) {
    if (given == std::to_string(code)) {
        return true;
    }
    const std::string wanted = Lower(given);
    if (!name.empty() && wanted == Lower(name)) {
        return true;
    }
    const std::string known = ModelTextForCode(static_cast<int>(code));
    return !known.empty() && wanted == Lower(known);
}

// Every condition that is set must hold, and the first that fails gives the reason. `below`
// excludes its own value: version 62000 with `below` 62000 gives "on 62000, not below 62000".
std::string Selection::Reason(std::uint32_t model, unsigned version) const {
    if (!models.empty() && std::none_of(models.begin(), models.end(), [&](const std::string& m) {
            return ModelMatches(m, model);
        })) {
        return "other model";
    }
    if (below && version >= *below) {
        return "on " + std::to_string(version) + ", not below " + std::to_string(*below);
    }
    if (atVersion && version != *atVersion) {
        return "on " + std::to_string(version) + ", not " + std::to_string(*atVersion);
    }
    return {};
}

Selection SelectionOf(const Options& options) {
    // Filled by position, so this must follow the order of Selection's fields.
    return Selection{options.models, options.below, options.atVersion};
}

std::vector<std::string> ReportTargets(const std::string& path, bool failedOnly) {
    std::vector<std::string> targets;
    try {
        const std::string text = ReadWhole(path);
        // Leading blanks and line ends are passed over, so an indented JSON text is still
        // recognised without the file name.
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const bool json =
            EndsWithIgnoringCase(path, ".json") ||
            (first != std::string::npos && (text[first] == '[' || text[first] == '{'));
        for (const auto& [where, row] : json ? JsonRows(text) : CsvRows(text)) {
            // The init-capture is there because a structured binding cannot be captured by plain
            // reference before C++20. A missing key reads as empty.
            const auto field = [&row = row](const char* key) {
                const auto found = row.find(key);
                return found == row.end() ? std::string() : found->second;
            };
            const std::string mac = field("mac");
            const std::string ip = field("ip");
            // A malformed MAC address ends the whole read; the row's IP address is not used in its
            // place. These checks come before the failed-only filter, so a bad row is reported
            // even if it would not have been picked.
            if (!mac.empty() && !ParseMac(mac)) {
                throw ReportError{where + ": bad MAC address '" + EchoText(mac) + "'"};
            }
            if (mac.empty() && !IsIpv4Address(ip)) {
                throw ReportError{where + ": neither a MAC address nor an IPv4 address"};
            }
            if (const std::string refused = RefusedTarget(ip, TargetSource::Report);
                mac.empty() && !refused.empty()) {
                throw ReportError{where + ": " + ip + " is " + refused + ", no camera's"};
            }
            // Only the cameras that did not get their work done: not those
            // skipped by a selection or for want of a file.
            if (failedOnly) {
                // A result that is not recognised does not count as failed and is left out.
                const auto result = ParseCameraResult(field("result"), field("message"));
                if (!result || !IsFailed(*result)) {
                    continue;
                }
            }
            // Parsing and printing again gives each MAC address one spelling. Targets keep the
            // report's order, and duplicates are not removed here.
            targets.push_back(mac.empty() ? ip : MacText(*ParseMac(mac)));
        }
    } catch (const ReportError& e) {
        throw InputError("cannot read the report " + path + ": " + e.reason);
    }
    return targets;
}

}  // namespace cli
