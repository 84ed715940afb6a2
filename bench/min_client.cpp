// kestrel-bench-min-client: the least a client can do for a register write, as
// a yardstick for the camera client's cost per command. One blocking socket
// with a receive time-out, lockstep: the write request "reg_set" with the
// block size option, the option acknowledgement, one data packet of three
// bytes to the transfer address, its acknowledgement. Answers from any other
// address are ignored. Prints "writes N", "cpu_us_per_write X" (user and
// system time of the measured writes) and "seconds S".
//   kestrel-bench-min-client --port PORT [--count N] [--host A.B.C.D]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// One datagram from `from` (any sender when its port is 0) of at least four bytes.
ssize_t Receive(int fd, unsigned char* buffer, std::size_t size, sockaddr_in& from) {
    for (int foreign = 0; foreign < 16; ++foreign) {
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n =
            recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) {
            return n;
        }
        if (from.sin_port == 0) {
            from = sender;
        } else if (!SameAddress(from, sender)) {
            continue;
        }
        return n;
    }
    return -1;
}

bool Write(int fd, const sockaddr_in& server, unsigned value) {
    static const char request[] = "\0\2reg_set\0netascii\0blksize\0001450";
    unsigned char buffer[1500];
    if (sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    sockaddr_in transfer{};
    const ssize_t oack = Receive(fd, buffer, sizeof buffer, transfer);
    if (oack < 2 || buffer[1] != 6) {
        return false;
    }
    const unsigned char data[7] = {
        0, 3, 0, 1, 10, static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    if (sendto(fd, data, sizeof data, 0, reinterpret_cast<const sockaddr*>(&transfer),
               sizeof transfer) != static_cast<ssize_t>(sizeof data)) {
        return false;
    }
    const ssize_t ack = Receive(fd, buffer, sizeof buffer, transfer);
    return ack >= 4 && buffer[1] == 4 && buffer[2] == 0 && buffer[3] == 1;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    unsigned count = 2000;
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) {
            host = argv[++i];
        } else {
            port = 0;
            break;
        }
    }
    if (port == 0 || port > 65535 || count == 0 || count > 10000000) {
        std::fprintf(stderr, "usage: kestrel-bench-min-client --port PORT [--count N]\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
        std::fprintf(stderr, "bad host or no socket\n");
        return 2;
    }
    for (unsigned i = 0; i < 16; ++i) {  // warm-up
        if (!Write(fd, server, i)) {
            std::fprintf(stderr, "register write failed\n");
            return 1;
        }
    }
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < count; ++i) {
        if (!Write(fd, server, i & 0xFFFF)) {
            std::fprintf(stderr, "register write failed\n");
            return 1;
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = CpuSeconds() - cpuBefore;
    std::printf("writes %u\ncpu_us_per_write %.3f\nseconds %.6f\n", count, cpu * 1e6 / count,
                took.count());
    close(fd);
    return 0;
}
