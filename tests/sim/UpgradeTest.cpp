// Firmware restart, hardware apply, HTTP and datagram misbehaviour of the virtual camera.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sim/VirtualCamera.h"
#include "tests/sim/TftpProbe.h"
#include "tests/support/CameraBuilder.h"

using namespace kestrel::sim;
using namespace simtest;
using namespace std::chrono_literals;

namespace {

// An hour is longer than these tests wait, so state() can be checked during a silence without
// racing its end. The builder turns into a CameraConfig through its conversion operator.
CameraConfig Loopback() {
    // Tests end silences with endSilence() unless they set a short one.
    return vcam::CameraBuilder::Loopback().Retransmit(200ms).RestartSilence(1h).ApplySilence(1h);
}

// Get(3, 123) gives "getreg?page=3;reg=123;". The command travels as the file name of a TFTP read,
// and the register's value comes back as the file's contents.
std::string Get(unsigned page, unsigned reg) {
    return "getreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) + ";";
}

// A register write is a TFTP read as well, with the value in the name. True means that the
// exchange finished, not that the write had an effect: the camera also answers writes that change
// nothing.
bool Set(std::uint16_t port, unsigned page, unsigned reg, unsigned val) {
    return Read(port, "setreg?page=" + std::to_string(page) + ";reg=" + std::to_string(reg) +
                          ";val=" + std::to_string(val) + ";")
        .ok;
}

// Polls until the camera answers again; bounded.
bool AnswersAgain(std::uint16_t port) {
    // A silent camera costs 100 ms a try, so this gives up after about 10 s.
    for (int i = 0; i < 100; ++i) {
        if (Read(port, Get(3, 123), 1450, 100).ok) {
            return true;
        }
    }
    return false;
}

// The zeros in registers 26 to 28 go first, because words sent before them are dropped; each write
// to register 25 then appends one word, so their order is kept. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void SendFirmware(std::uint16_t port, const std::vector<std::uint16_t>& words) {
    for (unsigned r : {26u, 27u, 28u}) {
        ASSERT_TRUE(Set(port, 2, r, 0));
    }
    for (auto w : words) {
        ASSERT_TRUE(Set(port, 2, 25, w));
    }
}

// Register 126 acts only while 112 holds 123, so the order of the two writes matters. The tests
// use 160 for a restart and 144 for a hardware apply. If the last answer is lost, the second Set
// returns after Read's default wait of 2000 ms.
void Trigger(std::uint16_t port, unsigned what) {
    ASSERT_TRUE(Set(port, 3, 112, 123));
    // the answer of this last write may or may not arrive; the camera goes silent after it
    Set(port, 3, 126, what);
}

}  // namespace

// Words gather in firmwareWords(); the restart moves them to lastFirmware() and leaves the first
// list empty. As no later version is configured, the version rises by one, from 62000 to 62001.
TEST(Firmware, RestartInstallsTheWordsAndRaisesTheVersion) {
    CameraConfig c = Loopback();
    c.version = 62000;
    CameraServer server(c);
    auto& cam = server[0];
    auto port = cam.tftpPort();
    ASSERT_TRUE(Set(port, 2, 25, 0x1111));  // before the clear: not kept
    SendFirmware(port, {0xABCD, 0x0001, 0xFFFF});
    EXPECT_EQ(cam.firmwareWords(), (std::vector<std::uint16_t>{0xABCD, 0x0001, 0xFFFF}));
    Trigger(port, 160);
    EXPECT_EQ(cam.state(), CameraState::Restarting);
    EXPECT_TRUE(Read(port, Get(3, 123), 1450, 300).timedOut);  // silent while restarting
    // This takes effect on the camera's own thread, perhaps after the call has returned, so the
    // next reads may still meet silence and are retried.
    cam.endSilence();
    ASSERT_TRUE(AnswersAgain(port));
    EXPECT_EQ(Value(Read(port, Get(3, 123))), 62001);
    EXPECT_EQ(cam.lastFirmware(), (std::vector<std::uint16_t>{0xABCD, 0x0001, 0xFFFF}));
    EXPECT_TRUE(cam.firmwareWords().empty());
    EXPECT_EQ(cam.restarts(), 1u);
    // The restart also clears the unlock value, so a further action needs 123 written again.
    EXPECT_EQ(cam.reg(3, 112), 0);
}

