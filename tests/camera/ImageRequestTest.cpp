// Image requests against virtual cameras: the request the camera saw, the MAC
// address from the trailer, and the finished stream decoded by libjpeg.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

#include "foundation/GException.h"
#include "foundation/GMemoryStream.h"
#include "tests/camera/SimCamera.h"

using namespace camtest;

namespace {

// ---- libjpeg ----------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to the jpeg_error_mgr, and
    // OnJpegError casts that to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    // JMSG_LENGTH_MAX is the buffer size that libjpeg's format_message expects.
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while the decoder's state still describes the error, and Decode turns it into an exception once
// control is back in C++ code.
void OnJpegError(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (a corrupt scan, data after the end) fail the decode too.
void OnJpegMessage(j_common_ptr info, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages, which are ignored here.
    // Its default handler would count the warning and go on decoding, so a damaged picture could
    // still pass.
    if (level < 0) {
        OnJpegError(info);
    }
}

struct Size {
    int width = 0;
    int height = 0;
};

// Decodes the whole picture and returns its size, or throws std::runtime_error with libjpeg's
// message. The pixels are thrown away; reading them is what makes libjpeg check the scan data.
Size Decode(const std::uint8_t* data, std::size_t size) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error, which fills in the complete table of handlers and would overwrite
    // these two.
    err.mgr.error_exit = OnJpegError;
    err.mgr.emit_message = OnJpegMessage;
    // Returns 0 when called directly and 1 when OnJpegError jumps back. It has to come before the
    // first libjpeg call that can fail, since the jump needs a filled buffer.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        throw std::runtime_error(err.message);
    }
    jpeg_create_decompress(&info);
    // The source keeps the pointer and does not copy the data, so the caller's buffer must stay
    // unchanged until decoding ends.
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output width and component count are settled by jpeg_start_decompress, so the row can be
    // sized only after it.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(info.output_width) *
                                  static_cast<std::size_t>(info.output_components));
    // jpeg_read_scanlines advances output_scanline itself, so one row buffer is enough and the
    // loop ends after the last line.
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    const Size result{static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
    // Reads on to the end marker, so trouble after the last scan line still reaches the error
    // handlers.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return result;
}

// ---- cases ------------------------------------------------------------------------

constexpr kestrel::sim::Mac kMac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// Has to be compared before the regime is cast to std::uint8_t, where -1 would become 255.
constexpr int kDefault = -1;  // RequestImageDefault

struct ImageCase {
    const char* name;
    std::uint16_t model;
    std::uint16_t version;
    int regime;  // kDefault for the default picture
    // The request up to the session number, which each client draws itself.
    const char* request;
    // Size of the decoded picture, not of the requested window. For Model7000Half the window runs
    // from 0 to 1504 and from 2 to 1138, which is 1504 x 1136, and half resolution makes that 752
    // x 568.
    int width;
    int height;
    std::uint16_t blockSize = 1450;
    // Decides how the 7024's zoom window is read: 100% covers the whole picture and gives 1024 x
    // 768 at half resolution, while 96 taken as pixels gives 48 x 48.
    bool zoomPercent = false;
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageRequest : public ::testing::TestWithParam<ImageCase> {};

// From version 62019 on, the client ends a request with its session number, so session 5 would add
// "ssn=5;". The default picture is asked for with a bare "image?" at any version, so it gets no
// suffix.
std::string Expected(const ImageCase& c, const KS7000Client& client) {
    std::string text = c.request;
    if (c.regime != kDefault && c.version > 62018) {
        text += "ssn=" + std::to_string(client.SessionNumber()) + ";";
    }
    return text;
}

}  // namespace

