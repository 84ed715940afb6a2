// The image command: the camera's scan data, with a header built here from the published
// tables, must decode with libjpeg into the picture the camera drew.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <string>

#include "sim/VirtualCamera.h"
#include "tests/sim/TftpProbe.h"
#include "tests/support/CameraBuilder.h"

using namespace kestrel::sim;
using namespace simtest;

namespace {

// Base quantization steps in row order, left to right and top to bottom. Header() scales them and
// puts them into the order of the file.
const unsigned kLuma[64] = {8,  4,  4,  8,  12, 20, 24, 30, 6,  6,  6,  8,  12, 28, 30, 26,
                            6,  6,  8,  12, 20, 28, 34, 28, 6,  8,  10, 14, 24, 42, 40, 30,
                            8,  10, 18, 28, 34, 54, 50, 38, 12, 16, 26, 32, 40, 52, 56, 46,
                            24, 32, 38, 42, 50, 60, 60, 50, 36, 46, 46, 48, 56, 50, 50, 52};
const unsigned kChroma[64] = {8,  8,  12, 22, 48, 48, 48, 48, 8,  10, 12, 32, 48, 48, 48, 48,
                              12, 12, 28, 48, 48, 48, 48, 48, 22, 32, 48, 48, 48, 48, 48, 48,
                              48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48,
                              48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 52};
// Turns a position in the file's zigzag order into a row-order index: position 2 is index 8, the
// first entry of the second row.
const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Typical Huffman tables (ITU-T T.81 K.3 to K.6): 16 counts, then the symbols.
const Bytes kDcLuma = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0,  0,
                       0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The 16 counts say how many codes have length 1 to 16, and they must add up to the number of
// symbols that follow: here 3 + 9 * 1 = 12.
const Bytes kDcChroma = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0,  0,
                         0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const Bytes kAcLuma = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,
    0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51,
    0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15,
    0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a,
    0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98,
    0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const Bytes kAcChroma = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,
    0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07,
    0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23,
    0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17,
    0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43,
    0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a,
    0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79,
    0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,
    0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6,
    0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The 595-byte header for a picture of w x h with quantization scale s.
Bytes Header(int w, int h, float s) {
    // Start of image, then one segment for both quantization tables. Its length 0x84 is 132: two
    // length bytes plus 2 * (1 identifier + 64 entries).
    Bytes b{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x84};
    for (int t = 0; t < 2; ++t) {
        b.push_back(static_cast<std::uint8_t>(t));
        for (int k = 0; k < 64; ++k) {
            unsigned base = (t == 0 ? kLuma : kChroma)[kZigzag[k]];
            // Adding 0.5 before the cast rounds to the nearest whole number: 8 at scale 0.825 is
            // 6.6 + 0.5 and becomes 7. An entry has one byte, so a larger result keeps its low
            // eight bits: 60 at scale 6 gives 360, stored as 104.
            float v = static_cast<float>(base) * s + 0.5f;
            b.push_back(static_cast<std::uint8_t>(static_cast<unsigned>(v) & 0xFF));
        }
    }
    // A restart interval of 16 coding units, then the frame header, whose length 0x11 also covers
    // the sizes and the three components added below. The decoder looks for restart markers in the
    // camera's data at this spacing.
    Bytes rest{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10, 0xFF, 0xC0, 0x00, 0x11, 0x08};
    b.insert(b.end(), rest.begin(), rest.end());
    // Height comes before width, each with its high byte first.
    for (int v : {h, w}) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    // The first component is sampled at 0x21, twice as densely across as the other two, and uses
    // quantization table 0; the others use table 1. The Huffman segment after them announces
    // 0x01A2 = 418 bytes: two for the length, four identifiers, and tables of 28 + 178 + 28 + 178
    // bytes.
    Bytes comps{0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xC4, 0x01, 0xA2};
    b.insert(b.end(), comps.begin(), comps.end());
    // The high digit of an identifier picks DC (0) or AC (1), the low digit is the table number
    // that the scan header refers to.
    const std::pair<std::uint8_t, const Bytes*> tables[] = {
        {0x00, &kDcLuma}, {0x10, &kAcLuma}, {0x01, &kDcChroma}, {0x11, &kAcChroma}};
    for (auto [id, t] : tables) {
        b.push_back(id);
        b.insert(b.end(), t->begin(), t->end());
    }
    // Gives the first component Huffman tables 0 and the others tables 1. The last two bytes, 3F
    // 00, stand where the two bytes skipped by Assemble() were.
    Bytes sos{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    b.insert(b.end(), sos.begin(), sos.end());
    return b;
}

// The result of Decode(): rgb has three bytes per pixel, row after row from the top without
// padding. After a failed decode the fields may be partly filled.
struct Decoded {
    int width = 0;
    int height = 0;
    Bytes rgb;
    int warnings = 0;
};

// pub must stay the first member: libjpeg passes back a pointer to it, and the error handler casts
// that to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// Decodes a JPEG held in memory. Fatal errors leave libjpeg by longjmp and return false; damage
// that libjpeg can work around still returns true, with the count in out.warnings.
bool Decode(const Bytes& file, Decoded& out) {
    jpeg_decompress_struct d{};
    JpegError err{};
    d.err = jpeg_std_error(&err.pub);
    // libjpeg does not allow error_exit to return, and its default ends the process, so this one
    // jumps back to the setjmp below.
    err.pub.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
    };
    // This silences only the text on stderr; warnings are still counted.
    err.pub.output_message = [](j_common_ptr) {};
    // Set before the first call that can fail. No local object with a destructor may be created
    // after this point, since longjmp would skip it; the pixel vector belongs to the caller.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), file.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    out.rgb.resize(std::size_t{d.output_width} * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        // Each row is written straight to its place in the output. The read moves output_scanline
        // on, which is what ends the loop.
        JSAMPROW row = &out.rgb[std::size_t{d.output_scanline} * d.output_width * 3];
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    // Taken after jpeg_finish_decompress, which reads on to the end marker and can raise one more
    // warning.
    out.warnings = static_cast<int>(err.pub.num_warnings);
    jpeg_destroy_decompress(&d);
    return true;
}

// The camera's test picture: eight bars of colour ramps, shifted by the last MAC byte.
void Expected(int x, int y, int w, int h, int pattern, int rgb[3]) {
    // Each bit of the bar number drives one channel. With pattern 5, x = 320 and w = 640 give (4 +
    // 5) % 8 = 1: red is 255 * 320 / 640 = 127, green stays at 60 and blue falls from 255 at the
    // top.
    int bar = ((x * 8) / w + pattern) % 8;
    rgb[0] = (bar & 1) ? 255 * x / w : 40;
    rgb[1] = (bar & 2) ? 255 * y / h : 60;
    rgb[2] = (bar & 4) ? 200 : 255 - 255 * y / h;
}

// Mean absolute difference per channel value, 0 for a perfect match. JPEG is lossy, so the tests
// compare it with a limit and do not expect 0.
double MeanError(const Decoded& d, int pattern) {
    double sum = 0;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            int want[3];
            Expected(x, y, d.width, d.height, pattern, want);
            for (int c = 0; c < 3; ++c) {
                sum +=
                    std::abs(d.rgb[static_cast<std::size_t>((y * d.width + x) * 3 + c)] - want[c]);
            }
        }
    }
    return sum / (3.0 * d.width * d.height);
}

