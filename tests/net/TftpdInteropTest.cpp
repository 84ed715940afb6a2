// The TFTP client against a real server: tftpd-hpa on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "net/GIdTFTPClient.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kServer = "/usr/sbin/in.tftpd";

// tftpd-hpa in inetd mode on a socket we bound ourselves: the port is ours
// from the start, so parallel tests never race for it. The server and the
// children it forks for transfers share one process group, stopped together.
class Tftpd {
public:
    Tftpd() {
        const int fd = BoundLoopbackSocket();
        port_ = PortOf(fd);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            dup2(fd, 0);
            dup2(null, 1);
            dup2(null, 2);
            // -s: chroot into the root; -c: allow creating files; -t: idle exit.
            execl(kServer, "in.tftpd", "-s", "-c", "-u", "root", "-t", "120", root_.Path().c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) {
            setpgid(pid_, pid_);
        }
        close(fd);
    }

    ~Tftpd() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool Running() const { return pid_ > 0; }
    unsigned short Port() const { return port_; }
    fs::path File(const std::string& name) const { return root_.File(name); }

private:
    TempDir root_{"kestrel-tftpd"};
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes without CR and LF, which netascii would convert.
std::string Payload(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        unsigned char c = static_cast<unsigned char>(state >> 16);
        if (c == '\n' || c == '\r') {
            c = 'x';
        }
        bytes[i] = static_cast<char>(c);
    }
    return bytes;
}

std::string Contents(const GStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
}

class TftpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "tftpd-hpa needs root to change into its directory and user";
        }
        ASSERT_TRUE(fs::exists(kServer)) << "tftpd-hpa is not installed (scripts/install-deps)";
        ASSERT_TRUE(server_.Running());
        client_.SetHost("127.0.0.1");
        client_.SetPort(server_.Port());
        client_.SetTimeout(5000);
    }

    Tftpd server_;
    GIdTFTPClient client_;
};

class TftpdInterop : public TftpdTest, public ::testing::WithParamInterface<unsigned> {};

// One client moves every size up and back down in a row, so this also shows
// that a client serves any number of transfers, each from a new server port.
TEST_P(TftpdInterop, PutAndGetComeBackByteForByte) {
    const unsigned blockSize = GetParam();
    const std::size_t sizes[] = {0, 1, 1449, 1450, 1451, 2900, 3000000};
    for (std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = "up" + std::to_string(size);
        const std::string bytes = Payload(size, static_cast<unsigned>(size) ^ blockSize);

        GMemoryStream source;
        source.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        source.SetPosition(0);
        client_.SetBlockSize(blockSize);
        ASSERT_NO_THROW(client_.Put(source, name.c_str()));
        EXPECT_EQ(client_.BlockSize(), blockSize);
        EXPECT_TRUE(ReadFile(server_.File(name)) == bytes);

        // A read ends after the cycle limit, so it holds at most that many blocks.
        // Reserved like callers that know the size, so the stream does not
        // grow step by step.
        GMemoryStream target;
        target.Reserve(static_cast<std::uint32_t>(size + 1));
        client_.SetBlockSize(blockSize);
        const std::size_t blocksNeeded = size / blockSize + 1;
        if (blocksNeeded <= GIdTFTPClient::kCycleLimit) {
            ASSERT_NO_THROW(client_.Get(name.c_str(), target));
            EXPECT_TRUE(Contents(target) == bytes);
        } else {
            try {
                client_.Get(name.c_str(), target);
                ADD_FAILURE() << "read beyond the cycle limit succeeded";
            } catch (const GIdTFTPException& e) {
                EXPECT_STREQ(e.what(), "cycles out of range");
            }
            const std::size_t stored = std::size_t{GIdTFTPClient::kCycleLimit} * blockSize;
            EXPECT_TRUE(Contents(target) == bytes.substr(0, stored));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, TftpdInterop, ::testing::Values(512u, 1450u, 2904u),
                         [](const auto& param) { return "Block" + std::to_string(param.param); });

// The server converts line ends on both directions: a read gets LF as CR LF
// and a lone CR as CR NUL; a write stores CR LF as LF and CR NUL as CR.
TEST_F(TftpdTest, ServerConvertsLineEnds) {
    WriteFile(server_.File("lines"), std::string("a\nb\rc\r\nd", 8));
    GMemoryStream target;
    client_.Get("lines", target);
    EXPECT_EQ(Contents(target), std::string("a\r\nb\r\0c\r\0\r\nd", 12));

    const std::string written("x\r\ny\r\0z\nw\rq", 11);
    GMemoryStream source;
    source.Write(written.data(), static_cast<std::uint32_t>(written.size()));
    source.SetPosition(0);
    client_.Put(source, "written");
    EXPECT_EQ(ReadFile(server_.File("written")), std::string("x\ny\rz\nw\rq", 9));
}

TEST_F(TftpdTest, MissingFileIsReportedWithTheServersCode) {
    GMemoryStream target;
    try {
        client_.Get("no-such-file", target);
        ADD_FAILURE() << "read of a missing file succeeded";
    } catch (const GIdTFTPException& e) {
        EXPECT_STREQ(e.what(), "Error From Destination On GetConnect, code: 1");
    }
}

}  // namespace
