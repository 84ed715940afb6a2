/*
 * Closes, replaces and waits on one socket, and turns failures into exceptions. Reset closes the
 * old handle before the derived class's CreateSocket opens another. WaitReady returns when the
 * socket call that follows can go ahead, and otherwise throws through the Raise methods, none of
 * which return.
 */
#include "net/GIdComponent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "foundation/GException.h"

GIdComponent::~GIdComponent() {
    CloseSocket();
}

void GIdComponent::CloseSocket() {
    if (handle_ != kInvalidSocket) {
        shutdown(handle_, SHUT_RDWR);
        close(handle_);
    }
    // Forgetting the handle makes a second call do nothing, so the destructor can follow an
    // explicit close without closing a descriptor number since reused elsewhere.
    handle_ = kInvalidSocket;
}

void GIdComponent::Reset() {
    CloseSocket();
    CreateSocket();
}

timeval GIdComponent::WaitReady(bool forWrite, timeval timeout) {
    if (handle_ == kInvalidSocket) {
        RaiseError("invalid socket", 0);
    }
    using Clock = std::chrono::steady_clock;
    const auto wait =
        std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
    // A fixed deadline keeps repeated signals from stretching the wait: interrupted 2 s into a 5 s
    // time-out, the next ppoll gets 3 s.
    const auto deadline = Clock::now() + wait;

    pollfd entry{handle_, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int result;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        // ppoll rejects a negative span with EINVAL. Zero still polls once, so a zero time-out
        // finds a socket that is ready now.
        if (left.count() < 0) {
            left = std::chrono::nanoseconds(0);
        }
        const timespec span{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        result = ppoll(&entry, 1, &span, nullptr);
        // A signal is no failure of the socket: wait for the rest of the time.
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
    if (result < 0) {
        RaiseSocketError("select failed");
    }
    if (result == 0) {
        RaiseKind(ErrorKind::Timeout);
    }
    // A pending socket error counts as ready, as with select; the call that
    // follows reports it.
    const short ready = static_cast<short>((forWrite ? POLLOUT : POLLIN) | POLLERR | POLLHUP);
    if ((entry.revents & ready) == 0) {
        RaiseSocketError("select socket is not in set");
    }
    return timeout;
}

void GIdComponent::RaiseSocketError(std::string_view text) {
    throw GIdException(text, errno);
}

void GIdComponent::RaiseError(std::string_view text, std::int32_t code) {
    throw GIdException(text, code);
}

void GIdComponent::RaiseKind(ErrorKind kind, std::string_view text) {
    switch (kind) {
        case ErrorKind::Broadcast:
            throw GIdEBroadcast("broadcast failed");
        case ErrorKind::Timeout:
            throw GIdETimeout();
        case ErrorKind::ClosedGracefully:
            throw GIdEClosedGracefully();
        default:
            RaiseSocketError(text);
    }
}
