// kestrel-cli against fleets of virtual cameras: the tool runs in a workstation
// namespace, the cameras in a namespace of their own joined to it by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliSiteLab.h"
#include "CliTestSupport.h"
#include "record/Record.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/JpegSize.h"
#include "tests/support/LabCameras.h"
#include "tests/support/NetLab.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedResponder.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::Mac;
using proc::Outcome;

// An index i stands for the same camera across the file: kModels[i], kMacEnds[i], kPictureSizes[i]
// and IpOf(i) belong together. A model added or moved here must be added or moved in the other two
// tables as well, and in the names of the firmware folders the tests write.
const std::uint16_t kModels[] = {7000, 7010, 7020, 7024, 7040, 7050, 7090, 7095};
// MAC order differs from address order on purpose.
const std::uint8_t kMacEnds[] = {0x35, 0x12, 0x71, 0x04, 0x56, 0x23, 0x60, 0x41};
// Must differ from the versions 62200 + i that the cameras carry after an upgrade; otherwise the
// checks on the version columns could not tell a version read before the work from one read after
// it.
constexpr std::uint16_t kVersionBefore = 62100;

// Generous for a veth pair; what is tested never waits for a time-out of a
// camera that answers.
const std::string kTimeout = "300";
// The flows' waits (5 s between polls, 60 s at most) pass 50 times faster.
const std::string kTimeScale = "50";

std::string IpOf(int i) {
    return "10.9.0." + std::to_string(11 + i);
}

// Only the last byte varies; the first five are fixed and must match the address
// CameraBuilder::MacEnding gives. 0x35 becomes 02-00-00-0B-C2-35, upper case with dashes, which is
// the form the tool prints and the tests compare as plain text.
std::string MacText(std::uint8_t end) {
    char text[32];
    std::snprintf(text, sizeof text, "02-00-00-0B-C2-%02X", end);
    return text;
}

// The report's rows by address.
std::map<std::string, clitest::Row> ReadReport(const std::filesystem::path& file) {
    // The result is looked up with at(), which throws on a missing address or column, so the tests
    // assert the number of rows first and print the tool's output when it is wrong.
    return clitest::ReadReport(file, "ip");
}

// The model name the tool shows: the brand of the version block it carries.
std::string ModelName(std::uint16_t code) {
    // Built on the first call and kept, because it is made from the tool's binary and the tests
    // ask for names in loops.
    static const ConformityModelTextForProducer names{Producer(KESTREL_CLI)};
    return names.ModelText(ModelFromCode(code), false, false);
}

// A table with every run of blanks made one blank.
std::string Collapsed(const std::string& text) {
    // Lets a test look for table cells without knowing the column widths: "Mac  Ip" becomes "Mac
    // Ip". Only the blank is folded; line ends stay, and a blank at the start or end of a line
    // remains as one blank.
    std::string out;
    for (const char c : text) {
        if (c != ' ' || out.empty() || out.back() != ' ') {
            out += c;
        }
    }
    return out;
}

// Gives the same words on every run, so a test can name one in advance. The first four are 7,
// 40510, 15477 and 55980: for i = 3, 3 * 40503 + 7 = 121516, less 65536. The factor is odd, so no
// value repeats within the first 65536 words, and a lost or swapped word shows up in a comparison.
std::vector<std::uint32_t> Words(std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        // The mask keeps each value within 16 bits, so the copies into vectors of std::uint16_t
        // that the tests compare with lose nothing.
        words.push_back(static_cast<std::uint32_t>((i * 40503u + 7u) & 0xFFFF));
    }
    return words;
}

using clitest::WriteFirmware;

// Fixture for the tests below. googletest builds a new one for each test, so the folder dir_, the
// namespaces and the cameras are not shared between tests. Start puts the cameras behind server_,
// and Cli runs the tool against them and returns its status and output once it has ended.
class CliLab : public clitest::SiteLab {
protected:
    // The address and prefix are the workstation's side of the veth pair. IpOf must stay within
    // this /24, or the fleet could not be reached without a further route.
    CliLab() : SiteLab("10.9.0.1/24", "kestrel-cli-test") {}

    // Camera i of the mixed fleet: model kModels[i], address IpOf(i).
    static CameraConfig FleetCamera(int i) {
        // The version after the upgrade differs for each i, so a result credited to the wrong
        // camera is noticed. The 300 ms of silence are real time: at time scale 50 the tool polls
        // every 100 ms and gives up after 1.2 s, so the camera is still silent at the first polls
        // but is back well before the limit.
        return vcam::CameraBuilder()
            .At(IpOf(i))
            .MacEnding(kMacEnds[i])
            .Model(kModels[i])
            .Version(kVersionBefore)
            .VersionAfter(static_cast<std::uint16_t>(62200 + i))
            .RestartSilence(300ms)
            .ApplySilence(300ms);
    }

    // The configurations are added in index order, so server_->camera(i) is the camera at IpOf(i).
    // The count may be 8 at most, the length of the tables FleetCamera reads; nothing checks it
    // here.
    void StartFleet(int count) {
        std::vector<CameraConfig> configs;
        for (int i = 0; i < count; ++i) {
            configs.push_back(FleetCamera(i));
        }
        Start(configs);
    }

    // Runs the tool to its end. The watcher gets the output so far and the process id, which is
    // how tests send a signal at a known step. The tests expect status 0 when the cameras
    // succeeded, 1 when one failed or none was found, 2 when the request or a state file is
    // refused before a camera is touched, and 130 when a signal kept work from being done.
    Outcome Cli(const std::vector<std::string>& args, const proc::OutputWatcher& watch = {}) {
        proc::Options options;
        options.watch = watch;
        return RunCli(args, options);
    }
};

