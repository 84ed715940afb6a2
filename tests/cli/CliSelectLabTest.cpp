// kestrel-cli on mixed fleets of virtual cameras: selection by model and
// version, one folder of files for every model, and the failed cameras of a
// report again. The tool runs in a workstation namespace, the cameras in a
// namespace of their own joined to it by a veth pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CliSiteLab.h"
#include "CliTestSupport.h"
#include "settings/Producer.h"
#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;
using kestrel::sim::CameraConfig;
using kestrel::sim::CameraServer;
using proc::Outcome;

const std::string kTimeout = "300";
const std::string kTimeScale = "50";

std::string IpOf(int i) {
    return "10.9.1." + std::to_string(11 + i);
}

std::string MacText(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "02-00-00-0B-C3-%02X", 0x10 + i);
    return text;
}

std::string ModelName(std::uint16_t code) {
    static const ConformityModelTextForProducer names{Producer(KESTREL_CLI)};
    return names.ModelText(ModelFromCode(code), false, false);
}

using clitest::Row;

// The report's rows by MAC address.
std::map<std::string, Row> ReadReport(const std::filesystem::path& file) {
    return clitest::ReadReport(file, "mac");
}

std::vector<std::uint32_t> Words(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint32_t> words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(static_cast<std::uint32_t>((i * 40503u + seed) & 0xFFFF));
    }
    return words;
}

std::vector<std::uint16_t> Words16(const std::vector<std::uint32_t>& words) {
    return std::vector<std::uint16_t>(words.begin(), words.end());
}

using clitest::WriteFirmware;

class CliSelectLab : public clitest::SiteLab {
protected:
    CliSelectLab() : SiteLab("10.9.1.1/24", "kestrel-cli-select") {}

    // Camera i: MAC ...:C3:1i, at IpOf(i).
    static CameraConfig Camera(int i, std::uint16_t model, std::uint16_t version) {
        return vcam::CameraBuilder()
            .At(IpOf(i))
            .Mac({0x02, 0x00, 0x00, 0x0B, 0xC3, static_cast<std::uint8_t>(0x10 + i)})
            .Model(model)
            .Version(version)
            .VersionAfter(static_cast<std::uint16_t>(version + 100))
            .RestartSilence(300ms)
            .ApplySilence(300ms);
    }

    Outcome Cli(std::vector<std::string> args) {
        args.insert(args.end(), {"--timeout", kTimeout});
        return RunCli(args);
    }
};

// Cameras found by a search are selected before any work, typed ones once
// identified; those left out are skipped with the reason and get no
// picture, and only the selected ones decide the exit status.
TEST_F(CliSelectLab, SelectionByModelAndVersion) {
    Start({Camera(0, 7000, 62100), Camera(1, 7010, 62100), Camera(2, 7020, 62000),
           Camera(3, 7040, 62300)});
    const std::string other = "skipped (other model)";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> results;  // per camera; empty: not in the run
        std::string err;
    } cases[] = {
        {{"--model", "7010", "all"}, {other, "success", other, other}, ""},
        {{"--model", ModelName(7020), "--model", "7000", "all"},
         {"success", other, "success", other},
         ""},
        {{"--below", "62200", "all"},
         {"success", "success", "success", "skipped (on 62300, not below 62200)"},
         ""},
        {{"--at-version", "62000", IpOf(1), IpOf(2)},
         {"", "skipped (on 62100, not 62000)", "success", ""},
         ""},
        {{"--model", "7040", "--below", "62400", IpOf(3), IpOf(0)}, {other, "", "", "success"}, ""},
        {{"--model", "7090", "all"},
         {other, other, other, other},
         "kestrel-cli: no camera selected; 4 cameras skipped\n"},
    };
    int run = 0;
    for (const auto& c : cases) {
        const auto folder = dir_ / ("run" + std::string(1, static_cast<char>('a' + run++)));
        const auto report = folder.string() + ".csv";
        SCOPED_TRACE(folder.filename().string());
        std::vector<std::string> args{"picture", "--dir", folder.string(), "--report", report};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = Cli(args);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        // A typed camera left out fetched no picture: its MAC address is unknown.
        std::map<std::string, Row> rows;
        for (const auto& [mac, row] : ReadReport(report)) {
            rows[row.at("ip")] = row;
        }
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(
                                   std::count_if(c.results.begin(), c.results.end(),
                                                 [](const std::string& r) { return !r.empty(); })));
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(IpOf(i));
            const bool picture = std::filesystem::exists(folder / (IpOf(i) + ".jpg"));
            if (c.results[static_cast<std::size_t>(i)].empty()) {
                EXPECT_EQ(rows.count(IpOf(i)), 0u);
                EXPECT_FALSE(picture);
                continue;
            }
            ASSERT_EQ(rows.count(IpOf(i)), 1u) << o.out << o.err;
            EXPECT_EQ(rows.at(IpOf(i)).at("result"), c.results[static_cast<std::size_t>(i)]);
            EXPECT_EQ(picture, c.results[static_cast<std::size_t>(i)] == "success");
            // The summary shows the reason in its result column.
            EXPECT_NE(o.out.find(c.results[static_cast<std::size_t>(i)]), std::string::npos)
                << o.out;
        }
        if (!c.err.empty()) {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
    }
}

