// The camera search on real links: a workstation namespace joined through
// bridges to camera namespaces running virtual cameras.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/SetCamera.h"
#include "foundation/GException.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/LabCameras.h"
#include "tests/support/NetLab.h"
#include "tests/support/ScriptedResponder.h"

namespace {

using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::Mac;
using lab::Bytes;

// Runs SetCamera::Search in a workstation namespace and checks which cameras it reports, in what
// order and when it stops. Each test first builds segments, then puts virtual cameras, a scripted
// responder or a flooding sender on them, and searches last, since the answering side must be
// there when the probe goes out. Replies come back over the bridges into the finder, whose set of
// cameras and counters the tests read afterwards. The tests are skipped where namespaces are not
// available.
constexpr unsigned kTimeoutMs = 1000;

// Only the last byte varies, so it alone decides the set order and is enough for Summary to tell
// cameras apart.
Mac MacEnding(std::uint8_t last) {
    return Mac{0x02, 0x00, 0x00, 0x0B, 0xC2, last};
}

// A MAC address and an IP address of their own for camera n.
Bytes NumberedReply(unsigned n) {
    // The low 24 bits of n go into both addresses, so they stay distinct up to 16,777,215, well
    // above what Flood sends. For n = 300 the MAC ends in 00 01 2C and the address is 10.0.1.44.
    const Mac mac{0x02,
                  0x4B,
                  0x00,
                  static_cast<std::uint8_t>(n >> 16),
                  static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n)};
    return kestrel::sim::DiscoveryReply(mac, "10." + std::to_string((n >> 16) & 0xFF) + "." +
                                                 std::to_string((n >> 8) & 0xFF) + "." +
                                                 std::to_string(n & 0xFF));
}

// Answers the first probe on port 69 of its namespace with distinct replies,
// one after the other, until stopped (or after a few million).
class Flood {
public:
    explicit Flood(const std::string& ns) {
        lab::RunIn(ns, [this] {
            // A socket stays in the network namespace it was created in, so only its creation and
            // bind need RunIn; the sending thread can use it from outside.
            socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(69);
            ASSERT_GE(socket_, 0);
            ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        });
        // Started last, because Serve reads socket_ without a lock and nothing changes it
        // afterwards.
        thread_ = std::thread([this] { Serve(); });
    }
    // Stopping first joins the thread, so the descriptor is not closed while Serve still uses it.
    ~Flood() {
        Stop();
        ::close(socket_);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Waits for the sender, so that Sent() counts every datagram it sent.
    void Stop() {
        stop_ = true;
        // After the first join the thread is no longer joinable, so a test may call Stop itself
        // and the destructor may call it again.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    unsigned Sent() const { return sent_; }

private:
    void Serve() {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        std::uint8_t probe[64];
        bool probed = false;
        for (int i = 0; i < 300 && !stop_ && !probed; ++i) {  // at most 30 s for the probe
            // The short wait of 100 ms lets the loop notice stop_ soon even if no probe ever
            // comes.
            pollfd entry{socket_, POLLIN, 0};
            probed = poll(&entry, 1, 100) == 1 &&
                     recvfrom(socket_, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&from),
                              &length) > 0;
        }
        if (!probed) {
            return;
        }
        for (unsigned n = 1; n <= 4'000'000 && !stop_; ++n) {
            const Bytes reply = NumberedReply(n);
            if (sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       sizeof from) > 0) {
                // Counts what the socket accepted for sending; the receiver may drop some of it,
                // so this can exceed what the search reads.
                ++sent_;
            }
        }
    }

    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> sent_{0};
    std::thread thread_;
};

// (last MAC byte, IP text) of each found camera, in set order.
std::vector<std::pair<int, std::string>> Summary(const SetCamera& finder) {
    std::vector<std::pair<int, std::string>> out;
    for (const KS7000AddrInherit& record : finder.Cameras()) {
        // Takes only the last MAC byte, so a test that cares about the other five must compare
        // them itself.
        out.emplace_back(record.mac[5], std::string(record.IpText().c_str()));
    }
    return out;
}

class DiscoveryLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            // Skipping in SetUp also keeps the test body from running, so no test meets a null
            // lab_.
            GTEST_SKIP() << "network namespaces need root";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        hub_ = lab_->Namespace("hub");
    }

    // Segment k: bridge "br<k>" in the hub, workstation interface "ws<k>" with 10.<k>.0.1/24.
    void Segment(int k) {
        const std::string n = std::to_string(k);
        lab_->Bridge(hub_, "br" + n);
        // The workstation end keeps the IP address, while the hub end becomes a bridge port.
        // Camera hosts join the same bridge, so a broadcast from the workstation reaches all hosts
        // of the segment.
        lab_->Veth(ws_, "ws" + n, hub_, "up" + n);
        lab_->Attach(hub_, "up" + n, "br" + n);
        lab_->Ip(ws_, "addr add 10." + n + ".0.1/24 dev ws" + n);
    }

    // A camera namespace on segment k holding the given host numbers of 10.<k>.0.0/24.
    std::string Host(int k, std::vector<int> hosts) {
        const std::string n = std::to_string(k);
        // The counter runs across all segments, because every camera port lies in the one hub
        // namespace and needs a name of its own there. The second host gets port c2 and namespace
        // cam2, whichever segment it is on.
        const std::string port = "c" + std::to_string(++hostCount_);
        std::string ns = lab_->Namespace("cam" + std::to_string(hostCount_));
        lab_->Veth(ns, "eth0", hub_, port);
        lab_->Attach(hub_, port, "br" + n);
        // Several host numbers put several addresses on one eth0, which lets one host play several
        // cameras.
        for (int host : hosts) {
            lab_->Ip(ns, "addr add 10." + n + ".0." + std::to_string(host) + "/24 dev eth0");
        }
        return ns;
    }

    // Every address in cams must already have been given to ns by Host. The position in cams is
    // the index later passed to camera().
    std::unique_ptr<CameraServer> Cameras(const std::string& ns,
                                          const std::vector<std::pair<std::string, Mac>>& cams) {
        std::vector<CameraConfig> configs;
        for (const auto& [ip, mac] : cams) {
            configs.push_back(vcam::CameraBuilder().At(ip).Mac(mac).NoWeb());
        }
        return lab::ListeningCameras(ns, configs);
    }

    unsigned Search(SetCamera& finder, unsigned attempts) {
        unsigned found = 0;
        // The search has to run inside the workstation namespace to see its interfaces and routes
        // rather than those of the machine running the test.
        lab::RunIn(ws_, [&] { found = finder.Search(attempts, kTimeoutMs); });
        return found;
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::string ws_;
    std::string hub_;
    int hostCount_ = 0;
};

TEST_F(DiscoveryLab, CamerasOfOneSegmentAreFoundInMacOrder) {
    Segment(1);
    auto a = Cameras(Host(1, {11}), {{"10.1.0.11", MacEnding(0x30)}});
    auto b = Cameras(Host(1, {12}), {{"10.1.0.12", MacEnding(0x10)}});
    // One host playing two cameras answers in descending MAC order.
    auto c = Cameras(Host(1, {13, 14}),
                     {{"10.1.0.13", MacEnding(0x40)}, {"10.1.0.14", MacEnding(0x20)}});

    SetCamera finder;
    EXPECT_EQ(Search(finder, 5), 4u);
    EXPECT_EQ(
        Summary(finder),
        (std::vector<std::pair<int, std::string>>{
            {0x10, "10.1.0.12"}, {0x20, "10.1.0.14"}, {0x30, "10.1.0.11"}, {0x40, "10.1.0.13"}}));
    // Five attempts still mean a single probe: attempts limit how long the search listens, not how
    // often it asks.
    EXPECT_EQ(a->camera().probes(), 1u);
    EXPECT_EQ(c->camera(1).probes(), 1u);
    // Summary shows one byte only, so the whole MAC of the first record is compared here.
    EXPECT_EQ(Bytes(finder.Cameras().begin()->mac, finder.Cameras().begin()->mac + 6),
              Bytes({0x02, 0x00, 0x00, 0x0B, 0xC2, 0x10}));
}