TEST_F(CliLab, FleetGetsFirmwareInParallel) {
    // Eight cameras with four at a time, so some must wait for a place while others are at work.
    StartFleet(8);
    const std::vector<std::uint32_t> words = Words(120);
    // The folder's name says which models the file is for. It has to list the model of every
    // camera in the run, since a camera whose model is not named there is refused, as
    // WrongFileForAModelIsRefusedPerCamera shows.
    const auto file = dir_ / "fw-7000-7010-7020-7024-7040-7050-7090-7095" / "fwupdate.txt";
    WriteFirmware(file, words);
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"firmware", file.string(), "all", "--parallel", "4", "--report",
                           report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    // A mere expectation, so that after a failure the loop below still runs and shows which camera
    // went wrong.
    EXPECT_EQ(o.status, 0) << o.out << o.err;

    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 8u) << o.out << o.err;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(IpOf(i));
        const auto& camera = server_->camera(static_cast<std::size_t>(i));
        // Compares the whole sequence the camera took, so a word lost, doubled or out of order
        // fails here. The copy narrows the words to 16 bits, which Words has already kept them
        // within.
        EXPECT_EQ(camera.lastFirmware(), std::vector<std::uint16_t>(words.begin(), words.end()));
        EXPECT_EQ(camera.restarts(), 1u);
        // Register 123 on page 3 holds the version. Reading it at the camera checks the upgrade
        // itself, while the row below checks what the tool saw of it.
        EXPECT_EQ(camera.reg(3, 123), 62200 + i);
        const auto& row = rows.at(IpOf(i));
        EXPECT_EQ(row.at("result"), "success");
        EXPECT_EQ(row.at("mac"), MacText(kMacEnds[i]));
        EXPECT_EQ(row.at("version_before"), std::to_string(kVersionBefore));
        EXPECT_EQ(row.at("version"), std::to_string(62200 + i));
        // After the restart a 7090 may answer only the binary form, which
        // names it 7095: the model shown is the code read after the work.
        EXPECT_EQ(row.at("model"),
                  ModelName(static_cast<std::uint16_t>(std::stoi(row.at("code")))));
        EXPECT_EQ(row.at("file"), file.string());
    }
    // In a pipe every step is a line of its own.
    EXPECT_NE(o.out.find(IpOf(3) + ": Verifying firmware upgrade.\n"), std::string::npos);
}

// One camera's failure must stay its own: the run ends with status 1, yet the two others are
// upgraded and reported as successes.
TEST_F(CliLab, CameraThatNeverComesBackIsAnErrorAndTheOthersSucceed) {
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1), FleetCamera(2)};
    // The camera takes its words and the restart command and then stays silent, so the tool polls
    // it up to the limit.
    configs[1].neverComeBack = true;
    Start(configs);
    const std::vector<std::uint32_t> words = Words(60);
    const auto file = dir_ / "fw-7000-7010-7020" / "fwupdate.txt";
    WriteFirmware(file, words);
    const auto report = dir_ / "report.csv";

    const Outcome o =
        Cli({"firmware", file.string(), IpOf(0), IpOf(1), IpOf(2), "--parallel", "3", "--report",
             report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 3u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(2)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "error");
    // The words, and what was seen: silence up to the limit at least.
    const std::string& message = rows.at(IpOf(1)).at("message");
    std::smatch seen;
    // An assertion, not an expectation, because the lines after it use the captured number, which
    // exists only after a match. regex_match takes the whole message, so text added before or
    // after it also fails.
    ASSERT_TRUE(std::regex_match(message, seen,
                                 std::regex("Camera in an unknown state: no answer for ([0-9]+) s "
                                            "after the restart command")))
        << message;
    // The seconds are counted in the flow's own time, not by the clock: at time scale 50 the 60 s
    // limit passes in about 1.2 s, and the message must still say 60 or more.
    EXPECT_GE(std::stoi(seen[1].str()), 60) << message;
    // The words had arrived in full, so the error is about the restart alone and not about the
    // transfer.
    EXPECT_EQ(server_->camera(1).lastFirmware(),
              std::vector<std::uint16_t>(words.begin(), words.end()));
    EXPECT_EQ(server_->camera(2).reg(3, 123), 62202);
}

// The report is replaced whole as each camera ends: a run killed outright
// leaves a report with the cameras done and the others as interrupted, and
// no file in the making.
TEST_F(CliLab, AKilledRunLeavesAWholeReport) {
    // In MAC order camera 1 comes first, then camera 0, which never comes back.
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1), FleetCamera(2)};
    // Holds the run at a known point: camera 1 is done, camera 0 is being waited for and camera 2
    // (ending 71) has not begun. No time scale is given to the tool, so the wait is long enough
    // for the signal to arrive within it.
    configs[0].neverComeBack = true;
    Start(configs);
    const auto file = dir_ / "fw-7000-7010-7020" / "fwupdate.txt";
    WriteFirmware(file, Words(10));
    const auto report = dir_ / "report.csv";
    // The watcher is called again as output grows and the text it looks for stays in that output;
    // the flag keeps it from sending a second signal.
    bool killed = false;
    const Outcome o =
        Cli({"firmware", file.string(), "all", "--report", report.string(), "--timeout", kTimeout},
            [&](const std::string& out, pid_t pid) {
                if (!killed &&
                    out.find(IpOf(0) + ": Verifying firmware upgrade.") != std::string::npos) {
                    killed = true;
                    ::kill(pid, SIGKILL);
                }
            });
    // Without the signal the checks below would be about an ordinary run, so the test ends here if
    // the awaited step never showed up.
    ASSERT_TRUE(killed) << o.out << o.err;
    // The process ended by the signal and not by an exit of its own, so it had no chance to tidy
    // up. Whatever the report says was written before that moment.
    EXPECT_EQ(o.signal, SIGKILL);
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(1)).at("version"), "62201");
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "interrupted");
    // Camera 2 had not begun, but its row was written beforehand as interrupted. A tool that ends
    // by itself after a signal can say "not started" instead, as the next test expects.
    EXPECT_EQ(rows.at(IpOf(2)).at("result"), "interrupted");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        // rfind with position 0 only asks whether the name starts with the text. The finished
        // report.csv does not match, as it has no leading dot.
        EXPECT_EQ(entry.path().filename().string().rfind(".report.csv", 0), std::string::npos)
            << entry.path();
    }
}

TEST_F(CliLab, StopThenCutShortEndsTheWaitAndBeginsNoFurtherCamera) {
    // In MAC order camera 1 (ending 12) comes first; it never comes back.
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1)};
    configs[1].neverComeBack = true;
    Start(configs);
    const auto file = dir_ / "fw-7000-7010" / "fwupdate.txt";
    WriteFirmware(file, Words(10));
    const auto report = dir_ / "report.csv";

    bool sent = false;
    // Read by the signalling thread and set by the test's own thread, hence atomic.
    std::atomic<bool> finished{false};
    // Declared outside the watcher so that it can be joined after the run. The destructor of a
    // thread that is still joinable ends the whole test program.
    std::thread interrupter;
    // Real waits. The first signal is Stop: the camera whose words are all
    // written goes on verifying; the second, a little later, cuts the wait
    // short, in its pause after a failed identification.
    const Outcome o = Cli(
        {"firmware", file.string(), "all", "--report", report.string(), "--timeout", kTimeout},
        [&](const std::string& out, pid_t pid) {
            if (!sent && out.find(IpOf(1) + ": Verifying firmware upgrade.") != std::string::npos) {
                sent = true;
                // The pauses need a thread of their own, because sleeping in the watcher would
                // hold up its caller. The process id is captured by value, since the watcher's
                // parameter is gone by the time it is used; finished is captured by reference and
                // must outlive the thread, which the join below sees to.
                interrupter = std::thread([pid, &finished] {
                    for (int signal = 0; signal < 2; ++signal) {
                        // Twenty steps of 100 ms, so the signals go out about 2 s and 4 s after
                        // the verifying line. Short steps let the thread notice early that the run
                        // is over, and it then sends nothing more to that process id.
                        for (int i = 0; i < 20 && !finished; ++i) {
                            std::this_thread::sleep_for(100ms);
                        }
                        if (!finished) {
                            ::kill(pid, SIGINT);
                        }
                    }
                });
            }
        });
    // Set before the join: otherwise the join would sit through the remaining pauses, and a signal
    // could go to a process that has already ended.
    finished = true;
    // Not joinable if the verifying line never came and no thread was started; join would throw in
    // that case.
    if (interrupter.joinable()) {
        interrupter.join();
    }
    // Must come after the join. A failed assertion returns from the test at once, and leaving with
    // the thread still joinable would end the program instead of reporting the failure.
    ASSERT_TRUE(sent) << o.out << o.err;
    // 130 is the shell's convention for a process ended by Ctrl-C: 128 plus 2, the number of
    // SIGINT.
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_NE(o.err.find("kestrel-cli: stopping: 1 camera finishing; press Ctrl-C again to cut "
                         "short\n"),
              std::string::npos)
        << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    // Two kinds of unfinished work are told apart: camera 1 was begun and its message says how far
    // it got, while camera 0 was never touched and can be taken later as if nothing had happened.
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "interrupted");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"),
              "interrupted after all words and the restart command were sent");
    EXPECT_EQ(rows.at(IpOf(1)).at("mac"), MacText(kMacEnds[1]));
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "not started (interrupted)");
    EXPECT_TRUE(server_->camera(0).firmwareWords().empty());
}

