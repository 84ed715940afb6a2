#pragma once
// Random 32-bit numbers that cannot be foretold from earlier ones, at the cost
// of a few instructions each: the ChaCha20 keystream under a key taken once
// from the kernel, so that a number costs no system call.

#include <array>
#include <cstdint>

class RandomStream {
public:
    using Key = std::array<std::uint32_t, 8>;

    // Keyed from the kernel on the first number.
    RandomStream() = default;
    // A fixed key and block counter, for tests.
    RandomStream(const Key& key, std::uint32_t counter, const std::array<std::uint32_t, 3>& nonce);

    // The next number; false when the kernel gives no key.
    bool Next(std::uint32_t& value) {
        if (used_ == kWords) {
            if (!Refill()) {
                return false;
            }
        }
        value = block_[used_++];
        return true;
    }

private:
    static constexpr unsigned kWords = 16;
    bool Refill();

    std::array<std::uint32_t, kWords> state_{};
    std::array<std::uint32_t, kWords> block_{};
    unsigned used_ = kWords;
    bool keyed_ = false;
};
