/*
 * Answers TFTP read requests on a thread of its own, one after the other: each takes the next
 * scripted reply and is served from a new socket connected to the client. A transfer enters the
 * shared list under the mutex only when it has ended, and the test then refers to it by its index
 * there. Call WaitServed before SendStale or CloseTransfer, since an index not yet in the list
 * makes at() throw std::out_of_range.
 */
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/Loopback.h"

namespace {

// Long enough never to race the client, short enough to end a broken test.
constexpr int kPatienceMs = 5000;
// Bounds how long the idle thread takes to notice stop_, and so how long the destructor waits for
// it.
constexpr int kSliceMs = 20;

bool Readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, timeoutMs) > 0;
}

// Takes one datagram, or gives an empty vector on an error. The buffer is larger than the largest
// UDP payload, so no datagram is cut short.
LoopbackPeer::Bytes Receive(int fd) {
    LoopbackPeer::Bytes packet(70000);
    const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
}

// The text fields of a request: file name, mode, then option name/value pairs.
std::vector<std::string> Fields(const LoopbackPeer::Bytes& request) {
    std::vector<std::string> fields;
    std::string field;
    // Starts behind the two opcode bytes. The bytes 0 1 'f' 0 'o' 'c' 't' 'e' 't' 0 give {"f",
    // "octet"}; a last field without its closing zero is dropped.
    for (std::size_t i = 2; i < request.size(); ++i) {
        if (request[i] == 0) {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(static_cast<char>(request[i]));
        }
    }
    return fields;
}

}  // namespace

LoopbackPeer::LoopbackPeer(std::vector<Bytes> replies, unsigned cutAfterBlock)
    : replies_(std::move(replies)), cutAfterBlock_(cutAfterBlock) {
    listen_ = BoundLoopbackSocket();
    witness_ = BoundLoopbackSocket();
    port_ = PortOf(listen_);
    // Started last, because Run uses the listening socket at once.
    thread_ = std::thread([this] { Run(); });
}

LoopbackPeer::~LoopbackPeer() {
    // A transfer under way sees the flag before its next block. After the join no other thread of
    // this object touches transfers_, so the loop below needs no lock.
    stop_ = true;
    thread_.join();
    for (Transfer& t : transfers_) {
        if (t.socket >= 0) {
            close(t.socket);
        }
    }
    close(listen_);
    close(witness_);
}

bool LoopbackPeer::WaitServed(std::size_t count) {
    std::unique_lock lock(mutex_);
    return served_.wait_for(lock, std::chrono::milliseconds(kPatienceMs),
                            [&] { return transfers_.size() >= count; });
}

std::vector<std::string> LoopbackPeer::Names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Transfer& t : transfers_) {
        names.push_back(t.name);
    }
    return names;
}

void LoopbackPeer::SendStale(std::size_t transfer, const Bytes& datagram, int count) {
    std::lock_guard lock(mutex_);
    const Transfer& t = transfers_.at(transfer);
    // On one CPU loopback delivers in order, so once the witness datagram has
    // arrived, every stale one sent before it is queued at the client.
    cpu_set_t previous;
    // The caller's CPU set is saved here and put back after the sends, so the pinning does not
    // outlast them.
    pthread_getaffinity_np(pthread_self(), sizeof previous, &previous);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(sched_getcpu()), &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    for (int i = 0; i < count; ++i) {
        sendto(t.socket, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&t.client), sizeof t.client);
    }
    const sockaddr_in witness = LoopbackAddress(PortOf(witness_));
    const std::uint8_t ping = 1;
    // The socket is connected to the client, but an explicit address overrides that for one
    // datagram. Stale data and ping thus leave through the same socket, one behind the other.
    sendto(t.socket, &ping, 1, 0, reinterpret_cast<const sockaddr*>(&witness), sizeof witness);
    pthread_setaffinity_np(pthread_self(), sizeof previous, &previous);
    if (!Readable(witness_, kPatienceMs)) {
        throw std::runtime_error("stale datagrams were not delivered");
    }
    Receive(witness_);
}

void LoopbackPeer::CloseTransfer(std::size_t transfer) {
    std::lock_guard lock(mutex_);
    Transfer& t = transfers_.at(transfer);
    close(t.socket);
    // Keeps the destructor from closing this number again, when it may already belong to another
    // descriptor.
    t.socket = -1;
}

void LoopbackPeer::Run() {
    std::size_t next = 0;
    while (!stop_) {
        if (!Readable(listen_, kSliceMs)) {
            continue;
        }
        sockaddr_in client{};
        socklen_t length = sizeof client;
        Bytes request(70000);
        const ssize_t n = recvfrom(listen_, request.data(), request.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &length);
        // Only opcode 1, a read request, is served. Requests that come after the last reply was
        // used get no answer.
        if (n < 2 || request[1] != 1 || next >= replies_.size()) {
            continue;
        }
        request.resize(static_cast<std::size_t>(n));
        Serve(request, client, replies_[next++]);
    }
}

void LoopbackPeer::Serve(const Bytes& request, const sockaddr_in& client, const Bytes& reply) {
    const std::vector<std::string> fields = Fields(request);
    std::size_t blockSize = 512;
    // Fields 0 and 1 are file name and mode, so option pairs start at 2: {"f", "octet", "blksize",
    // "1024"} sets 1024. Without the option the TFTP default of 512 stays.
    for (std::size_t i = 2; i + 1 < fields.size(); i += 2) {
        if (fields[i] == "blksize") {
            blockSize = std::stoul(fields[i + 1]);
        }
    }
    Transfer t;
    t.name = fields.empty() ? std::string() : fields[0];
    t.socket = BoundLoopbackSocket();
    t.client = client;
    connect(t.socket, reinterpret_cast<const sockaddr*>(&client), sizeof client);

    Bytes oack = {0, 6};
    for (const std::string& s : {std::string("blksize"), std::to_string(blockSize)}) {
        oack.insert(oack.end(), s.begin(), s.end());
        oack.push_back(0);
    }
    send(t.socket, oack.data(), oack.size(), 0);
    if (Readable(t.socket, kPatienceMs)) {
        Receive(t.socket);  // acknowledgement of block 0
    }
    std::size_t offset = 0;
    // Blocks count from 1, and a cutAfterBlock_ of 0 means no cut.
    for (unsigned block = 1; !stop_ && (cutAfterBlock_ == 0 || block <= cutAfterBlock_); ++block) {
        // TFTP ends with a block shorter than the block size, even an empty one: 1024 bytes at 512
        // go out as 512, 512 and 0.
        const std::size_t count = std::min(blockSize, reply.size() - offset);
        Bytes data = {0, 3, static_cast<std::uint8_t>(block >> 8),
                      static_cast<std::uint8_t>(block)};
        data.insert(data.end(), reply.begin() + static_cast<std::ptrdiff_t>(offset),
                    reply.begin() + static_cast<std::ptrdiff_t>(offset + count));
        send(t.socket, data.data(), data.size(), 0);
        // Whatever arrives counts as the acknowledgement. After kPatienceMs of silence the loop
        // goes on, and no block is sent twice.
        if (Readable(t.socket, kPatienceMs)) {
            Receive(t.socket);
        }
        offset += count;
        if (count < blockSize) {
            break;
        }
    }
    {
        // Added at the end, also for a cut transfer, so that the list size WaitServed waits for
        // counts ended transfers. The lock is released before the waiters are woken.
        std::lock_guard lock(mutex_);
        transfers_.push_back(t);
    }
    served_.notify_all();
}
