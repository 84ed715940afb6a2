#include "net/GIdUDPBase.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "foundation/GException.h"

#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51  // Linux 6.3; older kernels refuse it
#endif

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

// Room for the one control message asked for: the datagram's destination.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(sockaddr_in));

// Datagrams dropped one by one before a fresh socket is the quicker way.
constexpr unsigned kDropLimit = 64;

// Waits this long or longer are left to the kernel (a receive time-out on the
// socket), which saves a readiness call per receive; the kernel counts them in
// clock ticks, so the few milliseconds of rounding do not matter for them.
// Shorter waits are measured exactly by a readiness wait.
constexpr long kKernelTimedMicroseconds = 50000;

bool IsZero(timeval t) {
    return t.tv_sec == 0 && t.tv_usec == 0;
}

bool KernelTimed(timeval t) {
    return t.tv_sec > 0 || t.tv_usec >= kKernelTimedMicroseconds;
}

timeval Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return {0, 0};
    }
    return {static_cast<time_t>(left.count() / 1000000),
            static_cast<suseconds_t>(left.count() % 1000000)};
}

std::chrono::steady_clock::time_point Deadline(timeval t) {
    return std::chrono::steady_clock::now() + std::chrono::seconds(t.tv_sec) +
           std::chrono::microseconds(t.tv_usec);
}

}  // namespace

GIdUDPBase::GIdUDPBase() : workBuffer_(kWorkBufferSize) {}

int GIdUDPBase::CreateSocket() {
    kernelTimeoutSet_ = false;
    bound_ = false;
    queueEmpty_ = true;
    portNamed_ = false;
    rangeSet_ = false;
    filterPort_ = 0;
    destinationsReported_ = false;
    return GIdDatagram::CreateSocket();
}