// One folder for a site of four models: each camera gets the file below it
// that names its model; the model without one is skipped, and the run
// succeeds.
TEST_F(CliSelectLab, FolderGivesEachModelItsFile) {
    Start({Camera(0, 7000, 62100), Camera(1, 7010, 62100), Camera(2, 7020, 62100),
           Camera(3, 7040, 62100)});
    const auto site = dir_ / "site";
    const std::filesystem::path files[] = {site / "fwupdate_7000.txt",
                                           site / "models" / ModelName(7010) / "fwupdate.txt",
                                           site / "fwupdate-7020-new.txt"};
    for (std::size_t i = 0; i < 3; ++i) {
        WriteFirmware(files[i], Words(40 + i * 10, static_cast<std::uint32_t>(i + 1)));
    }
    const auto report = dir_ / "report.csv";
    const Outcome o = Cli({"firmware", site.string(), "all", "--parallel", "4", "--report",
                           report.string(), "--time-scale", kTimeScale});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 4u) << o.out << o.err;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(IpOf(i));
        const auto& row = rows.at(MacText(i));
        EXPECT_EQ(row.at("result"), "success");
        EXPECT_EQ(row.at("file"), files[i].string());
        EXPECT_EQ(row.at("version"), "62200");
        EXPECT_EQ(server_->camera(static_cast<std::size_t>(i)).lastFirmware(),
                  Words16(Words(40 + static_cast<std::size_t>(i) * 10,
                                static_cast<std::uint32_t>(i + 1))));
    }
    EXPECT_EQ(rows.at(MacText(3)).at("result"), "skipped (no file for this model)");
    EXPECT_EQ(rows.at(MacText(3)).at("file"), "");
    EXPECT_TRUE(server_->camera(3).firmwareWords().empty());
    EXPECT_EQ(server_->camera(3).restarts(), 0u);
    EXPECT_NE(o.out.find("skipped (no file for this model)"), std::string::npos) << o.out;
}

