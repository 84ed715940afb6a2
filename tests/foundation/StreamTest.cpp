/*
 * Pins down how memory streams keep size, position and capacity apart while they grow, shrink,
 * copy and load files. ExpectState compares the three together after each step, and Content reads
 * the bytes. GMemoryStream grows by its own rule in multiples of 8192 bytes, while
 * GExternalAllocateStream leaves growth to a pair of installed functions, whose calls are recorded
 * in one global log. That pair is static state shared by all such streams, so it has to be
 * installed before a stream is used and stay installed until the stream is destroyed. The file
 * tests combine both kinds of growth with reading at the current position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "tests/support/TempDir.h"

namespace {

std::string Content(const GStream& s) {
    // Takes Size() bytes from the start of the block, whatever the position is, so zero bytes
    // inside the content are kept too.
    return std::string(reinterpret_cast<const char*>(s.Memory()), s.Size());
}

void ExpectState(const GStream& s, std::uint32_t size, std::uint32_t position,
                 std::uint32_t capacity) {
    EXPECT_EQ(s.Size(), size);
    EXPECT_EQ(s.Position(), position);
    EXPECT_EQ(s.Capacity(), capacity);
}

// ---- GMemoryStream growth ----

TEST(GMemoryStream, ReserveRoundsUpTo8192Steps) {
    // Each request is rounded up to the next multiple of 8192: 12000000 needs 1465 steps, which is
    // 12001280. A request for 0 allocates nothing.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0},        {1, 8192},      {8191, 8192},         {8192, 8192},
        {8193, 16384}, {16385, 24576}, {12000000, 12001280},
    };
    for (const auto& [n, capacity] : cases) {
        GMemoryStream s;
        s.Reserve(n);
        EXPECT_EQ(s.Capacity(), capacity) << n;
        EXPECT_EQ(s.Size(), 0u);
        EXPECT_EQ(s.Position(), 0u);
    }
}

TEST(GMemoryStream, GrowingBlockGrowsByHalfAtLeast) {
    GMemoryStream s;
    const std::uint8_t* block = nullptr;
    int moves = 0;
    std::uint32_t previous = 0;
    const std::string chunk(1000, 'k');
    for (int i = 0; i < 24000; ++i) {  // 24 MB in small writes
        s.Write(chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        // A changed address is taken as the sign of a growth; writes that still fit leave the
        // block where it is.
        if (s.Memory() != block) {
            block = s.Memory();
            ++moves;
            EXPECT_EQ(s.Capacity() % 8192, 0u);
            // Below 1 MiB each growth adds a single step of 8192 bytes. From there on it adds at
            // least half the old capacity, which keeps the number of copies small for large
            // content.
            if (previous >= (1u << 20)) {
                EXPECT_GE(s.Capacity(), previous + previous / 2);
            } else if (previous != 0) {
                EXPECT_EQ(s.Capacity() - previous, 8192u);
            }
            previous = s.Capacity();
        }
    }
    EXPECT_EQ(s.Size(), 24000000u);
    // 128 steps of 8192 bytes to the first megabyte, a few after it; steps
    // of 8192 bytes all the way would have moved the block 2930 times.
    EXPECT_LE(moves, 128 + 10);
    // A reserve beyond the next step takes exactly what it asks, rounded.
    GMemoryStream r;
    r.Reserve(1u << 20);
    // Half again of 1 MiB would be 1572864, less than the request, so the request decides: 367 *
    // 8192 = 3006464.
    r.Reserve(3000000);
    EXPECT_EQ(r.Capacity(), 3006464u);
    r.Reserve(3006465);
    // Here one byte too many is asked for, and growth by half decides: 3006464 + 1503232 =
    // 4509696, rounded up to 551 steps.
    EXPECT_EQ(r.Capacity(), 4513792u);  // 3006464 and half of it, rounded
}

TEST(GMemoryStream, SizedConstructor) {
    // The argument sets the size, not just the capacity: the stream counts as holding 1024 bytes
    // while the position stays at 0. An exact multiple such as 8192 gets no extra step.
    GMemoryStream s(1024);
    ExpectState(s, 1024, 0, 8192);
    GMemoryStream exact(8192);
    ExpectState(exact, 8192, 0, 8192);
    GMemoryStream empty;
    ExpectState(empty, 0, 0, 0);
    EXPECT_EQ(empty.Memory(), nullptr);
}

TEST(GMemoryStream, ReserveNotAboveCapacityChangesNothing) {
    GMemoryStream s;
    s.Write("abc");
    const std::uint8_t* block = s.Memory();
    // 8192 equals the capacity and still must not move the block, so pointers into it stay valid
    // for each of these requests.
    for (std::uint32_t n : {0u, 1u, 3u, 8192u}) {
        s.Reserve(n);
        EXPECT_EQ(s.Memory(), block) << n;
        ExpectState(s, 3, 3, 8192);
    }
    EXPECT_EQ(Content(s), "abc");
}

TEST(GMemoryStream, GrowthKeepsTheContent) {
    GMemoryStream s;
    std::string data;
    for (int i = 0; i < 20000; ++i) {
        // The pattern repeats every 23 bytes, which divides neither the piece size of 777 nor the
        // step of 8192, so content shifted by a piece or a step would not compare equal.
        data += static_cast<char>('A' + i % 23);
    }
    // Written in odd pieces so that several growths happen mid-content.
    for (std::size_t at = 0; at < data.size(); at += 777) {
        // The last piece is shorter: 25 pieces cover 19425 bytes and 575 remain.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(777, data.size() - at));
        ASSERT_EQ(s.Write(data.data() + at, n), n);
    }
    ExpectState(s, 20000, 20000, 24576);
    EXPECT_EQ(Content(s), data);
}

TEST(GMemoryStream, FirstByteWritten) {
    GMemoryStream s;
    EXPECT_EQ(s.Write("x", 1), 1u);
    ExpectState(s, 1, 1, 8192);
}

// ---- position rules shared by every memory stream ----

TEST(GBaseMemoryStream, SizeChangesAndPosition) {
    struct Case {
        const char* name;
        std::uint32_t start;  // size before, position 10
        bool viaSetSize;
        std::uint32_t newSize;
        std::uint32_t position;  // expected afterwards
        std::uint32_t capacity;
    };
    // SetSize pulls a position beyond the new size back to it; Resize leaves the position alone,
    // so after Resize(0) it stands at 10 in an empty stream. Shrinking does not give memory back,
    // and growing to 9000 takes a second step of 8192.
    const Case cases[] = {
        {"SetSize(0)", 20, true, 0, 0, 8192},         {"Resize(0)", 20, false, 0, 10, 8192},
        {"SetSize(5)", 20, true, 5, 5, 8192},         {"Resize(5)", 20, false, 5, 10, 8192},
        {"SetSize(10)", 20, true, 10, 10, 8192},      {"SetSize(30)", 20, true, 30, 10, 8192},
        {"SetSize(9000)", 20, true, 9000, 10, 16384},
    };
    for (const auto& c : cases) {
        GMemoryStream s(c.start);
        s.SetPosition(10);
        if (c.viaSetSize) {
            s.SetSize(c.newSize);
        } else {
            s.Resize(c.newSize);
        }
        SCOPED_TRACE(c.name);
        ExpectState(s, c.newSize, c.position, c.capacity);
    }
}

TEST(GBaseMemoryStream, ReadStopsAtTheSize) {
    struct Case {
        std::uint32_t position;
        std::uint32_t count;
        std::uint32_t got;
        const char* bytes;
    };
    // From position 5 of 8 bytes a request for 5 gets 3. Position 9 lies past the end, where the
    // unsigned difference 8 - 9 would wrap to a huge count; the read must return 0 and leave the
    // position at 9.
    const Case cases[] = {
        {5, 5, 3, "fgh"}, {0, 3, 3, "abc"}, {8, 1, 0, ""},
        {9, 4, 0, ""},    {2, 0, 0, ""},    {0, 100, 8, "abcdefgh"},
    };
    for (const auto& c : cases) {
        GMemoryStream s;
        s.Write("abcdefgh");
        s.SetPosition(c.position);
        // Zeroed and larger than any case reads, so the bytes received form a C string for the
        // comparison below.
        char out[128] = {};
        EXPECT_EQ(s.Read(out, c.count), c.got) << c.position << "+" << c.count;
        EXPECT_STREQ(out, c.bytes);
        EXPECT_EQ(s.Position(), c.position + c.got);
    }
}

TEST(GBaseMemoryStream, WritePastTheSizeExtendsIt) {
    GMemoryStream s;
    s.Write("abc");
    // A position past the size is allowed and changes nothing by itself; the write then sets the
    // size to 100 + 3. What lies in the gap from 3 to 99 is not checked.
    s.SetPosition(100);
    EXPECT_EQ(s.Write("xyz", 3), 3u);
    ExpectState(s, 103, 103, 8192);
    EXPECT_EQ(Content(s).substr(0, 3), "abc");
    EXPECT_EQ(Content(s).substr(100), "xyz");

    // Overwriting inside the content keeps the size.
    s.SetPosition(1);
    s.Write("Q");
    EXPECT_EQ(Content(s).substr(0, 3), "aQc");
    ExpectState(s, 103, 2, 8192);

    // Past the capacity the block grows to cover the write.
    s.SetPosition(20000);
    s.Write("end");
    ExpectState(s, 20003, 20003, 24576);
    EXPECT_EQ(Content(s).substr(20000), "end");
    EXPECT_EQ(Content(s).substr(0, 3), "aQc");
}

TEST(GBaseMemoryStream, WriteTextLeavesOutTheTerminator) {
    GMemoryStream s;
    EXPECT_EQ(s.Write(""), 0u);
    // Writing an empty text must not allocate a first block.
    ExpectState(s, 0, 0, 0);
    EXPECT_EQ(s.Write("reg_set"), 7u);
    ExpectState(s, 7, 7, 8192);
    EXPECT_EQ(Content(s), "reg_set");
}

TEST(GBaseMemoryStream, ClearKeepsTheBlock) {
    GMemoryStream s;
    s.Write("abc");
    const std::uint8_t* block = s.Memory();
    s.Clear();
    ExpectState(s, 0, 0, 8192);
    EXPECT_EQ(s.Memory(), block);
    // An address can be had beyond the current size of 0, because Clear keeps the block.
    EXPECT_EQ(s.MemoryAt(2), block + 2);
}

TEST(GBaseMemoryStream, CopyFromWholeSourceRewindsIt) {
    GMemoryStream source;
    source.Write("0123456789");  // position 10
    GMemoryStream s;
    s.Write("ab");
    // A count of 0 means the whole source from its start, although its position is at the end. The
    // bytes land at the destination's own position, behind "ab".
    EXPECT_EQ(s.CopyFrom(source, 0), 10u);
    EXPECT_EQ(Content(s), "ab0123456789");
    ExpectState(s, 12, 12, 8192);
    EXPECT_EQ(source.Position(), 10u);
}

TEST(GBaseMemoryStream, CopyFromPartCountsWhatWasAsked) {
    struct Case {
        std::uint32_t sourcePosition;
        std::uint32_t count;
        const char* copied;  // bytes landing at the destination
        std::uint32_t sourceAfter;
    };
    // The return value and the destination follow the count asked for, the source stops at its
    // end. With position 7 and count 6 three bytes are copied, yet the destination moves from 2 to
    // 8 while the source stands at 10.
    const Case cases[] = {
        {2, 3, "234", 5},
        {7, 6, "789", 10},  // the source runs short: still advances by 6
        {10, 4, "", 10},
    };
    for (const auto& c : cases) {
        GMemoryStream source;
        source.Write("0123456789");
        source.SetPosition(c.sourcePosition);
        GMemoryStream s;
        s.Write("ab");
        EXPECT_EQ(s.CopyFrom(source, c.count), c.count);
        EXPECT_EQ(s.Position(), 2 + c.count);
        EXPECT_EQ(s.Size(), 2 + c.count);
        // Compares just the bytes that came from the source; the rest of the extended size has no
        // defined content to check.
        EXPECT_EQ(Content(s).substr(0, 2 + std::strlen(c.copied)), "ab" + std::string(c.copied));
        EXPECT_EQ(source.Position(), c.sourceAfter);
    }
}

TEST(GBaseMemoryStream, CopyFromBelowTheEndKeepsTheLargerSize) {
    GMemoryStream source;
    source.Write("XY");
    GMemoryStream s;
    s.Write("abcdef");
    s.SetPosition(1);
    // Two bytes written at position 1 end at 3, below the old size of 6, so the tail "def" and the
    // size remain.
    s.CopyFrom(source, 0);
    EXPECT_EQ(Content(s), "aXYdef");
    ExpectState(s, 6, 3, 8192);
}

TEST(GBaseMemoryStream, SetMemoryClampsSizeAndPosition) {
    struct Case {
        std::uint32_t size, position, capacity;
        std::uint32_t sizeAfter, positionAfter;
    };
    // The size is cut to the new capacity first, then the position to the resulting size. With
    // size 10, position 12 and capacity 11 the size stays 10 and the position drops to 10.
    const Case cases[] = {
        {10, 8, 4, 4, 4},     {10, 8, 9, 9, 8}, {10, 8, 100, 10, 8},
        {10, 12, 11, 10, 10}, {10, 8, 0, 0, 0},
    };
    for (const auto& c : cases) {
        GMemoryStream s(c.size);
        s.SetPosition(c.position);
        // Fetched before the exchange, because SetMemory does not release the old block: the
        // caller has to delete it.
        std::uint8_t* old = s.Memory();
        // One byte extra, so that capacity 0 is also tested with a real block.
        auto* block = new std::uint8_t[c.capacity + 1];
        s.SetMemory(block, c.capacity);  // the stream now owns block
        delete[] old;
        EXPECT_EQ(s.Memory(), block);
        ExpectState(s, c.sizeAfter, c.positionAfter, c.capacity);
    }
}

TEST(GBaseMemoryStream, OffsetsBeyond4GiBFailWithoutDamage) {
    GMemoryStream s;
    s.Write("abc");
    // This is 2^32 - 2. Writing 3 bytes from here would end at 2^32 + 1, which wraps to 1 in 32
    // bits and would look as if it fitted the block.
    s.SetPosition(std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_THROW(s.Write("xyz", 3), std::bad_alloc);
    GMemoryStream source;
    source.Write("xyz");
    EXPECT_THROW(s.CopyFrom(source, 3), std::bad_alloc);
    EXPECT_EQ(s.Size(), 3u);
    EXPECT_EQ(s.Capacity(), 8192u);
    EXPECT_EQ(Content(s), "abc");
    // Rounding this request up to a multiple of 8192 gives 2^32, which a 32-bit capacity cannot
    // hold. It must throw and not wrap to 0.
    EXPECT_THROW(s.Reserve(std::numeric_limits<std::uint32_t>::max()), std::bad_alloc);
    EXPECT_EQ(s.Capacity(), 8192u);
}

// ---- GExternalAllocateStream ----

struct ExternalLog {
    std::vector<std::uint32_t> asked;
    std::vector<std::uint8_t*> given;
    std::vector<std::uint8_t*> freed;
};
// Global because the streams take plain function pointers, which cannot carry a log of their own.
ExternalLog g_log;

// The capacity argument works both ways: it brings the number of bytes needed and takes back the
// number granted. A need of 3 is answered with a block of 6.
void Doubling(std::uint8_t** buffer, std::uint32_t* capacity) {
    g_log.asked.push_back(*capacity);
    *capacity *= 2;
    *buffer = new std::uint8_t[*capacity];
    g_log.given.push_back(*buffer);
}

// Refuses by handing back a null block and leaves the capacity untouched.
void Refusing(std::uint8_t** buffer, std::uint32_t* capacity) {
    g_log.asked.push_back(*capacity);
    *buffer = nullptr;
}

// Reports one byte less than needed. The block itself has the full length, so the stream must
// reject it by the reported capacity.
void TooSmall(std::uint8_t** buffer, std::uint32_t* capacity) {
    g_log.asked.push_back(*capacity);
    *capacity -= 1;
    *buffer = new std::uint8_t[*capacity + 1];
    g_log.given.push_back(*buffer);
}

// Records the call before deleting. Null arrives here too, which delete[] accepts.
void Release(std::uint8_t* block) {
    g_log.freed.push_back(block);
    delete[] block;
}

class External : public testing::Test {
protected:
    void SetUp() override {
        g_log = {};
        GExternalAllocateStream::SetAllocateFunction(&Doubling);
        GExternalAllocateStream::SetFreeFunction(&Release);
    }
    // The functions are static, so without the reset they would stay installed for later tests.
    void TearDown() override {
        GExternalAllocateStream::SetAllocateFunction(nullptr);
        GExternalAllocateStream::SetFreeFunction(nullptr);
    }
};

TEST_F(External, DoublingFunctionGrowsTwiceTheNeed) {
    {
        GExternalAllocateStream s;
        ExpectState(s, 0, 0, 0);
        // Needs 1 byte and gets 2, which the second write fills without a call. The third write
        // needs 3 and gets 6, and the text after it needs 10 and gets 20.
        s.Write("a", 1);
        ExpectState(s, 1, 1, 2);
        s.Write("b", 1);
        ExpectState(s, 2, 2, 2);
        s.Write("c", 1);
        ExpectState(s, 3, 3, 6);
        EXPECT_EQ(Content(s), "abc");
        s.Write("defghij");
        ExpectState(s, 10, 10, 20);
        EXPECT_EQ(Content(s), "abcdefghij");
        EXPECT_EQ(g_log.asked, (std::vector<std::uint32_t>{1, 3, 10}));
        // Each growth hands the previous block back, null on the first.
        ASSERT_EQ(g_log.given.size(), 3u);
        EXPECT_EQ(g_log.freed,
                  (std::vector<std::uint8_t*>{nullptr, g_log.given[0], g_log.given[1]}));
        EXPECT_EQ(s.Memory(), g_log.given[2]);
    }
    // The destructor returns the last block.
    ASSERT_EQ(g_log.freed.size(), 4u);
    EXPECT_EQ(g_log.freed.back(), g_log.given[2]);
}

TEST_F(External, DestructorPassesEvenANullBlock) {
    { GExternalAllocateStream s; }
    EXPECT_EQ(g_log.freed, (std::vector<std::uint8_t*>{nullptr}));
}

TEST_F(External, NoAllocateFunctionIsAnAllocationFailure) {
    GExternalAllocateStream::SetAllocateFunction(nullptr);
    GExternalAllocateStream s;
    // A missing function has to be reported as bad_alloc instead of being called.
    EXPECT_THROW(s.Write("a", 1), std::bad_alloc);
    ExpectState(s, 0, 0, 0);
    EXPECT_EQ(s.Memory(), nullptr);
}

TEST_F(External, RefusedGrowthKeepsTheOldBlock) {
    struct Case {
        const char* name;
        GExternalAllocateStream::AllocateFunction fn;
    };
    const Case cases[] = {{"no block", &Refusing}, {"smaller block", &TooSmall}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed again in each pass, since the pass before left a failing function behind and
        // the first write needs a working one.
        GExternalAllocateStream::SetAllocateFunction(&Doubling);
        GExternalAllocateStream s;
        s.Write("abc");
        std::uint8_t* block = s.Memory();
        // Cleared after the successful growth, so the log holds the calls of the failing one
        // alone.
        g_log = {};
        GExternalAllocateStream::SetAllocateFunction(c.fn);
        try {
            // Needs 3 + 4 = 7 bytes with a capacity of 6, which forces a growth.
            s.Write("defg");
            ADD_FAILURE() << "grew";
        } catch (const EStreamNoMemory& e) {
            EXPECT_STREQ(e.what(), "memory not allocated");
            EXPECT_EQ(e.ErrorCode(), 0);
        }
        EXPECT_EQ(s.Memory(), block);
        ExpectState(s, 3, 3, 6);
        EXPECT_EQ(Content(s), "abc");
        // The old block was kept, and an unusable new one handed back.
        EXPECT_EQ(g_log.freed, g_log.given);
    }
}

// ---- LoadFromFile ----

class LoadFromFile : public testing::Test {
protected:
    std::filesystem::path File(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        // The unnamed file object is destroyed at the end of the statement, which flushes and
        // closes the file before a test opens it. Binary mode keeps the bytes exactly as given.
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Has to be declared before dir_, because members are initialised in this order and dir_ is
    // made from its path.
    TempDir temp_{"kestrel-foundation"};
    std::filesystem::path dir_{temp_.Path()};
};

TEST_F(LoadFromFile, MissingFileIsALoadError) {
    GMemoryStream s;
    s.Write("keep");
    try {
        s.LoadFromFile(dir_ / "missing.bin");
        ADD_FAILURE() << "loaded";
    } catch (const EStreamSome& e) {
        EXPECT_STREQ(e.what(), "load error");
    }
    // A file that cannot be opened must leave content, position and capacity as they were.
    ExpectState(s, 4, 4, 8192);
    EXPECT_EQ(Content(s), "keep");
}

TEST_F(LoadFromFile, ReadFailureIsReported) {
    GMemoryStream s;
    try {
        s.LoadFromFile(dir_);  // opens, but reading a directory fails
        ADD_FAILURE() << "loaded";
    } catch (const EStreamSome& e) {
        EXPECT_STREQ(e.what(), "on end of read file");
    }
}

TEST_F(LoadFromFile, SizesOfFreshStreams) {
    struct Case {
        std::size_t length;
        std::uint32_t capacity;
    };
    // Loading makes room for one byte more than the file holds. 8191 bytes therefore fit into
    // 8192, but a file of 8192 bytes already takes a second step. An empty file allocates nothing.
    const Case cases[] = {{0, 0}, {1, 8192}, {8191, 8192}, {8192, 16384}, {70000, 73728}};
    for (const auto& c : cases) {
        std::string bytes;
        for (std::size_t i = 0; i < c.length; ++i) {
            // The values repeat every 251 bytes, a length that does not divide the step of 8192,
            // so content shifted by a step would be noticed.
            bytes += static_cast<char>(i * 31 % 251);
        }
        GMemoryStream s;
        s.LoadFromFile(File("f" + std::to_string(c.length), bytes));
        const auto n = static_cast<std::uint32_t>(c.length);
        SCOPED_TRACE(c.length);
        ExpectState(s, n, n, c.capacity);
        EXPECT_EQ(Content(s), bytes);
    }
}

TEST_F(LoadFromFile, EmptyFileLeavesTheStreamAsItWas) {
    GMemoryStream s;
    s.Write("abc");
    s.SetPosition(1);
    s.LoadFromFile(File("empty", ""));
    // Loading does not clear the stream first: with nothing to read, the old content and the
    // position of 1 remain.
    ExpectState(s, 3, 1, 8192);
}

TEST_F(LoadFromFile, BytesLandAtThePosition) {
    const auto path = File("xy", "XY");
    GMemoryStream s;
    s.Write("abcdef");
    s.SetPosition(2);
    // Loading behaves like a write at the position: the two bytes replace "cd" and the size stays
    // 6. The second load starts at 5, replaces "f" and extends the size to 7.
    s.LoadFromFile(path);
    EXPECT_EQ(Content(s), "abXYef");
    ExpectState(s, 6, 4, 8192);

    s.SetPosition(5);
    s.LoadFromFile(path);
    EXPECT_EQ(Content(s), "abXYeXY");
    ExpectState(s, 7, 7, 8192);
}

TEST_F(LoadFromFile, ReservedStreamDoesNotGrow) {
    GMemoryStream s;
    s.Reserve(12000000);
    const std::uint8_t* block = s.Memory();
    // The file and the spare byte fit into the reserved room, so the block keeps its address.
    s.LoadFromFile(File("image", std::string(100000, '\x5a')));
    EXPECT_EQ(s.Memory(), block);
    ExpectState(s, 100000, 100000, 12001280);
}

TEST_F(LoadFromFile, LargeFileIsGivenItsRoomAtOnce) {
    const std::string bytes(3000000, '\x33');
    GMemoryStream fresh;
    fresh.LoadFromFile(File("three-mb", bytes));
    // 3000001 bytes are needed, rounded up to 3006464. The same size reached in small growths by
    // half would have ended at another capacity.
    ExpectState(fresh, 3000000, 3000000, 3006464);
    EXPECT_EQ(Content(fresh), bytes);

    // The hardware upload's stream, reserved to 12,000,000 bytes, and a larger image.
    GMemoryStream reserved;
    reserved.Reserve(12000000);
    reserved.LoadFromFile(File("thirteen-mb", std::string(13000000, '\x44')));
    // One step, half again the reserved block (two would give 27 MB, steps
    // of 8192 bytes 13,000,704 bytes).
    ExpectState(reserved, 13000000, 13000000, 18006016);
}

TEST_F(LoadFromFile, ExternalStreamGrowsThroughItsFunctions) {
    g_log = {};
    // This fixture does not install the functions, so the test does it and removes them at the
    // end.
    GExternalAllocateStream::SetAllocateFunction(&Doubling);
    GExternalAllocateStream::SetFreeFunction(&Release);
    {
        // Lives in its own scope because its destructor needs the free function, which is reset
        // right after.
        GExternalAllocateStream s;
        s.LoadFromFile(File("three", "abc"));
        // Grows at 0 (to 2), at 2 (to 6), then once more after the last byte:
        // position 3 + 1 fits in 6, so no growth.
        EXPECT_EQ(g_log.asked, (std::vector<std::uint32_t>{1, 3}));
        ExpectState(s, 3, 3, 6);
        EXPECT_EQ(Content(s), "abc");
    }
    GExternalAllocateStream::SetAllocateFunction(nullptr);
    GExternalAllocateStream::SetFreeFunction(nullptr);
}

}  // namespace
