// The virtual camera on loopback, driven by the tests' own TFTP client.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sim/VirtualCamera.h"
#include "tests/sim/TftpProbe.h"
#include "tests/support/CameraBuilder.h"

using namespace kestrel::sim;
using namespace simtest;
using namespace std::chrono_literals;

namespace {

// The short repeat of 200 ms keeps the tests of lost packets quick, while the ports picked by the
// kernel let several servers run side by side.
CameraConfig Loopback(std::uint16_t model = 7010) {
    return vcam::CameraBuilder::Loopback().Model(model).Retransmit(200ms);
}

// Get(3, 122) gives "getreg?page=3;reg=122;". The text form names its page, so the page selected
// through register 127 plays no part.
std::string Get(unsigned page, unsigned reg) {
    return "getreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) + ";";
}

// Only builds the name. It is sent with Read(), since in the text form even a register write goes
// out as a read request.
std::string Set(unsigned page, unsigned reg, unsigned val) {
    return "setreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) +
           ";val=" + std::to_string(val) + ";";
}

// Uploads the register and its value, high byte first: register 16 with 300 is {16, 1, 44}. There
// is no page field, so the write lands on the page last selected through register 127. A failed
// ASSERT ends this helper, not the test.
void SetBinary(std::uint16_t port, std::uint8_t reg, std::uint16_t value) {
    Bytes d{reg, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    ASSERT_TRUE(Write(port, "reg_set", d).ok);
}

// Takes two transfers in this order: the first tells the camera which register, the second fetches
// its value. The camera keeps the choice in between, so another "reg_sset" between them would
// change what is read.
std::uint16_t GetBinary(std::uint16_t port, std::uint8_t reg) {
    EXPECT_TRUE(Write(port, "reg_sset", Bytes{reg}).ok);
    return Value(Read(port, "reg_get"));
}

}  // namespace

// The configured values differ from each other, so swapped registers would show: sensorA's 11 must
// be in 120 and sensorB's 22 in 121. Register 6 of page 0 follows the block size, with 725 for
// 2904.
TEST(VirtualCamera, IdentityRegistersHoldTheConfiguration) {
    CameraConfig c = Loopback(7020);
    c.version = 61705;
    c.versionB = 4;
    c.sensorA = 11;
    c.sensorB = 22;
    c.mini = true;
    c.optionBit = true;
    c.blockSize = 2904;
    CameraServer server(c);
    auto port = server[0].tftpPort();
    struct Case {
        unsigned page, reg, want;
    } cases[] = {{3, 122, 7020}, {3, 123, 61705}, {3, 118, 4}, {3, 120, 11},
                 {3, 121, 22},   {3, 26, 43690},  {3, 80, 2},  {0, 6, 725}};
    for (auto& k : cases) {
        auto r = Read(port, Get(k.page, k.reg));
        ASSERT_TRUE(r.ok) << k.reg;
        // Small values such as 4 still come as two bytes.
        EXPECT_EQ(r.data.size(), 2u);
        EXPECT_EQ(Value(r), k.want) << "page " << k.page << " reg " << k.reg;
    }
}

// A client that reads only register 122 sees 7095; the configured number is found in register 98.
TEST(VirtualCamera, Model7090ShowsAs7095WithRegister98) {
    CameraServer server(Loopback(7090));
    auto port = server[0].tftpPort();
    EXPECT_EQ(Value(Read(port, Get(3, 122))), 7095);
    EXPECT_EQ(Value(Read(port, Get(3, 98))), 7090);
    EXPECT_EQ(Value(Read(port, Get(0, 6))), 0);  // block size 1450
}

// Register 127 is the page switch for the binary form, and reading it gives the page back.
// Register 16 gets 300 on page 3 and 7 on page 2, and the first value must survive the second
// write.
TEST(VirtualCamera, BinaryCommandsUseTheSelectedPage) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    auto port = cam.tftpPort();
    SetBinary(port, 127, 3);
    EXPECT_EQ(cam.selectedPage(), 3);
    EXPECT_EQ(GetBinary(port, 122), 7010);
    SetBinary(port, 16, 300);
    EXPECT_EQ(cam.reg(3, 16), 300);
    SetBinary(port, 127, 2);
    SetBinary(port, 16, 7);
    EXPECT_EQ(cam.reg(2, 16), 7);
    EXPECT_EQ(cam.reg(3, 16), 300);
    EXPECT_EQ(GetBinary(port, 127), 2);
    auto log = cam.commands();
    ASSERT_FALSE(log.empty());
    // The log is kept oldest first and holds the upload's raw bytes, so its front is the page
    // selection made at the start of the test.
    EXPECT_TRUE(log.front().write);
    EXPECT_EQ(log.front().name, "reg_set");
    EXPECT_EQ(log.front().data, (Bytes{127, 0, 3}));
}