void GIdUDPBase::Broadcast(const void* data, unsigned length, unsigned short port) {
    int on = 1;
    if (setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        RaiseKind(ErrorKind::Broadcast);
    }
    GIdAddress destination(port);
    const ssize_t sent =
        sendto(handle_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
               sizeof destination);
    bound_ = true;
    queueEmpty_ = false;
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
int GIdUDPBase::WaitToSend(timeval timeout) {
    WaitReady(true, timeout);
    return MSG_NOSIGNAL;
}

unsigned GIdUDPBase::SendBufferTo(const GIdAddress& destination, const void* data, unsigned length,
                                  timeval timeout) {
    const int flags = ReadyToSend(timeout);
    const ssize_t sent =
        sendto(handle_, data, length, flags, reinterpret_cast<const sockaddr*>(&destination),
               sizeof destination);
    bound_ = true;
    queueEmpty_ = false;
    return CheckSent(sent, length, flags);
}

unsigned GIdUDPBase::SendBuffer(const void* data, unsigned length, timeval timeout) {
    const int flags = ReadyToSend(timeout);
    return CheckSent(send(handle_, data, length, flags), length, flags);
}

void GIdUDPBase::ChangeKernelTimeout(timeval timeout) {
    if (setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        kernelTimeoutSet_ = false;
        RaiseSocketError("select failed");
    }
    kernelTimeout_ = timeout;
    kernelTimeoutSet_ = true;
}

ssize_t GIdUDPBase::ReceiveDatagram(void* buffer, unsigned size, sockaddr_in* from, int flags) {
    stale_ = false;
    if (filterPort_ == 0) {
        socklen_t length = sizeof(sockaddr_in);
        return recvfrom(handle_, buffer, size, flags, reinterpret_cast<sockaddr*>(from),
                        from != nullptr ? &length : nullptr);
    }
    iovec data{buffer, size};
    alignas(cmsghdr) unsigned char control[kControlSize];
    msghdr message{from,    from != nullptr ? socklen_t{sizeof(sockaddr_in)} : socklen_t{0},
                   &data,   1,
                   control, kControlSize,
                   0};
    const ssize_t received = recvmsg(handle_, &message, flags);
    // The destination is the only message the socket was asked for.
    const cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (received >= 0 && c != nullptr && c->cmsg_level == IPPROTO_IP &&
        c->cmsg_type == IP_ORIGDSTADDR && c->cmsg_len >= CMSG_LEN(sizeof(sockaddr_in))) {
        std::uint16_t port;
        std::memcpy(&port, CMSG_DATA(c) + offsetof(sockaddr_in, sin_port), sizeof port);
        stale_ = ntohs(port) != filterPort_;
        if (stale_ && rangeOption_ == RangeOption::Works) {
            rangeOption_ = RangeOption::Unchecked;  // look at the next port again
        }
    }
    return received;
}

ssize_t GIdUDPBase::ReceiveOneOf(void* buffer, unsigned size, sockaddr_in* from, timeval timeout) {
    if (handle_ == kInvalidSocket) {
        RaiseError("invalid socket", 0);
    }
    if (IsZero(timeout)) {
        const ssize_t received = ReceiveDatagram(buffer, size, from, MSG_TRUNC | MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Without a port nothing can arrive until the next send.
            queueEmpty_ = !bound_;
            RaiseKind(ErrorKind::Timeout);
        }
        queueEmpty_ = false;
        return received;
    }
    if (!KernelTimed(timeout)) {
        WaitReady(false, timeout);
        queueEmpty_ = false;
        return ReceiveDatagram(buffer, size, from, MSG_TRUNC | MSG_DONTWAIT);
    }
    // One blocking call instead of a readiness wait and a receive.
    SetKernelTimeout(timeout);
    ssize_t received = ReceiveDatagram(buffer, size, from, MSG_TRUNC);
    if (received < 0 && errno == EINTR) {
        // A signal is no failure of the socket: wait for the rest of the time.
        const auto deadline = Deadline(timeout);
        while (received < 0 && errno == EINTR) {
            const timeval left = Remaining(deadline);
            if (IsZero(left)) {
                RaiseKind(ErrorKind::Timeout);
            }
            SetKernelTimeout(left);
            received = ReceiveDatagram(buffer, size, from, MSG_TRUNC);
        }
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        RaiseKind(ErrorKind::Timeout);
    }
    queueEmpty_ = false;
    return received;
}

// Datagrams queued for a port given up earlier are read and dropped; the wait
// goes on for what is left of the time-out.
ssize_t GIdUDPBase::ReceiveOne(void* buffer, unsigned size, sockaddr_in* from, timeval timeout) {
    ssize_t received = ReceiveOneOf(buffer, size, from, timeout);
    if (received < 0 || !stale_) {
        return received;
    }
    const auto deadline = Deadline(timeout);
    // Bounded by the time-out, and by the queue: nothing reaches a given up port.
    while (received >= 0 && stale_) {
        received = ReceiveOneOf(buffer, size, from, Remaining(deadline));
    }
    return received;
}

unsigned GIdUDPBase::ReceiveBufferFrom(void* buffer, unsigned size, GIdAddress& from,
                                       timeval timeout) {
    return CheckReceived(ReceiveOne(buffer, size, &from, timeout), size);
}

unsigned GIdUDPBase::ReceiveBuffer(void* buffer, unsigned size, timeval timeout) {
    return CheckReceived(ReceiveOne(buffer, size, nullptr, timeout), size);
}

unsigned GIdUDPBase::ReceiveBufferFromPeer(void* buffer, unsigned size, const GIdAddress& peer,
                                           timeval timeout) {
    GIdAddress from;
    return ReceiveFromOnly(buffer, size, peer, true, from, timeout);
}

unsigned GIdUDPBase::ReceiveBufferFromHost(void* buffer, unsigned size, const GIdAddress& host,
                                           GIdAddress& from, timeval timeout) {
    return ReceiveFromOnly(buffer, size, host, false, from, timeout);
}

unsigned GIdUDPBase::ReceiveFromOnly(void* buffer, unsigned size, const GIdAddress& expected,
                                     bool samePort, GIdAddress& from, timeval timeout) {
    ssize_t received = ReceiveOneOf(buffer, size, &from, timeout);
    // A datagram queued for a port given up earlier is dropped unseen; one
    // from elsewhere is shown to OnStranger. Either way the wait goes on.
    const auto unwanted = [&] {
        if (received < 0) {
            return false;
        }
        if (stale_) {
            return true;
        }
        if (from.sin_addr.s_addr == expected.sin_addr.s_addr &&
            (!samePort || from.sin_port == expected.sin_port)) {
            return false;
        }
        OnStranger(from, static_cast<const unsigned char*>(buffer),
                   std::min(static_cast<unsigned>(received), size));
        return true;
    };
    if (unwanted()) {
        // The wait goes on for what is left of the time-out.
        const auto deadline = Deadline(timeout);
        do {
            received = ReceiveOneOf(buffer, size, &from, Remaining(deadline));
        } while (unwanted());
    }
    return CheckReceived(received, size);
}

void GIdUDPBase::OnStranger(const GIdAddress&, const unsigned char*, unsigned) {}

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
    bound_ = true;
    queueEmpty_ = false;
}

void GIdUDPBase::ReleaseLocalPort() {
    filterPort_ = 0;
    if (handle_ == kInvalidSocket || !bound_) {
        return;
    }
    if (portNamed_) {
        Reset();  // a port named in bind stays with its socket
        return;
    }
    // Dissolving the association of a socket that was never bound explicitly
    // also unbinds it from its port.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (connect(handle_, &none, sizeof none) != 0) {
        Reset();
        return;
    }
    bound_ = false;
    queueEmpty_ = false;
}

std::uint16_t GIdUDPBase::BindAnyPort() {
    if (handle_ == kInvalidSocket) {
        RaiseError("invalid socket", 0);
    }
    // Bound without naming a port, the socket gives it up again on
    // ReleaseLocalPort as if the kernel had bound it on a send.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        RaiseSocketError("bind failed");
    }
    bound_ = true;
    sockaddr_in local;
    socklen_t length = sizeof local;
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        RaiseSocketError("getsockname failed");
    }
    return ntohs(local.sin_port);
}

