/*
 * Runs a scripted HTTP server on one background thread, so that client code can be tested against
 * real sockets. Run accepts a connection and hands it to Serve, which collects bytes, cuts out
 * request heads and replies as the mode says. Each blocking wait goes through WaitFor, which also
 * watches a wake pipe, so the destructor can stop the thread at any point. The counters and the
 * stored heads are shared with the test's thread under mutex_, and changed_ is notified after each
 * change.
 */
#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// 104857600 bytes, which is exactly 1600 of the 64 KiB chunks that Serve sends.
constexpr std::uint64_t kEndlessBodySize = 100ull << 20;

std::uint16_t BindLoopback(int fd) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then overwrites address with the real
    // one.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    return ntohs(address.sin_port);
}

// Waits until fd has `events` or the wake pipe fires; false on wake or error.
bool WaitFor(int fd, short events, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The wake pipe is checked first, so a stop wins over a ready socket. An error or hang-up
        // on fd counts as ready, and the caller's next recv or send reports it.
        if (n < 0 || fds[1].revents != 0) {
            return false;
        }
        return true;
    }
}

bool SendAll(int fd, const std::string& bytes, int wakeFd) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!WaitFor(fd, POLLOUT, wakeFd)) {
            return false;
        }
        // MSG_DONTWAIT keeps a slow client from blocking the thread where the wake pipe could not
        // reach it, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t n =
            ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Reply reply) : reply_(std::move(reply)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make the server's sockets");
    }
    port_ = BindLoopback(listenFd_);
    if (::listen(listenFd_, 8) != 0) {
        throw std::runtime_error("cannot listen");
    }
    // Started last, because Run uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { Run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    const char stop = 's';
    // Nobody reads this byte, so the pipe stays readable and ends the wait in Serve as well as the
    // one in Run. The descriptors are closed only after the join, while no thread can still use
    // them.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFds_[1], &stop, 1);
    if (thread_.joinable()) {
        thread_.join();
    }
    for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void LoopbackHttpServer::Run() {
    while (WaitFor(listenFd_, POLLIN, wakeFds_[0])) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        {
            std::scoped_lock guard(mutex_);
            ++accepted_;
        }
        changed_.notify_all();
        Serve(fd);
        ::close(fd);
    }
}

void LoopbackHttpServer::Serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        if (!WaitFor(fd, POLLIN, wakeFds_[0])) {
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // This is the only place that counts a client's close; ends that the server brings about
        // leave the count alone.
        if (n <= 0) {  // the client closed or reset the connection
            {
                std::scoped_lock guard(mutex_);
                ++clientCloses_;
            }
            changed_.notify_all();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // One recv may bring half a head or several. For "GET / HTTP/1.1" the blank line is found
        // at 14, so 18 bytes are stored and removed, and the rest waits as the start of the next
        // head.
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            {
                // Recorded before the reply goes out, so a test that has its answer already sees
                // the request counted.
                std::scoped_lock guard(mutex_);
                heads_.push_back(pending.substr(0, end + 4));
            }
            changed_.notify_all();
            pending.erase(0, end + 4);
            switch (reply_.mode) {
                case Mode::Answer: {
                    const std::string response =
                        "HTTP/1.1 " + std::to_string(reply_.status) + " " + reply_.reason +
                        "\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(reply_.body.size()) + "\r\n\r\n" + reply_.body;
                    if (!SendAll(fd, response, wakeFds_[0])) {
                        return;
                    }
                    break;
                }
                // Leaves the switch but not the connection, which stays open until the client
                // closes it or the server stops.
                case Mode::Silent:
                    break;
                case Mode::CloseAtOnce:
                    return;
                case Mode::EndlessBody: {
                    if (!SendAll(fd,
                                 "HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(kEndlessBodySize) + "\r\n\r\n",
                                 wakeFds_[0])) {
                        return;
                    }
                    const std::string chunk(64 * 1024, 'x');
                    for (std::uint64_t sent = 0; sent < kEndlessBodySize; sent += chunk.size()) {
                        if (!SendAll(fd, chunk, wakeFds_[0])) {
                            return;
                        }
                    }
                    return;
                }
            }
        }
        // Complete heads are gone by now, so this limits just the unfinished one.
        if (pending.size() > kMaxHead) {
            return;
        }
    }
}

bool LoopbackHttpServer::WaitForClientCloses(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The count runs from the server's start, so closes that came before this call satisfy it too;
    // false means the limit passed first.
    return changed_.wait_for(lock, limit, [&] { return clientCloses_ >= count; });
}

int LoopbackHttpServer::Accepted() const {
    std::scoped_lock guard(mutex_);
    return accepted_;
}

int LoopbackHttpServer::Requests() const {
    std::scoped_lock guard(mutex_);
    return static_cast<int>(heads_.size());
}

std::vector<std::string> LoopbackHttpServer::RequestHeads() const {
    std::scoped_lock guard(mutex_);
    return heads_;
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("cannot make a socket");
    }
    port_ = BindLoopback(fd_);
}

RefusingPort::~RefusingPort() {
    ::close(fd_);
}
