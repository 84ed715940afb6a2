// kestrel-bench-min-client: the least a client can do for a register write, as
// a yardstick for the camera client's cost per command. One blocking socket
// with a receive time-out, lockstep: the write request "reg_set" with the
// block size option, the option acknowledgement, one data packet of three
// bytes to the transfer address, its acknowledgement. Answers from any other
// address are ignored. Prints "writes N", "cpu_us_per_write X" (user and
// system time of the measured writes) and "seconds S".
//   kestrel-bench-min-client --port PORT [--count N] [--host A.B.C.D]
//
// With --text-words it does what a firmware word of the text form costs at
// the least, one thread and one socket per camera, all cameras at once: the
// read request "setreg?page=2;reg=25;val=V;" with the block size option, the
// option acknowledgement, acknowledgement 0, the data block, its
// acknowledgement (five system calls). Prints "words N" (all cameras),
// "cpu_us_per_word X" (user and system time of the whole process over the
// measured words) and "seconds S".
//   kestrel-bench-min-client --text-words --hosts "A B ..." [--port 69] [--count N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A datagram of the opcode `opcode` from `from` (any sender when its port is 0);
// anything else (a stray copy, another sender) is passed over.
ssize_t ReceiveOpcode(int fd, unsigned char* buffer, std::size_t size, sockaddr_in& from,
                      unsigned char opcode) {
    for (int other = 0; other < 16; ++other) {
        sockaddr_in sender = from;
        const ssize_t n = Receive(fd, buffer, size, sender);
        if (n < 0) {
            return n;
        }
        if (n >= 4 && buffer[0] == 0 && buffer[1] == opcode) {
            from = sender;
            return n;
        }
    }
    return -1;
}

// One text-form register write as a read transfer, in lockstep.
bool TextWord(int fd, const sockaddr_in& server, unsigned value) {
    char request[96];
    const int command =
        std::snprintf(request, sizeof request, "%c%csetreg?page=2;reg=25;val=%u;", 0, 1, value);
    static const char options[] = "netascii\0blksize\0001450";
    std::memcpy(request + command + 1, options, sizeof options);
    const std::size_t length = static_cast<std::size_t>(command) + 1 + sizeof options;
    unsigned char buffer[1500];
    if (sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) !=
        static_cast<ssize_t>(length)) {
        return false;
    }
    sockaddr_in transfer{};
    if (ReceiveOpcode(fd, buffer, sizeof buffer, transfer, 6) < 0) {
        return false;
    }
    unsigned char ack[4] = {0, 4, 0, 0};
    if (sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&transfer),
               sizeof transfer) != static_cast<ssize_t>(sizeof ack)) {
        return false;
    }
    if (ReceiveOpcode(fd, buffer, sizeof buffer, transfer, 3) < 0 || buffer[2] != 0 ||
        buffer[3] != 1) {
        return false;
    }
    ack[3] = 1;
    return sendto(fd, ack, sizeof ack, 0, reinterpret_cast<const sockaddr*>(&transfer),
                  sizeof transfer) == static_cast<ssize_t>(sizeof ack);
}

// Every camera on a thread of its own; the measured words start together after
// a warm-up and are timed as the whole process's processor time.
int TextWords(const std::vector<std::string>& hosts, unsigned port, unsigned count) {
    std::vector<sockaddr_in> servers;
    for (const std::string& host : hosts) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        if (inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
            std::fprintf(stderr, "bad host %s\n", host.c_str());
            return 2;
        }
        servers.push_back(server);
    }
    std::atomic<bool> failed{false};
    std::barrier<> gate(static_cast<std::ptrdiff_t>(servers.size() + 1));
    std::vector<std::thread> threads;
    for (const sockaddr_in& server : servers) {
        threads.emplace_back([&, server] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            timeval limit{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            for (unsigned i = 0; i < 16 && !failed; ++i) {
                if (!TextWord(fd, server, i)) {
                    failed = true;
                }
            }
            gate.arrive_and_wait();  // warmed up
            gate.arrive_and_wait();  // measuring
            for (unsigned i = 0; i < count && !failed; ++i) {
                if (!TextWord(fd, server, i & 0xFFFF)) {
                    failed = true;
                }
            }
            close(fd);
        });
    }
    gate.arrive_and_wait();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    gate.arrive_and_wait();
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = CpuSeconds() - cpuBefore;
    if (failed) {
        std::fprintf(stderr, "register write failed\n");
        return 1;
    }
    const double words = static_cast<double>(count) * static_cast<double>(servers.size());
    std::printf("words %.0f\ncpu_us_per_word %.3f\nseconds %.6f\n", words, cpu * 1e6 / words,
                took.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned port = 0;
    unsigned count = 2000;
    std::string host = "127.0.0.1";
    bool textWords = false;
    std::vector<std::string> hosts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text-words") == 0) {
            textWords = true;
            if (port == 0) {
                port = 69;
            }
        } else if (std::strcmp(argv[i], "--hosts") == 0 && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            for (std::string one; list >> one;) {
                hosts.push_back(one);
            }
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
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
        std::fprintf(stderr,
                     "usage: kestrel-bench-min-client --port PORT [--count N] [--host A.B.C.D]\n"
                     "       kestrel-bench-min-client --text-words --hosts \"A B ...\" [--port "
                     "69] [--count N]\n");
        return 2;
    }
    if (textWords) {
        if (hosts.empty() || hosts.size() > 256) {
            std::fprintf(stderr, "--text-words needs 1 to 256 --hosts\n");
            return 2;
        }
        return TextWords(hosts, port, count);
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
