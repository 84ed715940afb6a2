// The camera parameter catalogue: every CAMERA_PARAMETER turned into register
// writes and reads, by model and firmware. The windows on the sensor are in
// KS7000Windows.cpp.
#include <algorithm>
#include <cmath>

#include "camera/KS7000Client.h"
#include "camera/ModelRules.h"
#include "foundation/GException.h"

namespace {

// Page 3 holds most of the registers used here, but the roll, saturation and sharpness code also
// selects pages 1, 2 or 4 and leaves them selected. A method therefore selects its page again
// before touching a register instead of relying on what ran before it.
constexpr std::uint32_t kPageImage = 3;

// The exception type separates a value outside the allowed range from EKSParameterUnknown, which
// stands for an unknown parameter or a register content that cannot be interpreted.
void Require(bool ok, const char* message) {
    if (!ok) {
        throw EKSParameterOutOfRange(message);
    }
}

// x + 0.5 with the fraction dropped.
std::int32_t Nearest(double x) {
    // The cast truncates toward zero, so this rounds to nearest for non-negative x: 2.83 becomes 3
    // and 2.4 becomes 2.
    return static_cast<std::int32_t>(x + 0.5);
}

// Exposure steps: a register holding 2 to the power (step + 1) / 2.
std::uint32_t StepRegister(std::int32_t step) {
    // Step 1 gives 2, step 2 gives 2.83 and so 3. Step 15 gives 256, which the cap lowers to 255;
    // StepFromRegister still rounds that back to 15.
    return static_cast<std::uint32_t>(std::min(Nearest(std::pow(2.0, (step + 1) / 2.0)), 255));
}

std::int32_t StepFromRegister(std::uint32_t value) {
    // Zero has no logarithm, and casting the resulting minus infinity to an integer would be
    // undefined behaviour.
    if (value == 0) {
        throw EKSParameterUnknown("");
    }
    // 1 is the register value of step 0, since the square root of 2 rounds to 1. The step setters
    // start at step 1 and so do not write it.
    if (value == 1) {
        return 0;
    }
    // Inverts StepRegister; the rounding absorbs the error made when the register was written. A
    // register of 3 gives 2 * 1.585 - 1 = 2.17, so step 2.
    return Nearest(2.0 * std::log2(static_cast<double>(value)) - 1.0);
}

// Gains: a register holding 8 times 2 to the power step / 2. A register of 0
// (which the multisensor re-identification writes into register 85) is the
// lowest step; its logarithm has no value.
std::int32_t GainFromRegister(std::uint32_t value) {
    if (value == 0) {
        return 0;
    }
    // Inverts GainRegister: 11 gives 2 * log2(1.375) = 0.92, which rounds to step 1.
    return Nearest(2.0 * std::log2(value / 8.0));
}

std::uint32_t GainRegister(std::int32_t step) {
    // Step 0 gives 8, step 1 gives 11.3 and so 11, step 6 gives 64 and step 18 gives 4096. There
    // is no cap here, so the callers limit the step first.
    return static_cast<std::uint32_t>(Nearest(8.0 * std::pow(2.0, step / 2.0)));
}

// Low-light modes 0, 1, 2, 4 and 5; 3 stands for "none of them".
constexpr std::int32_t kLowLightModes[] = {0, 1, 2, 4, 5};
// GetLowLight can return this value but SetLowLight rejects it, because it is not in
// kLowLightModes. A mode that was read can therefore not always be written back.
constexpr std::int32_t kLowLightNone = 3;

// One row of a low-light table. Rows are matched by position with kLowLightModes, so the tables
// and the mode list must keep the same order and length. The rows of a table must also differ from
// each other, since GetLowLight recognises the mode by comparing a whole row.
struct Triple {
    std::uint32_t a, b, c;
};
// Model 7024: registers 7 and 90 (same value), 11 and 89.
constexpr Triple k7024LowLight[] = {{8, 1, 1}, {20, 4, 2}, {8, 4, 2}, {1, 1, 1}, {50, 4, 4}};
// Other models: registers 7, 11, 13 (multisensor 17 + s, 29 + s, 37 + s).
constexpr Triple kLowLight[] = {{8, 1, 20}, {20, 4, 5}, {8, 2, 20}, {1, 1, 20}, {50, 4, 5}};

// Returns the position of the mode in the tables: mode 4 gives 3. An unlisted mode gives 5, the
// length of the list, so the caller has to compare with the length before indexing.
std::size_t LowLightIndex(std::int32_t mode) {
    const auto* it = std::find(std::begin(kLowLightModes), std::end(kLowLightModes), mode);
    return static_cast<std::size_t>(it - std::begin(kLowLightModes));
}

// The highest gain step a low-light mode allows.
std::int32_t GainLimit(std::int32_t mode) {
    // As register values the limits are 4096 for step 18, 2896 for step 17 and 1024 for step 14.
    // The last one also applies when the mode reads as kLowLightNone.
    return mode == 0 ? 18 : mode == 1 ? 17 : 14;
}

// The position in this list is what newer firmware and the multisensor models store, and it also
// selects the entry in kOldSaturationCodes. Saturation 50 is position 3, so it is stored as 3 or
// as code 85. Both lists have to stay in step.
constexpr std::int32_t kSaturations[] = {0, 25, 37, 50, 75, 100, 125};
// Older firmware keeps the saturation in page 2 as these codes.
constexpr std::uint32_t kOldSaturationCodes[] = {117, 101, 93, 85, 77, 69, 108};

constexpr const char* kNotMini = "parameter is not supported, only for mini-camera";

}  // namespace

// ---- helpers --------------------------------------------------------------------

bool KS7000Client::Multisensor() const {
    // Chooses between two register layouts. On the multisensor models many settings have a
    // register per sensor, addressed as a base plus sensorIndex; on the others a single fixed
    // register is used.
    return IsMultisensor(GetModel());
}

