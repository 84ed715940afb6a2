#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string_view>

#include "net/GIdBase.h"

// Owns one socket handle and waits for it to become ready.
class GIdComponent : public GIdBase {
public:
    enum class ErrorKind { Broadcast = 0, Timeout = 1, ClosedGracefully = 2, Other = 3 };

    static constexpr int kInvalidSocket = -1;

    GIdComponent() = default;
    ~GIdComponent() override;

    // Shuts the socket down, closes it and forgets the handle; errors are ignored.
    void CloseSocket();
    // Replaces the socket with a new one.
    virtual void Reset();
    virtual int CreateSocket() = 0;
    // Waits until the socket is readable (or writable); a zero time-out means
    // it must be ready at once. Throws GIdETimeout when the time runs out.
    virtual timeval WaitReady(bool forWrite, timeval timeout);

    int Handle() const { return handle_; }

    [[noreturn]] static void RaiseSocketError(std::string_view text);
    [[noreturn]] static void RaiseError(std::string_view text, std::int32_t code);
    [[noreturn]] static void RaiseKind(ErrorKind kind, std::string_view text = {});

protected:
    int handle_ = kInvalidSocket;
};
