// The lab script: virtual cameras in namespaces, reached from the workstation namespace.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

struct Outcome {
    int status = -1;  // exit code, or 128 + signal
    std::string out;
};

// The trailing "x" closes the number: process 12 gives "kl12x", which is no prefix of "kl123x", so
// one run is not mistaken for another whose id begins with the same digits.
std::string Prefix(pid_t pid) {
    return "kl" + std::to_string(pid) + "x";
}

std::vector<std::string> Namespaces(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(proc::Run({"ip", "netns", "list"}).out);
    // `ip netns list` may print an id after the name, so the lines are compared by their start and
    // kept whole; callers only ask whether the result is empty.
    for (std::string s; std::getline(lines, s);) {
        if (s.starts_with(prefix)) {
            out.push_back(s);
        }
    }
    return out;
}

// One run of the lab script with its command.
class Lab {
public:
    // The script's own process id is what Prefix() turns into the start of the namespace names, so
    // pid() also serves to find what this run created.
    explicit Lab(const std::vector<std::string>& args) : script_(lab::NetLab::Script(args)) {}

    pid_t pid() const { return script_.Pid(); }

    // The next line of output, with its newline; empty at the end.
    std::string ReadLine() {
        std::string line;
        // The newline is put back so that an empty line ("\n") differs from no line at all ("").
        // Callers that want the bare text drop the last character.
        return script_.ReadLine(line, std::chrono::seconds(120)) ? line + "\n" : std::string();
    }

    Outcome Finish() {
        // Holds only what ReadLine() has not taken already: a test that reads the $LAB_DIR line
        // first finds just the rest of the output here.
        const proc::Outcome o = script_.Wait();
        return Outcome{o.status, o.out};
    }

private:
    proc::Process script_;
};

bool Usable() {
    return lab::NetLab::Available();
}

// A set, because cameras may reply in any order. Equal lines count once and empty ones are
// dropped.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

// Cameras of one lab run: they carry its scratch directory on their command line.
int CamerasRunning(const std::string& dir) {
    int n = 0;
    // With the error code, a /proc that cannot be opened gives an empty walk instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        // Entries that are no process, or whose process has just ended, fail to open and yield an
        // empty string, which matches nothing. The arguments are separated by zero bytes, so the
        // file is read whole rather than as text lines.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Both parts are needed: the program name alone would count cameras of other labs, the
        // directory alone any other process that names it.
        if (cmdline.find("kestrel-camsim") != std::string::npos &&
            cmdline.find(dir) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// What every lab run must leave: no namespace, no scratch directory, no camera process.
void ExpectNothingLeft(pid_t pid, const std::string& dir) {
    EXPECT_TRUE(Namespaces(Prefix(pid)).empty());
    // An empty name must stop here: find("") matches every string, so CamerasRunning("") would
    // count the cameras of all labs on the machine.
    if (dir.empty()) {
        return;
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_EQ(CamerasRunning(dir), 0);
}

}  // namespace

TEST(Lab, EveryCameraAnswersTheBroadcastProbeOnce) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // The first two cameras get MAC addresses made from segment and position (…:01:01, …:01:02).
    // The third brings its own MAC but still takes its IP address by position, 10.71.1.13. The
    // directory is echoed before the probe runs so that it can be read off as the first line.
    Lab lab({"--camera", "model=7020", "--camera", "model=7050", "--camera",
             "mac=02:00:00:aa:bb:cc", "--", "sh", "-c", "echo $LAB_DIR; python3 " PROBE_SCRIPT});
    auto dir = lab.ReadLine();
    dir.pop_back();
    auto pid = lab.pid();
    auto o = lab.Finish();
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(Lines(o.out), (std::set<std::string>{
                                "eth0 02:4b:53:00:01:01 10.71.1.11 10.71.1.11",
                                "eth0 02:4b:53:00:01:02 10.71.1.12 10.71.1.12",
                                "eth0 02:00:00:aa:bb:cc 10.71.1.13 10.71.1.13",
                            }));
    ExpectNothingLeft(pid, dir);
}

TEST(Lab, TwoSegmentsReachTheirOwnCameras) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    const TempDir dir("kestrel-lab-fleet");
    const std::string fleet = dir.File("fleet.txt");
    {
        // The inner block closes the stream, so the fleet file is written out before the lab
        // script opens it.
        std::ofstream out(fleet);
        out << "# one camera on the first segment, two on the second\n"
               "segment=1 model=7010\n"
               "segment=2 model=7020\n"
               "\n"
               "segment=2 model=7050\n";
    }
    Lab lab({"--two-segments", "--fleet", fleet, "--", "python3", PROBE_SCRIPT});
    auto o = lab.Finish();
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(Lines(o.out), (std::set<std::string>{
                                "eth0 02:4b:53:00:01:01 10.71.1.11 10.71.1.11",
                                "eth1 02:4b:53:00:02:02 10.71.2.12 10.71.2.12",
                                "eth1 02:4b:53:00:02:03 10.71.2.13 10.71.2.13",
                            }));
}

