// A camera's picture as a complete JPEG, fetched from virtual cameras of every
// model family and decoded with libjpeg.
#include "flows/Picture.h"

#include <gtest/gtest.h>

#include "FlowsSupport.h"
#include "flows/Identify.h"
#include "foundation/GException.h"
#include "tests/support/JpegSize.h"

using namespace flowtest;
using kestrel::sim::CameraServer;

namespace {

// One camera and the picture expected from it. The width and height are checked twice, against
// what FetchPicture() reports and against the decoded JPEG.
struct PictureCase {
    const char* name;
    std::uint16_t model;
    std::uint16_t version;
    PictureSize size;
    int width;  // of the picture the camera was asked for
    int height;
    const char* quality;  // the level in the request, "" when none is sent
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

KS7000Client::MacAddress MacOf(std::uint8_t end) {
    return {0x02, 0x00, 0x00, 0x0B, 0xC2, end};
}

// Points the client at the server's first camera and identifies it in a single attempt, so the
// tests start with a client that knows its model and version. Faults must be armed after this
// call, or they could hit the identification.
void Aim(KS7000Client& client, const CameraServer& server) {
    client.SetIP("127.0.0.1");
    // camera() cannot be called on a const server, hence the cast; only the port is read through
    // it.
    client.SetPort(const_cast<CameraServer&>(server).camera(0).tftpPort());
    client.SetTimeout(kTimeout);
    client.SetTransferTimeout(kTimeout);
    FakeFlowClock clock;
    IdentifyWithRetries(client, 1, FlowClock::Duration{0}, clock);
}

// Later matches overwrite earlier ones, so the newest request wins. The result is empty if no
// picture was requested.
std::string LastImageRequest(const kestrel::sim::VirtualCamera& camera) {
    std::string name;
    for (const auto& c : camera.commands()) {
        if (c.name.rfind("image", 0) == 0) {
            name = c.name;
        }
    }
    return name;
}

class FetchPictureOf : public ::testing::TestWithParam<PictureCase> {
protected:
    void SetUp() override { InstallStreamMemory(); }
};

}  // namespace

TEST_P(FetchPictureOf, DecodesToTheSizeAskedFor) {
    const PictureCase& c = GetParam();
    auto config = Loopback("127.0.0.1", 0, 0x2A, c.model);
    config.version = c.version;
    CameraServer server(config);
    KS7000Client client(1);
    Aim(client, server);
    // Noted before the fetch and compared at the end, because fetching a picture must leave the
    // client's own quality level as it was.
    const std::int32_t levelBefore = client.ImageQuality().RegimeQuality(imHALF);

    const Picture picture = FetchPicture(client, c.size);

    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    const jpegtest::Decoded d = jpegtest::Decode(picture.jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // The test pattern's bars, not the flat grey of mismatched tables or data.
    EXPECT_GT(d.spread, 20.0);
    // A JPEG stream ends with the marker FF D9, so this last byte shows that the picture was
    // closed properly. Decoders often tolerate a missing end, so decoding alone would not prove
    // it.
    EXPECT_EQ(picture.jpeg.back(), 0xD9);
    // The old-firmware row, with version 40000, is left out of the address check.
    if (c.version > 40819) {
        EXPECT_EQ(picture.mac, MacOf(0x2A));
    }
    const std::string request = LastImageRequest(server[0]);
    if (*c.quality == '\0') {
        EXPECT_EQ(request.find("quality="), std::string::npos) << request;
    } else {
        // The closing semicolon makes the match exact: without it an expected level of "1" would
        // also be found in "quality=19".
        EXPECT_NE(request.find(std::string("quality=") + c.quality + ";"), std::string::npos)
            << request;
    }
    EXPECT_EQ(client.ImageQuality().RegimeQuality(imHALF), levelBefore);
}

// For the 7000 an exact half would be 760 x 570, which the grid brings down to 752 x 568. An empty
// quality means that the request must not mention a level at all.
INSTANTIATE_TEST_SUITE_P(
    Families, FetchPictureOf,
    ::testing::Values(
        // Half of the 1520 x 1140 image, rounded down onto the half-size grid.
        PictureCase{"ks7000_half", 7000, 62100, PictureSize::Half, 752, 568, "19"},
        PictureCase{"ks7010_half", 7010, 62100, PictureSize::Half, 800, 600, "19"},
        PictureCase{"ks7010_full", 7010, 62100, PictureSize::Full, 1600, 1200, "19"},
        PictureCase{"ks7020_half", 7020, 62100, PictureSize::Half, 960, 600, "19"},
        PictureCase{"ks7040_half", 7040, 62100, PictureSize::Half, 640, 512, "19"},
        PictureCase{"ks7050_half", 7050, 62100, PictureSize::Half, 1280, 800, "19"},
        // The camera's own window, sized by its trailer.
        PictureCase{"ks7024_half", 7024, 62100, PictureSize::Half, 1024, 768, "19"},
        // The multi-sensor models serve their default picture at full size.
        PictureCase{"ks7095_default", 7095, 62100, PictureSize::Half, 1600, 1200, ""},
        PictureCase{"ks7090_default", 7090, 62100, PictureSize::Half, 1600, 1200, ""},
        // No quality per regime yet: the level of identification, five levels only.
        PictureCase{"ks7010_old_firmware", 7010, 40000, PictureSize::Half, 800, 600, "1"}),
    [](const auto& p) { return std::string(p.param.name); });

struct FaultCase {
    const char* name;
    std::uint16_t model;
    int fault;  // 0 no answer, 1 error packet, 2 trailer cut short
};

class PictureFault : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { InstallStreamMemory(); }
};

TEST_P(PictureFault, GivesAClearMessageAndNoPicture) {
    const FaultCase& c = GetParam();
    CameraServer server(Loopback("127.0.0.1", 0, 0x2B, c.model));
    KS7000Client client(1);
    Aim(client, server);
    // Shortened only after Aim(), which sets kTimeout and needs an answering camera. The silent
    // case has to wait these time-outs out in real time.
    client.SetTimeout(200);
    client.SetTransferTimeout(200);
    switch (c.fault) {
        case 0:
            // Far more than one fetch is expected to send, so no repeated request can get through
            // and turn the silence into a picture.
            server[0].dropNext("image", 100);
            break;
        case 1:
            server[0].failNext("image", 1, 2);
            break;
        default:
            server[0].setTrailerSize(10);
            break;
    }
    std::string message;
    try {
        FetchPicture(client);
        FAIL() << "a picture from a faulty camera";
    } catch (const GIdException& e) {
        // The exception type has to match the fault: silence and error packets are network
        // failures, while a short trailer arrives intact over the network and is reported as an
        // EKSException.
        EXPECT_LT(c.fault, 2);
        message = e.what();
    } catch (const EKSException& e) {
        EXPECT_EQ(c.fault, 2);
        message = e.what();
    }
    if (c.fault == 2) {
        EXPECT_EQ(message, "picture trailer cut short");
    } else {
        EXPECT_FALSE(message.empty());
    }
    // The address is still all zeros, as in a new client, so a failed picture leaves no partial
    // address behind.
    EXPECT_EQ(client.GetMacAddress(), KS7000Client::MacAddress{});
}

// The short trailer is tried on three models, since the picture is requested differently among
// them; all three must end in the same message.
INSTANTIATE_TEST_SUITE_P(Faults, PictureFault,
                         ::testing::Values(FaultCase{"silent_ks7010", 7010, 0},
                                           FaultCase{"error_packet_ks7010", 7010, 1},
                                           FaultCase{"error_packet_ks7095", 7095, 1},
                                           FaultCase{"short_trailer_ks7010", 7010, 2},
                                           FaultCase{"short_trailer_ks7024", 7024, 2},
                                           FaultCase{"short_trailer_ks7095", 7095, 2}),
                         [](const auto& p) { return std::string(p.param.name); });
