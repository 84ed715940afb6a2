// kestrel-min-peer: the least a camera can do for a register command, as a
// yardstick beside the virtual camera. One transfer at a time, blocking
// sockets, no state: a write request gets an option acknowledgement and every
// data packet its acknowledgement; a read request gets an option
// acknowledgement, then one data packet of two bytes after the acknowledgement
// of block 0. Answers come from a second socket, as a transfer port should.
// Prints "port N" once ready; ends on SIGTERM or after 30 s without a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kMaxBlock = 65464;

int Bound(unsigned seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    timeval limit{static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

unsigned short PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The "blksize" value of a request, 512 without one.
unsigned BlockSizeOf(const unsigned char* packet, ssize_t size) {
    const char* p = reinterpret_cast<const char*>(packet) + 2;
    const char* end = reinterpret_cast<const char*>(packet) + size;
    bool value = false;
    for (int field = 0; p < end; ++field) {
        const std::size_t length = strnlen(p, static_cast<std::size_t>(end - p));
        if (value) {
            const unsigned n = static_cast<unsigned>(std::strtoul(p, nullptr, 10));
            return n >= 8 && n <= kMaxBlock ? n : 512;
        }
        value = field >= 2 && field % 2 == 0 && length == 7 && strncasecmp(p, "blksize", 7) == 0;
        p += length + 1;
    }
    return 512;
}

}  // namespace

int main() {
    const int listener = Bound(30);
    const int transfer = Bound(5);
    std::printf("port %u\n", PortOf(listener));
    std::fflush(stdout);

    unsigned char in[kMaxBlock + 4];
    unsigned char out[64];
    for (;;) {
        sockaddr_in client{};
        socklen_t length = sizeof client;
        const ssize_t n =
            recvfrom(listener, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (n < 0) {
            return 0;  // idle for too long
        }
        if (n < 4 || in[0] != 0 || (in[1] != 1 && in[1] != 2)) {
            continue;
        }
        const bool write = in[1] == 2;
        const unsigned block = BlockSizeOf(in, n);
        const int oack = std::snprintf(reinterpret_cast<char*>(out), sizeof out, "%c%cblksize%c%u",
                                       0, 6, 0, block) +
                         1;
        const auto* to = reinterpret_cast<const sockaddr*>(&client);
        sendto(transfer, out, static_cast<std::size_t>(oack), 0, to, sizeof client);
        // Bounded: a lost packet ends the transfer with the socket's time-out.
        for (unsigned packets = 0; packets < 65536; ++packets) {
            const ssize_t got = recv(transfer, in, sizeof in, 0);
            if (got < 4) {
                break;
            }
            if (write && in[1] == 3) {
                const unsigned char ack[4] = {0, 4, in[2], in[3]};
                sendto(transfer, ack, 4, 0, to, sizeof client);
                if (static_cast<std::size_t>(got) < block + 4) {
                    break;
                }
            } else if (!write && in[1] == 4) {
                if (in[2] != 0 || in[3] != 0) {
                    break;  // the acknowledgement of the data: done
                }
                const unsigned char data[6] = {0, 3, 0, 1, 0x12, 0x34};
                sendto(transfer, data, 6, 0, to, sizeof client);
            }
        }
    }
}
