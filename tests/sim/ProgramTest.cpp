// kestrel-camsim as a program: a fleet from a config file, clean exit on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/sim/TftpProbe.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace simtest;

namespace {

// The caller gives only the options; the program's path goes in front of them as the first
// argument.
std::unique_ptr<proc::Process> Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), CAMSIM);
    return std::make_unique<proc::Process>(args);
}

int Wait(proc::Process& camsim) {
    return camsim.Wait().status;
}

}  // namespace

TEST(Program, PlaysAFleetFromAConfigFileUntilTerminated) {
    TempDir dir{"camsim"};
    {
        // The file is closed at the end of this block, before the program starts to read it. The
        // comment and the blank line must not become cameras: just two lines are expected in the
        // ports file.
        std::ofstream cfg(dir.File("fleet.txt"));
        cfg << "# two cameras\n"
               "model=7020 version=61000 tftp-port=0 http-port=0\n"
               "\n"
               "model=7024 mac=02:00:00:00:00:09 blocksize=2904 tftp-port=0 http=0\n";
    }
    auto ports = dir.File("ports");
    const auto camsim = Spawn({"--config", dir.File("fleet.txt"), "--ports-file", ports});
    ASSERT_TRUE(camsim);
    // The ports file is the sign that the program is up. The wait gives up after 100 * 50 ms = 5
    // s, and the count of ports below then fails.
    for (int i = 0; i < 100 && !fs::exists(ports); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ports);
    std::vector<std::uint16_t> tftp;
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("tftp=");
        ASSERT_NE(at, std::string::npos) << line;
        // The 5 skips "tftp=" itself, and stoi stops at the first character that is no digit.
        tftp.push_back(static_cast<std::uint16_t>(std::stoi(line.substr(at + 5))));
        // Cameras are listed in the order of the config file, so the second line must carry the
        // settings of the second camera.
        if (tftp.size() == 2) {
            EXPECT_NE(line.find("02:00:00:00:00:09"), std::string::npos);
            EXPECT_NE(line.find("http=0"), std::string::npos);
        }
    }
    ASSERT_EQ(tftp.size(), 2u);
    // Register 123 holds the version and 122 the model, so these reads show that each port leads
    // to the camera of its own config line.
    EXPECT_EQ(Value(Read(tftp[0], "getreg?page=3;reg=123;")), 61000);
    EXPECT_EQ(Value(Read(tftp[1], "getreg?page=3;reg=122;")), 7024);
    EXPECT_EQ(Value(Read(tftp[1], "getreg?page=0;reg=6;")), 725);
    // SIGTERM kills a process by default; status 0 shows that the program handles it and leaves in
    // the normal way.
    camsim->Signal(SIGTERM);
    EXPECT_EQ(Wait(*camsim), 0);
}

// One datagram to ip:port and the answer, within two seconds.
static std::optional<Bytes> AskAt(const std::string& ip, std::uint16_t port,
                                  const Bytes& datagram) {
    // A failed socket, send, wait or receive gives nullopt. An empty datagram is still an answer,
    // of size 0, which is why the check after recv is n >= 0.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    std::optional<Bytes> answer;
    pollfd entry{fd, POLLIN, 0};
    // The wait starts only if the send worked, and each outcome runs on to the single close below.
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) > 0 &&
        ::poll(&entry, 1, 2000) == 1) {
        Bytes b(2048);
        const auto n = ::recv(fd, b.data(), b.size(), 0);
        if (n >= 0) {
            b.resize(static_cast<std::size_t>(n));
            answer = b;
        }
    }
    ::close(fd);
    return answer;
}

