// The fleet engine against a fleet of virtual cameras on loopback addresses:
// several cameras at once give the results of one at a time, Stop leaves
// every camera untouched, finished or told how far it got, a dead camera
// holds up no other, a corrupted image reaches no further camera, and the
// search identifies every camera. Waits run on fake clocks, one per camera.
#include "flows/FleetEngine.h"
#include "flows/FleetSearch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "FlowsSupport.h"
#include "HardwareTestSupport.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetSteps.h"
#include "flows/HardwareUpgrade.h"
#include "flows/Identify.h"
#include "foundation/ThreadStart.h"
#include "tests/support/TempDir.h"

using namespace flowtest;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;

namespace {

// Events as they came, from every worker thread.
class RecordedEvents : public FleetEvents {
public:
    void Started(std::size_t index) override {
        std::scoped_lock guard(lock);
        started.push_back(index);
    }
    void Status(std::size_t index, const std::string& text, StatusColour) override {
        std::function<void(std::size_t, const std::string&)> hook;
        {
            std::scoped_lock guard(lock);
            statuses.push_back(std::to_string(index) + ": " + text);
            hook = onStatus;
        }
        if (hook) {
            hook(index, text);
        }
    }
    void Progress(std::size_t index, int percent) override {
        std::function<void(std::size_t, int)> hook;
        {
            std::scoped_lock guard(lock);
            hook = onProgress;
        }
        if (hook) {
            hook(index, percent);
        }
    }
    void Finished(std::size_t index, const CameraReport&) override {
        std::scoped_lock guard(lock);
        finished.push_back(index);
    }
    void RunFinished(const std::vector<CameraReport>&, const FleetCounts& counts) override {
        std::scoped_lock guard(lock);
        totals = counts;
        ++runsFinished;
    }

    std::mutex lock;
    std::vector<std::size_t> started;
    std::vector<std::size_t> finished;
    std::vector<std::string> statuses;
    FleetCounts totals;
    int runsFinished = 0;
    std::function<void(std::size_t, const std::string&)> onStatus;
    std::function<void(std::size_t, int)> onProgress;
};

CameraConfig FirstCamera(std::uint16_t port) {
    CameraConfig c = Loopback("127.0.0.1", port, 0x10, 7010);
    c.version = 62000;  // no keep-alive
    c.firmwareVersionAfter = 62400;
    c.restartSilence = std::chrono::milliseconds(300);
    c.applySilence = std::chrono::milliseconds(300);
    c.sensorAAfter = 21;
    c.sensorBAfter = 22;
    return c;
}

// `count` cameras on consecutive loopback addresses sharing one port, as a
// site's cameras share port 69.
class Site {
public:
    explicit Site(std::size_t count,
                  const std::function<void(std::vector<CameraConfig>&)>& edit = {}) {
        std::uint16_t port = 0;
        {
            CameraServer probe(FirstCamera(0));
            port = probe[0].tftpPort();
        }
        for (int attempt = 0; attempt < 60 && !server_; ++attempt) {
            const int block = 20 + (static_cast<int>(::getpid()) + attempt * 7) % 200;
            CameraConfig first = FirstCamera(port);
            first.ip = "127.0." + std::to_string(block) + ".1";
            std::vector<CameraConfig> configs = kestrel::sim::Fleet(first, count);
            if (edit) {
                edit(configs);
            }
            try {
                server_ = std::make_unique<CameraServer>(configs);
                port_ = port;
            } catch (const std::system_error&) {
            }
        }
        if (!server_) {
            throw std::runtime_error("no loopback block free for the site");
        }
    }

    kestrel::sim::VirtualCamera& operator[](std::size_t i) { return (*server_)[i]; }
    std::size_t size() const { return server_->size(); }

    std::vector<FleetCamera> Cameras(bool typed = true) {
        std::vector<FleetCamera> cameras;
        for (std::size_t i = 0; i < size(); ++i) {
            FleetCamera camera;
            camera.ip = (*server_)[i].config().ip;
            camera.typed = typed;
            cameras.push_back(camera);
        }
        return cameras;
    }

    FleetOptions Options(unsigned atOnce, std::uint32_t timeoutMs = kTimeout) const {
        FleetOptions options;
        options.atOnce = atOnce;
        options.learnMac = false;
        const std::uint16_t port = port_;
        options.makeClient = [port, timeoutMs] { return MakeCameraClient(port, timeoutMs); };
        options.makeClock = [] { return std::make_unique<FakeFlowClock>(); };
        return options;
    }

private:
    std::unique_ptr<CameraServer> server_;
    std::uint16_t port_ = 0;
};

std::vector<std::uint32_t> Words(std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>(0x2000 + i * 3));
    }
    return words;
}

std::vector<std::uint16_t> Words16(const std::vector<std::uint32_t>& words) {
    return std::vector<std::uint16_t>(words.begin(), words.end());
}

bool Touched(kestrel::sim::VirtualCamera& camera) {
    return !camera.commands().empty();
}

class FleetRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallStreamMemory(); }
};

}  // namespace

