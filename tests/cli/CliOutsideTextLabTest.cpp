// A hostile camera's text, and a firmware file name of the same kind, reach a
// real terminal (a pty), JSON parsers, CSV readers and the record's history:
// each shows them as data and is never steered by them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CliSiteLab.h"
#include "CliTestSupport.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;

// The status line's reason phrase of the probe: a title change, a colour,
// markup, bytes that are no UTF-8 and a bare carriage return.
const std::string kReason =
    "\x1b]2;TITLE\a\x1b[31;1mRED <img src=\"file:///etc/passwd\"> \xff\xfe\rX";
const std::string kCamera = "10.9.2.11";
const std::string kMac = "02-00-00-0B-C2-5A";

struct PtyOutcome {
    int status = -1;
    std::string bytes;  // everything the terminal was sent
};

// Runs `argv` on the slave side of a new pseudo terminal, as on a user's
// screen, and collects what it writes there; stopped after `limit`.
PtyOutcome RunOnPty(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    PtyOutcome outcome;
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 40;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        return outcome;
    }
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO: the slave side is closed
        }
        outcome.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Every escape sequence in `bytes` is one the progress board draws with
// (cursor up, clear line, clear below); none names a title or a colour, and
// no bell, no byte outside UTF-8 and no carriage return but the board's own
// and the terminal's line ends reach the screen.
::testing::AssertionResult OnlyTheBoardsOwnControls(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b) {
            std::size_t end = i + 1;
            if (end >= bytes.size() || bytes[end] != '[') {
                return ::testing::AssertionFailure() << "ESC not of the board at " << i;
            }
            ++end;
            while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
                ++end;
            }
            if (end >= bytes.size() || std::string("AKJ").find(bytes[end]) == std::string::npos) {
                return ::testing::AssertionFailure()
                       << "foreign sequence at " << i << ": " << bytes.substr(i, 12);
            }
            i = end;
        } else if (c == '\r') {
            const bool lineEnd = i + 1 < bytes.size() && bytes[i + 1] == '\n';
            const bool redraw = i + 1 < bytes.size() && bytes[i + 1] == 0x1b;
            if (!lineEnd && !redraw) {
                return ::testing::AssertionFailure() << "bare carriage return at " << i;
            }
        } else if ((c < 0x20 && c != '\n') || c == 0x7f || c >= 0xf8 || c == 0xfe || c == 0xff) {
            return ::testing::AssertionFailure() << "control byte " << int(c) << " at " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

// python3's strict readers: every line a JSON value, or the file a CSV
// whose cells hold no control character and start with no formula. Exit 0
// when they accept.
const char kJsonCheck[] = R"(
import json, sys
data = open(sys.argv[1], 'rb').read().decode('utf-8', errors='strict')
for line in data.splitlines():
    json.loads(line)
)";
const char kCsvCheck[] = R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8', errors='strict')))
assert len(rows) >= 2, rows
for row in rows:
    for cell in row:
        assert not any(ord(ch) < 0x20 or 0x7f <= ord(ch) <= 0x9f for ch in cell), cell
        assert cell[:1] not in ('=', '+', '@') and not (cell[:1] == '-' and not
               cell[1:].replace('.', '', 1).isdigit()), cell
)";

class CliOutsideTextLab : public clitest::SiteLab {
protected:
    CliOutsideTextLab() : SiteLab("10.9.2.1/24", "kestrel-cli-outside-text") {}

    void SetUp() override {
        SiteLab::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Each word's answer is held back, so the upgrade lasts long enough
        // for the keep-alive that meets the hostile web server.
        kestrel::sim::CameraConfig camera =
            vcam::CameraBuilder().At(kCamera).MacEnding(0x5A).Model(7010).Version(62100).Web(80);
        camera.httpStatus = 500;
        camera.httpReason = kReason;
        camera.misbehaviour.delay = 1.0;
        camera.misbehaviour.delayTime = 10ms;
        Start({camera});
        file_ = dir_ / "fw-7010" / "fwupdate\x1b]2;FILE\a\x1b[31m\nname.txt";
        std::vector<std::uint32_t> words(100, 0x1234);
        clitest::WriteFirmware(file_, words);
        database_ = (dir_ / "record.db").string();
    }

