// The demo end to end in the lab: the main window finds virtual cameras by
// broadcast in the workstation namespace and upgrades each with the sample
// file of its model, keep-alive on port 80 included.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/JpegSize.h"
#include "tests/support/NetLab.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

bool Usable() {
    return lab::NetLab::Available();
}

std::string RunCommand(const std::vector<std::string>& argv, int& status) {
    proc::Options options;
    options.limit = std::chrono::seconds(200);
    options.mergeErr = true;
    const proc::Outcome o = proc::Run(argv, options);
    status = o.status;
    return o.out;
}

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(DemoLab, FindsAndUpgradesEveryCamera) {
    if (!Usable()) {
        GTEST_SKIP() << "needs root and network namespaces";
    }
    const TempDir dir("kestrel-demo-lab");
    const std::string picture = dir.File("window.png");
    // The lab removes its namespaces and cameras when the command ends; the
    // outer limit only guards against a hang.
    const std::vector<std::string> command = lab::NetLab::Script(
        {"--camera", "model=7010 version=62100 restart-ms=500", "--camera",
         "model=7024 version=52012 restart-ms=500", "--", "env", "QT_QPA_PLATFORM=offscreen",
         "XDG_CONFIG_HOME=" + dir.Path(), DEMO, FIRMWARE_DIR, picture});
    int status = 0;
    const std::string out = RunCommand(command, status);
    const bool pictureSaved = std::filesystem::exists(picture);
    // The first camera in MAC order is the 7010: half of its 1600 x 1200 image.
    const jpegtest::Decoded camera = jpegtest::Decode(ReadAll(dir.File("window-camera.jpg")));
    const bool cameraWindowSaved = std::filesystem::exists(dir.File("window-camera.png"));

    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("02-4B-53-00-01-01  10.71.1.11  KS7010  62101  0  0  success"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("02-4B-53-00-01-02  10.71.1.12  KS7024  52013  0  0  success"),
              std::string::npos)
        << out;
    EXPECT_TRUE(pictureSaved);
    EXPECT_TRUE(camera.ok);
    EXPECT_EQ(camera.width, 800);
    EXPECT_EQ(camera.height, 600);
    EXPECT_TRUE(cameraWindowSaved);
    EXPECT_NE(out.find("Picture of 10.71.1.11\n  status: 800 x 600\n"), std::string::npos) << out;
}
