// The hardware upgrade of one camera against a virtual camera on loopback,
// its waits on a fake clock.
#include "flows/HardwareUpgrade.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "FlowsSupport.h"
#include "HardwareTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/RegularFile.h"

using namespace flowtest;
using kestrel::sim::ApplyOutcome;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::CameraState;
using kestrel::sim::VirtualCamera;

namespace {

// The flow hands this text to the warning callback when an attempt starts and an empty string when
// it ends, so the tests expect the pair {kWarning, ""} once for each attempt.
const std::string kWarning =
    "Disconnecting power to the camera during the update WILL result in permanent damage to the "
    "device.";
const std::string kUploading = "Upload of new hardware configuration in progress.";
const std::string kWaiting =
    "Hardware update in progress. The update will take approximately 3~5 minutes.";
// Arrives through ShowError, not ShowStatus, so the tests look for it in observer.errors. One
// entry there means exactly one repeated attempt.
const std::string kRetry = "First attempt failed. Retrying...";

// Records what the flow reports, in order and without dropping repeats, so a test can compare
// whole sequences. Statuses and colours grow together, one entry each per ShowStatus call.
struct HardwareObserver : FlowObserver {
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowStatus(const std::string& text, StatusColour colour) override {
        statuses.push_back(text);
        colours.push_back(colour);
    }
    void SetProgress(int percent) override { progress.push_back(percent); }
    // The first operand matters: calling an empty std::function throws std::bad_function_call. A
    // test that sets no function therefore never asks the flow to close.
    bool Closing() const override { return closing && closing(); }