// Four cameras one at a time and four at once, one of another model: the
// same results, messages and records, and every fitting camera holds the
// words after its restart.
TEST_F(FleetRun, AtOnceGivesTheResultsOfOneAtATime) {
    const auto edit = [](std::vector<CameraConfig>& configs) { configs[2].model = 7020; };
    const std::vector<std::uint32_t> words = Words(120);
    std::vector<std::vector<CameraReport>> runs;
    for (const unsigned atOnce : {1u, 4u}) {
        Site site(4, edit);
        RecordedEvents events;
        FleetStop stop;
        FleetEngine engine(site.Options(atOnce), events, stop);
        runs.push_back(
            engine.Run(site.Cameras(),
                       FirmwareStep({"/fw/KS7010/fwupdate.txt", words, std::nullopt}, nullptr)));
        for (std::size_t i = 0; i < site.size(); ++i) {
            if (i == 2) {
                EXPECT_TRUE(site[i].lastFirmware().empty());
            } else {
                EXPECT_EQ(site[i].lastFirmware(), Words16(words)) << i;
            }
        }
        EXPECT_EQ(events.runsFinished, 1);
        EXPECT_EQ(events.totals.total, 4u);
        EXPECT_EQ(events.totals.succeeded, 3u);
        EXPECT_EQ(events.totals.failed, 1u);
        EXPECT_EQ(TotalsText(events.totals), "4 cameras: 3 succeeded, 1 failed, 0 skipped");
        if (atOnce == 1) {
            // One at a time walks the list in its order.
            EXPECT_EQ(events.started, (std::vector<std::size_t>{0, 1, 2, 3}));
            EXPECT_EQ(events.finished, (std::vector<std::size_t>{0, 1, 2, 3}));
        }
    }
    ASSERT_EQ(runs[0].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(runs[0][i].result, runs[1][i].result) << i;
        EXPECT_EQ(runs[0][i].message, runs[1][i].message) << i;
        ASSERT_EQ(runs[0][i].after.has_value(), runs[1][i].after.has_value()) << i;
        ASSERT_TRUE(runs[0][i].before.has_value());
        EXPECT_EQ(runs[0][i].before->model, runs[1][i].before->model);
    }
    EXPECT_EQ(CameraResultWord(runs[0][0].result), std::string("success"));
    EXPECT_EQ(runs[0][0].message, "Firmware upgrade successful");
    EXPECT_EQ(runs[0][0].after->version, 62400u);
    EXPECT_EQ(runs[0][0].before->version, 62000u);
    EXPECT_EQ(CameraResultWord(runs[0][2].result), std::string("error"));
    EXPECT_EQ(runs[0][2].message, "File incompatible with selected camera.");
}

// Stop while the first camera receives its words: it stops between two words
// and says how many went in; the cameras after it are never touched.
TEST_F(FleetRun, StopWhileWritingSaysHowFar) {
    Site site(3);
    RecordedEvents events;
    FleetStop stop;
    events.onProgress = [&](std::size_t index, int percent) {
        if (index == 0 && percent >= 30) {
            stop.Stop();
        }
    };
    FleetEngine engine(site.Options(1), events, stop);
    const auto reports = engine.Run(
        site.Cameras(), FirmwareStep({"/fw/7010/fwupdate.txt", Words(200), std::nullopt}, nullptr));

    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("stopped"));
    const std::size_t written = site[0].firmwareWords().size();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 200u);
    EXPECT_EQ(reports[0].message, "stopped" + FirmwareNotRestartedText(written, 200));
    EXPECT_EQ(site[0].restarts(), 0u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(CameraResultWord(reports[i].result), std::string("not started"));
        EXPECT_EQ(reports[i].ResultText(), "not started (stopped)");
        EXPECT_FALSE(Touched(site[i])) << i;
    }
    EXPECT_EQ(stop.Running(), 0);
}

// Stop once every word is written: the camera still restarts and is verified.
TEST_F(FleetRun, StopAfterTheWordsStillRestartsAndVerifies) {
    Site site(2);
    RecordedEvents events;
    FleetStop stop;
    events.onStatus = [&](std::size_t, const std::string& text) {
        if (text == "Verifying firmware upgrade.") {
            stop.Stop();
        }
    };
    FleetEngine engine(site.Options(1), events, stop);
    const auto reports = engine.Run(
        site.Cameras(), FirmwareStep({"/fw/7010/fwupdate.txt", Words(50), std::nullopt}, nullptr));
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("success"));
    EXPECT_EQ(site[0].restarts(), 1u);
    EXPECT_EQ(site[0].lastFirmware(), Words16(Words(50)));
    EXPECT_EQ(reports[1].ResultText(), "not started (stopped)");
    EXPECT_FALSE(Touched(site[1]));
}

// Cutting short ends the verification's wait: the camera is "interrupted".
TEST_F(FleetRun, CutShortEndsTheWait) {
    Site site(2, [](std::vector<CameraConfig>& configs) { configs[0].neverComeBack = true; });
    RecordedEvents events;
    FleetStop stop;
    events.onStatus = [&](std::size_t, const std::string& text) {
        if (text == "Verifying firmware upgrade.") {
            stop.CutShort();
        }
    };
    FleetEngine engine(site.Options(1), events, stop);
    const auto reports = engine.Run(
        site.Cameras(), FirmwareStep({"/fw/7010/fwupdate.txt", Words(20), std::nullopt}, nullptr));
    EXPECT_EQ(reports[0].result, CameraResult::InterruptedAfterRestart);
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("interrupted"));
    EXPECT_EQ(reports[0].message, "interrupted after all words and the restart command were sent");
    EXPECT_EQ(CameraResultWord(reports[1].result), std::string("not started"));
    EXPECT_EQ(reports[1].message, "interrupted");
    EXPECT_FALSE(Touched(site[1]));
}

