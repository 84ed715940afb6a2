// The window given CAP_NET_ADMIN by a file capability, started by an ordinary
// user with a plugin folder of that user's own: the plugin Qt loads must find
// no capability left. Runs in a namespace of its own; needs root.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Serves as both user and group id. Being numeric, it needs no account name on the machine, and as
// text it can be joined into the shell commands.
constexpr char kUser[] = "65534";

// The command goes through `sh`, so it is split at spaces and may use &&. Error output is merged
// into the result for the failure messages. The limit of 90 seconds outlasts the 60 in AsUser(),
// so a hanging window is killed there first.
std::string Shell(const std::string& command, int& status) {
    proc::Options options;
    options.limit = std::chrono::seconds(90);
    options.mergeErr = true;
    const proc::Outcome o = proc::Run({"sh", "-c", command}, options);
    status = o.status;
    return o.out;
}

// "CapEff" -> "0000000000001000", from lines as /proc/<pid>/status has them.
std::map<std::string, std::string> CapSets(const std::string& text) {
    std::map<std::string, std::string> sets;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // For "CapEff:\t0000000000001000" the colon is at 6: the name is the text before it, and
        // the value loses its leading tab. Other lines of the probe's record, such as "label: ..."
        // and "end", fail the "Cap" test.
        const auto colon = line.find(':');
        if (line.rfind("Cap", 0) == 0 && colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            sets[line.substr(0, colon)] = value;
        }
    }
    return sets;
}

// Each test gets a fresh folder and namespace, so a capability set on one test's copy of the
// window is not there in the next.
class RightsLab : public testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is created; a skip or failed assertion in SetUp() also keeps the
        // test body from running.
        if (!lab::NetLab::Available() || !proc::HaveTool("setcap") || !proc::HaveTool("setpriv")) {
            GTEST_SKIP() << "needs root, network namespaces, setcap and setpriv";
        }
        // The user must reach the folder, whatever TMPDIR's own modes are.
        tmp_.emplace("kestrel-rights", TempDir::Reach::OtherUsers);
        dir_ = tmp_->Path();
        // Qt looks for generic plugins in the subfolder "generic" of each plugin path.
        fs::create_directories(dir_ / "plugins" / "generic");
        fs::create_directories(dir_ / "home");
        // A copy, so that setcap changes this file and not the built program.
        fs::copy_file(WINDOW, dir_ / "kestrel");
        fs::copy_file(PROBE_PLUGIN,
                      dir_ / "plugins" / "generic" / fs::path(PROBE_PLUGIN).filename());
        // The user's own folders.
        const std::string owner = std::string(kUser) + ":" + kUser;
        int status = 0;
        // Only the home and plugin folders change owner; the program stays with root. The capital
        // X opens folders for everyone but makes no plain file executable.
        Shell("chown -R " + owner + " " + (dir_ / "home").string() + " " +
                  (dir_ / "plugins").string() + " && chmod -R a+rX " + dir_.string(),
              status);
        ASSERT_EQ(status, 0);
        ns_ = netLab_.Namespace("rights");
    }

    // Runs `program args` as the unprivileged user inside the namespace.
    std::string AsUser(const std::string& program, const std::string& environment, int& status) {
        // The order matters: entering the namespace takes root, so setpriv comes after it. Leaving
        // user 0 clears the capabilities held so far, so what the program has afterwards can only
        // come from its file. `env -i` then drops the variables of the test run, leaving those
        // named here; without PATH, the program needs its full path.
        return Shell(
            "timeout -s KILL 60 ip netns exec " + ns_ + " setpriv --reuid=" + kUser +
                " --regid=" + kUser + " --clear-groups env -i HOME=" + (dir_ / "home").string() +
                " XDG_CONFIG_HOME=" + (dir_ / "home").string() + " " + environment + " " + program,
            status);
    }

    std::string SetCap(const fs::path& file) {
        int status = 0;
        const std::string out = Shell("setcap cap_net_admin+ep " + file.string(), status);
        // Empty means success. The added words keep a failure from looking like one when setcap
        // prints nothing.
        return status == 0 ? std::string() : out + " (setcap failed)";
    }

    lab::NetLab netLab_;
    std::string ns_;
    // Optional, because the folder is made in SetUp() only once the needed tools are known to be
    // there.
    std::optional<TempDir> tmp_;
    fs::path dir_;
};

TEST_F(RightsLab, FileCapabilityReachesAnOrdinaryProgram) {
    // Shows that this setup does grant the right, so the window's result below
    // is its own doing.
    fs::copy_file("/bin/cat", dir_ / "cat");
    ASSERT_EQ(SetCap(dir_ / "cat"), "");
    int status = 0;
    const std::string out = AsUser((dir_ / "cat").string() + " /proc/self/status", "", status);
    ASSERT_EQ(status, 0) << out;
    const auto sets = CapSets(out);
    // CAP_NET_ADMIN is capability 12, and bit 12 alone is 0x1000.
    EXPECT_EQ(sets.at("CapEff"), "0000000000001000") << out;
    EXPECT_EQ(sets.at("CapPrm"), "0000000000001000") << out;
}

TEST_F(RightsLab, WindowDropsEveryRightBeforeQtLoadsAPlugin) {
    ASSERT_EQ(SetCap(dir_ / "kestrel"), "");
    // In the user's home folder, because the plugin writes it with the rights of that user.
    const fs::path record = dir_ / "home" / "caps.txt";
    int status = 0;
    const std::string out =
        AsUser((dir_ / "kestrel").string(),
               "QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=" + (dir_ / "plugins").string() +
                   " QT_QPA_GENERIC_PLUGINS=kestrelcapprobe"
                   " KESTREL_CAPPROBE_OUT=" +
                   record.string(),
               status);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    const std::string seen = text.str();
    // The plugin writes "end" after the last label, so its presence shows that the record is
    // complete.
    ASSERT_NE(seen.find("end\n"), std::string::npos) << "window output: " << out << "\n" << seen;
    const auto sets = CapSets(seen);
    // CapBnd is left out: it limits what a process could still gain and grants nothing itself.
    for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        // Asserted first because at() throws on a missing name, which would hide the recorded
        // text.
        ASSERT_EQ(sets.count(set), 1u) << set << "\n" << seen;
        EXPECT_EQ(sets.at(set), "0000000000000000") << set << "\n" << seen;
    }
    // Said once, in the status line.
    const std::string note = "Network rights of the program file dropped";
    const auto first = seen.find(note);
    EXPECT_NE(first, std::string::npos) << seen;
    // The search resumes one character after the first hit, so it finds only a second one.
    EXPECT_EQ(seen.find(note, first + 1), std::string::npos) << seen;
}

TEST_F(RightsLab, WindowWithoutRightsSaysNothing) {
    const fs::path record = dir_ / "home" / "caps.txt";
    int status = 0;
    const std::string out =
        AsUser((dir_ / "kestrel").string(),
               "QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=" + (dir_ / "plugins").string() +
                   " QT_QPA_GENERIC_PLUGINS=kestrelcapprobe"
                   " KESTREL_CAPPROBE_OUT=" +
                   record.string(),
               status);
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    const std::string seen = text.str();
    // Needed before the next check, which an empty or cut-off record would also pass.
    ASSERT_NE(seen.find("end\n"), std::string::npos) << "window output: " << out << "\n" << seen;
    // A shorter text than the full note, so a differently worded ending would be caught too.
    EXPECT_EQ(seen.find("Network rights"), std::string::npos) << seen;
}

}  // namespace
