// kestrel-bench-udp-rtt: the fastest lockstep exchange two processes can make
// over loopback with blocking, connected UDP sockets. It is the ceiling for
// every TFTP transfer, which waits for one answer per packet.
//
// Prints one "name value" line per figure, in exchanges per second:
//   round_trips     4-byte message, 4-byte answer
//   read_pattern    two round trips and a last one-way message (a tiny TFTP read)
//   block_trips     1454-byte message (a data packet of 1450 bytes), 4-byte answer
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// First byte of each message tells the echo side what to do.
constexpr char kEcho = 'E';
constexpr char kSilent = 'N';
constexpr char kQuit = 'Q';
constexpr std::size_t kTiny = 4;
constexpr std::size_t kBlock = 1454;

[[noreturn]] void Die(const char* what) {
    std::perror(what);
    std::exit(1);
}

int BoundSocket(sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        Die("socket");
    }
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Die("bind");
    }
    // A peer that died must not hang the benchmark.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void Connect(int fd, const sockaddr_in& peer) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        Die("connect");
    }
}

[[noreturn]] void EchoLoop(int fd, std::size_t answerSize) {
    char buffer[65536];
    char answer[kTiny] = {0, 4, 0, 0};
    // Bounded: the parent stops us with kQuit; a silent parent ends the
    // blocking receive with its time-out.
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || buffer[0] == kQuit) {
            _exit(0);
        }
        if (buffer[0] == kEcho && send(fd, answer, answerSize, 0) < 0) {
            _exit(1);
        }
    }
}

void Exchange(int fd, const char* message, std::size_t size, char* buffer) {
    if (send(fd, message, size, 0) != static_cast<ssize_t>(size)) {
        Die("send");
    }
    if (recv(fd, buffer, 64, 0) <= 0) {
        Die("recv");
    }
}

template <class Step>
double PerSecond(double seconds, Step step) {
    for (int i = 0; i < 200; ++i) {
        step();  // warm-up: caches, scheduler, socket buffers
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long count = 0;
    auto now = start;
    while (now < end) {
        for (int i = 0; i < 64; ++i) {
            step();
        }
        count += 64;
        now = Clock::now();
    }
    return static_cast<double>(count) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0.5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::strtod(argv[++i], nullptr);
        } else {
            std::fprintf(stderr, "usage: kestrel-bench-udp-rtt [--seconds S]\n");
            return 2;
        }
    }
    if (!(seconds > 0.0 && seconds <= 60.0)) {
        std::fprintf(stderr, "--seconds must be above 0 and at most 60\n");
        return 2;
    }

    sockaddr_in here{};
    sockaddr_in there{};
    const int mine = BoundSocket(here);
    const int theirs = BoundSocket(there);
    Connect(mine, there);
    Connect(theirs, here);

    const pid_t child = fork();
    if (child < 0) {
        Die("fork");
    }
    if (child == 0) {
        close(mine);
        EchoLoop(theirs, kTiny);
    }
    close(theirs);

    char buffer[64];
    char tiny[kTiny] = {kEcho, 0, 0, 0};
    char last[kTiny] = {kSilent, 0, 0, 0};
    char block[kBlock];
    std::memset(block, 'x', sizeof block);
    block[0] = kEcho;

    const double trips = PerSecond(seconds, [&] { Exchange(mine, tiny, kTiny, buffer); });
    const double reads = PerSecond(seconds, [&] {
        Exchange(mine, tiny, kTiny, buffer);
        Exchange(mine, tiny, kTiny, buffer);
        if (send(mine, last, kTiny, 0) != static_cast<ssize_t>(kTiny)) {
            Die("send");
        }
    });
    const double blocks = PerSecond(seconds, [&] { Exchange(mine, block, kBlock, buffer); });

    const char quit = kQuit;
    send(mine, &quit, 1, 0);
    int status = 0;
    waitpid(child, &status, 0);
    close(mine);

    std::printf("round_trips %.1f\nread_pattern %.1f\nblock_trips %.1f\n", trips, reads, blocks);
    return 0;
}
