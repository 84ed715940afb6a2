/*
 * Feeds text full of control characters, broken UTF-8 and spreadsheet formulas through the
 * functions that prepare outside text for display, JSON, UTF-8 and CSV. One probe string runs
 * through several tests, so the different treatments of the same bytes can be compared. CleanUtf8
 * is an independent check beside the exact expectations: it scans the result and rejects malformed
 * sequences and control characters. The CSV test also reads each field back, which ties CsvField,
 * CsvFieldRead and PlainText together.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/OutsideText.h"

namespace {

// What a hostile camera's web server put in its status line.
const std::string kProbe = "HTTP/1.1 500 \x1b]2;TITLE\a\x1b[31;1mRED <img src=x> \xff\xfe\r";

// True when `text` is valid UTF-8 without any control character but `allowed`.
bool CleanUtf8(const std::string& text, const std::string& allowed = {}) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four.
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // 0x80 to 0xBF can only continue a character, and 0xC0 and 0xC1 could only start an
        // overlong form of ASCII.
        if (lead >= 0x80 && lead < 0xC2) {
            return false;
        }
        // Has to come before the loop, which reads up to length - 1 bytes past the lead.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        if (lead < 0x20 || lead == 0x7F) {
            if (allowed.find(text[i]) == std::string::npos) {
                return false;
            }
        }
        // U+0080 to U+009F are encoded as C2 80 to C2 9F. Reading the second byte is in range
        // because the length check above has passed.
        if (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return false;  // C1 control
        }
        i += length;
    }
    return true;
}

struct PlainCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(OutsideText, PlainTextEscapesControlsAndBadBytes) {
    // Each control or bad byte becomes \x and two lower-case hex digits, so a broken sequence is
    // escaped byte by byte: ED A0 80 gives three escapes. The C1 character is well formed but
    // still escaped, as both its bytes. Its literal is split because \x9b would otherwise swallow
    // the digits 31, and the NUL row passes a length because a C string would end there.
    const PlainCase cases[] = {
        {"probe", kProbe,
         "HTTP/1.1 500 \\x1b]2;TITLE\\x07\\x1b[31;1mRED <img src=x> \\xff\\xfe\\x0d"},
        {"plain ASCII stays", "fwupdate_7010.txt", "fwupdate_7010.txt"},
        {"UTF-8 stays", "Kamera \xc3\xa4\xe2\x82\xac \xf0\x9f\x93\xb7",
         "Kamera \xc3\xa4\xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"newline and tab", "a\nb\tc", "a\\x0ab\\x09c"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI",
         "a\xc2\x9b"
         "31m",
         "a\\xc2\\x9b31m"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"cut sequence at end", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = PlainText(c.in);
        EXPECT_EQ(shown, c.out);
        EXPECT_TRUE(CleanUtf8(shown));
        // Holds because the backslash of an escape is itself left alone.
        EXPECT_EQ(PlainText(shown), shown);  // a second pass changes nothing
    }
}

TEST(OutsideText, JsonTextIsValidUtf8WithEscapedControls) {
    EXPECT_EQ(JsonText(kProbe),
              "HTTP/1.1 500 \\u001b]2;TITLE\\u0007\\u001b[31;1mRED <img src=x> "
              "\xef\xbf\xbd\xef\xbf\xbd\\r");
    EXPECT_EQ(JsonText("a\"b\\c\nd\x01\t\x7f\xc2\x9b"), "a\\\"b\\\\c\\nd\\u0001\\t\\u007f\\u009b");
    EXPECT_EQ(JsonText("\xc3\xa4 stays"), "\xc3\xa4 stays");
    EXPECT_TRUE(CleanUtf8(JsonText(kProbe + "\xc0\x80\xed\xbf\xbf")));
}

TEST(OutsideText, Utf8TextReplacesBadBytesAndNul) {
    // Controls such as ESC pass through unchanged here; NUL is the exception and is replaced like
    // a bad byte.
    EXPECT_EQ(Utf8Text(kProbe),
              "HTTP/1.1 500 \x1b]2;TITLE\a\x1b[31;1mRED <img src=x> \xef\xbf\xbd\xef\xbf\xbd\r");
    EXPECT_EQ(Utf8Text(std::string("a\0b", 3)),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(Utf8Text("\xc3\xa4"), "\xc3\xa4");
    EXPECT_TRUE(CleanUtf8(Utf8Text("\xff\xc3"), "\x1b\a\r"));
}

TEST(OutsideText, EchoTextStopsAfterItsLimit) {
    const std::string field(5'000'000, 'A');
    const std::string echo = EchoText(field);
    // The cut is marked with an ellipsis (E2 80 A6) after the 200 characters. Text of exactly 200
    // characters gets no mark, as the next check shows.
    EXPECT_EQ(echo, std::string(200, 'A') + "\xe2\x80\xa6");
    EXPECT_EQ(EchoText(std::string(200, 'A')), std::string(200, 'A'));
    // Characters, not bytes: a cut never splits one.
    const std::string wide = std::string(199, 'a') + "\xc3\xa4\xc3\xa4";
    // The input has 201 characters in 203 bytes. The first two-byte character is number 200 and
    // stays whole; the second gives way to the ellipsis.
    EXPECT_EQ(EchoText(wide), std::string(199, 'a') + "\xc3\xa4\xe2\x80\xa6");
    EXPECT_EQ(EchoText("\x1b[2J", 10), "\\x1b[2J");
}

struct CsvCase {
    const char* name;
    std::string in;
    std::string field;
};

TEST(OutsideText, CsvFieldGuardsFormulasAndReadsBack) {
    // A field that starts like a formula gets an apostrophe in front, but plain signed numbers
    // stay as they are. Quoting comes after that: =HYPERLINK("x") first gains the apostrophe, then
    // its quotes are doubled and the whole is wrapped. Text that already begins with '= gets a
    // second apostrophe, so that removing one on reading gives back the original; 'abc needs none.
    const CsvCase cases[] = {
        {"formula", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"plus", "+1+2", "'+1+2"},
        {"minus text", "-cmd", "'-cmd"},
        {"at", "@SUM(A1)", "'@SUM(A1)"},
        {"tab", "\t=1", "'\\x09=1"},
        {"carriage return", "\rx", "'\\x0dx"},
        {"negative number", "-5", "-5"},
        {"signed decimal", "+12.5", "+12.5"},
        {"lone minus", "-", "'-"},
        {"quote then formula", "'=1", "''=1"},
        {"plain", "plain text.", "plain text."},
        {"comma", "a, \"b\"", "\"a, \"\"b\"\"\""},
        {"probe", kProbe,
         "HTTP/1.1 500 \\x1b]2;TITLE\\x07\\x1b[31;1mRED <img src=x> \\xff\\xfe\\x0d"},
        {"leading quote alone stays", "'abc", "'abc"},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string field = CsvField(c.in);
        EXPECT_EQ(field, c.field);
        EXPECT_TRUE(CleanUtf8(field));
        // Unquoted as a CSV reader would, then read back: the text as shown.
        std::string unquoted = field;
        if (!unquoted.empty() && unquoted.front() == '"') {
            unquoted = unquoted.substr(1, unquoted.size() - 2);
            // Each pair loses one quote, and the search goes on behind the one that stays. Four
            // quotes in a row therefore become two, not one.
            for (std::size_t at = unquoted.find("\"\""); at != std::string::npos;
                 at = unquoted.find("\"\"", at + 1)) {
                unquoted.erase(at, 1);
            }
        }
        // Compared with PlainText and not with the input, because reading a field back does not
        // undo the escapes.
        EXPECT_EQ(CsvFieldRead(unquoted), PlainText(c.in));
    }
}

}  // namespace
