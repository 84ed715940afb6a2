// The upgrades and the state save and load over a faulty network: the
// virtual camera drops, duplicates and reorders the datagrams it sends and,
// in the "both ways" cases, those it receives, from a fixed seed. Every run
// must end either in success with the camera holding exactly what was sent,
// or in an error with a message. A success over a wrong camera state fails
// the test. A firmware success over words some of which landed twice (a
// duplicated text-form request) is counted apart as well.
//
// Every row runs against a camera that lingers after a write's last
// acknowledgement and against one that closes the transfer at once.
//
// KESTREL_FAULT_SEEDS=<n> runs n seeds per case instead of the few of the
// test and prints the counts (bench/FAULTS.md records them). The build
// chooses the rows and the default seeds (KESTREL_FAULT_ROWS). The rows
// through the fleet engine, with the camera given by its address as a user
// gives it, run only then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FlowsSupport.h"
#include "HardwareTestSupport.h"
#include "flows/FirmwareUpgrade.h"
#include "flows/FleetEngine.h"
#include "flows/FleetSteps.h"
#include "flows/HardwareUpgrade.h"
#include "flows/RegisterState.h"
#include "foundation/Exception.h"
#include "foundation/GException.h"
#include "settings/HttpClient.h"

using namespace flowtest;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::Misbehaviour;
using kestrel::sim::VirtualCamera;

namespace {

// The camera repeats an unanswered datagram well within the client's wait,
// so a lost one costs a retransmission, not the transfer.
constexpr std::chrono::milliseconds kRetransmit{30};
constexpr std::uint32_t kClientTimeout = 250;
constexpr std::chrono::milliseconds kDally{1000};
// A reordered datagram follows the next one in its direction, or arrives this late.
constexpr std::chrono::milliseconds kReorderHold{5};
#ifndef KESTREL_FAULT_DEFAULT_SEEDS
#define KESTREL_FAULT_DEFAULT_SEEDS 3
#endif
constexpr int kDefaultSeeds = KESTREL_FAULT_DEFAULT_SEEDS;
// A camera that closes at its last acknowledgement makes every failing run
// wait out the flow's limits, so its rows may run fewer seeds by default.
#ifndef KESTREL_FAULT_CLOSING_SEEDS
#define KESTREL_FAULT_CLOSING_SEEDS KESTREL_FAULT_DEFAULT_SEEDS
#endif
constexpr int kClosingSeeds = KESTREL_FAULT_CLOSING_SEEDS;
constexpr int kSeedsAtOnce = 3;

enum class Kind { Success, Error, DuplicatedWrite, WrongSuccess };

struct Tally {
    int success = 0;
    int error = 0;
    int duplicatedWrite = 0;
    int wrongSuccess = 0;
    std::map<std::string, int> messages;

    void Add(Kind kind, const std::string& message) {
        switch (kind) {
            case Kind::Success:
                ++success;
                if (!message.empty()) {
                    ++messages["success " + message];
                }
                break;
            case Kind::Error:
                ++error;
                ++messages[message];
                break;
            case Kind::DuplicatedWrite:
                ++duplicatedWrite;
                ++messages["duplicated request: " + message];
                break;
            case Kind::WrongSuccess:
                ++wrongSuccess;
                ++messages["WRONG: " + message];
                break;
        }
    }
};

struct FaultCase {
    const char* name;
    const char* flow;  // firmware, firmware-binary, hardware, save, load
    double drop;
    double duplicate;
    double reorder;
    bool bothWays;  // the camera's incoming datagrams suffer the same faults
    // The rows a short run of many seeds covers.
    bool gate = false;
};

// A row: the faults and whether the camera lingers after a write.
struct FaultRow {
    FaultCase faults;
    bool linger;