// A typed camera cut short among its words: the second Ctrl-C comes while a
// word waits for the answer the camera never sends. Whatever still runs a
// second later is cut off; the report already names the camera by its MAC
// address and says how far it got, and --from-report --failed takes it again.
TEST_F(CliLab, CutShortAmongTheWordsLeavesTheMacAndHowFarInTheReport) {
    std::vector<CameraConfig> configs{FleetCamera(0)};
    Start(configs);
    // The word whose request gets lost below is words[3], which is 55980, so the text given to
    // dropNext ends in "val=55980;". It must match the request the tool sends character by
    // character, so Words and this test belong together.
    const auto words = Words(10);
    const auto file = dir_ / "fw-7000" / "fwupdate.txt";
    WriteFirmware(file, words);
    // The fourth word's request is lost, and the tool waits 5 s for its answer.
    server_->camera(0).dropNext("setreg?page=2;reg=25;val=" + std::to_string(words[3]) + ";");
    const auto report = dir_ / "report.csv";
    bool sent = false;
    std::atomic<bool> finished{false};
    std::thread interrupter;
    const Outcome o =
        Cli({"firmware", file.string(), IpOf(0), "--report", report.string(), "--timeout", "5000"},
            [&](const std::string& out, pid_t pid) {
                if (!sent &&
                    out.find(IpOf(0) + ": Firmware update in progress.") != std::string::npos) {
                    sent = true;
                    interrupter = std::thread([pid, &finished] {
                        // Five steps of 100 ms before each signal: the first comes after about 0.5
                        // s and the second after about 1 s. Both fall well within the 5 s wait for
                        // the lost answer, so the tool is still among the words when it is cut
                        // short.
                        for (int signal = 0; signal < 2; ++signal) {
                            for (int i = 0; i < 5 && !finished; ++i) {
                                std::this_thread::sleep_for(100ms);
                            }
                            if (!finished) {
                                ::kill(pid, SIGINT);
                            }
                        }
                    });
                }
            });
    // The same order as in the test above: set the flag, join the thread, and only then assert.
    finished = true;
    if (interrupter.joinable()) {
        interrupter.join();
    }
    ASSERT_TRUE(sent) << o.out << o.err;
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_NE(o.err.find("kestrel-cli: interrupted\n"), std::string::npos) << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 1u) << o.out << o.err;
    // The result and the message together are what a later run relies on: "interrupted" makes
    // --failed pick this row, and the message tells a person that the words were not complete.
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "interrupted");
    EXPECT_EQ(rows.at(IpOf(0)).at("message"), "interrupted while writing words");
    EXPECT_EQ(rows.at(IpOf(0)).at("mac"), MacText(kMacEnds[0]));
    // An incomplete set of words must not be followed by a restart command.
    EXPECT_EQ(server_->camera(0).restarts(), 0u);

    // No address is typed here; the camera comes from the report of the first run. The lost
    // request was dropped once only, so this run gets through.
    const Outcome again = Cli({"firmware", file.string(), "--from-report", report.string(),
                               "--failed", "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(server_->camera(0).restarts(), 1u);
    // The expected list is all ten words from the first on, not the rest after the third: the
    // second run writes the whole set again.
    EXPECT_EQ(server_->camera(0).lastFirmware(),
              std::vector<std::uint16_t>(words.begin(), words.end()));
}

// Two cameras upgraded one after the other; SIGHUP goes to the tool while the
// first verifies. `ignored`: the tool starts under nohup, which ignores it.
Outcome HangUpDuringARun(const std::string& ws, const std::filesystem::path& dir, bool ignored,
                         const std::filesystem::path& report) {
    // Both cameras' models must be in the folder's name, as the tool is told to take "all" and
    // would otherwise refuse one of them.
    const auto file = dir / "fw-7000-7010" / "fwupdate.txt";
    WriteFirmware(file, Words(10));
    // The command line is put together here instead of through Cli, because nohup has to stand
    // between the namespace command and the tool. Both "ip netns exec" and nohup replace
    // themselves with the command they start, so the process id the watcher gets is the tool's own
    // and the signal needs no forwarding.
    std::vector<std::string> argv{"ip", "netns", "exec", ws};
    if (ignored) {
        argv.push_back("nohup");
    }
    argv.insert(argv.end(), {KESTREL_CLI, "firmware", file.string(), "all", "--report",
                             report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    bool sent = false;
    proc::Options options;
    // Bounds the run in real time, so a tool that hangs after the signal shows up as timedOut
    // below instead of blocking the test.
    options.limit = std::chrono::seconds(60);
    // In MAC order camera 1 (ending 12) comes first.
    options.watch = [&](const std::string& out, pid_t pid) {
        // Sent while camera 1 verifies and camera 0 has not begun. Only then do the two callers
        // see a difference: with SIGHUP ignored camera 0 follows, otherwise it is kept from
        // beginning.
        if (!sent && out.find(IpOf(1) + ": Verifying firmware upgrade.") != std::string::npos) {
            sent = true;
            ::kill(pid, SIGHUP);
        }
    };
    const Outcome o = proc::Run(argv, options);
    // Expectations and not assertions, since googletest's assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(sent) << o.out << o.err;
    EXPECT_FALSE(o.timedOut);
    // The default action of SIGHUP ends a process. Zero here means the tool exited by itself,
    // whether it ignored the signal or handled it.
    EXPECT_EQ(o.signal, 0) << o.err;
    return o;
}

// A tool that installed its own SIGHUP handler without looking at the inherited setting would undo
// nohup and stop after the first camera. Status 0, no word of stopping and two successes show that
// the setting is respected.
TEST_F(CliLab, HangUpIgnoredAtStartLetsTheRunFinish) {
    StartFleet(2);
    const auto report = dir_ / "report.csv";
    const Outcome o = HangUpDuringARun(ws_, dir_, true, report);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(o.err.find("stopping"), std::string::npos) << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rows.at(IpOf(i)).at("result"), "success") << IpOf(i);
        EXPECT_EQ(server_->camera(static_cast<std::size_t>(i)).restarts(), 1u) << IpOf(i);
    }
}

// One SIGHUP acts like the first Ctrl-C: the camera at work is finished properly and no further
// one is begun.
TEST_F(CliLab, HangUpIsStop) {
    StartFleet(2);
    const auto report = dir_ / "report.csv";
    const Outcome o = HangUpDuringARun(ws_, dir_, false, report);
    // A camera kept from beginning: the run ends as stopped.
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_NE(o.err.find("kestrel-cli: stopping: 1 camera finishing"), std::string::npos) << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    // The camera that was verifying counts as a full success; stopping does not spoil its result.
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "success");
    // "(stopped)" marks a run ended by a single signal. After a second signal the same column says
    // "(interrupted)", as StopThenCutShortEndsTheWaitAndBeginsNoFurtherCamera expects.
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "not started (stopped)");
    EXPECT_TRUE(server_->camera(0).firmwareWords().empty());
    EXPECT_EQ(server_->camera(0).restarts(), 0u);
}