    std::vector<std::string> InWorkstation(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{lab::NetLab::IpProgram(), "netns", "exec", ws_, KESTREL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    bool Accepted(const char* script, const std::filesystem::path& file) const {
        return proc::Run({"python3", "-c", script, file.string()}).status == 0;
    }

    std::filesystem::path Save(const std::string& name, const std::string& text) const {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path file_;
    std::string database_;
};

}  // namespace

TEST_F(CliOutsideTextLab, AHostileCamerasTextIsShownAsDataEverywhere) {
    const auto report = dir_ / "report.csv";
    // On a terminal: the live lines, the error and the summary.
    const PtyOutcome screen =
        RunOnPty(InWorkstation({"firmware", file_.string(), kCamera, "--report", report.string(),
                                "--database", database_, "--timeout", "300"}),
                 120s);
    EXPECT_EQ(screen.status, 1) << screen.bytes;
    EXPECT_TRUE(OnlyTheBoardsOwnControls(screen.bytes)) << screen.bytes;
    EXPECT_NE(screen.bytes.find("\\x1b]2;TITLE\\x07\\x1b[31;1mRED <img"), std::string::npos)
        << screen.bytes;
    EXPECT_NE(screen.bytes.find("\\xff\\xfe\\x0dX"), std::string::npos) << screen.bytes;

    // The report as a CSV reader takes it: the text as data, the file name
    // on one line.
    ASSERT_TRUE(std::filesystem::exists(report));
    EXPECT_TRUE(Accepted(kCsvCheck, report));
    const auto rows = clitest::ReadReport(report, "ip");
    ASSERT_EQ(rows.count(kCamera), 1u);
    const auto& row = rows.at(kCamera);
    EXPECT_EQ(row.at("result"), "error");
    EXPECT_EQ(row.at("message").rfind("HTTP/1.1 500 \\x1b]2;TITLE\\x07", 0), 0u)
        << row.at("message");
    EXPECT_NE(row.at("file").find("fwupdate\\x1b]2;FILE\\x07\\x1b[31m\\x0aname.txt"),
              std::string::npos)
        << row.at("file");

    // JSON lines of a second run, for a JSON parser.
    const proc::Outcome json =
        proc::Run(InWorkstation({"firmware", file_.string(), kCamera, "--json", "--database",
                                 database_, "--timeout", "300"}));
    EXPECT_EQ(json.status, 1) << json.out << json.err;
    EXPECT_TRUE(Accepted(kJsonCheck, Save("run.jsonl", json.out))) << json.out;
    EXPECT_NE(json.out.find("\\u001b]2;TITLE\\u0007"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\xef\xbf\xbd\xef\xbf\xbd\\rX"), std::string::npos) << json.out;
    EXPECT_TRUE(OnlyTheBoardsOwnControls(json.err)) << json.err;

    // The record kept the text; its history is data in every form.
    const proc::Outcome historyJson =
        proc::Run(InWorkstation({"history", "--json", "--database", database_}));
    EXPECT_EQ(historyJson.status, 0) << historyJson.err;
    EXPECT_TRUE(Accepted(kJsonCheck, Save("history.jsonl", historyJson.out))) << historyJson.out;
    EXPECT_NE(historyJson.out.find("\\u001b]2;TITLE"), std::string::npos) << historyJson.out;
    const proc::Outcome historyCsv =
        proc::Run(InWorkstation({"history", "--csv", "--database", database_}));
    EXPECT_EQ(historyCsv.status, 0) << historyCsv.err;
    EXPECT_TRUE(Accepted(kCsvCheck, Save("history.csv", historyCsv.out))) << historyCsv.out;
    const PtyOutcome historyScreen =
        RunOnPty(InWorkstation({"history", "--database", database_}), 60s);
    EXPECT_EQ(historyScreen.status, 0) << historyScreen.bytes;
    EXPECT_EQ(historyScreen.bytes.find('\x1b'), std::string::npos) << historyScreen.bytes;
    EXPECT_TRUE(OnlyTheBoardsOwnControls(historyScreen.bytes)) << historyScreen.bytes;
    EXPECT_NE(historyScreen.bytes.find("\\x1b]2;TITLE"), std::string::npos) << historyScreen.bytes;
}