// Cut short among the words: the camera is "interrupted" with how far its
// words got, and keeps its old firmware.
TEST_F(FleetRun, CutShortAmongTheWordsSaysHowFar) {
    Site site(1);
    RecordedEvents events;
    FleetStop stop;
    events.onStatus = [&](std::size_t, const std::string& text) {
        if (text == "Firmware update in progress.") {
            stop.CutShort();
        }
    };
    FleetEngine engine(site.Options(1), events, stop);
    const auto reports = engine.Run(
        site.Cameras(), FirmwareStep({"/fw/7010/fwupdate.txt", Words(20), std::nullopt}, nullptr));
    EXPECT_EQ(reports[0].result, CameraResult::Interrupted);
    EXPECT_EQ(reports[0].message,
              "interrupted while writing words (0 of 20 words confirmed; the camera was not "
              "restarted and keeps its old firmware)");
    EXPECT_EQ(reports[0].confirmed, 0u);
    EXPECT_EQ(site[0].restarts(), 0u);
}

// Hardware: Stop during the upload ends before the apply command; Stop in the
// wait of a failing first attempt finishes that wait and makes no second.
// Cut short, the camera says whether the apply command went out.
TEST_F(FleetRun, StopInTheHardwarePhases) {
    TempDir dir("fleet-hw");
    const std::string image = dir.Path() + "/hwupdate.bin";
    WriteFile(image, PatternBytes(20000));
    constexpr unsigned kAnyCount = ~0u;
    struct Case {
        const char* stopOn;
        kestrel::sim::ApplyOutcome outcome;
        const char* result;
        const char* message;
        unsigned applies;
        unsigned uploads;
        bool cutShort = false;
    };
    const Case cases[] = {
        {"Upload of new hardware configuration in progress.", kestrel::sim::ApplyOutcome::Succeed,
         "stopped", kHardwareStoppedText, 0, 1},
        {kHardwareWaitText, kestrel::sim::ApplyOutcome::FailAlways, "stopped",
         kHardwareStoppedRetryText, 1, 1},
        {kHardwareWaitText, kestrel::sim::ApplyOutcome::Succeed, "success",
         "Success! New hardware version is 21/22", 1, 1},
        {"Upload of new hardware configuration in progress.", kestrel::sim::ApplyOutcome::Succeed,
         "interrupted", kHardwareInterruptedBeforeApply, 0, 1, true},
        // Whether the camera finished applying when the run ended is its own
        // affair: the count is not looked at.
        {kHardwareWaitText, kestrel::sim::ApplyOutcome::FailAlways, "interrupted",
         kHardwareInterruptedAfterApply, kAnyCount, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopOn);
        Site site(2, [&](std::vector<CameraConfig>& configs) {
            for (auto& config : configs) {
                config.applyOutcome = c.outcome;
            }
        });
        RecordedEvents events;
        FleetStop stop;
        events.onStatus = [&](std::size_t, const std::string& text) {
            if (text.rfind(c.stopOn, 0) == 0) {
                if (c.cutShort) {
                    stop.CutShort();
                } else {
                    stop.Stop();
                }
            }
        };
        FleetEngine engine(site.Options(1), events, stop);
        const auto reports = engine.Run(site.Cameras(), HardwareStep(image));
        EXPECT_EQ(CameraResultWord(reports[0].result), std::string(c.result));
        EXPECT_EQ(reports[0].message, c.message);
        if (c.applies != kAnyCount) {
            EXPECT_EQ(site[0].applies(), c.applies);
        }
        EXPECT_EQ(site[0].hardwareUploads(), c.uploads);
        EXPECT_EQ(reports[1].ResultText(),
                  c.cutShort ? "not started (interrupted)" : "not started (stopped)");
        EXPECT_FALSE(Touched(site[1]));
    }
}

// An image two attempts could not apply reaches no further camera; a camera
// already at work finishes.
TEST_F(FleetRun, CorruptedImageReachesNoFurtherCamera) {
    TempDir dir("fleet-hw");
    const std::string image = dir.Path() + "/hwupdate.bin";
    WriteFile(image, PatternBytes(5000));
    Site site(3, [](std::vector<CameraConfig>& configs) {
        configs[0].applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
    });
    RecordedEvents events;
    FleetStop stop;
    FleetEngine engine(site.Options(1), events, stop);
    const auto reports = engine.Run(site.Cameras(), HardwareStep(image));
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("error"));
    EXPECT_EQ(reports[0].message, kHardwareTwoFailuresText);
    EXPECT_EQ(site[0].hardwareUploads(), 2u);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(CameraResultWord(reports[i].result), std::string("not started"));
        EXPECT_EQ(reports[i].message, "not begun after a failure");
        EXPECT_FALSE(Touched(site[i]));
    }
}

// A folder for a mixed site: each camera gets its model's image, a camera
// with none is skipped, and an image two attempts could not apply stops only
// the cameras that would get it.
TEST_F(FleetRun, FolderGivesEachModelItsImageAndACorruptedOneStopsOnlyItsCameras) {
    TempDir dir("fleet-folder");
    WriteFile(dir.File("KS7010/hwupdate.bin"), PatternBytes(5000));
    WriteFile(dir.File("hwupdate_7020.bin"), PatternBytes(4000));
    Site site(4, [](std::vector<CameraConfig>& configs) {
        configs[0].applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
        configs[2].model = 7020;
        configs[3].model = 7040;
    });
    RecordedEvents events;
    FleetStop stop;
    FleetEngine engine(site.Options(1), events, stop);
    const auto folder = std::make_shared<UpgradeFolder>(dir.Path(), UpgradeFileKind::Hardware);
    const auto reports =
        engine.Run(site.Cameras(),
                   FolderStep(folder, [](const std::string& path) { return HardwareStep(path); }));
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("error"));
    EXPECT_EQ(reports[0].message, kHardwareTwoFailuresText);
    EXPECT_EQ(CameraResultWord(reports[1].result), std::string("not started"));
    EXPECT_EQ(reports[1].message, "not begun after a failure");
    EXPECT_EQ(site[1].hardwareUploads(), 0u);
    EXPECT_EQ(CameraResultWord(reports[2].result), std::string("success")) << reports[2].message;
    EXPECT_EQ(reports[2].file, dir.Path() + "/hwupdate_7020.bin");
    ASSERT_TRUE(site[2].hardwareImage());
    EXPECT_EQ(site[2].hardwareUploads(), 1u);
    EXPECT_EQ(reports[3].ResultText(), "skipped (no file for this model)");
    EXPECT_EQ(site[3].hardwareUploads(), 0u);
}

