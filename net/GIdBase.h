#pragma once

// Root of the socket classes. POSIX sockets need no start-up object.
class GIdBase {
public:
    GIdBase() = default;
    GIdBase(const GIdBase&) = delete;
    GIdBase& operator=(const GIdBase&) = delete;
    virtual ~GIdBase() = default;
};
