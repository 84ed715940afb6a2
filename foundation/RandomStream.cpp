/*
 * Makes ChaCha20 blocks of sixteen words, which Next hands out one by one before it calls Refill
 * again. The state holds constants, key, block counter and nonce; a refill mixes a copy of it and
 * then moves the counter on, so the same starting state gives the same numbers. A failed refill
 * leaves used_ at 16, so the next call asks the kernel again.
 */
#include "foundation/RandomStream.h"

#include <sys/random.h>

#include <cstddef>

namespace {

// n must be from 1 to 31, since 0 would shift right by the full 32 bits, which is undefined.
constexpr std::uint32_t Rotate(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void QuarterRound(std::array<std::uint32_t, 16>& x, std::size_t a, std::size_t b, std::size_t c,
                  std::size_t d) {
    x[a] += x[b];
    x[d] = Rotate(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = Rotate(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = Rotate(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = Rotate(x[b] ^ x[c], 7);
}

void SetConstants(std::array<std::uint32_t, 16>& state) {
    state[0] = 0x61707865;  // "expand 32-byte k"
    state[1] = 0x3320646e;
    state[2] = 0x79622d32;
    state[3] = 0x6b206574;
}

}  // namespace

RandomStream::RandomStream(const Key& key, std::uint32_t counter,
                           const std::array<std::uint32_t, 3>& nonce) {
    SetConstants(state_);
    for (std::size_t i = 0; i < key.size(); ++i) {
        state_[4 + i] = key[i];
    }
    state_[12] = counter;
    state_[13] = nonce[0];
    state_[14] = nonce[1];
    state_[15] = nonce[2];
    keyed_ = true;
}

bool RandomStream::Refill() {
    if (!keyed_ || state_[12] == 0xffffffffu) {
        // A new key before the block counter could come round again.
        Key key;
        if (getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
            return false;
        }
        *this = RandomStream(key, 0, {0, 0, 0});
    }
    std::array<std::uint32_t, kWords> x = state_;
    for (int round = 0; round < 10; ++round) {
        // Four columns, then four diagonals: ten passes make twenty rounds.
        QuarterRound(x, 0, 4, 8, 12);
        QuarterRound(x, 1, 5, 9, 13);
        QuarterRound(x, 2, 6, 10, 14);
        QuarterRound(x, 3, 7, 11, 15);
        QuarterRound(x, 0, 5, 10, 15);
        QuarterRound(x, 1, 6, 11, 12);
        QuarterRound(x, 2, 7, 8, 13);
        QuarterRound(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < kWords; ++i) {
        // Without adding the input back, the rounds could be run backwards to the key.
        block_[i] = x[i] + state_[i];
    }
    ++state_[12];
    used_ = 0;
    return true;
}
