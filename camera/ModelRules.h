#pragma once

#include <cstdint>

#include "foundation/ModelTable.h"

// What the model code and the firmware version of a camera decide, read from
// the model table. Versions compare as unsigned numbers.

// The row of a code, or of the model that codes the table does not know
// count as.
constexpr const ModelRow& ModelRowOrFallback(std::uint32_t model) {
    const ModelRow* row = FindModelRow(model);
    return row ? *row : *FindModelRow(kFallbackModelCode);
}

// The code identification keeps: a known one, else the fallback.
constexpr std::uint32_t KnownModelOrFallback(std::uint32_t model) {
    return ModelRowOrFallback(model).code;
}

// 7090 and 7095: four sensors, with a register bank per sensor.
constexpr bool IsMultisensor(std::uint32_t model) {
    const ModelRow* row = FindModelRow(model);
    return row && row->kind == ModelKind::Multisensor;
}

// 7010, 7020, 7040 and 7050: the single-sensor models without rules of their
// own (the 7000 came before them, the 7024 differs in many parameters).
constexpr bool IsCommonSingleSensor(std::uint32_t model) {
    const ModelRow* row = FindModelRow(model);
    return row && row->kind == ModelKind::Common;
}

// The version of a camera whose version register reads 0 (0: still unknown).
constexpr std::uint32_t VersionWhenUnreported(std::uint32_t model) {
    const ModelRow* row = FindModelRow(model);
    return row ? row->versionWhenUnreported : 0;
}

// The first version that sends large blocks when asked; 0 for every version.
constexpr std::uint32_t LargeBlocksFrom(std::uint32_t model) {
    const ModelRow* row = FindModelRow(model);
    return row ? row->largeBlocksFrom : 0;
}

// Sensor lines per 20 ms, the unit of the exposure time registers.
constexpr std::int32_t LinesPer20ms(std::uint32_t model) {
    return ModelRowOrFallback(model).linesPer20ms;
}

// Saturation, sharpness and roll live in page 3 registers.
constexpr bool HasColourRegisters(std::uint32_t version) {
    return version > kColourRegistersVersionAbove;
}

// A roll also flips the read-out in pages 1 and 4.
constexpr bool RollFlipsReadout(std::uint32_t version) {
    return version < kRollReadoutVersionBelow;
}

// Page 3 register 118 holds the second version word.
constexpr bool HasVersionB(std::uint32_t version) {
    return version > kVersionBVersionAbove;
}

// The register 79 timing parameters exist.
constexpr bool HasReg79Timing(std::uint32_t version) {
    return version > kReg79VersionAbove;
}

// Quality levels go into image requests and the per-regime parameters.
constexpr bool HasQualityLevels(std::uint32_t version) {
    return version > kQualityVersionAbove;
}

// The sensor window lives in page 3 registers 70 to 73, not in page 4.
constexpr bool HasSensorWindowRegisters(std::uint32_t version) {
    return version > kSensorRegistersVersionAbove;
}

// Page 3 registers 120 and 121 hold the sensor words A and B.
constexpr bool HasSensorWords(std::uint32_t model, std::uint32_t version) {
    return model == 7024 || IsMultisensor(model) ||
           (HasSensorWindowRegisters(version) && IsCommonSingleSensor(model));
}

// A firmware upload calls the camera's web server now and then.
constexpr bool NeedsWebKeepAlive(std::uint32_t model, std::uint32_t version) {
    return version > kSessionVersionAbove && IsCommonSingleSensor(model);
}

// The camera sends an image trailer at all.
constexpr bool HasImageTrailer(std::uint32_t version) {
    return version > kTrailerVersionAbove;
}

// The trailer of a single-sensor camera other than the 7024 carries the picture window.
constexpr bool HasWindowTrailer(std::uint32_t model, std::uint32_t version) {
    return model != 7024 && !IsMultisensor(model) && version > kWindowTrailerVersionAbove;
}