std::uint32_t KS7000Client::SensorBit(std::int32_t sensor) {
    // The check keeps the shift within 0 to 3; a negative shift count would be undefined. Sensor 2
    // gives mask 4.
    if (sensor < 0 || sensor > 3) {
        throw EKSParameterUnknown("number of sensor unknown");
    }
    return 1u << sensor;
}

// Changes the masked bits by reading the register, altering it and writing it back, so the other
// bits survive. It works on the page selected at that moment, so the caller must call SetPage
// first. With mask 9, a register of 6 becomes 15 when switched on and 6 again when switched off.
void KS7000Client::SetBits(std::uint8_t reg, std::uint32_t mask, bool on) {
    const std::uint32_t value = GetRegister(reg);
    SetRegister(reg, on ? (value | mask) : (value & ~mask & 0xFFFF));
}

// ---- generic access -----------------------------------------------------------

void KS7000Client::SetParameter(CAMERA_PARAMETER parameter, std::int32_t value) {
    // This check comes first so that an undefined number is reported as unknown; a valid number
    // without a setter is then reported as read-only.
    if (parameter < 0 || parameter >= kCameraParameterCount) {
        throw EKSParameterUnknown("parameter unknown");
    }
    // Uses find rather than the index operator, which would add an empty function for a missing
    // parameter.
    const auto it = setters.find(parameter);
    if (it == setters.end()) {
        throw EKSNotSupported("parameter can only be read");
    }
    it->second(value);
}

std::int32_t KS7000Client::GetParameter(CAMERA_PARAMETER parameter) {
    // There is no separate range check: a number outside the enumeration has no getter and ends in
    // the same exception.
    const auto it = getters.find(parameter);
    if (it == getters.end()) {
        throw EKSParameterUnknown("parameter unknown");
    }
    return it->second();
}

// ---- the tables -------------------------------------------------------------------

