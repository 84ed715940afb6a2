// The window and kestrel-cli, stopped by SIGTERM, SIGINT or SIGHUP while
// their temporary addresses are up, remove them before they end. Runs in a
// workstation namespace of its own with two adapters on one network; needs
// root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualCamera.h"
#include "tests/support/NetLab.h"
#include "tests/support/ScriptedResponder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> raw;
    for (auto& a : copy) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for the child at most `limit`; kills it past that. True when it ended by itself.
bool AwaitExit(pid_t pid, Clock::duration limit, int& status) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

class SignalLab : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "needs root and network namespaces";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        const std::string peer = lab_->Namespace("peer");
        lab_->Veth(ws_, "lan0", peer, "p0");
        lab_->Veth(ws_, "lan1", peer, "p1");
        lab_->Ip(ws_, "addr add 192.168.1.10/24 dev lan0");
        lab_->Ip(ws_, "addr add 192.168.1.11/24 dev lan1");
        lab_->Ip(peer, "addr add 192.168.1.2/24 dev p0");
        peer_ = peer;
        dir_ = fs::temp_directory_path() / ("kestrel-signal-lab-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(GetParam()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        responder_.reset();
        lab_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    int Labelled() { return Count(lab_->IpOutput(ws_, "-4 addr show"), ":kestrel"); }

    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    // Starts the program, waits until it has added its addresses, sends the
    // signal; returns how long it took to end after it.
    Clock::duration StopWhileAddressesAreUp(const std::vector<std::string>& argv,
                                            Clock::duration limit) {
        const pid_t pid = Spawn(argv);
        EXPECT_GT(pid, 0);
        if (pid <= 0) {
            return {};
        }
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            up = Labelled() == 2;
            if (!up) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(up) << lab_->IpOutput(ws_, "-4 addr show");
        ::kill(pid, GetParam());
        const auto sent = Clock::now();
        int status = 0;
        EXPECT_TRUE(AwaitExit(pid, limit, status)) << "did not end";
        const auto took = Clock::now() - sent;
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        return took;
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::unique_ptr<lab::ScriptedResponder> responder_;
    std::string ws_;
    std::string peer_;
    fs::path dir_;
};

TEST_P(SignalLab, CliRemovesItsAddressesAndEndsWithinAboutASecond) {
    // A reply that names an address where nothing answers: identifying it
    // would take 15 s.
    responder_ = std::make_unique<lab::ScriptedResponder>(peer_);
    responder_->SetScript(
        {kestrel::sim::DiscoveryReply({0x02, 0x00, 0x00, 0x0D, 0x00, 0x01}, "192.168.1.99")});
    const auto took = StopWhileAddressesAreUp({"ip", "netns", "exec", ws_, KESTREL_CLI, "find",
                                               "--temporary-addresses", "--timeout", "5000"},
                                              20s);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(Labelled(), 0) << lab_->IpOutput(ws_, "-4 addr show");
}

TEST_P(SignalLab, WindowRemovesItsAddresses) {
    fs::create_directories(dir_ / "plugins" / "generic");
    fs::copy_file(PROBE_PLUGIN, dir_ / "plugins" / "generic" / fs::path(PROBE_PLUGIN).filename());
    StopWhileAddressesAreUp(
        {"ip", "netns", "exec", ws_, "env", "QT_QPA_PLATFORM=offscreen",
         "XDG_CONFIG_HOME=" + dir_.string(), "QT_PLUGIN_PATH=" + (dir_ / "plugins").string(),
         "QT_QPA_GENERIC_PLUGINS=kestrelcapprobe", "KESTREL_PROBE_CLICK=Find Cameras",
         "KESTREL_CAPPROBE_OUT=" + (dir_ / "probe.txt").string(), WINDOW},
        60s);
    EXPECT_EQ(Labelled(), 0) << lab_->IpOutput(ws_, "-4 addr show");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalLab, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
