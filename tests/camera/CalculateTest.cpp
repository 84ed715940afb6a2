/*
 * Checks the camera client's calculations without a device: the camera record, the zoom rectangle,
 * the quality levels with their cached headers, and what a camera change sets. The tests put a
 * record into a test client or hand a version straight to a Quality object, then compare results
 * and exception texts. A change of version decides how many quality levels exist and empties the
 * header cache, while the stored levels survive it. Image sizes start from the model and are then
 * reduced to what the sensor reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/GException.h"
#include "tests/camera/TestClient.h"

namespace {

using Camera = KS7000ClientInherit1::Camera;
using Rect = KS7000Calculate::Rect;

// Sets only model and version; the other fields keep the defaults of Camera.
Camera Cam(std::uint32_t model, std::uint32_t version) {
    Camera c;
    c.model = model;
    c.version = version;
    return c;
}

// ---- camera record ---------------------------------------------------------------

TEST(CameraRecord, NeverIdentifiedClientHasNoModelNorVersion) {
    TestClient client;
    // Reading the whole record is allowed before identification and gives the default one; only
    // the single accessors throw. They are called in try blocks rather than EXPECT_THROW so that
    // the message can be compared as well, with ADD_FAILURE catching a call that returns.
    EXPECT_EQ(client.GetCamera(), Camera{});
    try {
        client.GetModel();
        ADD_FAILURE() << "GetModel answered";
    } catch (const EKSCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "type of camera is unknown");
    }
    try {
        client.GetVersion();
        ADD_FAILURE() << "GetVersion answered";
    } catch (const EKSCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "Version of camera is unknown");
    }
}

TEST(CameraRecord, AccessorsReadTheRecord) {
    TestClient client;
    // Aggregate initialisation: the values follow the declaration order of Camera, so model and
    // version must remain its first two fields.
    Camera c{7020, 61705, 5, 11, 12, 1, 2};
    client.SetCameraRecord(c);
    EXPECT_EQ(client.GetCamera(), c);
    EXPECT_EQ(client.GetModel(), 7020u);
    EXPECT_EQ(client.GetVersion(), 61705u);
}

TEST(CameraRecord, ModelIsUnknownWhileTheVersionIsZero) {
    TestClient client;
    // A zero version marks the camera as not identified, so GetModel throws although 7010 is
    // stored.
    client.SetCameraRecord(Cam(7010, 0));
    EXPECT_THROW(client.GetModel(), EKSCameraUnknown);
}

// ---- zoom rectangle -----------------------------------------------------------

struct ZoomCase {
    // Also becomes the test's name in the suite, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    std::int32_t width, height, limit;
    float zoom;
    std::int32_t pan, tilt, divisor;
    Rect rect;
    std::int32_t outWidth, outHeight;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ZoomCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ZoomCase& c, std::ostream* os) {
    *os << c.name;
}

class ZoomRectTest : public testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomRectTest, RectangleAndOutputSize) {
    const ZoomCase& c = GetParam();
    TestClient client;
    client.SetImageSize(c.width, c.height, c.limit);
    Rect rect;
    // Starts at -1, which no case expects, so an output that was never written shows up.
    std::int32_t outWidth = -1;
    std::int32_t outHeight = -1;
    client.CalculateZoomRect(c.zoom, c.pan, c.tilt, c.divisor, outWidth, outHeight, rect);
    EXPECT_EQ(rect, c.rect) << rect.left << "," << rect.top << "," << rect.right << ","
                            << rect.bottom;
    EXPECT_EQ(outWidth, c.outWidth);
    EXPECT_EQ(outHeight, c.outHeight);
}

// The output size is the rectangle divided by the divisor: HalfZoom spans 800 x 608 and gives 400
// x 304. Full7000 is the exception, where the limit of 1140 cuts the output but not the
// rectangle's 1144 lines. Positive pan moves the rectangle left and positive tilt moves it up.
// Both stop at the image edge, so pan 50 and 80 both give left 0, -80 gives 800 = 1600 - 800, and
// tilt -90 gives top 600 = 1200 - 600.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoomRectTest,
    testing::Values(
        ZoomCase{"Full1600", 1600, 1200, 1200, 1.0f, 0, 0, 1, {0, 0, 1600, 1200}, 1600, 1200},
        // The 7000 delivers 4 lines less than its image height.
        ZoomCase{"Full7000", 1520, 1144, 1140, 1.0f, 0, 0, 1, {0, 0, 1520, 1144}, 1520, 1140},
        ZoomCase{"HalfZoom", 1600, 1200, 1200, 0.5f, 0, 0, 2, {384, 296, 1184, 904}, 400, 304},
        ZoomCase{"HalfOf7000", 1520, 1144, 1140, 1.0f, 0, 0, 2, {0, 4, 1504, 1140}, 752, 568},
        ZoomCase{"PanBeyondRight", 1600, 1200, 1200, 0.5f, 80, 0, 1, {0, 300, 800, 900}, 800, 600},
        ZoomCase{"PanRight", 1600, 1200, 1200, 0.5f, 50, 0, 1, {0, 300, 800, 900}, 800, 600},
        ZoomCase{
            "PanBeyondLeft", 1600, 1200, 1200, 0.5f, -80, 0, 1, {800, 300, 1600, 900}, 800, 600},
        // 568 x 0.01 = 5.68 gives an odd top of 5, raised to 6; left 376 drops to 352.
        ZoomCase{"OddTopRaised", 1520, 1144, 1140, 0.5f, 0, 49, 1, {352, 6, 1120, 582}, 768, 576},
        ZoomCase{"TiltBeyondBottom",
                 1600,
                 1200,
                 1200,
                 0.5f,
                 0,
                 -90,
                 1,
                 {384, 600, 1184, 1200},
                 800,
                 600}),
    [](const testing::TestParamInfo<ZoomCase>& p) { return p.param.name; });

TEST(ZoomRect, ZoomAboveOneIsRefusedWithoutOutput) {
    TestClient client;
    client.SetImageSize(1600, 1200, 1200);
    // NaN compares false with everything, so a plain test for zoom > 1 would let it through; the
    // check must refuse whatever is not known to be in range.
    for (const float zoom : {1.01f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Rect rect{1, 2, 3, 4};
        std::int32_t w = 7;
        std::int32_t h = 8;
        try {
            client.CalculateZoomRect(zoom, 0, 0, 1, w, h, rect);
            ADD_FAILURE() << "zoom " << zoom << " accepted";
        } catch (const EKSParameterOutOfRange& e) {
            EXPECT_STREQ(e.what(), "::CalculateZoomRect -> zoom not valid");
        }
        // The starting values are still in place, so the zoom is checked before any output is
        // written.
        EXPECT_EQ(rect, (Rect{1, 2, 3, 4}));
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 8);
    }
}

// ---- quality levels --------------------------------------------------------------

TEST(QualityLevels, EveryLevelIsRefusedBeforeACameraVersion) {
    KS7000Calculate::Quality quality;
    EXPECT_EQ(quality.RegimeQuality(imFULL), 1);
    EXPECT_EQ(quality.RegimeQuality(imHALF), 1);
    EXPECT_EQ(quality.RegimeQuality(imZOOM), 1);
    // A resolution that is none of the three reads as 0 instead of throwing.
    EXPECT_EQ(quality.RegimeQuality(static_cast<IMAGE_RESOLUTION>(4)), 0);
    // Level 1 is what the object already holds, yet setting it is refused: until a camera version
    // is applied there are no levels to choose from.
    EXPECT_THROW(quality.SetRegimeQuality(imFULL, 1), EKSParameterOutOfRange);
}

struct LevelCase {
    std::uint32_t version;
    std::int32_t level;
    bool accepted;
};

// Levels count from 1. Versions up to 41228, with 0 among them, have 5 levels, and from 41229 on
// there are 25: level 6 is refused at 41228 and accepted at 41229, where 26 is refused.
TEST(QualityLevels, RangeFollowsTheFirmware) {
    const LevelCase cases[] = {
        {0, 1, true},       {0, 5, true},       {0, 6, false},     {0, 0, false},
        {41228, 5, true},   {41228, 6, false},  {41229, 6, true},  {41229, 25, true},
        {41229, 26, false}, {41229, -1, false}, {62000, 20, true},
    };
    for (const LevelCase& c : cases) {
        // A new object for each case, so that the level 1 expected after a refusal is the starting
        // value and not left over from an earlier case.
        KS7000Calculate::Quality quality;
        quality.ApplyCameraVersion(Cam(7010, c.version));
        if (c.accepted) {
            quality.SetRegimeQuality(imHALF, c.level);
            EXPECT_EQ(quality.RegimeQuality(imHALF), c.level) << c.version << "/" << c.level;
        } else {
            try {
                quality.SetRegimeQuality(imHALF, c.level);
                ADD_FAILURE() << "accepted " << c.version << "/" << c.level;
            } catch (const EKSParameterOutOfRange& e) {
                EXPECT_STREQ(e.what(), "Value of quality is not valid");
            }
            EXPECT_EQ(quality.RegimeQuality(imHALF), 1);
        }
    }
}

TEST(QualityLevels, CameraChangeKeepsTheStoredLevels) {
    KS7000Calculate::Quality quality;
    quality.ApplyCameraVersion(Cam(7010, 62000));
    quality.SetRegimeQuality(imZOOM, 20);
    quality.ApplyCameraVersion(Cam(7010, 100));
    EXPECT_EQ(quality.LevelCount(), 5u);
    // Level 20 stays stored although version 100 has only 5 levels. A stored level may therefore
    // exceed the current count, and SelectHeader has to check it again.
    EXPECT_EQ(quality.RegimeQuality(imZOOM), 20);
}

TEST(QualityHeaders, BuiltOnceAndForgottenAtACameraChange) {
    KS7000Calculate::Quality quality;
    quality.ApplyCameraVersion(Cam(7010, 62000));
    quality.SelectHeader(1600, 1200, imFULL);
    const auto* first = quality.CurrentHeader();
    ASSERT_NE(first, nullptr);
    // The full image is still at level 1, so this header differs from the first in size only and
    // must get its own cache entry.
    quality.SelectHeaderForLevel(800, 600, 1);
    quality.SelectHeader(1600, 1200, imFULL);
    EXPECT_EQ(quality.CachedHeaders(), 2u);
    // The same address shows that the header was reused, and that adding the second entry did not
    // move the first.
    EXPECT_EQ(quality.CurrentHeader(), first);

    // Applying even the same version empties the cache, so header pointers, including first, must
    // not be used after this call.
    quality.ApplyCameraVersion(Cam(7010, 62000));
    EXPECT_EQ(quality.CachedHeaders(), 0u);
    EXPECT_EQ(quality.CurrentHeader(), nullptr);
}

TEST(QualityHeaders, WriteWithoutASelectedHeaderWritesNothing) {
    KS7000Calculate::Quality quality;
    GMemoryStream stream;
    // Covers the object that never had a header; the second throw below covers one that lost it.
    EXPECT_THROW(quality.WriteHeader(stream), EKSException);
    quality.ApplyCameraVersion(Cam(7010, 62000));
    quality.SelectHeader(1600, 1200, imFULL);
    // The camera change frees the header the client pointed at.
    quality.ApplyCameraVersion(Cam(7010, 62001));
    EXPECT_THROW(quality.WriteHeader(stream), EKSException);
    // Size and position are both still 0, so WriteHeader throws before it touches the stream.
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_EQ(stream.Position(), 0u);
}

TEST(QualityHeaders, LevelTheFirmwareLacksIsRefused) {
    KS7000Calculate::Quality quality;
    quality.ApplyCameraVersion(Cam(7010, 62000));
    quality.SetRegimeQuality(imFULL, 20);
    quality.ApplyCameraVersion(Cam(7010, 30000));
    // The stored level 20 is above the 5 levels of version 30000. The refusal leaves neither a
    // cache entry nor a current header behind.
    EXPECT_THROW(quality.SelectHeader(1600, 1200, imFULL), EKSParameterOutOfRange);
    EXPECT_EQ(quality.CurrentHeader(), nullptr);
    EXPECT_EQ(quality.CachedHeaders(), 0u);
}

// ---- camera change ---------------------------------------------------------------

TEST(CameraChange, ImageSizeFromModelThenSensor) {
    // The sensor columns are what the stub reports; the last three are the expected image size and
    // height limit. Each result is the smaller of the model's default and the sensor: a 7020
    // starts from 1920 x 1200, so a 2048 x 1100 sensor lowers only the height and its limit, to
    // 1100. On the 7000 the limit stays at 1140 even when the height is 1144.
    struct Case {
        std::uint32_t model;
        std::int32_t sensorWidth, sensorHeight;
        std::int32_t width, height, limit;
    };
    const Case cases[] = {
        {7020, 2048, 1536, 1920, 1200, 1200},
        {7020, 2048, 1100, 1920, 1100, 1100},
        {7020, 1600, 1536, 1600, 1200, 1200},
        {7040, 1280, 1024, 1280, 1024, 1024},
        {7000, 1536, 1140, 1520, 1140, 1140},
        {7000, 1536, 1144, 1520, 1144, 1140},
        {7010, 1600, 1200, 1600, 1200, 1200},
        {7050, 2592, 1944, 2560, 1600, 1600},
        // No defaults for these: the sizes stay as they were.
        {7024, 2048, 1536, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // A new client starts with all sizes at 0, which is what lets the model's defaults apply;
        // SizesAlreadySetAreOnlyShrunk covers sizes set earlier.
        SensorStubClient client;
        client.SetCameraRecord(Cam(c.model, 62000));
        // Both readings have to be set before OnCameraChanged, which uses them to limit the image.
        client.sensorWidthReading = c.sensorWidth;
        client.sensorHeightReading = c.sensorHeight;
        client.OnCameraChanged();
        EXPECT_EQ(client.ImageWidth(), c.width) << c.model;
        EXPECT_EQ(client.ImageHeight(), c.height) << c.model;
        EXPECT_EQ(client.HeightLimit(), c.limit) << c.model;
    }
}

TEST(CameraChange, SizesAlreadySetAreOnlyShrunk) {
    SensorStubClient client;
    client.SetCameraRecord(Cam(7020, 62000));
    // Sizes that are already set take the place of the 7020's defaults: the width stays 1280
    // instead of rising to 1920, and only the height drops from 960 to the sensor's 900.
    client.SetImageSize(1280, 960, 960);
    client.sensorWidthReading = 2048;
    client.sensorHeightReading = 900;
    client.OnCameraChanged();
    EXPECT_EQ(client.ImageWidth(), 1280);
    EXPECT_EQ(client.ImageHeight(), 900);
    EXPECT_EQ(client.HeightLimit(), 900);
}

TEST(CameraChange, OldFirmwareGetsFixedLevelsEveryTime) {
    SensorStubClient client;
    client.sensorWidthReading = 1600;
    client.sensorHeightReading = 1200;
    client.SetCameraRecord(Cam(7010, 150));
    client.OnCameraChanged();
    client.ImageQuality().SetRegimeQuality(imFULL, 1);
    // The second call puts 3 back over the 1 set in between, so on version 150 a level chosen by
    // the user does not survive a camera change.
    client.OnCameraChanged();
    EXPECT_EQ(client.ImageQuality().RegimeQuality(imFULL), 3);
    EXPECT_EQ(client.ImageQuality().RegimeQuality(imHALF), 5);
    EXPECT_EQ(client.ImageQuality().RegimeQuality(imZOOM), 5);

    // Version 193 is past the old firmware, so the level 1 set below is left alone.
    client.SetCameraRecord(Cam(7010, 193));
    client.ImageQuality().SetRegimeQuality(imFULL, 1);
    client.OnCameraChanged();
    EXPECT_EQ(client.ImageQuality().RegimeQuality(imFULL), 1);
}

TEST(CameraChange, UnknownVersionFailsAfterTheScaleTableWasChosen) {
    SensorStubClient client;
    client.sensorWidthReading = 2048;
    client.sensorHeightReading = 1536;
    client.SetCameraRecord(Cam(7050, 0));
    try {
        client.OnCameraChanged();
        ADD_FAILURE() << "a camera without a version was accepted";
    } catch (const EKSCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "Version of camera is unknown");
    }
    // Shows the order of the steps: the level table is chosen first and is already in place at the
    // throw, while the image sizes, which come after the version check, are still 0.
    EXPECT_EQ(client.ImageQuality().LevelCount(), 5u);
    EXPECT_EQ(client.ImageWidth(), 0);
}

TEST(CameraChange, SessionNumberIsNeverZero) {
    // The number belongs to the client, so each round builds a new one. Requiring at least 1 rules
    // out negative numbers as well as 0.
    for (int i = 0; i < 8; ++i) {
        TestClient client;
        EXPECT_GE(client.SessionNumber(), 1);
    }
}

}  // namespace