void KS7000Client::BuildParameterTables() {
    // A register on page 3 that holds value + offset, per sensor on the
    // multisensor models.
    auto offsetRegister = [this](CAMERA_PARAMETER p, std::int32_t low, std::int32_t high,
                                 std::uint8_t reg, std::uint8_t multiBase, std::int32_t offset) {
        // The stored function runs long after offsetRegister has returned, so the parameters are
        // captured by value; references would dangle. It also holds this, which binds the table to
        // this client object.
        setters[p] = [=, this](std::int32_t v) {
            Require(v >= low && v <= high, "value is incorrect");
            SetPage(kPageImage);
            // The register is worked out on each call, so it follows the channel chosen last
            // through cpCHANNEL. With channel 3, sensorIndex is 2 and brightness goes to register
            // 134.
            const std::uint8_t r =
                Multisensor() ? static_cast<std::uint8_t>(multiBase + sensorIndex) : reg;
            SetRegister(r, static_cast<std::uint32_t>(v + offset));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            const std::uint8_t r =
                Multisensor() ? static_cast<std::uint8_t>(multiBase + sensorIndex) : reg;
            // The cast to signed comes before the subtraction. In unsigned arithmetic a colour
            // register of 118 minus 128 would wrap instead of giving -10.
            return static_cast<std::int32_t>(GetRegister(r)) - offset;
        };
    };
    // The offsets keep the stored values positive: brightness -99 to 99 is held as 1 to 199, and
    // blue and red -10 to 10 as 118 to 138.
    offsetRegister(cpBRIGHTNESS, -99, 99, 2, 132, 100);
    offsetRegister(cpBLUE, -10, 10, 69, 81, 128);
    offsetRegister(cpRED, -10, 10, 68, 77, 128);
    offsetRegister(cpSPEED, 0, 3, 38, 53, 0);

    // A page 3 register written as given within a range and read back.
    auto plainRegister = [this](CAMERA_PARAMETER p, std::int32_t low, std::int32_t high,
                                const char* message, std::uint8_t reg) {
        setters[p] = [=, this](std::int32_t v) {
            Require(v >= low && v <= high, message);
            SetPage(kPageImage);
            SetRegister(reg, static_cast<std::uint32_t>(v));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(reg));
        };
    };
    plainRegister(cpREG84_LEVEL, 1, 255, "must be: 1 <= x <= 255", 84);
    plainRegister(cpREG83_LEVEL, 8, 255, "must be: 8 <= x <= 255", 83);

    // A page 3 register switched between two values; read back through a mask.
    auto switchRegister = [this](CAMERA_PARAMETER p, std::uint8_t reg, std::uint32_t on,
                                 std::uint32_t mask) {
        setters[p] = [=, this](std::int32_t v) {
            SetPage(kPageImage);
            // Any non-zero value means on. The register is written whole, without reading it
            // first, so its other bits are not kept.
            SetRegister(reg, v != 0 ? on : 0);
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(reg) & mask);
        };
    };
    // The getter returns the masked bits and not 0 or 1: switched on, the register holds 7 and 7 &
    // 3 reads back as 3.
    switchRegister(cpREG81_SWITCH, 81, 7, 3);
    switchRegister(cpREG240_SWITCH, 240, 1, 1);

    setters[cpAUTO_EXPOSITION] = [this](std::int32_t v) {
        SetPage(kPageImage);
        if (Multisensor()) {
            // Here the whole register is written, and the getter accepts only these two values.
            SetRegister(static_cast<std::uint8_t>(1 + sensorIndex), v != 0 ? 15 : 6);
        } else {
            // Bits 0 and 3 change together and the rest of register 1 is kept; the getter looks at
            // bit 0 alone.
            SetBits(1, 9, v != 0);
        }
    };
    getters[cpAUTO_EXPOSITION] = [this] {
        SetPage(kPageImage);
        if (Multisensor()) {
            const std::uint32_t value = GetRegister(static_cast<std::uint8_t>(1 + sensorIndex));
            if (value == 15) {
                return 1;
            }
            if (value == 6) {
                return 0;
            }
            throw EKSParameterUnknown("cpAUTO_EXPOSITION is unknown");
        }
        return static_cast<std::int32_t>(GetRegister(1) & 1);
    };

    setters[cpSATURATION] = [this](std::int32_t v) {
        const auto* it = std::find(std::begin(kSaturations), std::end(kSaturations), v);
        // Only the seven listed values are accepted; there is no rounding to the nearest one, so
        // 60 is rejected.
        Require(it != std::end(kSaturations), "value is incorrect");
        const auto position = static_cast<std::size_t>(it - std::begin(kSaturations));
        // The getter makes the same choice with the same condition. If the two differed, a value
        // would be written on one page and read from another.
        if (Multisensor() || HasColourRegisters(GetVersion())) {
            SetPage(kPageImage);
            const auto reg = Multisensor() ? static_cast<std::uint8_t>(41 + sensorIndex) : 15;
            SetRegister(static_cast<std::uint8_t>(reg), static_cast<std::uint32_t>(position));
        } else {
            SetPage(2);
            SetRegister(15, kOldSaturationCodes[position]);
        }
    };
    getters[cpSATURATION] = [this] {
        if (Multisensor() || HasColourRegisters(GetVersion())) {
            SetPage(kPageImage);
            const auto reg = Multisensor() ? static_cast<std::uint8_t>(41 + sensorIndex) : 15;
            const std::uint32_t value = GetRegister(static_cast<std::uint8_t>(reg));
            // The register is used as an index, so it is checked against the list length first. A
            // value of 7 or more leads to the exception at the end, as does an unlisted code from
            // older firmware.
            if (value < std::size(kSaturations)) {
                return kSaturations[value];
            }
        } else {
            SetPage(2);
            const std::uint32_t value = GetRegister(15);
            const auto* it =
                std::find(std::begin(kOldSaturationCodes), std::end(kOldSaturationCodes), value);
            if (it != std::end(kOldSaturationCodes)) {
                return kSaturations[it - std::begin(kOldSaturationCodes)];
            }
        }
        throw EKSParameterUnknown("unknown");
    };

    setters[cpSHARPNESS] = [this](std::int32_t v) {
        Require(v >= 0 && v <= 4, "value is incorrect");
        const auto value = static_cast<std::uint32_t>(v);
        if (Multisensor()) {
            SetPage(kPageImage);
            SetRegister(static_cast<std::uint8_t>(45 + sensorIndex), value);
        } else if (HasColourRegisters(GetVersion())) {
            SetPage(kPageImage);
            SetRegister(16, value);
        } else {
            SetPage(1);
            // Older firmware holds sharpness 0 to 4 as 112 to 116; the getter takes the 112 off
            // again.
            SetRegister(2, value + 112);
        }
    };
    getters[cpSHARPNESS] = [this] {
        if (Multisensor()) {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(
                GetRegister(static_cast<std::uint8_t>(45 + sensorIndex)));
        }
        if (HasColourRegisters(GetVersion())) {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(16));
        }
        SetPage(1);
        return static_cast<std::int32_t>(GetRegister(2)) - 112;
    };

    // Lighting and low light depend on each other, so both go through methods: SetLighting reads
    // the low-light mode, and SetLowLight writes the lighting registers again.
    setters[cpLIGHTING] = [this](std::int32_t v) { SetLighting(v); };
    getters[cpLIGHTING] = [this] { return GetLighting(); };
    setters[cpLOW_LIGHT] = [this](std::int32_t v) { SetLowLight(v); };
    getters[cpLOW_LIGHT] = [this] { return GetLowLight(); };

    // Quality per image regime: in registers on the multisensor models, in the
    // client (sent with each image request) on the others.
    auto regimeQuality = [this](CAMERA_PARAMETER p, IMAGE_RESOLUTION regime, std::uint8_t reg) {
        setters[p] = [=, this](std::int32_t v) {
            // Out-of-range values are moved to the nearest limit here, 0 to 1 and 30 to 21,
            // whereas cpQUALITY throws for them.
            v = std::clamp(v, 1, 21);
            if (Multisensor()) {
                SetPage(kPageImage);
                SetRegister(reg, static_cast<std::uint32_t>(v));
                return;
            }
            // Only the setter asks for the firmware version; the getter returns the level held in
            // the client whatever the version is.
            if (!HasQualityLevels(GetVersion())) {
                throw EKSNotSupported("Version of camera is not supported this operation");
            }
            quality->SetRegimeQuality(regime, v);
        };
        getters[p] = [=, this] {
            if (Multisensor()) {
                SetPage(kPageImage);
                return static_cast<std::int32_t>(GetRegister(reg));
            }
            return quality->RegimeQuality(regime);
        };
    };
    regimeQuality(cpQUALITY_FULL, imFULL, 237);
    regimeQuality(cpQUALITY_HALF, imHALF, 238);
    regimeQuality(cpQUALITY_ZOOM, imZOOM, 239);

    // Held in the client only; setting it writes no register.
    setters[cpDOUBLESCAN] = [this](std::int32_t v) { doubleScan = static_cast<std::uint32_t>(v); };
    getters[cpDOUBLESCAN] = [this] { return static_cast<std::int32_t>(doubleScan); };

    setters[cpROLL] = [this](std::int32_t v) { SetRoll(v); };
    getters[cpROLL] = [this] { return GetRoll(); };

    // Exposure steps: 2 to the power (step + 1) / 2, at most 255.
    auto stepRegister = [this](CAMERA_PARAMETER p, std::uint8_t reg, std::int32_t high) {
        setters[p] = [=, this](std::int32_t v) {
            // The message names 15 also for the register that takes 19 steps.
            Require(v >= 1 && v <= high, "must be: 1 <= x <= 15");
            SetPage(kPageImage);
            SetRegister(reg, StepRegister(v));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return StepFromRegister(GetRegister(reg));
        };
    };
    // cpREG96_GAIN uses the same register with another scale, so setting one changes what the
    // other reads. Step 5 stores 8, which reads as gain step 0.
    stepRegister(cpREG96_STEP, 96, 15);
    stepRegister(cpREG97_STEP, 97, 19);

    // Times in units of the sensor's line clock, lines per 20 ms by model.
    auto timeRegister = [this](CAMERA_PARAMETER p, std::uint8_t reg) {
        // The model is asked for each time a time is set or read, not once when the tables are
        // built.
        auto lines = [this] { return LinesPer20ms(GetModel()); };
        setters[p] = [=, this](std::int32_t v) {
            Require(v >= 0 && v <= 900, "must be: 0 <= x <= 900");
            SetPage(kPageImage);
            // Multiplying before dividing keeps the precision: at 500 lines, a value of 30 gives
            // 750, while 30 / 20 first would drop to 1. When the product is not a multiple of 20,
            // the value reads back lower than it was set: at 625 lines, 1 is stored as 31 and read
            // as 0.
            SetRegister(reg, static_cast<std::uint32_t>(v * lines() / 20));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(reg)) * 20 / lines();
        };
    };
    timeRegister(cpREG99_TIME, 99);
    timeRegister(cpREG101_TIME, 101);

    setters[cpREG80_MODE] = [this](std::int32_t v) {
        Require(v >= 0 && v <= 2, "must be: 0 <= x <= 2");
        static constexpr std::uint32_t kModes[] = {0, 512, 768};
        SetPage(kPageImage);
        // The range check above keeps the index inside the table.
        SetRegister(80, kModes[v]);
    };
    getters[cpREG80_MODE] = [this] {
        SetPage(kPageImage);
        // Two register values are accepted for each mode, though the setter writes only 0, 512 and
        // 768. Anything else is reported as unknown.
        switch (GetRegister(80)) {
            case 0:
            case 3:
                return 0;
            case 512:
            case 1536:
                return 1;
            case 768:
            case 771:
                return 2;
            default:
                throw EKSParameterUnknown("unknown");
        }
    };

    setters[cpREG85_STEP] = [this](std::int32_t v) { SetReg85Step(v); };
    getters[cpREG85_STEP] = [this] { return GetReg85Step(); };

    setters[cpREG96_GAIN] = [this](std::int32_t v) {
        // Steps 0 to 6 are stored as 8 to 64. The low-light mode does not limit this gain, unlike
        // the one in register 85.
        Require(v >= 0 && v <= 6, "must be: 0 <= x <= 6");
        SetPage(kPageImage);
        SetRegister(96, GainRegister(v));
    };
    getters[cpREG96_GAIN] = [this] {
        SetPage(kPageImage);
        return GainFromRegister(GetRegister(96));
    };

    setters[cpEXPOSURE_MODE] = [this](std::int32_t v) {
        Require(v >= 0 && v <= 2, "0 <= cpEXPOSURE_MODE <= 2");
        SetPage(kPageImage);
        // Register 78 never holds 0; the register layer writes 1 instead.
        SetRegister(78, static_cast<std::uint32_t>(v));
    };
    getters[cpEXPOSURE_MODE] = [this] {
        SetPage(kPageImage);
        // Only the two lowest bits carry the mode, and of their four values 3 has no meaning here.
        const std::uint32_t mode = GetRegister(78) & 3;
        if (mode == 3) {
            throw EKSParameterUnknown("unknown");
        }
        return static_cast<std::int32_t>(mode);
    };

    // The exposure window: each edge is checked against the other dimension
    // the camera holds now.
    auto exposureEdge = [this](CAMERA_PARAMETER p, std::uint8_t reg, std::uint8_t other,
                               bool horizontal, const char* message) {
        // Since the check uses the value the camera holds now, the order of calls matters when
        // position and size both change. To widen a window that touches the right edge, set the
        // left edge to a smaller value first and the width afterwards; the other way round is
        // rejected.
        setters[p] = [=, this](std::int32_t v) {
            SetPage(kPageImage);
            // 64-bit signed arithmetic keeps the sum from overflowing for a large v and keeps a
            // negative v negative in the comparison.
            const auto otherValue = static_cast<std::int64_t>(GetRegister(other));
            const std::int64_t limit =
                horizontal ? MaxWidth(cameraRecord) : MaxHeight(cameraRecord);
            Require(v >= 0 && v + otherValue <= limit, message);
            SetRegister(reg, static_cast<std::uint32_t>(v));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(reg));
        };
    };
    // Each edge names its own register first and its partner second: left 74 with width 76, top 75
    // with height 77. The partners must point at each other for the window to stay inside the
    // sensor.
    exposureEdge(cpEXPOSURE_WINDOW_LEFT, 74, 76, true,
                 "0 <= cpEXPOSURE_WINDOW_LEFT <= max_width - cpEXPOSURE_WINDOW_WIDTH");
    exposureEdge(cpEXPOSURE_WINDOW_TOP, 75, 77, false,
                 "0 <= cpEXPOSURE_WINDOW_TOP <= max_height - cpEXPOSURE_WINDOW_HEIGHT");
    exposureEdge(cpEXPOSURE_WINDOW_WIDTH, 76, 74, true,
                 "0 <= cpEXPOSURE_WINDOW_WIDTH <= max_width - cpEXPOSURE_WINDOW_LEFT");
    exposureEdge(cpEXPOSURE_WINDOW_HEIGHT, 77, 75, false,
                 "0 <= cpEXPOSURE_WINDOW_HEIGHT <= max_height - cpEXPOSURE_WINDOW_TOP");

    setters[cpQUALITY] = [this](std::int32_t v) { SetQuality(v); };
    getters[cpQUALITY] = [this] { return GetQuality(); };

    setters[cpRESOLUTION] = [this](std::int32_t v) {
        SetPage(kPageImage);
        if (Multisensor()) {
            if (v != imFULL && v != imHALF && v != imZOOM) {
                throw EKSParameterOutOfRange("resolution must be imFULL, imHALF or imZOOM");
            }
            // On the multisensor models the resolution is kept in the client and no register is
            // written; GetResolution returns this value for them.
            multisensorRegime = v;
            return;
        }
        SetRegister(108, static_cast<std::uint32_t>(v));
        // Updated after the register write, so a write that throws leaves the cached value as it
        // was.
        cachedResolution = v;
    };
    getters[cpRESOLUTION] = [this] { return GetResolution(); };

    // Any non-zero value is stored as 1, so setting 50 reads back as 1. No register is involved.
    setters[cpZOOM_PERCENT] = [this](std::int32_t v) { zoomPercent = v != 0 ? 1 : 0; };
    getters[cpZOOM_PERCENT] = [this] { return static_cast<std::int32_t>(zoomPercent); };

    setters[cpREQUESTED_BLOCK_SIZE] = [this](std::int32_t v) {
        Require(v == 1450 || v == 2904, "requested_block_size must be 1450 or 2904");
        // Older firmware of some models cannot send the large blocks.
        if (v == 2904) {
            const std::uint32_t from = LargeBlocksFrom(GetModel());
            // A result of 0 means no firmware limit applies. Otherwise a version below it gets
            // 1450 without an error, and the getter then shows the size in use.
            if (from != 0 && GetVersion() < from) {
                v = 1450;
            }
        }
        blockSize = static_cast<std::uint32_t>(v);
        // The pool has to be told along with blockSize, so that both work with the same size.
        pool->SetBlockSize(blockSize);
    };
    getters[cpREQUESTED_BLOCK_SIZE] = [this] { return static_cast<std::int32_t>(blockSize); };

    // Motion detection: fields packed into registers 109 to 111.
    auto packedField = [this](CAMERA_PARAMETER p, std::int32_t low, std::int32_t high,
                              const char* message, std::uint8_t reg, std::uint32_t keep, int shift,
                              std::uint32_t readMask, int readShift) {
        // Other parameters share the register, so it is read first and only the own field is
        // replaced: keep masks the bits that belong to the others. Setting cpMD_TOP_SENSITIVITY to
        // 10 while register 111 holds 0x0014 gives 0x0A14.
        setters[p] = [=, this](std::int32_t v) {
            Require(v >= low && v <= high, message);
            SetPage(kPageImage);
            const std::uint32_t value = GetRegister(reg);
            SetRegister(reg, (static_cast<std::uint32_t>(v) << shift) | (value & keep));
        };
        getters[p] = [=, this] {
            SetPage(kPageImage);
            return static_cast<std::int32_t>((GetRegister(reg) >> readShift) & readMask);
        };
    };
    // Register 109 also holds the detail in its high byte, and register 110 holds the zone size in
    // bits 8 to 11. The keep masks have to cover these as well.
    packedField(cpMD_DEVICE, 0, 1, "must be 0 or 1", 109, 0xFFFE, 0, 1, 0);
    // The bit is not shifted down on reading, so the option reads back as 2 when it is set.
    packedField(cpMD_OPTION, 0, 1, "must be 0 or 1", 109, 0xFFFD, 1, 2, 0);
    // The message names 1 as the lowest threshold; 0 switches the threshold off.
    packedField(cpMD_LEVEL_THRESH, 0, 255, "1 <= x <= 255", 111, 0xFF00, 0, 255, 0);
    packedField(cpMD_COUNT_SENSITIVITY, 1, 64, "1 <= x <= 64", 110, 0xFF00, 0, 255, 0);
    packedField(cpMD_TOP_SENSITIVITY, 0, 64, "0 <= x <= 64", 111, 0x00FF, 8, 0xFF, 8);

    setters[cpMD_ZONE_SIZE] = [this](std::int32_t v) {
        Require(v >= 1 && v <= 15, "1 <= x <= 15");
        // The detail may not exceed the zone's cell count.
        if (v * v < GetMdDetail()) {
            SetMdDetail(v * v);
        }
        SetPage(kPageImage);
        const std::uint32_t value = GetRegister(110);
        // Clears bits 8 to 11 only, which hold the zone size up to 15; the count sensitivity in
        // the low byte stays.
        SetRegister(110, (static_cast<std::uint32_t>(v) << 8) | (value & 0xF0FF));
    };
    getters[cpMD_ZONE_SIZE] = [this] { return GetMdZoneSize(); };
    setters[cpMD_DETAIL] = [this](std::int32_t v) { SetMdDetail(v); };
    getters[cpMD_DETAIL] = [this] { return GetMdDetail(); };

    // The matrix travels as 8 bytes, which a 32-bit value cannot carry.
    setters[cpMD_MATRIX] = [](std::int32_t) {
        throw EKSNotSupported("cpMD_MATRIX is set with SetMotionMatrix");
    };
    // The return type is spelled out because the body only throws: it would otherwise be deduced
    // as void and not fit the getter table.
    getters[cpMD_MATRIX] = []() -> std::int32_t {
        throw EKSNotSupported("cpMD_MATRIX is read with GetMotionMatrix");
    };

    setters[cpCHANNEL] = [this](std::int32_t v) {
        Require(v >= 1 && v <= 4, "1 <= x <= 4");
        // Callers count channels from 1, the registers from 0. Nothing is sent to the camera; the
        // choice redirects later calls that use sensorIndex.
        sensorIndex = v - 1;
    };
    getters[cpCHANNEL] = [this] { return sensorIndex + 1; };

    // One bit per sensor of the current channel.
    auto channelBit = [this](CAMERA_PARAMETER p, std::uint8_t reg) {
        setters[p] = [=, this](std::int32_t v) {
            const std::uint32_t mask = SensorBit(sensorIndex);
            SetPage(kPageImage);
            SetBits(reg, mask, v != 0);
        };
        getters[p] = [=, this] {
            const std::uint32_t mask = SensorBit(sensorIndex);
            SetPage(kPageImage);
            // Returns the bit in its place, not 0 or 1: for channel 3 a set bit reads as 4.
            return static_cast<std::int32_t>(GetRegister(reg) & mask);
        };
    };
    channelBit(cpCHANNEL_REG208, 208);
    channelBit(cpCHANNEL_REG209, 209);
    channelBit(cpCHANNEL_REG210, 210);
    channelBit(cpCHANNEL_REG211, 211);
    // Has no setter, so SetParameter answers that it can only be read.
    getters[cpCHANNEL_TRAILER_FLAG] = [this] { return multisensorTrailerFlag; };

    setters[cpLIGHTING_SCALE] = [this](std::int32_t v) {
        Require(v >= 1 && v <= 10, "1 <= x <= 10");
        // Must be stored before SetLighting runs, because that method reads it while computing the
        // registers. The scale shows in the registers only in low-light mode 4.
        lightingScale = v;
        SetLighting(cachedLighting);
    };
    getters[cpLIGHTING_SCALE] = [this] { return lightingScale; };

    setters[cpREG79_TIME] = [this](std::int32_t v) { SetReg79Time(v); };
    getters[cpREG79_TIME] = [this] { return GetReg79Time(); };
    setters[cpREG79_STEP] = [this](std::int32_t v) { SetReg79Step(v); };
    getters[cpREG79_STEP] = [this] { return GetReg79Step(); };

    // Bits of register 25 that only the mini-cameras have.
    auto miniBits = [this](CAMERA_PARAMETER p, std::uint32_t mask, bool settable) {
        // Without a setter entry, SetParameter reports the parameter as read-only.
        if (settable) {
            setters[p] = [=, this](std::int32_t v) {
                // Checked on each call, so building the tables does not depend on the camera
                // record.
                if (cameraRecord.mini == 0) {
                    throw EKSNotSupported(kNotMini);
                }
                SetPage(kPageImage);
                SetBits(25, mask, v != 0);
            };
        }
        getters[p] = [=, this] {
            if (cameraRecord.mini == 0) {
                throw EKSNotSupported(kNotMini);
            }
            SetPage(kPageImage);
            return static_cast<std::int32_t>(GetRegister(25) & mask);
        };
    };
    // The getters return the masked bits in place: bit 7 reads as 128 when set.
    miniBits(cpMINI_BIT0, 0x01, true);
    miniBits(cpMINI_BIT7, 0x80, true);
    miniBits(cpMINI_BIT1, 0x02, true);
    miniBits(cpMINI_BIT4, 0x10, true);
    miniBits(cpMINI_BIT5, 0x20, true);
    // Reads bits 4 and 5 together, giving 0, 16, 32 or 48; they are set one at a time through the
    // two parameters above.
    miniBits(cpMINI_BITS45, 0x30, false);
}

