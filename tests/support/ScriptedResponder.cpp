/*
 * Runs a UDP responder on a background thread that records each datagram it receives and answers
 * it with the current script. The constructor opens the socket and an eventfd before starting the
 * thread, which polls both. The test thread shares the script and the received list with it under
 * one mutex, and a condition variable announces arrivals.
 */
#include "tests/support/ScriptedResponder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/NetLab.h"

namespace lab {

ScriptedResponder::ScriptedResponder(const std::string& ns) {
    RunIn(ns, [this] {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(69);
        if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            throw std::runtime_error("responder cannot bind port 69");
        }
    });
    // Both descriptors must exist before the thread starts, since Serve polls them at once.
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
}

ScriptedResponder::~ScriptedResponder() {
    std::uint64_t one = 1;
    // Makes the eventfd readable, which ends the poll in Serve; without it join would block
    // forever, as that poll has no timeout.
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
    close(socket_);
}

void ScriptedResponder::SetScript(std::vector<Bytes> replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(replies);
}

std::vector<Bytes> ScriptedResponder::WaitForReceived(std::size_t count,
                                                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On timeout this still returns what has arrived, so callers must check the size.
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
}

void ScriptedResponder::Serve() {
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) {
            return;
        }
        Bytes datagram(2048);
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(socket_, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            continue;
        }
        datagram.resize(static_cast<std::size_t>(n));
        std::vector<Bytes> replies;
        {
            // Copying the script under the lock lets the sends run without it; a later SetScript
            // affects only later datagrams.
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(datagram);
            replies = script_;
        }
        changed_.notify_all();
        for (const Bytes& reply : replies) {
            sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   sizeof from);
        }
    }
}

}  // namespace lab
