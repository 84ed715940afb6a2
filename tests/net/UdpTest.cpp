// UDP sockets with time-outs, against plain sockets on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/GException.h"
#include "net/GIdUDPClient.h"

namespace {

constexpr timeval kNoWait{0, 0};
constexpr timeval kPatient{5, 0};

// A plain socket on 127.0.0.1 with an ephemeral port.
class LoopbackPeer {
public:
    LoopbackPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPeer() { close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    unsigned short Port() const { return port_; }

    void SendTo(unsigned short port, const std::string& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(
            sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()));
    }

    std::string ReceiveOne() const {
        char buffer[2048];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// A client aimed at the peer and bound by a first send, so the peer can answer.
void Introduce(GIdUDPClient& client, const LoopbackPeer& peer) {
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.Send("hi", 2);
    ASSERT_EQ(peer.ReceiveOne(), "hi");
}

TEST(UdpClient, NewClientAimsAtTheBroadcastAddressAndPortZero) {
    GIdUDPClient client;
    EXPECT_EQ(client.Host(), "255.255.255.255");
    EXPECT_EQ(client.Port(), 0);
    EXPECT_EQ(client.Timeout().tv_sec, 3);
    EXPECT_EQ(client.Timeout().tv_usec, 0);
    EXPECT_NE(client.Handle(), GIdComponent::kInvalidSocket);
}

TEST(UdpClient, SetTimeoutSplitsMilliseconds) {
    struct Case {
        unsigned ms;
        long seconds;
        long microseconds;
    };
    for (const Case& c : {Case{500, 0, 500000}, Case{1, 0, 1000}, Case{2500, 2, 500000},
                          Case{0, 0, 0}, Case{1000, 1, 0}}) {
        GIdUDPClient client;
        const int handle = client.Handle();
        client.SetTimeout(c.ms);
        EXPECT_EQ(client.Timeout().tv_sec, c.seconds) << c.ms;
        EXPECT_EQ(client.Timeout().tv_usec, c.microseconds) << c.ms;
        EXPECT_EQ(client.Handle(), handle);
    }
}

TEST(UdpClient, SetHostReplacesTheSocketOnlyForANewAddress) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    const unsigned short bound = client.LocalAddress().Port();
    ASSERT_NE(bound, 0);

    client.SetHost("127.0.0.1");  // same text: same socket, still bound
    EXPECT_EQ(client.LocalAddress().Port(), bound);

    client.SetHost(GString("127.0.0.2"));  // a fresh socket is not bound yet
    EXPECT_EQ(client.Host(), "127.0.0.2");
    EXPECT_EQ(client.LocalAddress().Port(), 0);

    client.Send("x", 1);
    client.SetHost("not an address");
    EXPECT_EQ(client.Host(), "255.255.255.255");
    EXPECT_EQ(client.RemoteAddress().sin_addr.s_addr, INADDR_NONE);
    EXPECT_EQ(client.LocalAddress().Port(), 0);
}

TEST(UdpClient, SetPortReplacesTheSocketOnlyForANewPort) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    const unsigned short bound = client.LocalAddress().Port();
    client.SetPort(peer.Port());
    EXPECT_EQ(client.LocalAddress().Port(), bound);
    client.SetPort(static_cast<unsigned short>(peer.Port() + 1));
    EXPECT_EQ(client.Port(), peer.Port() + 1);
    EXPECT_EQ(client.LocalAddress().Port(), 0);
}

TEST(UdpClient, ZeroTimeOutFailsAtOnceWhenNothingIsQueued) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    char buffer[16];
    try {
        client.ReceiveBuffer(buffer, sizeof buffer, kNoWait);
        ADD_FAILURE() << "receive without data returned";
    } catch (const GIdETimeout& e) {
        EXPECT_STREQ(e.what(), "timeout");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    // Loopback queues the datagram before sendto returns.
    peer.SendTo(client.LocalAddress().Port(), "ready");
    ASSERT_EQ(client.ReceiveBuffer(buffer, sizeof buffer, kNoWait), 5u);
    EXPECT_EQ(std::string(buffer, 5), "ready");
}

TEST(UdpClient, EmptyDatagramIsClosedGracefully) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    peer.SendTo(client.LocalAddress().Port(), "");
    char buffer[16];
    try {
        client.Receive(buffer, sizeof buffer);
        ADD_FAILURE() << "an empty datagram was returned as data";
    } catch (const GIdEClosedGracefully& e) {
        EXPECT_STREQ(e.what(), "closed gracefully");
    }
}

TEST(UdpClient, DatagramLargerThanTheBufferIsAnError) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    const unsigned short port = client.LocalAddress().Port();
    peer.SendTo(port, "0123456789");
    peer.SendTo(port, "0123456789");
    peer.SendTo(port, "fits");
    char buffer[4];
    GIdAddress from;
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0) {
                client.Receive(buffer, sizeof buffer);
            } else {
                client.ReceiveFrom(buffer, sizeof buffer, from);
            }
            ADD_FAILURE() << "a datagram was cut to the buffer";
        } catch (const GIdETimeout&) {
            ADD_FAILURE() << "reported as a time-out";
        } catch (const GIdException& e) {
            EXPECT_STREQ(e.what(), "ReceiveBuffer failed!");
            EXPECT_EQ(e.ErrorCode(), EMSGSIZE);
        }
    }
    // The oversized datagrams are gone; the socket goes on.
    ASSERT_EQ(client.Receive(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "fits");
}

