// kestrel-cli against fleets of virtual cameras: the tool runs in a workstation
// namespace, the cameras in a namespace of their own joined to it by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../discovery/NetLab.h"
#include "CliProcess.h"
#include "sim/VirtualCamera.h"

namespace {

using namespace std::chrono_literals;
using clitest::Outcome;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using kestrel::sim::Mac;

const std::uint16_t kModels[] = {7000, 7010, 7020, 7024, 7040, 7050, 7090, 7095};
// MAC order differs from address order on purpose.
const std::uint8_t kMacEnds[] = {0x35, 0x12, 0x71, 0x04, 0x56, 0x23, 0x60, 0x41};
constexpr std::uint16_t kVersionBefore = 62100;

// Generous for a veth pair; what is tested never waits for a time-out of a
// camera that answers.
const std::string kTimeout = "300";
// The flows' waits (5 s between polls, 60 s at most) pass 50 times faster.
const std::string kTimeScale = "50";

std::string IpOf(int i) {
    return "10.9.0." + std::to_string(11 + i);
}

std::string MacText(std::uint8_t end) {
    char text[32];
    std::snprintf(text, sizeof text, "02-00-00-0B-C2-%02X", end);
    return text;
}

// A digit-free scratch directory: the firmware check looks for model codes in
// the whole path.
std::filesystem::path ScratchDir() {
    static std::atomic<int> counter{0};
    std::string name = "kestrel-cli-test-";
    for (char c : std::to_string(::getpid()) + "x" + std::to_string(counter++)) {
        name += static_cast<char>(c == 'x' ? '-' : 'a' + (c - '0'));
    }
    const auto dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<std::string> CsvFields(const std::string& line) {
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                fields.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The report's rows by address, each a map from column to text.
std::map<std::string, std::map<std::string, std::string>> ReadReport(
    const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::map<std::string, std::map<std::string, std::string>> rows;
    if (!std::getline(in, line)) {
        return rows;
    }
    const std::vector<std::string> header = CsvFields(line);
    while (std::getline(in, line)) {
        const std::vector<std::string> fields = CsvFields(line);
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) {
            row[header[i]] = fields[i];
        }
        rows[row["ip"]] = row;
    }
    return rows;
}

std::vector<std::uint32_t> Words(std::size_t count) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>((i * 40503u + 7u) & 0xFFFF));
    }
    return words;
}

void WriteFirmware(const std::filesystem::path& file, const std::vector<std::uint32_t>& words) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    for (const std::uint32_t w : words) {
        out << std::hex << std::uppercase << w << '\n';
    }
}

class CliLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab::NetLab::Available()) {
            GTEST_SKIP() << "network namespaces need root";
        }
        lab_ = std::make_unique<lab::NetLab>();
        ws_ = lab_->Namespace("ws");
        cams_ = lab_->Namespace("cams");
        lab_->Veth(ws_, "ws0", cams_, "cam0");
        lab_->Ip(ws_, "addr add 10.9.0.1/24 dev ws0");
        dir_ = ScratchDir();
    }

    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    // Camera i of the mixed fleet: model kModels[i], address IpOf(i).
    static CameraConfig FleetCamera(int i) {
        CameraConfig c;
        c.ip = IpOf(i);
        c.mac = Mac{0x02, 0x00, 0x00, 0x0B, 0xC2, kMacEnds[i]};
        c.model = kModels[i];
        c.version = kVersionBefore;
        c.firmwareVersionAfter = static_cast<std::uint16_t>(62200 + i);
        c.restartSilence = 300ms;
        c.applySilence = 300ms;
        return c;
    }

    void Start(const std::vector<CameraConfig>& configs) {
        for (const CameraConfig& c : configs) {
            lab_->Ip(cams_, "addr add " + c.ip + "/24 dev cam0");
        }
        lab::RunIn(cams_, [&] {
            kestrel::sim::ServerOptions options;
            options.broadcastListener = true;
            server_ = std::make_unique<CameraServer>(configs, options);
        });
    }

    void StartFleet(int count) {
        std::vector<CameraConfig> configs;
        for (int i = 0; i < count; ++i) {
            configs.push_back(FleetCamera(i));
        }
        Start(configs);
    }

    // "ip netns exec" becomes the tool: signals to the child reach it.
    Outcome Cli(const std::vector<std::string>& args, const clitest::OutputWatcher& watch = {}) {
        std::vector<std::string> argv{"ip", "netns", "exec", ws_, KESTREL_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return clitest::RunProgram(argv, watch);
    }

    std::unique_ptr<lab::NetLab> lab_;
    std::string ws_;
    std::string cams_;
    std::filesystem::path dir_;
    std::unique_ptr<CameraServer> server_;
};

