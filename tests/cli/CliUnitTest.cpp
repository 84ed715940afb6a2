// kestrel-cli without cameras: arguments, texts and the refusals that come
// before any camera is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "cli/CliFormat.h"
#include "cli/CliProgress.h"

namespace {

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result RunCli(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const std::atomic<bool> interrupted{false};
    const int status = cli::Run(args, out, err, cli::Terminal{}, interrupted);
    return {status, out.str(), err.str()};
}

class ScratchFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrel-cli-unit-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST(CliFormat, AddressesAndMacs) {
    EXPECT_EQ(cli::MacText({0x02, 0x00, 0x00, 0x0B, 0xC2, 0x3F}), "02-00-00-0B-C2-3F");
    const struct {
        const char* text;
        bool mac;
    } macs[] = {{"02-00-00-0B-C2-3F", true},  {"02:00:00:0b:c2:3f", true},
                {"02-00-00:0B-C2-3F", false}, {"02-00-00-0B-C2", false},
                {"02-00-00-0B-C2-3G", false}, {"02-00-00-0B-C2-3F0", false}};
    for (const auto& c : macs) {
        EXPECT_EQ(cli::ParseMac(c.text).has_value(), c.mac) << c.text;
    }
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
    EXPECT_EQ(cli::CsvField("a, \"b\""), "\"a, \"\"b\"\"\"");

    cli::Table table({"Mac", "Version"});
    table.Add({"02-00-00-0B-C2-3F", "62100"});
    table.Add({"", ""});
    std::ostringstream text, csv, json;
    table.Print(text);
    table.PrintCsv(csv);
    table.PrintJson(json, {"mac", "version"}, {false, true});
    EXPECT_EQ(text.str(), "Mac                Version\n02-00-00-0B-C2-3F  62100\n\n");
    EXPECT_EQ(csv.str(), "Mac,Version\n02-00-00-0B-C2-3F,62100\n,\n");
    // An unknown number is left out, never written as 0.
    EXPECT_EQ(json.str(),
              "[\n  {\"mac\": \"02-00-00-0B-C2-3F\", \"version\": 62100},\n  {\"mac\": \"\"}\n]\n");
}

TEST(CliArguments, OptionsAndOperands) {
    const cli::Options o = cli::ParseArguments(
        {"firmware", "--parallel=4", "fwupdate.txt", "all", "--report", "r.json", "--", "--odd"});
    EXPECT_EQ(o.command, "firmware");
    EXPECT_EQ(o.parallel, 4u);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_EQ(o.operands, (std::vector<std::string>{"fwupdate.txt", "all", "--odd"}));
    EXPECT_EQ(cli::ParseArguments({"state", "save", "all", "--dir", "d"}).command, "state save");
}

TEST(CliArguments, BadArgumentsAreRefusedWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"upgrade"},
        {"find", "extra"},
        {"find", "--json", "--csv"},
        {"find", "--parallel", "0"},
        {"find", "--report", "r.csv"},
        {"identify"},
        {"identify", "10.0.0.300"},
        {"firmware", "fwupdate.txt"},
        {"firmware", "fwupdate.txt", "all", "--parallel", "0"},
        {"firmware", "fwupdate.txt", "all", "--parallel"},
        {"firmware", "fwupdate.txt", "all", "--timeout", "soon"},
        {"firmware", "fwupdate.txt", "all", "--json=yes"},
        {"hardware", "hwupdate.bin", "all", "--dir", "x"},
        {"state"},
        {"state", "copy", "all"},
        {"state", "load", "f.dat", "1.2.3.4", "1.2.3.5"},
    };
    for (const auto& args : cases) {
        const Result r = RunCli(args);
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(r.status, cli::kExitUsage) << joined;
        EXPECT_NE(r.err.find("kestrel-cli: "), std::string::npos) << joined;
        EXPECT_TRUE(r.out.empty()) << joined;
    }
}

TEST(CliArguments, EveryCommandHasHelp) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"find", "--help"},
                                               {"identify", "-h"},
                                               {"firmware", "--help"},
                                               {"hardware", "--help"},
                                               {"state", "save", "--help"},
                                               {"state", "load", "--help"},
                                               {"help", "state", "load"}}) {
        const Result r = RunCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: kestrel-cli ", 0), 0u) << r.out;
    }
    EXPECT_NE(RunCli({"state", "load", "--help"}).out.find("FILE TARGET"), std::string::npos);
}

