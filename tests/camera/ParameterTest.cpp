// The parameter catalogue against virtual cameras: each case identifies a
// camera, sets its registers, runs one setter or getter through the tables and
// looks at the camera's registers, the value read back or the message.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/GException.h"
#include "tests/camera/SimCamera.h"

using namespace camtest;

namespace {

// A register address with a value, used in both directions: rows list it in "before" as something
// to plant in the camera, and in "after" as something to find there.
struct Reg {
    // The same register number exists on several pages, so the page is part of the address. The
    // two saturation firmware rows both expect register 15, but of page 2 up to version 50411 and
    // of page 3 from 50412.
    int page;
    int reg;
    // Sixteen bits, as wide as a register. Several rows plant a full value to prove that a setter
    // keeps its neighbours' bits: Reg79Step starts from 20, sets step 5 and expects (5 << 12) |
    // 20, which is 20500.
    std::uint16_t value;
};

// A parameter set through the client before the one under test. Unlike a planted register it goes
// through the setter, so it can change what the client itself remembers. With cpCHANNEL at 3,
// BrightnessThirdSensor lands in register 134, while a 7010 without it uses register 2.
struct Prep {
    CAMERA_PARAMETER parameter;
    std::int32_t value;
};

// One row of the table. Rows use designated initializers, which C++ accepts only in the order of
// declaration, so moving a field here breaks rows that name it. A new field needs a default, or
// else rows that leave it out get a plain zero value.
struct ParamCase {
    // Becomes the last part of the generated test name, so it must be unique within the table and
    // hold nothing but letters, digits or underscores.
    const char* name;
    // The model decides which registers a parameter uses and how it is scaled. Reg99Time7040
    // expects 900 to become 64800, a factor of 72, while Reg99Time7020 expects 54000, a factor of
    // 60.
    std::uint16_t model = 7010;
    // Rows come in pairs around a firmware limit, and both sides matter. Block size 2904 on a 7024
    // reads back as 1450 at version 61612 and as 2904 at 61613. The readout flip of a rolled 7010
    // is expected at 51718 and no longer at 51719.
    std::uint16_t version = 62100;
    std::vector<Reg> before{};  // written into the camera after identification
    // Order counts inside this list as well, since the entries run one after the other. The
    // multisensor window rows choose the resolution regime first and the channel second, and both
    // settings take part in picking the register.
    std::vector<Prep> prep{};   // parameters set before the one under test
    // The same parameter is used for the set and for the read back, so a row can't set one
    // parameter and read another. To see an effect on a second parameter, list its register in
    // "after".
    CAMERA_PARAMETER parameter = cpBRIGHTNESS;
    // Optional rather than a plain number because 0 and negative numbers are real inputs:
    // BrightnessThirdSensor sets -5 and AutoExpositionOff sets 0.
    std::optional<std::int32_t> set{};  // none: the getter alone
    // Expected values show the conversion from parameter to register. Brightness is stored with
    // 100 added, so 99 becomes 199 and -5 becomes 95, while blue and red are stored around 128, so
    // -10 becomes 118 and 10 becomes 138. For cpREG96_STEP the numbers follow 2 to the power (x +
    // 1) / 2: step 1 gives 2, step 14 gives 181, and step 15 would give 256 but is held at 255.
    std::vector<Reg> after{};           // registers expected afterwards
    // Often not the number that was set. Clamped values read back clamped, as when full quality 0
    // returns 1, and aligned ones read back aligned, as when sensor left 100 returns 96. Flag
    // getters return the masked bit in its place: setting cpMINI_BIT7 to 1 reads as 0x80, and
    // channel 4 in register 208 reads as 8.
    std::optional<std::int32_t> get{};  // the getter's value afterwards
    // A non-null message turns the row into a failure case: the call has to throw, and the camera
    // must see no register write from it.
    const char* error = nullptr;        // the exact message of the failing call
    // Passed to the virtual camera before it is identified. The cpMINI parameters work with this
    // set and are refused with a message of their own without it.
    bool mini = false;
    // Also part of the camera's configuration. It matters for the 7010 roll rows at version 51700:
    // with 50614 the flip also changes registers 30 and 5 of page 4 and register 24 of page 2,
    // while with 50613 those three are expected to be 0.
    std::uint16_t sensorA = 0;
};

// GoogleTest finds this overload through the namespace of ParamCase, so it has to stay in the same
// namespace. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const ParamCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state: each case builds its own camera and client in the test body, so rows can't
// influence each other and may run in any order.
class Parameter : public ::testing::TestWithParam<ParamCase> {};

// Recognises a register write in either command form. The binary form has the fixed name reg_set
// and is compared whole, while the text form carries page, register and value after the question
// mark, so only its start is compared. The binary command reg_sset merely selects the register for
// a read and doesn't match. A binary page select is sent as reg_set too and therefore counts as a
// write.
bool IsWrite(const kestrel::sim::ServedCommand& c) {
    return c.name == "reg_set" || c.name.rfind("setreg?", 0) == 0;
}

}  // namespace