// ---- lighting ---------------------------------------------------------------------

void KS7000Client::SetLighting(std::int32_t frequency) {
    Require(frequency == 50 || frequency == 60, "lighting must be 50 or 60");
    const bool is60 = frequency != 50;
    // The mode comes from the camera's registers. When SetLowLight calls this method it has
    // already written them, so the new mode decides the scaling.
    const std::int32_t mode = GetLowLight();
    SetPage(kPageImage);
    const auto values = LightingRegisterSet(is60 ? 1 : 0, cameraRecord, sensorWidth, bwWidth);
    for (const auto& [reg, value] : values) {
        // Low-light mode 4 shortens the exposure by the lighting scale.
        SetRegister(reg, mode == 4
                             ? static_cast<std::uint32_t>(Nearest(value * 0.1 * lightingScale))
                             : value);
    }
    // SetLowLight and the cpLIGHTING_SCALE setter pass this back in to write the registers again.
    // It is needed because GetLighting cannot tell the frequency in mode 4.
    cachedLighting = is60 ? 60 : 50;
    if (cameraRecord.model == 7010) {
        // The 7010 takes no exposure product above 14 bits.
        SetPage(kPageImage);
        const std::uint32_t reg4 = GetRegister(4);
        const std::uint32_t reg7 = GetRegister(7);
        // With register 4 at 1000 and register 7 at 20 the product is 20000, so register 7 is
        // lowered to 16383 / 1000 = 16. The division rounds down, which keeps the product within
        // the limit, and register 4 cannot be 0 once the product exceeds it.
        if (reg4 * reg7 > 16383) {
            SetRegister(7, 16383 / reg4);
        }
    }
}