TEST(VirtualCamera, TextCommandsWriteAndRead) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    auto port = cam.tftpPort();
    // 65535 is the largest value accepted; 65536 is refused in the test of bad commands.
    auto r = Read(port, Set(4, 200, 65535));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(cam.reg(4, 200), 65535);
    EXPECT_EQ(Value(Read(port, Get(4, 200))), 65535);
    EXPECT_EQ(cam.selectedPage(), 0);  // the text form carries its page
    // identity registers keep their value
    ASSERT_TRUE(Read(port, Set(3, 122, 1)).ok);
    EXPECT_EQ(cam.reg(3, 122), 7010);
}

// A bad command must be refused with an answer, not with silence. As ok is false in both cases,
// timedOut is checked along with it.
TEST(VirtualCamera, BadCommandsGetErrorPackets) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    auto port = cam.tftpPort();
    const char* reads[] = {"no_such_command",
                           "getreg?page=7;reg=1;",
                           "getreg?page=3;reg=256;",
                           "getreg?page=3;",
                           "setreg?page=3;reg=1;val=65536;",
                           "getreg?page=3;reg=x;",
                           "setreg?page=3;reg=1;",
                           "reg_set",
                           "j_set",
                           "image?res=quarter;"};
    for (auto* name : reads) {
        auto r = Read(port, name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_FALSE(r.timedOut) << name;
    }
    // Uploads of the wrong length (reg_set takes three bytes, reg_sset one), a page out of range,
    // a name that can only be read and an unknown one.
    struct W {
        const char* name;
        Bytes data;
    } writes[] = {{"reg_set", {1, 2}},      {"reg_set", {1, 2, 3, 4}}, {"reg_sset", {}},
                  {"reg_set", {127, 0, 7}}, {"reg_get", {1}},          {"whatever", {1}}};
    for (auto& w : writes) {
        auto r = Write(port, w.name, w.data);
        EXPECT_FALSE(r.ok) << w.name << " " << w.data.size();
        EXPECT_FALSE(r.timedOut) << w.name;
    }
    // The refused {127, 0, 7} must not have moved the page selection.
    EXPECT_EQ(cam.selectedPage(), 0);
    // Refused commands enter the log too, marked as not ok.
    EXPECT_FALSE(cam.commands().back().ok);
    EXPECT_EQ(Value(Read(port, Get(3, 122))), 7010);
}

// The fixed seed sends the same datagrams in each run, so a failure can be repeated. Replies to
// the garbage aren't judged; what counts is that a normal read still works.
TEST(VirtualCamera, SurvivesGarbageDatagrams) {
    CameraServer server(Loopback());
    auto port = server[0].tftpPort();
    std::mt19937 rng(7);
    // Replies to the garbage stay unread in this socket. The checking reads open sockets of their
    // own and can't take one for their answer.
    Udp u;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 63, so empty and one-byte datagrams are possible.
        Bytes b(rng() % 64);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(rng());
        }
        // Every second datagram gets a likely header, so it reaches beyond a first opcode check:
        // the second byte runs from 0 to 7, TFTP's opcodes 1 to 6 and one value on each side.
        if (!b.empty() && i % 2 == 0) {
            b[0] = 0;  // looks like an opcode
            if (b.size() > 1) {
                b[1] = static_cast<std::uint8_t>(rng() % 8);
            }
        }
        u.SendTo(port, b);
        if (i % 50 == 49) {
            // in small batches, so the socket's queue never overflows
            ASSERT_EQ(Value(Read(port, Get(3, 122))), 7010) << i;
        }
    }
    // requests with odd options and modes
    u.SendTo(port, Request(false, Get(3, 122), std::nullopt, "mail"));
    // TFTP's blksize option starts at 8, so 4 is out of range.
    u.SendTo(port, Request(false, Get(3, 122), 4));
    // The mode is cut off after two letters with no closing NUL, so a search for that NUL has to
    // stop at the end of the datagram.
    Bytes noMode{0, 1, 'r', 'e', 'g', '_', 'g', 'e', 't', 0, 'o', 'c'};
    u.SendTo(port, noMode);
    EXPECT_EQ(Value(Read(port, Get(3, 122))), 7010);
}

