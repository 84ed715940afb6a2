// The search passes over scripted discovery results, with virtual cameras on
// loopback addresses answering the identification.
#include "flows/FleetSearch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <system_error>
#include <tuple>

#include "FlowsSupport.h"
#include "flows/Identify.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"

using namespace flowtest;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::TextForm;

namespace {

// Plays the broadcast discovery: the same records every pass, or a failure.
class ScriptedFinder : public CameraFinder {
public:
    unsigned Search(unsigned attempts, unsigned timeoutMs) override {
        ++searches;
        lastAttempts = attempts;
        lastTimeout = timeoutMs;
        if (fail) {
            fail(searches);
        }
        found_ = records;
        return static_cast<unsigned>(found_.size());
    }
    const SetCamera::Found& Cameras() const override { return found_; }

    SetCamera::Found records;
    std::function<void(int pass)> fail;
    int searches = 0;
    unsigned lastAttempts = 0;
    unsigned lastTimeout = 0;

private:
    SetCamera::Found found_;
};

KS7000AddrInherit Record(const std::string& ip, std::uint8_t macEnd) {
    KS7000AddrInherit r;
    unsigned a, b, c, d;
    std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    const std::uint8_t bytes[4] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c),
                                   std::uint8_t(d)};
    std::copy(bytes, bytes + 4, r.ip);
    const std::uint8_t mac[6] = {0x02, 0x00, 0x00, 0x0B, 0xC2, macEnd};
    std::copy(mac, mac + 6, r.mac);
    return r;
}

// Loopback addresses of this process, so parallel tests do not meet.
std::string Address(int host) {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(host);
}

// The search's own clients: one per worker at most.
constexpr int kMostClients = static_cast<int>(kSearchAtOnce);

// Four cameras sharing one port on four loopback addresses, as cameras share
// port 69 on a segment. Host 2 and 5 are 7010s, host 3 a 7050 whose version
// reads 0, host 4 answers the discovery but never the identification.
class SearchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        InstallStreamMemory();
        for (int tries = 0; tries < 5 && !rest_; ++tries) {
            first_ = std::make_unique<CameraServer>(Loopback(Address(2), 0, 0x30));
            const std::uint16_t port = (*first_)[0].tftpPort();
            auto broken = Loopback(Address(3), port, 0x10, 7050);
            broken.version = 0;
            auto silent = Loopback(Address(4), port, 0x20);
            silent.textForm = TextForm::Error;
            try {
                rest_ = std::make_unique<CameraServer>(
                    std::vector<CameraConfig>{broken, silent, Loopback(Address(5), port, 0x40)});
            } catch (const std::system_error&) {
                first_.reset();  // the port is taken on another address: draw again
            }
        }
        ASSERT_TRUE(rest_);
        (*rest_)[1].failNext("reg_get", 1000);
        const std::uint16_t port = (*first_)[0].tftpPort();
        makeClient_ = [this, port] {
            ++clientsMade_;
            return MakeCameraClient(port, kTimeout);
        };
        limits_.clock = &clock_;
    }

    // (last MAC byte, address, model) of every camera handed over.
    std::vector<std::tuple<int, std::string, std::uint32_t>> Run() {
        std::vector<std::tuple<int, std::string, std::uint32_t>> seen;
        result_ = SearchFleet(
            finder_, makeClient_, 1, observer_, nullptr,
            [&](const FoundCamera& found) {
                seen.emplace_back(found.record.mac[5], found.record.IpText().c_str(),
                                  found.info.model);
            },
            limits_);
        return seen;
    }

    std::unique_ptr<CameraServer> first_;
    std::unique_ptr<CameraServer> rest_;
    ClientFactory makeClient_;
    std::atomic<int> clientsMade_{0};
    SearchLimits limits_;
    SearchResult result_;
    ScriptedFinder finder_;
    RecordingObserver observer_;
    FakeFlowClock clock_;
};

}  // namespace

// Each answering camera is handed over once, when its first pass ends; a
// camera that stays silent gets its attempts in the first pass and a single
// one in the next.
TEST_F(SearchFixture, ThreePassesHandOverTheAnsweringCamerasInMacOrder) {
    for (int host : {5, 4, 3, 2}) {
        finder_.records.insert(Record(Address(host), host == 2   ? 0x30
                                                     : host == 3 ? 0x10
                                                     : host == 4 ? 0x20
                                                                 : 0x40));
    }

    const auto seen = Run();

    const std::tuple<int, std::string, std::uint32_t> a{0x30, Address(2), 7010};
    const std::tuple<int, std::string, std::uint32_t> b{0x40, Address(5), 7010};
    EXPECT_EQ(seen, (std::vector<std::tuple<int, std::string, std::uint32_t>>{a, b}));
    EXPECT_EQ(finder_.searches, 3);
    EXPECT_EQ(finder_.lastAttempts, 256u);
    EXPECT_EQ(finder_.lastTimeout, 1u);
    // Three attempts in the first pass for the camera that never answers the
    // identification, one in the second, none after.
    EXPECT_EQ(IdentifyStarts((*rest_)[1]), kSearchIdentifyAttempts + 1);
    // The 7050 of unknown version is reported each time it is asked, and skipped.
    EXPECT_EQ(observer_.errors, (std::vector<std::string>(2, "Version of camera is unknown")));
    EXPECT_EQ(IdentifyStarts((*rest_)[0]), 2);
    EXPECT_EQ(result_.cameras.size(), 2u);
    EXPECT_EQ(result_.silent.size(), 2u);
    EXPECT_LE(clientsMade_.load(), kMostClients);
}

TEST_F(SearchFixture, AFailedDiscoveryEndsOnlyItsPass) {
    finder_.records.insert(Record(Address(2), 0x30));
    finder_.fail = [](int pass) {
        if (pass == 1) {
            throw GIdEBroadcast("no interface to broadcast on");
        }
        if (pass == 2) {
            throw Exception("adapters unreadable");
        }
    };

    const auto seen = Run();

    EXPECT_EQ(seen.size(), 1u);
    ASSERT_EQ(observer_.errors.size(), 2u);
    EXPECT_EQ(observer_.errors[0], "no interface to broadcast on");
    EXPECT_EQ(observer_.errors[1], "adapters unreadable");
    EXPECT_LE(clientsMade_.load(), kMostClients);
}

TEST_F(SearchFixture, NoCameraNoIdentification) {
    const auto seen = Run();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(observer_.errors.empty());
    EXPECT_EQ(IdentifyStarts((*first_)[0]), 0);
}

// A caller that fails on a camera handed over ends the search with its
// failure, after the pass's identifications ended.
TEST_F(SearchFixture, TheCallersFailureLeavesTheSearch) {
    finder_.records.insert(Record(Address(2), 0x30));
    EXPECT_THROW(SearchFleet(
                     finder_, makeClient_, 1, observer_, nullptr,
                     [](const FoundCamera&) { throw std::runtime_error("full"); }, limits_),
                 std::runtime_error);
    EXPECT_EQ(finder_.searches, 1);
    EXPECT_LE(clientsMade_.load(), kMostClients);
}
