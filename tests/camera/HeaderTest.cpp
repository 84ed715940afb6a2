/*
 * Checks the 595-byte JPEG header that KS7000Calculate::Quality builds for a picture size,
 * firmware version and quality level. HeaderFor produces the bytes; some tests compare them with
 * the expected layout and with quantization tables computed from the base tables here. Others use
 * libjpeg as the judge: a picture is encoded with the same settings, its scan data is put behind
 * our header, and the result must decode to the same pixels. libjpeg errors jump back into Encode
 * or Decode and go on from there as C++ exceptions.
 */
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "camera/KS7000Calculate.h"
#include "foundation/GException.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Quality = KS7000Calculate::Quality;

// The zig-zag sequence of T.81 figure A.6, as printed there.
constexpr int kZigZag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Stored row by row, eight values to a row, although the lines break elsewhere: index 5 is 20, in
// the sixth column of the first row. The header holds the same values in zig-zag order.
constexpr int kLuminance[64] = {
    8,  4,  4,  8,  12, 20, 24, 30, 6,  6,  6,  8,  12, 28, 30, 26, 6,  6,  8,  12, 20, 28,
    34, 28, 6,  8,  10, 14, 24, 42, 40, 30, 8,  10, 18, 28, 34, 54, 50, 38, 12, 16, 26, 32,
    40, 52, 56, 46, 24, 32, 38, 42, 50, 60, 60, 50, 36, 46, 46, 48, 56, 50, 50, 52,
};

constexpr int kChrominance[64] = {
    8,  8,  12, 22, 48, 48, 48, 48, 8,  10, 12, 32, 48, 48, 48, 48, 12, 12, 28, 48, 48, 48,
    48, 48, 22, 32, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48,
    48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 52,
};

// The firmware version is what varies here; the model stays 7010.
KS7000ClientInherit1::Camera Firmware(std::uint32_t version) {
    KS7000ClientInherit1::Camera c;
    c.model = 7010;
    c.version = version;
    return c;
}