std::int32_t KS7000Client::GetLighting() {
    // In mode 4 the registers hold scaled values, which are not comparable with the plain sets
    // below. The returned 0 is not a frequency, and SetLighting rejects it.
    if (GetLowLight() == 4) {
        return 0;
    }
    SetPage(kPageImage);
    for (const std::int32_t mains : {0, 1}) {
        const auto values = LightingRegisterSet(mains, cameraRecord, sensorWidth, bwWidth);
        // Every register of the set must match; a partial match with both sets ends in the
        // exception.
        const bool match = std::all_of(values.begin(), values.end(), [this](const auto& rv) {
            return GetRegister(rv.first) == rv.second;
        });
        if (match) {
            return mains == 0 ? 50 : 60;
        }
    }
    throw EKSParameterUnknown("cpLIGHTING is unknown");
}

// ---- low light ---------------------------------------------------------------------

void KS7000Client::SetLowLight(std::int32_t mode) {
    const std::size_t index = LowLightIndex(mode);
    // Must precede the table access below, since an unlisted mode yields an index past the last
    // row.
    Require(index < std::size(kLowLightModes), "LowLightMode input value is not valid");
    if (GetModel() == 7024) {
        const Triple& t = k7024LowLight[index];
        SetPage(kPageImage);
        SetRegister(7, t.a);
        SetRegister(90, t.a);
        SetRegister(11, t.b);
        SetRegister(89, t.c);
        const std::int32_t limit = GainLimit(mode);
        // A lower limit has to be applied to the gain already set. Going from mode 0 at step 18 to
        // mode 2 lowers it to 14, register 85 from 4096 to 1024. SetReg85Step reads the mode back
        // from the camera, so the new row has to be written before this.
        if (limit < GetReg85Step()) {
            SetReg85Step(limit);
        }
    } else {
        const Triple& t = kLowLight[index];
        const bool multi = Multisensor();
        SetPage(kPageImage);
        SetRegister(static_cast<std::uint8_t>(multi ? 17 + sensorIndex : 7), t.a);
        SetRegister(static_cast<std::uint8_t>(multi ? 29 + sensorIndex : 11), t.b);
        SetRegister(static_cast<std::uint8_t>(multi ? 37 + sensorIndex : 13), t.c);
    }
    // Mode 4 scales the lighting registers and the other modes do not, so entering or leaving it
    // requires writing them again.
    SetLighting(cachedLighting);
}

