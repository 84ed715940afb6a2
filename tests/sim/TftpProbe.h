// A small TFTP client of the tests' own, for driving the virtual camera packet by packet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

// Joins two bytes in network order, high byte first: {0x1B, 0x62} gives 0x1B62, which is 7010.
// at() throws std::out_of_range when the pair runs past the end, so a short packet ends in an
// exception rather than a stray read.
inline std::uint16_t Be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

// Owns one IPv4 datagram socket from construction to destruction; copying is deleted because two
// owners would close the same descriptor. An object keeps its local port for life, and TFTP knows
// a client by that port, so a test that needs a second peer makes a second Udp.
class Udp {
public:
    Udp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port stays 0, so the kernel picks a free one and several probes can be open at once.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("test socket");
        }
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;

    void SendTo(std::uint16_t port, const Bytes& b) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // Next datagram within `ms`, with the sender's port.
    std::optional<Bytes> Receive(int ms, std::uint16_t* fromPort = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        // Zero means the time ran out and a negative value an error; both come back as nullopt.
        // With ms = 0 this looks only at what has already arrived.
        if (::poll(&p, 1, ms) <= 0) {
            return std::nullopt;
        }
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so nothing is cut off; the
        // resize below trims it to the real length.
        Bytes b(70000);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            return std::nullopt;
        }
        b.resize(static_cast<std::size_t>(n));
        // A TFTP server answers from a port chosen for the transfer, so the caller needs it to
        // address the rest of the exchange.
        if (fromPort) {
            *fromPort = ntohs(from.sin_port);
        }
        return b;
    }

private:
    int fd_ = -1;
};

// Lays out opcode (1 read, 2 write), name, NUL, mode, NUL, then the option as two more NUL-ended
// strings. The size goes as decimal text, so 1450 takes four characters. With nullopt no option is
// sent and TFTP's default of 512 applies.
inline Bytes Request(bool write, const std::string& name, std::optional<unsigned> blksize,
                     const std::string& mode = "netascii") {
    Bytes b{0, static_cast<std::uint8_t>(write ? 2 : 1)};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), mode.begin(), mode.end());
    b.push_back(0);
    if (blksize) {
        std::string opt = "blksize";
        b.insert(b.end(), opt.begin(), opt.end());
        b.push_back(0);
        opt = std::to_string(*blksize);
        b.insert(b.end(), opt.begin(), opt.end());
        b.push_back(0);
    }
    return b;
}

// The discovery probe: the family's text and kind 1 (a request).
inline Bytes Probe() {
    const std::string text = "Kelvane_Sorent-KS7000";
    Bytes probe(text.begin(), text.end());
    probe.push_back(1);
    return probe;
}

// The block number goes high byte first: Ack(258) is {0, 4, 1, 2}. Block 0 acknowledges an OACK.
inline Bytes Ack(std::uint16_t block) {
    return {0, 4, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
}

// n may be 0: the bare four-byte header then ends a transfer whose length is a multiple of the
// block size.
inline Bytes Data(std::uint16_t block, const std::uint8_t* p, std::size_t n) {
    Bytes b{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    b.insert(b.end(), p, p + n);
    return b;
}

// ok is set only after the final short block. timedOut tells silence from an answer that ended the
// transfer, so both false means the peer replied but the transfer didn't finish.
struct Result {
    bool ok = false;
    bool timedOut = false;
    std::uint16_t errorCode = 0;
    unsigned blockSize = 512;
    Bytes data;
};

// Lock-step read; `timeoutMs` bounds every wait, a lost packet fails the read.
inline Result Read(std::uint16_t port, const std::string& name,
                   std::optional<unsigned> blksize = 1450, int timeoutMs = 2000) {
    Udp u;
    Result r;
    u.SendTo(port, Request(false, name, blksize));
    std::uint16_t tid = 0;
    std::uint16_t expect = 1;
    // Skipped packets use up a turn too, so a peer that keeps sending the wrong thing can't hold
    // the loop forever.
    for (int guard = 0; guard < 100000; ++guard) {
        auto p = u.Receive(timeoutMs, &tid);
        if (!p) {
            r.timedOut = true;
            return r;
        }
        if (p->size() < 4) {
            return r;
        }
        auto op = Be16(*p, 0);
        if (op == 5) {
            r.errorCode = Be16(*p, 2);
            return r;
        }
        // OACK. The text is "blksize", NUL, "1450", NUL; cutting after the first NUL leaves the
        // number, and stoul stops at the next NUL.
        if (op == 6) {
            std::string text(p->begin() + 2, p->end());
            r.blockSize = static_cast<unsigned>(std::stoul(text.substr(text.find('\0') + 1)));
            u.SendTo(tid, Ack(0));
            continue;
        }
        // A repeated block is skipped without a new ACK: while 2 is expected, another copy of 1
        // adds nothing to the data.
        if (op != 3 || Be16(*p, 2) != expect) {
            continue;
        }
        r.data.insert(r.data.end(), p->begin() + 4, p->end());
        u.SendTo(tid, Ack(expect));
        // A payload below the block size is the last. A two-byte register value ends in block 1;
        // exactly 1450 bytes at size 1450 need an empty block 2.
        if (p->size() - 4 < r.blockSize) {
            r.ok = true;
            return r;
        }
        ++expect;
    }
    return r;
}

// Lock-step upload. The first reply gives the port that the DATA blocks go to, and each block then
// waits for its own ACK. Another reply in that place, even a repeated ACK of the block before,
// ends the write with ok false.
inline Result Write(std::uint16_t port, const std::string& name, const Bytes& data,
                    std::optional<unsigned> blksize = 1450, int timeoutMs = 2000) {
    Udp u;
    Result r;
    u.SendTo(port, Request(true, name, blksize));
    std::uint16_t tid = 0;
    auto p = u.Receive(timeoutMs, &tid);
    if (!p || p->size() < 4) {
        r.timedOut = !p;
        return r;
    }
    if (Be16(*p, 0) == 5) {
        r.errorCode = Be16(*p, 2);
        return r;
    }
    if (Be16(*p, 0) == 6) {
        std::string text(p->begin() + 2, p->end());
        r.blockSize = static_cast<unsigned>(std::stoul(text.substr(text.find('\0') + 1)));
    }
    std::size_t offset = 0;
    for (std::uint16_t block = 1;; ++block) {
        // 2900 bytes at size 1450 go out as 1450, 1450 and 0; empty data still sends one empty
        // block.
        std::size_t n = std::min<std::size_t>(r.blockSize, data.size() - offset);
        u.SendTo(tid, Data(block, data.data() + offset, n));
        auto a = u.Receive(timeoutMs);
        if (!a || a->size() < 4) {
            r.timedOut = !a;
            return r;
        }
        if (Be16(*a, 0) == 5) {
            r.errorCode = Be16(*a, 2);
            return r;
        }
        if (Be16(*a, 0) != 4 || Be16(*a, 2) != block) {
            return r;
        }
        offset += n;
        if (n < r.blockSize) {
            r.ok = true;
            return r;
        }
    }
}

// Fewer than two bytes, as after a timeout, give 0xFFFF, the same as a register holding 65535.
inline std::uint16_t Value(const Result& r) {
    return r.data.size() >= 2 ? Be16(r.data, 0) : 0xFFFF;
}

}  // namespace simtest