    std::function<bool()> closing;
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
    std::vector<StatusColour> colours;
    std::vector<int> progress;
};

// Waits, bounded, until the camera is in the state.
bool AwaitState(const VirtualCamera& camera, CameraState state) {
    // 500 tries 10 ms apart bound the wait at about five seconds. This is real time, not the fake
    // clock, which does not move the virtual camera along.
    for (int i = 0; i < 500; ++i) {
        if (camera.state() == state) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Keeps the order in which the camera recorded its commands, which the order checks in the tests
// rely on.
std::vector<std::string> CommandNames(const VirtualCamera& camera) {
    std::vector<std::string> names;
    for (const auto& c : camera.commands()) {
        names.push_back(c.name);
    }
    return names;
}

// The register writes and the upload from the first preparing write on.
std::vector<std::string> WritesFromPreparation(const VirtualCamera& camera) {
    const std::vector<std::string> names = CommandNames(camera);
    // Identification may write registers of its own, so everything before this first preparing
    // write is skipped. If that write was never sent, the iterator is already at the end and the
    // result is empty.
    auto first = std::find(names.begin(), names.end(), "setreg?page=2;reg=26;val=0;");
    std::vector<std::string> writes;
    for (; first != names.end(); ++first) {
        // rfind with position 0 can match only at the start, so this is a prefix test for register
        // writes. Register reads and identification queries fall out, and the upload is kept by
        // its exact name.
        if (first->rfind("setreg", 0) == 0 || *first == "j_set") {
            writes.push_back(*first);
        }
    }
    return writes;
}

// Fixture that runs the real flow and client against a virtual camera. A test adjusts Config(),
// calls Start(), arms faults or clock hooks, then calls Run() with a path from Image(). Start()
// must come first, because camera() and Run() dereference pointers that are null until then. The
// flow's reports collect in observer and warnings, its pauses in clock. The client is declared
// after the server and so is destroyed before it.
class HardwareFlow : public ::testing::Test {
protected:
    void SetUp() override { InstallStreamMemory(); }

    // The sensor versions tell the outcomes apart: 11/12 before an apply, 21/22 after a successful
    // one. Tests that need a camera which stays away override the zero silence before Start().
    static CameraConfig Config(std::uint8_t macEnd = 0x01) {
        // Back at once: the tests decide through the clock what the flow sees.
        return vcam::CameraBuilder(Loopback("127.0.0.1", 0, macEnd))
            .ApplySilence(std::chrono::milliseconds(0))
            .Sensors(11, 12)
            .SensorsAfter(21, 22);
    }

    void Start(const CameraConfig& config) {
        // The server has to exist before the client is aimed, since the client's port is read from
        // the running camera.
        server = std::make_unique<CameraServer>(config);
        client = std::make_unique<KS7000Client>(1);
        client->SetIP("127.0.0.1");
        client->SetPort(camera().tftpPort());
        client->SetTimeout(kTimeout);
        client->SetTransferTimeout(kTimeout);
    }

    VirtualCamera& camera() { return server->camera(0); }

    // Writes a patterned file below the temporary directory and keeps the same bytes in image for
    // the later CRC comparison. A second call replaces those bytes, so image describes only the
    // latest file.
    std::string Image(const std::string& relative, std::size_t size = 50000) {
        image = PatternBytes(size);
        const std::string path = dir.File(relative);
        WriteFile(path, image);
        return path;
    }

    // Builds a fresh flow on each call, while client, observer, clock and warnings carry over. A
    // test calling it more than once must clear whatever it compares as a whole. The MAC address
    // comes straight from the camera's configuration, so a test chooses it through config.mac.
    HardwareOutcome Run(const std::string& path) {
        HardwareUpgrade flow(*client, observer, clock,
                             [this](const std::string& text) { warnings.push_back(text); });
        return flow.Run(
            path, [] { return std::string("127.0.0.1"); }, camera().config().mac);
    }

    TempDir dir;
    std::vector<std::uint8_t> image;
    FakeFlowClock clock;
    HardwareObserver observer;
    std::vector<std::string> warnings;
    std::unique_ptr<CameraServer> server;
    std::unique_ptr<KS7000Client> client;
};

TEST_F(HardwareFlow, UnfitImagesAreRefusedBeforeTheCameraHearsAnything) {
    Start(Config());
    const std::string empty = Image("images/hwupdate_empty.bin", 0);
    // A FIFO has a valid name but no data. Opening one for reading normally blocks until a writer
    // appears, so it has to be refused by its file type instead of being read.
    const std::string fifo = dir.File("images/hwupdate_fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The extra component x makes the parent path a directory that bears an image's name, which is
    // the path the case uses.
    const std::string folder = dir.File("images/hwupdate_dir.bin/x");
    const std::string big = Image("images/hwupdate_big.bin", 0);
    // One byte over the limit is the smallest size that must be refused. Resizing an empty file
    // gets there without building 256 MiB of pattern in memory.
    std::filesystem::resize_file(big, kHardwareImageLimit + 1);
    const std::string folderPath = std::filesystem::path(folder).parent_path().string();
    const std::pair<std::string, std::string> cases[] = {
        {empty, "File is empty: " + empty},
        {fifo, "Not a regular file: " + fifo},
        {folderPath, "Not a regular file: " + folderPath},
        {"/dev/zero", "Not a regular file: /dev/zero"},
        {big, "File too big: " + big + " (over 268435456 bytes)"},
    };
    for (const auto& [path, message] : cases) {
        // All cases share one observer. Without this the second case would compare two messages
        // with its single expected one.
        observer.statuses.clear();
        // The check is tried by itself first and must throw. Run() must then turn the same refusal
        // into an Error result and a status text instead of letting the exception out.
        EXPECT_THROW(CheckHardwareImage(path), Exception) << path;
        const HardwareOutcome outcome = Run(path);
        EXPECT_EQ(outcome.result, HardwareResult::Error) << path;
        EXPECT_EQ(observer.statuses, (std::vector<std::string>{message}));
    }
    // Even identification would leave commands here, so an empty list shows that each refusal came
    // before any contact with the camera.
    EXPECT_TRUE(camera().commands().empty());
    EXPECT_EQ(camera().hardwareUploads(), 0u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(HardwareFlow, SendsTheImageWholeAppliesItAndCountsDown) {
    Start(Config());
    const HardwareOutcome outcome = Run(Image("images/hwupdate.bin"));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    ASSERT_TRUE(camera().hardwareImage().has_value());
    EXPECT_EQ(camera().hardwareImage()->size, image.size());
    // Size and CRC are taken from what the camera received and compared with the bytes Image()
    // kept, so a lost, repeated or reordered block would show.
    EXPECT_EQ(camera().hardwareImage()->crc32, Crc32(image));
    EXPECT_EQ(camera().hardwareUploads(), 1u);
    EXPECT_EQ(camera().applies(), 1u);

    // Five registers are zeroed before the upload, and the two writes after it start the apply,
    // the last one being the apply command itself. The order is the point of the check: an apply
    // sent before j_set would act without the new image.
    const std::vector<std::string> expectedWrites = {
        "setreg?page=2;reg=26;val=0;",    "setreg?page=2;reg=27;val=0;",
        "setreg?page=2;reg=28;val=0;",    "setreg?page=3;reg=114;val=0;",
        "setreg?page=3;reg=115;val=0;",   "j_set",
        "setreg?page=3;reg=112;val=123;", "setreg?page=3;reg=126;val=144;",
    };
    const std::vector<std::string> writes = WritesFromPreparation(camera());
    // Guards the iterator arithmetic below, which would run past the end of a shorter list. Only
    // the leading writes are compared, because the identification after the apply may add its own.
    ASSERT_GE(writes.size(), expectedWrites.size());
    EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(
                                                                            expectedWrites.size())),
              expectedWrites);

    // Countdown every ten seconds of the quiet phase; the first answer decides.
    const std::vector<std::string> expectedStatuses = {
        kUploading,
        kWaiting,
        "Hardware update in progress. Time to completion is  5 min 20 sec",
        "Hardware update in progress. Time to completion is  5 min 10 sec",
        "Hardware update in progress. Time to completion is  5 min 0 sec",
        "Success! New hardware version is 21/22",
    };
    EXPECT_EQ(observer.statuses, expectedStatuses);
    EXPECT_EQ(observer.colours.back(), StatusColour::Blue);
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(warnings, (std::vector<std::string>{kWarning, ""}));

    // The upload climbs to 100, the apply shows 99, success 100.
    ASSERT_GE(observer.progress.size(), 3u);
    // The range leaves out the last two values, 99 and 100. The drop from 100 to 99 when the apply
    // begins would otherwise break the ascending order.
    EXPECT_TRUE(std::is_sorted(observer.progress.begin(), observer.progress.end() - 2));
    EXPECT_EQ(observer.progress[observer.progress.size() - 3], 100);
    EXPECT_EQ(observer.progress[observer.progress.size() - 2], 99);
    EXPECT_EQ(observer.progress.back(), 100);

    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->sensorA, 21u);
    EXPECT_EQ(outcome.info->sensorB, 22u);
}

TEST_F(HardwareFlow, FailedPollsPauseWithTheSecondLeadText) {
    Start(Config());
    bool spoiled = false;
    // The hook first runs in the quiet phase, when the preparing identification and the upload are
    // over, so the errors can hit only polls. The spoiled flag matters because every later sleep
    // would otherwise arm two more failures and no poll would get through.
    clock.onSleep = [&] {
        // The first two polls after the apply get error packets in both forms.
        if (!spoiled) {
            camera().failNext("getreg", 2);
            camera().failNext("reg_set", 2);
            spoiled = true;
        }
    };
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 3000));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    // At 30 s the quiet phase shows 330 - 30 = 300 s. The polls at 30 s and 35 s fail, and at 40 s
    // the text shows 290 s with the single-spaced polling lead. Nothing is shown at 35 s, since
    // the countdown moves in steps of ten.
    const std::vector<std::string> tail = {
        "Hardware update in progress. Time to completion is  5 min 0 sec",
        "Hardware update in progress. Time to completion is 4 min 50 sec",
        "Success! New hardware version is 21/22",
    };
    ASSERT_GE(observer.statuses.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(observer.statuses.end() - 3, observer.statuses.end()), tail);
    // Quiet phase to 30 s, two pauses of five seconds.
    EXPECT_EQ(clock.Slept(), std::chrono::seconds(40));
}

TEST_F(HardwareFlow, AFailedFirstApplyGetsASecondAttempt) {
    CameraConfig config = Config();
    // The camera takes the first image but reports a failed apply, so the flow must repeat the
    // upload as well as the apply command. Hence two uploads and two applies below.
    config.applyOutcome = ApplyOutcome::FailFirst;
    Start(config);
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 2900));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    EXPECT_EQ(observer.errors, std::vector<std::string>{kRetry});
    EXPECT_EQ(camera().hardwareUploads(), 2u);
    EXPECT_EQ(camera().applies(), 2u);
    EXPECT_EQ(camera().hardwareImage()->crc32, Crc32(image));
    EXPECT_EQ(warnings, (std::vector<std::string>{kWarning, "", kWarning, ""}));
    EXPECT_EQ(observer.statuses.back(), "Success! New hardware version is 21/22");
    // Two quiet phases and the pause before the second attempt.
    EXPECT_EQ(clock.Slept(), std::chrono::seconds(62));
}

