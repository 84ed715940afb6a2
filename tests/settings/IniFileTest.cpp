/*
 * Checks IniFile along two routes: text passed straight to Parse for the syntax rules, and real
 * paths passed to the constructor for what may be read from disk. Each row of the lookup table
 * runs as its own test, which parses the text and then seeks one key through both ReadSection and
 * ReadString. The file tests need no Parse call, since the constructor has already read the path.
 * A refused file shows no sections and gives its reason through Problem.
 */
#include "settings/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <cctype>
#include <optional>

#include "tests/support/TempDir.h"

namespace {

struct LookupCase {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> value;  // null: the key is absent
};

std::ostream& operator<<(std::ostream& os, const LookupCase& c) {
    return os << c.name;
}

class IniLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(IniLookup, FindsWhatUsersWrote) {
    const LookupCase& c = GetParam();
    IniFile ini("unused");
    ini.Parse(c.text);
    const std::vector<std::string> keys = ini.ReadSection(c.section);
    // ReadSection returns keys as the file spells them, so Last_IP must match last_ip here. The
    // cast matters because tolower is undefined for negative char values.
    const auto folded = [](std::string text) {
        for (char& ch : text) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        return text;
    };
    bool listed = false;
    for (const std::string& k : keys) {
        listed = listed || folded(k) == folded(c.key);
    }
    // This tests presence, not content: the row "empty value" holds "", so its key must be listed
    // and must read as "" rather than as the default.
    if (c.value) {
        EXPECT_TRUE(listed);
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<none>"), *c.value);
    } else {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<none>"), "<none>");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniLookup,
    ::testing::Values(
        LookupCase{"plain", "[misc]\nlast_ip=192.168.1.10\n", "misc", "last_ip", "192.168.1.10"},
        LookupCase{"crlf", "[misc]\r\nlast_ip=10.0.0.1\r\n", "misc", "last_ip", "10.0.0.1"},
        LookupCase{"no final line end", "[misc]\nlast_ip=10.0.0.2", "misc", "last_ip", "10.0.0.2"},
        LookupCase{"byte order mark", "\xEF\xBB\xBF[misc]\nlast_ip=1.2.3.4\n", "misc", "last_ip",
                   "1.2.3.4"},
        LookupCase{"blanks around everything", "  [ misc ]  \n\t last_ip \t=  10.0.0.3 \t\n",
                   "misc", "last_ip", "10.0.0.3"},
        LookupCase{"comments and blank lines",
                   "; written by hand\n\n# another comment\n[misc]\n; last_ip=9.9.9.9\n\n"
                   "last_ip=10.0.0.4\n",
                   "misc", "last_ip", "10.0.0.4"},
        LookupCase{"section lookup ignores case", "[MISC]\nlast_ip=10.0.0.5\n", "misc", "last_ip",
                   "10.0.0.5"},
        LookupCase{"key lookup ignores case", "[misc]\nLast_IP=10.0.0.6\n", "misc", "last_ip",
                   "10.0.0.6"},
        LookupCase{"first of duplicate keys wins", "[misc]\nlast_ip=1.1.1.1\nLAST_IP=2.2.2.2\n",
                   "misc", "last_ip", "1.1.1.1"},
        LookupCase{"duplicate sections merge",
                   "[misc]\na=1\n[other]\nb=2\n[Misc]\nlast_ip=3.3.3.3\n", "misc", "last_ip",
                   "3.3.3.3"},
        LookupCase{"empty value", "[misc]\nlast_ip=\n", "misc", "last_ip", ""},
        LookupCase{"equals sign inside the value", "[s]\nk=a=b\n", "s", "k", "a=b"},
        LookupCase{"quotes are kept", "[s]\nk=\"x y\"\n", "s", "k", "\"x y\""},
        LookupCase{"text after the closing bracket", "[misc] ; note\nlast_ip=4.4.4.4\n", "misc",
                   "last_ip", "4.4.4.4"},
        LookupCase{"entry before any section", "last_ip=5.5.5.5\n[misc]\n", "misc", "last_ip",
                   std::nullopt},
        LookupCase{"line without equals sign", "[misc]\nlast_ip\n", "misc", "last_ip",
                   std::nullopt},
        LookupCase{"missing section", "[misc]\nlast_ip=6.6.6.6\n", "other", "last_ip",
                   std::nullopt},
        LookupCase{"binary junk", std::string("\0\xff[\n=\n]]\x01", 9), "misc", "x", std::nullopt}),
    [](const ::testing::TestParamInfo<LookupCase>& p) {
        // GoogleTest takes only letters, digits and underscores here, so "no final line end"
        // becomes no_final_line_end; the results must stay unique.
        std::string name = p.param.name;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

TEST(IniFile, ListsSectionsAndKeysInFileOrderUnderTheirFirstSpelling) {
    IniFile ini("unused");
    // [ZETA] continues [Zeta], so c joins b and a there, while B=4 repeats b and adds no second
    // entry.
    ini.Parse("[Zeta]\nb=1\na=2\n[alpha]\nx=1\n[ZETA]\nc=3\nB=4\n");
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Zeta", "alpha"}));
    EXPECT_EQ(ini.ReadSection("zeta"), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(IniFile, MissingOrUnreadableFileReadsEmptyAndKeepsItsName) {
    TempDir dir;
    const IniFile missing(dir.File("nothing.ini"));
    EXPECT_TRUE(missing.ReadSections().empty());
    EXPECT_EQ(missing.FileName(), dir.File("nothing.ini"));

    const IniFile directory(dir.Path());
    EXPECT_TRUE(directory.ReadSections().empty());
}

TEST(IniFile, ReadsTheFileItWasMadeFor) {
    TempDir dir;
    WriteText(dir.File("a.ini"), "[misc]\nlast_ip=7.7.7.7\n");
    const IniFile ini(dir.File("a.ini"));
    EXPECT_EQ(ini.ReadString("misc", "last_ip", ""), "7.7.7.7");
}

TEST(IniFileOpen, OnlyARegularFileOfSensibleSizeIsRead) {
    const TempDir temp("kestrel-ini-unfit");
    const std::filesystem::path dir = temp.Path();
    std::filesystem::create_directories(dir / "folder.ini");
    const std::string fifo = (dir / "fifo.ini").string();
    // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so such
    // an open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir / "big.ini").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // resize_file pads it with zeros to 52428800 bytes.
    std::ofstream(big) << "[misc]\nlast_ip=1.2.3.4\n";
    std::filesystem::resize_file(big, 50u << 20);
    const std::string folder = (dir / "folder.ini").string();
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {fifo, "Not a regular file: " + fifo},
        {folder, "Not a regular file: " + folder},
        {big, "File too big: " + big + " (over 1048576 bytes)"},
        {(dir / "missing.ini").string(), ""},
    };
    // Only the missing file has an empty problem: absence is a normal state, unlike a file that
    // was refused.
    for (const auto& [path, problem] : cases) {
        const IniFile ini(path);
        EXPECT_EQ(ini.Problem(), problem);
        EXPECT_TRUE(ini.ReadSections().empty()) << path;
        EXPECT_EQ(ini.FileName(), path);
    }
}

// Settings are text: a file with bytes no text holds (UTF-16, binary data) is
// not taken for an empty one.
TEST(IniFileOpen, OnlyTextIsRead) {
    const TempDir temp("kestrel-ini-text");
    const std::string utf16 = temp.File("utf16.ini");
    std::string wide = "\xFF\xFE";
    // Builds UTF-16 by hand, low byte first to match the mark FF FE: '[' becomes 5B 00.
    for (const char c : std::string("[misc]\r\nlast_ip=1.2.3.4\r\n")) {
        wide += c;
        wide += '\0';
    }
    WriteText(utf16, wide);
    const std::string binary = temp.File("binary.ini");
    // The literal is split after \x7F because E and F are hex digits and would be read as part of
    // the escape.
    WriteText(binary, std::string("[misc]\nlast_ip=1.2.3.4\n\x7F"
                                  "ELF\x02\x01\x01\x03\xA0\n"));
    const std::string nul = temp.File("nul.ini");
    // The count of 24 keeps the zero byte: 7 bytes of header line, 15 of entry, the zero and the
    // line end.
    WriteText(nul, std::string("[misc]\nlast_ip=1.2.3.4\0\n", 24));
    for (const std::string& path : {utf16, binary, nul}) {
        const IniFile ini(path);
        EXPECT_EQ(ini.Problem(), "Not a text file: " + path);
        EXPECT_TRUE(ini.ReadSections().empty()) << path;
    }
    const std::string text = temp.File("text.ini");
    WriteText(text, "\xEF\xBB\xBF[misc]\r\n\tlast_ip = 1.2.3.4\r\n[\xE2\x82\xAC]\n");
    const IniFile ini(text);
    EXPECT_EQ(ini.Problem(), "");
    EXPECT_EQ(ini.ReadString("misc", "last_ip", ""), "1.2.3.4");
}

}  // namespace
