/*
 * Stores an exception's text and error number inside the object; constructors given text go
 * through SetText, which cuts it to the buffer.
 */
#include "foundation/GException.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

GException::GException(std::int32_t code) noexcept : code_(code) {}

GException::GException(const char* text) noexcept {
    if (text != nullptr) {
        SetText(text);
    }
}

GException::GException(std::string_view text) noexcept {
    SetText(text);
}

GException::GException(std::int32_t code, const char* text) noexcept : code_(code) {
    if (text != nullptr) {
        SetText(text);
    }
}

GException::GException(std::int32_t code, std::string_view text) noexcept : code_(code) {
    SetText(text);
}

void GException::SetText(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), kMaxText);
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (n != 0) {
        std::memcpy(text_, text.data(), n);
    }
    text_[n] = '\0';
}

// errno is read here, so no call that might change it may come between the failure and this
// construction.
GIdEBroadcast::GIdEBroadcast(std::string_view text) noexcept : GIdException(text, errno) {}

GIdEClosedGracefully::GIdEClosedGracefully() noexcept : GIdException("closed gracefully", errno) {}
