/*
 * Checks the fixed-size slot pool, the allocator built on it and the string helpers. Single
 * elements come from chunks cut into equal slots and return to a free list that hands out the last
 * one given back first; requests for any other count bypass the chunks. The pool tests follow
 * addresses, chunk counts and free counts through these steps, also with several threads. The
 * allocator tests use the one pool that the process shares per element type, so they compare
 * counts before and after instead of expecting fixed totals.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "foundation/GString.h"
#include "foundation/Pool_Static.h"

namespace {

template <std::size_t N>
struct Blob {
    // Bytes have no alignment needs, so the element is exactly N bytes and the expected slot
    // counts can be computed from N.
    std::array<unsigned char, N> bytes;
};

// What a fresh chunk must look like for one element type.
template <class T>
void ExpectChunkLayout(std::size_t elementSize, std::size_t slots) {
    // Takes the slot size separately from T because small elements occupy more than their own
    // size: a char uses a 4-byte slot. The pool is local, so counting starts from no chunks at
    // all.
    SCOPED_TRACE(testing::Message() << "element size " << elementSize);
    Pool_Static<T> pool;
    // Stops here on a mismatch, since the address arithmetic and the loop below rely on the count.
    ASSERT_EQ(pool.SlotsPerChunk(), slots);
    EXPECT_EQ(pool.ChunkCount(), 0u);

    // The first request creates the chunk and receives its topmost slot. With 2047 slots of 4
    // bytes that is byte 2046 * 4 = 8184.
    T* first = pool.Allocate(1);
    ASSERT_EQ(pool.ChunkCount(), 1u);
    const unsigned char* chunk = pool.NewestChunk();
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(first), chunk + (slots - 1) * elementSize);
    EXPECT_EQ(pool.FreeCount(), slots - 1);

    // The rest leave from the highest address down, all inside bytes 0..8187.
    const unsigned char* previous = reinterpret_cast<const unsigned char*>(first);
    for (std::size_t i = 1; i < slots; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(pool.Allocate(1));
        ASSERT_EQ(p, previous - elementSize) << "slot " << i;
        previous = p;
    }
    // The last slot starts at byte 0 of the chunk, so nothing is stored in front of the slots.
    EXPECT_EQ(previous, chunk);
    EXPECT_EQ(pool.ChunkCount(), 1u);
    EXPECT_EQ(pool.FreeCount(), 0u);

    // An exhausted chunk makes the next request add one more.
    const auto* fresh = reinterpret_cast<const unsigned char*>(pool.Allocate(1));
    EXPECT_EQ(pool.ChunkCount(), 2u);
    EXPECT_NE(pool.NewestChunk(), chunk);
    EXPECT_EQ(fresh, pool.NewestChunk() + (slots - 1) * elementSize);
}

TEST(PoolStatic, ChunkLayoutPerElementSize) {
    // The slot count is 8188 divided by the slot size, rounded down: 8188 / 4 = 2047, 8188 / 24 =
    // 341, 8188 / 72 = 113. An element of 8188 bytes fills the area alone.
    ExpectChunkLayout<char>(4, 2047);
    ExpectChunkLayout<Blob<24>>(24, 341);
    ExpectChunkLayout<Blob<72>>(72, 113);
    ExpectChunkLayout<Blob<8188>>(8188, 1);
}

TEST(PoolStatic, FirstCharSlotsAreAtByte8184AndBelow) {
    Pool_Static<char> pool;
    char* a = pool.Allocate(1);
    char* b = pool.Allocate(1);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(a), pool.NewestChunk() + 8184);
    EXPECT_EQ(a - b, 4);
}

TEST(PoolStatic, ElementsAboveTheSlotAreaAreRefused) {
    // 8188 bytes is the largest element accepted; one byte more is refused below.
    EXPECT_NO_THROW(Pool_Static<Blob<8188>>{});
    // Takes a callable so that the construction happens inside the try block. The refusal has to
    // come from the constructor, because no slot is ever requested.
    const auto expectRefused = [](auto make) {
        try {
            make();
            ADD_FAILURE() << "constructed";
        } catch (const GException& e) {
            EXPECT_STREQ(e.what(), "Pool_Static: size of element is too big");
        }
    };
    expectRefused([] { Pool_Static<Blob<8189>> pool; });
    expectRefused([] { Pool_Static<Blob<8192>> pool; });
}

TEST(PoolStatic, GivenBackSlotsComeBackLastInFirstOut) {
    Pool_Static<int> pool;
    int* a = pool.Allocate(1);
    int* b = pool.Allocate(1);
    pool.Deallocate(a, 1);
    EXPECT_EQ(pool.Allocate(1), a);
    // Giving back a and then b puts b at the head of the free list, so b leaves first and a
    // second. No new chunk is needed for either.
    pool.Deallocate(a, 1);
    pool.Deallocate(b, 1);
    EXPECT_EQ(pool.Allocate(1), b);
    EXPECT_EQ(pool.Allocate(1), a);
    EXPECT_EQ(pool.ChunkCount(), 1u);
}

TEST(PoolStatic, ArrayRequestsLeaveThePoolAlone) {
    Pool_Static<int> pool;
    int* one = pool.Allocate(1);
    const std::size_t freeBefore = pool.FreeCount();
    // Each count other than 1 goes past the chunks, including 0, for which the returned pointer is
    // not checked. 5000 ints would not fit into one chunk anyway.
    for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{5}, std::size_t{5000}}) {
        int* p = pool.Allocate(n);
        if (n != 0) {
            ASSERT_NE(p, nullptr);
            p[n - 1] = 7;  // the whole array is usable (sanitizer build checks the bounds)
        }
        EXPECT_EQ(pool.FreeCount(), freeBefore) << n;
        EXPECT_EQ(pool.ChunkCount(), 1u) << n;
        // The count must match the one given to Allocate: a count of 1 would mean a pool slot and
        // put the array on the free list.
        pool.Deallocate(p, n);
        EXPECT_EQ(pool.FreeCount(), freeBefore) << n;
    }
    pool.Deallocate(one, 1);
    EXPECT_EQ(pool.FreeCount(), freeBefore + 1);
}

// The content of a slot in use must not disturb the free list, even when the
// element is smaller than a pointer.
TEST(PoolStatic, SlotContentDoesNotDisturbTheFreeList) {
    Pool_Static<char> pool;
    // Two chunks' worth, 2 * 2047 = 4094 slots, so the free list is also exercised across a chunk
    // boundary.
    const std::size_t slots = pool.SlotsPerChunk() * 2;
    std::vector<char*> taken;
    for (std::size_t i = 0; i < slots; ++i) {
        taken.push_back(pool.Allocate(1));
        // Fills the whole 4-byte slot, more than the char itself. Links kept in a slot, or
        // spilling over from a neighbour, would be overwritten here.
        std::memset(taken.back(), 0xA5, 4);
    }
    const std::set<char*> distinct(taken.begin(), taken.end());
    ASSERT_EQ(distinct.size(), slots);
    // Frees every second slot, which leaves used slots lying between the free ones.
    for (std::size_t i = 0; i < slots; i += 2) {
        pool.Deallocate(taken[i], 1);
    }
    for (std::size_t i = 1; i < slots; i += 2) {
        // Written after the neighbours were freed: if a free slot's link reached into the next
        // slot, this would destroy it.
        std::memset(taken[i], 0xFF, 4);
    }
    std::set<char*> again;
    // Asks for exactly as many slots as were freed. A damaged list would return wrong addresses or
    // add a third chunk, and both are checked below.
    for (std::size_t i = 0; i < slots / 2; ++i) {
        again.insert(pool.Allocate(1));
    }
    std::set<char*> expected;
    for (std::size_t i = 0; i < slots; i += 2) {
        expected.insert(taken[i]);
    }
    EXPECT_EQ(again, expected);
    EXPECT_EQ(pool.ChunkCount(), 2u);
}

TEST(PoolStatic, ThreadsNeverShareASlot) {
    Pool_Static<std::uint64_t> pool;
    constexpr std::size_t kThreads = 4;
    constexpr int kRounds = 200;
    constexpr std::size_t kHeld = 64;
    std::vector<std::thread> threads;
    // One counter per thread, so the threads write to different elements and need no lock for
    // them.
    std::vector<int> damaged(kThreads, 0);
    for (std::size_t t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running.
        threads.emplace_back([&pool, &damaged, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::uint64_t*> held;
                for (std::size_t i = 0; i < kHeld; ++i) {
                    held.push_back(pool.Allocate(1));
                    *held.back() = static_cast<std::uint64_t>(t) << 32 | static_cast<unsigned>(i);
                }
                for (std::size_t i = 0; i < kHeld; ++i) {
                    // A different value means that somebody else wrote to this slot while it was
                    // held.
                    if (*held[i] !=
                        (static_cast<std::uint64_t>(t) << 32 | static_cast<unsigned>(i))) {
                        ++damaged[t];
                    }
                    pool.Deallocate(held[i], 1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(damaged[t], 0) << "thread " << t;
    }
    // Every slot has been given back by now, so all slots of all chunks must be free. A lost or
    // doubly listed slot would break the equality.
    EXPECT_EQ(pool.FreeCount(), pool.ChunkCount() * pool.SlotsPerChunk());
}

TEST(GAllocatorStatic, SingleElementsComeFromTheProcessPool) {
    gallocator_static<char> allocator;
    Pool_Static<char>& pool = Pool_Static<char>::Instance();
    char* p = allocator.allocate(1);
    // Read after the allocation, which may itself have added a chunk to the shared pool.
    const std::size_t freeAfterTake = pool.FreeCount();
    allocator.deallocate(p, 1);
    EXPECT_EQ(pool.FreeCount(), freeAfterTake + 1);
    // A copy converted through another element type is the same allocator.
    gallocator_static<char> other{gallocator_static<long>{}};
    EXPECT_TRUE(other == allocator);
    // p was the last slot given back, so an equal allocator on the same pool gets it again.
    EXPECT_EQ(other.allocate(1), p);
    other.deallocate(p, 1);
}

TEST(GAllocatorStatic, ArraysComeFromTheHeap) {
    gallocator_static<char> allocator;
    Pool_Static<char>& pool = Pool_Static<char>::Instance();
    char* seed = allocator.allocate(1);  // makes sure the pool has a chunk
    const std::size_t chunks = pool.ChunkCount();
    const std::size_t free = pool.FreeCount();
    // 100 elements in one request must leave the free count and the chunk count of the pool as
    // they were.
    char* array = allocator.allocate(100);
    std::memset(array, 'x', 100);
    EXPECT_EQ(pool.FreeCount(), free);
    EXPECT_EQ(pool.ChunkCount(), chunks);
    allocator.deallocate(array, 100);
    EXPECT_EQ(pool.FreeCount(), free);
    allocator.deallocate(seed, 1);
}

TEST(GAllocatorStatic, ServesTreeContainers) {
    using Map = std::map<std::uint32_t, std::uint8_t, std::less<std::uint32_t>,
                         gallocator_static<std::pair<const std::uint32_t, std::uint8_t>>>;
    // The map rebinds the allocator from the pair to its own node type and requests nodes one at a
    // time, so the pool is used with an element type not named here.
    Map counts;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        counts[i * 7] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(counts.size(), 5000u);
    for (std::uint32_t i = 0; i < 5000; i += 97) {
        EXPECT_EQ(counts.at(i * 7), static_cast<std::uint8_t>(i));
    }
    // The copy has nodes of its own, so clearing the original returns only the original's slots.
    Map copy = counts;
    counts.clear();
    EXPECT_EQ(copy.size(), 5000u);
}

TEST(GString, BehavesAsAStandardString) {
    GString text;
    for (int i = 0; i < 100; ++i) {
        text += "ab";
    }
    EXPECT_EQ(text.size(), 200u);
    GString copy = text;
    // Changes the copy alone; the check on text below shows that the two do not share characters.
    copy.replace(0, 2, "xy");
    EXPECT_EQ(copy.substr(0, 4), "xyab");
    EXPECT_EQ(text.substr(0, 2), "ab");
    EXPECT_EQ(GString("getreg?page=") + "3", "getreg?page=3");
}

struct NumberCase {
    std::uint32_t value;
    int radix;
    const char* text;
};

TEST(GString, NumberToGStringFormats) {
    // Radix 16 and 8 are honoured and the other values tried here, 2 and 0, fall back to decimal,
    // so 12 stays "12". In octal 255 is 3 * 64 + 7 * 8 + 7, hence "377".
    const NumberCase cases[] = {
        {255, 16, "ff"},
        {255, 10, "255"},
        {8, 8, "10"},
        {0, 16, "0"},
        {0xDEADBEEF, 16, "deadbeef"},
        {static_cast<std::uint32_t>(-1), 10, "4294967295"},
        {12, 2, "12"},
        {12, 0, "12"},
        {0xFF, 8, "377"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberToGString(c.value, c.radix), c.text) << c.value << " radix " << c.radix;
    }
}

TEST(GString, IntToGStringIsSigned) {
    // The smallest value is written as a subtraction because the literal 2147483648 does not fit
    // an int.
    const std::pair<std::int32_t, const char*> cases[] = {
        {-1, "-1"}, {0, "0"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(IntToGString(value), text);
    }
}

TEST(GString, ReplaceCharReplacesEveryOccurrence) {
    struct Case {
        const char* text;
        char from;
        char to;
        const char* expected;
    };
    const Case cases[] = {
        {"a=1&b=2&c=3", '&', ';', "a=1;b=2;c=3"},
        {"no separators", '&', ';', "no separators"},
        {"", '&', ';', ""},
        {"&&", '&', ';', ";;"},
    };
    for (const auto& c : cases) {
        const GString original(c.text);
        EXPECT_EQ(ReplaceChar(original, c.from, c.to), c.expected) << c.text;
        // The result is a new string; the argument must stay unchanged.
        EXPECT_EQ(original, c.text);
    }
}

}  // namespace