std::int32_t KS7000Client::GetLowLight() {
    SetPage(kPageImage);
    if (GetModel() == 7024) {
        const std::uint32_t r7 = GetRegister(7);
        const std::uint32_t r90 = GetRegister(90);
        const std::uint32_t r11 = GetRegister(11);
        const std::uint32_t r89 = GetRegister(89);
        for (std::size_t i = 0; i < std::size(k7024LowLight); ++i) {
            const Triple& t = k7024LowLight[i];
            // All four registers have to agree, including 90, which repeats register 7. If one was
            // changed separately, the result is kLowLightNone.
            if (r7 == t.a && r90 == t.a && r11 == t.b && r89 == t.c) {
                return kLowLightModes[i];
            }
        }
        return kLowLightNone;
    }
    const bool multi = Multisensor();
    // Registers are chosen as in SetLowLight, so on multisensor models the answer is for the
    // current channel only.
    const std::uint32_t a = GetRegister(static_cast<std::uint8_t>(multi ? 17 + sensorIndex : 7));
    const std::uint32_t b = GetRegister(static_cast<std::uint8_t>(multi ? 29 + sensorIndex : 11));
    const std::uint32_t c = GetRegister(static_cast<std::uint8_t>(multi ? 37 + sensorIndex : 13));
    for (std::size_t i = 0; i < std::size(kLowLight); ++i) {
        const Triple& t = kLowLight[i];
        if (a == t.a && b == t.b && c == t.c) {
            return kLowLightModes[i];
        }
    }
    return kLowLightNone;
}

