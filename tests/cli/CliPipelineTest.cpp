// kestrel-cli in pipelines and on terminals: JSON lines, standard error, the
// detail options, the overall line of a fleet taller than the terminal and a
// picture on standard output. Virtual cameras on the loopback of a network
// namespace of the test's own; the tool runs in it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/JpegSize.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;

std::string IpOf(int i) {
    return "127.0.1." + std::to_string(10 + i);
}

// The keys of a camera's line: those of the report.
const std::set<std::string> kReportKeys{"mac",     "ip",   "model", "code",   "version_before",
                                        "version", "proc", "net",   "result", "message",
                                        "file"};

// Gives nothing both for text that does not parse and for valid JSON that is no object, such as an
// array. Text left over after the object is a parse error too, so a line holding two objects
// fails.
std::optional<QJsonObject> ParseObject(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

// As a sorted set the keys compare without regard to their order in the line, and an equality
// check catches an extra key as well as a missing one.
std::set<std::string> Keys(const QJsonObject& object) {
    std::set<std::string> keys;
    for (const QString& key : object.keys()) {
        keys.insert(key.toStdString());
    }
    return keys;
}

// Splits at line feeds. The last line feed opens no further entry, but blank lines inside the text
// stay: "a\n\nb\n" gives "a", "" and "b". Without a final line feed, end is npos and the oversized
// count makes substr take the rest.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class CliPipes : public ::testing::Test {
protected:
    // The skip returns at once, so ns_, firmware_ and lab_ stay empty and the test body does not
    // run.
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ns_ = lab_->Namespace("pipe");
        // The firmware check looks for model codes in the whole path.
        firmware_ = dir_.File("fwupdate_7010.txt");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(firmware_) << "1A2B\n3C4D\n5E6F\n";
    }

    // The cameras go while their namespace still exists. This also runs after a skipped SetUp,
    // where resetting the empty pointer does nothing.
    void TearDown() override { server_.reset(); }

    // A camera whose address and MAC both follow from i, so cameras of one fleet do not collide.
    // Its version, 62100, is what the report must give as version_before. It has no web server;
    // the picture test adds one.
    static CameraConfig Camera(int i) {
        return vcam::CameraBuilder()
            .At(IpOf(i))
            .MacEnding(static_cast<std::uint8_t>(0x20 + i))
            .Model(7010)
            .Version(62100)
            .NoWeb()
            .RestartSilence(300ms);
    }

    // The server is built inside the namespace because a socket belongs to the network namespace
    // it was created in. Made outside, it would sit on another loopback than the one the tool
    // sees.
    void Start(const std::vector<CameraConfig>& configs) {
        lab::RunIn(ns_, [&] { server_ = std::make_unique<CameraServer>(configs); });
    }

    // Puts the tool's command line behind "ip netns exec". The caller's arguments come directly
    // after the program, so the subcommand stays first, and the database option goes last, which
    // keeps the record in this test's own directory.
    std::vector<std::string> Argv(const std::vector<std::string>& args) {
        std::vector<std::string> argv{lab::NetLab::IpProgram(), "netns", "exec", ns_, KESTREL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--database", dir_.File("record.db")});
        return argv;
    }

    proc::Outcome Cli(const std::vector<std::string>& args) {
        proc::Options options;
        options.limit = 60s;
        return proc::Run(Argv(args), options);
    }

    // Members are destroyed in reverse order: the server before the network lab, and the directory
    // with firmware and record last. Keep this order when adding fields.
    TempDir dir_{"kestrel-cli-pipes"};
    std::unique_ptr<lab::NetLab> lab_;
    std::string ns_;
    std::string firmware_;
    std::unique_ptr<CameraServer> server_;
};