// The client's way with the reply: header in front (its last two bytes over the camera's two
// lead bytes), trailer cut off.
Bytes Assemble(const Bytes& reply, std::size_t trailer, int w, int h, float s) {
    // The reply must hold at least trailer + 2 bytes. No end marker is added here: it has to come
    // with the camera's data, or libjpeg counts a warning.
    Bytes file = Header(w, h, s);
    file.insert(file.end(), reply.begin() + 2, reply.end() - static_cast<std::ptrdiff_t>(trailer));
    return file;
}

std::uint16_t Word(const Bytes& b, std::size_t at) {
    return Be16(b, at);
}

// The final 05 of the MAC address is the pattern 5 that the tests pass to MeanError(). Both ports
// are given as 0, so the tests ask the server which port to use.
CameraConfig Loopback(std::uint16_t model) {
    return vcam::CameraBuilder().Ports(0, 0).Model(model).Mac({0x02, 0x11, 0x22, 0x33, 0x44, 0x05});
}

}  // namespace

TEST(Image, HeaderLayoutMatchesTheTable) {
    auto h = Header(1600, 1200, 1.0f);
    ASSERT_EQ(h.size(), 595u);
    // Offset 147 is 6 bytes of start, 130 of quantization tables and 11 up to the sizes; 1200 is
    // 04 B0 and 1600 is 06 40.
    EXPECT_EQ(Bytes(h.begin() + 147, h.begin() + 151), (Bytes{0x04, 0xB0, 0x06, 0x40}));
    EXPECT_EQ(h[7], 8);  // table 0 unchanged at scale 1
}