TEST_F(DiscoveryLab, CamerasOnTwoSegmentsAreAllFound) {
    // The default route leads to segment 1 only: the probe must still leave
    // through both interfaces.
    Segment(1);
    Segment(2);
    lab_->Ip(ws_, "route add default via 10.1.0.254 dev ws1");
    // ws3 gets an address but is never set up, so its link state alone must exclude it.
    lab_->Ip(ws_, "link add ws3 type veth peer name ws3peer");
    lab_->Ip(ws_, "addr add 10.3.0.1/24 dev ws3");  // down: skipped
    auto one = Cameras(Host(1, {11}), {{"10.1.0.11", MacEnding(0x22)}});
    auto two = Cameras(Host(2, {11}), {{"10.2.0.11", MacEnding(0x11)}});

    SetCamera finder;
    EXPECT_EQ(Search(finder, 3), 2u);
    // The camera on segment 2 comes first because its MAC is lower; the segment plays no part in
    // the order.
    EXPECT_EQ(Summary(finder),
              (std::vector<std::pair<int, std::string>>{{0x11, "10.2.0.11"}, {0x22, "10.1.0.11"}}));
    // One probe per camera also shows that sending through two interfaces does not reach a segment
    // twice.
    EXPECT_EQ(one->camera().probes(), 1u);
    EXPECT_EQ(two->camera().probes(), 1u);
}

TEST_F(DiscoveryLab, ArrivalOrderDoesNotChangeTheOrderFound) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    const std::vector<std::vector<std::uint8_t>> orders{{3, 2, 1}, {1, 2, 3}, {2, 3, 1}};
    for (const auto& order : orders) {
        std::vector<Bytes> replies;
        for (std::uint8_t last : order) {
            replies.push_back(
                kestrel::sim::DiscoveryReply(MacEnding(last), "10.9.0." + std::to_string(last)));
        }
        responder.SetScript(replies);
        // A new finder for each order, so no result can be left over from the round before.
        SetCamera finder;
        EXPECT_EQ(Search(finder, 4), 3u);
        EXPECT_EQ(Summary(finder), (std::vector<std::pair<int, std::string>>{
                                       {1, "10.9.0.1"}, {2, "10.9.0.2"}, {3, "10.9.0.3"}}));
    }
}

TEST_F(DiscoveryLab, RepliesDoNotUseUpTheAttempts) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    std::vector<Bytes> replies;
    // Sent from the highest MAC to the lowest, the reverse of the order expected in the set.
    for (unsigned n = 150; n >= 1; --n) {
        replies.push_back(NumberedReply(n));
    }
    responder.SetScript(replies);
    SetCamera finder;
    // Three attempts hear all 150 cameras.
    EXPECT_EQ(Search(finder, 3), 150u);
    EXPECT_EQ(finder.DatagramsRead(), 150u);
    // An assertion rather than an expectation, since the next lines dereference the first and last
    // record.
    ASSERT_EQ(finder.Cameras().size(), 150u);
    EXPECT_EQ(IpText(*finder.Cameras().begin()), GString("10.0.0.1"));
    EXPECT_EQ(IpText(*finder.Cameras().rbegin()), GString("10.0.0.150"));
}

TEST_F(DiscoveryLab, FloodOfDistinctRepliesEndsTheSearchAtItsBound) {
    Segment(1);
    Flood flood(Host(1, {20}));
    SetCamera finder;
    // Replies do not use up attempts, so under a steady flood the 256 attempts would not end the
    // search; the datagram limit has to.
    const unsigned found = Search(finder, 256);
    flood.Stop();
    // Without the bound the search would read for as long as the flood lasts.
    EXPECT_EQ(finder.DatagramsRead(), SetCamera::kMaxDatagrams);
    // Each flood reply names a new MAC, so every datagram read adds one camera and both numbers
    // equal the limit.
    EXPECT_EQ(found, SetCamera::kMaxDatagrams);
    EXPECT_GE(flood.Sent(), SetCamera::kMaxDatagrams);
}

TEST_F(DiscoveryLab, CameraAnsweringTwiceKeepsItsFirstAddress) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    responder.SetScript({kestrel::sim::DiscoveryReply(MacEnding(7), "10.0.0.7"),
                         kestrel::sim::DiscoveryReply(MacEnding(7), "10.0.0.8")});
    SetCamera finder;
    EXPECT_EQ(Search(finder, 3), 1u);
    EXPECT_EQ(Summary(finder), (std::vector<std::pair<int, std::string>>{{7, "10.0.0.7"}}));
}

