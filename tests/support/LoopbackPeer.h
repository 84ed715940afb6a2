#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scripted TFTP read server on loopback, built on plain sockets only: it
// answers each read request with the next of the given replies and keeps every
// transfer socket open afterwards, so a test can send stale datagrams from a
// finished transfer's address or close it to make the client's socket collect
// an ICMP error.
class LoopbackPeer {
public:
    using Bytes = std::vector<std::uint8_t>;

    // cutAfterBlock > 0: every answer stops after that block, as a camera that
    // goes silent mid-transfer.
    explicit LoopbackPeer(std::vector<Bytes> replies, unsigned cutAfterBlock = 0);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t Port() const { return port_; }
    // Waits (bounded) until count transfers have ended; false when they did not.
    bool WaitServed(std::size_t count);
    // File names of the requests served so far.
    std::vector<std::string> Names();

    // Sends count copies of datagram from the transfer's own socket to the
    // client of that transfer, and returns once they are queued at the client.
    void SendStale(std::size_t transfer, const Bytes& datagram, int count);
    void CloseTransfer(std::size_t transfer);

private:
    struct Transfer {
        std::string name;
        int socket = -1;
        sockaddr_in client{};
    };

    void Run();
    void Serve(const Bytes& request, const sockaddr_in& client, const Bytes& reply);

    int listen_ = -1;
    int witness_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Bytes> replies_;
    unsigned cutAfterBlock_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable served_;
    std::vector<Transfer> transfers_;
    std::thread thread_;
};