TEST(UdpClient, ReceiveStringStopsAtTheFirstZeroByte) {
    struct Case {
        std::string datagram;
        GString text;
    };
    for (const Case& c : {Case{std::string("ab\0cd", 5), "ab"}, Case{"hello", "hello"},
                          Case{std::string("\0x", 2), ""}}) {
        LoopbackPeer peer;
        GIdUDPClient client;
        Introduce(client, peer);
        peer.SendTo(client.LocalAddress().Port(), c.datagram);
        EXPECT_EQ(client.ReceiveString(kPatient), c.text);
    }
}

TEST(UdpClient, ReceiveStringTakesADatagramAsLargeAsTheWorkBuffer) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    const std::string big(GIdUDPBase::kWorkBufferSize, 'k');
    peer.SendTo(client.LocalAddress().Port(), big);
    EXPECT_EQ(client.ReceiveString(kPatient), GString(big.c_str()));
}

TEST(UdpClient, ReceiveFromTellsTheSender) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    peer.SendTo(client.LocalAddress().Port(), "who");
    char buffer[16];
    GIdAddress from;
    ASSERT_EQ(client.ReceiveFrom(buffer, sizeof buffer, from), 3u);
    EXPECT_EQ(from.ToString(), "127.0.0.1");
    EXPECT_EQ(from.Port(), peer.Port());
}