Bytes HeaderFor(std::int32_t width, std::int32_t height, std::uint32_t version, int level) {
    Quality quality;
    // The version has to be known before the level is chosen, because it decides what a level
    // means: level 19 at version 62000 and level 3 at version 100 both scale by 1.0.
    quality.ApplyCameraVersion(Firmware(version));
    quality.SelectHeaderForLevel(width, height, level);
    GMemoryStream stream;
    const std::uint32_t written = quality.WriteHeader(stream);
    EXPECT_EQ(written, Quality::kHeaderSize);
    // A copy, since the stream ends with this function.
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Does not check the range: offset + count must not exceed the size.
Bytes Slice(const Bytes& bytes, std::size_t offset, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

TEST(Header, SizeAndMarkersWhereTheLayoutPutsThem) {
    const Bytes h = HeaderFor(1600, 1200, 62000, 19);
    ASSERT_EQ(h.size(), 595u);
    EXPECT_EQ(Slice(h, 0, 2), (Bytes{0xFF, 0xD8}));
    // The length 0x84 is 132: two bytes for itself and two tables of 1 + 64 bytes. The next
    // segment therefore starts at 2 + 2 + 132 = 136.
    EXPECT_EQ(Slice(h, 2, 5), (Bytes{0xFF, 0xDB, 0x00, 0x84, 0x00}));
    // The id of the second table, right after the 64 values that start at 7.
    EXPECT_EQ(h[71], 0x01);
    // Restart interval 0x10, 16 units; Encode has to use the same number.
    EXPECT_EQ(Slice(h, 136, 6), (Bytes{0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10}));
    // 0x04B0 is the height 1200 and 0x0640 the width 1600. The 0x21 gives the first component 2x1
    // sampling; the other two have 0x11.
    EXPECT_EQ(Slice(h, 142, 19), (Bytes{0xFF, 0xC0, 0x00, 0x11, 0x08, 0x04, 0xB0, 0x06, 0x40, 0x03,
                                        0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01}));
    EXPECT_EQ(Slice(h, 147, 4), (Bytes{0x04, 0xB0, 0x06, 0x40}));
    EXPECT_EQ(Slice(h, 161, 5), (Bytes{0xFF, 0xC4, 0x01, 0xA2, 0x00}));
    // A DC table takes 1 + 16 + 12 = 29 bytes and an AC table 1 + 16 + 162 = 179, so these steps
    // land on the class and id byte of each following table.
    EXPECT_EQ(h[161 + 4 + 29], 0x10);
    EXPECT_EQ(h[161 + 4 + 29 + 179], 0x01);
    EXPECT_EQ(h[161 + 4 + 29 + 179 + 29], 0x11);
    // The Huffman segment starts at 161 and spans 2 + 0x01A2 = 420 bytes, which puts this one at
    // 581. Its 14 bytes bring the header to 595.
    EXPECT_EQ(Slice(h, 581, 14), (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03,
                                        0x11, 0x00, 0x3F, 0x00}));
}

TEST(Header, SizeFieldsCarryHeightThenWidth) {
    const Bytes h = HeaderFor(752, 568, 62000, 1);
    EXPECT_EQ(Slice(h, 147, 4), (Bytes{0x02, 0x38, 0x02, 0xF0}));
}

TEST(Header, ScaleOneWritesTheBaseTablesInZigZagOrder) {
    // Level 19 of the newer firmware and level 3 of the old one both scale by 1.0.
    for (const auto& [version, level] : {std::pair{62000u, 19}, std::pair{100u, 3}}) {
        const Bytes h = HeaderFor(1600, 1200, version, level);
        for (std::size_t k = 0; k < 64; ++k) {
            // kZigZag[k] is the row-by-row index of the k-th stored value: k = 2 reads entry 8,
            // the start of the second row.
            EXPECT_EQ(h[7 + k], kLuminance[kZigZag[k]]) << "luminance " << k;
            EXPECT_EQ(h[72 + k], kChrominance[kZigZag[k]]) << "chrominance " << k;
        }
    }
}

TEST(Header, QuantizersAreScaledAndRounded) {
    // Level 20 scales by 0.825: the base 20 (natural 5, zig-zag 15) becomes 17, the
    // base 60 (natural 53, zig-zag 56) becomes 50, the corner 52 becomes 43.
    const Bytes level20 = HeaderFor(1600, 1200, 62000, 20);
    EXPECT_EQ(level20[7 + 15], 17);
    EXPECT_EQ(level20[7 + 56], 50);
    // 52 x 0.825 + 0.5 = 43.4. The neighbouring base value 48 would give 40, so a shifted table
    // shows up here.
    EXPECT_EQ(level20[72 + 63], 43);
    // Level 1 scales by 3.25: 60 x 3.25 = 195, 4 x 3.25 + 0.5 = 13.5 gives 13.
    const Bytes level1 = HeaderFor(1600, 1200, 62000, 1);
    EXPECT_EQ(level1[7 + 56], 195);
    EXPECT_EQ(level1[7 + 1], 13);
    // Level 25 scales by 0.25: 4 x 0.25 + 0.5 = 1.5 gives 1.
    const Bytes level25 = HeaderFor(1600, 1200, 62000, 25);
    EXPECT_EQ(level25[7 + 1], 1);
    // 8 x 0.25 + 0.5 = 2.5 gives 2.
    EXPECT_EQ(level25[7 + 0], 2);
}

// ---- decode check with libjpeg ------------------------------------------------------

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and OnJpegError casts it to
    // the enclosing JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    // format_message writes up to JMSG_LENGTH_MAX characters, so the buffer may not be smaller.
    char message[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's error_exit, whose default ends the process. It must not return, and it
// jumps instead of throwing so that no C++ exception has to unwind through libjpeg's C frames.
void OnJpegError(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, err->message);
    std::longjmp(err->jump, 1);
}

// libjpeg's warnings (a corrupt scan, say) count as failures here.
void OnJpegMessage(j_common_ptr info, int level) {
    // libjpeg passes -1 for warnings and 0 or more for trace messages, which are ignored.
    if (level < 0) {
        OnJpegError(info);
    }
}

Bytes TestPicture(int width, int height) {
    const auto columns = static_cast<std::size_t>(width);
    Bytes rgb(columns * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p =
                &rgb[(static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x)) * 3];
            // Width and height must be at least 2, or this and the next line divide by zero.
            p[0] = static_cast<std::uint8_t>((x * 255) / (width - 1));
            p[1] = static_cast<std::uint8_t>((y * 255) / (height - 1));
            // A checkerboard of 40-pixel squares with fine texture on top. The largest value is
            // 200 + 49 = 249, so it still fits a byte.
            p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 200 + (x * y) % 50);
        }
    }
    return rgb;
}

