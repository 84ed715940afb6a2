// The search passes over scripted discovery results, with virtual cameras on
// loopback addresses answering the identification.
#include "flows/CameraSearch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <system_error>
#include <tuple>

#include "FlowsSupport.h"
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
        client_.SetPort((*first_)[0].tftpPort());
        client_.SetTimeout(kTimeout);
        client_.SetTransferTimeout(kTimeout);
        client_.SetIP("127.0.0.1");
    }

    // (last MAC byte, address, model) of every camera handed over.
    std::vector<std::tuple<int, std::string, std::uint32_t>> Run() {
        std::vector<std::tuple<int, std::string, std::uint32_t>> seen;
        SearchCameras(client_, finder_, observer_, clock_,
                      [&](const KS7000AddrInherit& r, const KS7000ClientInherit1::Camera& info) {
                          seen.emplace_back(r.mac[5], r.IpText().c_str(), info.model);
                      });
        return seen;
    }

    std::unique_ptr<CameraServer> first_;
    std::unique_ptr<CameraServer> rest_;
    KS7000Client client_{1};
    ScriptedFinder finder_;
    RecordingObserver observer_;
    FakeFlowClock clock_;
};

}  // namespace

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
    EXPECT_EQ(seen, (std::vector<std::tuple<int, std::string, std::uint32_t>>{a, b, a, b, a, b}));
    EXPECT_EQ(finder_.searches, 3);
    EXPECT_EQ(finder_.lastAttempts, 256u);
    EXPECT_EQ(finder_.lastTimeout, 1u);
    // Three attempts per pass for the camera that never answers the identification.
    EXPECT_EQ(IdentifyStarts((*rest_)[1]), 9);
    // The 7050 of unknown version is reported, once per pass, and skipped.
    EXPECT_EQ(observer_.errors, (std::vector<std::string>(3, "Version of camera is unknown")));
    EXPECT_EQ(IdentifyStarts((*rest_)[0]), 3);
    EXPECT_STREQ(client_.GetIP().c_str(), "127.0.0.1");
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
    EXPECT_STREQ(client_.GetIP().c_str(), "127.0.0.1");
}

TEST_F(SearchFixture, NoCameraNoIdentification) {
    const auto seen = Run();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(observer_.errors.empty());
    EXPECT_EQ(IdentifyStarts((*first_)[0]), 0);
}

TEST_F(SearchFixture, TheAddressIsRestoredWhenTheCallerFails) {
    finder_.records.insert(Record(Address(2), 0x30));
    EXPECT_THROW(SearchCameras(client_, finder_, observer_, clock_,
                               [](const KS7000AddrInherit&, const KS7000ClientInherit1::Camera&) {
                                   throw std::runtime_error("full");
                               }),
                 std::runtime_error);
    EXPECT_STREQ(client_.GetIP().c_str(), "127.0.0.1");
}