// A camera that answers nothing costs its own time-outs: the others, begun
// beside it, finish first.
TEST_F(FleetRun, DeadCameraDoesNotDelayTheOthers) {
    Site site(4);
    kestrel::sim::Misbehaviour dead;
    dead.drop = 1.0;
    site[0].setMisbehaviour(dead);
    RecordedEvents events;
    FleetStop stop;
    // Short time-outs: loopback answers in far less.
    FleetEngine engine(site.Options(4, 150), events, stop);
    const auto reports = engine.Run(site.Cameras(), IdentifyStep());
    ASSERT_EQ(events.finished.size(), 4u);
    EXPECT_EQ(events.finished.back(), 0u);
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("error"));
    EXPECT_EQ(reports[0].message.rfind("camera does not answer: ", 0), 0u) << reports[0].message;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(CameraResultWord(reports[i].result), std::string("success"));
        ASSERT_TRUE(reports[i].after);
        EXPECT_EQ(reports[i].after->model, 7010u);
    }
    EXPECT_EQ(events.totals.done, 4u);
    EXPECT_EQ(events.totals.left, 0u);
}

// Cameras refused before any work end with their reason; no step runs.
TEST_F(FleetRun, RefusedCameraIsNotWorkedOn) {
    Site site(1);
    RecordedEvents events;
    FleetStop stop;
    FleetEngine engine(site.Options(2), events, stop);
    std::vector<FleetCamera> cameras = site.Cameras();
    cameras[0].refused = "camera not found";
    const auto reports = engine.Run(cameras, IdentifyStep());
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("error"));
    EXPECT_EQ(reports[0].message, "camera not found");
    EXPECT_TRUE(events.started.empty());
    EXPECT_FALSE(Touched(site[0]));
}

// A camera a selection left out before any work ends "skipped" with the
// reason, untouched; a typed camera is decided once identified.
TEST_F(FleetRun, CamerasLeftOutBySelectionAreSkippedUntouched) {
    Site site(3, [](std::vector<CameraConfig>& configs) { configs[2].model = 7020; });
    RecordedEvents events;
    FleetStop stop;
    FleetEngine engine(site.Options(2), events, stop);
    std::vector<FleetCamera> cameras = site.Cameras();
    cameras[0].typed = false;
    cameras[0].skipped = "on 62100, not below 62000";
    int stepped = 0;
    const auto reports = engine.Run(
        cameras, SelectStep(
                     [](const CameraInfo& info) {
                         return info.model == 7020 ? std::string("other model") : std::string();
                     },
                     [&stepped](CameraWork& work) {
                         ++stepped;
                         IdentifyStep()(work);
                     }));
    EXPECT_EQ(reports[0].ResultText(), "skipped (on 62100, not below 62000)");
    EXPECT_EQ(reports[0].result, CameraResult::LeftOut);
    EXPECT_FALSE(Touched(site[0]));
    EXPECT_EQ(CameraResultWord(reports[1].result), std::string("success"));
    EXPECT_NE(reports[1].result, CameraResult::LeftOut);
    EXPECT_EQ(reports[2].ResultText(), "skipped (other model)");
    EXPECT_EQ(reports[2].result, CameraResult::LeftOut);
    ASSERT_TRUE(reports[2].before);
    EXPECT_EQ(reports[2].before->model, 7020u);
    EXPECT_EQ(stepped, 1);
    EXPECT_EQ(events.started.size(), 2u);
    EXPECT_EQ(events.totals.skipped, 2u);
    EXPECT_EQ(events.totals.succeeded, 1u);
}

