// kestrel-cli's search when threads cannot be started: the work goes on with
// the threads it has, and the temporary addresses are gone when it ends. Runs
// the command in a workstation namespace of its own with two adapters on one
// network; needs root.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliCommands.h"
#include "flows/FleetEngine.h"
#include "foundation/StreamMemory.h"
#include "foundation/ThreadStart.h"
#include "sim/VirtualCamera.h"
#include "tests/support/NetLab.h"
#include "tests/support/ScriptedResponder.h"

namespace {

class ThreadLimit {
public:
    explicit ThreadLimit(int starts) { LimitThreadStarts(starts); }
    ~ThreadLimit() { LimitThreadStarts(-1); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;
};

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

class CliThreads : public testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() { InstallStreamMemory(); }
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "needs root and network namespaces";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        peer_ = lab_->Namespace("peer");
        lab_->Veth(ws_, "lan0", peer_, "p0");
        lab_->Veth(ws_, "lan1", peer_, "p1");
        lab_->Ip(ws_, "addr add 192.168.1.10/24 dev lan0");
        lab_->Ip(ws_, "addr add 192.168.1.11/24 dev lan1");
        lab_->Ip(peer_, "addr add 192.168.1.2/24 dev p0");
    }
    void TearDown() override {
        responder_.reset();
        lab_.reset();
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::unique_ptr<lab::ScriptedResponder> responder_;
    std::string ws_;
    std::string peer_;
};

// Three cameras answer the search where nothing answers identification: the
// search would identify them on three threads, and may start none or one.
TEST_P(CliThreads, SearchGoesOnWithTheThreadsItHasAndRemovesItsAddresses) {
    responder_ = std::make_unique<lab::ScriptedResponder>(peer_);
    responder_->SetScript({
        kestrel::sim::DiscoveryReply({0x02, 0x00, 0x00, 0x0D, 0x00, 0x01}, "192.168.1.97"),
        kestrel::sim::DiscoveryReply({0x02, 0x00, 0x00, 0x0D, 0x00, 0x02}, "192.168.1.98"),
        kestrel::sim::DiscoveryReply({0x02, 0x00, 0x00, 0x0D, 0x00, 0x03}, "192.168.1.99"),
    });
    int status = -1;
    std::ostringstream out;
    std::ostringstream err;
    lab::RunIn(ws_, [&] {
        const ThreadLimit limit(GetParam());
        FleetStop stop;
        status = cli::Run({"find", "--temporary-addresses", "--parallel", "40", "--timeout", "100"},
                          out, err, cli::Terminal{}, stop);
    });
    EXPECT_EQ(status, 1) << err.str();
    EXPECT_NE(err.str().find("no cameras found"), std::string::npos) << err.str();
    // Each camera was asked: the ones the missing threads would have taken too.
    for (const char* ip : {"192.168.1.97", "192.168.1.98", "192.168.1.99"}) {
        EXPECT_NE(err.str().find(std::string(" at ") + ip + " answered the search"),
                  std::string::npos)
            << ip << "\n"
            << err.str();
    }
    const std::string addresses = lab_->IpOutput(ws_, "-4 addr show");
    EXPECT_EQ(Count(addresses, ":kestrel"), 0) << addresses;
}

INSTANTIATE_TEST_SUITE_P(Starts, CliThreads, testing::Values(0, 1),
                         [](const auto& p) { return std::to_string(p.param) + "_threads_start"; });

}  // namespace
