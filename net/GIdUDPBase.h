#pragma once

#include <sys/time.h>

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
    // One datagram through the work buffer, up to its first zero byte.
    GString ReceiveString(timeval timeout);

    void Connect(const GIdAddress& address);

    GMemoryStream& WorkBuffer() { return workBuffer_; }
    // The address the socket is bound to (port 0 before the first send).
    GIdAddress LocalAddress() const;

private:
    // Waits for writability, or with a zero time-out checks nothing yet; returns the send flags.
    int ReadyToSend(timeval timeout);

    GMemoryStream workBuffer_;
};