// endSilence() isn't called here: the 200 ms run out and the camera returns by itself.
// firmwareVersionAfter takes the place of the plus-one rule.
TEST(Firmware, ShortRestartComesBackByItselfWithTheChosenVersion) {
    CameraConfig c = Loopback();
    c.restartSilence = 200ms;
    c.firmwareVersionAfter = 62400;
    CameraServer server(c);
    auto port = server[0].tftpPort();
    SendFirmware(port, {1, 2});
    Trigger(port, 160);
    ASSERT_TRUE(AnswersAgain(port));
    EXPECT_EQ(Value(Read(port, Get(3, 123))), 62400);
}

// The first three writes are answered although they start nothing, which is why Set is asserted
// and the state is checked separately. A restart with no words gathered is a plain one, and 62000
// stays.
TEST(Firmware, RestartWithoutWordsKeepsTheVersionAndOtherValuesDoNothing) {
    CameraConfig c = Loopback();
    c.version = 62000;
    CameraServer server(c);
    auto& cam = server[0];
    auto port = cam.tftpPort();
    ASSERT_TRUE(Set(port, 3, 126, 160));  // without 112 := 123 first
    ASSERT_TRUE(Set(port, 3, 112, 123));
    ASSERT_TRUE(Set(port, 3, 126, 150));  // not a known action
    EXPECT_EQ(cam.state(), CameraState::Running);
    Trigger(port, 160);
    cam.endSilence();
    ASSERT_TRUE(AnswersAgain(port));
    EXPECT_EQ(Value(Read(port, Get(3, 123))), 62000);
}