TEST(UdpClient, ConnectedSocketHearsOnlyItsPeer) {
    LoopbackPeer peer;
    LoopbackPeer stranger;
    GIdUDPClient client;
    Introduce(client, peer);
    GIdAddress address(peer.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client.Connect(address);
    const unsigned short port = client.LocalAddress().Port();
    stranger.SendTo(port, "stranger");
    peer.SendTo(port, "peer");
    char buffer[16];
    ASSERT_EQ(client.ReceiveBuffer(buffer, sizeof buffer, kNoWait), 4u);
    EXPECT_EQ(std::string(buffer, 4), "peer");
    EXPECT_THROW(client.ReceiveBuffer(buffer, sizeof buffer, kNoWait), GIdETimeout);

    client.SendBuffer("back", 4, kNoWait);
    EXPECT_EQ(peer.ReceiveOne(), "back");
}

TEST(UdpClient, ReceiveFromPeerDropsStrangersAndKeepsWaiting) {
    LoopbackPeer peer;
    LoopbackPeer stranger;
    GIdUDPClient client;
    Introduce(client, peer);
    GIdAddress address(peer.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned short port = client.LocalAddress().Port();
    // Too large for the buffer, from a stranger: dropped, not an error.
    stranger.SendTo(port, std::string(100, 's'));
    stranger.SendTo(port, "x");
    peer.SendTo(port, "peer");
    char buffer[16];
    // Both the kernel-timed wait and the exact one.
    for (timeval wait : {kPatient, timeval{0, 20000}}) {
        if (wait.tv_sec == 0) {
            stranger.SendTo(port, "y");
            peer.SendTo(port, "again");
        }
        const unsigned n = client.ReceiveBufferFromPeer(buffer, sizeof buffer, address, wait);
        EXPECT_EQ(std::string(buffer, n), wait.tv_sec ? "peer" : "again");
    }
    stranger.SendTo(port, "z");
    EXPECT_THROW(client.ReceiveBufferFromPeer(buffer, sizeof buffer, address, timeval{0, 100000}),
                 GIdETimeout);
}

// A released port hears nothing more; what came before waits until dropped,
// and the next send leaves from a new port.
TEST(UdpClient, ReleasedPortHearsNothingMore) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Introduce(client, peer);
    const unsigned short old = client.LocalAddress().Port();
    peer.SendTo(old, "early");
    char buffer[16];
    client.ReleaseLocalPort();
    peer.SendTo(old, "late");
    client.DropQueued();
    EXPECT_THROW(client.ReceiveBuffer(buffer, sizeof buffer, kNoWait), GIdETimeout);

    client.Send("again", 5);
    EXPECT_EQ(peer.ReceiveOne(), "again");
    const unsigned short now = client.LocalAddress().Port();
    EXPECT_NE(now, old);
    EXPECT_THROW(client.ReceiveBuffer(buffer, sizeof buffer, timeval{0, 100000}), GIdETimeout);
    peer.SendTo(now, "fresh");
    ASSERT_EQ(client.ReceiveBuffer(buffer, sizeof buffer, kPatient), 5u);
    EXPECT_EQ(std::string(buffer, 5), "fresh");
}

// Fresh ports are bound through the socket's own port range, or, on kernels
// without one, from the kernel's choice; both keep every promise below.
class FreshPort : public ::testing::TestWithParam<bool> {
protected:
    void Prepare(GIdUDPClient& client) {
        if (!GetParam()) {
            client.UseKernelPortChoice();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(UdpClient, FreshPort, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             return kind.param ? "Range" : "KernelChoice";
                         });

// A fresh port's receives drop what was queued for the port before it, with
// no drain: a late answer to an earlier request is never read as an answer.
TEST_P(FreshPort, DropsWhatWasQueuedForTheOldOne) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Prepare(client);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    const auto avoidNone = [](std::uint16_t) { return false; };
    const std::uint16_t old = client.BindFreshPort(avoidNone);
    EXPECT_EQ(client.LocalAddress().Port(), old);
    peer.SendTo(old, "stale1");
    peer.SendTo(old, "stale2");
    const std::uint16_t fresh = client.BindFreshPort(avoidNone);
    ASSERT_NE(fresh, old);
    char buffer[16];
    EXPECT_THROW(client.ReceiveBuffer(buffer, sizeof buffer, kNoWait), GIdETimeout);
    peer.SendTo(old, "gone");
    peer.SendTo(fresh, "stale3");
    // The two above were queued before the port changed again, this one after.
    const std::uint16_t third = client.BindFreshPort(avoidNone);
    peer.SendTo(third, "fresh");
    ASSERT_EQ(client.ReceiveBuffer(buffer, sizeof buffer, kPatient), 5u);
    EXPECT_EQ(std::string(buffer, 5), "fresh");
}

// Ports that must be avoided are refused: drawn ones, or the kernel's offers
// after which, a few refusals on, the port is drawn and named in the bind
// (giving it up then takes a new socket). Nothing left to take is an error,
// never an old port.
TEST_P(FreshPort, IsNeverAnAvoidedOne) {
    LoopbackPeer peer;
    GIdUDPClient client;
    Prepare(client);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    std::vector<std::uint16_t> offered;
    const std::uint16_t drawn = client.BindFreshPort([&](std::uint16_t port) {
        offered.push_back(port);
        return offered.size() <= 20;  // with the kernel's choice: its sixteen and four draws
    });
    ASSERT_EQ(offered.size(), 21u);
    EXPECT_EQ(drawn, offered.back());
    EXPECT_EQ(client.LocalAddress().Port(), drawn);
    client.Send("named", 5);
    EXPECT_EQ(peer.ReceiveOne(), "named");
    peer.SendTo(drawn, "answer");
    char buffer[16];
    ASSERT_EQ(client.ReceiveBuffer(buffer, sizeof buffer, kPatient), 6u);

    const std::uint16_t next =
        client.BindFreshPort([&](std::uint16_t port) { return port == drawn; });
    EXPECT_NE(next, drawn);
    EXPECT_EQ(client.LocalAddress().Port(), next);
    client.Send("again", 5);
    EXPECT_EQ(peer.ReceiveOne(), "again");

    EXPECT_THROW(client.BindFreshPort([](std::uint16_t) { return true; }), GIdException);
}

TEST(UdpClient, ClosedSocketIsInvalid) {
    GIdUDPClient client;
    client.CloseSocket();
    EXPECT_EQ(client.Handle(), GIdComponent::kInvalidSocket);
    char buffer[4];
    try {
        client.Receive(buffer, sizeof buffer);
        ADD_FAILURE() << "receive on a closed socket returned";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "invalid socket");
        EXPECT_EQ(e.ErrorCode(), 0);
    }
    client.Reset();  // and a reset brings a socket back
    EXPECT_NE(client.Handle(), GIdComponent::kInvalidSocket);
}

TEST(UdpClient, SendToTheBroadcastAddressNeedsTheBroadcastCall) {
    // The default remote address is the limited broadcast; a plain send must
    // not reach it, so nothing leaves this machine.
    GIdUDPClient client;
    client.SetPort(9);
    try {
        client.Send("x", 1);
        ADD_FAILURE() << "a plain send went to the broadcast address";
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "SendBufferTo");
        EXPECT_EQ(e.ErrorCode(), EACCES);
    }
}

TEST(UdpErrors, RaiseKindThrowsTheFamilyMembers) {
    EXPECT_THROW(GIdComponent::RaiseKind(GIdComponent::ErrorKind::Broadcast, "x"), GIdEBroadcast);
    EXPECT_THROW(GIdComponent::RaiseKind(GIdComponent::ErrorKind::Timeout, "x"), GIdETimeout);
    EXPECT_THROW(GIdComponent::RaiseKind(GIdComponent::ErrorKind::ClosedGracefully, "x"),
                 GIdEClosedGracefully);
    try {
        GIdComponent::RaiseKind(GIdComponent::ErrorKind::Broadcast, "ignored");
    } catch (const GIdEBroadcast& e) {
        EXPECT_STREQ(e.what(), "broadcast failed");
    }
    try {
        GIdComponent::RaiseKind(GIdComponent::ErrorKind::Other, "own text");
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "own text");
    }
    try {
        GIdComponent::RaiseError("coded", 42);
    } catch (const GIdException& e) {
        EXPECT_STREQ(e.what(), "coded");
        EXPECT_EQ(e.ErrorCode(), 42);
    }
}

}  // namespace