TEST_F(HardwareFlow, TwoFailedAppliesEndCorrupted) {
    CameraConfig config = Config();
    config.applyOutcome = ApplyOutcome::FailAlways;
    Start(config);
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 1000));

    EXPECT_EQ(outcome.result, HardwareResult::Corrupted);
    // The retry text appears once although both applies failed: the second failure ends the flow
    // with Corrupted and announces no third attempt.
    EXPECT_EQ(observer.errors, std::vector<std::string>{kRetry});
    EXPECT_EQ(camera().hardwareUploads(), 2u);
    EXPECT_EQ(camera().applies(), 2u);
    EXPECT_EQ(warnings, (std::vector<std::string>{kWarning, "", kWarning, ""}));
    for (const std::string& status : observer.statuses) {
        EXPECT_EQ(status.find("Success"), std::string::npos) << status;
    }
    // The camera still answers after the failed applies, so the outcome carries its
    // identification, with the old sensor version 11 from Config().
    ASSERT_TRUE(outcome.info.has_value());
    EXPECT_EQ(outcome.info->sensorA, 11u);
}

// The apply command goes unanswered; only a camera that then falls silent applies.
TEST_F(HardwareFlow, LostApplyCommandFailsTheAttemptDespiteAnOldStatusBit) {
    Start(Config());
    // A status bit left from earlier would look like success if the flow trusted it alone. The
    // camera never falls silent after the lost command, so the bit must not count and a second
    // attempt follows.
    camera().setReg(3, 119, 1);  // its last apply succeeded
    camera().dropNext("setreg?page=3;reg=126;val=144;");
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 3000));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    EXPECT_EQ(observer.errors, std::vector<std::string>{kRetry});
    EXPECT_EQ(camera().hardwareUploads(), 2u);
    // Two uploads but one apply: the first apply command never reached the camera. Register 120
    // then holds 21, the new version from SensorsAfter(), which proves that the second one took
    // effect.
    EXPECT_EQ(camera().applies(), 1u);
    EXPECT_EQ(camera().reg(3, 120), 21);
}