// Encodes with the cameras' layout: 2x1 luminance sampling, restart interval 16, the
// typical Huffman tables and our base tables scaled as the firmware does.
Bytes Encode(const Bytes& rgb, int width, int height, float scale) {
    jpeg_compress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnJpegError;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        throw std::runtime_error(err.message);
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // Needs the input colour space set above, and overwrites sampling and tables, so the settings
    // that differ from the defaults come after it.
    jpeg_set_defaults(&info);
    const int* bases[2] = {kLuminance, kChrominance};
    for (int t = 0; t < 2; ++t) {
        unsigned int table[64];
        for (int i = 0; i < 64; ++i) {
            // Product and sum are both rounded to float: 20 x 0.825f lands on exactly 16.5, so the
            // sum is 17. Computed wholly in double it would stay just below 17 and truncate to 16,
            // and the table would no longer match the header.
            table[i] = static_cast<unsigned int>(
                static_cast<float>(static_cast<float>(bases[t][i]) * scale + 0.5));
        }
        // Percentage 100 keeps the values as given.
        jpeg_add_quant_table(&info, t, table, 100, TRUE);
    }
    // The defaults halve the chrominance in both directions; the header announces 2x1, so the
    // vertical factor has to be 1.
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    info.restart_interval = 16;
    // Optimized coding would build Huffman tables for this picture, and the scan could then not be
    // decoded with the typical ones in our header.
    info.optimize_coding = FALSE;
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        // The libjpeg interface takes non-const rows, although compressing just reads them.
        JSAMPROW row = const_cast<JSAMPROW>(&rgb[info.next_scanline * stride]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copied before the free: the buffer from jpeg_mem_dest belongs to the caller.
    Bytes file(out, out + outSize);
    std::free(out);
    return file;
}

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes rgb;
};

Decoded Decode(const Bytes& file) {
    jpeg_decompress_struct info{};
    JpegError err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnJpegError;
    err.mgr.emit_message = OnJpegMessage;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        throw std::runtime_error(err.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Has to come after jpeg_read_header, which sets a default here, and before decompression
    // starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    Decoded d;
    // The output size is taken after jpeg_start_decompress, which settles it.
    d.width = static_cast<int>(info.output_width);
    d.height = static_cast<int>(info.output_height);
    const std::size_t stride = static_cast<std::size_t>(d.width) * 3;
    d.rgb.resize(stride * static_cast<std::size_t>(d.height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &d.rgb[info.output_scanline * stride];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return d;
}

// Everything after the start-of-scan segment: the entropy-coded data with its
// restart markers, up to and including the end-of-image marker.
Bytes ScanData(const Bytes& file) {
    // Starts behind the two-byte start-of-image marker; the i + 3 bound keeps the length bytes
    // readable.
    for (std::size_t i = 2; i + 3 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] == 0xDA) {
            // Big-endian, and it counts its own two bytes but not the marker, so the data begins
            // at i + 2 + length.
            const std::size_t length = file[i + 2] * 256u + file[i + 3];
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(i + 2 + length), file.end());
        }
    }
    throw std::runtime_error("no start of scan");
}