TEST(Image, RequestedWindowDecodesWithTheClientsHeader) {
    // The scale is the factor that fits the quality level: 3.0 for level 3, 1.0 for 19 and 0.825
    // for 20.
    struct Case {
        std::uint16_t blockSize;
        std::string request;
        int width, height, level;
        bool half;
        float scale;
    } cases[] = {
        {1450, "image?res=full;x0=0;y0=0;x1=1600;y1=1200;quality=3;doublescan=0;ssn=411;", 1600,
         1200, 3, false, 3.0f},
        {1450, "image?res=half;x0=320;y0=16;x1=1600;y1=976;quality=19;doublescan=0;", 640, 480, 19,
         true, 1.0f},
        {2904, "image?res=full;x0=0;y0=0;x1=640;y1=480;quality=20;", 640, 480, 20, false, 0.825f},
    };
    for (auto& k : cases) {
        CameraConfig c = Loopback(7010);
        c.blockSize = k.blockSize;
        CameraServer server(c);
        auto r = Read(server[0].tftpPort(), k.request, k.blockSize);
        ASSERT_TRUE(r.ok) << k.request;
        ASSERT_EQ(r.blockSize, k.blockSize);
        // The remainder is the trailer length only because the picture data before it fills whole
        // blocks.
        const std::size_t trailer = r.data.size() % k.blockSize;
        ASSERT_EQ(trailer, 96u);  // the trailer alone in the last, short packet
        Bytes t(r.data.end() - 96, r.data.end());
        EXPECT_EQ(Bytes(t.begin() + 6, t.begin() + 12),
                  (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x05}));
        // The bit of value 4 is set for full resolution and clear for half.
        EXPECT_EQ(t[80] & 4, k.half ? 0 : 4);
        EXPECT_EQ(t[81], k.level);
        // The words at 82, 84, 86 and 88 are left, top, right and bottom in full-resolution
        // pixels, hence the division for half: (1600 - 320) / 2 = 640.
        int w = (Word(t, 86) - Word(t, 82)) / (k.half ? 2 : 1);
        int h = (Word(t, 88) - Word(t, 84)) / (k.half ? 2 : 1);
        EXPECT_EQ(w, k.width);
        EXPECT_EQ(h, k.height);
        Decoded d;
        ASSERT_TRUE(Decode(Assemble(r.data, trailer, w, h, k.scale), d)) << k.request;
        EXPECT_EQ(d.width, k.width);
        EXPECT_EQ(d.height, k.height);
        EXPECT_EQ(d.warnings, 0) << k.request;
        EXPECT_LT(MeanError(d, 5), 12.0) << k.request;
        // the wrong tables give a very different picture: the check above can fail
        Decoded wrong;
        ASSERT_TRUE(Decode(Assemble(r.data, trailer, w, h, k.scale * 2), wrong));
        EXPECT_GT(MeanError(wrong, 5), 12.0);
    }
}