TEST_F(HardwareFlow, CameraThatAppliesBeforeAnsweringSucceeds) {
    CameraConfig config = Config();
    config.silentRestart = true;
    // An hour outlasts the test, so only endSilence() in the hook below brings the camera back.
    config.applySilence = std::chrono::hours(1);
    Start(config);
    clock.onSleep = [this] {
        // silent through the first poll, back for the second
        if (clock.Slept() > std::chrono::seconds(31)) {
            camera().endSilence();
        }
    };
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 3000));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(camera().hardwareUploads(), 1u);
    EXPECT_EQ(camera().applies(), 1u);
    EXPECT_EQ(observer.statuses.back(), "Success! New hardware version is 21/22");
}

// The camera: it applies the image without answering the apply command
// and is back before the first poll with the status bit set. One upload.
TEST_F(HardwareFlow, CameraThatAppliesWithoutAnsweringAndIsBackAtOnceSucceeds) {
    CameraConfig config = Config();
    // The silence stays at the zero set by Config(), so the flow sees no failed poll. Unlike in
    // StaleBit, the test sets no status bit beforehand, and the set bit is enough for success.
    config.silentRestart = true;
    Start(config);
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 3000));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(camera().hardwareUploads(), 1u);
    EXPECT_EQ(camera().applies(), 1u);
    EXPECT_EQ(observer.statuses.back(), "Success! New hardware version is 21/22");
}

