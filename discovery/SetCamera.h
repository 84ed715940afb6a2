#pragma once
// Finds the cameras on the workstation's network segments by a broadcast probe.

#include <cstddef>
#include <cstdint>
#include <set>

#include "foundation/GString.h"

// A camera's address record: IPv4 address in dotted order, then the MAC
// address in transmission order. All zero when new.
struct KS7000Addr {
    std::uint8_t ip[4] = {};
    std::uint8_t mac[6] = {};
};
static_assert(sizeof(KS7000Addr) == 10);

struct KS7000AddrInherit : KS7000Addr {
    KS7000AddrInherit() = default;
    explicit KS7000AddrInherit(const KS7000Addr& record) : KS7000Addr(record) {}

    // The dotted address, e.g. "192.168.0.5".
    GString IpText() const;

    // Where a discovered record's reply came from; all zero when not known.
    std::uint8_t source[4] = {};
    // The named address `ip` lies on one of the workstation's networks.
    bool namedLocal = false;
    GString SourceText() const;
};

GString IpText(const KS7000Addr& record);

// Orders records by their MAC address alone, bytes compared as unsigned.
struct CompareKS7000Addr {
    bool operator()(const KS7000Addr& a, const KS7000Addr& b) const;
};

class SetCamera {
public:
    using Found = std::set<KS7000AddrInherit, CompareKS7000Addr>;

    SetCamera();

    // Broadcasts the probe, then reads replies until `attempts` waits of up
    // to `timeoutMs` each have ended without a datagram, or kMaxDatagrams
    // datagrams have been read. Keeps the first record per MAC address and
    // returns the number of cameras found. Throws GIdEBroadcast when the
    // probe cannot be sent on any interface.
    unsigned Search(unsigned attempts, unsigned timeoutMs);

    // Replies of the last search dropped for the address they named.
    unsigned RepliesRefused() const { return refused_; }

    // Datagrams the last search read, replies or not.
    unsigned DatagramsRead() const { return datagrams_; }

    // The cameras of the last search, in MAC order.
    const Found& Cameras() const { return found_; }

    // Reads a reply of `length` bytes: the probe text at offset 0, kind 1,
    // MAC, IPv4. False for anything else, including replies too short for
    // the fields.
    bool ParseReply(const std::uint8_t* data, std::size_t length, KS7000Addr& record) const;

    static constexpr unsigned kReplyBufferSize = 64;
    // A flood of replies cannot hold a search for longer than this many reads.
    static constexpr unsigned kMaxDatagrams = 65536;

private:
    void SendProbe(class GIdUDPBase& socket, const GString& probe) const;

    GString probeText_;
    int port_;
    Found found_;
    unsigned datagrams_ = 0;
    unsigned refused_ = 0;
};
