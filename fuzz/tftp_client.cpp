// Feeds the TFTP client whatever a server might send. A loopback peer queues
// a scripted sequence of datagrams on the client's fresh socket before the
// request goes out, so one Get or Put sees them in order, without threads,
// and a time-out (the client waits zero seconds) follows the last one.
//
// Input: one flag byte, two bytes of source length for a Put, then
// datagrams of [from-stranger bit, 15-bit length][bytes].
//
// Besides crashes and sanitizer reports, a Get that returns normally must
// have built exactly the file its data packets describe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "net/GIdTFTPClient.h"

namespace {

constexpr std::size_t kMaxDatagrams = 48;
constexpr std::size_t kMaxScriptBytes = 120000;

struct Datagram {
    bool stranger = false;
    std::vector<std::uint8_t> bytes;
};

int BoundLoopbackSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("peer socket");
        std::abort();
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void Drain(int fd) {
    std::uint8_t sink[65536];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
    }
}

// The server's transfer socket and a stranger on another port.
struct Peers {
    int server = BoundLoopbackSocket();
    int stranger = BoundLoopbackSocket();
};

Peers& ThePeers() {
    static Peers peers;
    return peers;
}

// The client with its socket bound to loopback as soon as it exists (and at
// the start of every transfer), so the script can be queued on it before the
// request is sent.
class ScriptedClient : public GIdTFTPClient {
public:
    const std::vector<Datagram>* script = nullptr;
    struct Received {
        unsigned block;
        unsigned bytes;
    };
    std::vector<Received> received;

    void Reset() override {
        GIdTFTPClient::Reset();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(Handle(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            std::perror("client bind");
            std::abort();
        }
        if (script == nullptr) {
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(PortOf(Handle()));
        for (const Datagram& d : *script) {
            const int from = d.stranger ? ThePeers().stranger : ThePeers().server;
            sendto(from, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
    }

    // Every transfer starts on a fresh socket with the script queued; the
    // client keeps a socket across transfers, and a fresh one holds nothing
    // for it to drop before the request.
    void OnStart(bool) override { Reset(); }

    void OnProgress(bool isPut, unsigned block, unsigned bytes) override {
        if (!isPut) {
            received.push_back({block, bytes});
        }
    }
};

const unsigned kBlockSizes[4] = {512, 1450, 2904, 8};
const unsigned kRetries[4] = {0, 1, 3, 5};

// A successful read: blocks 1 .. N each last received whole, block N short,
// and the target holding exactly those bytes from the base position on.
void CheckRead(const ScriptedClient& client, const GMemoryStream& target, std::uint32_t base,
               const std::vector<std::uint8_t>& prefill) {
    std::map<unsigned, unsigned> lastBytes;
    for (const auto& r : client.received) {
        lastBytes[r.block] = r.bytes;
    }
    const unsigned size = client.BlockSize();
    if (lastBytes.empty() || lastBytes.begin()->first != 1 ||
        lastBytes.rbegin()->first != lastBytes.size()) {
        std::fprintf(stderr, "read succeeded with a gap in its blocks\n");
        std::abort();
    }
    const unsigned last = lastBytes.rbegin()->first;
    for (const auto& [block, bytes] : lastBytes) {
        if ((block < last && bytes != size) || (block == last && bytes >= size)) {
            std::fprintf(stderr, "read succeeded with block %u of %u bytes (block size %u)\n",
                         block, bytes, size);
            std::abort();
        }
    }
    const std::uint64_t end =
        std::uint64_t{base} + std::uint64_t{last - 1} * size + lastBytes[last];
    const std::uint64_t expected = std::max<std::uint64_t>(end, prefill.size());
    if (target.Size() != expected) {
        std::fprintf(stderr, "read succeeded with %u bytes in the target, %llu expected\n",
                     target.Size(), static_cast<unsigned long long>(expected));
        std::abort();
    }
    if (base != 0 && std::memcmp(target.Memory(), prefill.data(), base) != 0) {
        std::fprintf(stderr, "read changed the target before its start\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const bool put = flags & 1;
    const unsigned requested = kBlockSizes[(flags >> 1) & 3];
    const unsigned retries = kRetries[(flags >> 3) & 3];
    const bool offsetStart = flags & 0x20;
    const unsigned sourceLength = static_cast<unsigned>(data[1] << 8 | data[2]) % 20000;

    std::vector<Datagram> script;
    std::size_t at = 3;
    std::size_t total = 0;
    while (at + 2 <= size && script.size() < kMaxDatagrams) {
        Datagram d;
        d.stranger = data[at] & 0x80;
        std::size_t length = static_cast<std::size_t>((data[at] & 0x7F) << 8 | data[at + 1]);
        at += 2;
        length = std::min(length, size - at);
        if (total + length > kMaxScriptBytes) {
            break;
        }
        d.bytes.assign(data + at, data + at + length);
        at += length;
        total += length;
        script.push_back(std::move(d));
    }

    Peers& peers = ThePeers();
    Drain(peers.server);
    Drain(peers.stranger);

    ScriptedClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(PortOf(peers.server));
    client.SetTimeout(0);
    client.SetRetries(retries);
    client.SetBlockSize(requested);
    client.script = &script;

    try {
        if (put) {
            GMemoryStream source;
            std::vector<std::uint8_t> bytes(sourceLength);
            for (unsigned i = 0; i < sourceLength; ++i) {
                bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
            }
            if (!bytes.empty()) {
                source.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            }
            source.SetPosition(offsetStart ? std::min(5u, sourceLength) : 0);
            client.Put(source, "j_set");
        } else {
            GMemoryStream target;
            std::vector<std::uint8_t> prefill;
            if (offsetStart) {
                prefill.assign(9, 0xEE);
                target.Write(prefill.data(), static_cast<std::uint32_t>(prefill.size()));
                target.SetPosition(5);
            }
            const std::uint32_t base = target.Position();
            client.Get("getreg?page=3;reg=122;", target);
            CheckRead(client, target, base, prefill);
        }
    } catch (const GException&) {
        // A refused transfer is a result, not a fault.
    }
    return 0;
}
