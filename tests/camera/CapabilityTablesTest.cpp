/*
 * Checks static lookups of KS7000ClientInherit1 that take a Camera value: which parameters a
 * camera offers, how large its sensor is, and which registers adapt it to 50 or 60 Hz mains. The
 * cameras are built by hand, so no connection is needed. The availability and register checks feed
 * tables of named rows through one parameterized body each, while the size and coefficient checks
 * hold their numbers inline. Firmware thresholds are pinned by rows on both sides of the limit.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "camera/KS7000ClientInherit1.h"
#include "foundation/GException.h"

namespace {

using Camera = KS7000ClientInherit1::Camera;

// All three arguments have the same type, so swapped ones still compile: the order is model,
// version, versionB.
Camera Cam(std::uint32_t model, std::uint32_t version, std::uint32_t versionB) {
    Camera c;
    c.model = model;
    c.version = version;
    c.versionB = versionB;
    return c;
}

// All parameters of a row share one expected answer, so a camera that offers some of them and
// refuses others needs two rows.
struct AvailableCase {
    std::string name;
    Camera camera;
    // Plain ints rather than CAMERA_PARAMETER, so that a row can also hold numbers outside the
    // enumeration, such as -1 or 1000.
    std::vector<int> parameters;
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AvailableCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const AvailableCase& c, std::ostream* os) {
    *os << c.name;
}

class IsAvailableTest : public testing::TestWithParam<AvailableCase> {};

TEST_P(IsAvailableTest, AnswersForEveryParameterOfTheCase) {
    const AvailableCase& c = GetParam();
    // EXPECT lets the loop go on after a mismatch, so one run names each wrong parameter. An empty
    // list would pass without checking anything.
    for (const int p : c.parameters) {
        EXPECT_EQ(KS7000ClientInherit1::IsAvailable(static_cast<CAMERA_PARAMETER>(p), c.camera),
                  c.expected)
            << "parameter " << p;
    }
}

const std::vector<int> kZoomWindow = {37, 38, 39, 40};

// Thresholds come in pairs: parameters 63 and 64 are refused at 61704 and offered at 61705.
// Version 0 refuses 9 to 12 even with versionB 5, yet the 7024 still offers its basic set there.
// The lambda turns the row names into test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsAvailableTest,
    testing::Values(
        AvailableCase{"WindowBeforeFirmware52108", Cam(7010, 52107, 0), kZoomWindow, false},
        AvailableCase{"WindowFrom52108WithVersionB5", Cam(7010, 52108, 5), kZoomWindow, true},
        AvailableCase{"WindowNeedsVersionB5", Cam(7010, 52108, 4), kZoomWindow, false},
        AvailableCase{"NotInModelSetDespiteVersions", Cam(7000, 61705, 5), {14}, false},
        AvailableCase{"UnknownFirmware7000", Cam(7000, 0, 5), {9, 10, 11, 12}, false},
        AvailableCase{"UnknownFirmware7010", Cam(7010, 0, 5), {9, 10, 11, 12}, false},
        AvailableCase{"UnknownFirmware7024", Cam(7024, 0, 5), {9, 10, 11, 12}, false},
        AvailableCase{"UnknownFirmware7095", Cam(7095, 0, 5), {9, 10, 11, 12}, false},
        AvailableCase{"QualityFrom40820", Cam(7010, 40820, 0), {9, 10, 11, 12}, true},
        AvailableCase{"MultisensorNoMotionOld",
                      Cam(7095, 52109, 5),
                      {45, 46, 47, 48, 49, 50, 51, 52, 60, 61},
                      false},
        AvailableCase{"MultisensorNoMotionNew",
                      Cam(7095, 61705, 5),
                      {45, 46, 47, 48, 49, 50, 51, 52, 60, 61},
                      false},
        AvailableCase{
            "MultisensorChannels", Cam(7090, 61705, 5), {53, 54, 55, 56, 57, 58, 59}, true},
        AvailableCase{"Reg79Before61705", Cam(7010, 61704, 5), {63, 64}, false},
        AvailableCase{"Reg79From61705", Cam(7010, 61705, 5), {63, 64}, true},
        AvailableCase{
            "Model7024OldFirmware", Cam(7024, 0, 0), {0, 8, 13, 21, 22, 23, 29, 36}, true},
        AvailableCase{"UnknownModel", Cam(7055, 61705, 5), {0, 1, 31}, false},
        AvailableCase{"OutsideTheEnumeration", Cam(7010, 61705, 5), {-1, 71, 1000}, false}),
    [](const testing::TestParamInfo<AvailableCase>& p) { return p.param.name; });

struct SizeCase {
    std::uint32_t model;
    std::uint32_t width;
    std::uint32_t height;
};

// The cameras carry version 0, so the sizes have to follow from the model alone.
TEST(SensorSizeMax, EveryModel) {
    const SizeCase cases[] = {{7040, 1280, 1024}, {7000, 1536, 1140}, {7010, 1600, 1200},
                              {7020, 2048, 1536}, {7024, 2048, 1536}, {7050, 2592, 1944},
                              {7090, 1600, 1200}, {7095, 1600, 1200}};
    for (const SizeCase& c : cases) {
        EXPECT_EQ(KS7000ClientInherit1::MaxWidth(Cam(c.model, 0, 0)), c.width) << c.model;
        EXPECT_EQ(KS7000ClientInherit1::MaxHeight(Cam(c.model, 0, 0)), c.height) << c.model;
    }
}

TEST(SensorSizeMax, UnknownModelThrowsWithEmptyText) {
    // Version 62000 and versionB 5 leave the model as the reason for the refusal.
    for (const std::uint32_t model : {7055u, 0u}) {
        // Caught by hand because EXPECT_THROW checks the type but gives no access to the text.
        try {
            KS7000ClientInherit1::MaxWidth(Cam(model, 62000, 5));
            ADD_FAILURE() << "MaxWidth accepted " << model;
        } catch (const EKSCameraUnknown& e) {
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_THROW(KS7000ClientInherit1::MaxHeight(Cam(model, 62000, 5)), EKSCameraUnknown);
    }
}

TEST(Lighting, CoefValueRoundsToNearest) {
    // 550000 / (1280 + 332) + 0.5 = 341.69; 675000 / (2592 + 674) + 0.5 = 207.17
    EXPECT_EQ(KS7000ClientInherit1::CoefValue({550000, 332}, 1280), 341u);
    // The bare quotient is 206.67, so truncation alone would give 206. The other two checks come
    // out the same with or without the added half.
    EXPECT_EQ(KS7000ClientInherit1::CoefValue({675000, 674}, 2592), 207u);
    // 550000 / 1100 = 500 exactly: 500.5 truncates to 500.
    EXPECT_EQ(KS7000ClientInherit1::CoefValue({550000, 100}, 1000), 500u);
}

TEST(Lighting, CoefValueRefusesAWidthThatCancelsTheOffset) {
    // The divisor is width plus offset: -332 makes it 0 and -65535 makes it -65203, so both zero
    // and negative divisors must be refused.
    EXPECT_THROW(KS7000ClientInherit1::CoefValue({550000, 332}, -332), EKSParameterOutOfRange);
    EXPECT_THROW(KS7000ClientInherit1::CoefValue({550000, 332}, -65535), EKSParameterOutOfRange);
}

// Both arguments have to fit: the 7050 has a rule for mains 0 or 1, but 2 and -1 are refused even
// for it.
TEST(Lighting, UsesCoefsOnlyForModelsWithARule) {
    EXPECT_TRUE(KS7000ClientInherit1::UsesCoefs(0, 7040));
    EXPECT_TRUE(KS7000ClientInherit1::UsesCoefs(1, 7050));
    EXPECT_TRUE(KS7000ClientInherit1::UsesCoefs(1, 7024));
    EXPECT_FALSE(KS7000ClientInherit1::UsesCoefs(0, 7000));
    EXPECT_FALSE(KS7000ClientInherit1::UsesCoefs(0, 7095));
    EXPECT_FALSE(KS7000ClientInherit1::UsesCoefs(2, 7050));
    EXPECT_FALSE(KS7000ClientInherit1::UsesCoefs(-1, 7050));
}

struct LightingCase {
    std::string name;
    std::int32_t mains;
    std::uint32_t model;
    std::int32_t sensorWidth;
    // Matters for the 7024 row, where it sets register 88; the other rows pass 0.
    std::int32_t bwWidth;
    // Register number first, then its value.
    KS7000ClientInherit1::RegisterValues expected;
};

void PrintTo(const LightingCase& c, std::ostream* os) {
    *os << c.name;
}

class LightingSetTest : public testing::TestWithParam<LightingCase> {};

TEST_P(LightingSetTest, RegistersInAscendingOrder) {
    const LightingCase& c = GetParam();
    // The whole set is compared at once, so a missing or surplus register fails just like a wrong
    // value.
    EXPECT_EQ(KS7000ClientInherit1::LightingRegisterSet(c.mains, Cam(c.model, 62000, 5),
                                                        c.sensorWidth, c.bwWidth),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LightingSetTest,
    testing::Values(LightingCase{"Fixed7000At50Hz", 0, 7000, 1520, 0, {{4, 270}}},
                    LightingCase{"Fixed7000At60Hz", 1, 7000, 1520, 0, {{4, 225}}},
                    LightingCase{"Fixed7095At50Hz", 0, 7095, 1600, 0, {{5, 272}}},
                    LightingCase{"Fixed7090At60Hz", 1, 7090, 1600, 0, {{5, 227}}},
                    // The rule wins over the fixed 341/284 of the 7040.
                    LightingCase{"Rule7040At50Hz", 0, 7040, 1280, 0, {{4, 341}}},
                    LightingCase{"Rule7040At50HzNarrow", 0, 7040, 640, 0, {{4, 566}}},
                    LightingCase{"Rule7050At60Hz", 1, 7050, 2592, 0, {{4, 207}}},
                    // Register 88 of the 7024 follows the black-white window:
                    // 458333 / 2462 + 0.5 = 186.66, 458333 / 1547 + 0.5 = 296.77.
                    LightingCase{"Rule7024At60Hz", 1, 7024, 2048, 1280, {{4, 186}, {88, 296}}},
                    LightingCase{"UnknownModel", 0, 7055, 1600, 0, {}},
                    LightingCase{"UnknownMains", 2, 7000, 1600, 0, {}}),
    [](const testing::TestParamInfo<LightingCase>& p) { return p.param.name; });

}  // namespace
