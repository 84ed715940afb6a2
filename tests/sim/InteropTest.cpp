// The virtual camera against independent TFTP clients: curl and tftp-hpa.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sim/VirtualCamera.h"
#include "tests/support/CameraBuilder.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using namespace kestrel::sim;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty vector, so a missing download fails the comparison
// in the test.
std::vector<std::uint8_t> Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The commands need a shell for their quotes, && and redirection. The 150 seconds are more than
// the longest limit given to curl, 120.
int Shell(const std::string& command) {
    return proc::Status({"sh", "-c", command}, std::chrono::seconds(150));
}

CameraConfig Loopback() {
    return vcam::CameraBuilder().Ports(0, 0).Model(7050);
}

// The single quotes keep the shell from acting on the ? and ; in a name.
std::string Url(const VirtualCamera& cam, const std::string& name) {
    return "'tftp://127.0.0.1:" + std::to_string(cam.tftpPort()) + "/" + name + "'";
}

}  // namespace

TEST(Curl, ReadsTheModelCodeBigEndian) {
    CameraServer server(Loopback());
    TempDir dir;
    // '?' is escaped so curl keeps it in the file name instead of taking it as a query
    ASSERT_EQ(Shell("curl -s --max-time 10 --tftp-blksize 1450 -o " + dir.File("r") + " " +
                    Url(server[0], "getreg%3Fpage=3;reg=122;")),
              0);
    EXPECT_EQ(Slurp(dir.File("r")), (std::vector<std::uint8_t>{0x1B, 0x8A}));  // 7050
    // The camera must see the name with a plain '?', after curl has undone the escape.
    EXPECT_EQ(server[0].commands().back().name, "getreg?page=3;reg=122;");
}

TEST(Curl, WritesARegisterWithRegSet) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    cam.setReg(3, 0, 0);
    TempDir dir;
    {
        // The inner block closes the file, so its bytes are written out before curl opens it.
        std::ofstream out(dir.File("set"), std::ios::binary);
        // One byte for the register, two for the value with the high byte first. The length is
        // explicit because the data contains a zero byte.
        out.write("\x7F\x00\x03", 3);  // select page 3
    }
    ASSERT_EQ(Shell("curl -s --max-time 10 --tftp-blksize 1450 -T " + dir.File("set") + " " +
                    Url(cam, "reg_set")),
              0);
    {
        std::ofstream out(dir.File("set"), std::ios::binary);
        out.write("\x10\x01\x2C", 3);  // register 16 := 300
    }
    // A separate transfer, this time without a block size option. It works only if the camera
    // still has page 3 selected from the one before; 0x012C is 300.
    ASSERT_EQ(Shell("curl -s --max-time 10 -T " + dir.File("set") + " " + Url(cam, "reg_set")), 0);
    EXPECT_EQ(cam.reg(3, 16), 300);
}

TEST(Curl, UploadsThreeMegabytesWithJSet) {
    CameraServer server(Loopback());
    auto& cam = server[0];
    TempDir dir;
    std::vector<std::uint8_t> image(3u << 20);
    // The fixed seed gives the same bytes on every run. Bits 16 to 23 are used because the lowest
    // bits of such a generator repeat after a short period.
    std::uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    {
        std::ofstream out(dir.File("hwupdate.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
    }
    ASSERT_EQ(Shell("curl -s --max-time 120 --tftp-blksize 1450 -T " + dir.File("hwupdate.bin") +
                    " " + Url(cam, "j_set")),
              0);
    auto got = cam.hardwareImage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, image.size());
    // CRC-32 of the same bytes, computed here bit by bit
    std::uint32_t crc = 0xFFFFFFFFu;
    for (auto b : image) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    // CRC-32 starts from all ones and ends with every bit inverted.
    EXPECT_EQ(got->crc32, ~crc);
}

TEST(TftpHpa, ReadsWithoutOptions) {
    CameraServer server(Loopback());
    TempDir dir;
    auto port = std::to_string(server[0].tftpPort());
    // Octet mode keeps the bytes unchanged, and the cd makes the relative name "out" land in the
    // test's directory.
    ASSERT_EQ(Shell("cd " + dir.Path() + " && tftp -m octet 127.0.0.1 " + port +
                    " -c get 'getreg?page=3;reg=123;' out >/dev/null 2>&1"),
              0);
    EXPECT_EQ(Slurp(dir.File("out")), (std::vector<std::uint8_t>{0xF2, 0x94}));  // 62100
}