// With neverComeBack the end of the silence leads to Dead instead of Running, so endSilence() is
// still needed to get there.
TEST(Firmware, NeverComingBackStaysSilent) {
    CameraConfig c = Loopback();
    c.neverComeBack = true;
    CameraServer server(c);
    auto& cam = server[0];
    Trigger(cam.tftpPort(), 160);
    cam.endSilence();
    // endSilence is handled by the camera's own thread; wait for it, bounded
    for (int i = 0; i < 200 && cam.state() != CameraState::Dead; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(cam.state(), CameraState::Dead);
    // timedOut is checked rather than ok, since an ERROR packet would also fail the read and yet
    // be an answer.
    EXPECT_TRUE(Read(cam.tftpPort(), Get(3, 123), 1450, 300).timedOut);
}

// Two rounds per case show whether an outcome lasts: FailFirst fails once and then succeeds,
// FailAlways fails both times. In the last case nothing was uploaded, so even Succeed fails. Bit 0
// of register 119 carries the outcome.
TEST(Hardware, ApplyReportsTheOutcomeInRegister119) {
    struct Case {
        ApplyOutcome outcome;
        bool upload;
        std::vector<bool> results;
    } cases[] = {{ApplyOutcome::Succeed, true, {true, true}},
                 {ApplyOutcome::FailFirst, true, {false, true}},
                 {ApplyOutcome::FailAlways, true, {false, false}},
                 {ApplyOutcome::Succeed, false, {false, false}}};
    // A new server for each case starts the counters and the first-failure state afresh.
    for (auto& k : cases) {
        CameraConfig c = Loopback();
        c.applyOutcome = k.outcome;
        c.sensorA = 10;
        c.sensorB = 20;
        CameraServer server(c);
        auto& cam = server[0];
        auto port = cam.tftpPort();
        // The sensor words expected, carried from round to round: FailFirst leaves 10 and 20 after
        // the first, then 11 and 21 after the second.
        std::uint16_t a = 10, b = 20;
        for (bool expected : k.results) {
            if (k.upload) {
                // Long enough for several blocks: at size 1450 it goes as three full ones and a
                // last one of 650 bytes.
                Bytes image(5000);
                for (std::size_t i = 0; i < image.size(); ++i) {
                    image[i] = static_cast<std::uint8_t>(i * 7);
                }
                ASSERT_TRUE(Write(port, "j_set", image).ok);
                ASSERT_TRUE(cam.hardwareImage());
                EXPECT_EQ(cam.hardwareImage()->size, 5000u);
            }
            Trigger(port, 144);
            EXPECT_EQ(cam.state(), CameraState::Applying);
            cam.endSilence();
            ASSERT_TRUE(AnswersAgain(port));
            // Only the lowest bit is compared; the rest of the register is left out of the check.
            EXPECT_EQ(Value(Read(port, Get(3, 119))) & 1, expected ? 1 : 0);
            if (expected) {
                ++a;
                ++b;
            }
            EXPECT_EQ(Value(Read(port, Get(3, 120))), a);
            EXPECT_EQ(Value(Read(port, Get(3, 121))), b);
        }
        // Failed applies count too, so each case ends at 2.
        EXPECT_EQ(cam.applies(), k.results.size());
    }
}

// The end of the apply comes from the 200 ms timer, without endSilence(). AnswersAgain() has to
// come before register 119 is read, because the camera doesn't answer while it applies.
TEST(Hardware, ShortApplyEndsByItself) {
    CameraConfig c = Loopback();
    c.applySilence = 200ms;
    CameraServer server(c);
    auto port = server[0].tftpPort();
    ASSERT_TRUE(Write(port, "j_set", Bytes(3000, 0x5A)).ok);
    Trigger(port, 144);
    ASSERT_TRUE(AnswersAgain(port));
    EXPECT_EQ(Value(Read(port, Get(3, 119))) & 1, 1);
    EXPECT_EQ(server[0].applies(), 1u);
}

// "123456789" is the customary check input for CRC-32, and 0xCBF43926 its known result, so the
// expected value doesn't depend on code in this repository.
TEST(Hardware, ImageChecksumIsCrc32) {
    CameraServer server(Loopback());
    std::string text = "123456789";
    ASSERT_TRUE(Write(server[0].tftpPort(), "j_set", Bytes(text.begin(), text.end())).ok);
    ASSERT_TRUE(server[0].hardwareImage());
    EXPECT_EQ(server[0].hardwareImage()->crc32, 0xCBF43926u);
    EXPECT_EQ(server[0].hardwareUploads(), 1u);
}

namespace {

// One HTTP exchange; returns the whole response, or "refused".
std::string Http(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A recv that gets nothing for 5 s fails and ends the loop below, so a stalled server gives a
    // partial reply instead of a hanging test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "refused";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[1024];
    // TCP may deliver the reply in pieces, so they are joined until recv returns 0 (the peer
    // closed) or an error. The bound allows at most 100 pieces of 1024 bytes.
    for (int i = 0; i < 100; ++i) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The empty line at the end closes the header, as HTTP requires.
const std::string kModelRequest = "GET /get?model HTTP/1.1\r\nHost: camera\r\n\r\n";

}  // namespace

// The counter takes model requests and leaves out other paths: the 404 keeps it at 1, while a
// model request answered with status 500 still raises it to 2. The body is "KS" and the configured
// number.
TEST(Http, AnswersTheModelAndCounts) {
    CameraConfig c = Loopback();
    c.model = 7020;
    CameraServer server(c);
    auto& cam = server[0];
    auto reply = Http(cam.httpPort(), kModelRequest);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nKS7020")) << reply;
    EXPECT_TRUE(Http(cam.httpPort(), "GET /other HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
    EXPECT_EQ(cam.httpRequests(), 1u);
    cam.setHttpStatus(500);
    EXPECT_TRUE(Http(cam.httpPort(), kModelRequest).starts_with("HTTP/1.1 500"));
    EXPECT_EQ(cam.httpRequests(), 2u);
}

// With http off the camera reports port 0, and that is what is checked; no connection is tried.
TEST(Http, CameraWithoutWebServerRefuses) {
    CameraConfig c = Loopback();
    c.http = false;
    CameraServer server(c);
    EXPECT_EQ(server[0].httpPort(), 0);
}

// A share of 1.0 hits every datagram, so nothing here hangs on chance. The empty settings at the
// end bring back plain answers.
TEST(Misbehaviour, SharesOfOneDropAndDuplicateEverything) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    const Bytes probe = Probe();
    Udp u;
    cam.setMisbehaviour({.duplicate = 1.0});
    u.SendTo(cam.tftpPort(), probe);
    // One probe, two replies. Both are taken here, or the leftover would pass for the delayed
    // reply of the next step.
    EXPECT_TRUE(u.Receive(2000));
    EXPECT_TRUE(u.Receive(2000));
    cam.setMisbehaviour({.delay = 1.0, .delayTime = 50ms});
    u.SendTo(cam.tftpPort(), probe);
    EXPECT_TRUE(u.Receive(2000));
    cam.setMisbehaviour({.drop = 1.0});
    // 300 ms is longer than the camera's 200 ms repeat, so a repeat that got through would show.
    EXPECT_TRUE(Read(cam.tftpPort(), Get(3, 122), 1450, 300).timedOut);
    cam.setMisbehaviour({});
    EXPECT_EQ(Value(Read(cam.tftpPort(), Get(3, 122))), 7010);
}

// The hold time of 10 s lies far beyond the 2000 ms waits, so the held reply can arrive in time
// only because a later datagram released it.
TEST(Misbehaviour, ReorderedDatagramFollowsTheNextOne) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    Udp u;
    const Bytes probe = Probe();
    cam.setMisbehaviour({.reorder = 1.0, .delayTime = 10s});
    u.SendTo(cam.tftpPort(), probe);  // held back
    std::uint16_t tid = 0;
    u.SendTo(cam.tftpPort(), Request(false, Get(3, 122), 1450));
    // the next datagram (the OACK) goes out first, then the held probe reply
    auto first = u.Receive(2000, &tid);
    ASSERT_TRUE(first);
    EXPECT_EQ(Be16(*first, 0), 6);
    auto second = u.Receive(2000);
    ASSERT_TRUE(second);
    // The size tells the probe reply from a TFTP packet: 21 bytes of text, 1 of kind, 6 of MAC and
    // 4 of address.
    EXPECT_EQ(second->size(), 32u);
}

// A request that arrives twice runs twice: the word 77 is appended two times although the client
// saw one good answer. The counter takes requests only, since the client's ACK in the same
// exchange doesn't raise it.
TEST(Misbehaviour, IncomingDuplicateRunsACommandTwiceAndIncomingDropsAreLost) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    const auto port = cam.tftpPort();
    for (unsigned r : {26u, 27u, 28u}) {
        ASSERT_TRUE(Set(port, 2, r, 0));
    }
    cam.setIncomingMisbehaviour({.duplicate = 1.0});
    EXPECT_TRUE(Set(port, 2, 25, 77));
    cam.setIncomingMisbehaviour({.drop = 1.0});
    // Spelled out instead of using Set(), which hides timedOut and would wait the full 2000 ms.
    EXPECT_TRUE(Read(port, "setreg?page=2;reg=25;val=78;", 1450, 300).timedOut);
    cam.setIncomingMisbehaviour({});
    EXPECT_EQ(cam.firmwareWords(), (std::vector<std::uint16_t>{77, 77}));
    EXPECT_EQ(cam.duplicatedRequests(), 1u);
}

TEST(Misbehaviour, ReorderedArrivalFollowsTheNextOne) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    Udp u;
    const Bytes probe = Probe();
    cam.setIncomingMisbehaviour({.reorder = 1.0, .delayTime = 10s});
    u.SendTo(cam.tftpPort(), probe);  // held back on its way in
    // No reply yet, so the probe itself is held back, not its answer; the read request below
    // releases it and is served first.
    EXPECT_FALSE(u.Receive(200));
    u.SendTo(cam.tftpPort(), Request(false, Get(3, 122), 1450));
    auto first = u.Receive(2000);
    ASSERT_TRUE(first);
    EXPECT_EQ(Be16(*first, 0), 6);
    auto second = u.Receive(2000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 32u);
    // A datagram that is held back and then let in is still counted once.
    EXPECT_EQ(cam.duplicatedRequests(), 0u);
}

// Each run builds a new server, so its random sequence starts again from the seed. The pattern has
// one character per probe, '1' for a reply and '0' for none.
TEST(Misbehaviour, SeededDropsRepeat) {
    auto run = [] {
        CameraConfig c = Loopback();
        c.misbehaviour = {.drop = 0.5, .seed = 42};
        CameraServer server(c);
        const Bytes probe = Probe();
        std::string pattern;
        Udp u;
        for (int i = 0; i < 8; ++i) {
            u.SendTo(server[0].tftpPort(), probe);
            pattern += u.Receive(1000) ? '1' : '0';  // a late answer would shift the pattern
        }
        return pattern;
    };
    auto once = run();
    EXPECT_EQ(once, run());
    // Both outcomes must occur among the eight; a uniform pattern would be equal in both runs even
    // if the seed had no effect.
    EXPECT_NE(once.find('0'), std::string::npos);
    EXPECT_NE(once.find('1'), std::string::npos);
}
