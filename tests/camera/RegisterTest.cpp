/*
 * Checks how single register reads and writes travel between the client and a virtual camera on
 * the loopback address, mostly by comparing the commands the camera logged. The fixture starts the
 * camera server and points a client at its port; a test then selects a page, reads or writes, and
 * drains the log, so each comparison covers only what came since the last one. The current page is
 * state shared by successive calls: the binary form sends it to the camera, while the text form
 * keeps it in the client and names it in each command. The later tests lose requests or
 * acknowledgements to pin down which commands may go out twice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/GException.h"
#include "foundation/StreamMemory.h"
#include "sim/VirtualCamera.h"
#include "tests/camera/TestClient.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::ServedCommand;
using kestrel::sim::TextForm;
using Bytes = std::vector<std::uint8_t>;

// What the camera saw of one command.
struct Seen {
    // The direction of the transfer, not the effect on the register: a text-form setreg arrives as
    // a read, because its reply carries the new value.
    bool write;
    std::string name;
    // The bytes sent for a write, or the bytes the camera answered for a read.
    Bytes data;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << (s.write ? "write " : "read ") << s.name << " [";
    for (const std::uint8_t b : s.data) {
        // Converted to int because a uint8_t would be printed as a character.
        os << ' ' << int{b};
    }
    return os << " ]";
}

// Port 0 lets the system pick a free port, so tests can run side by side. The fixture asks the
// camera afterwards which one it got.
CameraConfig Config(std::uint16_t model = 7010, std::uint16_t version = 62100) {
    return vcam::CameraBuilder().TftpPort(0).NoWeb().Model(model).Version(version);
}

class RegisterTest : public testing::Test {
protected:
    explicit RegisterTest(CameraConfig config = Config()) : server_(config) {
        InstallStreamMemory();
        client_.SetTimeout(2000);
        client_.SetTransferTimeout(2000);
        client_.SetIP("127.0.0.1");
        client_.SetPort(camera().tftpPort());
    }

    kestrel::sim::VirtualCamera& camera() { return server_.camera(); }

    // Returns the log and empties it, so a bare call serves to discard the commands of the setup.
    // It also expects each command to have succeeded, which is why the tests that provoke losses
    // read the camera's log directly.
    std::vector<Seen> Commands() {
        std::vector<Seen> seen;
        for (const ServedCommand& c : camera().commands()) {
            EXPECT_TRUE(c.ok) << c.name;
            seen.push_back({c.write, c.name, c.data});
        }
        camera().clearCommands();
        return seen;
    }

    // Declared before the client, so it is built first, when the constructor needs its port, and
    // destroyed last, while the client is already gone.
    CameraServer server_;
    TestClient client_;
};

// ---- binary form ------------------------------------------------------------------

TEST_F(RegisterTest, BinaryWriteSendsRegisterAndValueBytes) {
    client_.SetPage(3);
    // 300 is 0x012C, sent high byte first as 1 and 44 after the register number. Selecting page 3
    // is itself a write, to register 127.
    client_.SetRegister(16, 300);
    EXPECT_EQ(Commands(),
              (std::vector<Seen>{{true, "reg_set", {127, 0, 3}}, {true, "reg_set", {16, 1, 44}}}));
    EXPECT_EQ(camera().selectedPage(), 3);
    EXPECT_EQ(camera().reg(3, 16), 300);
    EXPECT_EQ(client_.CurrentPage(), 3u);
}

TEST_F(RegisterTest, BinaryReadSelectsThenReads) {
    client_.SetPage(3);
    Commands();
    // A binary read takes two transfers, one that selects the register and one that fetches it.
    // 7010 is 0x1B62.
    EXPECT_EQ(client_.GetRegister(122), 7010u);
    EXPECT_EQ(Commands(),
              (std::vector<Seen>{{true, "reg_sset", {122}}, {false, "reg_get", {0x1B, 0x62}}}));
}

TEST_F(RegisterTest, ReplyIsHighByteThenLowByte) {
    camera().setReg(2, 50, 300);
    client_.SetPage(2);
    // 300 has two different bytes, so a swapped order would show as 11265. The 65535 below could
    // not reveal that and tests the upper end instead.
    EXPECT_EQ(client_.GetRegister(50), 300u);
    camera().setReg(2, 51, 65535);
    EXPECT_EQ(client_.GetRegister(51), 65535u);
}

TEST_F(RegisterTest, LargestValueIsSentAndOneMoreIsRefusedUnsent) {
    client_.SetPage(1);
    Commands();
    client_.SetRegister(5, 65535);
    EXPECT_EQ(Commands(), (std::vector<Seen>{{true, "reg_set", {5, 0xFF, 0xFF}}}));
    try {
        client_.SetRegister(5, 65536);
        ADD_FAILURE() << "65536 was accepted";
    } catch (const EKSParameterOutOfRange& e) {
        EXPECT_STREQ(e.what(), "register value must be less then 65536");
    }
    EXPECT_THROW(client_.SetPage(70000), EKSParameterOutOfRange);
    // A refused page must not stick, or later text commands would name a page that was never
    // selected.
    EXPECT_EQ(client_.CurrentPage(), 1u);
    EXPECT_TRUE(Commands().empty());
}

struct Reg78Case {
    std::uint32_t page;
    std::uint8_t reg;
    std::uint32_t value;
    std::uint8_t sentLow;
};

TEST_F(RegisterTest, Register78OfPage3IsNeverWrittenAsZero) {
    // Only the first case is altered, from 0 to 1. The others show that the rule needs all three
    // conditions: another value, another page or the neighbouring register goes out unchanged.
    const Reg78Case cases[] = {{3, 78, 0, 1}, {3, 78, 2, 2}, {2, 78, 0, 0}, {3, 77, 0, 0}};
    for (const Reg78Case& c : cases) {
        client_.SetPage(c.page);
        Commands();
        client_.SetRegister(c.reg, c.value);
        EXPECT_EQ(Commands(), (std::vector<Seen>{{true, "reg_set", {c.reg, 0, c.sentLow}}}))
            << "page " << c.page << " register " << int{c.reg} << " value " << c.value;
    }
}

TEST_F(RegisterTest, PageWriteThroughRegister127ChangesTheCurrentPage) {
    // Register 127 is the page register, so the client has to follow a direct write to it just as
    // it follows SetPage.
    client_.SetRegister(127, 4);
    EXPECT_EQ(client_.CurrentPage(), 4u);
    EXPECT_EQ(camera().selectedPage(), 4);
    EXPECT_EQ(Commands(), (std::vector<Seen>{{true, "reg_set", {127, 0, 4}}}));
}

// ---- text form ----------------------------------------------------------------------

TEST_F(RegisterTest, TextWriteNamesPageRegisterAndValue) {
    client_.SetBinaryCommands(false);
    client_.SetPage(3);
    client_.SetRegister(16, 300);
    // The camera answers a text write with the register's new value.
    EXPECT_EQ(Commands(), (std::vector<Seen>{{false, "setreg?page=3;reg=16;val=300;", {1, 44}}}));
    EXPECT_EQ(camera().reg(3, 16), 300);
}

TEST_F(RegisterTest, TextReadNamesPageAndRegister) {
    client_.SetBinaryCommands(false);
    client_.SetPage(3);
    EXPECT_EQ(client_.GetRegister(122), 7010u);
    EXPECT_EQ(Commands(), (std::vector<Seen>{{false, "getreg?page=3;reg=122;", {0x1B, 0x62}}}));
}

TEST_F(RegisterTest, TextPageSelectSendsNothingButMovesLaterCommands) {
    client_.SetBinaryCommands(false);
    client_.SetRegister(127, 2);
    client_.SetPage(2);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(client_.CurrentPage(), 2u);
    camera().setReg(2, 9, 77);
    EXPECT_EQ(client_.GetRegister(9), 77u);
    client_.SetRegister(10, 5);
    EXPECT_EQ(Commands(), (std::vector<Seen>{{false, "getreg?page=2;reg=9;", {0, 77}},
                                             {false, "setreg?page=2;reg=10;val=5;", {0, 5}}}));
    // The binary page register of the camera was never touched.
    EXPECT_EQ(camera().selectedPage(), 0);
}

TEST_F(RegisterTest, TextRegister78OfPage3IsNeverWrittenAsZero) {
    client_.SetBinaryCommands(false);
    client_.SetPage(3);
    client_.SetRegister(78, 0);
    EXPECT_EQ(Commands(), (std::vector<Seen>{{false, "setreg?page=3;reg=78;val=1;", {0, 1}}}));
}

// ---- failures ---------------------------------------------------------------------

TEST_F(RegisterTest, CameraErrorPassesThroughAsANetworkError) {
    client_.SetPage(3);
    // Fails the second half of the read only; the select before it still succeeds.
    camera().failNext("reg_get", 1, 1);
    try {
        client_.GetRegister(122);
        ADD_FAILURE() << "the error packet was ignored";
    } catch (const GIdTFTPException& e) {
        EXPECT_STREQ(e.what(), "Error From Destination On GetConnect, code: 1");
    }
    // The next read works again.
    EXPECT_EQ(client_.GetRegister(122), 7010u);
}

TEST_F(RegisterTest, SilentTextFormTimesOut) {
    camera().setTextForm(TextForm::Silent);
    // Short limits, because this test has to wait for them to run out.
    client_.SetTimeout(100);
    client_.SetTransferTimeout(100);
    client_.SetBinaryCommands(false);
    client_.SetPage(3);
    EXPECT_THROW(client_.GetRegister(122), GIdETimeout);
    // The binary form still reaches the camera.
    client_.SetBinaryCommands(true);
    // Needed again: in text form the page was only remembered by the client, so the camera's own
    // page register hasn't been set to 3 yet.
    client_.SetPage(3);
    EXPECT_EQ(client_.GetRegister(122), 7010u);
}

// A reply shorter than a register value is a broken exchange: callers retry
// network errors, so it is one of them.
TEST(RegisterReply, ShorterThanTwoBytesIsANetworkError) {
    InstallStreamMemory();
    // Replies in order: one byte, none, and three. In text form a read is a single request, so
    // each call uses up one reply.
    LoopbackPeer peer({Bytes{0x01}, Bytes{}, Bytes{0x01, 0x2C, 0x99}});
    TestClient client;
    client.SetTimeout(2000);
    client.SetTransferTimeout(2000);
    client.SetPort(peer.Port());
    client.SetBinaryCommands(false);
    for (int i = 0; i < 2; ++i) {
        try {
            client.GetRegister(5);
            ADD_FAILURE() << "a short reply was taken as a value";
        } catch (const GIdException& e) {
            EXPECT_STREQ(e.what(), "register reply is too short");
        }
    }
    // Bytes after the second are ignored.
    EXPECT_EQ(client.GetRegister(5), 300u);
    ASSERT_TRUE(peer.WaitServed(3));
    EXPECT_EQ(peer.Names(),
              (std::vector<std::string>{"getreg?page=0;reg=5;", "getreg?page=0;reg=5;",
                                        "getreg?page=0;reg=5;"}));
}

// ---- sensor size getters -------------------------------------------------------------

class SensorTest : public RegisterTest {
protected:
    SensorTest() : RegisterTest(Config(7095, 62100)) {}
};

TEST_F(RegisterTest, SensorSizeFromPage3OnNewFirmware) {
    client_.SetCameraRecord({7010, 62100, 5, 0, 0, 0, 0});
    camera().setReg(3, 72, 1536);
    camera().setReg(3, 73, 1140);
    EXPECT_EQ(client_.SensorWidth(), 1536);
    EXPECT_EQ(client_.SensorHeight(), 1140);
}

TEST_F(RegisterTest, SensorSizeFromPage4OnOldFirmware) {
    client_.SetCameraRecord({7010, 51616, 0, 0, 0, 0, 0});
    camera().setReg(4, 4, 1287);
    camera().setReg(4, 3, 1207);
    // On this firmware the registers hold the size plus 7: 1287 stands for 1280 and 1207 for 1200.
    EXPECT_EQ(client_.SensorWidth(), 1280);
    EXPECT_EQ(client_.SensorHeight(), 1200);
    // The getter leaves page 4 selected, so code that goes on with registers of another page has
    // to select it again.
    EXPECT_EQ(client_.CurrentPage(), 4u);
}

TEST_F(SensorTest, MultisensorSizeIsRightMinusLeft) {
    client_.SetCameraRecord({7095, 62100, 5, 0, 0, 0, 0});
    camera().setReg(3, 212, 32);
    camera().setReg(3, 213, 1632);
    camera().setReg(3, 214, 8);
    camera().setReg(3, 215, 1208);
    EXPECT_EQ(client_.SensorWidth(), 1600);
    EXPECT_EQ(client_.SensorHeight(), 1200);
    // Half resolution keeps halved coordinates in the second bank.
    client_.SetMultisensorRegime(imHALF);
    camera().setReg(3, 216, 16);
    camera().setReg(3, 217, 416);
    camera().setReg(3, 218, 4);
    camera().setReg(3, 219, 304);
    // The difference of the halved edges is doubled: (416 - 16) * 2 = 800, and (304 - 4) * 2 =
    // 600.
    EXPECT_EQ(client_.SensorWidth(), 800);
    EXPECT_EQ(client_.SensorHeight(), 600);
}

TEST_F(RegisterTest, CameraChangeReadsTheSensorFromTheCamera) {
    client_.SetCameraRecord({7020, 62100, 5, 0, 0, 0, 0});
    camera().setReg(3, 72, 2048);
    camera().setReg(3, 73, 1100);
    client_.OnCameraChanged();
    // The camera reports 2048, but the image width of this model stops at 1920. The height of 1100
    // is taken as it is.
    EXPECT_EQ(client_.ImageWidth(), 1920);
    EXPECT_EQ(client_.ImageHeight(), 1100);
    EXPECT_EQ(client_.HeightLimit(), 1100);
}

}  // namespace

// ---- requests that go unanswered ------------------------------------------------------

struct LostRequestCase {
    const char* name;
    bool binary;
    bool read;
    std::uint32_t page;
    std::uint8_t reg;
    const char* command;  // the command whose next request is lost
    bool repeated;        // sent again, so the command gets through
};

void PrintTo(const LostRequestCase& c, std::ostream* os) {
    *os << c.name;
}

class LostRequest : public RegisterTest, public testing::WithParamInterface<LostRequestCase> {};

// A request is sent again only when the camera carrying it out twice leaves it as
// carrying it out once: never a text-form firmware word, nor the arming, apply or restart
// register. A binary firmware word is acted on as data, which goes once.
TEST_P(LostRequest, IsSentAgainOnlyWhenRepeatable) {
    const LostRequestCase& c = GetParam();
    client_.SetTimeout(100);
    client_.SetTransferTimeout(100);
    client_.SetBinaryCommands(c.binary);
    client_.SetPage(c.page);
    // In binary form SetPage has just sent a reg_set of its own. It must be out of the log, and
    // sent before the loss is armed, or it would be the request that gets lost.
    camera().clearCommands();
    camera().dropNext(c.command);
    try {
        if (c.read) {
            client_.GetRegister(c.reg);
        } else {
            client_.SetRegister(c.reg, 5);
        }
        EXPECT_TRUE(c.repeated) << "a lost request went again";
    } catch (const GIdETimeout&) {
        EXPECT_FALSE(c.repeated) << "a repeatable request was not sent again";
    }
    unsigned sent = 0;
    for (const ServedCommand& served : camera().commands()) {
        // Compares the start only, since text commands continue with page and register. The lost
        // request is logged too, so a repeated one counts 2.
        sent += served.name.rfind(c.command, 0) == 0 ? 1u : 0u;
    }
    EXPECT_EQ(sent, c.repeated ? 2u : 1u);
    // Counted separately for each command form. A repeat that gets through leaves the count at 0.
    EXPECT_EQ(client_.UnansweredCommands(c.binary), c.repeated ? 0u : 1u);
    if (!c.read && c.repeated) {
        EXPECT_EQ(camera().reg(static_cast<int>(c.page), c.reg), 5);
    }
}

// The rows around register 25 show that page and form both matter: on page 2 it takes firmware
// words, which may be repeated in binary but not in text, while on pages 0 and 4 it is an ordinary
// register.
INSTANTIATE_TEST_SUITE_P(
    Registers, LostRequest,
    testing::Values(LostRequestCase{"BinaryOrdinaryWrite", true, false, 0, 25, "reg_set", true},
                    LostRequestCase{"BinaryWriteOfRegister25OfPage4", true, false, 4, 25, "reg_set",
                                    true},
                    LostRequestCase{"BinaryFirmwareWord", true, false, 2, 25, "reg_set", true},
                    LostRequestCase{"BinaryArming", true, false, 3, 112, "reg_set", false},
                    LostRequestCase{"BinaryRegister113", true, false, 3, 113, "reg_set", false},
                    LostRequestCase{"BinaryStart", true, false, 3, 126, "reg_set", false},
                    LostRequestCase{"BinarySelect", true, true, 3, 122, "reg_sset", true},
                    LostRequestCase{"BinaryRead", true, true, 3, 122, "reg_get", true},
                    LostRequestCase{"TextOrdinaryWrite", false, false, 2, 26, "setreg", true},
                    LostRequestCase{"TextFirmwareWord", false, false, 2, 25, "setreg", false},
                    LostRequestCase{"TextStart", false, false, 3, 126, "setreg", false},
                    LostRequestCase{"TextRead", false, true, 3, 122, "getreg", true}),
    [](const auto& p) { return std::string(p.param.name); });

// One lost acknowledgement of a one-block write costs a resend of the block, not the write;
// the camera carries the word out once.
TEST_F(RegisterTest, LostFinalAcknowledgementDoesNotFailTheWrite) {
    client_.SetTimeout(100);
    client_.SetTransferTimeout(100);
    client_.SetPage(2);
    camera().loseFinalAckNext("reg_set");
    client_.SetRegister(25, 7);
    // The camera collects firmware words in a list, so a word carried out twice would appear as
    // two entries.
    EXPECT_EQ(camera().firmwareWords(), std::vector<std::uint16_t>{7});
    EXPECT_EQ(client_.UnansweredCommands(true), 0u);
}

// A camera that does not linger never sends the lost final acknowledgement of a write
// again. A write safe to repeat is then done again as a whole new transfer; a binary
// firmware word (a second transfer would append it again) and the arming, apply and
// restart registers are not, and fail with the count of unanswered commands.
struct LostFinalAckCase {
    const char* name;
    std::uint32_t page;
    std::uint8_t reg;
    // Whether the client starts a second transfer and succeeds, instead of failing after the
    // first.
    bool redone;
};

void PrintTo(const LostFinalAckCase& c, std::ostream* os) {
    *os << c.name;
}

class LostFinalAckWithoutLingering : public RegisterTest,
                                     public testing::WithParamInterface<LostFinalAckCase> {};

TEST_P(LostFinalAckWithoutLingering, IsRedoneOnlyWhenSafe) {
    const LostFinalAckCase& c = GetParam();
    client_.SetTimeout(100);
    client_.SetTransferTimeout(100);
    client_.SetPage(c.page);
    // Set after the page select, so that only the write under test meets a camera that drops its
    // last acknowledgement for good.
    camera().setLinger(false);
    camera().clearCommands();
    camera().loseFinalAckNext("reg_set");
    try {
        client_.SetRegister(c.reg, 5);
        EXPECT_TRUE(c.redone) << "a write that must go once was done again";
    } catch (const GIdException& e) {
        EXPECT_FALSE(c.redone) << e.what();
        EXPECT_STREQ(e.what(), "Ack Timeout");
    }
    EXPECT_EQ(camera().commands().size(), c.redone ? 2u : 1u);
    EXPECT_EQ(client_.UnansweredCommands(true), c.redone ? 0u : 1u);
    if (c.page == 2 && c.reg == 25) {
        // Exactly one word, although the call failed: the data had arrived and only the
        // acknowledgement was lost. An exception here doesn't mean the camera ignored the write.
        EXPECT_EQ(camera().firmwareWords(), std::vector<std::uint16_t>{5});
    } else {
        EXPECT_EQ(camera().reg(static_cast<int>(c.page), c.reg), 5);
    }
}

// Selecting a page counts as safe, since doing it twice leaves the same page selected.
INSTANTIATE_TEST_SUITE_P(Registers, LostFinalAckWithoutLingering,
                         testing::Values(LostFinalAckCase{"OrdinaryWrite", 0, 25, true},
                                         LostFinalAckCase{"PageSelect", 0, 127, true},
                                         LostFinalAckCase{"FirmwareWord", 2, 25, false},
                                         LostFinalAckCase{"Arming", 3, 112, false},
                                         LostFinalAckCase{"Register113", 3, 113, false},
                                         LostFinalAckCase{"Start", 3, 126, false}),
                         [](const auto& p) { return std::string(p.param.name); });
