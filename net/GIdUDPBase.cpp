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

unsigned CheckSent(ssize_t sent, unsigned length) {
    if (sent < 0) {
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

unsigned GIdUDPBase::SendBufferTo(const GIdAddress& destination, const void* data, unsigned length,
                                  timeval timeout) {
    WaitReady(true, timeout);
    return CheckSent(sendto(handle_, data, length, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&destination), sizeof destination),
                     length);
}

unsigned GIdUDPBase::SendBuffer(const void* data, unsigned length, timeval timeout) {
    WaitReady(true, timeout);
    return CheckSent(send(handle_, data, length, MSG_NOSIGNAL), length);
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