// Stop while the only camera verifies: it finishes anyway, and the run ends
// as without Stop.
TEST_F(CliLab, StopAfterWhichEveryCameraFinishedExitsAsWithout) {
    // A single camera, so there is no other that the signal could keep from beginning. That is the
    // difference from HangUpIsStop, which ends with 130 though its camera at work succeeded too.
    StartFleet(1);
    const auto file = dir_ / "fw-7000" / "fwupdate.txt";
    WriteFirmware(file, Words(10));
    bool sent = false;
    const Outcome o = Cli(
        {"firmware", file.string(), IpOf(0), "--timeout", kTimeout, "--time-scale", kTimeScale},
        [&](const std::string& out, pid_t pid) {
            if (!sent && out.find(IpOf(0) + ": Verifying firmware upgrade.") != std::string::npos) {
                sent = true;
                ::kill(pid, SIGINT);
            }
        });
    ASSERT_TRUE(sent) << o.out << o.err;
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The message still appears, as the tool cannot know at the time of the signal that nothing
    // will be left undone; only the exit status is decided at the end.
    EXPECT_NE(o.err.find("kestrel-cli: stopping: 1 camera finishing"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("1 camera: 1 succeeded"), std::string::npos) << o.out;
    EXPECT_EQ(server_->camera(0).restarts(), 1u);
}

TEST_F(CliLab, FindJsonListsEveryCameraInMacOrder) {
    StartFleet(8);
    const Outcome o = Cli({"find", "--json", "--timeout", kTimeout});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = dir_ / "find.json";
    // The stream is a temporary, closed and flushed at the end of this statement. Python would
    // otherwise read a file that may still lack its last lines.
    std::ofstream(json) << o.out;

    // Reads the output with a real JSON parser instead of comparing text. Each line has to be an
    // object of its own and the last one the summary; a failed assert or a line that does not
    // parse gives a status other than 0. The cameras come back as plain lines, in the order the
    // tool printed them.
    const Outcome parsed =
        proc::Run({"python3", "-c",
                   "import json, sys\n"
                   "lines = [json.loads(line) for line in open(sys.argv[1])]\n"
                   "assert lines[-1] == {'summary': True, 'total': 8}, lines[-1]\n"
                   "for c in lines[:-1]:\n"
                   "    print(c['mac'], c['ip'], c['model'], c['code'], c['version'])\n",
                   json.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err << o.out;

    std::vector<int> order{0, 1, 2, 3, 4, 5, 6, 7};
    // Sorts the indices, not the tables, so address and model can still be looked up by camera.
    // The order becomes 3, 1, 5, 0, 7, 4, 6, 2, for the MAC endings 04, 12, 23, 35, 41, 56, 60,
    // 71.
    std::sort(order.begin(), order.end(), [](int a, int b) { return kMacEnds[a] < kMacEnds[b]; });
    std::string expected;
    for (int i : order) {
        expected += MacText(kMacEnds[i]) + " " + IpOf(i) + " " + ModelName(kModels[i]) + " " +
                    std::to_string(kModels[i]) + " " + std::to_string(kVersionBefore) + "\n";
    }
    // One comparison of the whole text checks the fields, the order, and that no camera is missing
    // or listed twice.
    EXPECT_EQ(parsed.out, expected);

    // The table shows the model's name, CSV carries the name and the code.
    const Outcome table = Cli({"find", "--timeout", kTimeout});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(Collapsed(table.out).rfind("Mac Ip Model Version Proc Net\n", 0), 0u) << table.out;
    // The blank after 62100 makes sure the version ends there and is not the beginning of a longer
    // number.
    EXPECT_NE(Collapsed(table.out).find(MacText(kMacEnds[1]) + " " + IpOf(1) + " " +
                                        ModelName(7010) + " 62100 "),
              std::string::npos)
        << table.out;
    const Outcome csv = Cli({"find", "--csv", "--timeout", kTimeout});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("mac,ip,model,code,version,proc,net\n", 0), 0u) << csv.out;
    EXPECT_NE(
        csv.out.find(MacText(kMacEnds[1]) + "," + IpOf(1) + "," + ModelName(7010) + ",7010,62100,"),
        std::string::npos)
        << csv.out;
}

// No camera is started, so the search ends without a reply. That is status 1 with a message on
// standard error, while standard output keeps its usual form for scripts: the bare heading, or a
// JSON summary with a total of 0.
TEST_F(CliLab, FindWithoutCamerasExitsOne) {
    const Outcome o = Cli({"find", "--timeout", kTimeout});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find("kestrel-cli: no cameras found\n"), std::string::npos) << o.err;
    // Compared without Collapsed: with no rows to widen the columns, the headings stand exactly
    // two blanks apart.
    EXPECT_EQ(o.out, "Mac  Ip  Model  Version  Proc  Net\n");
    const Outcome json = Cli({"find", "--json", "--timeout", kTimeout});
    EXPECT_EQ(json.status, 1) << json.err;
    EXPECT_EQ(json.out, "{\"summary\": true, \"total\": 0}\n");
}

TEST_F(CliLab, SilentReplyAddressesAreReportedAndTheCamerasListed) {
    StartFleet(2);
    // A second network where replies name addresses nothing answers on.
    const std::string silent = lab_->Namespace("silent");
    // A second interface on the workstation, so the search has to reach two networks and the
    // made-up replies cannot collide with the fleet's addresses.
    lab_->Veth(ws_, "ws1", silent, "s0");
    lab_->Ip(ws_, "addr add 10.8.0.1/24 dev ws1");
    lab_->Ip(silent, "addr add 10.8.0.2/24 dev s0");
    std::vector<lab::Bytes> replies;
    for (std::uint8_t i = 0; i < 6; ++i) {
        replies.push_back(kestrel::sim::DiscoveryReply(Mac{0x02, 0x00, 0x00, 0x0C, 0x00, i},
                                                       "10.8.0." + std::to_string(50 + i)));
    }
    lab::ScriptedResponder responder(silent);
    responder.SetScript(replies);

    const Outcome o = Cli({"find", "--parallel", "8", "--timeout", kTimeout});
    // Addresses that stay silent are no reason to fail as long as cameras were found.
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(IpOf(0)), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(IpOf(1)), std::string::npos) << o.out;
    for (int i = 0; i < 6; ++i) {
        // For i = 2 the line names 02-00-00-0C-00-02 at 10.8.0.52. The single digit after the "0"
        // is enough for the six replies.
        const std::string line = "kestrel-cli: 02-00-00-0C-00-0" + std::to_string(i) +
                                 " at 10.8.0." + std::to_string(50 + i) +
                                 " answered the search but not its identification\n";
        const auto at = o.err.find(line);
        EXPECT_NE(at, std::string::npos) << o.err;
        // The search sends several probes and each can bring the same reply again, yet the line
        // may appear once only. If the first search found nothing, at + 1 wraps round to 0 and
        // this one finds nothing either, so a missing line is not also reported as a double one.
        EXPECT_EQ(o.err.find(line, at + 1), std::string::npos) << "reported twice: " << o.err;
    }
    // The silent addresses belong on standard error alone; a script reading the list must not take
    // them for cameras.
    EXPECT_EQ(o.out.find("10.8.0."), std::string::npos) << o.out;
}

