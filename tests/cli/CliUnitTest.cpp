// kestrel-cli without cameras: arguments, texts and the refusals that come
// before any camera is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"
#include "cli/CliCommands.h"
#include "cli/CliFleet.h"
#include "cli/CliFormat.h"
#include "cli/CliProgress.h"
#include "flows/FleetEngine.h"
#include "settings/Producer.h"
#include "tests/support/TempDir.h"

namespace {

using clitest::Result;
using clitest::RunCli;

class ScratchFiles : public ::testing::Test {
protected:
    // No folders are made here, so a name must be a plain file name or lie in a folder that
    // already exists. The temporary stream closes within its statement, so the file is complete
    // when the path is returned.
    std::string Write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path) << content;
        return path.string();
    }

    // dir_ is built from temp_, so temp_ must be declared first.
    TempDir temp_{"kestrel-cli-unit"};
    std::filesystem::path dir_{temp_.Path()};
};

TEST(CliFormat, AddressesAndMacs) {
    EXPECT_EQ(cli::MacText({0x02, 0x00, 0x00, 0x0B, 0xC2, 0x3F}), "02-00-00-0B-C2-3F");
    // Both separators and both letter cases are accepted, but one address must keep to one
    // separator. Five groups, a letter beyond F and an extra digit are refused.
    const struct {
        const char* text;
        bool mac;
    } macs[] = {{"02-00-00-0B-C2-3F", true},  {"02:00:00:0b:c2:3f", true},
                {"02-00-00:0B-C2-3F", false}, {"02-00-00-0B-C2", false},
                {"02-00-00-0B-C2-3G", false}, {"02-00-00-0B-C2-3F0", false}};
    for (const auto& c : macs) {
        EXPECT_EQ(cli::ParseMac(c.text).has_value(), c.mac) << c.text;
    }
    // The bytes come back in the order written, first pair first.
    EXPECT_EQ(*cli::ParseMac("02:00:00:0b:c2:3f"), (cli::Mac{0x02, 0x00, 0x00, 0x0B, 0xC2, 0x3F}));

    const struct {
        const char* text;
        bool ok;
    } addresses[] = {{"192.168.1.10", true},    {"0.0.0.0", true},
                     {"255.255.255.255", true}, {"256.1.1.1", false},
                     {"1.2.3", false},          {"1.2.3.4.5", false},
                     {"1..3.4", false},         {"1.2.3.4 ", false},
                     {"a.b.c.d", false},        {"", false},
                     {"1.2.3.0004", false},     {"-1.2.3.4", false}};
    for (const auto& c : addresses) {
        EXPECT_EQ(cli::IsIpv4Address(c.text), c.ok) << c.text;
    }
}

