#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// A TFTP server stand-in on loopback that answers each request with a fixed
// script, for the packet sequences a real server will not produce on demand.
// Built on plain sockets only, so it shares nothing with the client under test.
class ScriptedPeer {
public:
    using Packet = std::vector<std::uint8_t>;

    struct Step {
        enum class Kind { Send, SendFromStranger, SendFromImpostor, SendToEarlier, Await };
        Kind kind;
        Packet bytes;
    };
    using Script = std::vector<Step>;

    // One transfer as the peer saw it.
    struct Transfer {
        Packet request;
        std::vector<Packet> received;  // what the client sent to the transfer port
    };

    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Port of the request socket on 127.0.0.1.
    unsigned short Port() const { return port_; }

    // Serves one request per script, in order, on a thread; each request gets
    // a fresh transfer port, as a real server does.
    void Start(std::vector<Script> scripts);
    // Stops the thread and collects everything the client sent.
    std::vector<Transfer> Finish();

    static Step Send(Packet bytes) { return {Step::Kind::Send, std::move(bytes)}; }
    static Step SendFromStranger(Packet bytes) {
        return {Step::Kind::SendFromStranger, std::move(bytes)};
    }
    // From 127.0.0.2, an address the client did not ask.
    static Step SendFromImpostor(Packet bytes) {
        return {Step::Kind::SendFromImpostor, std::move(bytes)};
    }
    // From the previous transfer's port to the previous request's sender: a late answer.
    static Step SendToEarlier(Packet bytes) {
        return {Step::Kind::SendToEarlier, std::move(bytes)};
    }
    // Waits (bounded) for one packet from the client.
    static Step Await() { return {Step::Kind::Await, {}}; }

    static Packet Data(unsigned block, const std::string& bytes);
    static Packet Data(unsigned block, std::size_t count, std::uint8_t fill);
    static Packet Ack(unsigned block);
    static Packet OptionAck(const std::string& name, const std::string& value);
    static Packet Error(unsigned code, const std::string& text);
    static Packet Raw(const std::string& bytes);

private:
    void Run(std::vector<Script> scripts);
    bool WaitReadable(int fd);
    static Packet ReceiveOne(int fd, sockaddr_storage* from);

    int listen_ = -1;
    int stranger_ = -1;
    int impostor_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<int> transferSockets_;
    std::vector<sockaddr_storage> clients_;
    std::vector<Transfer> transfers_;
};
