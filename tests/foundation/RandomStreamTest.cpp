#include "foundation/RandomStream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

namespace {

// The block function's published test vector: key 00 01 .. 1f, nonce
// 00 00 00 09 00 00 00 4a 00 00 00 00, block counter 1.
TEST(RandomStream, GivesTheKeystreamOfItsKey) {
    RandomStream::Key key;
    for (std::uint32_t i = 0; i < key.size(); ++i) {
        const std::uint32_t b = 4 * i;
        key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    RandomStream stream(key, 1, {0x09000000, 0x4a000000, 0});
    const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                    0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                    0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                    0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    for (const std::uint32_t word : expected) {
        std::uint32_t value = 0;
        ASSERT_TRUE(stream.Next(value));
        EXPECT_EQ(value, word);
    }
    // The next block follows with the next counter, not the same words again.
    std::uint32_t next = 0;
    ASSERT_TRUE(stream.Next(next));
    EXPECT_NE(next, expected[0]);
}

// Keyed from the kernel, two streams share nothing.
TEST(RandomStream, KernelKeysDiffer) {
    RandomStream a;
    RandomStream b;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        ASSERT_TRUE(a.Next(x));
        ASSERT_TRUE(b.Next(y));
        seen.insert(x);
        seen.insert(y);
    }
    EXPECT_GT(seen.size(), 120u);
}

}  // namespace
