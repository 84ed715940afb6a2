/*
 * Drives the TFTP channel of the camera client over loopback and checks which pooled client runs a
 * transfer, which time-outs and block sizes it uses, and how it treats leftovers of an earlier
 * transfer. The far end is either a CameraServer, which records commands, or a LoopbackPeer, which
 * plays back prepared replies. A test points the client at its peer with Aim, then sets a transfer
 * time-out if it needs one, then issues commands. Each transfer moves the pool on by one client,
 * so the assertions depend on how many transfers have run before.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>

#include <string>
#include <vector>

#include "foundation/GException.h"
#include "foundation/StreamMemory.h"
#include "net/GIdUDPClient.h"
#include "sim/VirtualCamera.h"
#include "tests/camera/TestClient.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using Bytes = std::vector<std::uint8_t>;

CameraConfig Config() {
    // Port 0 leaves the choice to the system, which is why the tests ask the running camera for
    // tftpPort().
    return vcam::CameraBuilder().TftpPort(0).NoWeb();
}

// Zero means that the client's socket is not bound yet, that is, it has not sent. The pool tests
// use this to see which client did the work.
std::uint16_t LocalPort(KS7000ClientBase::TFTPClient& client) {
    return client.LocalAddress().Port();
}

// Drops fractions of a millisecond, so a third of 1000 ms reads as 333 whether or not the timeval
// keeps the microseconds.
std::uint32_t Milliseconds(const timeval& t) {
    return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_usec / 1000);
}

// Tests that need a particular transfer time-out set it after this call.
void Aim(KS7000ClientBase& client, std::uint16_t port) {
    client.SetTimeout(2000);
    client.SetIP("127.0.0.1");
    client.SetPort(port);
}

// ---- the pool -------------------------------------------------------------------

TEST(Pool, TransfersTakeTurnsStartingWithTheSecondClient) {
    InstallStreamMemory();
    CameraServer server(Config());
    TestClient client;
    Aim(client, server.camera().tftpPort());
    KS7000ClientBase::Client& pool = client.Pool();
    // Fatal on a mismatch, because the code below indexes clients 0 to 3.
    ASSERT_EQ(pool.ClientCount(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(LocalPort(pool.At(i)), 0) << "client " << i << " has sent before any command";
    }

    // A binary register write is one transfer; a client's socket is bound by its first send.
    const std::uint32_t expectedIndex[] = {1, 2, 3, 0};
    // Indexed by client, not by transfer: the first transfer fills ports[1].
    std::vector<std::uint16_t> ports(4);
    for (int n = 0; n < 4; ++n) {
        client.SetRegister(10, static_cast<std::uint32_t>(n));
        const std::uint32_t index = expectedIndex[n];
        // The pool steps on before it transfers, so the first command leaves index 0 for 1 and the
        // fourth wraps from 3 to 0.
        EXPECT_EQ(pool.CurrentIndex(), index);
        ports[index] = LocalPort(pool.At(index));
        EXPECT_NE(ports[index], 0) << "transfer " << n + 1 << " did not run on client " << index;
        // Clients whose turn is still to come must be unbound, which shows that a command touches
        // no client but its own.
        for (int later = n + 1; later < 4; ++later) {
            EXPECT_EQ(LocalPort(pool.At(expectedIndex[later])), 0);
        }
    }
    // The fifth runs on the second client again, on a fresh socket; the others are left alone.
    client.SetRegister(10, 5);
    EXPECT_EQ(pool.CurrentIndex(), 1u);
    // A reused socket would have kept its port.
    EXPECT_NE(LocalPort(pool.At(1)), ports[1]);
    for (const std::uint32_t index : {0u, 2u, 3u}) {
        EXPECT_EQ(LocalPort(pool.At(index)), ports[index]);
    }
    EXPECT_EQ(server.camera().commands().size(), 5u);
}

TEST(Pool, CountZeroMeansOneClientForEveryTransfer) {
    InstallStreamMemory();
    CameraServer server(Config());
    // The second argument is the client count; 0 is raised to 1.
    KS7000ClientBase client(1, 0);
    Aim(client, server.camera().tftpPort());
    ASSERT_EQ(client.Pool().ClientCount(), 1u);
    client.SetPage(3);
    EXPECT_EQ(client.Pool().CurrentIndex(), 0u);
    EXPECT_EQ(client.GetRegister(122), 7010u);
    EXPECT_EQ(client.Pool().CurrentIndex(), 0u);
    // SetPage is one transfer and GetRegister accounts for the other two, all run by client 0.
    EXPECT_EQ(server.camera().commands().size(), 3u);
}

TEST(Pool, DefaultsOfTheChannel) {
    TestClient client;
    const KS7000ClientBase::Client& pool = client.Pool();
    EXPECT_EQ(client.OwnerTag(), 1u);
    EXPECT_TRUE(client.BinaryCommands());
    EXPECT_EQ(client.CurrentPage(), 0u);
    EXPECT_EQ(client.BlockSize(), 1450u);
    EXPECT_EQ(client.GetIP(), "127.0.0.1");
    EXPECT_EQ(pool.Port(), 69);
    EXPECT_EQ(pool.Timeout(), 500u);
    EXPECT_EQ(pool.Retries(), 3u);
    EXPECT_EQ(client.TransferTimeout(), 500u);
    // The channel's settings and the ones held by each client must agree before any setter has
    // run.
    for (std::uint32_t i = 0; i < pool.ClientCount(); ++i) {
        KS7000ClientBase::TFTPClient& c = client.Pool().At(i);
        EXPECT_EQ(c.BlockSize(), 1450u);
        EXPECT_EQ(c.Retries(), 3u);
        EXPECT_EQ(Milliseconds(c.Timeout()), 500u);
        EXPECT_EQ(c.Port(), 69);
        EXPECT_EQ(c.Host(), "127.0.0.1");
    }
}

TEST(Pool, SetIPAppliesTheBlockSizeOnlyForANewAddress) {
    TestClient client;
    KS7000ClientBase::Client& pool = client.Pool();
    // Sets one client apart, so that the next SetIP shows whether it rewrites block sizes. With an
    // unchanged address it must leave the 512 alone.
    pool.At(2).SetBlockSize(512);
    client.SetIP("127.0.0.1");
    EXPECT_EQ(pool.At(2).BlockSize(), 512u);

    // The new size is given to the clients by the SetIP that follows, because that one changes the
    // address.
    client.SetChannelBlockSize(2904);
    client.SetIP("127.0.0.2");
    EXPECT_EQ(client.GetIP(), "127.0.0.2");
    EXPECT_EQ(pool.BlockSize(), 2904u);
    for (std::uint32_t i = 0; i < pool.ClientCount(); ++i) {
        EXPECT_EQ(pool.At(i).BlockSize(), 2904u);
        EXPECT_EQ(pool.At(i).Host(), "127.0.0.2");
    }
}

TEST(Pool, SetTimeoutReachesEveryClient) {
    TestClient client;
    client.SetTimeout(1000);
    EXPECT_EQ(client.Pool().Timeout(), 1000u);
    for (std::uint32_t i = 0; i < client.Pool().ClientCount(); ++i) {
        EXPECT_EQ(Milliseconds(client.Pool().At(i).Timeout()), 1000u);
    }
}

// ---- what the client does around each transfer -----------------------------------

// Records the receive time-out of the running client at every event.
class WatchingClient : public TestClient {
public:
    // The defaulted comparison lets whole vectors of steps be checked with one EXPECT_EQ.
    struct Step {
        unsigned block;
        std::uint32_t timeoutMs;
        bool operator==(const Step&) const = default;
    };
    std::vector<Step> steps;
    std::vector<std::uint32_t> startTimeouts;

    void OnStart(bool isPut) override {
        // The base runs first, so the value recorded is the one it has set for the transfer.
        KS7000Client::OnStart(isPut);
        startTimeouts.push_back(Milliseconds(Pool().Current().Timeout()));
    }
    void OnProgress(bool isPut, unsigned block, unsigned bytes) override {
        // Again the base first: the step for block 3 must already show the shortened time-out.
        KS7000Client::OnProgress(isPut, block, bytes);
        steps.push_back({block, Milliseconds(Pool().Current().Timeout())});
    }
};

TEST(TransferEvents, TimeoutShortensFromTheThirdBlock) {
    InstallStreamMemory();
    CameraServer server(Config());
    WatchingClient client;
    Aim(client, server.camera().tftpPort());
    client.SetTransferTimeout(1000);

    GMemoryStream upload;
    // 5000 bytes at 1450 a block make three full blocks and a last one of 650, four steps in all.
    const Bytes data(5000, 0x5A);
    upload.Write(data.data(), static_cast<std::uint32_t>(data.size()));
    // The write has moved the position, and the upload has to begin at the first byte.
    upload.SetPosition(0);
    client.Pool().WriteCommand(upload, "j_set");
    const std::uint32_t used = client.Pool().CurrentIndex();

    using Step = WatchingClient::Step;
    EXPECT_EQ(client.startTimeouts, (std::vector<std::uint32_t>{1000}));
    // From block 3 on the time-out is a third of the transfer time-out: 1000 / 3 = 333.
    EXPECT_EQ(client.steps, (std::vector<Step>{{1, 1000}, {2, 1000}, {3, 333}, {4, 333}}));
    // Once the transfer is over, the full time-out is back on the client that ran it.
    EXPECT_EQ(Milliseconds(client.Pool().At(used).Timeout()), 1000u);
    EXPECT_EQ(client.LastPacket(), (KS7000Client::Packet{4, 5000 - 3 * 1450}));
    ASSERT_TRUE(server.camera().hardwareImage().has_value());
    EXPECT_EQ(server.camera().hardwareImage()->size, 5000u);

    // A short transfer keeps the transfer time-out throughout.
    client.steps.clear();
    client.SetPage(3);
    // This list was not cleared, so it holds the starts of both transfers.
    EXPECT_EQ(client.startTimeouts, (std::vector<std::uint32_t>{1000, 1000}));
    EXPECT_EQ(client.steps, (std::vector<Step>{{1, 1000}}));
    EXPECT_EQ(client.LastPacket(), (KS7000Client::Packet{1, 3}));
}

TEST(TransferEvents, ReadOfWholeBlocksEndsWithAnEmptyPacket) {
    // 2900 is exactly two blocks of 1450. TFTP ends a transfer with a block shorter than the block
    // size, so an empty third one must follow.
    LoopbackPeer peer({Bytes(2900, 7), Bytes(1000, 8)});
    WatchingClient client;
    Aim(client, peer.Port());
    client.SetTransferTimeout(1000);
    GMemoryStream answer;
    client.Pool().ReadCommand("blocks", answer);
    EXPECT_EQ(answer.Size(), 2900u);
    EXPECT_EQ(client.LastPacket(), (KS7000Client::Packet{3, 0}));
    using Step = WatchingClient::Step;
    EXPECT_EQ(client.steps, (std::vector<Step>{{1, 1000}, {2, 1000}, {3, 333}}));

    GMemoryStream second;
    client.Pool().ReadCommand("short", second);
    // 1000 bytes are less than a block, so the first packet is also the last.
    EXPECT_EQ(client.LastPacket(), (KS7000Client::Packet{1, 1000}));
}

TEST(TransferEvents, StartRestoresTheChannelBlockSize) {
    InstallStreamMemory();
    CameraServer server(Config());
    TestClient client;
    Aim(client, server.camera().tftpPort());
    // The camera would acknowledge 512 if the client asked for it.
    client.Pool().At(1).SetBlockSize(512);
    client.SetPage(3);
    // Client 1 ran the command, being the first in turn, and the 512 set above has given way to
    // the channel's size.
    EXPECT_EQ(client.Pool().At(1).BlockSize(), 1450u);
}

TEST(TransferEvents, FailedTransferStillRestoresTheTimeout) {
    // The camera goes silent after the fourth block of a long answer.
    LoopbackPeer peer({Bytes(20000, 7)}, 4);
    WatchingClient client;
    Aim(client, peer.Port());
    client.SetTransferTimeout(300);
    GMemoryStream answer;
    EXPECT_THROW(client.Pool().ReadCommand("long", answer), GIdETimeout);
    // The failure leaves the pool on the client that ran the transfer.
    EXPECT_EQ(client.Pool().CurrentIndex(), 1u);
    using Step = WatchingClient::Step;
    EXPECT_EQ(client.steps, (std::vector<Step>{{1, 300}, {2, 300}, {3, 100}, {4, 100}}));
    // The time-out was down to 300 / 3 = 100 when the exception left the transfer, so the
    // restoring must not depend on a normal end.
    EXPECT_EQ(Milliseconds(client.Pool().At(1).Timeout()), 300u);
    // What arrived stays in the stream.
    EXPECT_EQ(answer.Size(), 4u * 1450u);
}

TEST(TransferEvents, CameraErrorPassesThroughUnchanged) {
    InstallStreamMemory();
    CameraServer server(Config());
    TestClient client;
    Aim(client, server.camera().tftpPort());
    // The last argument is the TFTP error code, which returns in the text below as "code: 2".
    server.camera().failNext("reg_set", 1, 2);
    try {
        client.SetPage(3);
        ADD_FAILURE() << "the error packet was ignored";
    } catch (const GIdTFTPException& e) {
        EXPECT_STREQ(e.what(), "Error From Destination On PutConnect, code: 2");
    }
    EXPECT_EQ(client.Pool().CurrentIndex(), 1u);
}

// ---- stale datagrams ----------------------------------------------------------------

class StaleTest : public testing::Test {
protected:
    StaleTest() : peer_({Bytes{0x01, 0x2C}, Bytes{0x00, 0x05}}) {
        Aim(client_, peer_.Port());
        client_.SetTransferTimeout(2000);
    }

    // Runs one read on the second client, then queues count datagrams at its
    // socket from the finished transfer's address.
    void LeaveStale(int count) {
        GMemoryStream answer;
        client_.Pool().ReadCommand("first", answer);
        ASSERT_EQ(client_.Pool().CurrentIndex(), 1u);
        // The transfer must be finished at the peer first, or the datagrams could be taken as part
        // of it.
        ASSERT_TRUE(peer_.WaitServed(1));
        // The bytes form a TFTP DATA packet, opcode 3, for block 1, just what a new read would
        // wait for.
        peer_.SendStale(0, Bytes{0, 3, 0, 1, 'o', 'l', 'd'}, count);
    }

    // Datagrams still queued at the second client; reads them all.
    int Leftover() {
        KS7000ClientBase::TFTPClient& c = client_.Pool().At(1);
        int left = 0;
        // The bound ends the loop even if datagrams keep coming.
        for (int i = 0; i < 1000; ++i) {
            try {
                // A zero time-out takes what is already queued and throws GIdETimeout as soon as
                // nothing is left.
                c.ReceiveString(timeval{0, 0});
                ++left;
            } catch (const GIdETimeout&) {
                break;
            }
        }
        return left;
    }

    // Declared before client_, so it is destroyed after it.
    LoopbackPeer peer_;
    TestClient client_;
};

TEST_F(StaleTest, StartDropsAtMost64WaitingDatagrams) {
    LeaveStale(70);
    // Called directly, without a command, so the pool stays on client 1, whose socket holds the
    // datagrams. Of 70, 64 are dropped and 6 remain.
    client_.OnStart(false);
    EXPECT_EQ(Leftover(), 6);
    // Emptying the socket must not leave another time-out behind.
    EXPECT_EQ(Milliseconds(client_.Pool().At(1).Timeout()), 2000u);
}

TEST_F(StaleTest, StartDropsAFewWithoutWaiting) {
    LeaveStale(10);
    client_.OnStart(false);
    EXPECT_EQ(Leftover(), 0);
}

// On Linux an ICMP "port unreachable" for a packet sent on a connected socket
// to a closed port waits on the socket as an error; it is as stale as a
// datagram and must not fail the next command of that client.
TEST(StaleError, ErrorLeftByTheLastTransferIsDropped) {
    // One reply for the first read and four for the loop below, which takes the pool of four round
    // to client 1 again.
    std::vector<Bytes> replies(5, Bytes{0x00, 0x2A});
    LoopbackPeer peer(replies);
    TestClient client;
    Aim(client, peer.Port());
    client.SetTransferTimeout(2000);
    GMemoryStream answer;
    client.Pool().ReadCommand("first", answer);
    ASSERT_TRUE(peer.WaitServed(1));
    peer.CloseTransfer(0);

    // A port nobody listens on any more.
    GIdUDPClient closed;
    closed.SetHost("127.0.0.1");
    closed.SetPort(9);
    const std::uint8_t late = 0;
    // Sending binds the socket to a free local port. What is sent, and to where, does not matter.
    closed.Send(&late, 1);
    const GIdAddress closedPort = closed.LocalAddress();
    closed.CloseSocket();

    KS7000ClientBase::TFTPClient& second = client.Pool().At(1);
    GIdAddress to = closedPort;
    // The socket was not bound to a particular address, so the loopback address is filled in;
    // sin_addr is in network byte order.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    second.Connect(to);
    second.SendBuffer(&late, 1, timeval{0, 0});
    // POLLERR is reported without being asked for. Polling does not clear the error, so it is
    // still pending when the commands run.
    pollfd entry{second.Handle(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
    ASSERT_NE(entry.revents & POLLERR, 0) << "no ICMP error arrived";

    // Commands 2 to 4 run on clients 2, 3 and 0. The fifth is the one that meets the pending error
    // on client 1.
    for (int n = 2; n <= 5; ++n) {
        GMemoryStream reply;
        client.Pool().ReadCommand("next", reply);
        EXPECT_EQ(reply.Size(), 2u) << "command " << n;
    }
    EXPECT_EQ(client.Pool().CurrentIndex(), 1u);
}

}  // namespace
