#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "foundation/GMemoryStream.h"
#include "foundation/GString.h"
#include "net/GIdAddress.h"
#include "net/GIdDatagram.h"

// Blocking datagram sends and receives with per-call time-outs, and a work
// buffer of 16384 bytes. A datagram larger than the buffer given to a receive
// fails with "ReceiveBuffer failed!" instead of being cut.
class GIdUDPBase : public GIdDatagram {
public:
    static constexpr unsigned kWorkBufferSize = 16384;

    GIdUDPBase();

    // One datagram to 255.255.255.255:port; the broadcast option is off again afterwards.
    void Broadcast(const void* data, unsigned length, unsigned short port);
    unsigned SendBufferTo(const GIdAddress& destination, const void* data, unsigned length,
                          timeval timeout);
    unsigned SendBuffer(const void* data, unsigned length, timeval timeout);
    unsigned ReceiveBufferFrom(void* buffer, unsigned size, GIdAddress& from, timeval timeout);
    unsigned ReceiveBuffer(void* buffer, unsigned size, timeval timeout);
    // One datagram from `peer`; datagrams from anywhere else are dropped
    // unread while the time-out runs on.
    unsigned ReceiveBufferFromPeer(void* buffer, unsigned size, const GIdAddress& peer,
                                   timeval timeout);
    // One datagram from any port of `host`'s address, its sender in `from`;
    // datagrams from other addresses are dropped unread while the time-out
    // runs on.
    unsigned ReceiveBufferFromHost(void* buffer, unsigned size, const GIdAddress& host,
                                   GIdAddress& from, timeval timeout);
    // One datagram through the work buffer, up to its first zero byte.
    GString ReceiveString(timeval timeout);

    void Connect(const GIdAddress& address);

    GMemoryStream& WorkBuffer() { return workBuffer_; }
    // The address the socket is bound to (port 0 before the first send).
    GIdAddress LocalAddress() const;

    // Gives up the local port and any peer the socket is connected to: the
    // next send leaves from a new port, and whatever is sent to the old one
    // from now on is never seen. Datagrams that arrived before stay queued.
    void ReleaseLocalPort();
    // Binds a new local port for which `avoid` is false and returns it, so
    // that datagrams still on their way to a recently given up port never
    // reach a new request. The port is drawn here at random from the
    // ephemeral range (random numbers are fetched many draws at a time) and handed to the kernel as
    // the socket's own port range, so an avoided draw costs no system call and the port is known
    // without asking. Where the kernel has no such range, its random choice
    // is taken when it is not avoided, and after a few avoided ones a drawn
    // port is named in the bind. Throws when no such port can be bound.
    // From then until the port is given up, a datagram queued for an earlier
    // port is dropped as it is read, so nothing needs to be drained before a
    // request.
    template <class Avoid>
    std::uint16_t BindFreshPort(Avoid avoid) {
        ReleaseLocalPort();
        if (rangeOption_ != RangeOption::Missing) {
            for (unsigned attempt = 0; attempt < kDrawAttempts; ++attempt) {
                const std::uint16_t port = NextDraw();
                if (port == 0) {
                    break;
                }
                if (avoid(port)) {
                    continue;
                }
                const RangeBind bound = BindThroughRange(port);
                if (bound == RangeBind::Bound) {
                    return FilterForPort(port);
                }
                if (bound == RangeBind::Unsupported) {
                    break;
                }
            }
            ClearPortRange();
        }
        for (unsigned attempt = 0; attempt < kBindAttempts; ++attempt) {
            const std::uint16_t port = BindAnyPort();
            if (!avoid(port)) {
                return FilterForPort(port);
            }
            ReleaseLocalPort();
        }
        for (unsigned attempt = 0; attempt < kDrawAttempts; ++attempt) {
            const std::uint16_t port = DrawEphemeralPort();
            if (port != 0 && !avoid(port) && BindPort(port)) {
                return FilterForPort(port);
            }
        }
        RaiseError("no free local port", EADDRINUSE);
    }
    // Fresh ports as on a kernel without a per-socket port range.
    void UseKernelPortChoice() { rangeOption_ = RangeOption::Missing; }
    // Drops every datagram queued on the socket, without waiting.
    void DropQueued();
    // Drops at most `limit` queued datagrams (or errors the socket holds),
    // without waiting; returns how many.
    unsigned DiscardQueued(unsigned limit);