namespace {

// Answers every datagram on a loopback port with a packet of an opcode no
// TFTP server sends.
class WrongOpcodePeer {
public:
    WrongOpcodePeer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::system_error(errno, std::generic_category(), "wrong-opcode peer");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~WrongOpcodePeer() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            unsigned char request[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(socket_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from),
                           &length) < 0) {
                continue;
            }
            const unsigned char answer[] = {0, 9, 'x', 0};
            ::sendto(socket_, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A camera that answers, but with nothing the client can take, is not said
// to be silent: its message names what it sent.
TEST_F(FleetRun, CameraThatAnswersWronglyIsNotCalledSilent) {
    WrongOpcodePeer peer;
    RecordedEvents events;
    FleetStop stop;
    FleetOptions options;
    options.learnMac = false;
    const std::uint16_t port = peer.Port();
    options.makeClient = [port] { return MakeCameraClient(port, 150); };
    options.makeClock = [] { return std::make_unique<FakeFlowClock>(); };
    FleetEngine engine(options, events, stop);
    FleetCamera camera;
    camera.ip = "127.0.0.1";
    camera.typed = true;
    const auto reports = engine.Run({camera}, IdentifyStep());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(CameraResultWord(reports[0].result), std::string("error"));
    EXPECT_EQ(reports[0].message.rfind("camera sent an unexpected answer: ", 0), 0u)
        << reports[0].message;
    EXPECT_NE(reports[0].message.find("Command: 9"), std::string::npos) << reports[0].message;
}

namespace {

class SiteFinder : public CameraFinder {
public:
    unsigned Search(unsigned, unsigned) override {
        ++searches;
        return static_cast<unsigned>(records.size());
    }
    const SetCamera::Found& Cameras() const override { return records; }
    SetCamera::Found records;
    int searches = 0;
};

}  // namespace

// Every camera the discovery names is identified once; one that answers the
// discovery only is told apart.
TEST_F(FleetRun, SearchIdentifiesEveryCameraOnce) {
    Site site(12);
    kestrel::sim::Misbehaviour dead;
    dead.drop = 1.0;
    site[5].setMisbehaviour(dead);
    SiteFinder finder;
    for (std::size_t i = 0; i < site.size(); ++i) {
        KS7000AddrInherit record;
        const CameraConfig& config = site[i].config();
        unsigned a, b, c, d;
        ASSERT_EQ(std::sscanf(config.ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
        const std::uint8_t ip[4] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c),
                                    std::uint8_t(d)};
        std::copy(ip, ip + 4, record.ip);
        std::copy(config.mac.begin(), config.mac.end(), record.mac);
        finder.records.insert(record);
    }
    RecordingObserver observer;
    const FleetOptions options = site.Options(1, 150);
    std::vector<std::string> heard;
    const SearchResult result = SearchFleet(
        finder, options.makeClient, 1, observer, nullptr,
        [&](const FoundCamera& camera) { heard.push_back(camera.record.IpText().c_str()); });
    EXPECT_EQ(finder.searches, 3);
    EXPECT_EQ(result.cameras.size(), 11u);
    EXPECT_EQ(heard.size(), 11u);
    ASSERT_EQ(result.silent.size(), 1u);
    EXPECT_EQ(result.silent.begin()->second, site[5].config().ip);
    for (std::size_t i = 0; i < site.size(); ++i) {
        // Found in the first pass: never asked again; the silent one is
        // asked in every pass.
        if (i == 5) {
            EXPECT_GE(IdentifyStarts(site[i]), 3) << i;
        } else {
            EXPECT_EQ(IdentifyStarts(site[i]), 1) << i;
        }
    }
    EXPECT_TRUE(observer.errors.empty());
}

namespace {

// A record every write of which fails, as one on a full disk does.
class FailingRecord : public kestrel::record::Record {
public:
    using RecordError = kestrel::record::RecordError;
    void NoteCamera(const kestrel::record::CameraFacts&) override { Fail(); }
    std::int64_t BeginRun(const kestrel::record::RunStart&) override { return 1; }
    void EndRun(std::int64_t, kestrel::record::RunEnd) override { Fail(); }
    std::int64_t CameraStarted(std::int64_t, const kestrel::record::CameraStart&) override {
        Fail();
    }
    void CameraFinished(std::int64_t, const kestrel::record::CameraEnd&) override { Fail(); }
    int MarkInterrupted(const std::string&, bool (*)(long)) override { return 0; }
    std::vector<kestrel::record::RunRow> Runs(const kestrel::record::HistoryFilter&) override {
        return {};
    }
    std::vector<kestrel::record::ResultRow> Results(
        const kestrel::record::HistoryFilter&) override {
        return {};
    }
    std::vector<kestrel::record::CameraRow> Cameras() override { return {}; }
    std::vector<kestrel::record::ResultRow> LastResults() override { return {}; }
    void EachResult(const kestrel::record::HistoryFilter&, const ResultSink&) override {}
    std::vector<kestrel::record::RunRow> RunsBelow(std::int64_t, std::size_t) override {
        return {};
    }
    std::vector<kestrel::record::ResultRow> ResultsAbove(std::int64_t, std::int64_t,
                                                         std::size_t) override {
        return {};
    }
    std::int64_t RunCount() override { return 0; }

    int writes = 0;

private:
    [[noreturn]] void Fail() {
        ++writes;
        throw RecordError("the disk of the record is full");
    }
};

class ThreadLimit {
public:
    explicit ThreadLimit(int starts) { LimitThreadStarts(starts); }
    ~ThreadLimit() { LimitThreadStarts(-1); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;
};

}  // namespace

// Each camera of a run lands in the record with its result, whole message,
// versions, file and how far it got; the run with how it ended. The file's
// facts are those of the bytes read and sent, although the file is replaced
// before the run ends.
TEST_F(FleetRun, EveryCameraOfARunIsRecorded) {
    TempDir dir("kestrel-fleet-record");
    const std::string file = dir.File("KS7010/fwupdate.txt");
    std::string sent;
    for (const std::uint32_t word : Words(120)) {
        char line[16];
        std::snprintf(line, sizeof line, "%04x\n", static_cast<unsigned>(word));
        sent += line;
    }
    WriteText(file, sent);
    const std::string copy = dir.File("sent.txt");
    WriteText(copy, sent);
    const auto sentFacts = kestrel::record::DescribeFile(copy);
    ASSERT_TRUE(sentFacts.has_value());
    LoadedFirmware firmware = ReadFirmware(file);
    ASSERT_EQ(firmware.words, Words(120));
    WriteText(file, "2000\n");  // replaced after it was read
    const auto laterFacts = kestrel::record::DescribeFile(file);
    ASSERT_TRUE(laterFacts.has_value());
    auto record = kestrel::record::OpenSqliteRecord(dir.Path() + "/k.db");
    Site site(3, [](std::vector<CameraConfig>& configs) { configs[1].model = 7020; });
    RecordedEvents events;
    FleetStop stop;
    FleetOptions options = site.Options(2);
    std::vector<std::string> warnings;
    options.recorder = std::make_shared<FleetRecorder>(
        std::shared_ptr<kestrel::record::Record>(record.get(), [](auto*) {}),
        [&](const std::string& text) { warnings.push_back(text); });
    options.kind = "firmware";
    FleetEngine engine(options, events, stop);
    engine.Run(site.Cameras(), FirmwareStep(std::move(firmware), nullptr));
    EXPECT_TRUE(warnings.empty());

    const auto runs = record->Runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].kind, "firmware");
    EXPECT_EQ(runs[0].ending, "finished");
    EXPECT_EQ(runs[0].camerasAtOnce, 2u);
    EXPECT_EQ(runs[0].pid, static_cast<long>(::getpid()));
    auto results = record->Results({});
    ASSERT_EQ(results.size(), 3u);
    std::sort(results.begin(), results.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    EXPECT_EQ(results[0].result, "success");
    EXPECT_EQ(results[0].message, "Firmware upgrade successful");
    EXPECT_EQ(results[0].versionBefore, 62000u);
    EXPECT_EQ(results[0].versionAfter, 62400u);
    EXPECT_EQ(results[0].confirmed, 120u);
    EXPECT_EQ(results[0].total, 120u);
    EXPECT_EQ(results[0].filePath, file);
    EXPECT_EQ(results[0].fileSize, sent.size());
    EXPECT_EQ(results[0].fileSha256.size(), 64u);
    EXPECT_EQ(results[0].fileSha256, sentFacts->sha256);
    EXPECT_NE(results[0].fileSha256, laterFacts->sha256);
    EXPECT_EQ(results[1].result, "error");
    EXPECT_EQ(results[1].message, "File incompatible with selected camera.");
    EXPECT_FALSE(results[1].versionAfter.has_value());
    EXPECT_EQ(results[2].result, "success");
    // The inventory holds the cameras as they came back.
    const auto cameras = record->Cameras();
    ASSERT_EQ(cameras.size(), 3u);
    std::size_t upgraded = 0;
    for (const auto& camera : cameras) {
        upgraded += camera.version == 62400u ? 1u : 0u;
    }
    EXPECT_EQ(upgraded, 2u);
}

// A stopped run: the camera stopped between two words says how far it got,
// the cameras never begun are there as skipped.
TEST_F(FleetRun, AStoppedRunIsRecordedWithHowFarEachCameraGot) {
    TempDir dir("kestrel-fleet-record");
    auto record = kestrel::record::OpenSqliteRecord(dir.Path() + "/k.db");
    Site site(3);
    RecordedEvents events;
    FleetStop stop;
    events.onProgress = [&](std::size_t index, int percent) {
        if (index == 0 && percent >= 30) {
            stop.Stop();
        }
    };
    FleetOptions options = site.Options(1);
    options.recorder = std::make_shared<FleetRecorder>(
        std::shared_ptr<kestrel::record::Record>(record.get(), [](auto*) {}), nullptr);
    options.kind = "firmware";
    FleetEngine engine(options, events, stop);
    engine.Run(site.Cameras(),
               FirmwareStep({"/fw/7010/fwupdate.txt", Words(200), std::nullopt}, nullptr));

    EXPECT_EQ(record->Runs({})[0].ending, "stopped");
    const auto results = record->Results({});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].result, "stopped");
    EXPECT_EQ(results[0].confirmed, static_cast<unsigned>(site[0].firmwareWords().size()));
    EXPECT_EQ(results[0].total, 200u);
    EXPECT_EQ(results[1].result, "not started (stopped)");
    EXPECT_EQ(results[2].result, "not started (stopped)");
}