// Each camera's line is out, whole and parseable, while another camera still
// works; the summary comes last and counts what the lines said.
TEST_F(CliPipes, JsonLinesArriveAsCamerasFinishAndTheSummaryCloses) {
    // Camera 2 stays silent after its restart until the test lets it back;
    // nothing answers at address 3.
    std::vector<CameraConfig> configs{Camera(0), Camera(1), Camera(2)};
    // Far longer than the 30 s line waits and the 60 s limit of the run, so this camera cannot
    // finish by itself and only endSilence() below lets it go on.
    configs[2].restartSilence = std::chrono::minutes(10);
    Start(configs);
    proc::Options options;
    options.limit = 60s;
    // Four at once for four addresses: the silent camera holds one place and keeps none of the
    // others waiting.
    proc::Process p(Argv({"firmware", firmware_, IpOf(0), IpOf(1), IpOf(2), IpOf(3), "--json",
                          "--parallel", "4", "--timeout", "300", "--time-scale", "5"}),
                    options);

    std::map<std::string, QJsonObject> cameras;
    std::string line;
    // Counts distinct addresses, not lines, since the map is keyed by ip. The three expected here
    // are cameras 0 and 1 and the dead address 3. A summary at this stage would be too early and
    // fails the test.
    while (cameras.size() < 3 && p.ReadLine(line, 30s)) {
        const auto object = ParseObject(line);
        ASSERT_TRUE(object) << line;
        ASSERT_FALSE(object->contains("summary")) << line;
        cameras[object->value("ip").toString().toStdString()] = *object;
    }
    ASSERT_EQ(cameras.size(), 3u);
    EXPECT_FALSE(p.Ended()) << "the lines came only at the end";
    EXPECT_EQ(cameras.count(IpOf(2)), 0u);
    // Only after the checks above: once the camera answers again the run can end, and they would
    // no longer show that the lines came out while it was going on.
    server_->camera(2).endSilence();

    std::optional<QJsonObject> summary;
    // Reads on to the end of the output. Once the summary is held, any further line fails the
    // test, which is how "the summary comes last" is checked.
    while (p.ReadLine(line, 30s)) {
        const auto object = ParseObject(line);
        ASSERT_TRUE(object) << line;
        ASSERT_FALSE(summary) << "a line after the summary: " << line;
        if (object->contains("summary")) {
            summary = *object;
        } else {
            cameras[object->value("ip").toString().toStdString()] = *object;
        }
    }
    const proc::Outcome o = p.Wait();
    // One failed camera out of four is enough for status 1, although the other three succeeded.
    EXPECT_EQ(o.status, 1) << o.err;
    ASSERT_EQ(cameras.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject& c = cameras.at(IpOf(i));
        EXPECT_EQ(Keys(c), kReportKeys) << IpOf(i);
        EXPECT_EQ(c.value("result").toString().toStdString(), "success") << IpOf(i);
        EXPECT_EQ(c.value("version_before").toInt(), 62100);
        EXPECT_EQ(c.value("version").toInt(), 62101);
        EXPECT_EQ(c.value("code").toInt(), 7010);
        EXPECT_EQ(c.value("file").toString().toStdString(), firmware_);
    }
    const QJsonObject& dead = cameras.at(IpOf(3));
    EXPECT_EQ(dead.value("result").toString().toStdString(), "error");
    // Numbers not known are left out.
    EXPECT_FALSE(dead.contains("version"));
    ASSERT_TRUE(summary);
    EXPECT_EQ(Keys(*summary), (std::set<std::string>{"summary", "total", "succeeded", "failed",
                                                     "skipped", "elapsed_ms"}));
    EXPECT_TRUE(summary->value("summary").toBool());
    EXPECT_EQ(summary->value("total").toInt(), 4);
    EXPECT_EQ(summary->value("succeeded").toInt(), 3);
    EXPECT_EQ(summary->value("failed").toInt(), 1);
    EXPECT_EQ(summary->value("skipped").toInt(), 0);
    EXPECT_GT(summary->value("elapsed_ms").toInt(), 0);
    // The error is said on standard error, and nothing but JSON is on standard output.
    EXPECT_NE(o.err.find(IpOf(3) + ": Error: "), std::string::npos) << o.err;
}

