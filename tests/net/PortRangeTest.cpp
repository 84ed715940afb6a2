// The client's fresh local ports where the ephemeral range leaves little
// room, inside a network namespace of the test's own (the range is a setting
// of each namespace), so the machine's own setting is never touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/GMemoryStream.h"
#include "net/GIdTFTPClient.h"
#include "tests/net/ScriptedPeer.h"
#include "tests/support/NetLab.h"

namespace {

using P = ScriptedPeer;

// The kernel's random choice mostly falls on one of the client's latest
// ports here, so many ports come from the client's own draw; none is used again.
TEST(TftpClientPorts, NoLatestPortAgainInANarrowEphemeralRange) {
    if (!lab::NetLab::Available()) {
        GTEST_SKIP() << "no permission to create a network namespace";
    }
    lab::NetLab lab;
    lab::RunIn(lab.Namespace("ports"), [] {
        {
            std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
            range << "40000 41249";
            ASSERT_TRUE(range.good());
        }
        constexpr std::size_t kRecent = 1024;
        constexpr int kRounds = 15;
        constexpr int kPerRound = 100;  // the peer keeps a port per transfer
        const P::Script get = {P::Send(P::OptionAck("blksize", "1450")),
                               P::Send(P::Data(1, "ans"))};
        GIdTFTPClient client;
        GMemoryStream target;
        std::vector<std::uint16_t> ports;
        for (int round = 0; round < kRounds; ++round) {
            ScriptedPeer peer;
            client.SetHost("127.0.0.1");
            client.SetPort(peer.Port());
            client.SetTimeout(5000);
            client.SetBlockSize(1450);
            peer.Start(std::vector<P::Script>(kPerRound, get));
            for (int i = 0; i < kPerRound; ++i) {
                target.Clear();
                ASSERT_NO_THROW(client.Get("reg_get", target));
                ports.push_back(client.LocalAddress().Port());
            }
            ASSERT_EQ(peer.Finish().size(), static_cast<std::size_t>(kPerRound));
        }
        // The range changes under a running client: at most the first
        // transfer after it fails, and then every port lies in the new range.
        {
            std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
            range << "42000 43999";
            ASSERT_TRUE(range.good());
        }
        const std::size_t before = ports.size();
        {
            ScriptedPeer peer;
            client.SetHost("127.0.0.1");
            client.SetPort(peer.Port());
            client.SetTimeout(300);
            peer.Start(std::vector<P::Script>(kPerRound, get));
            int failed = 0;
            for (int i = 0; i < kPerRound; ++i) {
                target.Clear();
                try {
                    client.Get("reg_get", target);
                    ports.push_back(client.LocalAddress().Port());
                } catch (const GIdException&) {
                    ++failed;
                    EXPECT_EQ(i, 0) << "a failure long after the change";
                }
            }
            EXPECT_LE(failed, 1);
            peer.Finish();
        }
        ASSERT_GE(ports.size(), before + kPerRound - 1);
        for (std::size_t i = before; i < ports.size(); ++i) {
            EXPECT_TRUE(ports[i] >= 42000 && ports[i] <= 43999) << ports[i];
        }
        for (std::size_t i = 1; i < ports.size(); ++i) {
            EXPECT_TRUE(i >= before || (ports[i] >= 40000 && ports[i] <= 41249)) << ports[i];
            const auto first =
                ports.begin() + static_cast<std::ptrdiff_t>(i > kRecent ? i - kRecent : 0);
            EXPECT_EQ(std::find(first, ports.begin() + static_cast<std::ptrdiff_t>(i), ports[i]),
                      ports.begin() + static_cast<std::ptrdiff_t>(i))
                << "transfer " << i << " took port " << ports[i] << " again";
        }
    });
}

}  // namespace
