/*
 * Plays the server side of TFTP transfers from prepared steps while a client runs against it.
 * Start hands the scripts to a thread, which takes one request per script from the listening
 * socket, opens a new socket for that transfer and works through the steps. Finish stops and joins
 * the thread, drains what is still queued and returns the record. The sockets, client addresses
 * and transfers share one index and are touched by the caller only after the join, so they need no
 * lock.
 */
#include "ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/Loopback.h"

namespace {

// Long enough never to race the client, short enough to end a broken test.
constexpr auto kPatience = std::chrono::seconds(10);
// Bounds how long a waiting thread takes to notice stop_, and so how long Finish blocks in the
// join.
constexpr int kSliceMs = 20;

// Appends the low 16 bits, high byte first: 4097 becomes 0x10 0x01, and 65536 would become 0 0.
void PutNumber(ScriptedPeer::Packet& packet, unsigned value) {
    packet.push_back(static_cast<std::uint8_t>(value >> 8));
    packet.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

ScriptedPeer::ScriptedPeer() {
    listen_ = BoundLoopbackSocket();
    stranger_ = BoundLoopbackSocket();
    impostor_ = BoundLoopbackSocketOn(0x7F000002);
    port_ = PortOf(listen_);
}

ScriptedPeer::~ScriptedPeer() {
    // The thread still uses the three sockets, so it has to be joined before they are closed.
    Finish();
    close(listen_);
    close(stranger_);
    close(impostor_);
}

void ScriptedPeer::Start(std::vector<Script> scripts) {
    stop_ = false;
    // Assigning to a std::thread that is still joinable terminates the program, so a second Start
    // needs a Finish before it.
    thread_ = std::thread([this, s = std::move(scripts)]() mutable { Run(std::move(s)); });
}

std::vector<ScriptedPeer::Transfer> ScriptedPeer::Finish() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // Loopback delivers at once: whatever the client sent is queued by now.
    for (std::size_t i = 0; i < transferSockets_.size(); ++i) {
        // The bound ends the drain even if a client keeps sending.
        for (int n = 0; n < 100000; ++n) {
            pollfd entry{transferSockets_[i], POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) {
                break;
            }
            transfers_[i].received.push_back(ReceiveOne(transferSockets_[i], nullptr));
        }
        // Transfer sockets stay open until here, so packets that come after a script's last step
        // are still collected and SendToEarlier can use an older port.
        close(transferSockets_[i]);
    }
    transferSockets_.clear();
    clients_.clear();
    std::vector<Transfer> transfers;
    // The swap empties the record for the next Start; a second Finish, such as the destructor's,
    // returns nothing.
    transfers.swap(transfers_);
    return transfers;
}

bool ScriptedPeer::WaitReadable(int fd) {
    // Looks before it checks for the stop, so nothing already queued is missed.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, kSliceMs) > 0) {
            return true;
        }
        if (stop_ || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

ScriptedPeer::Packet ScriptedPeer::ReceiveOne(int fd, sockaddr_storage* from) {
    // Larger than any UDP datagram, so nothing is cut off. A failed receive and an empty datagram
    // both give an empty packet.
    Packet packet(70000);
    socklen_t length = sizeof(sockaddr_storage);
    const ssize_t n = recvfrom(fd, packet.data(), packet.size(), 0,
                               reinterpret_cast<sockaddr*>(from), from ? &length : nullptr);
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return packet;
}

void ScriptedPeer::Run(std::vector<Script> scripts) {
    for (Script& script : scripts) {
        if (!WaitReadable(listen_)) {
            return;
        }
        sockaddr_storage client{};
        Transfer transfer;
        transfer.request = ReceiveOne(listen_, &client);
        const int fd = BoundLoopbackSocket();
        transferSockets_.push_back(fd);
        clients_.push_back(client);
        transfers_.push_back(std::move(transfer));
        // The reference holds for the whole script, because transfers_ grows again only at the
        // next request.
        Transfer& current = transfers_.back();
        for (const Step& step : script) {
            if (stop_) {
                return;
            }
            switch (step.kind) {
                case Step::Kind::Send:
                case Step::Kind::SendFromStranger:
                case Step::Kind::SendFromImpostor:
                    sendto(step.kind == Step::Kind::Send               ? fd
                           : step.kind == Step::Kind::SendFromStranger ? stranger_
                                                                       : impostor_,
                           step.bytes.data(), step.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&client), sizeof(sockaddr_in));
                    break;
                case Step::Kind::SendToEarlier:
                    // The first transfer has no predecessor, and 1 - 2 would wrap around. With two
                    // clients the index is 0.
                    if (clients_.size() >= 2) {
                        const std::size_t earlier = clients_.size() - 2;
                        sendto(transferSockets_[earlier], step.bytes.data(), step.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&clients_[earlier]),
                               sizeof(sockaddr_in));
                    }
                    break;
                case Step::Kind::Await:
                    if (!WaitReadable(fd)) {
                        // Leaves the whole run, not just this script, so later scripts go
                        // unserved.
                        return;
                    }
                    current.received.push_back(ReceiveOne(fd, nullptr));
                    break;
            }
        }
    }
}

ScriptedPeer::Packet ScriptedPeer::Data(unsigned block, const std::string& bytes) {
    // Data is opcode 3, the block number in two bytes, then the payload: block 2 with "ab" is 0 3
    // 0 2 'a' 'b'.
    Packet packet{0, 3};
    PutNumber(packet, block);
    packet.insert(packet.end(), bytes.begin(), bytes.end());
    return packet;
}

ScriptedPeer::Packet ScriptedPeer::Data(unsigned block, std::size_t count, std::uint8_t fill) {
    return Data(block, std::string(count, static_cast<char>(fill)));
}

ScriptedPeer::Packet ScriptedPeer::Ack(unsigned block) {
    Packet packet{0, 4};
    PutNumber(packet, block);
    return packet;
}

ScriptedPeer::Packet ScriptedPeer::OptionAck(const std::string& name, const std::string& value) {
    Packet packet{0, 6};
    packet.insert(packet.end(), name.begin(), name.end());
    packet.push_back(0);
    packet.insert(packet.end(), value.begin(), value.end());
    packet.push_back(0);
    return packet;
}

ScriptedPeer::Packet ScriptedPeer::Error(unsigned code, const std::string& text) {
    Packet packet{0, 5};
    PutNumber(packet, code);
    packet.insert(packet.end(), text.begin(), text.end());
    packet.push_back(0);
    return packet;
}

ScriptedPeer::Packet ScriptedPeer::Raw(const std::string& bytes) {
    return Packet(bytes.begin(), bytes.end());
}