// A record that fails never stops the work: it is told once.
TEST_F(FleetRun, AFailingRecordIsToldOnceAndTheRunGoesOn) {
    auto record = std::make_shared<FailingRecord>();
    Site site(3);
    RecordedEvents events;
    FleetStop stop;
    FleetOptions options = site.Options(3);
    std::vector<std::string> warnings;
    std::mutex warningsLock;
    options.recorder = std::make_shared<FleetRecorder>(record, [&](const std::string& text) {
        std::scoped_lock guard(warningsLock);
        warnings.push_back(text);
    });
    options.kind = "identify";
    FleetEngine engine(options, events, stop);
    const auto reports = engine.Run(site.Cameras(), IdentifyStep());
    for (const auto& report : reports) {
        EXPECT_EQ(CameraResultWord(report.result), std::string("success"));
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "this run is not being recorded: the disk of the record is full");
    EXPECT_EQ(record->writes, 1);
}

namespace {

// A discovery record naming `named`, sent from `source` ("" when unknown).
KS7000AddrInherit Reply(const std::string& named, const kestrel::sim::Mac& mac,
                        const std::string& source = {}, bool namedLocal = false) {
    const auto bytes = [](const std::string& text, std::uint8_t* out) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        EXPECT_EQ(std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << text;
        out[0] = std::uint8_t(a);
        out[1] = std::uint8_t(b);
        out[2] = std::uint8_t(c);
        out[3] = std::uint8_t(d);
    };
    KS7000AddrInherit record;
    bytes(named, record.ip);
    if (!source.empty()) {
        bytes(source, record.source);
    }
    record.namedLocal = namedLocal;
    std::copy(mac.begin(), mac.end(), record.mac);
    return record;
}

kestrel::sim::Mac MadeUpMac(unsigned n) {
    return {0x0A, 0xBB, 0x00, 0x00, std::uint8_t(n >> 8), std::uint8_t(n)};
}

// Answers every pass with its records; `onSearch` runs before each pass.
class PassFinder : public CameraFinder {
public:
    unsigned Search(unsigned, unsigned) override {
        ++searches;
        if (onSearch) {
            onSearch(searches);
        }
        return static_cast<unsigned>(records.size());
    }
    const SetCamera::Found& Cameras() const override { return records; }
    SetCamera::Found records;
    int searches = 0;
    std::function<void(int)> onSearch;
};

std::string MacKey(const kestrel::sim::Mac& mac) {
    std::string key;
    for (std::uint8_t byte : mac) {
        key += std::to_string(byte) + ".";
    }
    return key;
}

std::map<std::string, std::string> ListedAt(const SearchResult& result) {
    std::map<std::string, std::string> listed;
    for (const auto& [mac, camera] : result.cameras) {
        listed[MacKey({mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]})] =
            camera.record.IpText().c_str();
    }
    return listed;
}

}  // namespace