// Each row identifies the camera, makes one request and then checks the request text, the MAC
// address and the decoded size. Identification has to come first, because the request depends on
// the model and version it finds.
TEST_P(ImageRequest, DecodesAtTheExpectedSize) {
    const ImageCase& c = GetParam();
    auto config = Loopback(c.model, c.version);
    config.mac = kMac;
    config.blockSize = c.blockSize;
    SimCamera sim(config);
    KS7000Client& client = sim.client;
    client.IdentifyCamera();
    GMemoryStream stream;
    client.SetImageStream(&stream);
    // Set before the command list is cleared, so that whatever the setting may send does not count
    // as part of the picture request.
    client.SetParameter(cpZOOM_PERCENT, c.zoomPercent ? 1 : 0);
    sim.camera().clearCommands();

    if (c.regime == kDefault) {
        client.RequestImageDefault();
    } else {
        client.SetImageResolution(static_cast<std::uint8_t>(c.regime));
        client.RequestImage();
    }

    const auto names = sim.Names();
    // A picture costs exactly one command; an unexpected register read or a new identification
    // would show up here.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.front(), Expected(c, client));
    EXPECT_EQ(std::string(client.RequestText().c_str()), names.front());
    // Firmware above 40819 reports its MAC address in the trailer.
    const KS7000Client::MacAddress zero{};
    const KS7000Client::MacAddress mac{kMac[0], kMac[1], kMac[2], kMac[3], kMac[4], kMac[5]};
    // The limit is exclusive: the row with version 40819 and the two older ones expect an address
    // of zeros.
    EXPECT_EQ(client.GetMacAddress(), c.version > 40819 ? mac : zero);

    // Stops the test here when no picture was stored, as there would be nothing to decode.
    ASSERT_GT(stream.Size(), KS7000Calculate::Quality::kHeaderSize);
    // Behind the space reserved for the header, the picture data fills whole blocks. A trailer
    // packet left in the stream would show up as a remainder.
    EXPECT_EQ((stream.Size() - KS7000Client::kHeaderReserve) % client.BlockSize(), 0u)
        << "the trailer packet is cut off";
    const Size decoded = Decode(stream.Memory(), stream.Size());
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Regimes, ImageRequest, ::testing::Values(
    ImageCase{"Model7010Full", 7010, 62100, imFULL, "image?res=full;x0=0;y0=0;x1=1600;y1=1200;quality=1;doublescan=0;", 1600, 1200},
    ImageCase{"Model7010Half", 7010, 62100, imHALF, "image?res=half;x0=0;y0=0;x1=1600;y1=1200;quality=1;doublescan=0;", 800, 600},
    // Zoom 1.0 is not below 0.5: the zoom regime asks for half resolution.
    ImageCase{"Model7010Zoom", 7010, 62100, imZOOM, "image?res=half;x0=0;y0=0;x1=1600;y1=1200;quality=1;doublescan=0;", 800, 600},
    ImageCase{"Model7010Default", 7010, 62100, kDefault, "image?", 1600, 1200},
    ImageCase{"Model7010LargeBlocks", 7010, 62100, imHALF, "image?res=half;x0=0;y0=0;x1=1600;y1=1200;quality=1;doublescan=0;", 800, 600, 2904},
    // The 7000 delivers 1140 of its 1144 lines.
    ImageCase{"Model7000Full", 7000, 62100, imFULL, "image?res=full;x0=0;y0=2;x1=1520;y1=1138;quality=1;doublescan=0;", 1520, 1136},
    ImageCase{"Model7000Half", 7000, 62100, imHALF, "image?res=half;x0=0;y0=2;x1=1504;y1=1138;quality=1;doublescan=0;", 752, 568},
    ImageCase{"Model7020Full", 7020, 62100, imFULL, "image?res=full;x0=0;y0=0;x1=1920;y1=1200;quality=1;doublescan=0;", 1920, 1200},
    ImageCase{"Model7040Full", 7040, 62100, imFULL, "image?res=full;x0=0;y0=0;x1=1280;y1=1024;quality=1;doublescan=0;", 1280, 1024},
    ImageCase{"Model7050Half", 7050, 62100, imHALF, "image?res=half;x0=0;y0=0;x1=2560;y1=1600;quality=1;doublescan=0;", 1280, 800},
    // The 7024 sends no window in full and half resolution; the trailer tells the size.
    ImageCase{"Model7024Full", 7024, 62100, imFULL, "image?res=full;quality=1;doublescan=0;", 2048, 1536},
    ImageCase{"Model7024Half", 7024, 62100, imHALF, "image?res=half;quality=1;doublescan=0;", 1024, 768},
    // The zoom window of the 7024 in percent of the picture, or those numbers taken as pixels.
    ImageCase{"Model7024ZoomPercent", 7024, 62100, imZOOM, "image?res=half;x0=0%;y0=0%;x1=100%;y1=100%;quality=1;doublescan=0;", 1024, 768, 1450, true},
    ImageCase{"Model7024ZoomPixels", 7024, 62100, imZOOM, "image?res=half;x0=0;y0=0;x1=96;y1=96;quality=1;doublescan=0;", 48, 48},
    ImageCase{"Model7095Default", 7095, 62100, kDefault, "image?", 1600, 1200},
    ImageCase{"Model7090Default", 7090, 62100, kDefault, "image?", 1600, 1200},
    // Older firmware: no window in the trailer, then no trailer, then no quality.
    ImageCase{"Version61314", 7010, 61314, imHALF, "image?res=half;x0=0;y0=0;x1=1600;y1=1200;quality=1;doublescan=0;", 800, 600},
    ImageCase{"Version40819", 7010, 40819, imFULL, "image?res=full;x0=0;y0=0;x1=1600;y1=1200;quality=1;", 1600, 1200},
    ImageCase{"Version193", 7010, 193, imFULL, "image?res=full;x0=0;y0=0;x1=1600;y1=1200;quality=1;", 1600, 1200},
    ImageCase{"Version192", 7010, 192, imFULL, "image?res=full;x0=0;y0=0;x1=1600;y1=1200;", 1600, 1200}
), [](const auto& row) { return std::string(row.param.name); });
// clang-format on

