// Temporary directories, files and checksums for the hardware and state flow tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeFlowClock.h"
#include "tests/support/TempDir.h"

namespace flowtest {

// Same size and seed give the same bytes, so a test can rebuild the expected content; seed 7
// starts with 61.
inline std::vector<std::uint8_t> PatternBytes(std::size_t size, std::uint32_t seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is kept because the low bits of x cycle quickly: the lowest one just
        // alternates.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// Replaces existing content; binary mode keeps 0x0A bytes from being expanded on Windows.
inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A final newline adds no empty entry: "a\n\nb\n" gives "a", "", "b". A file that cannot be opened
// gives an empty list.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// CRC-32 of IEEE 802.3, as the camera checks an image.
inline std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            // The mask is all ones when the low bit is 1 and zero otherwise, so the polynomial is
            // applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    // Empty input gives 0.
    return ~crc;
}

}  // namespace flowtest
