#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A small strict JSON reader for the reports the tool reads back.
namespace cli {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    // A string's text, a number as written, "true" or "false"; empty for null.
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member `key` of an object, or nullptr.
    const JsonValue* Find(const std::string& key) const;
    bool Plain() const { return type != Type::Array && type != Type::Object; }
};

// Text that is no JSON; the text says where ("line 3: ...").
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The values of `text`, one after another, separated by white space: one
// document, or JSON lines. Throws JsonError for anything else, also for
// values nested deeper than 32 levels.
std::vector<JsonValue> ParseJsonValues(const std::string& text);

}  // namespace cli