// A device answering each datagram with 200 made-up cameras: replies naming
// no unicast address are dropped, the others are asked at the device's own
// address once, and the real cameras are listed.
TEST_F(CliLab, MadeUpCamerasOfOneDeviceAreAskedOnce) {
    StartFleet(2);
    const std::string hostile = lab_->Namespace("hostile");
    lab_->Veth(ws_, "ws1", hostile, "h0");
    lab_->Ip(ws_, "addr add 10.8.0.1/24 dev ws1");
    lab_->Ip(hostile, "addr add 10.8.0.2/24 dev h0");
    // The unspecified, the broadcast, a loopback and a multicast address, then one unicast address
    // that is not the device's own. With i % 5 below, each is named by 40 of the 200 replies.
    const std::string named[] = {"0.0.0.0", "255.255.255.255", "127.0.0.1", "224.0.0.1",
                                 "192.0.2.7"};
    std::vector<lab::Bytes> replies;
    for (std::uint8_t i = 0; i < 200; ++i) {
        replies.push_back(
            kestrel::sim::DiscoveryReply(Mac{0x02, 0x00, 0x00, 0x0D, 0x00, i}, named[i % 5]));
    }
    lab::ScriptedResponder responder(hostile);
    responder.SetScript(replies);

    const Outcome o = Cli({"find", "--parallel", "8", "--timeout", kTimeout});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(IpOf(0)), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(IpOf(1)), std::string::npos) << o.out;
    // None of the named addresses may show up, neither as a camera in the list nor as one reported
    // silent.
    for (const std::string& address : named) {
        EXPECT_EQ(o.out.find(address), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find(" at " + address + " "), std::string::npos) << o.err;
    }
    // The number before the text is left open, as it depends on how many replies came in before
    // the search ended.
    EXPECT_NE(o.err.find(" further replies for 10.8.0.2 not identified: one camera per address\n"),
              std::string::npos)
        << o.err;
    // Three probes, and the requests of one identification's attempts
    // (three, then one) at 10.8.0.2; not one per made-up camera.
    const std::size_t received =
        responder.WaitForReceived(1000, std::chrono::milliseconds(0)).size();
    // The lower bound of 7 shows that the device was really asked and not just ignored: three
    // probes and four requests.
    EXPECT_GE(received, 3u + 4u);
    // One request for each made-up camera would bring 203 or more datagrams. The bound shows that
    // a single device cannot multiply the tool's traffic that way.
    EXPECT_LT(received, 3u + 200u);
}

