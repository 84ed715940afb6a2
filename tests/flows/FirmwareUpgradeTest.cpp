// The firmware upgrade of one camera against virtual cameras on loopback, and
// the firmware file reader. Waits run on a test clock; the camera's restart
// ends when the test clock says so.
#include "flows/FirmwareUpgrade.h"
#include "foundation/RegularFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <thread>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "FlowsSupport.h"
#include "foundation/Exception.h"
#include "settings/Producer.h"
#include "tests/support/TempDir.h"

using namespace flowtest;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::TextForm;
using kestrel::sim::VirtualCamera;

namespace {

// Short enough for a silent camera to cost little; used only while the
// camera under test is known to be silent.
constexpr std::uint32_t kSilentTimeout = 100;

// Time moves when the flow sleeps, and by `perNow` on every reading.
struct TestClock : FlowClock {
    TimePoint Now() override {
        const TimePoint t = now;
        now += perNow;
        return t;
    }
    void Sleep(Duration d) override {
        now += d;
        slept += d;
        if (onSleep) {
            onSleep(slept);
        }
    }

    TimePoint now{};
    Duration perNow{0};
    Duration slept{0};
    std::function<void(Duration slept)> onSleep;
};

struct Observer : RecordingObserver {
    void ShowStatus(const std::string& text, StatusColour colour) override {
        RecordingObserver::ShowStatus(text, colour);
        colours.push_back(colour);
        if (onStatus) {
            onStatus(text);
        }
    }
    void ProcessMessages() override { ++processed; }
    bool Closing() const override { return closing; }

    std::vector<StatusColour> colours;
    std::function<void(const std::string&)> onStatus;
    int processed = 0;
    bool closing = false;
};

// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
            throw std::runtime_error("no loopback port");
        }
        port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

std::vector<std::uint32_t> Words(std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>((i * 2654435761u) & 0xFFFF));
    }
    return words;
}

std::vector<std::uint16_t> Narrow(const std::vector<std::uint32_t>& words) {
    return {words.begin(), words.end()};
}

// The register writes of the upgrade as the camera received them, in order.
std::vector<std::string> UpgradeCommands(const VirtualCamera& camera) {
    std::vector<std::string> names;
    for (const auto& c : camera.commands()) {
        if (c.name.rfind("setreg?page=2;", 0) == 0 ||
            c.name.rfind("setreg?page=3;reg=112;", 0) == 0 ||
            c.name.rfind("setreg?page=3;reg=126;", 0) == 0) {
            names.push_back(c.name);
        }
    }
    return names;
}

// One camera's upgrade: the client, its web client, an observer and a test
// clock; each test makes its camera and aims the clients at it.
class FirmwareUpgradeTest : public ::testing::Test {
protected:
    // Before the fixture's client is made.
    static void SetUpTestSuite() { InstallStreamMemory(); }

    CameraConfig Camera(std::uint16_t model, std::uint16_t version = 62100) {
        // The restart lasts until the test ends it.
        return vcam::CameraBuilder(Loopback("127.0.0.1", 0, 0x01, model))
            .Web(0)
            .Version(version)
            .RestartSilence(std::chrono::hours(1))
            .VersionAfter(62500);
    }

    void Aim(VirtualCamera& camera) {
        client.SetPort(camera.tftpPort());
        Timeouts(kTimeout);
        web.SetPort(camera.httpPort());
    }

    void Timeouts(std::uint32_t ms) {
        client.SetTimeout(ms);
        client.SetTransferTimeout(ms);
    }

    // While the camera restarts, the client gives up quickly.
    void ShortTimeoutsWhileVerifying() {
        observer.onStatus = [this](const std::string& text) {
            if (text == "Verifying firmware upgrade.") {
                Timeouts(kSilentTimeout);
            }
        };
    }

    // As above; once the test clock has run `back` since the first pause, the
    // camera answers again.
    void ComeBackAfter(VirtualCamera& camera, FlowClock::Duration back) {
        ShortTimeoutsWhileVerifying();
        clock.onSleep = [this, &camera, back](FlowClock::Duration slept) {
            if (slept >= back && camera.state() != kestrel::sim::CameraState::Running) {
                camera.endSilence();
                Timeouts(kTimeout);
            }
        };
    }

