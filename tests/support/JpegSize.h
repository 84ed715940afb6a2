// Decodes a JPEG file whole with libjpeg, for tests that check pictures the
// client assembled.
#pragma once

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace jpegtest {

struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    // Mean of all samples: a picture decoded from garbage comes out flat grey.
    double mean = 0.0;
    double spread = 0.0;  // mean absolute deviation from `mean`
};

namespace detail {
struct Error {
    jpeg_error_mgr pub;
    int warnings = 0;
};
[[noreturn]] inline void Exit(j_common_ptr) {
    throw std::runtime_error("libjpeg error");
}
// Corrupt data only warns in libjpeg; a test wants to know.
inline void Message(j_common_ptr info, int level) {
    if (level < 0) {
        ++reinterpret_cast<Error*>(info->err)->warnings;
    }
}
}  // namespace detail

inline Decoded Decode(const std::uint8_t* data, std::size_t size) {
    Decoded out;
    jpeg_decompress_struct d{};
    detail::Error err{};
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = detail::Exit;
    err.pub.emit_message = detail::Message;
    std::vector<std::uint8_t> samples;
    try {
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
        jpeg_read_header(&d, TRUE);
        jpeg_start_decompress(&d);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(d.output_width) *
                                      static_cast<std::size_t>(d.output_components));
        while (d.output_scanline < d.output_height) {
            JSAMPROW p = row.data();
            jpeg_read_scanlines(&d, &p, 1);
            samples.insert(samples.end(), row.begin(), row.end());
        }
        jpeg_finish_decompress(&d);
    } catch (const std::runtime_error&) {
        jpeg_destroy_decompress(&d);
        return Decoded{};
    }
    out.width = static_cast<int>(d.output_width);
    out.height = static_cast<int>(d.output_height);
    jpeg_destroy_decompress(&d);
    double sum = 0.0;
    for (std::uint8_t s : samples) {
        sum += s;
    }
    out.mean = samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
    double deviation = 0.0;
    for (std::uint8_t s : samples) {
        deviation += s > out.mean ? s - out.mean : out.mean - s;
    }
    out.spread = samples.empty() ? 0.0 : deviation / static_cast<double>(samples.size());
    out.ok = err.warnings == 0 && !samples.empty();
    return out;
}

inline Decoded Decode(const std::vector<std::uint8_t>& file) {
    return Decode(file.data(), file.size());
}

}  // namespace jpegtest