bool GIdUDPBase::BindPort(std::uint16_t port) {
    if (handle_ == kInvalidSocket) {
        RaiseError("invalid socket", 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EADDRINUSE || errno == EACCES) {
            return false;
        }
        RaiseSocketError("bind failed");
    }
    bound_ = true;
    portNamed_ = true;
    return true;
}

namespace {

// The ephemeral range of the socket's network namespace; false when unreadable.
bool ReadEphemeralRange(unsigned& low, unsigned& high) {
    low = high = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) {
            low = high = 0;
        }
        std::fclose(f);
    }
    return low != 0 && high >= low && high <= 65535;
}

}  // namespace

bool GIdUDPBase::RefillDraws() {
    if (!draws_) {
        draws_ = std::make_unique<std::uint32_t[]>(kDraws);
    }
    // A signal may cut a long fill short; what came stays and the rest follows.
    auto* bytes = reinterpret_cast<unsigned char*>(draws_.get());
    std::size_t have = 0;
    for (int attempt = 0; attempt < 8 && have < kDraws * sizeof(std::uint32_t); ++attempt) {
        const ssize_t got = getrandom(bytes + have, kDraws * sizeof(std::uint32_t) - have, 0);
        if (got < 0 && errno != EINTR) {
            return false;
        }
        have += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (have < kDraws * sizeof(std::uint32_t)) {
        return false;
    }
    drawNext_ = 0;
    return true;
}

bool GIdUDPBase::ReadRange() {
    unsigned low = 0;
    unsigned high = 0;
    if (!ReadEphemeralRange(low, high)) {
        return false;
    }
    rangeLow_ = low;
    rangeSpan_ = high - low + 1;
    return true;
}

GIdUDPBase::RangeBind GIdUDPBase::BindThroughRange(std::uint16_t port) {
    if (handle_ == kInvalidSocket) {
        RaiseError("invalid socket", 0);
    }
    const std::uint32_t range = port | (std::uint32_t{port} << 16);
    if (setsockopt(handle_, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) {
        if (errno == ENOPROTOOPT || errno == EINVAL) {
            rangeOption_ = RangeOption::Missing;
            return RangeBind::Unsupported;
        }
        RaiseSocketError("setsockopt failed");
    }
    rangeSet_ = true;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(handle_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        if (errno == EADDRINUSE) {
            return RangeBind::Taken;  // held by another socket
        }
        RaiseSocketError("bind failed");
    }
    bound_ = true;
    if (rangeOption_ == RangeOption::Works) {
        return RangeBind::Bound;
    }
    // Outside the namespace's ephemeral range the kernel ignores the socket's
    // range and chooses freely, so the first port, and the first after a
    // datagram came for another port, is looked at.
    const std::uint16_t bound = LocalAddress().Port();
    if (bound == port) {
        rangeOption_ = RangeOption::Works;
        return RangeBind::Bound;
    }
    ReleaseLocalPort();
    unsigned low = 0;
    unsigned high = 0;
    if (ReadEphemeralRange(low, high) && (port < low || port > high)) {
        rangeLow_ = 0;  // the range changed: draw from the new one
        return RangeBind::Taken;
    }
    rangeOption_ = RangeOption::Missing;
    return RangeBind::Unsupported;
}

void GIdUDPBase::ClearPortRange() {
    if (!rangeSet_ || handle_ == kInvalidSocket) {
        return;
    }
    const std::uint32_t none = 0;
    if (setsockopt(handle_, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &none, sizeof none) != 0) {
        Reset();  // a new socket has no range
        return;
    }
    rangeSet_ = false;
}

std::uint16_t GIdUDPBase::DrawEphemeralPort() {
    // Read at each draw: draws are rare, and the range may be changed at any time.
    unsigned low = 0;
    unsigned high = 0;
    if (!ReadEphemeralRange(low, high)) {
        return 0;
    }
    std::uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return 0;
    }
    return static_cast<std::uint16_t>(low + random % (high - low + 1));
}

void GIdUDPBase::ReportDestinations() {
    int on = 1;
    if (setsockopt(handle_, IPPROTO_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0) {
        RaiseSocketError("setsockopt failed");
    }
    destinationsReported_ = true;
}

void GIdUDPBase::DropQueued() {
    if (handle_ == kInvalidSocket) {
        Reset();
        return;
    }
    if (DiscardQueued(kDropLimit) == kDropLimit && !queueEmpty_) {
        Reset();  // a new socket holds nothing
    }
}

unsigned GIdUDPBase::DiscardQueued(unsigned limit) {
    if (handle_ == kInvalidSocket || queueEmpty_) {
        return 0;
    }
    // Errors the kernel reports for earlier sends are dropped as well.
    unsigned dropped = 0;
    while (dropped < limit) {
        unsigned char byte;
        if (recv(handle_, &byte, 1, MSG_TRUNC | MSG_DONTWAIT) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Without a port nothing can arrive until the next send.
            queueEmpty_ = !bound_;
            break;
        }
        ++dropped;
    }
    return dropped;
}

GIdAddress GIdUDPBase::LocalAddress() const {
    GIdAddress address;
    socklen_t length = sizeof(sockaddr_in);
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        RaiseSocketError("getsockname failed");
    }
    return address;
}
