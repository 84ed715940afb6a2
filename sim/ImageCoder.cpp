/*
 * Makes the scan data of a synthetic picture with libjpeg and supplies the quality steps and
 * quantization tables that go with it. A firmware version picks one of two scale lists, a level
 * picks a scale from that list, and the scale turns the base tables into the values the encoder
 * uses. EncodeScan compresses the whole picture in memory, then walks the marker segments and
 * returns the bytes behind the start-of-scan header. libjpeg errors become C++ exceptions, and the
 * compressor and its output buffer are released on both the normal and the throwing path.
 */
#include "sim/ImageCoder.h"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace kestrel::sim {

namespace {

constexpr int kRestartInterval = 16;

// Both tables are in natural order, row by row, which is what jpeg_add_quant_table takes.
constexpr unsigned kBase[2][64] = {
    {8,  4,  4,  8,  12, 20, 24, 30, 6,  6,  6,  8,  12, 28, 30, 26, 6,  6,  8,  12, 20, 28,
     34, 28, 6,  8,  10, 14, 24, 42, 40, 30, 8,  10, 18, 28, 34, 54, 50, 38, 12, 16, 26, 32,
     40, 52, 56, 46, 24, 32, 38, 42, 50, 60, 60, 50, 36, 46, 46, 48, 56, 50, 50, 52},
    {8,  8,  12, 22, 48, 48, 48, 48, 8,  10, 12, 32, 48, 48, 48, 48, 12, 12, 28, 48, 48, 48,
     48, 48, 22, 32, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48,
     48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 52},
};

// Both lists run from coarse to fine: level 1 has the largest scale, hence the largest divisors
// and the lowest quality.
constexpr float kOldScales[] = {1.5f, 1.25f, 1.0f, 0.75f, 0.5f};
constexpr float kNewScales[] = {3.25f,  3.125f, 3.0f,   2.875f, 2.75f,  2.625f, 2.5f,
                                2.375f, 2.25f,  2.125f, 2.0f,   1.875f, 1.75f,  1.625f,
                                1.5f,   1.375f, 1.25f,  1.125f, 1.0f,   0.825f, 0.75f,
                                0.625f, 0.5f,   0.375f, 0.25f};

struct ErrorManager {
    jpeg_error_mgr pub;
};

// libjpeg requires that error_exit does not return. The throw leaves the library call, and the
// catch block in EncodeScan cleans up.
[[noreturn]] void OnError(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    throw std::runtime_error(text);
}

}  // namespace

int QualityLevels(std::uint16_t version) {
    return version >= 41229 ? 25 : 5;
}

// Levels count from 1. Level 3 gives 1.0 for version 41228 but 3.0 for 41229.
float QualityScale(std::uint16_t version, int level) {
    if (level < 1 || level > QualityLevels(version)) {
        return 0.0f;
    }
    return version >= 41229 ? kNewScales[level - 1] : kOldScales[level - 1];
}

std::vector<std::uint16_t> QuantTable(int table, float scale) {
    std::vector<std::uint16_t> out(64);
    for (int i = 0; i < 64; ++i) {
        // Adding 0.5 makes the truncation round to nearest. The largest product of the listed
        // scales, 60 x 3.25 + 0.5 = 195.5, is below 256, so the mask changes nothing for them.
        float v = static_cast<float>(kBase[table][i]) * scale + 0.5f;
        out[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>(static_cast<unsigned>(v) & 0xFF);
    }
    return out;
}

std::vector<std::uint8_t> EncodeScan(int width, int height, float scale, std::uint32_t pattern) {
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        throw std::invalid_argument("picture size");
    }
    // A test picture: colour ramps with bars, shifted by the pattern number.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3);
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = OnError;
    // jpeg_mem_dest allocates this buffer with malloc and replaces it as the output grows, hence
    // std::free below.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    std::vector<std::uint8_t> file;
    try {
        jpeg_create_compress(&cinfo);
        jpeg_mem_dest(&cinfo, &out, &outSize);
        cinfo.image_width = static_cast<JDIMENSION>(width);
        cinfo.image_height = static_cast<JDIMENSION>(height);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        cinfo.optimize_coding = FALSE;  // the typical tables of the header
        cinfo.write_JFIF_header = FALSE;
        cinfo.restart_interval = kRestartInterval;
        for (int t = 0; t < 2; ++t) {
            auto q = QuantTable(t, scale);
            unsigned int table[64];
            for (int i = 0; i < 64; ++i) {
                // a zero would make an invalid table; the header writes the same low bits
                table[i] =
                    q[static_cast<std::size_t>(i)] == 0 ? 1u : q[static_cast<std::size_t>(i)];
            }
            // A scale factor of 100 percent keeps the values as they are.
            jpeg_add_quant_table(&cinfo, t, table, 100, TRUE);
        }
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
        cinfo.comp_info[0].quant_tbl_no = 0;
        for (int c = 1; c < 3; ++c) {
            cinfo.comp_info[c].h_samp_factor = 1;
            cinfo.comp_info[c].v_samp_factor = 1;
            cinfo.comp_info[c].quant_tbl_no = 1;
        }
        jpeg_start_compress(&cinfo, TRUE);
        // One row buffer serves the whole picture; jpeg_write_scanlines advances next_scanline,
        // which ends the loop.
        while (cinfo.next_scanline < cinfo.image_height) {
            int y = static_cast<int>(cinfo.next_scanline);
            for (int x = 0; x < width; ++x) {
                auto* p = &rgb[static_cast<std::size_t>(x) * 3];
                // Eight vertical bars across the width, shifted by the pattern. At width 1600, x =
                // 400 lies in bar 2, or in bar 5 with pattern 3.
                int bar = ((x * 8) / width + static_cast<int>(pattern)) % 8;
                p[0] = static_cast<std::uint8_t>((bar & 1) ? 255 * x / width : 40);
                p[1] = static_cast<std::uint8_t>((bar & 2) ? 255 * y / height : 60);
                p[2] = static_cast<std::uint8_t>((bar & 4) ? 200 : 255 - 255 * y / height);
            }
            JSAMPROW row = rgb.data();
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        file.assign(out, out + outSize);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
    std::free(out);

    // Keep what follows the start-of-scan segment.
    std::size_t pos = 2;
    // Starts behind the two-byte start-of-image marker. A segment's big-endian length counts its
    // own two bytes but not the marker, hence steps of 2 + length.
    while (pos + 4 <= file.size()) {
        if (file[pos] != 0xFF) {
            throw std::runtime_error("unexpected JPEG layout");
        }
        std::uint8_t marker = file[pos + 1];
        std::size_t length = (static_cast<std::size_t>(file[pos + 2]) << 8) | file[pos + 3];
        if (marker == 0xDA) {
            return {file.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length), file.end()};
        }
        pos += 2 + length;
    }
    throw std::runtime_error("no scan in the coded picture");
}

}  // namespace kestrel::sim