// The smaller size wins: 2904 asked of a 1450 camera gives 1450, and 512 asked of a 2904 camera
// gives 512. Without the option the transfer stays at 512, even though the camera could do 1450.
TEST(VirtualCamera, NegotiatesBlockSize) {
    struct Case {
        std::uint16_t camera;
        std::optional<unsigned> asked;
        unsigned got;
    } cases[] = {{1450, 1450u, 1450},
                 {1450, 2904u, 1450},
                 {2904, 2904u, 2904},
                 {2904, 512u, 512},
                 {1450, std::nullopt, 512}};
    for (auto& k : cases) {
        CameraConfig c = Loopback();
        c.blockSize = k.camera;
        CameraServer server(c);
        auto r = Read(server[0].tftpPort(), Get(3, 122), k.asked);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.blockSize, k.got);
        EXPECT_EQ(Value(r), 7010);
    }
}

// Neither transfer is acknowledged after its first packet, so the second request comes while the
// first is still unfinished and must get a port of its own.
TEST(VirtualCamera, TransfersUseANewPortEach) {
    CameraServer server(Loopback());
    auto port = server[0].tftpPort();
    Udp u;
    std::uint16_t first = 0, second = 0;
    u.SendTo(port, Request(false, Get(3, 122), 1450));
    ASSERT_TRUE(u.Receive(2000, &first));
    u.SendTo(port, Request(false, Get(3, 123), 1450));
    ASSERT_TRUE(u.Receive(2000, &second));
    EXPECT_NE(first, port);
    EXPECT_NE(second, port);
    EXPECT_NE(first, second);
}

// The reply repeats the 22 bytes of the probe, then adds the six MAC bytes and the four of the
// camera's address.
TEST(VirtualCamera, AnswersTheDiscoveryProbe) {
    CameraConfig c = Loopback();
    c.mac = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
    CameraServer server(c);
    Udp u;
    std::string text = "Kelvane_Sorent-KS7000";
    Bytes probe(text.begin(), text.end());
    probe.push_back(1);
    u.SendTo(server[0].tftpPort(), probe);
    auto reply = u.Receive(2000);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 32u);
    EXPECT_EQ(std::string(reply->begin(), reply->begin() + 21), text);
    EXPECT_EQ((*reply)[21], 1);
    EXPECT_EQ(Bytes(reply->begin() + 22, reply->end()),
              (Bytes{0x02, 0x00, 0x00, 0x11, 0x22, 0x33, 127, 0, 0, 1}));
    probe.back() = 2;  // not a probe
    u.SendTo(server[0].tftpPort(), probe);
    EXPECT_EQ(Value(Read(server[0].tftpPort(), Get(3, 122))), 7010);  // served after it
    // No wait is needed: the read above was sent later to the same port and is already complete,
    // so a reply to the bad probe would be here by now.
    EXPECT_FALSE(u.Receive(0));
    EXPECT_EQ(server[0].probes(), 1u);
}

// Silent leaves the text command unanswered, while Error refuses it at once; timedOut tells the
// two apart. Under Error the binary form still works, which gives a client another way to the same
// registers.
TEST(VirtualCamera, TextFormCanBeIgnored) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    cam.setTextForm(TextForm::Silent);
    auto r = Read(cam.tftpPort(), Get(3, 122), 1450, 300);
    EXPECT_TRUE(r.timedOut);
    cam.setTextForm(TextForm::Error);
    r = Read(cam.tftpPort(), Get(3, 122));
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(GetBinary(cam.tftpPort(), 122), 0);  // page 0 still selected
    SetBinary(cam.tftpPort(), 127, 3);
    EXPECT_EQ(GetBinary(cam.tftpPort(), 122), 7010);
}

TEST(VirtualCamera, FailsOneCommandOnRequest) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    // Takes the command's name without its arguments, how many times to fail and the error code to
    // send. The single failure is used up by the first read, so the second succeeds.
    cam.failNext("getreg", 1, 9);
    auto r = Read(cam.tftpPort(), Get(3, 122));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errorCode, 9);
    EXPECT_EQ(Value(Read(cam.tftpPort(), Get(3, 122))), 7010);
}