TEST(CliFormat, JsonAndCsvQuoting) {
    EXPECT_EQ(cli::JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
    EXPECT_EQ(cli::CsvField("plain text."), "plain text.");
    // A comma or a quote makes the field quoted, and each quote inside is doubled. The spaces and
    // the dot in the case above need no quotes.
    EXPECT_EQ(cli::CsvField("a, \"b\""), "\"a, \"\"b\"\"\"");

    // A column has a title for people and a key for scripts. The cell kind is left at its default
    // for the first column and set to Number for the second, which decides how JSON writes it.
    cli::Table table({{"Mac", "mac"}, {"Version", "version", cli::Column::Cell::Number}});
    table.Add({"02-00-00-0B-C2-3F", "62100"});
    // A row of empty cells shows how each format treats unknown values.
    table.Add({"", ""});
    std::ostringstream text, csv, json;
    table.Print(text);
    table.PrintCsv(csv);
    table.PrintJson(json);
    // The first column is as wide as the MAC, 17 characters, plus two spaces, so "Version" starts
    // after 19. Trailing spaces are dropped, which leaves the empty row as a bare line end.
    EXPECT_EQ(text.str(), "Mac                Version\n02-00-00-0B-C2-3F  62100\n\n");
    // CSV keeps the empty row's comma, so that every row has as many fields as the header.
    EXPECT_EQ(csv.str(), "Mac,Version\n02-00-00-0B-C2-3F,62100\n,\n");
    // An unknown number is left out, never written as 0.
    EXPECT_EQ(json.str(),
              "[\n  {\"mac\": \"02-00-00-0B-C2-3F\", \"version\": 62100},\n  {\"mac\": \"\"}\n]\n");
    // The same objects as in the array, but one to a line and without brackets or commas between
    // them, so each line can be read by itself.
    std::ostringstream lines;
    table.PrintJsonLines(lines);
    EXPECT_EQ(lines.str(),
              "{\"mac\": \"02-00-00-0B-C2-3F\", \"version\": 62100}\n{\"mac\": \"\"}\n");
}

TEST(CliFormat, ColumnsForScriptsOnlyAreLeftOutOfTheTextTable) {
    using Cell = cli::Column::Cell;
    using Shown = cli::Column::Shown;
    // Code and File are marked for machines only; Ip and Version keep the default and appear
    // everywhere.
    cli::Table table({{"Ip", "ip"},
                      {"Code", "code", Cell::Number, Shown::MachineOnly},
                      {"Version", "version", Cell::Number},
                      {"File", "file", Cell::Text, Shown::MachineOnly}});
    table.Add({"10.0.0.7", "4", "62100", "/tmp/fwupdate"});
    std::ostringstream text, csv, keys, json;
    table.Print(text);
    table.PrintCsv(csv);
    // With Keys the first line holds the names that JSON uses, while the default header holds the
    // titles. The rows are the same in both.
    table.PrintCsv(keys, cli::Table::CsvHeader::Keys);
    table.PrintJson(json);
    // The hidden columns leave no gap: Version follows the 8 characters of the address after two
    // spaces.
    EXPECT_EQ(text.str(), "Ip        Version\n10.0.0.7  62100\n");
    EXPECT_EQ(csv.str(), "Ip,Code,Version,File\n10.0.0.7,4,62100,/tmp/fwupdate\n");
    EXPECT_EQ(keys.str(), "ip,code,version,file\n10.0.0.7,4,62100,/tmp/fwupdate\n");
    EXPECT_EQ(json.str(),
              "[\n  {\"ip\": \"10.0.0.7\", \"code\": 4, \"version\": 62100, "
              "\"file\": \"/tmp/fwupdate\"}\n]\n");
}

TEST(CliArguments, OptionsAndOperands) {
    // Options may stand between operands, and a value may follow after "=" or as the next
    // argument. After "--" everything is an operand, so "--odd" is not taken for an unknown
    // option.
    const cli::Options o = cli::ParseArguments(
        {"firmware", "--parallel=4", "fwupdate.txt", "all", "--report", "r.json", "--", "--odd"});
    EXPECT_EQ(o.command, "firmware");
    EXPECT_EQ(o.parallel, 4u);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_EQ(o.operands, (std::vector<std::string>{"fwupdate.txt", "all", "--odd"}));
    // A command of two words is stored as one text with a space, so code that compares commands
    // must use "state save" and not "save".
    EXPECT_EQ(cli::ParseArguments({"state", "save", "all", "--dir", "d"}).command, "state save");
}

// Every command that may search takes the search's deadline, 60 s unless given.
TEST(CliArguments, SearchDeadline) {
    EXPECT_EQ(cli::ParseArguments({"find"}).searchDeadlineS, 60u);
    EXPECT_EQ(cli::ParseArguments({"find", "--search-deadline", "5"}).searchDeadlineS, 5u);
    // 3600 is the highest value accepted; the table of bad arguments below has 3601 refused, and 0
    // at the other end.
    EXPECT_EQ(cli::ParseArguments({"picture", "all", "--search-deadline=3600"}).searchDeadlineS,
              3600u);
    EXPECT_EQ(cli::ParseArguments({"state", "load", "f.dat", "all", "--search-deadline", "9"})
                  .searchDeadlineS,
              9u);
    // The option must also be named in the help, so that the parser and the text do not drift
    // apart.
    for (const std::string command : {"find", "firmware", "hardware", "state save", "picture"}) {
        const std::string help = cli::HelpText(command);
        EXPECT_NE(help.find("--search-deadline S"), std::string::npos) << command;
    }
}

TEST(CliArguments, BadArgumentsAreRefusedWithStatusTwoAndPointAtTheirHelp) {
    // The help named is that of the closest command recognised. "state copy" is no command, so the
    // error points to "state", while "state save" without a target points to its own help. The
    // same option can be good for one command and bad for another: --search-deadline is refused
    // for identify, and --parallel for "state load", which takes exactly one camera.
    const struct {
        std::vector<std::string> args;
        std::string help;  // the command whose help the error names; empty: the tool's
    } cases[] = {
        {{}, ""},
        {{"upgrade"}, ""},
        {{"--json", "find"}, ""},
        {{"find", "extra"}, "find"},
        {{"find", "--json", "--csv"}, "find"},
        {{"find", "--parallel", "0"}, "find"},
        {{"find", "--search-deadline", "0"}, "find"},
        {{"find", "--search-deadline", "3601"}, "find"},
        {{"find", "--search-deadline"}, "find"},
        {{"identify", "1.2.3.4", "--search-deadline", "5"}, "identify"},
        {{"find", "--report", "r.csv"}, "find"},
        {{"identify"}, "identify"},
        {{"identify", "10.0.0.300"}, "identify"},
        {{"firmware", "fwupdate.txt"}, "firmware"},
        {{"firmware", "fwupdate.txt", "all", "--parallel", "0"}, "firmware"},
        {{"firmware", "fwupdate.txt", "all", "--parallel"}, "firmware"},
        {{"firmware", "fwupdate.txt", "all", "--timeout", "soon"}, "firmware"},
        {{"firmware", "fwupdate.txt", "all", "--json=yes"}, "firmware"},
        {{"firmware", "fwupdate.txt", "10.0.0.1", "--report="}, "firmware"},
        {{"hardware", "hwupdate.bin", "all", "--dir", "x"}, "hardware"},
        {{"state"}, "state"},
        {{"state", "copy", "all"}, "state"},
        {{"state", "save"}, "state save"},
        {{"state", "save", "all", "--dir="}, "state save"},
        {{"state", "load", "f.dat", "1.2.3.4", "1.2.3.5"}, "state load"},
        {{"state", "load", "f.dat", "all", "--parallel", "2"}, "state load"},
    };
    for (const auto& c : cases) {
        const Result r = RunCli(c.args);
        // The joined arguments serve only to tell the cases apart in failure messages.
        std::string joined;
        for (const auto& a : c.args) {
            joined += a + " ";
        }
        EXPECT_EQ(r.status, cli::kExitUsage) << joined;
        // rfind with position 0 can match at the start alone, so this tests that the text begins
        // with the tool's name.
        EXPECT_EQ(r.err.rfind("kestrel-cli: ", 0), 0u) << joined;
        // For find this gives "Try 'kestrel-cli find --help'."; with an empty help text both the
        // name and its space drop out, leaving "Try 'kestrel-cli --help'."
        const std::string hint =
            "\nTry 'kestrel-cli " + (c.help.empty() ? "" : c.help + " ") + "--help'.\n";
        // The smaller of the two sizes is subtracted, so an error shorter than the hint gives a
        // failed comparison. Subtracting the hint's size directly would wrap around and make
        // substr throw.
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), hint.size())), hint)
            << joined << r.err;
        // Output stays empty on a usage error, so a script that reads it gets no half result.
        EXPECT_TRUE(r.out.empty()) << joined;
    }
}

