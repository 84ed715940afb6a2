/*
 * Table-driven checks of the number helpers, the four-number IP address class and the re-entrant
 * lock. Most tests hold rows of input and expected result and run one loop over them, streaming
 * the input into the failure text so that a bad row names itself. The address tests build on the
 * strict integer parsing: a part that is not an integer raises the same EConvertError that
 * StrToInt raises. The lock tests need further threads, because the owning thread can enter again
 * and so cannot see the lock as taken.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <optional>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/GIPAddress.h"
#include "foundation/GSysCriticalSection.h"
#include "foundation/Helpers.h"

namespace {

struct RoundCase {
    std::int32_t value, step, nearest, up;
};

TEST(Helpers, Rounding) {
    // Up gives the smallest multiple not below the value; nearest picks the closer one and sends a
    // tie upwards. 12 lies midway between 8 and 16 and gives 16, and -4, midway between -8 and 0,
    // gives 0. In the last row INT_MAX is odd, so the next multiple of 2 is 2147483648, which
    // wraps to INT_MIN.
    const RoundCase cases[] = {
        {12, 8, 16, 16},
        {11, 8, 8, 16},
        {10, 7, 7, 14},
        {11, 7, 14, 14},
        {9, 8, 8, 16},
        {16, 8, 16, 16},
        {0, 8, 0, 0},
        {4, 8, 8, 8},
        {3, 8, 0, 8},
        {1, 1, 1, 1},
        {5, 2, 6, 6},
        {7, 3, 6, 9},
        {8, 3, 9, 9},
        // Negative values round to their true neighbours.
        {-3, 8, 0, 0},
        {-5, 8, -8, 0},
        {-4, 8, 0, 0},
        {-8, 8, -8, -8},
        {-9, 8, -8, -8},
        // A step of 0 would divide by zero; the value stays.
        {13, 0, 13, 13},
        // Results beyond 32 bits do not trap.
        {INT_MAX, 2, INT_MIN, INT_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoundToMultiple(c.value, c.step), c.nearest) << c.value << " step " << c.step;
        EXPECT_EQ(RoundUpToMultiple(c.value, c.step), c.up) << c.value << " step " << c.step;
    }
}

TEST(Helpers, InRange) {
    // Both bounds belong to the range. Reversed bounds such as 5..4 contain nothing, not even
    // their own ends. The expected flag sits in the same integer array, hence the comparison with
    // 0 below.
    const std::array<std::int32_t, 4> cases[] = {
        // min, max, value, expected
        {0, 255, 256, 0}, {5, 5, 5, 1}, {0, 255, 0, 1},   {0, 255, 255, 1},
        {0, 255, -1, 0},  {5, 4, 5, 0}, {-10, -1, -5, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InRange(c[0], c[1], c[2]), c[3] != 0) << c[0] << ".." << c[1] << " " << c[2];
    }
}

TEST(Helpers, WideDecimalTexts) {
    EXPECT_EQ(IntToWString(0), L"0");
    EXPECT_EQ(IntToWString(-1), L"-1");
    EXPECT_EQ(IntToWString(INT_MIN), L"-2147483648");
    EXPECT_EQ(IntToWString(7090), L"7090");
    EXPECT_EQ(UIntToWString(0), L"0");
    EXPECT_EQ(UIntToWString(4294967295u), L"4294967295");
    // The cast wraps modulo 2^32, so -1 must print as the largest unsigned value, without a sign.
    EXPECT_EQ(UIntToWString(static_cast<std::uint32_t>(-1)), L"4294967295");
}

TEST(Helpers, StrToIntIsStrict) {
    // An empty optional marks text that must throw. Blanks around the number and one leading sign
    // are accepted, while blanks inside it, a second sign or trailing characters are not.
    // 2147483648 is one above INT_MAX and must throw instead of wrapping.
    const std::pair<const char*, std::optional<std::int32_t>> cases[] = {
        {"0", 0},
        {"192", 192},
        {"-17", -17},
        {"+17", 17},
        {" 10 ", 10},
        {"\t10", 10},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"1 0", std::nullopt},
        {"4.5", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
        {"a12", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        // Tests whether a number is expected, not whether it is nonzero, so the row for "0" still
        // takes the equality branch.
        if (value) {
            EXPECT_EQ(StrToInt(text), *value) << '"' << text << '"';
        } else {
            EXPECT_THROW(StrToInt(text), EConvertError) << '"' << text << '"';
        }
    }
}

TEST(GIPAddress, ParsesDottedText) {
    struct Case {
        const char* text;
        std::array<std::int32_t, 4> numbers;
    };
    // Numbers are not held to 0..255: 300 and -1 come through unchanged. Text with too few parts
    // gives four zeros without an exception, so "10.0.0" does not keep its leading 10.
    const Case cases[] = {
        {"192.168.1.10", {192, 168, 1, 10}},
        {"300.1.1.1", {300, 1, 1, 1}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {" 10 . 2 .3. 4 ", {10, 2, 3, 4}},
        {"-1.2.3.4", {-1, 2, 3, 4}},
        {"10.0.0", {0, 0, 0, 0}},  // three numbers only
        {"1.2.3.", {0, 0, 0, 0}},  // nothing after the third dot
        {"", {0, 0, 0, 0}},
        {"192168110", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const GIPAddress ip(c.text);
        // The address counts its numbers from 1, the expected array from 0.
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(ip[i], c.numbers[static_cast<std::size_t>(i - 1)])
                << '"' << c.text << "\" number " << i;
        }
    }
}

TEST(GIPAddress, PartsThatAreNotIntegersRaiseTheConversionError) {
    // Too much text throws, too little does not: "1.2.3.4." is refused here, whereas "1.2.3." in
    // the test above gives zeros. An empty part between two dots or before the first one also
    // counts as a bad integer.
    for (const char* text : {"1.2.3.4.5", "a.b.c.d", "1..2.3", "1.2.3.x", ".1.2.3", "1.2.3.4."}) {
        EXPECT_THROW(GIPAddress{text}, EConvertError) << '"' << text << '"';
    }
}

TEST(GIPAddress, IndexOutsideOneToFourRaisesIP) {
    GIPAddress ip("1.2.3.4");
    // Selects the const index operator, which has to make the same range check as the writable
    // one.
    const GIPAddress& constIp = ip;
    // 0 and 5 are the nearest wrong indices. INT_MIN is there because subtracting 1 from it before
    // the range check would overflow.
    for (int i : {0, 5, -1, INT_MIN, INT_MAX}) {
        try {
            ip[i] = 1;
            ADD_FAILURE() << "index " << i << " accepted";
        } catch (const EAccessViolation& e) {
            EXPECT_EQ(e.message(), "IP");
        }
        EXPECT_THROW((void)constIp[i], EAccessViolation) << i;
    }
    // Numbers 1 and 4 are the neighbours of the refused indices 0 and 5; the failed writes must
    // not have reached them.
    EXPECT_EQ(ip[1], 1);
    EXPECT_EQ(ip[4], 4);
}

TEST(GIPAddress, CopiesAndWritesThroughTheIndex) {
    GIPAddress ip;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(ip[i], 0);
        ip[i] = i * 10;
    }
    GIPAddress copy(ip);
    GIPAddress assigned;
    assigned = ip;
    // Changed after both copies were taken: they must still hold 20 here, which shows that they do
    // not share numbers with the source.
    ip[2] = 99;
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(copy[i], i * 10);
        EXPECT_EQ(assigned[i], i * 10);
    }
}

TEST(GSysCriticalSection, ReentrantForTheOwner) {
    GSysCriticalSection lock;
    GCriticalSection& section = lock;
    section.Enter();
    EXPECT_TRUE(section.TryEnter());
    // Starts as true so that the first check passes only if the other thread really stored a
    // refusal.
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);
    // Two entries were made, so this first Leave brings the count down to one and the section
    // stays closed to others.
    section.Leave();
    std::thread([&] { otherGotIt = section.TryEnter(); }).join();
    EXPECT_FALSE(otherGotIt);  // still held once
    section.Leave();
    std::thread([&] {
        otherGotIt = section.TryEnter();
        // The thread that got the section has to leave it itself, since ownership belongs to that
        // thread and ends with none of the others able to release it.
        if (otherGotIt) {
            section.Leave();
        }
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(GSysCriticalSection, GuardsSharedState) {
    GSysCriticalSection lock;
    long counter = 0;
    std::thread threads[4];
    for (auto& t : threads) {
        t = std::thread([&] {
            for (int i = 0; i < 20000; ++i) {
                std::scoped_lock guard(lock);
                // A plain long, so unguarded increments could overwrite each other and leave the
                // total below 4 * 20000 = 80000.
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

}  // namespace