TEST_F(CliPipes, IdentifyGivesJsonLinesAndCsvHeadedByTheKeys) {
    Start({Camera(0), Camera(1)});
    const proc::Outcome json = Cli({"identify", IpOf(0), IpOf(1), "--json", "--timeout", "300"});
    EXPECT_EQ(json.status, 0) << json.err;
    const std::vector<std::string> lines = Lines(json.out);
    ASSERT_EQ(lines.size(), 3u) << json.out;
    std::set<std::string> ips;
    // The order of the two camera lines is left open; only the summary has a fixed place, the
    // third line. Collecting the addresses in a set also shows up a camera printed twice.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto object = ParseObject(lines[i]);
        ASSERT_TRUE(object) << lines[i];
        EXPECT_EQ(Keys(*object),
                  (std::set<std::string>{"ip", "model", "code", "version", "version_b", "proc",
                                         "net", "mini", "option", "result", "message"}));
        ips.insert(object->value("ip").toString().toStdString());
    }
    EXPECT_EQ(ips, (std::set<std::string>{IpOf(0), IpOf(1)}));
    const auto summary = ParseObject(lines[2]);
    ASSERT_TRUE(summary) << lines[2];
    EXPECT_EQ(summary->value("total").toInt(), 2);
    EXPECT_EQ(summary->value("succeeded").toInt(), 2);

    const proc::Outcome csv = Cli({"identify", IpOf(0), "--csv", "--timeout", "300"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // rfind from position 0 can match only at the very start, so 0 means "begins with". The
    // heading must be followed directly by the row of camera 0.
    EXPECT_EQ(csv.out.rfind("ip,model,code,version,version_b,proc,net,mini,option,result,message\n"
                            "127.0.1.10,",
                            0),
              0u)
        << csv.out;
}

// What each detail prints: the lines, their time stamps, the summary table
// and the totals that close the run.
TEST_F(CliPipes, DetailOptionsAndTimedLinesInAPipe) {
    Start({Camera(0), Camera(1)});
    const std::string stamp = "[0-9]{2}:[0-9]{2}:[0-9]{2} ";
    const std::string fine = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ";
    const struct {
        std::string option;
        std::string stamp;  // every progress line's; empty: no progress lines
    } cases[] = {{"", stamp}, {"-q", ""}, {"-v", fine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> args{"firmware",  firmware_, IpOf(0),        IpOf(1),
                                      "--timeout", "300",     "--time-scale", "50"};
        // An empty string would reach the tool as an argument of its own, so the case without an
        // option adds none.
        if (!c.option.empty()) {
            args.push_back(c.option);
        }
        const proc::Outcome o = Cli(args);
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        const std::vector<std::string> lines = Lines(o.out);
        // The first blank line parts the progress lines from the table. With -q it is the very
        // first line, which leaves progress empty. It must be found before blank + 1 is used.
        const auto blank = std::find(lines.begin(), lines.end(), "");
        ASSERT_NE(blank, lines.end()) << o.out;
        const std::vector<std::string> progress(lines.begin(), blank);
        const std::vector<std::string> table(blank + 1, lines.end());
        if (c.stamp.empty()) {
            EXPECT_TRUE(progress.empty()) << o.out;
        } else {
            for (const std::string& line : progress) {
                EXPECT_TRUE(std::regex_match(line, std::regex(c.stamp + "127\\.0\\.1\\.1[01]: .+")))
                    << line;
            }
            EXPECT_NE(o.out.find(IpOf(1) + ": Verifying firmware upgrade.\n"), std::string::npos);
            EXPECT_NE(o.out.find(IpOf(0) + ": success\n"), std::string::npos);
        }
        // A heading, one row for each of the two cameras and the totals line.
        ASSERT_EQ(table.size(), 4u) << o.out;
        EXPECT_EQ(table[0].rfind("Mac ", 0), 0u) << o.out;
        EXPECT_EQ(table[3], "2 cameras: 2 succeeded, 0 failed, 0 skipped");
        EXPECT_TRUE(o.err.empty()) << o.err;
    }
}

// A reader that leaves after the first line ends no upgrade half-way: every
// camera gets its firmware and the status is the run's.
TEST_F(CliPipes, AReaderThatGoesAwayEndsNoUpgrade) {
    Start({Camera(0), Camera(1), Camera(2)});
    // The second "bash" becomes $0 and what is appended below becomes "$@", so the shell does not
    // split or expand the arguments again. PIPESTATUS[0] is the status of the tool, not of head.
    // Death by SIGPIPE would print 141 (128 + 13) instead of 0.
    std::vector<std::string> argv{
        "bash", "-c", "\"$@\" | head -n 1 > /dev/null; echo \"${PIPESTATUS[0]}\"", "bash"};
    for (const std::string& a : Argv({"firmware", firmware_, IpOf(0), IpOf(1), IpOf(2), "--json",
                                      "--timeout", "300", "--time-scale", "5"})) {
        argv.push_back(a);
    }
    proc::Options options;
    options.limit = 60s;
    const proc::Outcome o = proc::Run(argv, options);
    EXPECT_EQ(o.out, "0\n") << o.err;
    for (std::size_t i = 0; i < 3; ++i) {
        // The exit status alone could hide a camera that was passed over; one restart each shows
        // that every upgrade was carried through, and just once.
        EXPECT_EQ(server_->camera(i).restarts(), 1u) << IpOf(static_cast<int>(i));
    }
}

// The bytes of the picture and nothing else on standard output; the rest on
// standard error.
TEST_F(CliPipes, PictureToStandardOutput) {
    Start({vcam::CameraBuilder(Camera(0)).Web(80)});
    const proc::Outcome o = Cli({"picture", IpOf(0), "-o", "-", "--timeout", "300"});
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_GT(o.out.size(), 4u);
    // FF D8 opens every JPEG, so a message printed ahead of the picture would show here.
    EXPECT_EQ(static_cast<unsigned char>(o.out[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(o.out[1]), 0xD8);
    const std::vector<std::uint8_t> bytes(o.out.begin(), o.out.end());
    const jpegtest::Decoded picture = jpegtest::Decode(bytes);
    EXPECT_TRUE(picture.ok);
    EXPECT_EQ(picture.width, 800);
    EXPECT_EQ(picture.height, 600);
    // Decoding stops at the picture's end marker: it must be the last bytes.
    EXPECT_EQ(o.out.substr(o.out.size() - 2), "\xFF\xD9");
    EXPECT_NE(o.err.find("800x600 written to standard output"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("1 camera: 1 succeeded, 0 failed, 0 skipped\n"), std::string::npos)
        << o.err;
    // The dash must not be taken for a file name.
    EXPECT_FALSE(std::filesystem::exists("-"));

    const proc::Outcome json = Cli({"picture", IpOf(0), "-o", "-", "--json"});
    // Status 2 marks a refused command line, apart from the 1 of a run with failed cameras.
    EXPECT_EQ(json.status, 2);
    EXPECT_NE(json.err.find("--json and -o - exclude each other"), std::string::npos) << json.err;
    EXPECT_TRUE(json.out.empty());
}

// A fleet taller than the terminal: the cameras at work and one overall line,
// redrawn in place; the totals close the run.
TEST_F(CliPipes, OverallLineOnATerminalSmallerThanTheFleet) {
    constexpr int kFleet = 12;
    std::vector<CameraConfig> configs;
    std::vector<std::string> args{"firmware", firmware_};
    for (int i = 0; i < kFleet; ++i) {
        configs.push_back(Camera(i));
        args.push_back(IpOf(i));
    }
    Start(configs);
    for (const char* a : {"--parallel", "3", "--timeout", "300", "--time-scale", "50"}) {
        args.push_back(a);
    }
    const std::vector<std::string> argv = Argv(args);
    std::vector<char*> cargv;
    // The pointers lead into argv's strings, so argv must stay alive and unchanged until execve.
    // They are gathered before the fork, which leaves the child nothing to do but start the
    // program.
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    char term[] = "TERM=xterm";
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // The tool gets just these two variables, so the settings of whoever runs the test cannot
    // alter what it draws.
    char* env[] = {term, path, nullptr};

    winsize size{};
    // Eight rows for twelve cameras: one line per camera cannot fit, which brings out the overall
    // line.
    size.ws_row = 8;
    size.ws_col = 100;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(cargv[0], cargv.data(), env);
        ::_exit(127);
    }
    // Read until the terminal closes, at most a minute.
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The output has to be drained while the tool runs, or it would block once the terminal's
    // buffer is full. The short poll lets the deadline be checked even when nothing arrives. When
    // the slave side closes, read fails with EIO on Linux, which ends the loop.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        screen.append(buffer, static_cast<std::size_t>(n));
    }
    // The terminal closes a moment before the program has ended.
    int status = 0;
    pid_t ended = 0;
    const auto reaped = std::chrono::steady_clock::now() + 10s;
    // With WNOHANG, 0 means still running, so this polls for up to 10 s instead of blocking for
    // good on a tool that hangs.
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < reaped) {
        std::this_thread::sleep_for(20ms);
    }
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "still running";
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

    // A redraw is a carriage return, "clear line" and the new text; the terminal turns the tool's
    // line feed into \r\n. The pattern wants at least one camera done and an estimate of the time
    // left, which the final 12/12 line lacks.
    EXPECT_TRUE(std::regex_search(screen, std::regex("\r\x1b\\[2K[1-9][0-9]?/12 done, 0 failed, "
                                                     "0 skipped, about [0-9]+ s left\r\n")))
        << screen;
    EXPECT_NE(screen.find("\r\x1b[2K12/12 done, 0 failed, 0 skipped\r\n"), std::string::npos);
    // Never more live lines than cameras at work plus the overall line.
    const std::regex up("\x1b\\[([0-9]+)A");
    int most = 0;
    // Each "cursor up" sequence carries the number of lines it climbs, so ESC[3A counts as 3; the
    // largest one is the tallest live block.
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), up);
         it != std::sregex_iterator(); ++it) {
        most = std::max(most, std::stoi((*it)[1]));
    }
    EXPECT_GE(most, 2);
    // Three cameras at work, from --parallel 3, plus the overall line.
    EXPECT_LE(most, 4);
    // No line per step, and the totals are the last line.
    EXPECT_FALSE(std::regex_search(screen, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} 127")));
    const std::string totals = "12 cameras: 12 succeeded, 0 failed, 0 skipped\r\n";
    // On a shorter screen the subtraction below would wrap round and substr would throw.
    ASSERT_GE(screen.size(), totals.size());
    EXPECT_EQ(screen.substr(screen.size() - totals.size()), totals) << screen;
}

}  // namespace
