/*
 * Builds the JPEG headers that go in front of the camera's picture data, and works out the picture
 * rectangle for a zoom, pan and tilt. A camera change runs through OnCameraChanged: it loads the
 * quantizer scales of the firmware version, drops the headers built for the previous camera and
 * fits the picture size to the sensor. After that a header must be selected for a size and a
 * quality level before WriteHeader can send it to a stream. Selected headers are kept by width,
 * height and level, so a repeated request reuses the bytes. CalculateZoomRect stands apart from
 * the headers and only reads the picture size, grid and height limit.
 */
#include "camera/KS7000Calculate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "camera/ModelRules.h"
#include "foundation/GException.h"
#include "foundation/Helpers.h"

namespace {

// Base quantization tables, natural (row-major) order.
constexpr std::array<std::uint8_t, 64> kLuminance = {
    8,  4,  4,  8,  12, 20, 24, 30,  //
    6,  6,  6,  8,  12, 28, 30, 26,  //
    6,  6,  8,  12, 20, 28, 34, 28,  //
    6,  8,  10, 14, 24, 42, 40, 30,  //
    8,  10, 18, 28, 34, 54, 50, 38,  //
    12, 16, 26, 32, 40, 52, 56, 46,  //
    24, 32, 38, 42, 50, 60, 60, 50,  //
    36, 46, 46, 48, 56, 50, 50, 52,
};

constexpr std::array<std::uint8_t, 64> kChrominance = {
    8,  8,  12, 22, 48, 48, 48, 48,  //
    8,  10, 12, 32, 48, 48, 48, 48,  //
    12, 12, 28, 48, 48, 48, 48, 48,  //
    22, 32, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 48,  //
    48, 48, 48, 48, 48, 48, 48, 52,
};

// Natural index of each coefficient in zig-zag order (T.81 figure A.6): the
// anti-diagonals are walked upwards when their index is even, downwards when odd.
constexpr std::array<std::uint8_t, 64> MakeZigZag() {
    // s is row plus column, so the 15 values cover the 8x8 block, and low and high keep the row
    // inside it. For s = 1 the rows run 0, 1 and give indices 1, 8; for s = 2 they run 2, 1, 0 and
    // give 16, 9, 2. The order thus starts 0, 1, 8, 16, 9, 2.
    std::array<std::uint8_t, 64> order{};
    int k = 0;
    for (int s = 0; s < 15; ++s) {
        const int low = std::max(0, s - 7);
        const int high = std::min(s, 7);
        for (int i = 0; i <= high - low; ++i) {
            const int row = (s % 2 == 0) ? high - i : low + i;
            order[static_cast<std::size_t>(k++)] = static_cast<std::uint8_t>(row * 8 + (s - row));
        }
    }
    return order;
}
constexpr std::array<std::uint8_t, 64> kZigZag = MakeZigZag();

// Typical Huffman tables of T.81 annex K (K.3 to K.6): 16 code-length counts,
// then the symbols.
constexpr std::uint8_t kDcLuminance[] = {
    0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0,  0,  0, 0, 0, 0,  //
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
};

constexpr std::uint8_t kDcChrominance[] = {
    0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,  0,  0, 0, 0, 0,  //
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
};

constexpr std::uint8_t kAcLuminance[] = {
    0,    2,    1,    3,    3,    2,    4,    3,    5,    5,    4,    4,    0,    0,    1,
    0x7d,  //
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr std::uint8_t kAcChrominance[] = {
    0,    2,    1,    2,    4,    4,    3,    4,    7,    5,    4,    4,    0,    1,    2,
    0x77,  //
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// BuildHeader writes the length of the Huffman segment as a constant, which holds only for 12 DC
// and 162 AC symbols after the 16 counts. These checks stop the build if a table changes size;
// they do not compare the counts with the symbols.
static_assert(sizeof(kDcLuminance) == 16 + 12 && sizeof(kDcChrominance) == 16 + 12);
static_assert(sizeof(kAcLuminance) == 16 + 162 && sizeof(kAcChrominance) == 16 + 162);

// Most significant byte first, as JPEG segments require: 640 goes out as 0x02, 0x80. Bits above
// the low 16 are dropped.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// A size as the frame header's 16-bit field carries it.
std::int32_t Declared(std::int32_t size) {
    // Keeps the same low 16 bits that Put16 writes, so 65537 becomes 1, the size a decoder would
    // read from the header.
    return static_cast<std::uint16_t>(size);
}

void PutBytes(std::vector<std::uint8_t>& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// The high half of the id byte is the precision, and 0 there means 8-bit entries. The base table
// is in row order but the segment needs zig-zag order, hence the walk through kZigZag.
void PutQuantTable(std::vector<std::uint8_t>& out, std::uint8_t id,
                   const std::array<std::uint8_t, 64>& base, float scale) {
    out.push_back(id);
    for (const std::uint8_t natural : kZigZag) {
        // Adding 0.5 before the cut rounds to nearest: 6 at scale 1.25 is 7.5 and becomes 8. With
        // the scales listed in Conformity the results run from 1 (4 at 0.25) to 195 (60 at 3.25),
        // so none is zero, which JPEG forbids, and none loses bits to the mask.
        const auto value = static_cast<float>(base[natural] * scale + 0.5);
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF));
    }
}

// The array is taken by reference so that its length travels with it. In classAndId the high half
// is 0 for DC and 1 for AC, the low half the table number that the scan header refers to.
template <std::size_t N>
void PutHuffmanTable(std::vector<std::uint8_t>& out, std::uint8_t classAndId,
                     const std::uint8_t (&table)[N]) {
    out.push_back(classAndId);
    out.insert(out.end(), std::begin(table), std::end(table));
}

}  // namespace

// ---- Quality::Conformity ----------------------------------------------------

KS7000Calculate::Quality::Conformity::Conformity() {
    // The factor multiplies the base tables, so a higher level means a smaller factor, finer
    // quantizers and more picture data. Levels must stay numbered from 1 without holes, because
    // SetRegimeQuality checks a level against the count alone.
    table_[0] = {{1, 1.5f}, {2, 1.25f}, {3, 1.0f}, {4, 0.75f}, {5, 0.5f}};
    // From this firmware on the levels are finer; level 20 is 0.825 on the
    // cameras, not the 0.875 the steps would suggest.
    table_[41229] = {{1, 3.25f},   {2, 3.125f},  {3, 3.0f},    {4, 2.875f},  {5, 2.75f},
                     {6, 2.625f},  {7, 2.5f},    {8, 2.375f},  {9, 2.25f},   {10, 2.125f},
                     {11, 2.0f},   {12, 1.875f}, {13, 1.75f},  {14, 1.625f}, {15, 1.5f},
                     {16, 1.375f}, {17, 1.25f},  {18, 1.125f}, {19, 1.0f},   {20, 0.825f},
                     {21, 0.75f},  {22, 0.625f}, {23, 0.5f},   {24, 0.375f}, {25, 0.25f}};
}

const KS7000Calculate::Quality::Conformity& KS7000Calculate::Quality::Conformity::Instance() {
    static const Conformity instance;
    return instance;
}

const KS7000Calculate::Quality::Scales& KS7000Calculate::Quality::Conformity::Find(
    std::uint32_t version) const {
    // This finds the largest key not above the version only under the descending order of
    // CompareInvert: 50000 then gets the entry of 41229, and 41228 that of 0. With that order the
    // entry for 0 catches every lower version.
    const auto it = table_.lower_bound(version);
    if (it == table_.end()) {
        throw EKSCameraUnknown("unknown version");
    }
    return it->second;
}

// ---- Quality ----------------------------------------------------------------

KS7000Calculate::Quality::Quality() {
    // Level 1 is the coarsest in both tables and exists in each. The map is filled directly
    // because SetRegimeQuality checks against scales_, which ApplyCameraVersion loads.
    regimeLevels_[imFULL] = 1;
    regimeLevels_[imHALF] = 1;
    regimeLevels_[imZOOM] = 1;
}

void KS7000Calculate::Quality::SetRegimeQuality(IMAGE_RESOLUTION regime, std::int32_t level) {
    // The upper bound depends on the firmware: 5 levels in the older table, 25 in the newer. A new
    // level does not touch the header already selected; it counts from the next SelectHeader on.
    if (level < 1 || static_cast<std::size_t>(level) > scales_.size()) {
        throw EKSParameterOutOfRange("Value of quality is not valid");
    }
    regimeLevels_[regime] = level;
}

std::int32_t KS7000Calculate::Quality::RegimeQuality(IMAGE_RESOLUTION regime) const {
    const auto it = regimeLevels_.find(regime);
    // A regime without an entry gives 0, a level no table has, so SelectHeader then throws.
    return it == regimeLevels_.end() ? 0 : it->second;
}

void KS7000Calculate::Quality::ApplyCameraVersion(const KS7000ClientInherit1::Camera& camera) {
    // current_ points into headers_, so it must be reset along with the clearing. The headers
    // themselves cannot be kept, since the key holds no version: level 5 means 0.5 in one table
    // and 2.75 in the other.
    current_ = nullptr;
    headers_.clear();
    scales_ = Conformity::Instance().Find(camera.version);
}

void KS7000Calculate::Quality::SelectHeader(std::int32_t width, std::int32_t height,
                                            IMAGE_RESOLUTION regime) {
    SelectHeaderForLevel(width, height, RegimeQuality(regime));
}

void KS7000Calculate::Quality::SelectHeaderForLevel(std::int32_t width, std::int32_t height,
                                                    std::int32_t level) {
    // A level the firmware does not know has no scale: a header built with
    // none would carry zero quantizers and never decode, so refuse it.
    const auto scale = scales_.find(level);
    // Thrown before anything is changed, so the previous selection stays in force.
    if (scale == scales_.end()) {
        throw EKSParameterOutOfRange("Value of quality is not valid");
    }
    const HeaderInfo key{width, height, level};
    auto it = headers_.find(key);
    if (it == headers_.end()) {
        it = headers_.emplace(key, BuildHeader(width, height, restartInterval_, scale->second))
                 .first;
    }
    current_ = &it->second;
    currentInfo_ = {Declared(width), Declared(height), level};
}

std::uint32_t KS7000Calculate::Quality::WriteHeader(GStream& stream) const {
    if (current_ == nullptr) {
        throw EKSException("picture header is not selected");
    }
    return stream.Write(current_->data(), static_cast<std::uint32_t>(current_->size()));
}

std::vector<std::uint8_t> KS7000Calculate::Quality::BuildHeader(std::int32_t width,
                                                                std::int32_t height,
                                                                std::uint32_t restartInterval,
                                                                float scale) {
    // The result has 595 bytes whatever the size or scale; only the quantizers, the restart
    // interval and the two dimensions differ. Each segment length below counts its own two bytes
    // but not the marker.
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize);
    PutBytes(out, {0xFF, 0xD8});              // start of image
    // 0x84 is 132: 2 for the length and twice 65 for an id byte with its 64 entries.
    PutBytes(out, {0xFF, 0xDB, 0x00, 0x84});  // both quantization tables
    PutQuantTable(out, 0, kLuminance, scale);
    PutQuantTable(out, 1, kChrominance, scale);
    // The interval is counted in MCUs, and 0 means no restart markers.
    PutBytes(out, {0xFF, 0xDD, 0x00, 0x04});  // restart interval
    Put16(out, restartInterval);
    PutBytes(out, {0xFF, 0xC0, 0x00, 0x11, 0x08});  // baseline frame, 8-bit samples
    // The frame header takes the height before the width, the reverse of the parameter order.
    Put16(out, static_cast<std::uint32_t>(height));
    Put16(out, static_cast<std::uint32_t>(width));
    // Y sampled 2x1 with table 0, Cb and Cr 1x1 with table 1: 16x8 MCUs.
    PutBytes(out, {0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01});
    // 0x01A2 is 418: 2 for the length, 4 class bytes, two DC tables of 28 and two AC tables of
    // 178.
    PutBytes(out, {0xFF, 0xC4, 0x01, 0xA2});  // the four Huffman tables
    PutHuffmanTable(out, 0x00, kDcLuminance);
    PutHuffmanTable(out, 0x10, kAcLuminance);
    PutHuffmanTable(out, 0x01, kDcChrominance);
    PutHuffmanTable(out, 0x11, kAcChrominance);
    // Start of scan: all three components, spectral range 0..63.
    PutBytes(out,
             {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00});
    // The header ends with the scan header, so the compressed data must follow directly in the
    // stream.
    return out;
}