// A camera is listed under the address its reply came from; the address the
// reply names counts only on a workstation's network and when it answers.
TEST_F(FleetRun, SearchListsACameraUnderTheAddressItAnsweredFrom) {
    Site site(6);
    kestrel::sim::Misbehaviour dead;
    dead.drop = 1.0;
    site[4].setMisbehaviour(dead);
    const auto ip = [&](std::size_t i) { return site[i].config().ip; };
    PassFinder finder;
    // Names another camera off every local network: asked at its source.
    finder.records.insert(Reply(ip(0), MadeUpMac(1), ip(1), false));
    // Names a local address that answers: listed there.
    finder.records.insert(Reply(ip(2), MadeUpMac(2), ip(3), true));
    // Names a local address where nothing answers: asked at its source.
    finder.records.insert(Reply(ip(4), MadeUpMac(3), ip(5), true));
    RecordingObserver observer;
    const FleetOptions options = site.Options(1, 150);
    const SearchResult result = SearchFleet(finder, options.makeClient, 1, observer);

    const std::map<std::string, std::string> expected{{MacKey(MadeUpMac(1)), ip(1)},
                                                      {MacKey(MadeUpMac(2)), ip(2)},
                                                      {MacKey(MadeUpMac(3)), ip(5)}};
    EXPECT_EQ(ListedAt(result), expected);
    EXPECT_FALSE(Touched(site[0]));
    EXPECT_EQ(IdentifyStarts(site[3]), 0);
    EXPECT_TRUE(result.silent.empty());
    EXPECT_FALSE(result.deadlineReached);
}

// A camera silent in one pass gets one single attempt across the passes after.
TEST_F(FleetRun, SearchGivesASilentCameraOneMoreAttemptOnly) {
    Site site(1);
    kestrel::sim::Misbehaviour dead;
    dead.drop = 1.0;
    site[0].setMisbehaviour(dead);
    const FleetOptions options = site.Options(1, 150);
    // What one attempt costs the camera in requests.
    {
        const std::unique_ptr<KS7000Client> client = options.makeClient();
        client->SetIP(GString(site[0].config().ip.c_str()));
        FakeFlowClock clock;
        EXPECT_THROW(IdentifyWithRetries(*client, 1, FlowClock::Duration{0}, clock), GIdException);
    }
    const int oneAttempt = IdentifyStarts(site[0]);
    ASSERT_GT(oneAttempt, 0);
    PassFinder finder;
    finder.records.insert(Reply(site[0].config().ip, site[0].config().mac));
    RecordingObserver observer;
    const SearchResult result = SearchFleet(finder, options.makeClient, 1, observer);
    EXPECT_EQ(finder.searches, 3);
    EXPECT_EQ(IdentifyStarts(site[0]) - oneAttempt, (kSearchIdentifyAttempts + 1) * oneAttempt);
    ASSERT_EQ(result.silent.size(), 1u);
    EXPECT_EQ(result.silent.begin()->second, site[0].config().ip);
}

// A device answering each probe with 200 made-up MAC addresses costs one
// identification of its address, and a few of the local addresses it names.
TEST_F(FleetRun, SearchAsksEachAddressOfOneSenderOnce) {
    Site site(12);
    kestrel::sim::Misbehaviour dead;
    dead.drop = 1.0;
    site[11].setMisbehaviour(dead);
    const std::string sender = site[0].config().ip;
    const std::string silentSender = site[11].config().ip;
    PassFinder finder;
    unsigned made = 0;
    finder.onSearch = [&](int) {
        // New made-up cameras in every pass, as a hostile device sends them.
        finder.records.clear();
        for (int i = 0; i < 200; ++i, ++made) {
            finder.records.insert(Reply("192.0.2.7", MadeUpMac(made), sender, false));
            finder.records.insert(
                Reply("198.51.100.9", MadeUpMac(0x8000 + made), silentSender, false));
        }
        // Local addresses named by one sender: only the first few are asked.
        for (std::size_t i = 1; i < 11; ++i) {
            finder.records.insert(Reply(site[i].config().ip,
                                        MadeUpMac(0x4000u + static_cast<unsigned>(i)), silentSender,
                                        true));
        }
    };
    RecordingObserver observer;
    const FleetOptions options = site.Options(1, 150);
    const SearchResult result = SearchFleet(finder, options.makeClient, 8, observer);

    // The live sender's address holds one camera: identified once, in the first pass.
    EXPECT_EQ(IdentifyStarts(site[0]), 1);
    std::size_t listedAtSender = 0;
    for (const auto& [mac, camera] : result.cameras) {
        listedAtSender += camera.record.IpText().c_str() == sender ? 1u : 0u;
    }
    EXPECT_EQ(listedAtSender, 1u);
    EXPECT_EQ(result.sameAddress.at(sender), 3u * 200u - 1u);
    // The named local addresses: kSearchNamedPerSender of them, in MAC order.
    for (std::size_t i = 1; i < 11; ++i) {
        EXPECT_EQ(Touched(site[i]), i <= kSearchNamedPerSender) << i;
    }
    EXPECT_EQ(result.cameras.size(), 1u + kSearchNamedPerSender);
    EXPECT_TRUE(result.sameAddress.count(silentSender));
    EXPECT_FALSE(result.deadlineReached);
}