    int CreateSocket() override;

protected:
    // A datagram ReceiveBufferFromPeer or ReceiveBufferFromHost dropped
    // because it came from elsewhere.
    virtual void OnStranger(const GIdAddress& from, const unsigned char* data, unsigned size);

private:
    static constexpr unsigned kBindAttempts = 16;
    static constexpr unsigned kDrawAttempts = 256;
    enum class RangeOption { Unchecked, Works, Missing };
    enum class RangeBind { Bound, Taken, Unsupported };
    // A random port of the ephemeral range as last read; 0 when the range
    // or the random numbers cannot be had.
    std::uint16_t NextDraw() {
        if ((rangeLow_ == 0 && !ReadRange()) || (drawNext_ == kDraws && !RefillDraws())) {
            return 0;
        }
        return static_cast<std::uint16_t>(rangeLow_ + draws_[drawNext_++] % rangeSpan_);
    }
    bool ReadRange();
    bool RefillDraws();
    // Binds `port` as the socket's one-port range without naming it, so
    // that giving up the association gives up the port as well.
    RangeBind BindThroughRange(std::uint16_t port);
    void ClearPortRange();
    // Binds a free port of the kernel's choice and returns it; throws when it cannot.
    std::uint16_t BindAnyPort();
    // Binds exactly `port`; false when it is taken.
    bool BindPort(std::uint16_t port);
    // A random port of the ephemeral range, 0 when the range cannot be read.
    static std::uint16_t DrawEphemeralPort();
    // Turns on the check of every datagram's destination port.
    std::uint16_t FilterForPort(std::uint16_t port) {
        if (!destinationsReported_) {
            ReportDestinations();
        }
        filterPort_ = port;
        return port;
    }
    void ReportDestinations();
    // recvfrom, or recvmsg with the destination port checked while a port is
    // filtered for; `stale_` tells a datagram sent to an earlier port.
    ssize_t ReceiveDatagram(void* buffer, unsigned size, sockaddr_in* from, int flags);
    // ReceiveOne without the stale datagrams' filter.
    ssize_t ReceiveOneOf(void* buffer, unsigned size, sockaddr_in* from, timeval timeout);
    // Waits for writability, or with a zero time-out checks nothing yet; returns the send flags.
    int ReadyToSend(timeval timeout) {
        if (timeout.tv_sec == 0 && timeout.tv_usec == 0) {
            if (handle_ == kInvalidSocket) {
                RaiseError("invalid socket", 0);
            }
            return MSG_NOSIGNAL | MSG_DONTWAIT;
        }
        return WaitToSend(timeout);
    }
    int WaitToSend(timeval timeout);
    // One datagram or -1 with errno set; a wait that ends empty throws GIdETimeout.
    ssize_t ReceiveOne(void* buffer, unsigned size, sockaddr_in* from, timeval timeout);
    // One datagram from `expected` (its port too when `samePort`) into `from`.
    unsigned ReceiveFromOnly(void* buffer, unsigned size, const GIdAddress& expected, bool samePort,
                             GIdAddress& from, timeval timeout);
    void SetKernelTimeout(timeval timeout) {
        if (!kernelTimeoutSet_ || kernelTimeout_.tv_sec != timeout.tv_sec ||
            kernelTimeout_.tv_usec != timeout.tv_usec) {
            ChangeKernelTimeout(timeout);
        }
    }
    void ChangeKernelTimeout(timeval timeout);

    GMemoryStream workBuffer_;
    // The receive time-out the kernel holds for the socket (SO_RCVTIMEO).
    timeval kernelTimeout_{0, 0};
    bool kernelTimeoutSet_ = false;
    // The socket has a local port.
    bool bound_ = false;
    // The queue was found empty since the port was given up, and without a
    // port nothing can have arrived since.
    bool queueEmpty_ = true;
    // Bound to a port named here: only a new socket gives it up.
    bool portNamed_ = false;
    // The port datagrams must have been sent to (0: any), and whether the
    // socket reports destinations.
    std::uint16_t filterPort_ = 0;
    bool destinationsReported_ = false;
    bool stale_ = false;
    // Whether the kernel takes a port range per socket; checked on the first
    // bind and again after a datagram arrived for another port.
    RangeOption rangeOption_ = RangeOption::Unchecked;
    bool rangeSet_ = false;
    // The ephemeral range as last read (0: to be read), and the random
    // numbers drawn from it.
    unsigned rangeLow_ = 0;
    unsigned rangeSpan_ = 1;
    static constexpr unsigned kDraws = 4096;
    std::unique_ptr<std::uint32_t[]> draws_;
    unsigned drawNext_ = kDraws;
};