// ---- KS7000Calculate ----------------------------------------------------------

KS7000Calculate::KS7000Calculate(std::uint32_t tag)
    : KS7000ClientInherit1(tag),
      quality(std::make_unique<Quality>()),
      imageCommand("image"),
      ssn(static_cast<std::uint16_t>(std::rand() % 65535 + 1)) {
    Quality::Conformity::Instance();
}

KS7000Calculate::~KS7000Calculate() = default;

void KS7000Calculate::OnCameraChanged() {
    KS7000ClientInherit1::OnCameraChanged();
    // Must come before the SetRegimeQuality calls, which check their levels against the scales
    // loaded here.
    quality->ApplyCameraVersion(cameraRecord);
    if (!HasQualityLevels(GetVersion())) {
        quality->SetRegimeQuality(imFULL, 3);
        quality->SetRegimeQuality(imHALF, 5);
        quality->SetRegimeQuality(imZOOM, 5);
    }
    // Defaults of the model are taken only while one of the three values is still zero, and then
    // all three are replaced together. A size set earlier survives a camera change and is merely
    // cut to the sensor below.
    if (imageWidth == 0 || imageHeight == 0 || heightLimit == 0) {
        const ModelRow* row = FindModelRow(cameraRecord.model);
        if (row && row->defaultHeightLimit != 0) {
            imageWidth = row->defaultPicture.width;
            imageHeight = row->defaultPicture.height;
            heightLimit = row->defaultHeightLimit;
        }
    }
    const std::int32_t width = GetSensorWidth();
    if (width < imageWidth) {
        imageWidth = width;
    }
    const std::int32_t height = GetSensorHeight();
    if (height < imageHeight) {
        imageHeight = height;
        // The limit follows the height only when the height is cut; otherwise it keeps its own
        // value.
        heightLimit = height;
    }
}