TEST(CliArguments, EveryCommandHasItsOwnHelp) {
    // Help can be asked for before or after the command's name, and it wins over the other
    // arguments: with a file and a target given, firmware still prints its help and ends with 0.
    // The entries for "state save" and "state load" run on to the blank line, which tells their
    // own help from the shared one of "state".
    const struct {
        std::vector<std::string> args;
        std::string usage;  // what the help's first line begins with
    } cases[] = {
        {{"--help"}, "usage: kestrel-cli COMMAND"},
        {{"help"}, "usage: kestrel-cli COMMAND"},
        {{"find", "--help"}, "usage: kestrel-cli find "},
        {{"help", "find"}, "usage: kestrel-cli find "},
        {{"identify", "-h"}, "usage: kestrel-cli identify "},
        {{"firmware", "--help"}, "usage: kestrel-cli firmware "},
        {{"firmware", "fwupdate.txt", "all", "--help"}, "usage: kestrel-cli firmware "},
        {{"hardware", "--help"}, "usage: kestrel-cli hardware "},
        {{"state", "--help"}, "usage: kestrel-cli state save "},
        {{"help", "state"}, "usage: kestrel-cli state save "},
        {{"state", "save", "--help"}, "usage: kestrel-cli state save [OPTIONS] TARGET...\n\n"},
        {{"state", "load", "--help"}, "usage: kestrel-cli state load [OPTIONS] FILE TARGET\n\n"},
        {{"help", "state", "load"}, "usage: kestrel-cli state load [OPTIONS] FILE TARGET\n\n"},
    };
    // The set keeps each text once. The 13 calls must shrink to 8 texts: fewer would mean that two
    // commands share a help, more that two ways of asking give different answers.
    std::set<std::string> texts;
    for (const auto& c : cases) {
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.status, 0) << c.usage;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        texts.insert(r.out);
    }
    // The tool, find, identify, firmware, hardware, state, state save, state load.
    EXPECT_EQ(texts.size(), 8u);
    // The help of "state" has to lead on to both of its commands, so the second one is looked for
    // here as well.
    const std::string state = RunCli({"state", "--help"}).out;
    EXPECT_NE(state.find("kestrel-cli state load [OPTIONS] FILE TARGET"), std::string::npos);
    EXPECT_NE(state.find("\"kestrel-cli state load --help\""), std::string::npos);
}