// A thousand cameras on one segment, in one server: 10.20.1.1 and up in a
// /16 beside the fleet's /24.
TEST_F(CliLab, FindListsAThousandCamerasOfOneSegment) {
    constexpr std::size_t kCount = 1000;
    CameraConfig first;
    first.ip = "10.20.1.1";
    // The first camera of the series; Fleet derives the others from it. The expected list is built
    // from the same configurations, so the test does not repeat how Fleet counts.
    first.mac = Mac{0x02, 0x4B, 0x53, 0x00, 0x00, 0x01};
    first.http = false;
    const std::vector<CameraConfig> configs = kestrel::sim::Fleet(first, kCount);
    // The thousand addresses lie outside the fleet's /24, so the workstation needs an address of
    // its own in their /16 to reach them.
    lab_->Ip(ws_, "addr add 10.20.0.1/16 dev ws0");
    // the way back to the workstation's first address, which sends the probe
    lab_->Ip(cams_, "addr add 10.9.0.254/24 dev cam0");
    const auto batch = dir_ / "addresses";
    {
        // The inner block closes the file before "ip" reads it. One batch sets the thousand
        // addresses in a single process, where a call for each would start a thousand.
        std::ofstream out(batch);
        for (const CameraConfig& c : configs) {
            out << "addr add " << c.ip << "/16 dev cam0\n";
        }
    }
    lab_->Ip(cams_, "-batch " + batch.string());
    // Set directly instead of through Start: the addresses have already been added above with
    // their /16 prefix.
    server_ = lab::ListeningCameras(cams_, configs);

    // One server plays all thousand: under load it may answer late, never wrongly.
    const Outcome o = Cli({"find", "--json", "--timeout", "2000"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = dir_ / "find.json";
    std::ofstream(json) << o.out;
    const Outcome parsed = proc::Run({"python3", "-c",
                                      "import json, sys\n"
                                      "lines = [json.loads(line) for line in open(sys.argv[1])]\n"
                                      "assert lines[-1] == {'summary': True, 'total': 1000}\n"
                                      "for c in lines[:-1]:\n"
                                      "    print(c['mac'], c['ip'])\n",
                                      json.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err;

    // MAC order is address order here.
    std::string expected;
    for (const CameraConfig& c : configs) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", c.mac[0], c.mac[1],
                      c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
        expected += std::string(mac) + " " + c.ip + "\n";
    }
    // Checked first, and with a short message: if cameras are missing, the number says more than
    // the difference between two long texts.
    ASSERT_EQ(std::count(parsed.out.begin(), parsed.out.end(), '\n'), 1000) << o.err;
    // EXPECT_TRUE rather than EXPECT_EQ, which would print both texts of a thousand lines on a
    // failure.
    EXPECT_TRUE(parsed.out == expected);
    // Every camera heard the three probes of the search.
    EXPECT_EQ(server_->camera(0).probes(), 3u);
    // The first and the last camera stand for the row: if both heard three probes, the search did
    // not stop sending once replies came in.
    EXPECT_EQ(server_->camera(kCount - 1).probes(), 3u);
}

// The decision is taken for each camera by itself: the 7010 is upgraded although the three others
// are refused in the same run, and those three make the status 1.
TEST_F(CliLab, WrongFileForAModelIsRefusedPerCamera) {
    StartFleet(4);
    // The folder names a single model, 7010, so of the four cameras only the one at IpOf(1) fits.
    const auto file = dir_ / "KS7010" / "fwupdate.txt";
    WriteFirmware(file, Words(20));
    const auto report = dir_ / "report.csv";

    const Outcome o =
        Cli({"firmware", file.string(), IpOf(0), IpOf(1), IpOf(2), IpOf(3), "--parallel", "2",
             "--report", report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 4u) << o.out << o.err;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(IpOf(i));
        const auto& camera = server_->camera(static_cast<std::size_t>(i));
        const auto& row = rows.at(IpOf(i));
        // Typed addresses: the MAC address comes from a picture's trailer.
        EXPECT_EQ(row.at("mac"), MacText(kMacEnds[i]));
        if (kModels[i] == 7010) {
            EXPECT_EQ(row.at("result"), "success");
            EXPECT_EQ(camera.restarts(), 1u);
        } else {
            EXPECT_EQ(row.at("result"), "error");
            EXPECT_EQ(row.at("message"), "File incompatible with selected camera.");
            // Refusal comes before the first word. A camera that had taken part of a wrong file
            // would be worse off than one left alone.
            EXPECT_TRUE(camera.firmwareWords().empty());
            EXPECT_EQ(camera.restarts(), 0u);
        }
    }
}

TEST_F(CliLab, HardwareIsRefusedForBlockedMacsAndAppliedElsewhere) {
    // The indices shift here: server_->camera(0) is the camera at IpOf(1), and server_->camera(1)
    // is the one at IpOf(2). The rows of the report go by address, the checks at the server by
    // position.
    std::vector<CameraConfig> configs{FleetCamera(1), FleetCamera(2)};
    // Replaces the whole address, not just its ending, as the refusal goes by the MAC address.
    configs[1].mac = Mac{0x02, 0xA4, 0x19, 0xD7, 0x51, 0x07};
    // The two numbers after the upgrade differ from each other, so the message "31/32" also shows
    // that they are not swapped.
    configs[0].sensorAAfter = 31;
    configs[0].sensorBAfter = 32;
    Start(configs);
    const auto file = dir_ / "hwupdate.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, '\x5A');
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"hardware", file.string(), "all", "--parallel", "2", "--report",
                           report.string(), "--timeout", kTimeout, "--time-scale", "200"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"), "Success! New hardware version is 31/32");
    // The size must be that of the file, 5000 bytes: the image arrived whole.
    EXPECT_EQ(server_->camera(0).hardwareImage()->size, 5000u);
    EXPECT_EQ(rows.at(IpOf(1)).at("file"), file.string());
    EXPECT_EQ(rows.at(IpOf(2)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(2)).at("message"), "Hardware upgrade not supported on this camera.");
    // The refusal comes before the upload, so the camera has received nothing.
    EXPECT_EQ(server_->camera(1).hardwareUploads(), 0u);
}

TEST_F(CliLab, ImageThatFailsTwiceIsGivenToNoFurtherCamera) {
    // In MAC order camera 1 (ending 12) comes before camera 0 (ending 35).
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1)};
    // Both attempts the tool makes on this camera fail, which casts doubt on the file and no
    // longer just on the camera.
    configs[1].applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
    Start(configs);
    const auto file = dir_ / "hwupdate.bin";
    std::ofstream(file, std::ios::binary) << std::string(3000, '\x33');
    const auto report = dir_ / "report.csv";

    // No --parallel, so camera 0 waits until camera 1 has ended. With both at work at once, camera
    // 0 would have been given the image before the failure was known.
    const Outcome o = Cli({"hardware", file.string(), "all", "--report", report.string(),
                           "--timeout", kTimeout, "--time-scale", "200"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"),
              "Two attempts to upgrade camera hardware have failed! The upgrade file might be "
              "corrupted. Please use an older version if available.");
    // Exactly two: the tool tries once more after the first failure and then gives up.
    EXPECT_EQ(server_->camera(1).hardwareUploads(), 2u);
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "not started (after a failure)");
    EXPECT_EQ(server_->camera(0).hardwareUploads(), 0u);
}

TEST_F(CliLab, StateSavedFromOneCameraLoadsIntoAnother) {
    StartFleet(2);
    // Two registers with opposite fates: the one on page 5 must arrive in the other camera, the
    // one on page 3 must not.
    server_->camera(0).setReg(5, 40, 1234);
    server_->camera(0).setReg(3, 112, 77);
    const auto states = dir_ / "states";
    // Named by its MAC address: found by a search.

    const Outcome saved = Cli(
        {"state", "save", MacText(kMacEnds[0]), "--dir", states.string(), "--timeout", kTimeout});
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(states)) {
        files.push_back(entry.path());
    }
    // The file's name is not known in full beforehand, so the folder must hold exactly one for
    // files[0] to be the saved state.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind(IpOf(0) + "#", 0), 0u);

    // Forgets what the camera was sent so far, so the log examined below holds the commands of the
    // load alone.
    server_->camera(1).clearCommands();
    const auto report = dir_ / "load.csv";
    const Outcome loaded = Cli({"state", "load", files[0].string(), IpOf(1), "--report",
                                report.string(), "--timeout", kTimeout});
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    EXPECT_EQ(server_->camera(1).reg(5, 40), 1234);
    EXPECT_NE(server_->camera(1).reg(3, 112), 77);  // never written by a load
    // By its address, the camera gets its MAC address as a typed camera does;
    // the report names the file and the camera as identified after the load.
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 1u) << loaded.out;
    const auto& row = rows.at(IpOf(1));
    EXPECT_EQ(row.at("result"), "success");
    EXPECT_EQ(row.at("mac"), MacText(kMacEnds[1]));
    EXPECT_EQ(row.at("file"), files[0].string());
    EXPECT_EQ(row.at("model"), ModelName(kModels[1]));
    EXPECT_EQ(row.at("code"), std::to_string(kModels[1]));
    EXPECT_EQ(row.at("version"), std::to_string(kVersionBefore));
    const auto commands = server_->camera(1).commands();
    // The load ends on page 6; the version is read after it. Binary or text
    // register commands, whichever the camera was found to take.
    std::size_t lastPage6 = 0;
    std::size_t lastVersionRead = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        // The same command in its two forms: the binary one carries the bytes 127, 0, 6, the text
        // one names the page. Later matches overwrite earlier ones, so the variable ends at the
        // last selection of page 6.
        if ((command.name == "reg_set" && command.data == std::vector<std::uint8_t>{127, 0, 6}) ||
            command.name.rfind("setreg?page=6;", 0) == 0) {
            lastPage6 = i;
        }
        // The version again, register 123; the binary form carries only the register, while the
        // text form names page 3 as well.
        if ((command.name == "reg_sset" && command.data == std::vector<std::uint8_t>{123}) ||
            command.name == "getreg?page=3;reg=123;") {
            lastVersionRead = i;
        }
    }
    // Zero also stands for "not seen", so this makes sure a selection of page 6 was found at all
    // before the two positions are compared.
    EXPECT_GT(lastPage6, 0u);
    // A version read before the load would tell nothing about the camera's state afterwards, so
    // the last read has to come later than the last page.
    EXPECT_GT(lastVersionRead, lastPage6);

    const auto saveReport = dir_ / "save.csv";
    const Outcome byAddress = Cli({"state", "save", IpOf(1), "--dir", states.string(), "--report",
                                   saveReport.string(), "--timeout", kTimeout});
    ASSERT_EQ(byAddress.status, 0) << byAddress.out << byAddress.err;
    // A copy and not a reference: the map returned by ReadReport is gone at the end of this
    // statement.
    const auto saveRow = ReadReport(saveReport).at(IpOf(1));
    EXPECT_EQ(saveRow.at("mac"), MacText(kMacEnds[1]));
    EXPECT_EQ(std::filesystem::path(saveRow.at("file")).parent_path(), states);
    EXPECT_TRUE(std::filesystem::exists(saveRow.at("file")));

    // "all" is refused for a load even before the cameras are counted against it: status 2 marks a
    // request that cannot be carried out as typed.
    const Outcome many = Cli({"state", "load", files[0].string(), "all", "--timeout", kTimeout});
    EXPECT_EQ(many.status, 2);
    EXPECT_NE(many.err.find("only single camera for this operation"), std::string::npos);
}

