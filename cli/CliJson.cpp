/*
 * Reads JSON text into a tree of values by recursive descent. A single position moves forward
 * through the text; each reading step starts at it and leaves it just behind what it consumed, so
 * the steps can follow one another without passing offsets. Numbers stay as written and strings
 * are decoded to UTF-8. The first error throws with the line of the current position, and no
 * partial result is returned.
 */
#include "cli/CliJson.h"

#include <cstdint>

namespace cli {
namespace {

// Bounds the recursion, so that deeply nested input ends in an error instead of exhausting the
// stack. The outermost value has depth 0.
constexpr int kMaxDepth = 32;

class Reader {
public:
    explicit Reader(const std::string& text) : text_(text) {}

    std::vector<JsonValue> All() {
        std::vector<JsonValue> values;
        SkipSpace();
        while (at_ < text_.size()) {
            values.push_back(Value(0));
            const std::size_t end = at_;
            SkipSpace();
            // An unmoved position means that no white space followed the value: "1 2" gives two
            // values, "{}{}" fails. Empty or blank text gives an empty list.
            if (at_ < text_.size() && at_ == end) {
                Fail("expected white space or a line end after a value");
            }
        }
        return values;
    }

private:
    // Counts the line ends before the position only when an error occurs, so normal reading keeps
    // no line number. It never returns, which lets callers go on as if the checked condition held.
    [[noreturn]] void Fail(const std::string& what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            line += text_[i] == '\n' ? 1u : 0u;
        }
        throw JsonError("line " + std::to_string(line) + ": " + what);
    }

    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // Gives a zero character at the end of the text. A zero byte inside the text looks the same,
    // so callers that must tell them apart also compare the position with the size.
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void Expect(char c) {
        if (Peek() != c || at_ >= text_.size()) {
            Fail(std::string("expected '") + c + "'");
        }
        ++at_;
    }

    // The first character that is not white space decides the type. Objects and arrays call this
    // again one level deeper; the other types return after one token.
    JsonValue Value(int depth) {
        if (depth > kMaxDepth) {
            Fail("values nested too deep");
        }
        SkipSpace();
        JsonValue value;
        const char c = Peek();
        if (at_ >= text_.size()) {
            Fail("unexpected end of text");
        } else if (c == '{') {
            value.type = JsonValue::Type::Object;
            ++at_;
            SkipSpace();
            if (Peek() == '}') {
                ++at_;
                return value;
            }
            for (;;) {
                SkipSpace();
                if (Peek() != '"') {
                    Fail("expected a key in quotes");
                }
                std::string key = String();
                SkipSpace();
                Expect(':');
                // Members keep their written order, and a repeated key is stored again rather than
                // replaced.
                value.members.emplace_back(std::move(key), Value(depth + 1));
                SkipSpace();
                if (Peek() == ',') {
                    ++at_;
                    // After a comma the loop demands another key, so "{"a": 1,}" fails at the
                    // closing brace. Arrays refuse a trailing comma in the same way.
                    continue;
                }
                Expect('}');
                return value;
            }
        } else if (c == '[') {
            value.type = JsonValue::Type::Array;
            ++at_;
            SkipSpace();
            if (Peek() == ']') {
                ++at_;
                return value;
            }
            for (;;) {
                value.items.push_back(Value(depth + 1));
                SkipSpace();
                if (Peek() == ',') {
                    ++at_;
                    continue;
                }
                Expect(']');
                return value;
            }
        } else if (c == '"') {
            value.type = JsonValue::Type::String;
            value.text = String();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            value.type = JsonValue::Type::Number;
            value.text = NumberText();
        } else if (Word("true") || Word("false")) {
            value.type = JsonValue::Type::Bool;
            value.text = c == 't' ? "true" : "false";
        } else if (Word("null")) {
            value.type = JsonValue::Type::Null;
        } else {
            Fail("expected a value");
        }
        return value;
    }

    bool Word(const std::string& word) {
        // Moves the position only on a full match, so a failed try leaves it in place for the next
        // one. A text that ends inside the word does not match.
        if (text_.compare(at_, word.size(), word) == 0) {
            at_ += word.size();
            return true;
        }
        return false;
    }

    bool Digit() const { return Peek() >= '0' && Peek() <= '9' && at_ < text_.size(); }

    std::string NumberText() {
        const std::size_t start = at_;
        if (Peek() == '-') {
            ++at_;
        }
        // A leading zero stands alone: in "01" the number ends after the 0, and the 1 left over
        // makes the caller fail.
        if (Peek() == '0') {
            ++at_;
        } else if (Digit()) {
            while (Digit()) {
                ++at_;
            }
        } else {
            Fail("bad number");
        }
        if (Peek() == '.') {
            ++at_;
            if (!Digit()) {
                Fail("bad number");
            }
            while (Digit()) {
                ++at_;
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') {
                ++at_;
            }
            if (!Digit()) {
                Fail("bad number");
            }
            while (Digit()) {
                ++at_;
            }
        }
        // Keeping the text instead of converting it means that no digits are lost and no number is
        // out of range here.
        return text_.substr(start, at_ - start);
    }

    unsigned Hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            // At the end of the text this is a zero character, which is no hexadecimal digit, so a
            // cut-off escape fails below.
            const char h = Peek();
            unsigned digit = 0;
            if (h >= '0' && h <= '9') {
                digit = static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                digit = static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                digit = static_cast<unsigned>(h - 'A' + 10);
            } else {
                Fail("bad \\u escape");
            }
            code = code * 16 + digit;
            ++at_;
        }
        return code;
    }

    // Writes one code point in one to four bytes, the first byte telling the length and the others
    // carrying six bits each. 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void Utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    std::string String() {
        Expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) {
                Fail("unterminated string");
            }
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // taken for control characters. As it is, they are copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                Fail("control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = Peek();
            if (at_ >= text_.size()) {
                Fail("unterminated string");
            }
            ++at_;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = Hex4();
                    // Code points above 0xFFFF come as two escapes, a high half and then a low
                    // half. Either half alone is refused, since it has no valid UTF-8 form.
                    if (code >= 0xD800 && code < 0xDC00) {
                        if (!Word("\\u")) {
                            Fail("lone surrogate in \\u escape");
                        }
                        const unsigned low = Hex4();
                        if (low < 0xDC00 || low >= 0xE000) {
                            Fail("lone surrogate in \\u escape");
                        }
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        Fail("lone surrogate in \\u escape");
                    }
                    Utf8(out, code);
                    break;
                }
                default:
                    Fail("bad escape in a string");
            }
        }
    }

    // Only a reference: the text must outlive the reader. The values own copies of what they need
    // and may outlive both.
    const std::string& text_;
    std::size_t at_ = 0;
};

}  // namespace

// With repeated keys the first one wins. A value without members, such as an array or a number,
// gives nullptr. The pointer leads into this value and is good only as long as its members stay
// unchanged.
const JsonValue* JsonValue::Find(const std::string& key) const {
    for (const auto& [name, value] : members) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

std::vector<JsonValue> ParseJsonValues(const std::string& text) {
    return Reader(text).All();
}

}  // namespace cli