// Runs one row in a fixed order: configure, identify, plant registers, prepare parameters, forget
// the commands so far, make the call, then check registers before the read back. Unless a call
// throws outside the catch below, the register and getter checks run for failure rows as well, if
// the row lists them.
TEST_P(Parameter, Case) {
    const ParamCase& c = GetParam();
    auto config = Loopback(c.model, c.version);
    config.mini = c.mini;
    config.sensorA = c.sensorA;
    // The configuration has to be complete here, because the camera is built from it. The fields
    // changed above would not be expected to reach a camera that already exists.
    SimCamera sim(config);
    KS7000Client& client = sim.client;
    // Setters and getters choose their registers by model and firmware, and a client that hasn't
    // identified its camera refuses with "type of camera is unknown".
    client.IdentifyCamera();
    for (const Reg& r : c.before) {
        // Goes straight to the camera, past the client, so values can be planted that no setter
        // would produce, such as mode 3 in register 78 for ExposureModeUnknown.
        sim.camera().setReg(r.page, r.reg, r.value);
    }
    // Runs after the planted registers, so a setter called here already works with them, and the
    // call under test sees the result of both.
    for (const Prep& p : c.prep) {
        client.SetParameter(p.parameter, p.value);
    }
    // Identification and preparation may have written registers of their own. The log has to start
    // empty, or such writes would be blamed on the refused value below.
    sim.camera().clearCommands();

    if (c.error != nullptr) {
        try {
            // A failure row without a value expects the getter to throw, usually because the
            // planted register holds a number that stands for no setting: AutoExpositionUnknown
            // plants 7 and then reads.
            if (c.set) {
                // Some limits depend on other registers. ExposureLeftTooFar plants a window width
                // of 1500, which on a sensor 1600 wide leaves 100 as the last valid left edge, so
                // 101 is refused. MdDetailAboveZone plants a zone size of 4, so the detail may
                // reach 4 * 4 = 16 and 17 is refused.
                client.SetParameter(c.parameter, *c.set);
            } else {
                client.GetParameter(c.parameter);
            }
            // Reached only when the call returned normally. The macro records the failure without
            // leaving the test, so the checks below still run.
            ADD_FAILURE() << "no exception";
        } catch (const EKSException& e) {
            // The message is compared in full, while the class is checked only as far as
            // EKSException. An exception of another family isn't caught here and fails the case
            // through GoogleTest.
            EXPECT_STREQ(e.what(), c.error);
        }
        // A refused value writes nothing.
        for (const auto& command : sim.camera().commands()) {
            // Only writes are forbidden. Reads are fine, because a setter may have to fetch a
            // planted register to learn the limit it checks against.
            EXPECT_FALSE(IsWrite(command)) << command.name;
        }
    } else if (c.set) {
        // Nothing is caught here, so an unexpected refusal ends the case as a failure. One set can
        // touch several registers: MdZoneSizeLowersDetail changes the zone size from 4 to 3 in
        // register 110 and also lowers the detail in register 109 from 12 to 9, since it may not
        // exceed 3 * 3.
        client.SetParameter(c.parameter, *c.set);
    }
    for (const Reg& r : c.after) {
        // Looks into the camera itself, so this proves what arrived rather than what the client
        // believes. Registers a row doesn't list go unchecked. To prove that one stays alone, list
        // it with its untouched value, as RollNoReadoutFlipFrom51719 does by expecting 0 in
        // register 32 of page 4.
        EXPECT_EQ(sim.reg(r.page, r.reg), r.value) << "page " << r.page << " register " << r.reg;
    }
    if (c.get) {
        // Read through the client, which also covers parameters with no register in the row, such
        // as cpDOUBLESCAN or cpQUALITY_HALF. The result may depend on other registers:
        // Reg85StepMode0 reads 18 back, but with the registers of Reg85StepMode1 the same request
        // stores 2896 and reads 17.
        EXPECT_EQ(client.GetParameter(c.parameter), *c.get);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Catalogue, Parameter, ::testing::Values(
    ParamCase{.name = "BrightnessMax", .parameter = cpBRIGHTNESS, .set = 99, .after = {{3, 2, 199}}, .get = 99},
    ParamCase{.name = "BrightnessTooHigh", .parameter = cpBRIGHTNESS, .set = 100, .error = "value is incorrect"},
    ParamCase{.name = "BrightnessThirdSensor", .model = 7095, .prep = {{cpCHANNEL, 3}}, .parameter = cpBRIGHTNESS, .set = -5, .after = {{3, 134, 95}}, .get = -5},
    ParamCase{.name = "AutoExpositionBits", .before = {{3, 1, 0x10}}, .parameter = cpAUTO_EXPOSITION, .set = 1, .after = {{3, 1, 0x19}}, .get = 1},
    ParamCase{.name = "AutoExpositionOff", .before = {{3, 1, 0x19}}, .parameter = cpAUTO_EXPOSITION, .set = 0, .after = {{3, 1, 0x10}}, .get = 0},
    ParamCase{.name = "AutoExpositionSensor2", .model = 7095, .prep = {{cpCHANNEL, 2}}, .parameter = cpAUTO_EXPOSITION, .set = 0, .after = {{3, 2, 6}}, .get = 0},
    ParamCase{.name = "AutoExpositionUnknown", .model = 7095, .before = {{3, 1, 7}}, .parameter = cpAUTO_EXPOSITION, .error = "cpAUTO_EXPOSITION is unknown"},
    ParamCase{.name = "SaturationOldFirmware", .version = 50411, .parameter = cpSATURATION, .set = 37, .after = {{2, 15, 93}}, .get = 37},
    ParamCase{.name = "SaturationNewFirmware", .version = 50412, .parameter = cpSATURATION, .set = 37, .after = {{3, 15, 2}}, .get = 37},
    ParamCase{.name = "SaturationMultisensor", .model = 7095, .prep = {{cpCHANNEL, 4}}, .parameter = cpSATURATION, .set = 125, .after = {{3, 44, 6}}, .get = 125},
    ParamCase{.name = "SaturationNotInList", .parameter = cpSATURATION, .set = 30, .error = "value is incorrect"},
    ParamCase{.name = "SaturationUnknown", .before = {{3, 15, 9}}, .parameter = cpSATURATION, .error = "unknown"},
    ParamCase{.name = "SharpnessNew", .parameter = cpSHARPNESS, .set = 3, .after = {{3, 16, 3}}, .get = 3},
    ParamCase{.name = "SharpnessOld", .version = 50411, .parameter = cpSHARPNESS, .set = 3, .after = {{1, 2, 115}}, .get = 3},
    ParamCase{.name = "SharpnessSensor2", .model = 7090, .prep = {{cpCHANNEL, 2}}, .parameter = cpSHARPNESS, .set = 4, .after = {{3, 46, 4}}, .get = 4},
    ParamCase{.name = "SharpnessTooHigh", .parameter = cpSHARPNESS, .set = 5, .error = "value is incorrect"},
    ParamCase{.name = "Blue", .parameter = cpBLUE, .set = -10, .after = {{3, 69, 118}}, .get = -10},
    ParamCase{.name = "RedSensor4", .model = 7095, .prep = {{cpCHANNEL, 4}}, .parameter = cpRED, .set = 10, .after = {{3, 80, 138}}, .get = 10},
    ParamCase{.name = "SpeedTooHigh", .parameter = cpSPEED, .set = 4, .error = "value is incorrect"},
    ParamCase{.name = "Speed", .parameter = cpSPEED, .set = 3, .after = {{3, 38, 3}}, .get = 3},
    // Lighting: the rule of the sensor width where the model has one, else the fixed values.
    ParamCase{.name = "Lighting60Rule", .model = 7040, .parameter = cpLIGHTING, .set = 60, .after = {{3, 4, 284}}, .get = 60},
    ParamCase{.name = "Lighting60Fixed", .model = 7000, .parameter = cpLIGHTING, .set = 60, .after = {{3, 4, 225}}, .get = 60},
    ParamCase{.name = "Lighting60Multisensor", .model = 7095, .parameter = cpLIGHTING, .set = 60, .after = {{3, 5, 227}}, .get = 60},
    ParamCase{.name = "Lighting60BlackWhite", .model = 7024, .parameter = cpLIGHTING, .set = 60, .after = {{3, 4, 186}, {3, 88, 296}}, .get = 60},
    ParamCase{.name = "Lighting7010Product", .before = {{3, 7, 100}}, .parameter = cpLIGHTING, .set = 50, .after = {{3, 4, 285}, {3, 7, 57}}, .get = 50},
    ParamCase{.name = "Lighting55", .parameter = cpLIGHTING, .set = 55, .error = "lighting must be 50 or 60"},
    ParamCase{.name = "LightingUnknown", .model = 7000, .before = {{3, 4, 1}}, .parameter = cpLIGHTING, .error = "cpLIGHTING is unknown"},
    ParamCase{.name = "LightingLowLight4", .model = 7000, .before = {{3, 7, 1}, {3, 11, 1}, {3, 13, 20}}, .parameter = cpLIGHTING, .get = 0},
    ParamCase{.name = "LightingScale", .model = 7000, .before = {{3, 7, 1}, {3, 11, 1}, {3, 13, 20}}, .parameter = cpLIGHTING_SCALE, .set = 5, .after = {{3, 4, 135}}, .get = 5},
    ParamCase{.name = "LightingScaleTooHigh", .parameter = cpLIGHTING_SCALE, .set = 11, .error = "1 <= x <= 10"},
    ParamCase{.name = "LowLight1", .parameter = cpLOW_LIGHT, .set = 1, .after = {{3, 7, 20}, {3, 11, 4}, {3, 13, 5}, {3, 4, 285}}, .get = 1},
    ParamCase{.name = "LowLight1Model7024", .model = 7024, .parameter = cpLOW_LIGHT, .set = 1, .after = {{3, 7, 20}, {3, 90, 20}, {3, 11, 4}, {3, 89, 2}}, .get = 1},
    ParamCase{.name = "LowLight2Caps7024Gain", .model = 7024, .before = {{3, 85, 4096}}, .parameter = cpLOW_LIGHT, .set = 2, .after = {{3, 85, 1024}}, .get = 2},
    ParamCase{.name = "LowLight5Sensor2", .model = 7095, .prep = {{cpCHANNEL, 2}}, .parameter = cpLOW_LIGHT, .set = 5, .after = {{3, 18, 50}, {3, 30, 4}, {3, 38, 5}}, .get = 5},
    ParamCase{.name = "LowLight3", .parameter = cpLOW_LIGHT, .set = 3, .error = "LowLightMode input value is not valid"},
    ParamCase{.name = "LowLightNoMatch", .before = {{3, 7, 9}}, .parameter = cpLOW_LIGHT, .get = 3},
    ParamCase{.name = "QualityFullClampedLow", .model = 7095, .parameter = cpQUALITY_FULL, .set = 0, .after = {{3, 237, 1}}, .get = 1},
    ParamCase{.name = "QualityZoomClampedHigh", .model = 7095, .parameter = cpQUALITY_ZOOM, .set = 30, .after = {{3, 239, 21}}, .get = 21},
    ParamCase{.name = "QualityHalfInClient", .parameter = cpQUALITY_HALF, .set = 30, .get = 21},
    ParamCase{.name = "QualityOldFirmware", .version = 192, .parameter = cpQUALITY_FULL, .set = 3, .error = "Version of camera is not supported this operation"},
    ParamCase{.name = "DoubleScan", .parameter = cpDOUBLESCAN, .set = 5, .get = 5},
    ParamCase{.name = "RollNew", .parameter = cpROLL, .set = 180, .after = {{3, 17, 1}}, .get = 180},
    ParamCase{.name = "Roll90", .parameter = cpROLL, .set = 90, .error = "roll must be 0 or 180"},
    ParamCase{.name = "RollFlip7010", .version = 51000, .parameter = cpROLL, .set = 180, .after = {{3, 17, 1}, {1, 1, 0}, {4, 32, 53509}, {4, 30, 0}}, .get = 180},
    ParamCase{.name = "RollFlip7010Sensor", .version = 51700, .parameter = cpROLL, .set = 180, .after = {{4, 30, 32832}, {4, 5, 35}, {2, 24, 16}, {1, 1, 0}, {4, 32, 53509}}, .get = 180, .sensorA = 50614},
    ParamCase{.name = "RollUnflip7010Sensor", .version = 51700, .before = {{3, 17, 1}}, .parameter = cpROLL, .set = 0, .after = {{3, 17, 0}, {4, 30, 32960}, {4, 5, 16}, {2, 24, 176}, {1, 1, 6}, {4, 32, 4357}}, .get = 0, .sensorA = 50614},
    ParamCase{.name = "RollFlip7010At51718", .version = 51718, .parameter = cpROLL, .set = 180, .after = {{3, 17, 1}, {1, 1, 0}, {4, 32, 53509}}, .get = 180},
    ParamCase{.name = "RollNoReadoutFlipFrom51719", .version = 51719, .parameter = cpROLL, .set = 180, .after = {{3, 17, 1}, {4, 32, 0}}, .get = 180},
    ParamCase{.name = "RollFlip7010SensorAt50613", .version = 51700, .parameter = cpROLL, .set = 180, .after = {{4, 30, 0}, {4, 5, 0}, {2, 24, 0}, {1, 1, 0}, {4, 32, 53509}}, .get = 180, .sensorA = 50613},
    ParamCase{.name = "RollFlip7020", .model = 7020, .version = 51000, .parameter = cpROLL, .set = 180, .after = {{1, 1, 0}, {4, 32, 49152}}, .get = 180},
    ParamCase{.name = "RollOld7000", .model = 7000, .version = 50000, .parameter = cpROLL, .set = 180, .after = {{4, 32, 53509}, {1, 1, 0}}, .get = 180},
    ParamCase{.name = "RollOld7040", .model = 7040, .version = 50000, .parameter = cpROLL, .set = 0, .after = {{4, 32, 1}, {1, 1, 6}}, .get = 0},
    ParamCase{.name = "RollOld7040Pair", .model = 7040, .version = 50000, .before = {{4, 32, 4357}, {1, 1, 6}}, .parameter = cpROLL, .get = 0},
    ParamCase{.name = "RollOld7020Unknown", .model = 7020, .version = 50000, .before = {{4, 32, 4357}, {1, 1, 6}}, .parameter = cpROLL, .error = "roll unknown"},
    ParamCase{.name = "RollSensor2", .model = 7095, .prep = {{cpCHANNEL, 2}}, .parameter = cpROLL, .set = 180, .after = {{3, 236, 2}, {3, 86, 1}}, .get = 180},
    ParamCase{.name = "Reg81Switch", .parameter = cpREG81_SWITCH, .set = 1, .after = {{3, 81, 7}}, .get = 3},
    ParamCase{.name = "Reg84Level", .parameter = cpREG84_LEVEL, .set = 255, .after = {{3, 84, 255}}, .get = 255},
    ParamCase{.name = "Reg84LevelZero", .parameter = cpREG84_LEVEL, .set = 0, .error = "must be: 1 <= x <= 255"},
    ParamCase{.name = "Reg83LevelLow", .parameter = cpREG83_LEVEL, .set = 7, .error = "must be: 8 <= x <= 255"},
    ParamCase{.name = "Reg96Step15", .parameter = cpREG96_STEP, .set = 15, .after = {{3, 96, 255}}, .get = 15},
    ParamCase{.name = "Reg96Step14", .parameter = cpREG96_STEP, .set = 14, .after = {{3, 96, 181}}, .get = 14},
    ParamCase{.name = "Reg96Step1", .parameter = cpREG96_STEP, .set = 1, .after = {{3, 96, 2}}, .get = 1},
    ParamCase{.name = "Reg96Step16", .parameter = cpREG96_STEP, .set = 16, .error = "must be: 1 <= x <= 15"},
    ParamCase{.name = "Reg96StepZero", .before = {{3, 96, 0}}, .parameter = cpREG96_STEP, .error = ""},
    ParamCase{.name = "Reg96StepOne", .before = {{3, 96, 1}}, .parameter = cpREG96_STEP, .get = 0},
    ParamCase{.name = "Reg97Step16", .parameter = cpREG97_STEP, .set = 16, .after = {{3, 97, 255}}},
    ParamCase{.name = "Reg97Step19", .parameter = cpREG97_STEP, .set = 19, .after = {{3, 97, 255}}},
    ParamCase{.name = "Reg97Step20", .parameter = cpREG97_STEP, .set = 20, .error = "must be: 1 <= x <= 15"},
    ParamCase{.name = "Reg99Time7040", .model = 7040, .parameter = cpREG99_TIME, .set = 900, .after = {{3, 99, 64800}}, .get = 900},
    ParamCase{.name = "Reg99Time7020", .model = 7020, .parameter = cpREG99_TIME, .set = 900, .after = {{3, 99, 54000}}, .get = 900},
    ParamCase{.name = "Reg101Time", .parameter = cpREG101_TIME, .set = 100, .after = {{3, 101, 7200}}, .get = 100},
    ParamCase{.name = "Reg99TimeTooLong", .parameter = cpREG99_TIME, .set = 901, .error = "must be: 0 <= x <= 900"},
    ParamCase{.name = "Reg80Mode", .parameter = cpREG80_MODE, .set = 2, .after = {{3, 80, 768}}, .get = 2},
    ParamCase{.name = "Reg80ModeRead1536", .before = {{3, 80, 1536}}, .parameter = cpREG80_MODE, .get = 1},
    ParamCase{.name = "Reg80ModeUnknown", .before = {{3, 80, 5}}, .parameter = cpREG80_MODE, .error = "unknown"},
    ParamCase{.name = "Reg80ModeTooHigh", .parameter = cpREG80_MODE, .set = 3, .error = "must be: 0 <= x <= 2"},
    ParamCase{.name = "Reg85StepMode0", .before = {{3, 7, 8}, {3, 11, 1}, {3, 13, 20}}, .parameter = cpREG85_STEP, .set = 18, .after = {{3, 85, 4096}}, .get = 18},
    ParamCase{.name = "Reg85StepMode1", .before = {{3, 7, 20}, {3, 11, 4}, {3, 13, 5}}, .parameter = cpREG85_STEP, .set = 18, .after = {{3, 85, 2896}}, .get = 17},
    ParamCase{.name = "Reg85StepOtherMode", .parameter = cpREG85_STEP, .set = 18, .after = {{3, 85, 1024}}, .get = 14},
    ParamCase{.name = "Reg85StepTooHigh", .parameter = cpREG85_STEP, .set = 19, .error = "must be: 0 <= x <= 18"},
    // A register of 0 has no logarithm: it reads as the lowest step.
    ParamCase{.name = "Reg85StepRegisterZero", .before = {{3, 85, 0}}, .parameter = cpREG85_STEP, .get = 0},
    ParamCase{.name = "Reg96GainRegisterZero", .before = {{3, 96, 0}}, .parameter = cpREG96_GAIN, .get = 0},
    ParamCase{.name = "Reg96Gain", .parameter = cpREG96_GAIN, .set = 6, .after = {{3, 96, 64}}, .get = 6},
    ParamCase{.name = "Reg96GainTooHigh", .parameter = cpREG96_GAIN, .set = 7, .error = "must be: 0 <= x <= 6"},
    ParamCase{.name = "ExposureModeZero", .before = {{3, 78, 2}}, .parameter = cpEXPOSURE_MODE, .set = 0, .after = {{3, 78, 1}}, .get = 1},
    ParamCase{.name = "ExposureModeUnknown", .before = {{3, 78, 3}}, .parameter = cpEXPOSURE_MODE, .error = "unknown"},
    ParamCase{.name = "ExposureModeTooHigh", .parameter = cpEXPOSURE_MODE, .set = 3, .error = "0 <= cpEXPOSURE_MODE <= 2"},
    ParamCase{.name = "ExposureLeft", .before = {{3, 76, 1500}}, .parameter = cpEXPOSURE_WINDOW_LEFT, .set = 100, .after = {{3, 74, 100}}, .get = 100},
    ParamCase{.name = "ExposureLeftTooFar", .before = {{3, 76, 1500}}, .parameter = cpEXPOSURE_WINDOW_LEFT, .set = 101, .error = "0 <= cpEXPOSURE_WINDOW_LEFT <= max_width - cpEXPOSURE_WINDOW_WIDTH"},
    ParamCase{.name = "ExposureTopTooFar", .before = {{3, 77, 1000}}, .parameter = cpEXPOSURE_WINDOW_TOP, .set = 201, .error = "0 <= cpEXPOSURE_WINDOW_TOP <= max_height - cpEXPOSURE_WINDOW_HEIGHT"},
    ParamCase{.name = "ExposureWidthTooWide", .before = {{3, 74, 100}}, .parameter = cpEXPOSURE_WINDOW_WIDTH, .set = 1501, .error = "0 <= cpEXPOSURE_WINDOW_WIDTH <= max_width - cpEXPOSURE_WINDOW_LEFT"},
    ParamCase{.name = "ExposureHeight", .before = {{3, 75, 200}}, .parameter = cpEXPOSURE_WINDOW_HEIGHT, .set = 1000, .after = {{3, 77, 1000}}, .get = 1000},
    ParamCase{.name = "ExposureHeightNegative", .parameter = cpEXPOSURE_WINDOW_HEIGHT, .set = -1, .error = "0 <= cpEXPOSURE_WINDOW_HEIGHT <= max_height - cpEXPOSURE_WINDOW_TOP"},
    ParamCase{.name = "Quality", .parameter = cpQUALITY, .set = 21, .after = {{3, 107, 21}}, .get = 21},
    ParamCase{.name = "QualityZero", .parameter = cpQUALITY, .set = 0, .error = "1 <= quality <= 21"},
    ParamCase{.name = "Resolution", .parameter = cpRESOLUTION, .set = 1, .after = {{3, 108, 1}}, .get = 1},
    ParamCase{.name = "ResolutionMultisensor", .model = 7095, .parameter = cpRESOLUTION, .set = 3, .after = {{3, 108, 0}}, .get = 3},
    ParamCase{.name = "ResolutionMultisensorBad", .model = 7095, .parameter = cpRESOLUTION, .set = 2, .error = "resolution must be imFULL, imHALF or imZOOM"},
    ParamCase{.name = "ZoomPercent", .parameter = cpZOOM_PERCENT, .set = 7, .get = 1},
    ParamCase{.name = "BlockSize7024Old", .model = 7024, .version = 61612, .parameter = cpREQUESTED_BLOCK_SIZE, .set = 2904, .get = 1450},
    ParamCase{.name = "BlockSize7024New", .model = 7024, .version = 61613, .parameter = cpREQUESTED_BLOCK_SIZE, .set = 2904, .get = 2904},
    ParamCase{.name = "BlockSizeOdd", .parameter = cpREQUESTED_BLOCK_SIZE, .set = 1500, .error = "requested_block_size must be 1450 or 2904"},
    ParamCase{.name = "MdDevice", .before = {{3, 109, 0x0C00}}, .parameter = cpMD_DEVICE, .set = 1, .after = {{3, 109, 0x0C01}}, .get = 1},
    ParamCase{.name = "MdOption", .before = {{3, 109, 0x0C01}}, .parameter = cpMD_OPTION, .set = 1, .after = {{3, 109, 0x0C03}}, .get = 2},
    ParamCase{.name = "MdOptionTwo", .parameter = cpMD_OPTION, .set = 2, .error = "must be 0 or 1"},
    ParamCase{.name = "MdLevelThresh", .before = {{3, 111, 0x3400}}, .parameter = cpMD_LEVEL_THRESH, .set = 0x12, .after = {{3, 111, 0x3412}}, .get = 0x12},
    ParamCase{.name = "MdLevelThreshHigh", .parameter = cpMD_LEVEL_THRESH, .set = 256, .error = "1 <= x <= 255"},
    ParamCase{.name = "MdCountSensitivity", .before = {{3, 110, 0x0500}}, .parameter = cpMD_COUNT_SENSITIVITY, .set = 64, .after = {{3, 110, 0x0540}}, .get = 64},
    ParamCase{.name = "MdCountSensitivityHigh", .parameter = cpMD_COUNT_SENSITIVITY, .set = 65, .error = "1 <= x <= 64"},
    ParamCase{.name = "MdZoneSizeLowersDetail", .before = {{3, 109, 0x0C00}, {3, 110, 0x0405}}, .parameter = cpMD_ZONE_SIZE, .set = 3, .after = {{3, 109, 0x0900}, {3, 110, 0x0305}}, .get = 3},
    ParamCase{.name = "MdZoneSizeZero", .parameter = cpMD_ZONE_SIZE, .set = 0, .error = "1 <= x <= 15"},
    ParamCase{.name = "MdTopSensitivity", .before = {{3, 111, 0x0012}}, .parameter = cpMD_TOP_SENSITIVITY, .set = 64, .after = {{3, 111, 0x4012}}, .get = 64},
    ParamCase{.name = "MdTopSensitivityHigh", .parameter = cpMD_TOP_SENSITIVITY, .set = 65, .error = "0 <= x <= 64"},
    ParamCase{.name = "MdDetail", .before = {{3, 110, 0x0400}, {3, 109, 0x0003}}, .parameter = cpMD_DETAIL, .set = 16, .after = {{3, 109, 0x1003}}, .get = 16},
    ParamCase{.name = "MdDetailAboveZone", .before = {{3, 110, 0x0400}}, .parameter = cpMD_DETAIL, .set = 17, .error = "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE"},
    ParamCase{.name = "MdDetailNegative", .before = {{3, 110, 0x0400}}, .parameter = cpMD_DETAIL, .set = -1, .error = "0 <= cpMD_DETAIL <= cpMD_ZONE_SIZE * cpMD_ZONE_SIZE"},
    ParamCase{.name = "Channel5", .parameter = cpCHANNEL, .set = 5, .error = "1 <= x <= 4"},
    ParamCase{.name = "Channel208Sensor4", .model = 7095, .before = {{3, 208, 1}}, .prep = {{cpCHANNEL, 4}}, .parameter = cpCHANNEL_REG208, .set = 1, .after = {{3, 208, 9}}, .get = 8},
    ParamCase{.name = "Channel209Off", .model = 7095, .before = {{3, 209, 0xF}}, .parameter = cpCHANNEL_REG209, .set = 0, .after = {{3, 209, 0xE}}, .get = 0},
    ParamCase{.name = "ChannelTrailerFlag", .model = 7095, .parameter = cpCHANNEL_TRAILER_FLAG, .get = 0},
    ParamCase{.name = "Reg240Switch", .parameter = cpREG240_SWITCH, .set = 1, .after = {{3, 240, 1}}, .get = 1},
    ParamCase{.name = "Reg79Time", .before = {{3, 79, 0x2000}}, .parameter = cpREG79_TIME, .set = 3000, .after = {{3, 79, 0x2000 | 300}}, .get = 3000},
    ParamCase{.name = "Reg79TimeTooLong", .parameter = cpREG79_TIME, .set = 3001, .error = "0 <= x <= 3000"},
    ParamCase{.name = "Reg79Step", .before = {{3, 79, 20}}, .parameter = cpREG79_STEP, .set = 5, .after = {{3, 79, (5 << 12) | 20}}, .get = 5},
    ParamCase{.name = "Reg79StepTooHigh", .parameter = cpREG79_STEP, .set = 6, .error = "0 <= x <= 5"},
    ParamCase{.name = "Reg79TimeMultisensor", .model = 7095, .parameter = cpREG79_TIME, .set = 100, .after = {{3, 96, (3 << 12) | 10}}, .get = 100},
    ParamCase{.name = "MiniBit7", .parameter = cpMINI_BIT7, .set = 1, .after = {{3, 25, 0x80}}, .get = 0x80, .mini = true},
    ParamCase{.name = "MiniBit0Off", .before = {{3, 25, 0xFF}}, .parameter = cpMINI_BIT0, .set = 0, .after = {{3, 25, 0xFE}}, .get = 0, .mini = true},
    ParamCase{.name = "MiniBits45", .before = {{3, 25, 0x3F}}, .parameter = cpMINI_BITS45, .get = 0x30, .mini = true},
    ParamCase{.name = "MiniBitNotMini", .parameter = cpMINI_BIT4, .set = 1, .error = "parameter is not supported, only for mini-camera"},
    ParamCase{.name = "MiniBits45NotMini", .parameter = cpMINI_BITS45, .error = "parameter is not supported, only for mini-camera"},
    // Sensor window, 1600 x 1200.
    ParamCase{.name = "SensorLeftCutsWidth", .parameter = cpSENSOR_LEFT, .set = 100, .after = {{3, 70, 96}, {3, 72, 1504}}, .get = 96},
    ParamCase{.name = "SensorLeftLast", .parameter = cpSENSOR_LEFT, .set = 1280, .after = {{3, 70, 1280}, {3, 72, 320}}, .get = 1280},
    ParamCase{.name = "SensorLeftTooFar", .parameter = cpSENSOR_LEFT, .set = 1281, .error = "left ordinate out of range"},
    ParamCase{.name = "SensorTopRealignsHeight", .before = {{3, 73, 1190}}, .parameter = cpSENSOR_TOP, .set = 0, .after = {{3, 71, 0}, {3, 73, 1184}}, .get = 0},
    ParamCase{.name = "SensorTopTooFar", .parameter = cpSENSOR_TOP, .set = 961, .error = "top ordinate out of range"},
    ParamCase{.name = "SensorWidthMovesLeft", .prep = {{cpSENSOR_LEFT, 96}}, .parameter = cpSENSOR_WIDTH, .set = 1600, .after = {{3, 72, 1600}, {3, 70, 0}}, .get = 1600},
    ParamCase{.name = "SensorWidthNarrow", .parameter = cpSENSOR_WIDTH, .set = 319, .error = "width out of range"},
    ParamCase{.name = "SensorHeightGrid8", .parameter = cpSENSOR_HEIGHT, .set = 1190, .after = {{3, 73, 1192}}, .get = 1192},
    ParamCase{.name = "SensorHeightLow", .parameter = cpSENSOR_HEIGHT, .set = 239, .error = "height out of range"},
    ParamCase{.name = "SensorWidthOldFirmware", .version = 51616, .parameter = cpSENSOR_WIDTH, .set = 1280, .after = {{4, 4, 1287}}, .get = 1280},
    ParamCase{.name = "SensorHeightOldFirmware", .version = 51616, .parameter = cpSENSOR_HEIGHT, .set = 960, .after = {{4, 3, 967}}, .get = 960},
    // Width and the lighting rule: a narrower sensor gets a new register 4.
    ParamCase{.name = "SensorWidthRelight", .model = 7040, .parameter = cpSENSOR_WIDTH, .set = 640, .after = {{3, 72, 640}, {3, 4, 566}}, .get = 640},
    // Black-white window, sized like a 1280 x 1024 sensor on every model.
    ParamCase{.name = "BwLeftTooFar", .parameter = cpBW_LEFT, .set = 961, .error = "left balck-white ordinate out of range"},
    ParamCase{.name = "BwLeftCutsWidth", .model = 7024, .parameter = cpBW_LEFT, .set = 100, .after = {{3, 81, 96}, {3, 83, 1184}}, .get = 96},
    ParamCase{.name = "BwHeight", .parameter = cpBW_HEIGHT, .set = 1000, .after = {{3, 84, 1008}}, .get = 1008},
    ParamCase{.name = "BwTopTooFar", .parameter = cpBW_TOP, .set = 785, .error = "top ordinate out of range"},
    ParamCase{.name = "BwWidth7024Relight", .model = 7024, .parameter = cpBW_WIDTH, .set = 640, .after = {{3, 83, 640}, {3, 88, 606}}, .get = 640},
    // Image window inside the sensor.
    ParamCase{.name = "WindowWidthMovesLeft", .before = {{3, 103, 1400}}, .parameter = cpWINDOW_WIDTH, .set = 320, .after = {{3, 103, 1280}, {3, 105, 1600}}, .get = 320},
    ParamCase{.name = "WindowLeftCutsWidth", .parameter = cpWINDOW_LEFT, .set = 100, .after = {{3, 103, 96}, {3, 105, 1600}}, .get = 96},
    ParamCase{.name = "WindowTop", .parameter = cpWINDOW_TOP, .set = 101, .after = {{3, 104, 102}, {3, 106, 1190}}, .get = 102},
    ParamCase{.name = "WindowHeightLow", .parameter = cpWINDOW_HEIGHT, .set = 239, .error = "height out of range"},
    ParamCase{.name = "WindowLeftMultisensorZoom", .model = 7095, .prep = {{cpRESOLUTION, 3}, {cpCHANNEL, 2}}, .parameter = cpWINDOW_LEFT, .set = 100, .after = {{3, 221, 100}}, .get = 100},
    ParamCase{.name = "WindowWidthMultisensorZoom", .model = 7095, .before = {{3, 221, 100}}, .prep = {{cpRESOLUTION, 3}, {cpCHANNEL, 2}}, .parameter = cpWINDOW_WIDTH, .set = 800, .after = {{3, 225, 900}}, .get = 800},
    ParamCase{.name = "WindowHeightMultisensorHalf", .model = 7090, .before = {{3, 218, 10}}, .prep = {{cpRESOLUTION, 1}}, .parameter = cpWINDOW_HEIGHT, .set = 300, .after = {{3, 219, 310}}, .get = 300},
    // Multisensor half regime: both edge registers hold half the pixels.
    ParamCase{.name = "SensorWidthMultisensorHalf", .model = 7095, .before = {{3, 216, 32}}, .prep = {{cpRESOLUTION, 1}}, .parameter = cpSENSOR_WIDTH, .set = 800, .after = {{3, 217, 432}}, .get = 800},
    ParamCase{.name = "ImageWidth", .parameter = cpWIDTH, .set = 640, .get = 640},
    ParamCase{.name = "ImageWidthNarrow", .parameter = cpWIDTH, .set = 319, .error = "cpWIDTH out of range"},
    ParamCase{.name = "ImageHeightTall", .parameter = cpHEIGHT, .set = 1201, .error = "cpHEIGHT out of range"},
    ParamCase{.name = "MatrixByEnumerator", .parameter = cpMD_MATRIX, .error = "cpMD_MATRIX is read with GetMotionMatrix"},
    ParamCase{.name = "TrailerFlagReadOnly", .parameter = cpCHANNEL_TRAILER_FLAG, .set = 1, .error = "parameter can only be read"}
), [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(ParameterTables, EveryParameterHasItsEntries) {
    // Never connected to a camera: asking whether a parameter has an entry needs no
    // identification.
    KS7000Client client(1);
    // Relies on the enumerators running from 0 to the count without gaps. A parameter added to the
    // enumeration but not to the tables fails here with its number.
    for (std::int32_t p = 0; p < kCameraParameterCount; ++p) {
        const auto parameter = static_cast<CAMERA_PARAMETER>(p);
        EXPECT_TRUE(client.HasGetter(parameter)) << p;
        // Exactly two parameters have no setter. A new read-only parameter has to be added to this
        // condition, otherwise the test demands a setter for it.
        EXPECT_EQ(client.HasSetter(parameter), p != cpCHANNEL_TRAILER_FLAG && p != cpMINI_BITS45)
            << p;
    }
    // 71 has to lie outside the catalogue, so an enumerator with that number would call for a
    // larger one here. The client isn't identified, yet the expected exception is the one for an
    // unknown parameter.
    EXPECT_THROW(client.GetParameter(static_cast<CAMERA_PARAMETER>(71)), EKSParameterUnknown);
    // The lower end needs its own check: a negative number passes a test that compares only with
    // the count, and would then index in front of a table.
    EXPECT_THROW(client.SetParameter(static_cast<CAMERA_PARAMETER>(-1), 0), EKSParameterUnknown);
}

TEST(ParameterTables, SensorBit) {
    // The index counts from 0 while cpCHANNEL counts from 1, so channel 4 is index 3 and bit 8.
    // That is why Channel208Sensor4 turns a register holding 1 into 9.
    EXPECT_EQ(KS7000Client::SensorBit(0), 1u);
    EXPECT_EQ(KS7000Client::SensorBit(3), 8u);
    try {
        // The first index past the four sensors has to throw instead of returning 16, a bit that
        // belongs to no channel.
        KS7000Client::SensorBit(4);
        ADD_FAILURE();
    } catch (const EKSParameterUnknown& e) {
        EXPECT_STREQ(e.what(), "number of sensor unknown");
    }
}

TEST(ParameterTables, NeedsAnIdentifiedCamera) {
    KS7000Client client(1);
    try {
        // 2904 is one of the two block sizes the setter accepts, so the value itself gives no
        // reason to refuse and the missing identification has to be the cause.
        client.SetParameter(cpREQUESTED_BLOCK_SIZE, 2904);
        ADD_FAILURE();
    } catch (const EKSCameraUnknown& e) {
        EXPECT_STREQ(e.what(), "type of camera is unknown");
    }
}

TEST(MotionMatrix, ReversesBitsIntoRegisters) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    std::uint8_t bytes[8] = {0x01, 0x80, 0x0F, 0xF0, 0x03, 0x00, 0xAA, 0x55};
    // Changes the caller's buffer, reversing the bits inside each byte: 0x01 becomes 0x80 and 0x0F
    // becomes 0xF0. Passing the same buffer a second time would turn the bits back and send the
    // other order, so callers that repeat a matrix have to fill the buffer again.
    sim.client.SetMotionMatrix(bytes);
    // Reversed in the caller's buffer too.
    const std::uint8_t reversed[8] = {0x80, 0x01, 0xF0, 0x0F, 0xC0, 0x00, 0x55, 0xAA};
    EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), std::begin(reversed)));
    // Two bytes share a register, the earlier one in the low half. The first pair, 0x01 and 0x80,
    // is reversed to 0x80 and 0x01, which makes 0x0180.
    EXPECT_EQ(sim.reg(3, 33), 0x0180);
    EXPECT_EQ(sim.reg(3, 34), 0x0FF0);
    EXPECT_EQ(sim.reg(3, 35), 0x00C0);
    EXPECT_EQ(sim.reg(3, 36), 0xAA55);
    // Read back low byte first, not reversed.
    const auto& matrix = sim.client.GetMotionMatrix();
    // Setting and reading are therefore no round trip: the first byte went in as 0x01 and comes
    // back as 0x80.
    EXPECT_EQ(matrix, (KS7000Client::MotionMatrix{0x80, 0x01, 0xF0, 0x0F, 0xC0, 0x00, 0x55, 0xAA}));
}

