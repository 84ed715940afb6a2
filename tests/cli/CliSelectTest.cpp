// Selecting cameras, the folder of a mixed site and the targets of an earlier
// report, without cameras: what is decided before any camera is asked.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CliRun.h"
#include "cli/CliCommands.h"
#include "cli/CliFleet.h"
#include "cli/CliJson.h"
#include "cli/CliSelect.h"
#include "flows/FleetEngine.h"
#include "settings/Producer.h"
#include "tests/support/TempDir.h"

namespace {

using clitest::Result;
using clitest::RunCli;

// A scratch folder whose path holds no digit: model codes are looked for in
// the paths below it only, but firmware files are checked on the whole path.
class Scratch : public ::testing::Test {
protected:
    // Parent folders are made first, so a name such as "two/ks/a.txt" works; without them the
    // stream would fail to open and write nothing, with no error. The stream is a temporary that
    // closes at the end of its statement, so the content is in the file before the path is
    // returned.
    std::string Write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << content;
        return path.string();
    }

    // temp_ has to stay above dir_: members are initialised in the order they are declared, and
    // dir_ is built from temp_.Path().
    TempDir temp_{"kestrel-cli-select"};
    std::filesystem::path dir_{temp_.Path()};
};

TEST(CliSelect, ModelsAndVersions) {
    const std::string name7010 = ModelTextForCode(7010);
    // An empty name would turn the cases built from it into tests of an empty model text, so the
    // test ends here instead.
    ASSERT_FALSE(name7010.empty());
    std::string lower7010 = name7010;
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
    // hence the cast to unsigned char.
    for (char& c : lower7010) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::optional<unsigned> none;
    // An empty reason means the camera is selected. Model texts are alternatives and are compared
    // whole: "7020" with "7010" takes a 7010, while "701" does not. `below` is a strict bound, so
    // 62100 passes below 62200 but fails below 62100. With both limits given each must hold: 62100
    // is below 62200 and is still refused because it is not 62000.
    const struct {
        std::vector<std::string> models;
        std::optional<unsigned> below;
        std::optional<unsigned> at;
        std::uint32_t model;
        unsigned version;
        std::string reason;
    } cases[] = {
        {{}, none, none, 7010, 62100, ""},
        {{"7010"}, none, none, 7010, 62100, ""},
        {{"7010"}, none, none, 7020, 62100, "other model"},
        {{name7010}, none, none, 7010, 62100, ""},
        {{lower7010}, none, none, 7010, 62100, ""},
        {{"7020", "7010"}, none, none, 7010, 62100, ""},
        {{"701"}, none, none, 7010, 62100, "other model"},
        {{}, 62200, none, 7010, 62100, ""},
        {{}, 62100, none, 7010, 62100, "on 62100, not below 62100"},
        {{}, none, 62100, 7010, 62100, ""},
        {{}, none, 62000, 7010, 62100, "on 62100, not 62000"},
        // The model is decided first, then the version.
        {{"7020"}, 62000, none, 7010, 62100, "other model"},
        {{"7010"}, 62200, 62000, 7010, 62100, "on 62100, not 62000"},
    };
    for (const auto& c : cases) {
        const cli::Selection selection{c.models, c.below, c.at};
        // The optionals are tested for presence, not for their number, so a limit of 0 would count
        // as a filter too.
        EXPECT_EQ(selection.Active(), !c.models.empty() || c.below || c.at);
        EXPECT_EQ(selection.Reason(c.model, c.version), c.reason) << c.model << " " << c.version;
    }
    // The name the record keeps counts too.
    EXPECT_TRUE(cli::ModelMatches("Lobby cam", 7010, "lobby CAM"));
    // An empty model text matches no camera. If it did match, one blank entry in the list of
    // models would select the whole site.
    EXPECT_FALSE(cli::ModelMatches("", 7010));
}

