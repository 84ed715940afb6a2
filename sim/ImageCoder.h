// Pictures of the image command: the entropy-coded JPEG scan of a test picture, coded with the
// tables, sampling and restart interval that the client's header declares, so that the client's
// header in front of the data makes a complete baseline JPEG.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel::sim {

// Quality levels the firmware offers: 5 below version 41229, 25 from it on.
int QualityLevels(std::uint16_t version);
// Quantization scale of a level, 0 for a level the firmware does not have.
float QualityScale(std::uint16_t version, int level);

// The 64 quantization values (natural order) of table 0 (luminance) or 1 (chrominance) for
// a scale: base value x scale + 0.5, truncated, low 8 bits.
std::vector<std::uint16_t> QuantTable(int table, float scale);

// Scan data (from the first entropy-coded byte up to and including the end-of-image marker)
// of a width x height picture: Y sampled 2x1, Cb and Cr 1x1, restart interval 16, the typical
// Huffman tables. `pattern` varies the picture.
std::vector<std::uint8_t> EncodeScan(int width, int height, float scale, std::uint32_t pattern);

}  // namespace kestrel::sim
