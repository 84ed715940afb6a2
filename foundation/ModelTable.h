#pragma once
// The camera models of the family as data, one row each: the code a camera
// reports, the names it is shown under, and what identification and the
// parameters decide by model; after the rows, the firmware versions at which
// the family changed. Every such fact is written here once. The rules that
// read it are in camera/ModelRules.h; settings/Producer picks the names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The index of a model in the name tables (settings/Producer).
enum CAMERA_MODEL : int {
    cm7040 = 2,
    cm7000 = 3,
    cm7010 = 4,
    cm7020 = 5,
    cm7024 = 6,
    cm7050 = 7,
    cm7095 = 8,
    cm7090 = 9,
};

// How a model's registers are laid out.
enum class ModelKind {
    Early,        // the 7000, which came before the common layout
    Common,       // the single-sensor models without rules of their own
    OwnRules,     // the 7024, which differs in many parameters
    Multisensor,  // four sensors, with a register bank per sensor
};

// One brand's names for a model; an empty name where the brand has none.
struct BrandModelName {
    std::string_view brand;  // the key looked for in the lower-case company name
    std::string_view name;
    std::string_view aiName;  // of the model's AI variant
};

struct ModelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ModelRow {
    std::uint32_t code;        // as the camera reports it
    CAMERA_MODEL cameraModel;  // its index in the name tables
    std::string_view text;     // the name when the brand has none
    std::array<BrandModelName, 4> brands;
    ModelKind kind;
    // The version of a camera whose version register reads 0; 0 when it stays unknown.
    std::uint32_t versionWhenUnreported;
    // The first version that sends large blocks when asked; 0 for every version.
    std::uint32_t largeBlocksFrom;
    // Sensor lines per 20 ms: the unit of the exposure time registers.
    std::int32_t linesPer20ms;
    // The largest picture the sensor delivers.
    ModelSize sensorMax;
    // The picture size and height limit assumed before the camera says more;
    // zero where the model has none.
    ModelSize defaultPicture;
    std::int32_t defaultHeightLimit;
};