TEST_F(DiscoveryLab, OtherKindsAndForeignDatagramsAreIgnored) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    Bytes kind2 = kestrel::sim::DiscoveryReply(MacEnding(1), "10.0.0.1");
    // The rest of the reply stays valid, so this byte alone must cause the refusal.
    kind2[21] = 2;
    Bytes shortReply = kestrel::sim::DiscoveryReply(MacEnding(2), "10.0.0.2");
    shortReply.resize(30);
    Bytes shifted = kestrel::sim::DiscoveryReply(MacEnding(3), "10.0.0.3");
    // A complete reply that starts three bytes late: it must match from the first byte, not be
    // searched for inside the datagram.
    shifted.insert(shifted.begin(), {'x', 'y', 'z'});
    const std::string foreign = "\x00\x05\x00\x04not a camera";
    // The valid reply comes last, so finding it shows that the ignored datagrams do not end the
    // search.
    responder.SetScript({kind2, Bytes(foreign.begin(), foreign.end()), shortReply, shifted,
                         kestrel::sim::DiscoveryReply(MacEnding(9), "10.0.0.9")});
    SetCamera finder;
    EXPECT_EQ(Search(finder, 6), 1u);
    EXPECT_EQ(Summary(finder), (std::vector<std::pair<int, std::string>>{{9, "10.0.0.9"}}));
}

// Replies naming no unicast address are dropped; the others keep the address
// they came from and whether the one they name lies on the workstation's networks.
TEST_F(DiscoveryLab, RepliesNamingNoUnicastAddressAreDropped) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    responder.SetScript({kestrel::sim::DiscoveryReply(MacEnding(1), "0.0.0.0"),
                         kestrel::sim::DiscoveryReply(MacEnding(2), "255.255.255.255"),
                         kestrel::sim::DiscoveryReply(MacEnding(3), "127.0.0.1"),
                         kestrel::sim::DiscoveryReply(MacEnding(4), "224.0.0.1"),
                         kestrel::sim::DiscoveryReply(MacEnding(5), "10.255.0.7"),
                         kestrel::sim::DiscoveryReply(MacEnding(6), "10.1.0.30"),
                         kestrel::sim::DiscoveryReply(MacEnding(7), "10.1.0.20")});
    SetCamera finder;
    EXPECT_EQ(Search(finder, 6), 3u);
    // The unspecified, broadcast, loopback and multicast addresses make up the four refusals.
    EXPECT_EQ(finder.RepliesRefused(), 4u);
    EXPECT_EQ(Summary(finder), (std::vector<std::pair<int, std::string>>{
                                   {5, "10.255.0.7"}, {6, "10.1.0.30"}, {7, "10.1.0.20"}}));
    std::vector<std::pair<std::string, bool>> sources;
    for (const KS7000AddrInherit& record : finder.Cameras()) {
        sources.emplace_back(record.SourceText().c_str(), record.namedLocal);
    }
    EXPECT_EQ(sources, (std::vector<std::pair<std::string, bool>>{
                           {"10.1.0.20", false}, {"10.1.0.20", true}, {"10.1.0.20", true}}));
}

TEST_F(DiscoveryLab, ZeroAttemptsSendsTheProbeAndFindsNothing) {
    Segment(1);
    lab::ScriptedResponder responder(Host(1, {20}));
    responder.SetScript({kestrel::sim::DiscoveryReply(MacEnding(5), "10.1.0.20")});
    SetCamera finder;
    // Leaves one camera in the finder, so the next search can show that old results are cleared.
    ASSERT_EQ(Search(finder, 2), 1u);

    EXPECT_EQ(Search(finder, 0), 0u);
    EXPECT_TRUE(finder.Cameras().empty());

    const std::string text = "Kelvane_Sorent-KS7000";
    Bytes probe(text.begin(), text.end());
    // The probe is the 21 characters without a terminating zero, then this byte: 22 bytes in all.
    probe.push_back(0x01);
    // With zero attempts the search does not wait for an answer, so the responder may not have
    // read the second probe yet when it returns.
    auto received = responder.WaitForReceived(2, std::chrono::seconds(10));
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], probe);
    EXPECT_EQ(received[1], probe);
}

TEST_F(DiscoveryLab, NoInterfaceToSendOnIsABroadcastFailure) {
    lab_->Ip(ws_, "link add ws0 type veth peer name ws0peer");
    lab_->Ip(ws_, "link set ws0 up");  // up, but without an IPv4 address
    SetCamera finder;
    lab::RunIn(ws_, [&] {
        try {
            // Called directly, not through the fixture's Search, so that the exception is caught
            // inside the lambda and never has to pass through RunIn.
            finder.Search(2, 1);
            ADD_FAILURE() << "the search did not fail";
        } catch (const GIdEBroadcast& e) {
            EXPECT_STREQ(e.what(), "broadcast failed");
        }
    });
    EXPECT_TRUE(finder.Cameras().empty());
}

}  // namespace