TEST(Image, DefaultRequestUsesTheCamerasWindowAndQuality) {
    CameraServer server(Loopback(7040));
    auto& cam = server[0];
    // The request names no window, resolution or quality, so they come from these registers. Right
    // edge 640 and lower edge 480 at half resolution give the 320 x 240 used for the header, and
    // level 7 goes with scale 2.5.
    cam.setReg(3, 103, 0);
    cam.setReg(3, 104, 0);
    cam.setReg(3, 105, 640);
    cam.setReg(3, 106, 480);
    cam.setReg(3, 107, 7);
    cam.setReg(3, 108, 1);  // half
    auto r = Read(cam.tftpPort(), "image?");
    ASSERT_TRUE(r.ok);
    Bytes t(r.data.end() - 96, r.data.end());
    EXPECT_EQ(t[81], 7);
    EXPECT_EQ(t[80] & 4, 0);
    Decoded d;
    ASSERT_TRUE(Decode(Assemble(r.data, 96, 320, 240, 2.5f), d));
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_LT(MeanError(d, 5), 12.0);
}

TEST(Image, MultisensorTrailerCarriesLevelAndWindow) {
    CameraServer server(Loopback(7095));
    auto& cam = server[0];
    // This model is set up by other registers, in the order left, right, top, bottom, then the
    // level. Its trailer differs too: the level is at byte 13 and the window follows from byte 14
    // as left, top, right, bottom.
    cam.setReg(3, 212, 0);
    cam.setReg(3, 213, 320);
    cam.setReg(3, 214, 0);
    cam.setReg(3, 215, 240);
    cam.setReg(3, 237, 11);
    auto r = Read(cam.tftpPort(), "image?");
    ASSERT_TRUE(r.ok);
    Bytes t(r.data.end() - 96, r.data.end());
    EXPECT_EQ(t[13], 11);
    EXPECT_EQ(Word(t, 18) - Word(t, 14), 320);
    EXPECT_EQ(Word(t, 20) - Word(t, 16), 240);
    Decoded d;
    ASSERT_TRUE(Decode(Assemble(r.data, 96, 320, 240, 2.0f), d));
    EXPECT_LT(MeanError(d, 5), 12.0);
}

TEST(Image, BadRequestsGetErrorPackets) {
    CameraConfig c = Loopback(7010);
    c.version = 41000;  // five quality levels
    CameraServer server(c);
    // In turn: a right edge beyond the 1600-pixel picture, a level above five, edges reversed, a
    // value that is no number, and a level below one.
    for (const char* name : {"image?res=full;x0=0;y0=0;x1=1700;y1=1200;",
                             "image?res=full;x0=0;y0=0;x1=640;y1=480;quality=6;",
                             "image?res=full;x0=640;y0=0;x1=0;y1=480;", "image?x0=abc;",
                             "image?res=full;x0=0;y0=0;x1=640;y1=480;quality=0;"}) {
        auto r = Read(server[0].tftpPort(), name);
        EXPECT_FALSE(r.ok) << name;
        // Silence would leave ok false as well, so this makes sure that the camera really
        // answered.
        EXPECT_FALSE(r.timedOut) << name;
    }
    // Level 5 is still accepted, which puts the limit between 5 and 6 and shows that the server
    // goes on working after the refusals.
    EXPECT_TRUE(Read(server[0].tftpPort(), "image?res=full;x0=0;y0=0;x1=640;y1=480;quality=5;").ok);
}

TEST(Image, FollowsTheNegotiatedBlockSize) {
    CameraConfig c = Loopback(7010);
    c.blockSize = 2904;
    CameraServer server(c);
    // One round passes 1450 and the other no size, while the camera is set to 2904. The remainder
    // is taken with the block size of the transfer itself, so the trailer has to stay alone in the
    // last packet in both.
    for (std::optional<unsigned> asked :
         {std::optional<unsigned>(1450), std::optional<unsigned>()}) {
        auto r =
            Read(server[0].tftpPort(), "image?res=full;x0=0;y0=0;x1=320;y1=240;quality=19;", asked);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.data.size() % r.blockSize, 96u) << r.blockSize;
        Decoded d;
        ASSERT_TRUE(Decode(Assemble(r.data, 96, 320, 240, 1.0f), d));
        EXPECT_LT(MeanError(d, 5), 12.0);
    }
}