// ---- checks before any traffic ---------------------------------------------------------

namespace {

// Runs a request that must fail before anything is sent. It checks the message, that the camera
// saw no command and that the MAC address is zero. The request is passed as a member pointer so
// that both kinds of picture request share these checks.
void ExpectRefused(SimCamera& sim, void (KS7000Client::*request)(), const char* message) {
    // Identification and register settings made by the caller have already left commands behind;
    // without this the check for an empty list would fail.
    sim.camera().clearCommands();
    try {
        (sim.client.*request)();
        ADD_FAILURE() << "no exception";
    } catch (const EKSException& e) {
        EXPECT_STREQ(e.what(), message);
    }
    EXPECT_TRUE(sim.camera().commands().empty());
    EXPECT_EQ(sim.client.GetMacAddress(), KS7000Client::MacAddress{});
}

}  // namespace

// Each block builds its own camera, because the refusal depends on the model found by
// identification. The stream is set every time, so that a missing stream cannot be the reason for
// the refusal.
TEST(ImageRequestChecks, RefusedWithoutTraffic) {
    GMemoryStream stream;
    {
        SimCamera sim(Loopback(7095));
        sim.client.IdentifyCamera();
        sim.client.SetImageStream(&stream);
        ExpectRefused(sim, &KS7000Client::RequestImage, "KS7095/7090 supported only ImageDefault");
    }
    {
        SimCamera sim(Loopback(7024));
        sim.client.IdentifyCamera();
        sim.client.SetImageStream(&stream);
        ExpectRefused(sim, &KS7000Client::RequestImageDefault,
                      "KS7024 do not supported ImageDefault");
    }
    {
        SimCamera sim(Loopback(7010));
        sim.client.IdentifyCamera();
        sim.client.SetImageStream(&stream);
        // The setter takes the value without complaint; the regime is checked when the picture is
        // requested.
        sim.client.SetImageResolution(2);
        ExpectRefused(sim, &KS7000Client::RequestImage, "Unknown regime");
        // A resolution register the client cannot read as a regime.
        sim.client.SetParameter(cpRESOLUTION, 5);
        ExpectRefused(sim, &KS7000Client::RequestImageDefault, "cpRESOLUTION is unknown");
    }
    {
        // The 7000 has no quality register: its default picture has no level.
        SimCamera sim(Loopback(7000));
        sim.client.IdentifyCamera();
        sim.client.SetImageStream(&stream);
        ExpectRefused(sim, &KS7000Client::RequestImageDefault, "Value of quality is not valid");
    }
}

TEST(ImageRequestChecks, NeedsAStream) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    // The camera is identified and the regime is left alone, so the missing stream is the one
    // thing wrong with this request.
    ExpectRefused(sim, &KS7000Client::RequestImage, "image stream is not set");
}

TEST(ImageRequestChecks, FailedTransferLeavesTheMacCleared) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    GMemoryStream stream;
    sim.client.SetImageStream(&stream);
    sim.client.RequestImage();
    // Makes sure there is an address to clear. Without it the last check would also pass if the
    // MAC address had never been read.
    ASSERT_NE(sim.client.GetMacAddress(), KS7000Client::MacAddress{});
    // The next image command fails, after the request has passed the client's own checks. The
    // address of the earlier picture must not survive that.
    sim.camera().failNext("image");
    EXPECT_THROW(sim.client.RequestImage(), GIdException);
    EXPECT_EQ(sim.client.GetMacAddress(), KS7000Client::MacAddress{});
}