// After the deadline no identification begins; the search names the
// addresses it did not ask. The deadline runs on the given clock.
TEST_F(FleetRun, SearchEndsAtItsDeadlineAndNamesWhatItSkipped) {
    Site site(4);
    const auto ip = [&](std::size_t i) { return site[i].config().ip; };
    FakeFlowClock clock;
    PassFinder finder;
    finder.onSearch = [&](int pass) {
        finder.records.clear();
        if (pass == 1) {
            finder.records.insert(Reply(ip(0), site[0].config().mac, ip(0)));
            finder.records.insert(Reply(ip(1), site[1].config().mac, ip(1)));
        } else {
            // The second pass's discovery ends past the deadline.
            clock.Advance(std::chrono::seconds(61));
            finder.records.insert(Reply(ip(2), site[2].config().mac, ip(2)));
            finder.records.insert(Reply(ip(3), site[3].config().mac, ip(3)));
        }
    };
    RecordingObserver observer;
    const FleetOptions options = site.Options(1, 150);
    SearchLimits limits;
    limits.clock = &clock;
    const SearchResult result =
        SearchFleet(finder, options.makeClient, 1, observer, nullptr, {}, limits);

    EXPECT_EQ(finder.searches, 2);
    EXPECT_EQ(result.cameras.size(), 2u);
    EXPECT_TRUE(result.deadlineReached);
    EXPECT_EQ(result.skipped, (std::vector<std::string>{ip(2), ip(3)}));
    EXPECT_FALSE(Touched(site[2]));
    EXPECT_FALSE(Touched(site[3]));
    EXPECT_EQ(SkippedText(result, limits.deadline),
              "search deadline of 60 s reached; 2 addresses not asked: " + ip(2) + ", " + ip(3));

    // A shorter deadline, reached before the first pass: nothing is asked.
    FakeFlowClock late;
    limits.clock = &late;
    limits.deadline = std::chrono::seconds(5);
    finder.searches = 0;
    finder.onSearch = [&](int) { late.Advance(std::chrono::seconds(6)); };
    const SearchResult none =
        SearchFleet(finder, options.makeClient, 1, observer, nullptr, {}, limits);
    EXPECT_EQ(finder.searches, 1);
    EXPECT_TRUE(none.cameras.empty());
    EXPECT_EQ(none.skipped.size(), finder.records.size());
    EXPECT_EQ(SkippedText(none, limits.deadline).rfind("search deadline of 5 s reached; ", 0), 0u);
}

// Workers that cannot be started leave their cameras to the ones that did,
// down to none: then the caller works them itself. The run ends once.
TEST_F(FleetRun, WorkersThatCannotStartLeaveTheirCamerasToTheOthers) {
    for (const int starts : {0, 1, 2}) {
        SCOPED_TRACE(starts);
        Site site(5);
        RecordedEvents events;
        FleetStop stop;
        FleetEngine engine(site.Options(4), events, stop);
        std::vector<CameraReport> reports;
        {
            const ThreadLimit limit(starts);
            reports = engine.Run(site.Cameras(), IdentifyStep());
        }
        ASSERT_EQ(reports.size(), 5u);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(CameraResultWord(reports[i].result), std::string("success"))
                << i << ": " << reports[i].message;
        }
        EXPECT_EQ(events.runsFinished, 1);
        EXPECT_EQ(events.totals.done, 5u);
        EXPECT_EQ(events.finished.size(), 5u);
        EXPECT_FALSE(engine.Busy());
    }
}

// The search identifies every camera with the threads it could start, or on
// the calling thread alone.
TEST_F(FleetRun, SearchIdentifiesEveryCameraWithTheThreadsItHas) {
    for (const int starts : {0, 1, 3}) {
        SCOPED_TRACE(starts);
        Site site(6);
        SiteFinder finder;
        for (std::size_t i = 0; i < site.size(); ++i) {
            KS7000AddrInherit record;
            unsigned a, b, c, d;
            ASSERT_EQ(std::sscanf(site[i].config().ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
            const std::uint8_t ip[4] = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c),
                                        std::uint8_t(d)};
            std::copy(ip, ip + 4, record.ip);
            std::copy(site[i].config().mac.begin(), site[i].config().mac.end(), record.mac);
            finder.records.insert(record);
        }
        RecordingObserver observer;
        const FleetOptions options = site.Options(1, 150);
        SearchResult result;
        {
            const ThreadLimit limit(starts);
            result = SearchFleet(finder, options.makeClient, 40, observer);
        }
        EXPECT_EQ(result.cameras.size(), 6u);
        EXPECT_TRUE(result.silent.empty());
        EXPECT_TRUE(observer.errors.empty());
    }
}