// The rectangle is in full picture coordinates, while outWidth and outHeight are the size after
// division by divisor. Pan and tilt run from -50 to 50 with 0 in the centre; larger values move
// the rectangle left and up. They are clamped when out of range, whereas a bad zoom or divisor
// throws before any output is written.
void KS7000Calculate::CalculateZoomRect(float zoomFactor, std::int32_t panPercent,
                                        std::int32_t tiltPercent, std::int32_t divisor,
                                        std::int32_t& outWidth, std::int32_t& outHeight,
                                        Rect& rect) const {
    // Written so that a NaN is refused too.
    if (!(zoomFactor <= 1.0f)) {
        throw EKSParameterOutOfRange("::CalculateZoomRect -> zoom not valid");
    }
    if (divisor < 1) {
        throw EKSParameterOutOfRange("::CalculateZoomRect -> divisor not valid");
    }
    panPercent = std::clamp(panPercent, -50, 50);
    tiltPercent = std::clamp(tiltPercent, -50, 50);

    auto w = static_cast<std::int32_t>(zoomFactor * static_cast<float>(imageWidth) + 0.5);
    auto h = static_cast<std::int32_t>(zoomFactor * static_cast<float>(imageHeight) + 0.5);

    // The step includes the divisor so that the divided size still falls on the grid. With a grid
    // of 16 and divisor 2 the step is 32: half of 1000 is 500, rounded up to 512, and 512 / 2 =
    // 256 is a multiple of 16.
    const std::int32_t stepX = divisor * horizontalGrid;
    w = RoundUpToMultiple(w, stepX);
    // Rounding up can pass the picture's edge, so one step is taken back: a full width of 1000
    // with step 16 goes to 1008 and ends at 992.
    if (w > imageWidth) {
        w -= stepX;
    }
    const std::int32_t stepY = divisor * verticalGrid;
    h = RoundUpToMultiple(h, stepY);
    if (h > imageHeight) {
        h -= stepY;
    }

    // The share of the free space left of the rectangle is (50 - pan) percent. With width 1920, w
    // 960 and pan -25 it is 75 percent of 960, or 720, which is then lowered to 704, a multiple of
    // 32.
    auto left = static_cast<std::int32_t>((imageWidth - w) * ((50 - panPercent) * 0.01));
    if (left >= 0) {
        left -= left % 32;
    }
    auto top = static_cast<std::int32_t>((imageHeight - h) * ((50 - tiltPercent) * 0.01));
    // An odd top moves down one row to an even one, 135 to 136, so the bottom can land one row
    // past the picture.
    top += top % 2;

    rect = Rect{left, top, left + w, top + h};
    outWidth = (rect.right - rect.left) / divisor;
    outHeight = (rect.bottom - rect.top) / divisor;
    // Only the reported height is reduced here; rect keeps its bottom.
    if (rect.bottom > heightLimit) {
        outHeight -= rect.bottom - heightLimit;
    }
}