    FirmwareOutcome Run(const std::vector<std::uint32_t>& words, const std::string& path) {
        FirmwareUpgrade upgrade(client, web, observer, clock);
        return upgrade.Run(words, path, [] { return std::string("127.0.0.1"); });
    }

    KS7000Client client{1};
    HttpClientReal web;
    Observer observer;
    TestClock clock;
};

struct FormCase {
    const char* name;
    TextForm form;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareForms : public FirmwareUpgradeTest, public ::testing::WithParamInterface<FormCase> {};

}  // namespace

TEST_P(FirmwareForms, WritesEveryWordRestartsAndVerifies) {
    CameraConfig config = Camera(7024);
    config.textForm = GetParam().form;
    CameraServer server(config);
    Aim(server[0]);
    ComeBackAfter(server[0], std::chrono::seconds(8));
    const auto words = Words(100);

    const FirmwareOutcome outcome = Run(words, "/srv/firmware/7024/fwupdate.txt");

    EXPECT_TRUE(outcome.success);
    EXPECT_STREQ(outcome.Result(), "success");
    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->version, 62500u);
    EXPECT_EQ(outcome.info->model, 7024u);
    EXPECT_EQ(server[0].lastFirmware(), Narrow(words));
    EXPECT_EQ(server[0].restarts(), 1u);
    EXPECT_EQ(server[0].reg(3, 123), 62500);
    // One progress step per word, then 100 on success.
    std::vector<int> expected;
    for (int p = 1; p <= 100; ++p) {
        expected.push_back(p);
    }
    expected.push_back(100);
    EXPECT_EQ(observer.progress, expected);
    EXPECT_EQ(observer.statuses, (std::vector<std::string>{"Firmware update in progress.",
                                                           "Verifying firmware upgrade.",
                                                           "Firmware upgrade successful"}));
    EXPECT_EQ(observer.colours, std::vector<StatusColour>(3, StatusColour::Blue));
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(server[0].httpRequests(), 0u);  // a 7024 needs no keep-alive
    if (GetParam().form == TextForm::Answer) {
        std::vector<std::string> sent = {"setreg?page=2;reg=26;val=0;",
                                         "setreg?page=2;reg=27;val=0;",
                                         "setreg?page=2;reg=28;val=0;"};
        for (const std::uint32_t w : words) {
            sent.push_back("setreg?page=2;reg=25;val=" + std::to_string(w) + ";");
        }
        sent.push_back("setreg?page=3;reg=112;val=123;");
        sent.push_back("setreg?page=3;reg=126;val=160;");
        EXPECT_EQ(UpgradeCommands(server[0]), sent);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, FirmwareForms,
                         ::testing::Values(FormCase{"TextForm", TextForm::Answer},
                                           FormCase{"BinaryForm", TextForm::Error}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FirmwareUpgradeTest, FewerThanFiftyWordsShowNoProgressUntilTheEnd) {
    CameraServer server(Camera(7020, 50000));
    Aim(server[0]);
    ComeBackAfter(server[0], std::chrono::seconds(1));
    const auto words = Words(49);

    const FirmwareOutcome outcome = Run(words, "/fw/FWUPDATE_7020.TXT");

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(observer.progress, std::vector<int>{100});
    EXPECT_EQ(server[0].lastFirmware(), Narrow(words));
}

TEST_F(FirmwareUpgradeTest, FileForAnotherModelWritesNothing) {
    CameraServer server(Camera(7010));
    Aim(server[0]);

    const FirmwareOutcome outcome = Run(Words(10), "/fw/FWUPDATE_7020.TXT");

    EXPECT_FALSE(outcome.success);
    EXPECT_STREQ(outcome.Result(), "error");
    EXPECT_EQ(observer.statuses,
              std::vector<std::string>{"File incompatible with selected camera."});
    EXPECT_EQ(observer.colours, std::vector<StatusColour>{StatusColour::Red});
    EXPECT_TRUE(UpgradeCommands(server[0]).empty());
    EXPECT_TRUE(server[0].firmwareWords().empty());
    EXPECT_EQ(server[0].restarts(), 0u);
    EXPECT_EQ(server[0].httpRequests(), 0u);
}

TEST_F(FirmwareUpgradeTest, WordAboveFFFFStopsTheCameraThere) {
    CameraServer server(Camera(7024));
    Aim(server[0]);

    const FirmwareOutcome outcome = Run({0x1, 0xFFFF, 0x10000, 0x4}, "/fw/7024/fwupdate");

    EXPECT_FALSE(outcome.success);
    ASSERT_FALSE(observer.statuses.empty());
    // The register's message, then how far the camera got.
    EXPECT_EQ(observer.statuses.back(),
              "register value must be less then 65536 (2 of 4 words confirmed; the camera was not "
              "restarted and keeps its old firmware)");
    EXPECT_EQ(observer.colours.back(), StatusColour::Red);
    EXPECT_EQ(server[0].firmwareWords(), (std::vector<std::uint16_t>{0x1, 0xFFFF}));
    EXPECT_EQ(server[0].reg(3, 126), 0);  // never told to restart
    EXPECT_EQ(server[0].restarts(), 0u);
    EXPECT_EQ(server[0].state(), kestrel::sim::CameraState::Running);
}

TEST_F(FirmwareUpgradeTest, CameraThatNeverComesBackIsInAnUnknownState) {
    CameraConfig config = Camera(7024);
    config.neverComeBack = true;
    config.restartSilence = std::chrono::milliseconds(0);
    CameraServer server(config);
    Aim(server[0]);
    ShortTimeoutsWhileVerifying();

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_FALSE(outcome.success);
    // The words stay, and what was seen joins them.
    EXPECT_EQ(observer.errors,
              std::vector<std::string>{
                  "Camera in an unknown state: no answer for 60 s after the restart command"});
    EXPECT_EQ(outcome.message, observer.errors.front());
    EXPECT_EQ(observer.statuses.back(), "Verifying firmware upgrade.");
    // Twelve attempts, each followed by five seconds of pauses: the wait
    // gives up once sixty seconds have passed.
    EXPECT_EQ(clock.slept, std::chrono::seconds(60));
    EXPECT_EQ(observer.progress, std::vector<int>{});
    EXPECT_GT(observer.processed, 0);
}

TEST_F(FirmwareUpgradeTest, ClosingEndsTheWait) {
    CameraServer server(Camera(7024));
    Aim(server[0]);
    ComeBackAfter(server[0], std::chrono::hours(1));
    clock.onSleep = [this](FlowClock::Duration slept) {
        if (slept >= std::chrono::seconds(2)) {
            observer.closing = true;
        }
    };

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(observer.errors,
              std::vector<std::string>{"Camera in an unknown state: no answer for 2 s after the "
                                       "restart command (the wait was cut short)"});
    EXPECT_EQ(clock.slept, std::chrono::seconds(2));
    EXPECT_EQ(server[0].firmwareWords().size() + server[0].lastFirmware().size(), 3u);
}

// A camera that answers on its old version after the restart command and then
// falls silent for good: both are told.
TEST_F(FirmwareUpgradeTest, AnswersThenSilenceAreBothTold) {
    CameraServer server(Camera(7024));
    server[0].dropNext("setreg?page=3;reg=126;val=160;");
    Aim(server[0]);
    ShortTimeoutsWhileVerifying();
    clock.onSleep = [this, &server](FlowClock::Duration slept) {
        if (slept >= std::chrono::seconds(10)) {
            kestrel::sim::Misbehaviour deaf;
            deaf.drop = 1.0;
            server[0].setMisbehaviour(deaf);
        }
    };

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(server[0].restarts(), 0u);
    EXPECT_EQ(observer.errors,
              std::vector<std::string>{"Camera in an unknown state: on its old version 62100 "
                                       "until 9 s after the restart command, then no answer "
                                       "until 60 s"});
}

// What the wait saw, in words, for every way it can end.
TEST(UnknownStateText, SaysWhatTheWaitSaw) {
    struct Case {
        VerifySeen seen;
        const char* text;
    };
    const Case cases[] = {
        {{60, std::nullopt, 62100, false}, "no answer for 60 s after the restart command"},
        {{0, std::nullopt, 62100, true},
         "no answer for 0 s after the restart command (the wait was cut short)"},
        {{60, 59, 62100, false},
         "still on its old version 62100 60 s after the restart command, with no sign of a "
         "restart"},
        {{61, 60, 7, true},
         "still on its old version 7 61 s after the restart command, with no sign of a restart "
         "(the wait was cut short)"},
        {{60, 0, 62100, false},
         "on its old version 62100 until 0 s after the restart command, then no answer until 60 "
         "s"},
        {{30, 12, 62100, true},
         "on its old version 62100 until 12 s after the restart command, then no answer until 30 "
         "s (the wait was cut short)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnknownStateText(c.seen), std::string("Camera in an unknown state: ") + c.text);
    }
}

// The restart command goes unconfirmed; only a camera that then falls silent has restarted.
struct RestartCase {
    const char* name;
    bool silentRestart;  // the camera restarts before it answers
    bool drop;           // the command is lost on its way
    bool refuse;         // the camera answers it with an error packet
    bool success;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareRestart : public FirmwareUpgradeTest,
                        public ::testing::WithParamInterface<RestartCase> {};

TEST_P(FirmwareRestart, UnconfirmedRestartCountsOnlyAfterASilence) {
    const RestartCase& c = GetParam();
    CameraConfig config = Camera(7024);
    config.silentRestart = c.silentRestart;
    CameraServer server(config);
    const std::string restart = "setreg?page=3;reg=126;val=160;";
    if (c.drop) {
        server[0].dropNext(restart);
    }
    if (c.refuse) {
        server[0].failNext(restart);
    }
    Aim(server[0]);
    ComeBackAfter(server[0], std::chrono::seconds(8));

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(server[0].restarts(), c.success ? 1u : 0u);
    if (c.success) {
        EXPECT_EQ(observer.statuses.back(), "Firmware upgrade successful");
        EXPECT_EQ(server[0].lastFirmware(), Narrow(Words(3)));
    } else {
        // Asked about once a second until the limit: the answers never showed a restart.
        EXPECT_GE(clock.slept, std::chrono::seconds(59));
        EXPECT_LE(clock.slept, std::chrono::seconds(61));
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.slept).count();
        EXPECT_EQ(observer.errors,
                  std::vector<std::string>{"Camera in an unknown state: still on its old version "
                                           "62100 " +
                                           std::to_string(waited) +
                                           " s after the restart command, with no sign of a "
                                           "restart"});
        EXPECT_EQ(server[0].firmwareWords(), Narrow(Words(3)));  // still waiting for a restart
    }
}

INSTANTIATE_TEST_SUITE_P(
    Restart, FirmwareRestart,
    ::testing::Values(RestartCase{"RestartsBeforeAnswering", true, false, false, true},
                      RestartCase{"CommandLost", false, true, false, false},
                      RestartCase{"CommandRefused", false, false, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A camera that restarts without answering the command and is back within
// about 1.5 s, before the flow ever saw it silent: its new version tells.
TEST_F(FirmwareUpgradeTest, SilentRestartBackWithinOneAndAHalfSecondsSucceeds) {
    CameraConfig config = Camera(7024);
    config.silentRestart = true;
    config.restartSilence = std::chrono::milliseconds(1500);
    CameraServer server(config);
    Aim(server[0]);

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(observer.statuses.back(), "Firmware upgrade successful");
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(server[0].restarts(), 1u);
    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->version, 62500u);
}

// The camera answers the restart command and keeps answering on its old
// firmware for a moment; success only once it has restarted. Back with the
// same version, only a silence of three whole identifications over 2 s
// tells of the restart: a brief one could be a few lost datagrams.
struct LateRestartCase {
    const char* name;
    std::uint16_t versionAfter;  // 62100: back with the same version
    std::chrono::milliseconds delay;
    std::chrono::milliseconds silence;
    bool restarted;
    bool success;
};

void PrintTo(const LateRestartCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareLateRestart : public FirmwareUpgradeTest,
                            public ::testing::WithParamInterface<LateRestartCase> {};

TEST_P(FirmwareLateRestart, IsNotReportedUpgradedBeforeItRestarted) {
    const LateRestartCase& c = GetParam();
    CameraConfig config = Camera(7024);
    config.restartDelay = c.delay;
    config.restartSilence = c.silence;
    config.firmwareVersionAfter = c.versionAfter;
    CameraServer server(config);
    Aim(server[0]);
    ShortTimeoutsWhileVerifying();
    // A tenth of the flow's waits passes for real, so the camera's own time moves on.
    clock.onSleep = [](FlowClock::Duration) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    const FirmwareOutcome outcome = Run(Words(3), "/fw/7024/fw");

    EXPECT_EQ(outcome.success, c.success);
    // Told right after the flow: a success came only after the restart.
    EXPECT_EQ(server[0].restarts(), c.restarted ? 1u : 0u);
    if (c.success) {
        EXPECT_EQ(observer.statuses.back(), "Firmware upgrade successful");
        EXPECT_GE(clock.slept, std::chrono::seconds(1));  // the first answers did not count
        EXPECT_EQ(server[0].lastFirmware(), Narrow(Words(3)));
    } else {
        // Answering on the old version to the end of the wait.
        ASSERT_EQ(observer.errors.size(), 1u);
        const std::string& error = observer.errors.front();
        const std::string words = "Camera in an unknown state: still on its old version 62100 ";
        const std::string tail = " s after the restart command, with no sign of a restart";
        EXPECT_EQ(error.rfind(words, 0), 0u) << error;
        ASSERT_GT(error.size(), words.size() + tail.size()) << error;
        EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
        const int waited = std::stoi(error.substr(words.size()));
        EXPECT_GE(waited, 59) << error;
        EXPECT_LE(waited, 61) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Restart, FirmwareLateRestart,
    ::testing::Values(LateRestartCase{"WithANewVersion", 62500, std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300), true, true},
                      LateRestartCase{"WithTheSameVersionAfterALongSilence", 62100,
                                      std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(4000), true, true},
                      LateRestartCase{"WithTheSameVersionSilentOnlyBriefly", 62100,
                                      std::chrono::milliseconds(300),
                                      std::chrono::milliseconds(300), true, false},
                      LateRestartCase{"NeverWithinTheLimit", 62500, std::chrono::hours(1),
                                      std::chrono::milliseconds(300), false, false}),
    [](const auto& p) { return std::string(p.param.name); });

// A firmware word appends to the camera's firmware: its request is never sent
// twice within a sequence. A word whose answer was lost may or may not have
// been written, so the sequence starts over from the clearing of the word
// registers, and the camera is restarted only into a sequence confirmed whole.
TEST_F(FirmwareUpgradeTest, LostWordRequestStartsTheSequenceOver) {
    CameraServer server(Camera(7024));
    const auto words = Words(5);
    const std::string third = "setreg?page=2;reg=25;val=" + std::to_string(words[2]) + ";";
    server[0].dropNext(third);
    Aim(server[0]);
    Timeouts(kSilentTimeout);
    ComeBackAfter(server[0], std::chrono::seconds(1));

    const FirmwareOutcome outcome = Run(words, "/fw/7024/fw");

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(observer.statuses.back(), "Firmware upgrade successful");
    const auto names = UpgradeCommands(server[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), third), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "setreg?page=2;reg=26;val=0;"), 2);
    // The second clearing comes right after the first sequence's lost word.
    const auto lost = std::find(names.begin(), names.end(), third);
    ASSERT_NE(lost, names.end());
    EXPECT_EQ(*std::next(lost), "setreg?page=2;reg=26;val=0;");
    EXPECT_EQ(server[0].restarts(), 1u);
    EXPECT_EQ(server[0].lastFirmware(), Narrow(words));
    EXPECT_EQ(outcome.confirmed, 5u);
}

// A word lost in every sequence: three sequences, no restart, and the error
// tells each sequence's end; the outcome keeps the last sequence's counts.
TEST_F(FirmwareUpgradeTest, WordLostInEverySequenceEndsWithoutARestartAndSaysWhy) {
    CameraServer server(Camera(7024));
    const auto words = Words(5);
    const std::string third = "setreg?page=2;reg=25;val=" + std::to_string(words[2]) + ";";
    server[0].dropNext(third, kWordSequences);
    Aim(server[0]);
    Timeouts(kSilentTimeout);

    const FirmwareOutcome outcome = Run(words, "/fw/7024/fw");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(observer.statuses.back(),
              "no sequence completed (1: timeout after 2 of 5 words; 2: timeout after 2 of 5 "
              "words; 3: timeout after 2 of 5 words); the camera was not restarted and keeps its "
              "old firmware");
    EXPECT_EQ(observer.colours.back(), StatusColour::Red);
    const auto names = UpgradeCommands(server[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), third), kWordSequences);
    EXPECT_EQ(std::count(names.begin(), names.end(), "setreg?page=2;reg=26;val=0;"),
              kWordSequences);
    EXPECT_EQ(std::count(names.begin(), names.end(), "setreg?page=3;reg=126;val=160;"), 0);
    EXPECT_EQ(server[0].restarts(), 0u);
    EXPECT_EQ(server[0].firmwareWords(), Narrow({words[0], words[1]}));
    EXPECT_EQ(outcome.confirmed, 2u);
    EXPECT_EQ(outcome.total, 5u);
    EXPECT_TRUE(outcome.nextMayHaveLanded);
}

// A binary-form word is a write: when its last acknowledgement never comes
// (a camera that does not linger never sends it again) the word was written
// or not. The sequence starts over, and the camera ends with each word once.
TEST_F(FirmwareUpgradeTest, BinaryWordWithoutItsLastAcknowledgementStartsTheSequenceOver) {
    CameraConfig config = Camera(7024);
    config.textForm = TextForm::Error;
    config.linger = false;
    CameraServer server(config);
    Aim(server[0]);
    Timeouts(kSilentTimeout);
    ComeBackAfter(server[0], std::chrono::seconds(1));
    int shown = 0;
    const auto verifying = observer.onStatus;
    observer.onStatus = [&](const std::string& text) {
        // The first word of the first sequence loses its acknowledgement.
        if (text == "Firmware update in progress." && shown++ == 0) {
            server[0].loseFinalAckNext("reg_set");
        }
        verifying(text);
    };
    const auto words = Words(4);

    const FirmwareOutcome outcome = Run(words, "/fw/7024/fw");

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(shown, 2);  // two sequences
    EXPECT_EQ(server[0].restarts(), 1u);
    EXPECT_EQ(server[0].lastFirmware(), Narrow(words));
}

// Every request the camera receives arrives twice: a text-form word request
// writes its word twice. The client sees the second answer at the port the
// words leave from, starts over from the clearing of the word registers, and
// after three sequences ends without restarting the camera.
TEST_F(FirmwareUpgradeTest, WordsWrittenTwiceAreNeverRestartedInto) {
    CameraServer server(Camera(7024));
    Aim(server[0]);
    kestrel::sim::Misbehaviour twice;
    twice.duplicate = 1.0;
    server[0].setIncomingMisbehaviour(twice);

    const FirmwareOutcome outcome = Run(Words(4), "/fw/7024/fw");

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(observer.statuses.back(),
              "no sequence completed (1: words received twice after 1 of 4 words; 2: words "
              "received twice after 1 of 4 words; 3: words received twice after 1 of 4 words); "
              "the camera was not restarted and keeps its old firmware");
    EXPECT_EQ(server[0].restarts(), 0u);
    const auto names = UpgradeCommands(server[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "setreg?page=2;reg=26;val=0;"),
              2 * kWordSequences);
    EXPECT_EQ(std::count(names.begin(), names.end(), "setreg?page=3;reg=126;val=160;"), 0);
    EXPECT_EQ(outcome.confirmed, 1u);
}

struct KeepAliveCase {
    const char* name;
    std::uint16_t model;
    std::uint16_t version;
    bool needed;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareKeepAlive : public FirmwareUpgradeTest,
                          public ::testing::WithParamInterface<KeepAliveCase> {};

TEST_P(FirmwareKeepAlive, ReachesTheWebServerOnlyWhenNeeded) {
    const KeepAliveCase& c = GetParam();
    CameraServer server(Camera(c.model, c.version));
    Aim(server[0]);
    ComeBackAfter(server[0], std::chrono::seconds(1));
    // 100 ms pass at every reading of the clock: a keep-alive is due every few words.
    clock.perNow = std::chrono::milliseconds(100);
    const auto words = Words(20);

    const FirmwareOutcome outcome = Run(words, "/fw/" + std::to_string(c.model) + "/fwupdate.txt");

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(server[0].lastFirmware(), Narrow(words));
    if (c.needed) {
        EXPECT_GE(server[0].httpRequests(), 3u);
    } else {
        EXPECT_EQ(server[0].httpRequests(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, FirmwareKeepAlive,
                         ::testing::Values(KeepAliveCase{"KS7010Above62018", 7010, 62019, true},
                                           KeepAliveCase{"KS7050Above62018", 7050, 62100, true},
                                           KeepAliveCase{"KS7010At62018", 7010, 62018, false},
                                           KeepAliveCase{"KS7024Above62018", 7024, 62100, false},
                                           KeepAliveCase{"KS7000Above62018", 7000, 62100, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FirmwareUpgradeTest, FailedKeepAliveEndsTheCamerasUpgrade) {
    CameraConfig config = Camera(7010, 62100);
    config.http = false;
    CameraServer server(config);
    Aim(server[0]);
    RefusingPort refusing;
    web.SetPort(refusing.port());
    clock.perNow = std::chrono::milliseconds(100);

    const FirmwareOutcome outcome = Run(Words(20), "/fw/7010/fw");

    EXPECT_FALSE(outcome.success);
    ASSERT_GE(observer.statuses.size(), 2u);
    EXPECT_EQ(observer.statuses[0], "Firmware update in progress.");
    EXPECT_EQ(observer.colours.back(), StatusColour::Red);
    EXPECT_EQ(server[0].restarts(), 0u);
    EXPECT_LT(server[0].firmwareWords().size(), 20u);
    // The network component's message, then what became of the camera.
    const std::string written = std::to_string(server[0].firmwareWords().size());
    EXPECT_EQ(
        observer.statuses.back(),
        "Socket Error # 111: Connection refused. (" + written +
            " of 20 words confirmed; the camera was not restarted and keeps its old firmware)");
}

TEST_F(FirmwareUpgradeTest, BadAddressIsAFailureOfTheCamera) {
    FirmwareUpgrade upgrade(client, web, observer, clock);

    const FirmwareOutcome outcome = upgrade.Run(Words(2), "/fw/7010/fw", []() -> std::string {
        throw EConvertError("value: \"300\" is not valid IP number");
    });

    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(observer.statuses, std::vector<std::string>{"value: \"300\" is not valid IP number"});
}

// ---- The pieces without a camera ----

TEST(FirmwareRules, ProgressStep) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {1, 0}, {49, 0}, {50, 1}, {100, 1}, {149, 1}, {150, 2}, {1000, 10}, {4049, 40}};
    for (const auto& [count, step] : cases) {
        EXPECT_EQ(FirmwareProgressStep(count), step) << count << " words";
    }
}

TEST(FirmwareRules, KeepAliveModelsAndVersions) {
    for (const std::uint32_t model : {7040u, 7010u, 7020u, 7050u}) {
        EXPECT_TRUE(KeepAliveNeeded(model, 62019)) << model;
        EXPECT_FALSE(KeepAliveNeeded(model, 62018)) << model;
    }
    for (const std::uint32_t model : {7000u, 7024u, 7090u, 7095u}) {
        EXPECT_FALSE(KeepAliveNeeded(model, 65535)) << model;
    }
}

TEST(FirmwareRules, PathMustNameTheModel) {
    EXPECT_TRUE(FirmwareFitsModel("/home/u/FWUPDATE_7010.TXT", 7010));
    EXPECT_FALSE(FirmwareFitsModel("/home/u/FWUPDATE_7010.TXT", 7020));
    EXPECT_TRUE(FirmwareFitsModel("/srv/" + ModelTextForCode(7020) + "/fwupdate.txt", 7020));
    EXPECT_TRUE(FirmwareFitsModel("/srv/KS7020/fwupdate.txt", 7020));
    EXPECT_FALSE(FirmwareFitsModel("/srv/fwupdate.txt", 7000));
}

namespace {

struct FileCase {
    const char* name;
    const char* content;
    std::vector<std::uint32_t> words;  // when it reads
    const char* message;               // when it fails
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareFile : public ::testing::TestWithParam<FileCase> {
protected:
    TempDir dir_{"kestrel-fw"};
};

}  // namespace

TEST_P(FirmwareFile, ReadsWordsOrNamesTheBadValue) {
    const FileCase& c = GetParam();
    const std::string path = dir_.File("fwupdate.txt");
    std::ofstream(path, std::ios::binary) << c.content;
    if (c.message == nullptr) {
        EXPECT_EQ(ReadFirmwareFile(path), c.words);
        return;
    }
    try {
        ReadFirmwareFile(path);
        FAIL() << "read without error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, FirmwareFile,
    ::testing::Values(
        FileCase{"OnePerLine", "12AB\nffff\n0\n", {0x12AB, 0xFFFF, 0}, nullptr},
        FileCase{"SpacesTabsCrLfNoFinalNewline", " 1\t2\r\n\r\n3", {1, 2, 3}, nullptr},
        FileCase{"AboveFFFF", "FFFF\n10000\n", {}, "Error reading file at line: 2"},
        FileCase{"FFFFFFFF", "1\nFFFFFFFF", {}, "Error reading file at line: 2"},
        FileCase{"ThirdValueText", "1\n2\nxyz\n4\n", {}, "Error reading file at line: 3"},
        FileCase{"BlankLinesNotCounted", "1\n\n2\nxyz\n", {}, "Error reading file at line: 3"},
        FileCase{"Above32Bits", "1\n100000000\n", {}, "Error reading file at line: 2"},
        FileCase{"Above32BitsAtTheEnd", "1\n2\n100000000", {}, "Error reading file at line: 3"},
        FileCase{"Negative", "1\n-1\n", {}, "Error reading file at line: 2"},
        FileCase{"DigitsThenText", "1\n2zz\n", {}, "Error reading file at line: 3"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FirmwareFileOpen, MissingFileNamesThePath) {
    const std::string path = "/nonexistent-kestrel-dir/fwupdate.txt";
    try {
        ReadFirmwareFile(path);
        FAIL() << "opened a missing file";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Can't open file: " + path);
    }
}

TEST(FirmwareFileOpen, EmptyOrUnfitFilesAreRefused) {
    const TempDir temp("kestrel-fw-unfit");
    const std::filesystem::path dir = temp.Path();
    std::filesystem::create_directories(dir / "KS7010");
    const std::string empty = (dir / "empty.txt").string();
    std::ofstream(empty) << "";
    const std::string blank = (dir / "blank.txt").string();
    std::ofstream(blank) << " \r\n\n\t";
    const std::string fifo = (dir / "fifo.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (dir / "big.txt").string();
    std::ofstream(big) << "";
    std::filesystem::resize_file(big, kFirmwareFileLimit + 1);
    const std::string folder = (dir / "KS7010").string();
    const std::pair<std::string, std::string> cases[] = {
        {empty, "File is empty: " + empty},
        {blank, "File is empty: " + blank},
        {fifo, "Not a regular file: " + fifo},
        {folder, "Not a regular file: " + folder},
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {big, "File too big: " + big + " (over 16777216 bytes)"},
    };
    for (const auto& [path, message] : cases) {
        try {
            ReadFirmwareFile(path);
            ADD_FAILURE() << "read " << path;
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}