    std::string Name() const {
        return std::string(faults.name) + (linger ? "LingeringCamera" : "ClosingCamera");
    }
};

void PrintTo(const FaultRow& r, std::ostream* os) {
    *os << r.Name();
}

Misbehaviour Faults(const FaultCase& c, std::uint32_t seed) {
    Misbehaviour m;
    m.drop = c.drop;
    m.duplicate = c.duplicate;
    m.reorder = c.reorder;
    m.delayTime = kReorderHold;
    m.seed = seed;
    return m;
}

void Disturb(VirtualCamera& camera, const FaultCase& c, std::uint32_t seed) {
    camera.setMisbehaviour(Faults(c, seed));
    if (c.bothWays) {
        camera.setIncomingMisbehaviour(Faults(c, seed));
    }
}

// True when `got` is `sent` with some words repeated in place, `extra` at most.
bool RepeatsOnly(const std::vector<std::uint16_t>& sent, const std::vector<std::uint16_t>& got,
                 unsigned extra) {
    if (got.size() < sent.size() || got.size() - sent.size() > extra) {
        return false;
    }
    std::size_t i = 0;
    for (std::uint16_t word : got) {
        if (i < sent.size() && word == sent[i]) {
            ++i;
        } else if (i == 0 || word != sent[i - 1]) {
            return false;
        }
    }
    return i == sent.size();
}

// Seeds run side by side in one process, each against a camera at an address
// of its own, as a fleet's clients each talk to another camera: a client's
// fresh port may be one another client just let go, whose camera still
// repeats its last datagram to it; the address tells them apart. The
// process's id keeps parallel test programs apart too.
std::string SeedAddress(std::uint32_t seed) {
    return "127.0." + std::to_string(seed) + "." + std::to_string(2 + ::getpid() % 250);
}

CameraConfig Camera(std::uint8_t macEnd, bool linger, const std::string& address) {
    CameraConfig c = Loopback(address, 0, macEnd, 7024);
    c.linger = linger;
    c.retransmit = kRetransmit;
    c.retries = 5;
    // A repeated final block, sent after the client's time-out, still finds the write.
    c.dally = kDally;
    // A restart or apply the client did not see confirmed counts only after a silence.
    c.restartSilence = std::chrono::milliseconds(1000);
    c.firmwareVersionAfter = 62500;
    c.applySilence = std::chrono::milliseconds(1000);
    c.sensorAAfter = 21;
    c.sensorBAfter = 22;
    return c;
}

// A client's construction draws its image session number from std::rand,
// and seeds run side by side.
std::unique_ptr<KS7000Client> NewClient() {
    static std::mutex construction;
    std::scoped_lock guard(construction);
    return std::make_unique<KS7000Client>(1);
}

void AimClient(KS7000Client& client, const VirtualCamera& camera) {
    client.SetIP(camera.config().ip.c_str());
    client.SetPort(camera.tftpPort());
    client.SetTimeout(kClientTimeout);
    client.SetTransferTimeout(kClientTimeout);
}

// The text a run ended with: the last red status or error.
struct FaultObserver : FlowObserver {
    void ShowError(const std::string& text) override { last = "Error: " + text; }
    void ShowStatus(const std::string& text, StatusColour colour) override {
        if (colour == StatusColour::Red) {
            last = text;
        }
    }
    void SetProgress(int) override {}
    std::string last;
};

std::vector<std::uint32_t> FirmwareWords(std::uint32_t count = 120) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < count; ++i) {
        words.push_back((i * 40503u + 17u) & 0xFFFF);
    }
    return words;
}

// What the camera holds after a firmware run the flow called a success.
std::pair<Kind, std::string> FirmwareSuccess(const VirtualCamera& camera,
                                             const std::vector<std::uint32_t>& words) {
    const std::vector<std::uint16_t> expected(words.begin(), words.end());
    const auto installed = camera.lastFirmware();
    if (installed != expected && camera.restarts() == 1 &&
        RepeatsOnly(expected, installed, camera.duplicatedRequests())) {
        return {Kind::DuplicatedWrite,
                std::to_string(installed.size() - expected.size()) + " word(s) twice"};
    }
    if (installed != expected || camera.restarts() != 1) {
        return {Kind::WrongSuccess, "firmware of " + std::to_string(camera.lastFirmware().size()) +
                                        " words after " + std::to_string(camera.restarts()) +
                                        " restarts"};
    }
    return {Kind::Success, {}};
}

std::pair<Kind, std::string> FirmwareRun(const FaultCase& c, bool linger, std::uint32_t seed,
                                         bool binaryForm) {
    CameraConfig config = Camera(0x01, linger, SeedAddress(seed));
    if (binaryForm) {
        // Refuses the text form: identification settles on the binary one.
        config.textForm = kestrel::sim::TextForm::Error;
    }
    CameraServer server(config);
    VirtualCamera& camera = server[0];
    Disturb(camera, c, seed);
    const std::unique_ptr<KS7000Client> owned = NewClient();
    KS7000Client& client = *owned;
    AimClient(client, camera);
    HttpClientReal web;
    FaultObserver observer;
    FakeFlowClock clock;
    const auto words = FirmwareWords();
    FirmwareUpgrade upgrade(client, web, observer, clock);
    const FirmwareOutcome outcome =
        upgrade.Run(words, "/fw/7024/fwupdate.txt", [&] { return SeedAddress(seed); });
    if (!outcome.success) {
        return {Kind::Error, observer.last};
    }
    return FirmwareSuccess(camera, words);
}