TEST(CliArguments, VersionIsTheProgramsOwn) {
    // The version is given with or without a command before it, and no operands are asked for in
    // the second form.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"firmware", "--version"}}) {
        const Result r = RunCli(args);
        EXPECT_EQ(r.status, 0);
        // The expected text is built by the same function the program has at hand, so a new
        // version needs no change here.
        EXPECT_EQ(r.out, VersionText("kestrel-cli", Producer()));
        EXPECT_TRUE(r.err.empty());
    }
}

TEST_F(ScratchFiles, UnfitFilesAreRefusedBeforeAnyCamera) {
    const std::string words = Write("fwupdate_7010.txt", "1A2B\n3c4d\nxyz\n");
    // The second line has two of its three fields.
    const std::string state = Write("camera.dat", "3, 16, 300\n5, 7\n");
    // The value 65536 is one above the largest that fits in 16 bits.
    const std::string value = Write("value.dat", "3, 16, 300\n3, 17, 65536\n");
    // Register 256 is one above the highest allowed.
    const std::string reg = Write("register.dat", "3, 256, 300\n");
    const std::string page = Write("page.dat", "0, 1, 2\n6, 255, 1\n7, 1, 1\n");
    const std::string empty = Write("empty.dat", "");
    // The content would do as firmware, but the name fits neither kind of update; both commands
    // refuse it for the name alone.
    const std::string named = Write("firmware.txt", "1234\n");
    // Nobody writes to this pipe, so opening it for reading in the ordinary way would block for
    // good. The test ends only if the tool finds out the file's kind without waiting on it.
    const auto fifo = [&](const std::string& name) {
        const std::string path = (dir_ / name).string();
        // An EXPECT is used because an ASSERT returns without a value, which does not compile in a
        // lambda that returns a string.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    };
    // The folder's own name begins like an update file, so a name check alone would take it for
    // one.
    const auto folder = [&](const std::string& name) {
        std::filesystem::create_directories(dir_ / name);
        return (dir_ / name).string();
    };
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"firmware", words, "10.0.0.1"}, "Error reading file at line: 3"},
        {{"firmware", named, "10.0.0.1"}, "Incorrect file"},
        {{"firmware", (dir_ / "fwupdate_none.txt").string(), "10.0.0.1"},
         "kestrel-cli: cannot read the firmware file " + (dir_ / "fwupdate_none.txt").string() +
             ": No such file or directory\n"},
        {{"hardware", (dir_ / "hwupdate_none.bin").string(), "10.0.0.1"},
         "kestrel-cli: cannot read the hardware file " + (dir_ / "hwupdate_none.bin").string() +
             ": No such file or directory\n"},
        {{"hardware", named, "10.0.0.1"}, "Incorrect file"},
        {{"state", "load", state, "10.0.0.1"}, "line corrupted: 2 (" + state + ")"},
        {{"state", "load", value, "127.0.0.1"},
         "register value must be less then 65536: line 2 (" + value + ")"},
        {{"state", "load", reg, "127.0.0.1"}, "register must be from 0 to 255: line 1"},
        {{"state", "load", page, "127.0.0.1"}, "page must be from 0 to 6: line 3"},
        {{"state", "load", empty, "127.0.0.1"}, "empty file (" + empty + ")"},
        {{"state", "load", (dir_ / "none.dat").string(), "10.0.0.1"},
         "kestrel-cli: cannot read the state file " + (dir_ / "none.dat").string() +
             ": No such file or directory\n"},
        {{"firmware", Write("fwupdate.txt", "1\n"), "10.0.0.1", "--report",
          (dir_ / "no" / "such" / "r.csv").string()},
         "cannot write the report file"},
        {{"firmware", Write("fwupdate_7011.txt", "FFFF\n10000\n"), "10.0.0.1"},
         "Error reading file at line: 2"},
        {{"firmware", Write("fwupdate_7012.txt", ""), "10.0.0.1"}, "File is empty: "},
        {{"firmware", fifo("fwupdate_fifo.txt"), "10.0.0.1"}, "Not a regular file: "},
        // A folder is a site's folder of files: this one holds none.
        {{"firmware", folder("fwupdate_dir.txt"), "10.0.0.1"},
         "fwupdate_dir.txt holds no file whose name begins with \"fwupdate\""},
        {{"hardware", Write("hwupdate_empty.bin", ""), "10.0.0.1"}, "File is empty: "},
        {{"hardware", fifo("hwupdate_fifo.bin"), "10.0.0.1"}, "Not a regular file: "},
        {{"hardware", folder("hwupdate_dir.bin"), "10.0.0.1"},
         "hwupdate_dir.bin holds no file whose name begins with \"hwupdate\""},
        {{"state", "load", fifo("fifo.dat"), "10.0.0.1"}, "Not a regular file: "},
        {{"state", "load", "/dev/zero", "10.0.0.1"}, "Not a regular file: /dev/zero"},
    };
    for (const auto& c : cases) {
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.status, cli::kExitUsage) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // An unfit file is not a usage error: no pointer to the help.
        EXPECT_EQ(r.err.find("Try 'kestrel-cli"), std::string::npos) << r.err;
    }
}