TEST(ImageRequestTrailer, AsksForIdentification) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    // Set after identification, so the 0 expected later can only come from the work the trailer
    // sets off.
    sim.camera().setReg(3, 14, 9);
    GMemoryStream stream;
    sim.client.SetImageStream(&stream);
    sim.camera().askIdentification();
    sim.camera().clearCommands();
    sim.client.SetImageResolution(imHALF);
    sim.client.RequestImage();

    // The picture, then a whole identification, then the pipeline touches.
    const auto names = sim.Names();
    // The checks below index into the list, so a shorter one must stop the test.
    ASSERT_GT(names.size(), 3u);
    EXPECT_EQ(names[0].rfind("image?", 0), 0u);
    EXPECT_EQ(names[1], GetText(3, 122));
    EXPECT_EQ(names.back(), SetText(3, 14, 0));
    EXPECT_EQ(sim.reg(3, 14), 0);
    EXPECT_EQ(sim.client.GetMacAddress(),
              (KS7000Client::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
    // The identification runs inside the same call as the picture and must not spoil the stream.
    const Size decoded = Decode(stream.Memory(), stream.Size());
    EXPECT_EQ(decoded.width, 800);
    EXPECT_EQ(decoded.height, 600);

    // Without the flag the camera is left alone.
    sim.camera().clearCommands();
    // The camera's flag holds for one trailer, so this second picture is a single command again.
    sim.client.RequestImage();
    EXPECT_EQ(sim.Names().size(), 1u);
}

// Fields that lie beyond the end of a short trailer count as absent.
TEST(ImageRequestTrailer, ShortTrailers) {
    const KS7000Client::MacAddress mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    struct Case {
        std::size_t size;
        bool askIdentification;
        bool macRead;
    } cases[] = {
        {0, false, false},
        // One byte: the request for identification needs a trailer of two.
        {1, true, false},
        {11, false, false},
        {12, false, true},
        // The window of bytes 82 to 89 is cut: the header of the request stays.
        {89, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SimCamera sim(Loopback(7010));
        sim.client.IdentifyCamera();
        GMemoryStream stream;
        sim.client.SetImageStream(&stream);
        // Shortened after identification, so that only the picture request is affected.
        sim.camera().setTrailerSize(c.size);
        if (c.askIdentification) {
            sim.camera().askIdentification();
        }
        sim.camera().clearCommands();
        sim.client.SetImageResolution(imHALF);
        sim.client.RequestImage();
        // In the one-byte row the camera does ask for identification, but the client must not act
        // on it, so the picture request stays the only command.
        EXPECT_EQ(sim.Names().size(), 1u) << "no identification";
        EXPECT_EQ(sim.client.GetMacAddress(), c.macRead ? mac : KS7000Client::MacAddress{});
        const Size decoded = Decode(stream.Memory(), stream.Size());
        // The size still comes out right without the window in the trailer, because the request
        // itself named one: 1600 x 1200 at half resolution is 800 x 600.
        EXPECT_EQ(decoded.width, 800);
        EXPECT_EQ(decoded.height, 600);
    }
}

// Where only the trailer tells the picture's size, a trailer without it gives no picture.
TEST(ImageRequestTrailer, NoSizeNoPicture) {
    for (const std::uint16_t model : std::initializer_list<std::uint16_t>{7024, 7095}) {
        SCOPED_TRACE(model);
        SimCamera sim(Loopback(model));
        sim.client.IdentifyCamera();
        GMemoryStream stream;
        sim.client.SetImageStream(&stream);
        // Long enough for the MAC address, which needs 12 bytes, but short of the 21 bytes a 7024
        // needs and the 22 of a 7095.
        sim.camera().setTrailerSize(13);
        // The 7024 refuses the default picture and the 7095 refuses the other kind, so each model
        // gets the request it accepts.
        if (model == 7024) {
            sim.client.RequestImage();
        } else {
            sim.client.RequestImageDefault();
        }
        // Nothing may be left in the stream, not even a header, because its width and height would
        // be unknown. The address is still taken from the part of the trailer that did arrive.
        EXPECT_EQ(stream.Size(), 0u);
        EXPECT_EQ(sim.client.GetMacAddress(),
                  (KS7000Client::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
    }
}

// A camera may grant smaller blocks than the client asks for; the trailer is
// found by the size it granted.
TEST(ImageRequestTrailer, CameraGrantsSmallerBlocks) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    // Asks for 2904 while the simulated camera stays at its configured 1450.
    sim.client.SetParameter(cpREQUESTED_BLOCK_SIZE, 2904);
    GMemoryStream stream;
    sim.client.SetImageStream(&stream);
    sim.client.SetImageResolution(imHALF);
    sim.client.RequestImage();
    // The right address shows that the trailer was found. A search in steps of 2904 would miss it,
    // since two blocks of 1450 make 2900.
    EXPECT_EQ(sim.client.GetMacAddress(),
              (KS7000Client::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ((stream.Size() - KS7000Client::kHeaderReserve) % 1450, 0u);
    const Size decoded = Decode(stream.Memory(), stream.Size());
    EXPECT_EQ(decoded.width, 800);
    EXPECT_EQ(decoded.height, 600);
}