// The encoder takes scale while our header takes version and level, so scale must be the factor
// that this level means for this firmware.
struct DecodeCase {
    std::string name;
    int width;
    int height;
    std::uint32_t version;
    int level;
    float scale;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class HeaderDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(HeaderDecodeTest, ScanBehindOurHeaderDecodesLikeTheOriginal) {
    const DecodeCase& c = GetParam();
    const Bytes original = Encode(TestPicture(c.width, c.height), c.width, c.height, c.scale);
    // The reference goes through the same decoder, so losses from compression and colour
    // conversion are equal on both sides.
    const Decoded expected = Decode(original);

    Bytes ours = HeaderFor(c.width, c.height, c.version, c.level);
    const Bytes scan = ScanData(original);
    ours.insert(ours.end(), scan.begin(), scan.end());
    const Decoded got = Decode(ours);

    EXPECT_EQ(got.width, c.width);
    EXPECT_EQ(got.height, c.height);
    // Same tables, same scan: the very same pixels.
    EXPECT_TRUE(got.rgb == expected.rgb);
}

INSTANTIATE_TEST_SUITE_P(Cases, HeaderDecodeTest,
                         testing::Values(DecodeCase{"Full1600x1200", 1600, 1200, 62000, 19, 1.0f},
                                         DecodeCase{"Level20", 640, 480, 62000, 20, 0.825f},
                                         DecodeCase{"Level1", 320, 240, 62000, 1, 3.25f},
                                         DecodeCase{"OldFirmwareLevel5", 800, 600, 100, 5, 0.5f},
                                         // Neither side a multiple of the 16 x 8 unit.
                                         DecodeCase{"PartialUnits", 1520, 1140, 62000, 8, 2.375f}),
                         [](const testing::TestParamInfo<DecodeCase>& p) { return p.param.name; });

// The Huffman tables of our header, byte for byte as libjpeg writes its typical ones.
TEST(Header, HuffmanTablesAreLibjpegsTypicalTables) {
    const Bytes file = Encode(TestPicture(64, 32), 64, 32, 1.0f);
    std::map<std::uint8_t, Bytes> tables;
    // Walks from segment to segment by their lengths and stops at the start of scan, since the
    // data behind it carries no lengths.
    for (std::size_t i = 2; i + 3 < file.size() && !(file[i] == 0xFF && file[i + 1] == 0xDA);) {
        const std::size_t length = file[i + 2] * 256u + file[i + 3];
        if (file[i + 1] == 0xC4) {
            // One segment may hold several tables: class/id, 16 counts, the symbols.
            std::size_t t = i + 4;
            while (t < i + 2 + length) {
                std::size_t symbols = 0;
                for (std::size_t k = 1; k <= 16; ++k) {
                    symbols += file[t + k];
                }
                // Keyed by the class and id byte, so the order in which libjpeg writes its tables
                // does not matter. The slice leaves that byte out.
                tables[file[t]] = Slice(file, t + 1, 16 + symbols);
                t += 17 + symbols;
            }
        }
        i += 2 + length;
    }
    // A DC and an AC table each for luminance and chrominance.
    ASSERT_EQ(tables.size(), 4u);

    const Bytes h = HeaderFor(64, 32, 62000, 19);
    // The Huffman segment starts at 161, and four bytes of marker and length come before its first
    // table.
    std::size_t t = 165;
    constexpr std::uint8_t kIds[] = {0x00, 0x10, 0x01, 0x11};
    for (const std::uint8_t id : kIds) {
        // Fatal, because the next offset is computed from the size of this table.
        ASSERT_EQ(h[t], id);
        const Bytes& expected = tables[id];
        EXPECT_EQ(Slice(h, t + 1, expected.size()), expected) << "table " << int{id};
        t += 1 + expected.size();
    }
    // The last table ends exactly where the start-of-scan segment begins.
    EXPECT_EQ(t, 581u);
}

}  // namespace