// ---- gain steps -------------------------------------------------------------------

void KS7000Client::SetReg85Step(std::int32_t step) {
    Require(step >= 0 && step <= 18, "must be: 0 <= x <= 18");
    // A step within 0 to 18 but above the limit of the present mode is lowered without an error:
    // 18 in mode 2 is stored as 14. Reading back shows the step actually held.
    const std::int32_t limit = GainLimit(GetLowLight());
    SetPage(kPageImage);
    SetRegister(85, GainRegister(std::min(step, limit)));
}

std::int32_t KS7000Client::GetReg85Step() {
    SetPage(kPageImage);
    return GainFromRegister(GetRegister(85));
}

// ---- register 79: a 4-bit step over an 11-bit time in tens of ms -------------------

void KS7000Client::SetReg79Time(std::int32_t time) {
    Require(time >= 0 && time <= 3000, "0 <= x <= 3000");
    // Step and time share one register that is written whole, so the step is read first and put
    // back beside the new time.
    const auto step = static_cast<std::uint32_t>(GetReg79Step());
    SetPage(kPageImage);
    // The last digit of the time is lost: 1234 is stored as 123 and reads back as 1230. The
    // largest time gives 300, well inside the 11 bits. Multisensor models keep this pair in
    // register 96.
    SetRegister(Multisensor() ? 96 : 79,
                (step << 12) | (static_cast<std::uint32_t>(time / 10) & 2047));
}

std::int32_t KS7000Client::GetReg79Time() {
    SetPage(kPageImage);
    return static_cast<std::int32_t>(GetRegister(Multisensor() ? 96 : 79) & 2047) * 10;
}

void KS7000Client::SetReg79Step(std::int32_t step) {
    Require(step >= 0 && step <= 5, "0 <= x <= 5");
    // The time is read in full units and divided by 10 again below. Step 3 with time 500 is
    // written as 12288 + 50 = 12338.
    const auto time = static_cast<std::uint32_t>(GetReg79Time());
    SetPage(kPageImage);
    SetRegister(Multisensor() ? 96 : 79,
                (static_cast<std::uint32_t>(step) << 12) | ((time / 10) & 2047));
}

std::int32_t KS7000Client::GetReg79Step() {
    SetPage(kPageImage);
    // The step occupies the top four bits of a 16-bit register, above bit 11, which belongs to
    // neither field.
    return static_cast<std::int32_t>(GetRegister(Multisensor() ? 96 : 79) >> 12);
}

// ---- motion detection -------------------------------------------------------------

std::int32_t KS7000Client::GetMdZoneSize() {
    SetPage(kPageImage);
    return static_cast<std::int32_t>((GetRegister(110) >> 8) & 15);
}

void KS7000Client::SetMdDetail(std::int32_t detail) {
    // The limit follows the zone size held by the camera, so a larger zone has to be set before a
    // larger detail. Zone 4 allows up to 16; the largest zone, 15, allows 225, which still fits
    // the high byte.
    const std::int32_t zone = GetMdZoneSize();
    // The message names 0 as the lowest detail; below it the register would
    // take the sign bits.
    Require(detail >= 0 && detail <= zone * zone,
            "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE");
    SetPage(kPageImage);
    const std::uint32_t value = GetRegister(109);
    // The low byte is kept because it holds the cpMD_DEVICE and cpMD_OPTION bits.
    SetRegister(109, (value & 255) | (static_cast<std::uint32_t>(detail) << 8));
}

std::int32_t KS7000Client::GetMdDetail() {
    SetPage(kPageImage);
    return static_cast<std::int32_t>(GetRegister(109) >> 8);
}