TEST_F(CliLab, UnfitStateFilesReachNoCamera) {
    StartFleet(1);
    // Each case breaks one rule of the lines "page, register, value", and the message must name
    // the offending line, counted from 1. In "page" the first line is valid and the 7 on the
    // second is one above the limit; in "value" 65536 is the first number beyond 16 bits. The name
    // also serves as the file's name.
    const struct {
        const char* name;
        // A std::string and not a C string, because one case has a NUL inside. Its length is given
        // as 16: 7 characters, the NUL, 7 more and the line end. Without the length the text would
        // stop at the NUL and look like a valid line.
        std::string content;
        std::string message;
    } cases[] = {
        {"empty", "", "empty file"},
        {"page", "0, 1, 2\n7, 1, 1\n", "page must be from 0 to 6: line 2"},
        {"register", "3, 256, 1\n", "register must be from 0 to 255: line 1"},
        {"value", "0, 1, 2\n0, 2, 3\n3, 16, 65536\n",
         "register value must be less then 65536: line 3"},
        {"corrupted", "0, 1, 2\n5, 7\n", "line corrupted: 2"},
        {"nul", std::string("3, 1, 5\0garbage\n", 16), "line corrupted: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir_ / (std::string(c.name) + ".dat");
        std::ofstream(file) << c.content;
        // By address, by MAC address and by search, since the three reach the camera along
        // different ways and the file must be checked first on each.
        for (const std::string& target : {IpOf(0), MacText(kMacEnds[0]), std::string("all")}) {
            server_->camera(0).clearCommands();
            const Outcome o = Cli({"state", "load", file.string(), target, "--timeout", kTimeout});
            EXPECT_EQ(o.status, 2) << target;
            // The whole of standard error is compared, so no second message about a camera may
            // follow.
            EXPECT_EQ(o.err, "kestrel-cli: " + c.message + " (" + file.string() + ")\n");
            // Not even an identification was sent: the file is read and judged before the camera
            // is contacted.
            EXPECT_TRUE(server_->camera(0).commands().empty()) << target;
        }
    }
}

TEST_F(CliLab, UnreachableCameraGivesAClearMessage) {
    StartFleet(1);
    const Outcome o = Cli({"identify", IpOf(0), "10.9.0.99", "--timeout", "100"});
    // The camera that answered is still listed, but a single silent address is enough for status
    // 1.
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(Collapsed(o.out).find(IpOf(0) + " " + ModelName(7000) + " 7000 "), std::string::npos)
        << o.out;
    EXPECT_NE(o.err.find("10.9.0.99: camera does not answer"), std::string::npos) << o.err;

    // Typed in lower case with colons, and expected back in upper case with dashes: the tool
    // accepts either writing and shows one. No camera of this fleet ends in 99, so the search
    // comes back without it.
    const Outcome missing = Cli({"state", "save", "02:00:00:0b:c2:99", "--timeout", kTimeout});
    EXPECT_EQ(missing.status, 1);
    // Errors go to standard error.
    EXPECT_NE(missing.err.find("02-00-00-0B-C2-99: Error: camera not found"), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.out.find("Error"), std::string::npos) << missing.out;
}

// Half-size pictures of each model (the four-sensor models send their full default picture).
const std::pair<int, int> kPictureSizes[] = {{752, 568}, {800, 600},  {960, 600},   {1024, 768},
                                             {640, 512}, {1280, 800}, {1600, 1200}, {1600, 1200}};

// A file that cannot be opened gives an empty vector and no error of its own; a missing picture
// therefore comes to light where the caller checks the decoded result.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(CliLab, PicturesOfEveryModelDecodeToTheSizeAskedFor) {
    StartFleet(8);
    const auto pictures = dir_ / "pictures";
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"picture", "all", "--dir", pictures.string(), "--parallel", "4",
                           "--report", report.string(), "--timeout", kTimeout});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 8u) << o.out << o.err;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(IpOf(i));
        // With --dir the file is named after the camera's address, 10.9.0.11.jpg for camera 0.
        const auto file = pictures / (IpOf(i) + ".jpg");
        const jpegtest::Decoded d = jpegtest::Decode(ReadFile(file));
        // An assertion, because the width and height mean nothing if the picture could not be
        // decoded.
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.width, kPictureSizes[i].first);
        EXPECT_EQ(d.height, kPictureSizes[i].second);
        EXPECT_GT(d.spread, 20.0);
        const auto& row = rows.at(IpOf(i));
        EXPECT_EQ(row.at("result"), "success");
        EXPECT_EQ(row.at("mac"), MacText(kMacEnds[i]));
        EXPECT_EQ(row.at("file"), file.string());
    }

    // One camera by its MAC address, into a file of the user's choice.
    const auto single = dir_ / "loading-bay.jpg";
    const Outcome one =
        Cli({"picture", MacText(kMacEnds[3]), "-o", single.string(), "--timeout", kTimeout});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    const jpegtest::Decoded d = jpegtest::Decode(ReadFile(single));
    EXPECT_TRUE(d.ok);
    // Camera 3 is the 7024, so this is the same half size as kPictureSizes[3].
    EXPECT_EQ(d.width, 1024);
    EXPECT_EQ(d.height, 768);

    // The whole image of a 7050 by its address.
    const auto whole = dir_ / "whole.jpg";
    const Outcome full =
        Cli({"picture", IpOf(5), "--full", "-o", whole.string(), "--timeout", kTimeout});
    EXPECT_EQ(full.status, 0) << full.out << full.err;
    const jpegtest::Decoded f = jpegtest::Decode(ReadFile(whole));
    EXPECT_TRUE(f.ok);
    // Twice the half size of 1280 x 800 in each direction; without --full this camera would give
    // the smaller picture.
    EXPECT_EQ(f.width, 2560);
    EXPECT_EQ(f.height, 1600);
}