// Line mode: each line after the local time; errors on their own stream.
TEST(CliProgress, PipeGetsATimedLinePerStepAndErrorsApart) {
    // The error step is missing from every `out` because it goes to the other stream; the word
    // "error" there comes from Finish. Of the percentages given, Verbose shows 12 and 50: 0 and 7
    // lie in the first tenth, 19 shares a tenth with 12, and 55 and 59 share one with 50.
    const struct {
        cli::Detail detail;
        std::string stamp;  // the time stamp's form
        std::string out;    // without the stamps
    } cases[] = {
        {cli::Detail::Quiet, "", ""},
        {cli::Detail::Normal, "[0-9]{2}:[0-9]{2}:[0-9]{2} ",
         "10.0.0.1: Firmware update in progress.\n10.0.0.1: error\n"},
        // At most one line per tenth of the way.
        {cli::Detail::Verbose, "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ",
         "10.0.0.1: Firmware update in progress.\n10.0.0.1: 12%\n10.0.0.1: 50%\n"
         "10.0.0.1: error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        std::ostringstream out;
        std::ostringstream err;
        // `live` is left at its default, which selects the line mode.
        cli::BoardStyle style;
        style.detail = c.detail;
        cli::ProgressBoard board(out, err, style);
        // Rows are added before Start, and the number returned stands for the camera in every
        // later call.
        const int a = board.AddRow("10.0.0.1");
        board.Start();
        board.Step(a, "Firmware update in progress.", false);
        for (const int percent : {0, 7, 12, 19, 50, 55, 59}) {
            board.Percent(a, percent);
        }
        // The last argument marks the step as an error and so decides which stream it goes to.
        board.Step(a, "Camera in an unknown state", true);
        board.Finish(a, "error");
        // Quiet prints nothing on `out`, so its case has no stamp form; its error line is stamped
        // all the same, and eight digits or colons stand for that form.
        const std::string stamp = c.stamp.empty() ? "[0-9:]{8} " : c.stamp;
        // The group may repeat zero times, so the empty output of Quiet matches as well.
        const std::regex stamped("(" + stamp + "[^\n]*\n)*");
        EXPECT_TRUE(std::regex_match(out.str(), stamped)) << out.str();
        // The stamps depend on the clock and are removed, after which the rest can be compared
        // exactly.
        EXPECT_EQ(std::regex_replace(out.str(), std::regex(stamp), ""), c.out);
        // Errors are said at every detail.
        EXPECT_TRUE(std::regex_match(err.str(), std::regex(stamp + "10.0.0.1: Error: Camera in an "
                                                                   "unknown state\n")))
            << err.str();
    }
}

TEST(CliProgress, TerminalRedrawsInPlace) {
    std::ostringstream terminal;
    std::ostringstream err;
    cli::BoardStyle style;
    style.live = true;
    // Lines are cut to 39 characters, one less than the width. For the second row that is 9 for
    // the address, 2 spaces and 28 of the step text, which ends at "to b". A line that filled the
    // last column could wrap and upset the count of lines to move up.
    style.columns = 40;
    cli::ProgressBoard live(terminal, err, style);
    const int x = live.AddRow("10.0.0.1");
    // The second label is one character longer, so the first is padded and both texts start in the
    // same column.
    const int y = live.AddRow("10.0.0.22");
    live.Start();
    live.Step(y, "A step text long enough to be cut at the terminal's edge", false);
    live.Percent(x, 42);
    live.Stop();
    const std::string text = terminal.str();
    // Two lines, then the cursor goes back up two lines for every redraw.
    EXPECT_EQ(text.rfind("\r\x1b[2K10.0.0.1   waiting\n\r\x1b[2K10.0.0.22  waiting\n", 0), 0u);
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos);
    // The percentage is set before the row has had a step, so it stands beside "waiting"; it is
    // padded to three digits.
    EXPECT_NE(text.find("10.0.0.1   [ 42%] waiting\n"), std::string::npos);
    EXPECT_NE(text.find("10.0.0.22  A step text long enough to b\n"), std::string::npos);
    EXPECT_TRUE(err.str().empty());
    // An error is also said on standard error, above the live lines, which
    // are cleared first and drawn again below it.
    terminal.str("");
    live.Step(x, "No answer", true);
    // With live lines the error carries no time stamp, unlike in line mode.
    EXPECT_EQ(err.str(), "10.0.0.1: Error: No answer\n");
    // The order matters: go up over both lines, clear from there to the end of the screen, then
    // draw both rows again. The error is written in between, on the other stream. The row keeps
    // its 42% next to the error text.
    EXPECT_EQ(terminal.str(),
              "\x1b[2A\r\x1b[J\r\x1b[2K10.0.0.1   [ 42%] Error: No answer\n"
              "\r\x1b[2K10.0.0.22  A step text long enough to b\n");
}