TEST(CliJson, ReadsValuesAndRefusesMalformedText) {
    const std::vector<cli::JsonValue> values = cli::ParseJsonValues(
        "[{\"a\": \"x\\u00e9\\ud83d\\ude00\\n\", \"b\": -1.5e3, \"c\": null, \"d\": true}]\n"
        "{}\n");
    // The sizes are asserted, not just expected, because the lines after them index into the
    // vectors.
    ASSERT_EQ(values.size(), 2u);
    ASSERT_EQ(values[0].items.size(), 1u);
    const cli::JsonValue& o = values[0].items[0];
    EXPECT_EQ(o.Find("a")->text, "x\xC3\xA9\xF0\x9F\x98\x80\n");
    // A number keeps its spelling from the source, so nothing is rounded or reformatted on the way
    // through; true is kept as its word in the same field.
    EXPECT_EQ(o.Find("b")->text, "-1.5e3");
    EXPECT_EQ(o.Find("c")->type, cli::JsonValue::Type::Null);
    EXPECT_EQ(o.Find("d")->text, "true");
    EXPECT_EQ(o.Find("e"), nullptr);

    // The brackets are balanced, so the text is well formed and its depth of 40 is the one thing
    // left to refuse.
    const std::string deep = std::string(40, '[') + std::string(40, ']');
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"{", "line 1: expected a key in quotes"},
        {"{\"a\" 1}", "line 1: expected ':'"},
        {"{\"a\": 1,}", "line 1: expected a key in quotes"},
        {"[1 2]", "line 1: expected ']'"},
        {"[1,]", "line 1: expected a value"},
        {"{'a': 1}", "line 1: expected a key in quotes"},
        {"\n\n{\"a\": \"b}", "line 3: unterminated string"},
        {"{\"a\": \"b\tc\"}", "line 1: control character in a string"},
        {"{\"a\": \"\\x\"}", "line 1: bad escape in a string"},
        {"{\"a\": \"\\u12\"}", "line 1: bad \\u escape"},
        {"{\"a\": \"\\ud800\"}", "line 1: lone surrogate in \\u escape"},
        {"{\"a\": 01}", "line 1: expected '}'"},
        {"{\"a\": -}", "line 1: bad number"},
        {"{\"a\": 1.}", "line 1: bad number"},
        {"{\"a\": 1e}", "line 1: bad number"},
        {"{\"a\": tru}", "line 1: expected a value"},
        {"{}{}", "line 1: expected white space or a line end after a value"},
        {deep, "line 1: values nested too deep"},
        {std::string("{\"a\": \"\0\"}", 10), "line 1: control character in a string"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        try {
            // Returning normally is the failure here: the next line is reached only when the
            // malformed text was accepted.
            cli::ParseJsonValues(c.text);
            ADD_FAILURE() << "no error";
        } catch (const cli::JsonError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// The header has 11 columns, and a data row must have as many fields. Tests wrap it in std::string
// before adding rows, because two character arrays cannot be joined with +.
const char kHeader[] = "mac,ip,model,code,version_before,version,proc,net,result,message,file\n";

TEST_F(Scratch, ReportTargetsByMacOrAddressAndTheFailedOnes) {
    // The rows cover the ways a target is found. A MAC with colons and small letters comes back in
    // the dashed capital form, a row without a MAC falls back to its address, and a row with a MAC
    // needs no address. Quoted fields hold a comma, doubled quotes and a line break, none of which
    // may split a row.
    const std::string csv = Write(
        "run.csv",
        std::string(kHeader) +
            "02-00-00-0B-C2-01,10.0.0.1,KS7010,7010,1,2,0,0,success,completed,/f\n"
            "02:00:00:0b:c2:02,10.0.0.2,,,,,,,error,\"Camera in an unknown state, \"\"sorry\"\"\","
            "\n"
            ",10.0.0.3,,,,,,,interrupted,\"two\nlines\",\n"
            "02-00-00-0B-C2-04,10.0.0.4,,,,,,,stopped,,\n"
            "02-00-00-0B-C2-05,10.0.0.5,,,,,,,skipped (stopped),stopped,\n"
            "02-00-00-0B-C2-06,10.0.0.6,,,,,,,skipped (interrupted),interrupted,\n"
            "02-00-00-0B-C2-07,10.0.0.7,,,,,,,skipped (not begun after a failure),not begun "
            "after a failure,\n"
            "02-00-00-0B-C2-08,10.0.0.8,,,,,,,skipped (other model),other model,\n"
            "02-00-00-0B-C2-09,10.0.0.9,,,,,,,skipped (no file for this model),no file for this "
            "model,\n"
            "02-00-00-0B-C2-0A,10.0.0.10,,,,,,,skipped (on 5; not below 4),\"on 5, not below 4\","
            "\n"
            // Older reports: the reason in the message alone.
            "02-00-00-0B-C2-0B,10.0.0.11,,,,,,,skipped,stopped,\n"
            "02-00-00-0B-C2-0C,,,,,,,,error,camera not found,\n");
    // Targets are expected in the order of the rows, since the vectors are compared element by
    // element.
    const std::vector<std::string> all{
        "02-00-00-0B-C2-01", "02-00-00-0B-C2-02", "10.0.0.3",          "02-00-00-0B-C2-04",
        "02-00-00-0B-C2-05", "02-00-00-0B-C2-06", "02-00-00-0B-C2-07", "02-00-00-0B-C2-08",
        "02-00-00-0B-C2-09", "02-00-00-0B-C2-0A", "02-00-00-0B-C2-0B", "02-00-00-0B-C2-0C"};
    // Of the 12 rows 8 are to be done again. Success is left out, and so are the three skips that
    // a new run would only repeat: other model, no file for the model, and the version limit.
    // Skips caused by a stop, an interruption or an earlier failure stay in, because those cameras
    // were due but not handled.
    const std::vector<std::string> failed{
        "02-00-00-0B-C2-02", "10.0.0.3",          "02-00-00-0B-C2-04", "02-00-00-0B-C2-05",
        "02-00-00-0B-C2-06", "02-00-00-0B-C2-07", "02-00-00-0B-C2-0B", "02-00-00-0B-C2-0C"};
    EXPECT_EQ(cli::ReportTargets(csv, false), all);
    EXPECT_EQ(cli::ReportTargets(csv, true), failed);

    // The same fallback from an empty MAC to the address holds for JSON, here an array of objects.
    const std::string json = Write("run.json",
                                   "[\n"
                                   "  {\"mac\": \"02-00-00-0B-C2-01\", \"ip\": \"10.0.0.1\", "
                                   "\"code\": 7010, \"result\": \"success\", \"message\": \"\"},\n"
                                   "  {\"mac\": \"\", \"ip\": \"10.0.0.3\", \"result\": \"error\", "
                                   "\"message\": \"x\"}\n"
                                   "]\n");
    EXPECT_EQ(cli::ReportTargets(json, false),
              (std::vector<std::string>{"02-00-00-0B-C2-01", "10.0.0.3"}));
    EXPECT_EQ(cli::ReportTargets(json, true), (std::vector<std::string>{"10.0.0.3"}));

    // The JSON lines of a run's output, its summary last.
    const std::string lines =
        Write("run.out",
              "{\"mac\": \"02-00-00-0B-C2-01\", \"ip\": \"10.0.0.1\", \"result\": \"error\"}\n"
              "{\"mac\": \"02-00-00-0B-C2-02\", \"ip\": \"10.0.0.2\", \"result\": \"success\"}\n"
              "{\"summary\": {\"total\": 2, \"failed\": 1}}\n");
    EXPECT_EQ(cli::ReportTargets(lines, true), (std::vector<std::string>{"02-00-00-0B-C2-01"}));

    // A header without rows is a valid report of no cameras. A file without any text is an error
    // instead, as the first case of the next test shows.
    const std::string none = Write("none.csv", std::string(kHeader));
    EXPECT_TRUE(cli::ReportTargets(none, false).empty());
}

TEST_F(Scratch, MalformedReportsNameTheFileAndTheReason) {
    const std::string header = kHeader;
    const struct {
        std::string name;
        std::string text;
        std::string reason;
    } bad[] = {
        {"empty.csv", "", "empty"},
        {"header.csv", "ip,result\n10.0.0.1,error\n", "no \"mac\" column in its header"},
        {"short.csv", header + "02-00-00-0B-C2-01,10.0.0.1,error\n",
         "line 2 has 3 fields, the header 11"},
        {"open.csv", header + "\"02-00-00-0B-C2-01,10.0.0.1,,,,,,,error,,\n",
         "line 2: a quote left open"},
        {"quote.csv", header + "02-00\"-00,10.0.0.1,,,,,,,error,,\n",
         "line 2: a quote inside a field"},
        {"after.csv", header + "\"a\"b,10.0.0.1,,,,,,,error,,\n",
         "line 2: text after a closing quote"},
        {"mac.csv", header + "02-00-00-0B-C2,10.0.0.1,,,,,,,error,,\n",
         "line 2: bad MAC address '02-00-00-0B-C2'"},
        {"ip.csv", header + ",10.0.0.300,,,,,,,error,,\n",
         "line 2: neither a MAC address nor an IPv4 address"},
        // Addresses the search never asks are no targets either.
        {"loopback.csv", header + ",127.0.0.1,,,,,,,error,,\n",
         "line 2: 127.0.0.1 is a loopback address, no camera's"},
        {"zero.csv", header + ",0.0.0.0,,,,,,,error,,\n",
         "line 2: 0.0.0.0 is an address of 0.0.0.0/8, no camera's"},
        {"broadcast.csv", header + ",255.255.255.255,,,,,,,error,,\n",
         "line 2: 255.255.255.255 is the limited broadcast address, no camera's"},
        {"multicast.json", "[{\"mac\": \"\", \"ip\": \"224.0.0.1\", \"result\": \"error\"}]",
         "object 1: 224.0.0.1 is a multicast address, no camera's"},
        // A whole field is not repeated: 200 characters of it, then "…".
        {"long.csv", header + std::string(100000, 'A') + ",10.0.0.1,,,,,,,error,,\n",
         "line 2: bad MAC address '" + std::string(200, 'A') + "\xe2\x80\xa6'"},
        {"escape.csv", header + "\x1b]2;T\a,10.0.0.1,,,,,,,error,,\n",
         "line 2: bad MAC address '\\x1b]2;T\\x07'"},
        {"bad.json", "[{\"mac\": \"\", \"ip\": \"10.0.0.1\", \"result\": \"error\"}",
         "line 1: expected ']'"},
        {"item.json", "[1]", "object 1 is no object"},
        {"nested.json", "[{\"mac\": [], \"ip\": \"10.0.0.1\", \"result\": \"error\"}]",
         "object 1: \"mac\" holds no plain value"},
        {"result.json", "[{\"mac\": \"\", \"ip\": \"10.0.0.1\"}]", "object 1 has no \"result\""},
        {"blank.json", " \n", "empty"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.text);
        try {
            cli::ReportTargets(path, false);
            ADD_FAILURE() << "no error";
        } catch (const cli::InputError& e) {
            // The whole message is compared, so a change to its prefix, to the path or to the
            // reason shows up here.
            EXPECT_EQ(std::string(e.what()), "cannot read the report " + path + ": " + c.reason);
        }
    }
    // Through the tool: exit 2 before any camera is asked.
    const std::string missing = (dir_ / "missing.csv").string();
    // The firmware file is fit in name and content, so the report is the only thing the run can
    // refuse.
    const std::string words = Write("fwupdate.txt", "1\n");
    const Result r = RunCli({"firmware", words, "--from-report", missing, "--timeout", "10"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kestrel-cli: cannot read the report " + missing + ": No such file or directory\n");
    // A folder exists and yet is no report; it has to be refused by its kind, not by a failed
    // read.
    const Result folder = RunCli({"picture", "--from-report", dir_.string(), "--timeout", "10"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err,
              "kestrel-cli: cannot read the report " + dir_.string() + ": not a regular file\n");
}

// The reports the tool writes, CSV and JSON, are read back. The camera is
// never asked at length; were it asked, only loopback would hear.
TEST_F(Scratch, TheToolsOwnReportsAreReadBack) {
    // The loop variable is a std::string, not a reference to the literal, because it is joined to
    // a path and passed on as a string.
    for (const std::string name : {"own.csv", "own.json"}) {
        SCOPED_TRACE(name);
        const std::string report = (dir_ / name).string();
        const Result r = RunCli({"picture", "127.0.0.1", "--dir", dir_.string(), "--report", report,
                                 "--timeout", "10"});
        // Status 1 says the run took place and its camera failed. A usage error would give 2 and
        // might leave no report to read.
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        // Read back whole; the loopback camera of the run is no target from a
        // report, and the reason names its row.
        try {
            // Asking for failed cameras only still reaches the row, because the run above recorded
            // its camera as failed.
            cli::ReportTargets(report, true);
            ADD_FAILURE() << "a loopback target was taken from the report";
        } catch (const cli::InputError& e) {
            // The search starts at the colon before the address, so one check fits both forms: a
            // CSV report names a line there, a JSON report an object.
            EXPECT_NE(std::string(e.what()).find(": 127.0.0.1 is a loopback address, no camera's"),
                      std::string::npos)
                << e.what();
        }
    }
}

// With nothing failed last time there is nothing to do again.
TEST_F(Scratch, AReportWithoutFailedCamerasIsNothingToDo) {
    // The single row succeeded, so the report is valid and yet gives no target once --failed is
    // applied.
    const std::string report = Write(
        "ok.csv", std::string(kHeader) +
                      "02-00-00-0B-C2-01,10.0.0.1,KS7010,7010,1,2,0,0,success,completed,/f\n");
    const Result r = RunCli({"picture", "--from-report", report, "--failed", "--timeout", "10"});
    // Having nothing to do is a success with a note on standard error, so a script that repeats
    // failed cameras can call this without a special case.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kestrel-cli: no failed cameras in the report " + report + "\n");
}

// The folder and every file in it are read before any camera is asked: a
// fault of any is a usage error naming it.
TEST_F(Scratch, UnfitFoldersAreRefusedBeforeAnySearch) {
    const std::string two = (dir_ / "two").string();
    // Both files are for model 7010, one in a subfolder and one beside it, with different
    // separators in the name. The clash is found only if subfolders are searched too.
    const std::string a = Write("two/ks/fwupdate_7010.txt", "1\n");
    const std::string b = Write("two/fwupdate-7010-b.txt", "1\n");
    const std::string badWords = (dir_ / "words").string();
    // The file for 7010 is good; one bad file for another model is enough to refuse the folder.
    Write("words/fwupdate_7010.txt", "1\n");
    const std::string broken = Write("words/fwupdate_7020.txt", "1\nzz\n");
    const std::string empty = (dir_ / "empty").string();
    // The folder is not empty, but the name of its only file does not begin as a firmware file's
    // must.
    Write("empty/readme.txt", "1\n");
    const std::string images = (dir_ / "images").string();
    const std::string image = Write("images/hwupdate_7010.bin", "");
    // The last case uses the folder of firmware files again: which names count depends on the
    // command, so for hardware that folder holds nothing.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"firmware", two, "all"}, "two files fit model 7010: " + b + " and " + a},
        {{"firmware", badWords, "all"}, "Error reading file at line: 2 (" + broken + ")"},
        {{"firmware", empty, "all"},
         "the folder " + empty + " holds no file whose name begins with \"fwupdate\""},
        {{"hardware", images, "all"}, "File is empty: " + image},
        {{"hardware", two, "all"},
         "the folder " + two + " holds no file whose name begins with \"hwupdate\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = c.args;
        // These limits keep the test short if a refusal should fail to come and the search for
        // "all" did start.
        args.insert(args.end(), {"--timeout", "10", "--search-deadline", "1"});
        const Result r = RunCli(args);
        EXPECT_EQ(r.status, 2);
        // Standard error must be this one line and nothing else, which also rules out any message
        // from a search.
        EXPECT_EQ(r.err, "kestrel-cli: " + c.err + "\n");
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

}  // namespace