// Widening the window to the full sensor forces the left edge back to 0. The test fixes the order
// of the two writes, which a look at the final registers couldn't show.
TEST(SensorWindow, WidthWritesTheNewLeftEdgeAfterIt) {
    SimCamera sim(Loopback(7010));
    sim.client.IdentifyCamera();
    // Leaves a window from 96 to 1600, so it is 1504 wide. A width of 1600 then fits only if the
    // left edge moves.
    sim.client.SetParameter(cpSENSOR_LEFT, 96);
    // The call above writes the left edge and the width itself, and those writes must not be taken
    // for the ones under test.
    sim.camera().clearCommands();
    sim.client.SetParameter(cpSENSOR_WIDTH, 1600);
    std::vector<std::string> writes;
    for (const auto& name : sim.Names()) {
        // Keeps the text form of a write only, dropping the reads that the setter makes in
        // between.
        if (name.rfind("setreg?", 0) == 0) {
            writes.push_back(name);
        }
    }
    // Has to be an ASSERT: front() and back() on an empty vector are undefined, and with a single
    // write both would name the same command.
    ASSERT_GE(writes.size(), 2u);
    // Only the first and last writes are fixed, which leaves room for further register writes
    // between them.
    EXPECT_EQ(writes.front(), SetText(3, 72, 1600));
    EXPECT_EQ(writes.back(), SetText(3, 70, 0));
}