// A fleet taller than the terminal: only the cameras at work and the overall
// line; a finished camera leaves, its error stays above the live lines.
TEST(CliProgress, TallFleetShowsTheCamerasAtWorkAndTheOverallLine) {
    std::ostringstream terminal;
    std::ostringstream err;
    cli::BoardStyle style;
    style.live = true;
    // Four rows are too few for six cameras. Three are used, two for cameras and one for the
    // overall line.
    style.rows = 4;
    cli::ProgressBoard live(terminal, err, style);
    std::vector<int> rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back(live.AddRow("10.0.0." + std::to_string(i)));
    }
    live.Start();
    // No camera is at work yet, so the overall line stands alone. The last sequence clears
    // whatever a taller drawing may have left below.
    EXPECT_EQ(terminal.str(), "\r\x1b[2K0/6 done, 0 failed, 0 skipped\n\x1b[J");
    terminal.str("");
    live.Step(rows[0], "Identifying camera.", false);
    live.Step(rows[1], "Identifying camera.", false);
    live.Step(rows[2], "Identifying camera.", false);
    // Two at work fit above the overall line.
    EXPECT_EQ(terminal.str().substr(terminal.str().rfind("\x1b[3A")),
              "\x1b[3A\r\x1b[2K10.0.0.0  Identifying camera.\n"
              "\r\x1b[2K10.0.0.1  Identifying camera.\n"
              "\r\x1b[2K0/6 done, 0 failed, 0 skipped\n\x1b[J");
    terminal.str("");
    live.Step(rows[0], "Camera does not answer", true);
    EXPECT_EQ(err.str(), "10.0.0.0: Error: Camera does not answer\n");
    // The live lines were cleared before the error was written.
    EXPECT_EQ(terminal.str().rfind("\x1b[3A\r\x1b[J", 0), 0u) << terminal.str();
    live.Finish(rows[0], "error");
    // The overall line takes its numbers from this struct; `skipped` is not set and is shown as 0.
    FleetCounts counts;
    counts.total = 6;
    counts.done = 1;
    counts.failed = 1;
    counts.estimatedLeft = std::chrono::minutes(4);
    live.Overall(counts);
    live.Stop();
    // Only the final drawing is compared, since how often the board draws in between is of no
    // interest here.
    const std::string last = terminal.str().substr(terminal.str().rfind("\x1b[3A"));
    EXPECT_EQ(last,
              "\x1b[3A\r\x1b[2K10.0.0.1  Identifying camera.\n"
              "\r\x1b[2K10.0.0.2  Identifying camera.\n"
              "\r\x1b[2K1/6 done, 1 failed, 0 skipped, about 4 min left\n\x1b[J");
}