// With the bit of an earlier apply still set, an unanswered apply command
// counts once the camera was silent after it, also when the silence was a
// time-out inside an identification that then got through in the other form.
struct StaleBitCase {
    const char* name;
    bool silentPoll;        // the first poll finds the camera still applying
    bool lostTextRequests;  // the first poll's text-form read requests are lost
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StaleBitCase& c, std::ostream* os) {
    *os << c.name;
}

// HardwareFlow already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class StaleBit : public HardwareFlow, public ::testing::WithParamInterface<StaleBitCase> {};

TEST_P(StaleBit, UnansweredApplyCountsAfterASilence) {
    const StaleBitCase& c = GetParam();
    CameraConfig config = Config();
    config.silentRestart = true;
    if (c.silentPoll) {
        config.applySilence = std::chrono::hours(1);
    }
    Start(config);
    camera().setReg(3, 119, 1);  // its last apply succeeded
    // These calls must follow Start(), which creates the client and sets kTimeout. Time-outs
    // towards the silent camera pass in real time and do not advance the fake clock.
    client->SetTimeout(200);
    client->SetTransferTimeout(200);
    bool spoiled = false;
    clock.onSleep = [&] {
        if (c.silentPoll && clock.Slept() > std::chrono::seconds(31)) {
            camera().endSilence();  // silent through the first poll, back for the second
        }
        // Armed during the first sleep, after the preparing identification, so that only the first
        // poll loses requests. In this case the camera itself is back at once, and the time-out on
        // these reads is the only silence the flow can notice.
        if (c.lostTextRequests && !spoiled) {
            camera().dropNext("getreg", 3);
            spoiled = true;
        }
    };
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 3000));

    EXPECT_EQ(outcome.result, HardwareResult::Success);
    EXPECT_TRUE(observer.errors.empty());
    EXPECT_EQ(camera().hardwareUploads(), 1u);
    EXPECT_EQ(camera().applies(), 1u);
    EXPECT_EQ(camera().reg(3, 120), 21);
}

INSTANTIATE_TEST_SUITE_P(Silences, StaleBit,
                         ::testing::Values(StaleBitCase{"FailedPoll", true, false},
                                           StaleBitCase{"TimeOutInsideAnIdentification", false,
                                                        true}),
                         [](const auto& p) { return std::string(p.param.name); });

// The parameter is the fifth byte of the MAC address, the one that separates the blocked ranges
// from their neighbours.
class BlockedMac : public HardwareFlow, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(BlockedMac, WritesNothingAfterIdentification) {
    CameraConfig config = Config();
    config.mac = {0x02, 0xA4, 0x19, 0xD7, GetParam(), 0x33};
    Start(config);
    // Identification writes its own settings on the first visit; the second
    // one shows what every later identification sends.
    client->IdentifyCamera();
    // Drops the commands of the first visit, so that the list taken next holds only what a
    // repeated identification sends. The second clearing does the same for the commands of Run().
    camera().clearCommands();
    client->IdentifyCamera();
    const std::vector<std::string> identification = CommandNames(camera());
    camera().clearCommands();

    const HardwareOutcome outcome = Run(Image("hwupdate.bin"));