std::pair<Kind, std::string> HardwareRun(const FaultCase& c, bool linger, std::uint32_t seed) {
    CameraServer server(Camera(0x01, linger, SeedAddress(seed)));
    VirtualCamera& camera = server[0];
    // The camera's last apply succeeded: its status bit is still set.
    camera.setReg(3, 119, 1);
    Disturb(camera, c, seed);
    const std::unique_ptr<KS7000Client> owned = NewClient();
    KS7000Client& client = *owned;
    AimClient(client, camera);
    TempDir dir;
    const std::vector<std::uint8_t> image = PatternBytes(40000, seed);
    const std::string path = dir.File("hw/hwupdate.bin");
    WriteFile(path, image);
    FaultObserver observer;
    FakeFlowClock clock;
    HardwareUpgrade upgrade(client, observer, clock, [](const std::string&) {});
    const HardwareOutcome outcome = upgrade.Run(
        path, [&] { return SeedAddress(seed); }, camera.config().mac);
    if (outcome.result != HardwareResult::Success) {
        return {Kind::Error, outcome.result == HardwareResult::Corrupted ? "two attempts failed"
                                                                         : observer.last};
    }
    const auto received = camera.hardwareImage();
    if (!received || received->size != image.size() || received->crc32 != Crc32(image) ||
        camera.reg(3, 120) != 21 || camera.reg(3, 121) != 22) {
        return {Kind::WrongSuccess,
                "image of " + std::to_string(received ? received->size : 0) + " bytes"};
    }
    return {Kind::Success, {}};
}

// Registers a load writes and the camera keeps as written: not the page selector, and not
// the registers that say what the camera is (a camera ignores writes to those).
bool Loadable(std::uint32_t page, std::uint32_t reg) {
    const bool identity = (page == 0 && reg == 6) ||
                          (page == 3 && (reg == 26 || reg == 98 || reg == 118 || reg == 120 ||
                                         reg == 121 || reg == 122 || reg == 123));
    return !SkippedOnLoad(reg) && reg != 127 && !identity;
}

void Fill(VirtualCamera& camera, std::uint32_t seed) {
    for (const auto& [page, range] : StatePages()) {
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            if (Loadable(page, reg)) {
                camera.setReg(int(page), int(reg), std::uint16_t(page * 4099 + reg * 31 + seed));
            }
        }
    }
}

// The save of camera 0: the file's snapshot must hold its registers.
std::pair<Kind, std::string> SaveRun(const FaultCase& c, bool linger, std::uint32_t seed) {
    CameraServer server(Camera(0x01, linger, SeedAddress(seed)));
    Fill(server[0], seed);
    Disturb(server[0], c, seed);
    const std::unique_ptr<KS7000Client> owned = NewClient();
    KS7000Client& client = *owned;
    FaultObserver observer;
    RegisterState state(client, observer);
    TempDir dir;
    RegisterSnapshot snapshot;
    try {
        AimClient(client, server[0]);
        state.SaveCameraState(SeedAddress(seed), StatePages(), snapshot,
                              std::chrono::system_clock::now(), dir.Path() + "/");
    } catch (const GException& e) {
        return {Kind::Error, e.what()};
    } catch (const Exception& e) {
        return {Kind::Error, e.message()};
    }
    for (const auto& [page, range] : StatePages()) {
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            if (Loadable(page, reg) && snapshot[page][reg] != server[0].reg(int(page), int(reg))) {
                return {Kind::WrongSuccess,
                        "page " + std::to_string(page) + " register " + std::to_string(reg)};
            }
        }
    }
    return {Kind::Success, {}};
}