TEST(CliProgress, OverallLine) {
    // A missing estimate and an estimate of zero both leave out the time. Seconds are rounded up,
    // so 1200 ms gives "about 2 s"; 241000 ms is 4 minutes and 1 second and gives "about 4 min",
    // so minutes are not rounded up the same way.
    const struct {
        std::size_t done, failed, skipped;
        std::optional<std::chrono::milliseconds> left;
        const char* text;
    } cases[] = {
        {0, 0, 0, std::nullopt, "0/200 done, 0 failed, 0 skipped"},
        {37, 2, 1, std::chrono::milliseconds(241'000),
         "37/200 done, 2 failed, 1 skipped, about 4 min left"},
        {199, 0, 0, std::chrono::milliseconds(1'200),
         "199/200 done, 0 failed, 0 skipped, about 2 s left"},
        {200, 3, 0, std::chrono::milliseconds(0), "200/200 done, 3 failed, 0 skipped"},
    };
    // The total is 200 in each case; the other counts come from the table.
    for (const auto& c : cases) {
        FleetCounts counts;
        counts.total = 200;
        counts.done = c.done;
        counts.failed = c.failed;
        counts.skipped = c.skipped;
        counts.estimatedLeft = c.left;
        EXPECT_EQ(cli::OverallText(counts), c.text);
    }
}

}  // namespace

TEST(CliPictureArguments, OutputFileIsForOneCameraOnly) {
    // With one address and -o the picture goes to the named file; fullPicture must stay false
    // unless --full is given.
    const cli::Options o = cli::ParseArguments({"picture", "10.0.0.5", "-o", "shot.jpg"});
    EXPECT_EQ(o.command, "picture");
    EXPECT_EQ(o.output, "shot.jpg");
    EXPECT_EQ(o.operands, std::vector<std::string>{"10.0.0.5"});
    EXPECT_FALSE(o.fullPicture);
    const cli::Options fleet =
        cli::ParseArguments({"picture", "all", "--dir", "pics", "--parallel", "4", "--full"});
    EXPECT_EQ(fleet.dir, "pics");
    EXPECT_EQ(fleet.parallel, 4u);
    EXPECT_TRUE(fleet.fullPicture);

    // "all" is refused with -o whatever the site holds, because the number of cameras is not known
    // while arguments are read. -o and --dir both say where pictures go, so giving both is an
    // error even for one camera.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"picture"}, "picture needs at least one TARGET"},
        {{"picture", "10.0.0.5", "10.0.0.6", "-o", "a.jpg"},
         "picture needs exactly one camera with -o FILE"},
        {{"picture", "all", "-o", "a.jpg"}, "picture needs exactly one camera with -o FILE"},
        {{"picture", "10.0.0.5", "-o", "a.jpg", "--dir", "d"}, "-o and --dir exclude each other"},
        {{"picture", "10.0.0.5", "-o"}, "-o needs a value"},
        {{"picture", "10.0.0.5", "--csv"}, "unknown option '--csv' for picture"},
        {{"picture", "bogus"}, "bad target 'bogus'"},
    };
    for (const auto& c : refused) {
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.status, cli::kExitUsage) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const Result help = RunCli({"picture", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: kestrel-cli picture"), std::string::npos);
    // The command must also be listed in the tool's own help, where a user would look for it
    // first.
    EXPECT_NE(RunCli({"--help"}).out.find("picture TARGET..."), std::string::npos);
}

// A link planted at the temporary file's name is not written through: the
// file it points at stays as it was, and the picture is saved.
TEST_F(ScratchFiles, PictureIsNotWrittenThroughALinkPlantedBesideIt) {
    const std::string victim = Write("victim.txt", "another user's file\n");
    const std::string path = (dir_ / "10.0.0.5.jpg").string();
    // The link has the name the picture gets while it is being written: the final name with
    // ".part" added. Opening that name in the ordinary way would follow the link and overwrite the
    // victim.
    std::filesystem::create_symlink(victim, path + ".part");
    const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};

    cli::WritePictureFile(path, jpeg);

    std::ifstream in(victim);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of reading the file.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "another user's file\n");
    // Binary mode keeps the bytes as they are, since this is no text.
    std::ifstream saved(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(saved)),
                            std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string(jpeg.begin(), jpeg.end()));
    // Had the link been used as the temporary file and then renamed, the final name would now be a
    // link to the victim.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    // Only what was there and the picture: no temporary file is left.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        names.insert(entry.path().filename().string());
    }
    // The planted link is still there under its own name: it was neither used nor removed, and no
    // other name has been added.
    EXPECT_EQ(names, (std::set<std::string>{"victim.txt", "10.0.0.5.jpg", "10.0.0.5.jpg.part"}));
}

