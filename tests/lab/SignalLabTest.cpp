// The window and kestrel-cli, stopped by SIGTERM, SIGINT or SIGHUP while
// their temporary addresses are up, remove them before they end. Runs in a
// workstation namespace of its own with two adapters on one network; needs
// root.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualCamera.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/ScriptedResponder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A program that cannot be started becomes a null pointer here, so the caller can record a failure
// and return instead of letting the exception unwind the test.
std::unique_ptr<proc::Process> Spawn(const std::vector<std::string>& argv) {
    try {
        return std::make_unique<proc::Process>(argv);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

class SignalLab : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            // The skip leaves SetUp before anything is made. TearDown still runs: resetting null
            // pointers does nothing, and the empty dir_ keeps it from calling remove_all.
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
        // The process id and the signal number make the name distinct, so instances running side
        // by side for different signals do not share settings or probe output.
        dir_ = fs::temp_directory_path() / ("kestrel-signal-lab-" + std::to_string(::getpid()) +
                                            "-" + std::to_string(GetParam()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The responder was made for a namespace of the lab, so it goes before the lab does.
        responder_.reset();
        lab_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }

    // Counts by label text. The fixed addresses from SetUp carry no such label, so the count
    // starts at 0 and must be back at 0 once the program has ended.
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
        const auto child = Spawn(argv);
        // gtest's ASSERT macros need a function returning void. This one returns a duration, so it
        // records the failure and leaves by hand.
        EXPECT_TRUE(child);
        if (!child) {
            return {};
        }
        bool up = false;
        // Up to 300 rounds with pauses of 50 ms give the program at least 15 s. The awaited count
        // of 2 matches the two adapters of the workstation.
        for (int i = 0; i < 300 && !up; ++i) {
            up = Labelled() == 2;
            if (!up) {
                std::this_thread::sleep_for(50ms);
            }
        }
        EXPECT_TRUE(up) << lab_->IpOutput(ws_, "-4 addr show");
        child->Signal(GetParam());
        const auto sent = Clock::now();
        const proc::Outcome o =
            child->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        EXPECT_FALSE(o.timedOut) << "did not end";
        const auto took = Clock::now() - sent;
        // Left to their default action, these signals would kill the process and show here as a
        // nonzero number. Zero means the program caught the signal and exited by itself. Both "ip
        // netns exec" and "env" replace themselves with the program, so the signal reaches it
        // directly.
        EXPECT_EQ(o.signal, 0) << "ended by signal " << o.signal;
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
    // Qt searches the "generic" directory below QT_PLUGIN_PATH for the plugin that
    // QT_QPA_GENERIC_PLUGINS names, so the copy has to lie in exactly this place.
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
