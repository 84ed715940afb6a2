#include "net/GIdUDPBase.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/GException.h"

namespace {

// The kernel tells the real length of a datagram with MSG_TRUNC; one that did
// not fit is an error, never a silently shortened result.
unsigned CheckReceived(ssize_t received, unsigned size) {
    if (received < 0) {
        GIdComponent::RaiseSocketError("ReceiveBuffer failed!");
    }
    if (static_cast<size_t>(received) > size) {
        GIdComponent::RaiseError("ReceiveBuffer failed!", EMSGSIZE);
    }
    if (received == 0) {
        GIdComponent::RaiseKind(GIdComponent::ErrorKind::ClosedGracefully);
    }
    return static_cast<unsigned>(received);
}

unsigned CheckSent(ssize_t sent, unsigned length, int flags) {
    if (sent < 0) {
        // Without a wait, a full send buffer is what the wait would have timed out on.
        if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            GIdComponent::RaiseKind(GIdComponent::ErrorKind::Timeout);
        }
        GIdComponent::RaiseSocketError("SendBufferTo");
    }
    if (static_cast<size_t>(sent) != length) {
        GIdComponent::RaiseSocketError("Send Size Failed");
    }
    return static_cast<unsigned>(sent);
}

}  // namespace

GIdUDPBase::GIdUDPBase() : workBuffer_(kWorkBufferSize) {}

void GIdUDPBase::Broadcast(const void* data, unsigned length, unsigned short port) {
    int on = 1;
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        RaiseKind(ErrorKind::Broadcast);
    }
    GIdAddress destination(port);
    const ssize_t sent =
        sendto(handle_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
               sizeof destination);
    int off = 0;
    if (sent < 0) {
        // Switch the option off again before reporting, so the failure leaves
        // no broadcast permission behind.
        const int error = errno;
        setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
        errno = error;
        RaiseKind(ErrorKind::Broadcast);
    }
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &off, sizeof off) != 0) {
        RaiseKind(ErrorKind::Broadcast);
    }
}

// A datagram socket is writable unless its send buffer is full. With no time
// to wait, a send that must not block tells that as well as a readiness wait
// would, and saves a system call on every packet of a transfer.
int GIdUDPBase::ReadyToSend(timeval timeout) {
    if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
        if (handle_ == kInvalidSocket) {
            RaiseError("invalid socket", 0);
        }
        return MSG_NOSIGNAL | MSG_DONTWAIT;
    }
    WaitReady(true, timeout);
    return MSG_NOSIGNAL;
}

unsigned GIdUDPBase::SendBufferTo(const GIdAddress& destination, const void* data, unsigned length,
                                  timeval timeout) {
    const int flags = ReadyToSend(timeout);
    return CheckSent(sendto(handle_, data, length, flags,
                            reinterpret_cast<const sockaddr*>(&destination), sizeof destination),
                     length, flags);
}

unsigned GIdUDPBase::SendBuffer(const void* data, unsigned length, timeval timeout) {
    const int flags = ReadyToSend(timeout);
    return CheckSent(send(handle_, data, length, flags), length, flags);
}

unsigned GIdUDPBase::ReceiveBufferFrom(void* buffer, unsigned size, GIdAddress& from,
                                       timeval timeout) {
    WaitReady(false, timeout);
    socklen_t addressLength = sizeof(sockaddr_in);
    return CheckReceived(recvfrom(handle_, buffer, size, MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&from), &addressLength),
                         size);
}

unsigned GIdUDPBase::ReceiveBuffer(void* buffer, unsigned size, timeval timeout) {
    WaitReady(false, timeout);
    return CheckReceived(recv(handle_, buffer, size, MSG_TRUNC), size);
}

GString GIdUDPBase::ReceiveString(timeval timeout) {
    workBuffer_.Clear();
    const unsigned received = ReceiveBuffer(workBuffer_.Memory(), workBuffer_.Capacity(), timeout);
    workBuffer_.SetSize(received);
    workBuffer_.SetPosition(workBuffer_.Size());
    const unsigned char zero = 0;
    workBuffer_.Write(&zero, 1);
    return GString(reinterpret_cast<const char*>(workBuffer_.Memory()));
}

void GIdUDPBase::Connect(const GIdAddress& address) {
    if (connect(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
        RaiseSocketError("connect failed!");
    }
}

GIdAddress GIdUDPBase::LocalAddress() const {
    GIdAddress address;
    socklen_t length = sizeof(sockaddr_in);
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        RaiseSocketError("getsockname failed");
    }
    return address;
}
