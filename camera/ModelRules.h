#pragma once

#include <cstdint>

// What the model code and the firmware version of a camera decide, each fact
// in one place. Versions compare as unsigned numbers; every threshold names
// the last version without the feature.

// Above this the camera sends a trailer after the picture (MAC address
// first) and takes doublescan in an image request.
inline constexpr std::uint32_t kTrailerVersionAbove = 40819;
// Above this a single-sensor camera other than the 7024 reports the picture
// window and quality level in its trailer.
inline constexpr std::uint32_t kWindowTrailerVersionAbove = 61314;
// Above this an image request carries ssn, and a firmware upload to the
// common single-sensor models calls their web server now and then.
inline constexpr std::uint32_t kSessionVersionAbove = 62018;
// Above this the firmware keeps the sensor window in page 3 registers 70 to 73
// and reports the sensor words.
inline constexpr std::uint32_t kSensorRegistersVersionAbove = 51616;

// 7090 and 7095: four sensors, with a register bank per sensor.
constexpr bool IsMultisensor(std::uint32_t model) {
    return model == 7095 || model == 7090;
}

// 7010, 7020, 7040 and 7050: the single-sensor models without rules of their
// own (the 7000 came before them, the 7024 differs in many parameters).
constexpr bool IsCommonSingleSensor(std::uint32_t model) {
    return model == 7040 || model == 7010 || model == 7020 || model == 7050;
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