    EXPECT_EQ(outcome.result, HardwareResult::Error);
    EXPECT_EQ(observer.statuses,
              std::vector<std::string>{"Hardware upgrade not supported on this camera."});
    EXPECT_EQ(observer.colours.back(), StatusColour::Red);
    // Equal lists show both halves of the rule: the flow did identify the camera, and it sent
    // nothing beyond that before refusing.
    EXPECT_EQ(CommandNames(camera()), identification);
    EXPECT_FALSE(camera().hardwareImage().has_value());
    EXPECT_TRUE(warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Ranges, BlockedMac, ::testing::Values(0x50, 0x51));

// The last bytes 0x00 and 0xFF show that the sixth byte plays no part. The supported addresses
// each miss by one detail: 0x52 lies just past the ranges, 0xD6 changes the fourth byte, and the
// last row has 0x50 and 0x02 swapped, so position counts as well as value.
TEST(HardwareMac, OnlyTheTwoRangesAreBlocked) {
    EXPECT_FALSE(HardwareUpgradeSupported({0x02, 0xA4, 0x19, 0xD7, 0x50, 0x00}));
    EXPECT_FALSE(HardwareUpgradeSupported({0x02, 0xA4, 0x19, 0xD7, 0x51, 0xFF}));
    EXPECT_TRUE(HardwareUpgradeSupported({0x02, 0xA4, 0x19, 0xD7, 0x52, 0x00}));
    EXPECT_TRUE(HardwareUpgradeSupported({0x02, 0xA4, 0x19, 0xD6, 0x50, 0x00}));
    EXPECT_TRUE(HardwareUpgradeSupported({0x50, 0xA4, 0x19, 0xD7, 0x02, 0x00}));
}

struct QuadCase {
    const char* name;
    const char* directory;
    bool quad;
};

class QuadPathFlow : public HardwareFlow, public ::testing::WithParamInterface<QuadCase> {};

TEST_P(QuadPathFlow, SetsAndClearsRegister97OnlyForLowerCaseQuad) {
    Start(Config());
    const HardwareOutcome outcome =
        Run(Image(std::string(GetParam().directory) + "/hwupdate.bin", 2000));
    EXPECT_EQ(outcome.result, HardwareResult::Success);

    const std::vector<std::string> writes = WritesFromPreparation(camera());
    // Yields the index of the first such write, or the list's size n when it is absent. Indexes
    // can then be compared for order, and n stands for "not sent".
    const auto at = [&](const char* name) {
        return std::find(writes.begin(), writes.end(), name) - writes.begin();
    };
    const auto n = static_cast<std::ptrdiff_t>(writes.size());
    const auto set = at("setreg?page=3;reg=97;val=1;");
    const auto cleared = at("setreg?page=3;reg=97;val=0;");
    if (GetParam().quad) {
        // Set before the upload, cleared once the camera answers again.
        EXPECT_LT(set, at("j_set"));
        EXPECT_GT(cleared, at("setreg?page=3;reg=126;val=144;"));
        // Needed beside the check above: a clearing write that was never sent gives n, which is
        // also greater than the index of the apply command.
        EXPECT_LT(cleared, n);
        EXPECT_EQ(camera().reg(3, 97), 0);
    } else {
        EXPECT_EQ(set, n);
        EXPECT_EQ(cleared, n);
    }
}

// The match is case-sensitive and needs no whole path component: "quad-board" counts, while "Quad"
// and "QUAD" do not.
INSTANTIATE_TEST_SUITE_P(Paths, QuadPathFlow,
                         ::testing::Values(QuadCase{"lower", "quad", true},
                                           QuadCase{"capital", "Quad", false},
                                           QuadCase{"inside_a_name", "images/quad-board", true},
                                           QuadCase{"upper", "QUAD", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HardwareFlow, AFileThatCannotBeReadEndsInError) {
    Start(Config());
    // The path is named but no file is written there. The flow has to end before the upload, so
    // the power warning is never shown either.
    const HardwareOutcome outcome = Run(dir.File("missing/hwupdate.bin"));
    EXPECT_EQ(outcome.result, HardwareResult::Error);
    EXPECT_EQ(observer.statuses.back(), "load error");
    EXPECT_EQ(camera().hardwareUploads(), 0u);
    EXPECT_EQ(camera().applies(), 0u);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(HardwareFlow, ClosingEndsTheWaitAndLeavesTheResult) {
    Start(Config());
    // 15 s falls inside the 30 s quiet phase, so the flow is told to close before its first poll.
    // The result is then Unchanged, neither success nor failure, but the warning must still be
    // taken down.
    observer.closing = [this] { return clock.Slept() >= std::chrono::seconds(15); };
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 1000));

    EXPECT_EQ(outcome.result, HardwareResult::Unchanged);
    EXPECT_EQ(warnings, (std::vector<std::string>{kWarning, ""}));
    EXPECT_TRUE(observer.errors.empty());
    // No poll: the only identification is the preparing one.
    EXPECT_EQ(IdentifyStarts(camera()), 1);
}

TEST_F(HardwareFlow, AnUnexpectedErrorWhilePollingStillHidesTheWarning) {
    CameraConfig config = Config();
    config.model = 7050;
    // Long enough for the hook to meet the camera while it is still applying. endSilence() then
    // cuts the wait short, so the test does not last a minute.
    config.applySilence = std::chrono::seconds(60);
    Start(config);
    bool changed = false;
    clock.onSleep = [&] {
        // Back from the apply with a version register of 0, which this model
        // cannot be identified with.
        if (!changed) {
            // Set before the assertions, because a failed ASSERT leaves only this lambda and not
            // the test. Otherwise each later sleep would wait for the states again.
            changed = true;
            ASSERT_TRUE(AwaitState(camera(), CameraState::Applying));
            camera().endSilence();
            // The register is changed only once the camera runs again, so the restart is over
            // before the version becomes 0.
            ASSERT_TRUE(AwaitState(camera(), CameraState::Running));
            camera().setReg(3, 123, 0);
        }
    };
    const HardwareOutcome outcome = Run(Image("hwupdate.bin", 1000));

    EXPECT_EQ(outcome.result, HardwareResult::Error);
    // This error is no network failure, so the flow does not treat it as a failed poll to be
    // repeated. Its message becomes the status and the result is Error.
    EXPECT_EQ(observer.statuses.back(), "Version of camera is unknown");
    EXPECT_EQ(warnings, (std::vector<std::string>{kWarning, ""}));
}

// The text shows 330 minus the elapsed seconds, but at least 10. For 40 that is 290, or 4 min 50
// sec; 270 leaves exactly 60, shown as 1 min 0 sec, and 280 leaves 50 with the minutes dropped.
// For 321 the remaining 9 is raised to 10, and 500, which would be negative, also gives 10.
TEST(HardwareCountdown, ShowsTheTimeLeftNeverBelowTenSeconds) {
    struct Row {
        std::int64_t elapsed;
        const char* lead;
        const char* text;
    };
    const Row rows[] = {
        {20, kCountdownLeadQuiet,
         "Hardware update in progress. Time to completion is  5 min 10 sec"},
        {40, kCountdownLeadPolling,
         "Hardware update in progress. Time to completion is 4 min 50 sec"},
        {270, kCountdownLeadPolling,
         "Hardware update in progress. Time to completion is 1 min 0 sec"},
        {280, kCountdownLeadPolling, "Hardware update in progress. Time to completion is 50 sec"},
        {321, kCountdownLeadPolling, "Hardware update in progress. Time to completion is 10 sec"},
        {325, kCountdownLeadQuiet, "Hardware update in progress. Time to completion is  10 sec"},
        {330, kCountdownLeadPolling, "Hardware update in progress. Time to completion is 10 sec"},
        {500, kCountdownLeadPolling, "Hardware update in progress. Time to completion is 10 sec"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HardwareCountdownText(row.elapsed, row.lead), row.text) << row.elapsed;
    }
}

// The percentage is rounded down, so 2899 of 2900 bytes gives 99 and 100 appears only when
// everything was sent. With 1450 bytes sent twice the count is 4350, or 150 percent, which is
// capped at 100.
TEST(HardwareUploadProgress, ReSentBlocksStopTheBarAt100) {
    EXPECT_EQ(UploadPercent(0, 2900), 0);
    EXPECT_EQ(UploadPercent(1450, 2900), 50);
    EXPECT_EQ(UploadPercent(2899, 2900), 99);
    EXPECT_EQ(UploadPercent(2900, 2900), 100);
    EXPECT_EQ(UploadPercent(4350, 2900), 100);
    // Far past four gigabytes of re-sent blocks the sum still does not wrap.
    EXPECT_EQ(UploadPercent(std::uint64_t{1} << 40, 12000000), 100);
}

}  // namespace