// The load of a snapshot into camera 1, whose registers all differ first.
std::pair<Kind, std::string> LoadRun(const FaultCase& c, bool linger, std::uint32_t seed) {
    CameraServer server(std::vector<CameraConfig>{Camera(0x01, linger, SeedAddress(seed)),
                                                  Camera(0x02, linger, SeedAddress(seed))});
    Fill(server[0], seed);
    Fill(server[1], seed + 1000);
    RegisterSnapshot snapshot;
    for (const auto& [page, range] : StatePages()) {
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            snapshot[page][reg] = server[0].reg(int(page), int(reg));
        }
    }
    Disturb(server[1], c, seed);
    const std::unique_ptr<KS7000Client> owned = NewClient();
    KS7000Client& client = *owned;
    FaultObserver observer;
    RegisterState state(client, observer);
    try {
        AimClient(client, server[1]);
        state.WriteCameraState(SeedAddress(seed), snapshot);
    } catch (const GException& e) {
        return {Kind::Error, e.what()};
    } catch (const Exception& e) {
        return {Kind::Error, e.message()};
    }
    for (const auto& [page, range] : StatePages()) {
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            if (Loadable(page, reg) &&
                server[1].reg(int(page), int(reg)) != server[0].reg(int(page), int(reg))) {
                return {Kind::WrongSuccess,
                        "page " + std::to_string(page) + " register " + std::to_string(reg)};
            }
        }
    }
    return {Kind::Success, {}};
}

// As a user runs it: the fleet engine with the camera given by its typed
// address, identified and asked for its MAC address first, then the step;
// 600 firmware words.
std::pair<Kind, std::string> EngineRun(const FaultCase& c, bool linger, std::uint32_t seed) {
    const std::string flow = c.flow;
    CameraConfig config = Camera(0x01, linger, SeedAddress(seed));
    if (flow == "engine-firmware-binary") {
        config.textForm = kestrel::sim::TextForm::Error;
    }
    CameraServer server(config);
    VirtualCamera& camera = server[0];
    if (flow == "engine-hardware") {
        camera.setReg(3, 119, 1);
    }
    if (flow == "engine-save") {
        // The picture that tells a typed camera's MAC address needs its image
        // window and quality as they were.
        std::vector<std::uint16_t> picture;
        for (int reg = 100; reg <= 110; ++reg) {
            picture.push_back(camera.reg(3, reg));
        }
        Fill(camera, seed);
        for (int reg = 100; reg <= 110; ++reg) {
            camera.setReg(3, reg, picture[static_cast<std::size_t>(reg - 100)]);
        }
    }
    Disturb(camera, c, seed);
    FleetOptions options;
    options.atOnce = 1;
    options.learnMac = true;
    const std::uint16_t port = camera.tftpPort();
    options.makeClient = [port] { return MakeCameraClient(port, kClientTimeout); };
    options.makeClock = [] { return std::make_unique<FakeFlowClock>(); };
    FleetEvents events;
    FleetStop stop;
    FleetEngine engine(options, events, stop);
    FleetCamera typed;
    typed.ip = SeedAddress(seed);
    typed.typed = true;
    TempDir dir;
    const std::vector<std::uint32_t> words = FirmwareWords(600);
    const std::vector<std::uint8_t> image = PatternBytes(40000, seed);
    RegisterSnapshot snapshot;
    CameraStep step;
    if (flow == "engine-firmware" || flow == "engine-firmware-binary") {
        step = FirmwareStep({"/fw/7024/fwupdate.txt", words, std::nullopt}, nullptr);
    } else if (flow == "engine-hardware") {
        const std::string path = dir.File("hw/hwupdate.bin");
        WriteFile(path, image);
        step = HardwareStep(path);
    } else {
        step = StateSaveStep(
            dir.Path() + "/", StatePages(),
            [&snapshot](std::size_t, const RegisterSnapshot& saved) { snapshot = saved; });
    }
    const std::vector<CameraReport> reports = engine.Run({typed}, step);
    const CameraReport& report = reports.at(0);
    if (!report.Succeeded()) {
        return {Kind::Error, report.message.empty() ? std::string() : report.message};
    }
    if (!report.mac || *report.mac != camera.config().mac) {
        return {Kind::WrongSuccess, "no MAC address learned"};
    }
    if (flow == "engine-firmware" || flow == "engine-firmware-binary") {
        std::pair<Kind, std::string> outcome = FirmwareSuccess(camera, words);
        // The word sequences begun, told by the clearings of register 26 the
        // camera served (a clearing done again after a lost answer counts twice).
        int sequences = 0;
        for (const auto& served : camera.commands()) {
            const bool text = served.name == "setreg?page=2;reg=26;val=0;";
            const bool binary = served.write && served.name == "reg_set" &&
                                served.data.size() == 3 && served.data[0] == 26;
            sequences += served.ok && (text || binary) ? 1 : 0;
        }
        if (outcome.first == Kind::Success && sequences > 1) {
            outcome.second = "after " + std::to_string(sequences) + " sequences";
        }
        return outcome;
    }
    if (flow == "engine-hardware") {
        const auto received = camera.hardwareImage();
        if (!received || received->size != image.size() || received->crc32 != Crc32(image) ||
            camera.reg(3, 120) != 21 || camera.reg(3, 121) != 22) {
            return {Kind::WrongSuccess,
                    "image of " + std::to_string(received ? received->size : 0) + " bytes"};
        }
        return {Kind::Success, {}};
    }
    for (const auto& [page, range] : StatePages()) {
        for (std::uint32_t reg = range.first; reg <= range.second; ++reg) {
            if (Loadable(page, reg) && snapshot[page][reg] != camera.reg(int(page), int(reg))) {
                return {Kind::WrongSuccess,
                        "page " + std::to_string(page) + " register " + std::to_string(reg)};
            }
        }
    }
    return {Kind::Success, {}};
}