TEST(Program, FleetPlaysManyCamerasWithAddressesAndMacsCountedUp) {
    TempDir dir{"camsim-fleet"};
    auto ports = dir.File("ports");
    const auto camsim =
        Spawn({"--camera", "ip=127.71.0.200 mac=02:00:00:00:00:ff tftp-port=0 http=0", "--fleet",
               "300", "--ports-file", ports});
    ASSERT_TRUE(camsim);
    for (int i = 0; i < 200 && !fs::exists(ports); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ports);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 300u);
    // rfind from position 0 tests for a prefix, which leaves the port open.
    EXPECT_EQ(lines[0].rfind("camera 127.71.0.200 02:00:00:00:00:ff tftp=", 0), 0u) << lines[0];
    // Both addresses count up as whole numbers and carry into the next byte: 200 + 56 = 256 turns
    // .0.200 into .1.0, and 0xff + 56 = 0x137 gives 01:37.
    EXPECT_EQ(lines[56].rfind("camera 127.71.1.0 02:00:00:00:01:37 tftp=", 0), 0u) << lines[56];
    // For the last camera 200 + 299 = 499 = 256 + 243, and 0xff + 299 = 0x22a.
    EXPECT_EQ(lines[299].rfind("camera 127.71.1.243 02:00:00:00:02:2a tftp=", 0), 0u) << lines[299];
    // The last camera answers the probe with its own MAC address and IP address.
    const auto port =
        static_cast<std::uint16_t>(std::stoi(lines[299].substr(lines[299].find("tftp=") + 5)));
    const auto reply = AskAt("127.71.1.243", port, Probe());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 32u);
    // The last ten bytes of the answer are six of MAC address and four of IP address.
    EXPECT_EQ(Bytes(reply->begin() + 22, reply->end()),
              (Bytes{0x02, 0x00, 0x00, 0x00, 0x02, 0x2a, 127, 71, 1, 243}));
    camsim->Signal(SIGTERM);
    EXPECT_EQ(Wait(*camsim), 0);
}

TEST(Program, RefusesBadArguments) {
    // Each list must make the program end by itself with status 2. The address case runs out of
    // range: the tenth camera would need 250 + 9 in the last byte, with 255 in all the others. Of
    // the two percent cases, %zz has no hex digits and ab%1 breaks off after one.
    for (auto args :
         std::vector<std::vector<std::string>>{{"--camera", "model"},
                                               {"--camera", "blocksize=1000"},
                                               {"--camera", "colour=red"},
                                               {"--camera", "drop=2"},
                                               {"--camera", "in-dup=-1"},
                                               {"--camera", "in-seed=1"},
                                               {"--config", "/nonexistent/file"},
                                               {"--fleet", "0"},
                                               {"--fleet", "many"},
                                               {"--camera", "ip=255.255.255.250", "--fleet", "10"},
                                               {"--camera", "http-reason=%zz"},
                                               {"--camera", "http-reason=ab%1"},
                                               {"--bogus"}}) {
        const auto camsim = Spawn(args);
        ASSERT_TRUE(camsim);
        // The last argument tells in the output which list failed.
        EXPECT_EQ(Wait(*camsim), 2) << args.back();
    }
}

// The status text of its web server is sent byte for byte, as a hostile
// camera's would be: controls, markup and bytes that are no UTF-8.
TEST(Program, SendsTheStatusTextItIsGiven) {
    TempDir dir{"camsim-reason"};
    auto ports = dir.File("ports");
    // Percent codes carry bytes that the option text could not hold as they are: %20 is a space,
    // which separates settings here, %1B and %07 are control characters, and %0D puts a lone
    // carriage return inside the status line.
    const auto camsim = Spawn({"--camera",
                               "tftp-port=0 http-port=0 http-status=500 "
                               "http-reason=%1B]2;T%07%3Cb%3Ebold%20%FF%FE%0DX",
                               "--ports-file", ports});
    ASSERT_TRUE(camsim);
    for (int i = 0; i < 100 && !fs::exists(ports); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ports);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.find("http=") + 5)));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string request = "GET /get?model HTTP/1.1\r\nHost: camera\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the program into an error from send; otherwise
    // SIGPIPE would end the whole test run.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    pollfd entry{fd, POLLIN, 0};
    // The answer may come in pieces, so they are collected until the other side closes, recv fails
    // or 50 rounds are used up. A round without data takes 100 ms, so a silent server holds the
    // test for about 5 s.
    for (int i = 0; i < 50 && ::poll(&entry, 1, 100) >= 0; ++i) {
        if (entry.revents == 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Only the start is compared, up to the CRLF that ends the status line. The bytes after the
    // status code must match the decoded text exactly, including the carriage return before the X.
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 \x1b]2;T\a<b>bold \xff\xfe\rX\r\n", 0), 0u) << answer;
    camsim->Signal(SIGTERM);
    EXPECT_EQ(Wait(*camsim), 0);
}
