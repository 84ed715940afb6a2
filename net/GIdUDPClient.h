#pragma once

#include <sys/time.h>

#include "foundation/GString.h"
#include "net/GIdAddress.h"
#include "net/GIdUDPBase.h"

// A UDP socket aimed at one remote address, with a receive time-out
// (3 seconds unless set).
class GIdUDPClient : public GIdUDPBase {
public:
    GIdUDPClient();

    // Dotted-decimal host; text that does not parse gives 255.255.255.255.
    // A new value replaces the socket.
    void SetHost(const char* host);
    void SetHost(const GString& host);
    // Port in host order; a new value replaces the socket.
    void SetPort(unsigned short port);
    void SetTimeout(unsigned milliseconds);

    GString Host() const { return remote_.ToString(); }
    unsigned short Port() const { return remote_.Port(); }
    timeval Timeout() const { return timeout_; }
    const GIdAddress& RemoteAddress() const { return remote_; }

    unsigned Send(const void* data, unsigned length);
    unsigned ReceiveFrom(void* buffer, unsigned size, GIdAddress& from);
    unsigned Receive(void* buffer, unsigned size);

private:
    GIdAddress remote_;
    timeval timeout_{3, 0};
};