// Goes packet by packet, since Read() and Write() acknowledge or send the next block at once and
// so can't leave a gap for the camera to repeat into.
TEST(VirtualCamera, RepeatsUnacknowledgedDataAndLostAcks) {
    CameraServer server(Loopback());
    auto port = server[0].tftpPort();
    Udp u;
    std::uint16_t tid = 0;
    u.SendTo(port, Request(false, Get(3, 122), 1450));
    ASSERT_TRUE(u.Receive(2000, &tid));  // OACK
    u.SendTo(tid, Ack(0));
    auto first = u.Receive(2000);
    ASSERT_TRUE(first);
    auto again = u.Receive(2000);  // no ACK 1: the camera sends block 1 again
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    u.SendTo(tid, Ack(1));

    // a write whose ACK got lost: the repeated block is acknowledged again, stored once
    Udp w;
    w.SendTo(port, Request(true, "reg_sset", 1450));
    ASSERT_TRUE(w.Receive(2000, &tid));
    std::uint8_t reg = 122;
    w.SendTo(tid, Data(1, &reg, 1));
    auto ack = w.Receive(2000);
    w.SendTo(tid, Data(1, &reg, 1));
    auto ack2 = w.Receive(2000);
    ASSERT_TRUE(ack && ack2);
    EXPECT_EQ(*ack, Ack(1));
    EXPECT_EQ(*ack2, Ack(1));
}

// Without lingering a write closes at its last acknowledgement: a repeated final block, sent
// because that acknowledgement was lost, finds nobody. The word still went in once.
TEST(VirtualCamera, AWriteThatDoesNotLingerIgnoresARepeatedFinalBlock) {
    // The lingering round is the contrast: the same repeated block gets its ACK there, so the
    // silence in the other round comes from the setting.
    for (const bool linger : {true, false}) {
        auto config = Loopback();
        config.linger = linger;
        config.dally = 10s;  // far beyond the test's own wait, however slow the machine
        CameraServer server(config);
        const auto port = server[0].tftpPort();
        // The camera stores the block but holds back its last acknowledgement, so the client can't
        // know that the write went through.
        server[0].loseFinalAckNext("reg_set");
        Udp w;
        std::uint16_t tid = 0;
        w.SendTo(port, Request(true, "reg_set", 1450));
        ASSERT_TRUE(w.Receive(2000, &tid));
        const std::uint8_t page[3] = {127, 0, 2};
        w.SendTo(tid, Data(1, page, 3));
        EXPECT_FALSE(w.Receive(200)) << "the first acknowledgement is lost";
        w.SendTo(tid, Data(1, page, 3));
        // A lingering camera should answer, so the long wait ends early; a closed one stays
        // silent, and the full 300 ms are spent.
        const auto ack = w.Receive(linger ? 2000 : 300);
        EXPECT_EQ(ack.has_value(), linger) << (linger ? "lingering" : "closed");
        EXPECT_EQ(server[0].selectedPage(), 2);
    }
}

// A TFTP transfer belongs to the pair of ports that opened it. The stranger sends a valid block to
// the right port but from its own, and must get an error without harming the transfer.
TEST(VirtualCamera, RefusesStrangersOnATransferPort) {
    CameraServer server(Loopback());
    auto port = server[0].tftpPort();
    Udp u, stranger;
    std::uint16_t tid = 0;
    u.SendTo(port, Request(true, "reg_set", 1450));
    ASSERT_TRUE(u.Receive(2000, &tid));
    Bytes d{16, 0, 5};
    stranger.SendTo(tid, Data(1, d.data(), d.size()));
    auto e = stranger.Receive(2000);
    ASSERT_TRUE(e);
    EXPECT_EQ(Be16(*e, 0), 5);
    EXPECT_EQ(Be16(*e, 2), 5);  // unknown transfer ID
    // The rightful client goes on as if nothing had happened: its block 1 is still awaited, and 5
    // lands in register 16 of page 0, the page selected at the start.
    u.SendTo(tid, Data(1, d.data(), d.size()));
    auto ack = u.Receive(2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, Ack(1));
    EXPECT_EQ(server[0].reg(0, 16), 5);
}

// Each camera has its own port and registers. Register 2 of page 3 starts at 100, and writing 150
// to the second camera must leave the first at 100.
TEST(VirtualCamera, OneServerPlaysSeveralCameras) {
    CameraConfig a = Loopback(7020), b = Loopback(7050);
    b.mac = {0x02, 0, 0, 0, 0, 0x02};
    CameraServer server({a, b});
    ASSERT_EQ(server.size(), 2u);
    EXPECT_NE(server[0].tftpPort(), server[1].tftpPort());
    EXPECT_EQ(Value(Read(server[0].tftpPort(), Get(3, 122))), 7020);
    EXPECT_EQ(Value(Read(server[1].tftpPort(), Get(3, 122))), 7050);
    ASSERT_TRUE(Read(server[1].tftpPort(), Set(3, 2, 150)).ok);
    EXPECT_EQ(server[1].reg(3, 2), 150);
    EXPECT_EQ(server[0].reg(3, 2), 100);
}
