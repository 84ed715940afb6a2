/*
 * Gives a tree of exceptions that carry a bounded text and an error number and can all be caught
 * as std::exception. A throw site picks the class, whose constructor hands the text down the chain
 * to GException; a handler gets it back through what() and ErrorCode(). The derived classes add no
 * data and differ in type alone, so a handler for a derived class must stand before one for its
 * base.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

// Value-type exceptions of the library. The text lives inside the object, so
// constructing, copying and throwing never allocate.
class GException : public std::exception {
public:
    // Longest text kept, in bytes; the rest is cut off without notice. The buffer has one byte
    // more for the terminating zero.
    static constexpr std::size_t kMaxText = 254;

    explicit GException(std::int32_t code) noexcept;
    // A null pointer is accepted and leaves what() an empty string.
    explicit GException(const char* text) noexcept;
    explicit GException(std::string_view text) noexcept;
    GException(std::int32_t code, const char* text) noexcept;
    GException(std::int32_t code, std::string_view text) noexcept;
    ~GException() override = default;

    const char* what() const noexcept override { return text_; }
    // Kept for diagnosis: the failed call's error number, 0 otherwise.
    std::int32_t ErrorCode() const noexcept { return code_; }

private:
    void SetText(std::string_view text) noexcept;

    // Zero-filled, so what() returns a terminated string even when a constructor sets no text.
    char text_[kMaxText + 1] = {};
    std::int32_t code_ = 0;
};

// Groups the stream exceptions; never raised by itself.
class EStreamException : public GException {
public:
    using GException::GException;
};

class EStreamSome : public EStreamException {
public:
    explicit EStreamSome(std::string_view text) noexcept : EStreamException(text) {}
};

class EStreamNoMemory : public EStreamException {
public:
    explicit EStreamNoMemory(std::string_view text) noexcept : EStreamException(text) {}
};

class EKSException : public GException {
public:
    explicit EKSException(std::string_view text) noexcept : GException(text) {}
};

class EKSParameterOutOfRange : public EKSException {
public:
    explicit EKSParameterOutOfRange(std::string_view text) noexcept : EKSException(text) {}
};

class EKSParameterUnknown : public EKSException {
public:
    // what() is empty here, which leaves a handler just the type to go by.
    EKSParameterUnknown() noexcept : EKSException(std::string_view{}) {}
    explicit EKSParameterUnknown(std::string_view text) noexcept : EKSException(text) {}
};

class EKSCameraUnknown : public EKSException {
public:
    explicit EKSCameraUnknown(std::string_view text) noexcept : EKSException(text) {}
};

class EKSNotSupported : public EKSException {
public:
    explicit EKSNotSupported(std::string_view text) noexcept : EKSException(text) {}
};

class GIdException : public GException {
public:
    // Text comes first and the code is optional here, the reverse of GException's order.
    explicit GIdException(std::string_view text, std::int32_t code = 0) noexcept
        : GException(code, text) {}
};

class GIdETimeout : public GIdException {
public:
    GIdETimeout() noexcept : GIdException("timeout") {}
};

// Both record the socket layer's last error (errno) at construction.
class GIdEBroadcast : public GIdException {
public:
    explicit GIdEBroadcast(std::string_view text) noexcept;
};

class GIdEClosedGracefully : public GIdException {
public:
    GIdEClosedGracefully() noexcept;
};

class GIdTFTPException : public GIdException {
public:
    explicit GIdTFTPException(std::string_view text) noexcept : GIdException(text) {}
};

// A handler for GIdTFTPException takes this one too if it stands earlier.
class GIdTFTPNoAllPacketsException : public GIdTFTPException {
public:
    explicit GIdTFTPNoAllPacketsException(std::string_view text) noexcept
        : GIdTFTPException(text) {}
};