// Reverses the bit order of each byte and writes the eight bytes as four registers, 33 to 36. The
// reversal happens in the caller's array, so the array is changed afterwards and passing it again
// unchanged would reverse it back.
void KS7000Client::SetMotionMatrix(std::uint8_t (&bytes)[8]) {
    SetPage(kPageImage);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 2; ++k) {
            std::uint8_t& b = bytes[2 * i + k];
            std::uint8_t reversed = 0;
            for (int bit = 0; bit < 8; ++bit) {
                // Bit 0 moves to bit 7, bit 1 to bit 6 and so on: 0x13 becomes 0xC8.
                if (b & (1u << bit)) {
                    reversed = static_cast<std::uint8_t>(reversed | (0x80u >> bit));
                }
            }
            b = reversed;
        }
        // The even byte goes into the low half and the odd one into the high half: bytes 0 and 1
        // form register 33, bytes 6 and 7 register 36.
        SetRegister(static_cast<std::uint8_t>(33 + i), bytes[2 * i + 1] * 256u + bytes[2 * i]);
    }
}

// Splits the registers into bytes in the same order as SetMotionMatrix but leaves the bits as the
// registers hold them. The result refers to a member that the next call overwrites, so copy it to
// keep it.
const KS7000Client::MotionMatrix& KS7000Client::GetMotionMatrix() {
    SetPage(kPageImage);
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t value = GetRegister(static_cast<std::uint8_t>(33 + i));
        motionMatrix[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(value & 0xFF);
        motionMatrix[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(value >> 8);
    }
    return motionMatrix;
}

// ---- quality and resolution ----------------------------------------------------------

void KS7000Client::SetQuality(std::int32_t level) {
    Require(level >= 1 && level <= 21, "1 <= quality <= 21");
    SetPage(kPageImage);
    SetRegister(107, static_cast<std::uint32_t>(level));
    // Follows the register write, so the cached level changes only once the write has returned.
    cachedQuality = level;
}

std::int32_t KS7000Client::GetQuality() {
    SetPage(kPageImage);
    return static_cast<std::int32_t>(GetRegister(107));
}

std::int32_t KS7000Client::GetResolution() {
    // The cpRESOLUTION setter writes no register on these models, so register 108 would not show
    // the chosen regime.
    if (Multisensor()) {
        return multisensorRegime;
    }
    SetPage(kPageImage);
    return static_cast<std::int32_t>(GetRegister(108));
}

// ---- roll -----------------------------------------------------------------------------

void KS7000Client::SetRoll(std::int32_t angle) {
    const std::uint32_t model = GetModel();
    if (Multisensor()) {
        // This branch precedes the check for 0 or 180, so any non-zero angle turns the roll on for
        // the current channel, and GetRoll reports it as 180.
        const std::uint32_t mask = SensorBit(sensorIndex);
        SetPage(kPageImage);
        SetBits(236, mask, angle != 0);
        SetRegister(86, 1);
        return;
    }
    Require(angle == 0 || angle == 180, "roll must be 0 or 180");
    const bool flip = angle != 0;
    const std::uint32_t version = GetVersion();
    if (!HasColourRegisters(version)) {
        // Old firmware flips the sensor read-out directly.
        SetPage(4);
        if (model == 7000) {
            SetRegister(32, flip ? 53509 : 4357);
        } else {
            SetRegister(32, flip ? 49152 : 1);
        }
        SetPage(1);
        // GetRoll needs this register and register 32 on page 4 to agree for such firmware, so the
        // two are written as a pair.
        SetRegister(1, flip ? 0 : 6);
        return;
    }
    SetPage(kPageImage);
    // Bit 0 of register 17 is what GetRoll reads back for firmware with the colour registers,
    // whether or not the read-out is flipped as well below.
    SetBits(17, 1, flip);
    if (!RollFlipsReadout(version)) {
        return;
    }
    SetPage(1);
    SetRegister(1, flip ? 0 : 6);
    if (model == 7010) {
        SetPage(kPageImage);
        // Both registers are on page 3, so they are read before the page changes. Register 120 is
        // read only if register 123 passes its test.
        if (HasSensorWindowRegisters(GetRegister(123)) &&
            GetRegister(120) > kRollTimingSensorWordAbove) {
            SetPage(4);
            SetRegister(30, flip ? 32832 : 32960);
            SetRegister(5, flip ? 35 : 16);
            SetPage(2);
            SetRegister(24, flip ? 16 : 176);
        }
    }
    // The steps above leave page 1, 2 or 3 selected depending on the path, so page 4 has to be
    // chosen again for register 32.
    SetPage(4);
    if (model == 7010) {
        SetRegister(32, flip ? 53509 : 4357);
    } else {
        SetRegister(32, flip ? 49152 : 1);
    }
}

std::int32_t KS7000Client::GetRoll() {
    const std::uint32_t model = GetModel();
    if (Multisensor()) {
        const std::uint32_t mask = SensorBit(sensorIndex);
        SetPage(kPageImage);
        return (GetRegister(236) & mask) != 0 ? 180 : 0;
    }
    if (HasColourRegisters(GetVersion())) {
        SetPage(kPageImage);
        // Bit 0 is multiplied out to 0 or 180, so this branch cannot end in an unknown roll.
        return static_cast<std::int32_t>(GetRegister(17) & 1) * 180;
    }
    SetPage(4);
    const std::uint32_t readout = GetRegister(32);
    // The two values are on different pages, so the page changes between the reads.
    SetPage(1);
    const std::uint32_t mirror = GetRegister(1);
    // These models may hold either pair of read-out values: if the first pair does not match, the
    // check goes on to the general pair below.
    if (model == 7040 || model == 7000 || model == 7010) {
        if (readout == 4357 && mirror == 6) {
            return 0;
        }
        if (readout == 53509 && mirror == 0) {
            return 180;
        }
    }
    if (readout == 1 && mirror == 6) {
        return 0;
    }
    if (readout == 49152 && mirror == 0) {
        return 180;
    }
    // Reached when the two registers disagree, for example a flipped read-out with register 1
    // still at 6.
    throw EKSParameterUnknown("roll unknown");
}