TEST_F(CliLab, FleetGetsFirmwareInParallel) {
    StartFleet(8);
    const std::vector<std::uint32_t> words = Words(120);
    const auto file = dir_ / "fw-7000-7010-7020-7024-7040-7050-7090-7095" / "fwupdate.txt";
    WriteFirmware(file, words);
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"firmware", file.string(), "all", "--parallel", "4", "--report",
                           report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 0) << o.out << o.err;

    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 8u) << o.out << o.err;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(IpOf(i));
        const auto& camera = server_->camera(static_cast<std::size_t>(i));
        EXPECT_EQ(camera.lastFirmware(), std::vector<std::uint16_t>(words.begin(), words.end()));
        EXPECT_EQ(camera.restarts(), 1u);
        EXPECT_EQ(camera.reg(3, 123), 62200 + i);
        const auto& row = rows.at(IpOf(i));
        EXPECT_EQ(row.at("result"), "success");
        EXPECT_EQ(row.at("mac"), MacText(kMacEnds[i]));
        EXPECT_EQ(row.at("version_before"), std::to_string(kVersionBefore));
        EXPECT_EQ(row.at("version"), std::to_string(62200 + i));
    }
    // In a pipe every step is a line of its own.
    EXPECT_NE(o.out.find(IpOf(3) + ": Verifying firmware upgrade.\n"), std::string::npos);
}