// clang-format off
inline constexpr ModelRow kModelTable[] = {
    {.code = 7040, .cameraModel = cm7040, .text = "7040",
     .brands = {{{"kelvane", "KS7040", "KS7040-AI"}, {"tarnwick", "TRN-Q1", ""}, {"quen", "QN1", ""}}},
     .kind = ModelKind::Common, .versionWhenUnreported = 50412, .largeBlocksFrom = 0,
     .linesPer20ms = 1440, .sensorMax = {1280, 1024}, .defaultPicture = {1280, 1024}, .defaultHeightLimit = 1024},
    {.code = 7000, .cameraModel = cm7000, .text = "7000",
     .brands = {{{"kelvane", "KS7000", ""}}},
     .kind = ModelKind::Early, .versionWhenUnreported = 50412, .largeBlocksFrom = 0,
     .linesPer20ms = 1200, .sensorMax = {1536, 1140}, .defaultPicture = {1520, 1144}, .defaultHeightLimit = 1140},
    {.code = 7010, .cameraModel = cm7010, .text = "7010",
     .brands = {{{"kelvane", "KS7010", "KS7010-AI"}, {"tarnwick", "TRN-Q2", ""}, {"ilvar", "ILV-410", ""}, {"quen", "QN2", "QN2A"}}},
     .kind = ModelKind::Common, .versionWhenUnreported = 50412, .largeBlocksFrom = 0,
     .linesPer20ms = 1440, .sensorMax = {1600, 1200}, .defaultPicture = {1600, 1200}, .defaultHeightLimit = 1200},
    {.code = 7020, .cameraModel = cm7020, .text = "7020",
     .brands = {{{"kelvane", "KS7020", "KS7020-AI"}, {"tarnwick", "TRN-Q3", ""}, {"ilvar", "ILV-420", ""}, {"quen", "QN3", "QN3A"}}},
     .kind = ModelKind::Common, .versionWhenUnreported = 50412, .largeBlocksFrom = 0,
     .linesPer20ms = 1200, .sensorMax = {2048, 1536}, .defaultPicture = {1920, 1200}, .defaultHeightLimit = 1200},
    {.code = 7024, .cameraModel = cm7024, .text = "7024",
     .brands = {{{"kelvane", "KS7024", ""}, {"tarnwick", "TRN-Q3-N", ""}, {"ilvar", "ILV-430", ""}, {"quen", "QN3N", ""}}},
     .kind = ModelKind::OwnRules, .versionWhenUnreported = 52012, .largeBlocksFrom = 61613,
     .linesPer20ms = 1200, .sensorMax = {2048, 1536}, .defaultPicture = {}, .defaultHeightLimit = 0},
    {.code = 7050, .cameraModel = cm7050, .text = "7050",
     .brands = {{{"kelvane", "KS7050", "KS7050-AI"}, {"tarnwick", "TRN-Q5", ""}, {"quen", "QN5", "QN5A"}}},
     .kind = ModelKind::Common, .versionWhenUnreported = 0, .largeBlocksFrom = 0,
     .linesPer20ms = 1200, .sensorMax = {2592, 1944}, .defaultPicture = {2560, 1600}, .defaultHeightLimit = 1600},
    {.code = 7095, .cameraModel = cm7095, .text = "7095",
     .brands = {{{"kelvane", "KS7095", ""}, {"quen", "QN8D", ""}}},
     .kind = ModelKind::Multisensor, .versionWhenUnreported = 0, .largeBlocksFrom = 0,
     .linesPer20ms = 1200, .sensorMax = {1600, 1200}, .defaultPicture = {}, .defaultHeightLimit = 0},
    {.code = 7090, .cameraModel = cm7090, .text = "7090",
     .brands = {{{"kelvane", "KS7090", ""}, {"quen", "QN8W", ""}}},
     .kind = ModelKind::Multisensor, .versionWhenUnreported = 0, .largeBlocksFrom = 0,
     .linesPer20ms = 1200, .sensorMax = {1600, 1200}, .defaultPicture = {}, .defaultHeightLimit = 0},
};
// clang-format on

// A code the table does not know counts as this model.
inline constexpr std::uint32_t kFallbackModelCode = 7000;

// The row of a model code; null for a code the table does not know.
constexpr const ModelRow* FindModelRow(std::uint32_t code) {
    for (const ModelRow& row : kModelTable) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

// Firmware versions, compared as unsigned numbers. "Above" names the last
// version without a feature, "Below" the first version without it.

// Above this the camera takes a quality level in an image request and has
// the per-regime quality parameters.
inline constexpr std::uint32_t kQualityVersionAbove = 192;
// Above this the camera sends a trailer after the picture (MAC address
// first) and takes doublescan in an image request.
inline constexpr std::uint32_t kTrailerVersionAbove = 40819;
// Above this the colour and roll settings live in page 3 registers.
inline constexpr std::uint32_t kColourRegistersVersionAbove = 50411;
// Above this the firmware keeps the sensor window in page 3 registers 70 to 73
// and reports the sensor words.
inline constexpr std::uint32_t kSensorRegistersVersionAbove = 51616;
// Below this a roll also flips the sensor's read-out in pages 1 and 4.
inline constexpr std::uint32_t kRollReadoutVersionBelow = 51719;
// A 7010 whose sensor word A is above this also has its read-out timing
// changed by that flip.
inline constexpr std::uint32_t kRollTimingSensorWordAbove = 50613;
// Above this the camera reports a second version word, which says whether it
// has the image window parameters.
inline constexpr std::uint32_t kVersionBVersionAbove = 52107;
// Above this a single-sensor camera other than the 7024 reports the picture
// window and quality level in its trailer.
inline constexpr std::uint32_t kWindowTrailerVersionAbove = 61314;
// Above this the camera has the register 79 timing parameters, which
// identification sets.
inline constexpr std::uint32_t kReg79VersionAbove = 61704;
// Above this an image request carries ssn, and a firmware upload to the
// common single-sensor models calls their web server now and then.
inline constexpr std::uint32_t kSessionVersionAbove = 62018;