int Seeds(bool linger) {
    const char* text = std::getenv("KESTREL_FAULT_SEEDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    if (n > 0) {
        return n;
    }
    return linger ? kDefaultSeeds : kClosingSeeds;
}

class FaultRuns : public ::testing::TestWithParam<FaultRow> {
protected:
    void SetUp() override { InstallStreamMemory(); }
};

}  // namespace

TEST_P(FaultRuns, EndInSuccessWithTheRightStateOrInATruthfulError) {
    const FaultCase& c = GetParam().faults;
    const bool linger = GetParam().linger;
    const std::string name = GetParam().Name();
    const std::string flow = c.flow;
    // The rows through the engine are figures of their own, taken on demand.
    if (flow.rfind("engine-", 0) == 0 && std::getenv("KESTREL_FAULT_SEEDS") == nullptr) {
        GTEST_SKIP() << "rows through the engine run with KESTREL_FAULT_SEEDS";
    }
    Tally tally;
    const int seeds = Seeds(linger);
    const auto run = [&](std::uint32_t seed) {
        return flow == "firmware"              ? FirmwareRun(c, linger, seed, false)
               : flow == "firmware-binary"     ? FirmwareRun(c, linger, seed, true)
               : flow == "hardware"            ? HardwareRun(c, linger, seed)
               : flow == "save"                ? SaveRun(c, linger, seed)
               : flow.rfind("engine-", 0) == 0 ? EngineRun(c, linger, seed)
                                               : LoadRun(c, linger, seed);
    };
    // Seeds run side by side, each with a camera and a client of its own:
    // most of a run is waiting on the network.
    std::vector<std::pair<Kind, std::string>> outcomes(static_cast<std::size_t>(seeds));
    std::atomic<int> next{0};
    std::mutex failedLock;
    std::exception_ptr failed;
    const auto work = [&] {
        try {
            for (int i = next++; i < seeds; i = next++) {
                outcomes[static_cast<std::size_t>(i)] = run(static_cast<std::uint32_t>(i + 1));
            }
        } catch (...) {
            std::scoped_lock guard(failedLock);
            failed = std::current_exception();
        }
    };
    std::vector<std::thread> side;
    for (int t = 1; t < std::min(seeds, kSeedsAtOnce); ++t) {
        side.emplace_back(work);
    }
    work();
    for (std::thread& thread : side) {
        thread.join();
    }
    if (failed) {
        std::rethrow_exception(failed);
    }
    for (std::uint32_t seed = 1; seed <= static_cast<std::uint32_t>(seeds); ++seed) {
        const auto& [kind, message] = outcomes[seed - 1];
        EXPECT_NE(kind, Kind::WrongSuccess) << "seed " << seed << ": " << message;
        if (kind == Kind::Error) {
            EXPECT_FALSE(message.empty()) << "seed " << seed << ": error without a message";
        }
        tally.Add(kind, message);
        if (std::getenv("KESTREL_FAULT_SEEDS") != nullptr && kind != Kind::Success) {
            std::cout << "FAULTS " << name << ": seed " << seed << ": " << message << "\n";
        }
    }
    std::cout << "FAULTS " << name << ": " << seeds << " runs, " << tally.success << " success, "
              << tally.error << " error, " << tally.duplicatedWrite << " duplicated write, "
              << tally.wrongSuccess << " wrong success\n";
    for (const auto& [message, count] : tally.messages) {
        std::cout << "FAULTS " << name << ":   " << count << " x " << message << "\n";
    }
    EXPECT_EQ(tally.success + tally.error + tally.duplicatedWrite + tally.wrongSuccess, seeds);
}