TEST_F(CliLab, CameraThatNeverComesBackIsAnErrorAndTheOthersSucceed) {
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1), FleetCamera(2)};
    configs[1].neverComeBack = true;
    Start(configs);
    const std::vector<std::uint32_t> words = Words(60);
    const auto file = dir_ / "fw-7000-7010-7020" / "fwupdate.txt";
    WriteFirmware(file, words);
    const auto report = dir_ / "report.csv";

    const Outcome o =
        Cli({"firmware", file.string(), IpOf(0), IpOf(1), IpOf(2), "--parallel", "3", "--report",
             report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 3u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(2)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"), "Camera in an unknown state");
    EXPECT_EQ(server_->camera(1).lastFirmware(),
              std::vector<std::uint16_t>(words.begin(), words.end()));
    EXPECT_EQ(server_->camera(2).reg(3, 123), 62202);
}

TEST_F(CliLab, InterruptEndsTheWaitAndBeginsNoFurtherCamera) {
    // In MAC order camera 1 (ending 12) comes first; it never comes back.
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1)};
    configs[1].neverComeBack = true;
    Start(configs);
    const auto file = dir_ / "fw-7000-7010" / "fwupdate.txt";
    WriteFirmware(file, Words(10));
    const auto report = dir_ / "report.csv";

    bool sent = false;
    // Real waits: only the interrupt can end this one early.
    const Outcome o = Cli(
        {"firmware", file.string(), "all", "--report", report.string(), "--timeout", kTimeout},
        [&](const std::string& out, pid_t pid) {
            if (!sent && out.find(IpOf(1) + ": Verifying firmware upgrade.") != std::string::npos) {
                ::kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << o.out << o.err;
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"), "Camera in an unknown state");
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "skipped");
    EXPECT_EQ(rows.at(IpOf(0)).at("message"), "interrupted");
    EXPECT_TRUE(server_->camera(0).firmwareWords().empty());
}

TEST_F(CliLab, FindJsonListsEveryCameraInMacOrder) {
    StartFleet(8);
    const Outcome o = Cli({"find", "--json", "--timeout", kTimeout});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = dir_ / "find.json";
    std::ofstream(json) << o.out;

    const Outcome parsed =
        clitest::RunProgram({"python3", "-c",
                             "import json, sys\n"
                             "for c in json.load(open(sys.argv[1])):\n"
                             "    print(c['mac'], c['ip'], c['code'], c['version'])\n",
                             json.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err << o.out;

    std::vector<int> order{0, 1, 2, 3, 4, 5, 6, 7};
    std::sort(order.begin(), order.end(), [](int a, int b) { return kMacEnds[a] < kMacEnds[b]; });
    std::string expected;
    for (int i : order) {
        expected += MacText(kMacEnds[i]) + " " + IpOf(i) + " " + std::to_string(kModels[i]) + " " +
                    std::to_string(kVersionBefore) + "\n";
    }
    EXPECT_EQ(parsed.out, expected);
}

// A thousand cameras on one segment, in one server: 10.20.1.1 and up in a
// /16 beside the fleet's /24.
TEST_F(CliLab, FindListsAThousandCamerasOfOneSegment) {
    constexpr std::size_t kCount = 1000;
    CameraConfig first;
    first.ip = "10.20.1.1";
    first.mac = Mac{0x02, 0x4B, 0x53, 0x00, 0x00, 0x01};
    first.http = false;
    const std::vector<CameraConfig> configs = kestrel::sim::Fleet(first, kCount);
    lab_->Ip(ws_, "addr add 10.20.0.1/16 dev ws0");
    // the way back to the workstation's first address, which sends the probe
    lab_->Ip(cams_, "addr add 10.9.0.254/24 dev cam0");
    const auto batch = dir_ / "addresses";
    {
        std::ofstream out(batch);
        for (const CameraConfig& c : configs) {
            out << "addr add " << c.ip << "/16 dev cam0\n";
        }
    }
    lab_->Ip(cams_, "-batch " + batch.string());
    lab::RunIn(cams_, [&] {
        kestrel::sim::ServerOptions options;
        options.broadcastListener = true;
        server_ = std::make_unique<CameraServer>(configs, options);
    });

    // One server plays all thousand: under load it may answer late, never wrongly.
    const Outcome o = Cli({"find", "--json", "--timeout", "2000"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto json = dir_ / "find.json";
    std::ofstream(json) << o.out;
    const Outcome parsed = clitest::RunProgram({"python3", "-c",
                                                "import json, sys\n"
                                                "for c in json.load(open(sys.argv[1])):\n"
                                                "    print(c['mac'], c['ip'])\n",
                                                json.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.err;

    // MAC order is address order here.
    std::string expected;
    for (const CameraConfig& c : configs) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", c.mac[0], c.mac[1],
                      c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
        expected += std::string(mac) + " " + c.ip + "\n";
    }
    ASSERT_EQ(std::count(parsed.out.begin(), parsed.out.end(), '\n'), 1000) << o.err;
    EXPECT_TRUE(parsed.out == expected);
    // Every camera heard the three probes of the search.
    EXPECT_EQ(server_->camera(0).probes(), 3u);
    EXPECT_EQ(server_->camera(kCount - 1).probes(), 3u);
}

TEST_F(CliLab, WrongFileForAModelIsRefusedPerCamera) {
    StartFleet(4);
    const auto file = dir_ / "KS7010" / "fwupdate.txt";
    WriteFirmware(file, Words(20));
    const auto report = dir_ / "report.csv";

    const Outcome o =
        Cli({"firmware", file.string(), IpOf(0), IpOf(1), IpOf(2), IpOf(3), "--parallel", "2",
             "--report", report.string(), "--timeout", kTimeout, "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 4u) << o.out << o.err;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(IpOf(i));
        const auto& camera = server_->camera(static_cast<std::size_t>(i));
        const auto& row = rows.at(IpOf(i));
        // Typed addresses: the MAC address comes from a picture's trailer.
        EXPECT_EQ(row.at("mac"), MacText(kMacEnds[i]));
        if (kModels[i] == 7010) {
            EXPECT_EQ(row.at("result"), "success");
            EXPECT_EQ(camera.restarts(), 1u);
        } else {
            EXPECT_EQ(row.at("result"), "error");
            EXPECT_EQ(row.at("message"), "File incompatible with selected camera.");
            EXPECT_TRUE(camera.firmwareWords().empty());
            EXPECT_EQ(camera.restarts(), 0u);
        }
    }
}

TEST_F(CliLab, HardwareIsRefusedForBlockedMacsAndAppliedElsewhere) {
    std::vector<CameraConfig> configs{FleetCamera(1), FleetCamera(2)};
    configs[1].mac = Mac{0x02, 0xA4, 0x19, 0xD7, 0x51, 0x07};
    configs[0].sensorAAfter = 31;
    configs[0].sensorBAfter = 32;
    Start(configs);
    const auto file = dir_ / "hwupdate.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, '\x5A');
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"hardware", file.string(), "all", "--parallel", "2", "--report",
                           report.string(), "--timeout", kTimeout, "--time-scale", "200"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "success");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"), "Success! New hardware version is 31/32");
    EXPECT_EQ(server_->camera(0).hardwareImage()->size, 5000u);
    EXPECT_EQ(rows.at(IpOf(2)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(2)).at("message"), "Hardware upgrade not supported on this camera.");
    EXPECT_EQ(server_->camera(1).hardwareUploads(), 0u);
}

TEST_F(CliLab, ImageThatFailsTwiceIsGivenToNoFurtherCamera) {
    // In MAC order camera 1 (ending 12) comes before camera 0 (ending 35).
    std::vector<CameraConfig> configs{FleetCamera(0), FleetCamera(1)};
    configs[1].applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
    Start(configs);
    const auto file = dir_ / "hwupdate.bin";
    std::ofstream(file, std::ios::binary) << std::string(3000, '\x33');
    const auto report = dir_ / "report.csv";

    const Outcome o = Cli({"hardware", file.string(), "all", "--report", report.string(),
                           "--timeout", kTimeout, "--time-scale", "200"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 2u) << o.out << o.err;
    EXPECT_EQ(rows.at(IpOf(1)).at("result"), "error");
    EXPECT_EQ(rows.at(IpOf(1)).at("message"),
              "Two attempts to upgrade camera hardware have failed! The upgrade file might be "
              "corrupted. Please use an older version if available.");
    EXPECT_EQ(server_->camera(1).hardwareUploads(), 2u);
    EXPECT_EQ(rows.at(IpOf(0)).at("result"), "skipped");
    EXPECT_EQ(server_->camera(0).hardwareUploads(), 0u);
}

TEST_F(CliLab, StateSavedFromOneCameraLoadsIntoAnother) {
    StartFleet(2);
    server_->camera(0).setReg(5, 40, 1234);
    server_->camera(0).setReg(3, 112, 77);
    const auto states = dir_ / "states";
    // Named by its MAC address: found by a search.

    const Outcome saved = Cli(
        {"state", "save", MacText(kMacEnds[0]), "--dir", states.string(), "--timeout", kTimeout});
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(states)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind(IpOf(0) + "#", 0), 0u);

    const Outcome loaded =
        Cli({"state", "load", files[0].string(), IpOf(1), "--timeout", kTimeout});
    EXPECT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    EXPECT_EQ(server_->camera(1).reg(5, 40), 1234);
    EXPECT_NE(server_->camera(1).reg(3, 112), 77);  // never written by a load

    const Outcome many = Cli({"state", "load", files[0].string(), "all", "--timeout", kTimeout});
    EXPECT_EQ(many.status, 2);
    EXPECT_NE(many.err.find("only single camera for this operation"), std::string::npos);
}

TEST_F(CliLab, UnreachableCameraGivesAClearMessage) {
    StartFleet(1);
    const Outcome o = Cli({"identify", IpOf(0), "10.9.0.99", "--timeout", "100"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find(IpOf(0) + "  7000"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("10.9.0.99: camera does not answer"), std::string::npos) << o.err;

    const Outcome missing = Cli({"state", "save", "02:00:00:0b:c2:99", "--timeout", kTimeout});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("02-00-00-0B-C2-99: Error: camera not found"), std::string::npos)
        << missing.out;
}

}  // namespace