// Hardware images from one folder: an image two attempts could not apply
// stops only the cameras that would get it.
TEST_F(CliSelectLab, FolderOfImagesStopsOnlyTheCamerasOfACorruptedOne) {
    std::vector<CameraConfig> configs{Camera(0, 7000, 62100), Camera(1, 7010, 62100),
                                      Camera(2, 7020, 62100), Camera(3, 7010, 62100),
                                      Camera(4, 7000, 62100)};
    configs[1].applyOutcome = kestrel::sim::ApplyOutcome::FailAlways;
    Start(configs);
    const auto site = dir_ / "images";
    std::filesystem::create_directories(site / "logic");
    std::ofstream(site / "hwupdate_7000.bin", std::ios::binary) << std::string(3000, '\x33');
    std::ofstream(site / "logic" / "hwupdate-7010.bin", std::ios::binary)
        << std::string(2000, '\x44');
    const auto report = dir_ / "report.csv";
    // One camera at a time, in MAC order.
    const Outcome o =
        Cli({"hardware", site.string(), "all", "--report", report.string(), "--time-scale", "200"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    const auto rows = ReadReport(report);
    ASSERT_EQ(rows.size(), 5u) << o.out << o.err;
    for (const int i : {0, 4}) {
        EXPECT_EQ(rows.at(MacText(i)).at("result"), "success") << i;
        EXPECT_EQ(rows.at(MacText(i)).at("file"), (site / "hwupdate_7000.bin").string());
        EXPECT_EQ(server_->camera(static_cast<std::size_t>(i)).hardwareUploads(), 1u) << i;
    }
    EXPECT_EQ(rows.at(MacText(1)).at("result"), "error");
    EXPECT_EQ(server_->camera(1).hardwareUploads(), 2u);
    EXPECT_EQ(rows.at(MacText(2)).at("result"), "skipped (no file for this model)");
    EXPECT_EQ(rows.at(MacText(3)).at("result"), "not started (after a failure)");
    EXPECT_EQ(server_->camera(2).hardwareUploads(), 0u);
    EXPECT_EQ(server_->camera(3).hardwareUploads(), 0u);
}

// Two cameras never come back from their restart. The report's failed rows
// name them by MAC address: the next run finds them by a search at the
// addresses they have now, and works on those two only.
TEST_F(CliSelectLab, FailedOnesOfAReportAreTargetedAgain) {
    std::vector<CameraConfig> configs{Camera(0, 7000, 62100), Camera(1, 7010, 62100),
                                      Camera(2, 7020, 62100), Camera(3, 7024, 62100)};
    configs[1].neverComeBack = true;
    configs[3].neverComeBack = true;
    Start(configs);
    const auto file = dir_ / "fw-7000-7010-7020-7024" / "fwupdate.txt";
    const std::vector<std::uint32_t> words = Words(30, 7);
    WriteFirmware(file, words);
    const auto first = dir_ / "first.csv";
    const Outcome o1 = Cli({"firmware", file.string(), "all", "--parallel", "4", "--report",
                            first.string(), "--time-scale", kTimeScale});
    EXPECT_EQ(o1.status, 1) << o1.out << o1.err;
    const auto before = ReadReport(first);
    ASSERT_EQ(before.size(), 4u) << o1.out << o1.err;
    EXPECT_EQ(before.at(MacText(1)).at("result"), "error");
    EXPECT_EQ(before.at(MacText(3)).at("result"), "error");

    // Repaired and moved: the two come back on other addresses.
    configs = {Camera(0, 7000, 62200), Camera(1, 7010, 62100), Camera(2, 7020, 62200),
               Camera(3, 7024, 62100)};
    configs[1].ip = "10.9.1.41";
    configs[3].ip = "10.9.1.43";
    Start(configs);
    const auto second = dir_ / "second.csv";
    const Outcome o2 = Cli({"firmware", file.string(), "--from-report", first.string(), "--failed",
                            "--report", second.string(), "--time-scale", kTimeScale});
    EXPECT_EQ(o2.status, 0) << o2.out << o2.err;
    const auto after = ReadReport(second);
    ASSERT_EQ(after.size(), 2u) << o2.out << o2.err;
    EXPECT_EQ(after.at(MacText(1)).at("ip"), "10.9.1.41");
    EXPECT_EQ(after.at(MacText(3)).at("ip"), "10.9.1.43");
    for (const int i : {1, 3}) {
        EXPECT_EQ(after.at(MacText(i)).at("result"), "success") << i;
        EXPECT_EQ(server_->camera(static_cast<std::size_t>(i)).lastFirmware(), Words16(words));
    }
    for (const int i : {0, 2}) {
        EXPECT_TRUE(server_->camera(static_cast<std::size_t>(i)).firmwareWords().empty()) << i;
        EXPECT_EQ(server_->camera(static_cast<std::size_t>(i)).restarts(), 0u) << i;
    }
}

}  // namespace