// A picture that cannot be written leaves no file, temporary or final.
TEST_F(ScratchFiles, PictureThatCannotBeWrittenLeavesNoFile) {
    const std::string path = (dir_ / "shots" / "10.0.0.5.jpg").string();
    std::filesystem::create_directories(path);  // a folder holds the name
    // A file cannot replace the folder that holds its name, so the fault shows at the final name
    // and not in making the picture's bytes.
    EXPECT_THROW(cli::WritePictureFile(path, {0xFF, 0xD8, 0xFF, 0xD9}), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // The iterator made without arguments marks the end, so the distance is the number of entries.
    // The one entry is the folder made above; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "shots"),
                            std::filesystem::directory_iterator()),
              1);
}

// The exit status of a run: Stop matters only when it cost a camera its work.
struct ExitCase {
    // The name becomes part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<CameraResult> results;
    int stop;  // 0 none, 1 Stop, 2 Stop and cut short
    int status;
};

// GoogleTest finds this function through the type of its argument, so it must stay in the same
// namespace as ExitCase. Without it a failed case would be printed as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class RunExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunExit, Is130OnlyWhenTheUsersStopLeftACameraUndone) {
    const ExitCase& c = GetParam();
    std::vector<CameraReport> reports;
    for (const CameraResult result : c.results) {
        // Only the result is filled in; the exit status must not depend on the other fields for
        // these cases.
        CameraReport report;
        report.result = result;
        reports.push_back(report);
    }
    FleetStop stop;
    // The two calls are alternatives, so the cases with 2 also show that CutShort counts as a stop
    // without Stop before it.
    if (c.stop == 1) {
        stop.Stop();
    } else if (c.stop == 2) {
        stop.CutShort();
    }
    EXPECT_EQ(cli::RunExitStatus(reports, stop), c.status);
}

// 130 is the shell's usual status for a program ended by Ctrl-C, 128 plus signal number 2. It
// needs both a stop and a camera left undone by it: Success with NotBegunStopped gives 130, two
// successes give 0 despite the stop. It also outranks a failure, as Error with NotBegunInterrupted
// shows. NotBegunAfterFailure is not the stop's doing, so that run keeps status 1 even when Stop
// was called.
INSTANTIATE_TEST_SUITE_P(
    Table, RunExit,
    ::testing::Values(
        ExitCase{"AllSucceeded", {CameraResult::Success, CameraResult::LeftOut}, 0, 0},
        ExitCase{"OneFailed", {CameraResult::Success, CameraResult::Error}, 0, 1},
        ExitCase{
            "StopButEveryCameraFinished", {CameraResult::Success, CameraResult::Success}, 1, 0},
        ExitCase{"StopButEveryCameraFinishedOneFailed",
                 {CameraResult::Success, CameraResult::Error},
                 1,
                 1},
        ExitCase{"StopKeptOneFromBeginning",
                 {CameraResult::Success, CameraResult::NotBegunStopped},
                 1,
                 130},
        ExitCase{"StopStoppedOne", {CameraResult::Stopped}, 1, 130},
        ExitCase{"CutShortInterruptedOne", {CameraResult::Interrupted}, 2, 130},
        ExitCase{"CutShortAfterTheRestartCommand",
                 {CameraResult::Success, CameraResult::InterruptedAfterRestart},
                 2,
                 130},
        ExitCase{"CutShortKeptOneFromBeginning",
                 {CameraResult::Error, CameraResult::NotBegunInterrupted},
                 2,
                 130},
        // An image two attempts could not apply ends the run, not the user.
        ExitCase{
            "EndedByAFailure", {CameraResult::Error, CameraResult::NotBegunAfterFailure}, 0, 1},
        ExitCase{"StopAfterARunEndedByAFailure",
                 {CameraResult::Error, CameraResult::NotBegunAfterFailure},
                 1,
                 1}),
    [](const auto& p) { return std::string(p.param.name); });