namespace {

const FaultCase kCases[] = {
    // The camera's own datagrams only.
    {"FirmwareAt5Percent", "firmware", 0.05, 0.05, 0.25, false},
    {"FirmwareAtHalfPercent", "firmware", 0.005, 0.05, 0.25, false, true},
    {"HardwareAt5Percent", "hardware", 0.05, 0.05, 0.25, false},
    {"HardwareAtHalfPercent", "hardware", 0.005, 0.05, 0.25, false, true},
    {"StateSaveAt5Percent", "save", 0.05, 0.05, 0.25, false},
    {"StateSaveAtHalfPercent", "save", 0.005, 0.05, 0.25, false},
    {"StateLoadAt5Percent", "load", 0.05, 0.05, 0.25, false},
    {"StateLoadAtHalfPercent", "load", 0.005, 0.05, 0.25, false},
    {"StateLoadAtTwentiethPercent", "load", 0.0005, 0.05, 0.25, false},
    // Without reordering, to tell loss from late datagrams.
    {"StateSaveAtHalfPercentInOrder", "save", 0.005, 0.05, 0.0, false},
    {"StateLoadAtHalfPercentInOrder", "load", 0.005, 0.05, 0.0, false},
    {"HardwareAtHalfPercentInOrder", "hardware", 0.005, 0.05, 0.0, false, true},
    // Both ways: the client's datagrams suffer the same.
    {"FirmwareAt5PercentBothWays", "firmware", 0.05, 0.05, 0.25, true},
    {"FirmwareAtHalfPercentBothWays", "firmware", 0.005, 0.05, 0.25, true, true},
    {"FirmwareBinaryAt5PercentBothWays", "firmware-binary", 0.05, 0.05, 0.25, true, true},
    {"FirmwareBinaryAtHalfPercentBothWays", "firmware-binary", 0.005, 0.05, 0.25, true},
    {"HardwareAt5PercentBothWays", "hardware", 0.05, 0.05, 0.25, true},
    {"HardwareAtHalfPercentBothWays", "hardware", 0.005, 0.05, 0.25, true, true},
    {"StateSaveAt5PercentBothWays", "save", 0.05, 0.05, 0.25, true},
    {"StateSaveAtHalfPercentBothWays", "save", 0.005, 0.05, 0.25, true},
    {"StateLoadAt5PercentBothWays", "load", 0.05, 0.05, 0.25, true},
    {"StateLoadAtHalfPercentBothWays", "load", 0.005, 0.05, 0.25, true},
    {"StateLoadAtTwentiethPercentBothWays", "load", 0.0005, 0.05, 0.25, true},
    // As a user runs it: the engine with a typed address, 600 firmware words,
    // loss alone in both directions.
    {"EngineFirmwareAtTwentiethPercentLoss", "engine-firmware", 0.0005, 0, 0, true},
    {"EngineFirmwareBinaryAtTwentiethPercentLoss", "engine-firmware-binary", 0.0005, 0, 0, true},
    {"EngineFirmwareAtHalfPercentLoss", "engine-firmware", 0.005, 0, 0, true},
    {"EngineFirmwareBinaryAtHalfPercentLoss", "engine-firmware-binary", 0.005, 0, 0, true},
    {"EngineHardwareAtHalfPercentLoss", "engine-hardware", 0.005, 0, 0, true},
    {"EngineStateSaveAt5PercentLoss", "engine-save", 0.05, 0, 0, true},
};

// KESTREL_FAULT_ROWS: 0 every row, 1 the gate rows, 2 the rows outside the
// gate, 3 every row against the camera that does not linger only.
#ifndef KESTREL_FAULT_ROWS
#define KESTREL_FAULT_ROWS 0
#endif

std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    for (const FaultCase& c : kCases) {
        const bool wanted = KESTREL_FAULT_ROWS == 0 || KESTREL_FAULT_ROWS == 3 ||
                            (KESTREL_FAULT_ROWS == 1) == c.gate;
        if (!wanted) {
            continue;
        }
        if (KESTREL_FAULT_ROWS != 3) {
            rows.push_back({c, true});
        }
        rows.push_back({c, false});
    }
    return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Network, FaultRuns, ::testing::ValuesIn(Rows()),
                         [](const auto& p) { return p.param.Name(); });
