// The hardware upgrade and the register state save and load against
// kestrel-camsim cameras in the lab, on port 69 of their own addresses. The
// outer test starts the lab and runs this program again inside its
// workstation namespace, where the inner test does the work; waits run on a
// fake clock.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flows/HardwareUpgrade.h"
#include "flows/RegisterState.h"
#include "foundation/StreamMemory.h"
#include "tests/support/FakeFlowClock.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"

namespace {

bool Usable() {
    return lab::NetLab::Available();
}

struct Quiet : FlowObserver {
    void ShowError(const std::string& text) override { errors.push_back(text); }
    void ShowStatus(const std::string& text, StatusColour) override { statuses.push_back(text); }
    void SetProgress(int) override {}
    std::vector<std::string> errors;
    std::vector<std::string> statuses;
};

struct LabCamera {
    std::string ip;
    KS7000Client::MacAddress mac{};
};

std::vector<LabCamera> LabCameras() {
    std::vector<LabCamera> cameras;
    std::istringstream words(std::getenv("LAB_CAMERAS"));
    for (std::string word; words >> word;) {
        LabCamera camera;
        camera.ip = word.substr(0, word.find(','));
        unsigned m[6] = {};
        std::sscanf(word.c_str() + word.find(',') + 1, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2],
                    &m[3], &m[4], &m[5]);
        for (std::size_t i = 0; i < 6; ++i) {
            camera.mac[i] = static_cast<std::uint8_t>(m[i]);
        }
        cameras.push_back(camera);
    }
    return cameras;
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// Runs only inside the lab, started by the test below.
TEST(HardwareLabInside, UpgradesSavesAndLoads) {
    if (std::getenv("LAB_CAMERAS") == nullptr) {
        GTEST_SKIP() << "runs inside the lab only";
    }
    InstallStreamMemory();
    const std::vector<LabCamera> cameras = LabCameras();
    ASSERT_EQ(cameras.size(), 2u);
    const std::string dir = std::string(std::getenv("LAB_DIR")) + "/";
    KS7000Client client(1);
    client.SetTimeout(1000);
    client.SetTransferTimeout(1000);
    FakeFlowClock clock;
    Quiet observer;

    // The camera is still applying at the first poll: that poll times out and
    // a later one finds the new image.
    const std::string image = dir + "quad/hwupdate.bin";
    std::filesystem::create_directories(dir + "quad");
    std::ofstream(image, std::ios::binary) << std::string(100000, 'k');
    HardwareUpgrade upgrade(client, observer, clock, [](const std::string&) {});
    const HardwareOutcome outcome = upgrade.Run(
        image, [&] { return cameras[0].ip; }, cameras[0].mac);
    EXPECT_EQ(outcome.result, HardwareResult::Success);
    ASSERT_FALSE(observer.statuses.empty());
    EXPECT_EQ(observer.statuses.back().rfind("Success! New hardware version is ", 0), 0u)
        << observer.statuses.back();

    // Distinct values on page 1 of the first camera go over to the second.
    client.SetIP(cameras[0].ip.c_str());
    client.SetPage(1);
    for (std::uint8_t reg = 0; reg < 32; ++reg) {
        client.SetRegister(reg, 1000u + reg);
    }
    PageRanges pages;
    for (std::uint32_t page = 0; page <= 6; ++page) {
        pages[page] = {0u, page <= 2 ? 31u : 255u};
    }
    RegisterState state(client, observer);
    RegisterSnapshot saved;
    const std::string first =
        state.SaveCameraState(cameras[0].ip, pages, saved, std::chrono::system_clock::now(), dir);
    RegisterSnapshot loaded;
    ReadStateFile(first, loaded);
    state.WriteCameraState(cameras[1].ip, loaded);
    RegisterSnapshot again;
    const std::string second =
        state.SaveCameraState(cameras[1].ip, pages, again, std::chrono::system_clock::now(), dir);

    const std::vector<std::string> a = Lines(first);
    const std::vector<std::string> b = Lines(second);
    ASSERT_EQ(a.size(), 1120u);
    ASSERT_EQ(b.size(), 1120u);
    EXPECT_EQ(a[32], "1, 0, 1000");
    // Pages 0 to 2 hold no identity registers: they arrive as they were.
    EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 96),
              std::vector<std::string>(b.begin(), b.begin() + 96));
}

TEST(HardwareLab, RunsTheFlowsAgainstCamerasInNamespaces) {
    if (std::getenv("LAB_CAMERAS") != nullptr) {
        GTEST_SKIP() << "already inside the lab";
    }
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    // The lab removes its namespaces and cameras when the command ends; the
    // outer limit only guards against a hang.
    proc::Options options;
    options.limit = std::chrono::seconds(150);
    options.mergeErr = true;
    const proc::Outcome run = proc::Run(
        lab::NetLab::Script({"--camera", "model=7010 apply-ms=1500", "--camera", "model=7010", "--",
                             SELF, "--gtest_filter=HardwareLabInside.*"}),
        options);
    const std::string& out = run.out;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