TEST_F(CliLab, PictureFaultsGiveAClearMessageAndNoFile) {
    StartFleet(3);
    // Three different faults beside one good camera: an error answer to the picture request here,
    // a trailer of only 10 bytes on camera 2, and an address where nothing answers.
    server_->camera(1).failNext("image", 1, 2);
    server_->camera(2).setTrailerSize(10);
    const auto pictures = dir_ / "pictures";
    const auto report = dir_ / "report.csv";

    const Outcome o =
        Cli({"picture", IpOf(0), IpOf(1), IpOf(2), "10.9.0.99", "--dir", pictures.string(),
             "--parallel", "4", "--report", report.string(), "--timeout", "100"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 4u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "success");
    EXPECT_TRUE(std::filesystem::exists(pictures / (IpOf(0) + ".jpg")));
    const std::map<std::string, std::string> messages{{IpOf(1), "Error From Destination"},
                                                      {IpOf(2), "picture trailer cut short"},
                                                      {"10.9.0.99", "camera does not answer"}};
    for (const auto& [ip, message] : messages) {
        SCOPED_TRACE(ip);
        EXPECT_EQ(rows.at(ip).at("result"), "error");
        // Looks for a part of the message only, so the tool may add details around it.
        EXPECT_NE(rows.at(ip).at("message").find(message), std::string::npos)
            << rows.at(ip).at("message");
        EXPECT_FALSE(std::filesystem::exists(pictures / (ip + ".jpg")));
        // The name a picture has while it is being written must not be left behind either.
        EXPECT_FALSE(std::filesystem::exists(pictures / (ip + ".jpg.part")));
    }
    // Counts whatever is in the folder, so a leftover under a name not thought of above is noticed
    // too.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(pictures)) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace

// A team's record: two fleets on two segments, each upgraded by a
// kestrel-cli of its own at the same time, write into one PostgreSQL record;
// every camera's result is there exactly once.
TEST_F(CliLab, TwoFleetsWriteOneTeamRecordAtOnce) {
    // Skipping leaves the test at once, so machines without PostgreSQL report it as skipped and
    // not as failed.
    if (!PostgresServer::Available()) {
        GTEST_SKIP() << "needs the PostgreSQL server";
    }
    PostgresServer database;
    StartFleet(4);
    const std::string ws2 = lab_->Namespace("ws2");
    const std::string cams2 = lab_->Namespace("cams2");
    // The interface names are the same as in the first pair, which is allowed because each
    // namespace has its own.
    lab_->Veth(ws2, "ws0", cams2, "cam0");
    lab_->Ip(ws2, "addr add 10.9.1.1/24 dev ws0");
    std::vector<CameraConfig> second;
    for (int i = 0; i < 4; ++i) {
        CameraConfig c = FleetCamera(i);
        c.ip = "10.9.1." + std::to_string(11 + i);
        // The endings 90 to 93 occur nowhere in kMacEnds. The eight MAC addresses must differ
        // across both fleets, since the record is checked by them.
        c.mac[5] = static_cast<std::uint8_t>(0x90 + i);
        lab_->Ip(cams2, "addr add " + c.ip + "/24 dev cam0");
        second.push_back(c);
    }
    std::unique_ptr<CameraServer> server2 = lab::ListeningCameras(cams2, second);
    const auto file = dir_ / "fw-7000-7010-7020-7024" / "fwupdate.txt";
    WriteFirmware(file, Words(60));
    // Starts the tool and returns without waiting, unlike Cli, so that two runs can be under way
    // together. The namespace is the only difference; "all" therefore finds a different fleet in
    // each.
    const auto run = [&](const std::string& ns) {
        return std::make_unique<proc::Process>(std::vector<std::string>{
            "ip", "netns", "exec", ns, KESTREL_CLI, "firmware", file.string(), "all", "--parallel",
            "4", "--database", database.Url(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    };
    auto first = run(ws_);
    // Both are started before either is waited for. A Wait between the two would run them one
    // after the other, and they would never write to the record at the same time.
    auto other = run(ws2);
    const Outcome a = first->Wait();
    const Outcome b = other->Wait();
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    EXPECT_EQ(b.status, 0) << b.out << b.err;

    // Read back through the record library and not through the tool's output, so what counts is
    // what the database really holds.
    auto record = kestrel::record::OpenRecord(database.Url());
    const auto runs = record->Runs({});
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
        EXPECT_EQ(r.kind, "firmware");
        EXPECT_EQ(r.ending, "finished");
    }
    const auto results = record->Results({});
    std::vector<std::string> macs;
    for (const auto& r : results) {
        EXPECT_EQ(r.result, "success") << r.mac << ": " << r.message;
        // 60 is the number of words in the file: each was confirmed, and the two runs did not mix
        // their counts.
        EXPECT_EQ(r.confirmed, 60u);
        macs.push_back(r.mac);
    }
    // The two runs finish their cameras in no fixed order, so both lists are sorted before they
    // are compared.
    std::sort(macs.begin(), macs.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
        expected.push_back(MacText(kMacEnds[i]));
        expected.push_back(MacText(static_cast<std::uint8_t>(0x90 + i)));
    }
    std::sort(expected.begin(), expected.end());
    // Equal lists of eight mean that no camera is missing, and that none was recorded twice, which
    // a comparison of sets would not show.
    EXPECT_EQ(macs, expected);
    server2.reset();
}