TEST(Lab, WorkstationAddressesCanBeChosen) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // both interfaces in one network, as before a search that needs temporary addresses
    Lab lab({"--two-segments", "--ws-addrs", "192.168.1.5/24 192.168.1.6/24", "--camera",
             "ip=192.168.1.20", "--camera", "ip=192.168.1.21", "--", "sh", "-c",
             "ip -o -4 addr show dev eth1 | awk '{print $4}'; python3 " PROBE_SCRIPT});
    auto o = lab.Finish();
    ASSERT_EQ(o.status, 0) << o.out;
    // The cameras name no segment and are dealt out in turn, the first to eth0 and the second to
    // eth1. The line from `ip addr` shows that the second workstation address went to eth1.
    EXPECT_EQ(Lines(o.out), (std::set<std::string>{
                                "192.168.1.6/24",
                                "eth0 02:4b:53:00:01:01 192.168.1.20 192.168.1.20",
                                "eth1 02:4b:53:00:02:02 192.168.1.21 192.168.1.21",
                            }));
}

TEST(Lab, CommandsReachPort69AndPort80OfACamera) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // %3F keeps the question mark inside the TFTP file name, and the single quotes keep the shell
    // from ending the command at a semicolon. Port 69 and port 80 are the defaults of the two URL
    // schemes.
    Lab lab({"--camera", "model=7040", "--", "sh", "-c",
             "curl -s --max-time 10 --tftp-blksize 1450 "
             "'tftp://10.71.1.11/getreg%3Fpage=3;reg=122;' | od -An -tx1; "
             "curl -s --max-time 10 http://10.71.1.11/get?model; echo"});
    auto o = lab.Finish();
    ASSERT_EQ(o.status, 0) << o.out;
    // The register arrives high byte first: 0x1b80 is 27 * 256 + 128 = 7040. The requests run one
    // after the other, so the whole text can be compared in order.
    EXPECT_EQ(o.out, " 1b 80\nKS7040\n");  // 7040
}

TEST(Lab, FailingCommandKeepsItsStatusAndCleansUp) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    Lab lab({"--", "sh", "-c", "echo $LAB_DIR; exit 7"});
    auto dir = lab.ReadLine();
    dir.pop_back();
    auto pid = lab.pid();
    auto o = lab.Finish();
    EXPECT_EQ(o.status, 7);
    ExpectNothingLeft(pid, dir);
}

TEST(Lab, InterruptRemovesEverything) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // Each signal gets a lab of its own. `exec` puts sleep in the place of the shell, so no shell
    // stays between the script and the sleeping command.
    for (int sig : {SIGINT, SIGTERM}) {
        Lab lab({"--", "sh", "-c", "echo $LAB_DIR; exec sleep 60"});
        auto dir = lab.ReadLine();  // the lab is up once the command runs
        // Without a first line there is no directory to check, and pop_back() on an empty string
        // is undefined.
        ASSERT_FALSE(dir.empty());
        dir.pop_back();
        // Seeing the namespaces and cameras while the lab is up gives the later check its meaning:
        // they are gone because they were removed. A lab with no --camera starts two.
        EXPECT_FALSE(Namespaces(Prefix(lab.pid())).empty());
        EXPECT_EQ(CamerasRunning(dir), 2);
        auto pid = lab.pid();
        ::kill(pid, sig);
        auto o = lab.Finish();
        // 130 for SIGINT (2) and 143 for SIGTERM (15).
        EXPECT_EQ(o.status, 128 + sig);
        ExpectNothingLeft(pid, dir);
    }
}

TEST(Lab, CameraThatCannotStartFailsTheLab) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // `true` would end with 0, so a nonzero status has to come from the lab itself. The command
    // prints no directory, which leaves only the namespaces to check.
    Lab lab({"--camera", "model=7010 blocksize=1234", "--", "true"});
    auto pid = lab.pid();
    auto o = lab.Finish();
    EXPECT_NE(o.status, 0);
    ExpectNothingLeft(pid, "");
}