TEST_F(ScratchFiles, UnfitFilesAreRefusedBeforeAnyCamera) {
    const std::string words = Write("fwupdate_7010.txt", "1A2B\n3c4d\nxyz\n");
    const std::string state = Write("camera.dat", "3, 16, 300\n5, 7\n");
    const std::string named = Write("firmware.txt", "1234\n");
    const auto fifo = [&](const std::string& name) {
        const std::string path = (dir_ / name).string();
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    };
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
        {{"firmware", (dir_ / "fwupdate_none.txt").string(), "10.0.0.1"}, "Can't open file: "},
        {{"hardware", (dir_ / "hwupdate_none.bin").string(), "10.0.0.1"}, "Can't open file: "},
        {{"hardware", named, "10.0.0.1"}, "Incorrect file"},
        {{"state", "load", state, "10.0.0.1"}, "line corrupted: 2"},
        {{"state", "load", (dir_ / "none.dat").string(), "10.0.0.1"}, "bad file"},
        {{"firmware", Write("fwupdate.txt", "1\n"), "10.0.0.1", "--report",
          (dir_ / "no" / "such" / "r.csv").string()},
         "cannot write the report file"},
        {{"firmware", Write("fwupdate_7011.txt", "FFFF\n10000\n"), "10.0.0.1"},
         "Error reading file at line: 2"},
        {{"firmware", Write("fwupdate_7012.txt", ""), "10.0.0.1"}, "File is empty: "},
        {{"firmware", fifo("fwupdate_fifo.txt"), "10.0.0.1"}, "Not a regular file: "},
        {{"firmware", folder("fwupdate_dir.txt"), "10.0.0.1"}, "Not a regular file: "},
        {{"hardware", Write("hwupdate_empty.bin", ""), "10.0.0.1"}, "File is empty: "},
        {{"hardware", fifo("hwupdate_fifo.bin"), "10.0.0.1"}, "Not a regular file: "},
        {{"hardware", folder("hwupdate_dir.bin"), "10.0.0.1"}, "Not a regular file: "},
        {{"state", "load", fifo("fifo.dat"), "10.0.0.1"}, "Not a regular file: "},
        {{"state", "load", "/dev/zero", "10.0.0.1"}, "Not a regular file: /dev/zero"},
    };
    for (const auto& c : cases) {
        const Result r = RunCli(c.args);
        EXPECT_EQ(r.status, cli::kExitUsage) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(CliProgress, PipeGetsALinePerStepAndTerminalRedrawsInPlace) {
    std::ostringstream pipe;
    cli::ProgressBoard board(pipe, false, 80);
    const std::atomic<bool> interrupted{false};
    const int a = board.AddRow("10.0.0.1");
    cli::CameraObserver observer(board, a, interrupted);
    board.Start();
    observer.ShowStatus("Firmware update in progress.", StatusColour::Blue);
    observer.SetProgress(50);
    observer.ShowError("Camera in an unknown state");
    observer.ShowError("");
    board.Finish(a, "error");
    EXPECT_EQ(pipe.str(),
              "10.0.0.1: Firmware update in progress.\n"
              "10.0.0.1: Error: Camera in an unknown state\n"
              "10.0.0.1: error\n");
    EXPECT_EQ(observer.LastError(), "Camera in an unknown state");

    std::ostringstream terminal;
    cli::ProgressBoard live(terminal, true, 40);
    const int x = live.AddRow("10.0.0.1");
    const int y = live.AddRow("10.0.0.22");
    live.Start();
    live.Step(y, "A step text long enough to be cut at the terminal's edge", false);
    live.Percent(x, 42);
    live.Stop();
    const std::string text = terminal.str();
    // Two lines, then the cursor goes back up two lines for every redraw.
    EXPECT_EQ(text.rfind("\r\x1b[2K10.0.0.1   waiting\n\r\x1b[2K10.0.0.22  waiting\n", 0), 0u);
    EXPECT_NE(text.find("\x1b[2A"), std::string::npos);
    EXPECT_NE(text.find("10.0.0.1   [ 42%] waiting\n"), std::string::npos);
    EXPECT_NE(text.find("10.0.0.22  A step text long enough to b\n"), std::string::npos);
}

}  // namespace
