// Identification against virtual cameras of every model, in both command forms.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/GException.h"
#include "tests/camera/SimCamera.h"

using namespace camtest;
using kestrel::sim::TextForm;

namespace {

// The camera's own code and the reported one can differ: 4242 comes back as 7000 in both forms,
// and 7090 comes back as 7095 once binary commands are in use. That is why the expected code has
// its own column instead of being compared with the configured one.
struct ModelCase {
    std::uint16_t model;  // as configured in the camera
    TextForm form;
    std::uint32_t expected;
    bool binary;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ModelCase.
// A row with TextForm::Error also prints as binary, since that is the form the client ends up
// using.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.model << (c.form == TextForm::Answer ? " text" : " binary");
}

class IdentifyModel : public ::testing::TestWithParam<ModelCase> {};

}  // namespace

TEST_P(IdentifyModel, KeepsTheModelCode) {
    const ModelCase& c = GetParam();
    auto config = Loopback(c.model);
    config.textForm = c.form;
    // Where the text form goes unanswered, the client waits out a time-out before it turns to the
    // binary form, so those rows run with a short one of 200.
    SimCamera sim(config, c.form == TextForm::Answer ? kTimeout : 200);

    const KS7000ClientInherit1::Camera camera = sim.client.IdentifyCamera();

    EXPECT_EQ(camera.model, c.expected);
    // Loopback got no version here, so 62100 comes from its own default configuration.
    EXPECT_EQ(camera.version, 62100u);
    // The returned record must also be the one the client keeps, because later requests choose
    // their behaviour from the stored copy.
    EXPECT_EQ(sim.client.GetCamera(), camera);
    EXPECT_EQ(sim.client.BinaryCommands(), c.binary);
    const auto names = sim.Names();
    // An assertion that stops the test, since front() on an empty vector is undefined.
    ASSERT_FALSE(names.empty());
    // The text read of the model register always comes first.
    EXPECT_EQ(names.front(), GetText(3, 122));
    // The position found here also serves as an index into commands() below. This relies on
    // Names() giving one name per received command, in the same order.
    const auto binaryPage = std::find_if(names.begin(), names.end(),
                                         [](const std::string& n) { return n == "reg_set"; });
    if (c.binary) {
        // Must stop the test on failure: with binaryPage at the end, the index computed from it
        // would lie past the last command.
        ASSERT_NE(binaryPage, names.end());
        const auto commands = sim.camera().commands();
        const auto& select = commands[static_cast<std::size_t>(binaryPage - names.begin())];
        // The binary read of page 3, register 122 takes three commands: reg_set with the page in
        // its last byte, reg_sset with the register, then reg_get. The outer parentheses keep the
        // preprocessor from splitting the macro argument at the commas in the braces.
        EXPECT_EQ(select.data, (std::vector<std::uint8_t>{127, 0, 3}));
        ASSERT_LT(binaryPage + 2, names.end());
        EXPECT_EQ(binaryPage[1], "reg_sset");
        EXPECT_EQ(binaryPage[2], "reg_get");
        EXPECT_EQ(commands[static_cast<std::size_t>(binaryPage - names.begin()) + 1].data,
                  (std::vector<std::uint8_t>{122}));
    } else {
        EXPECT_EQ(binaryPage, names.end()) << "no binary command in the text form";
    }
}

// No name generator is given, so gtest numbers the rows from 0 and a row inserted in the middle
// renumbers the tests after it. The last row shows that an error reply to the text read leads to
// the binary form just as silence does.
INSTANTIATE_TEST_SUITE_P(Models, IdentifyModel,
                         ::testing::Values(ModelCase{7000, TextForm::Answer, 7000, false},
                                           ModelCase{7010, TextForm::Answer, 7010, false},
                                           ModelCase{7020, TextForm::Answer, 7020, false},
                                           ModelCase{7024, TextForm::Answer, 7024, false},
                                           ModelCase{7040, TextForm::Answer, 7040, false},
                                           ModelCase{7050, TextForm::Answer, 7050, false},
                                           ModelCase{7090, TextForm::Answer, 7090, false},
                                           ModelCase{7095, TextForm::Answer, 7095, false},
                                           ModelCase{4242, TextForm::Answer, 7000, false},
                                           ModelCase{7000, TextForm::Silent, 7000, true},
                                           ModelCase{7010, TextForm::Silent, 7010, true},
                                           ModelCase{7020, TextForm::Silent, 7020, true},
                                           ModelCase{7024, TextForm::Silent, 7024, true},
                                           ModelCase{7040, TextForm::Silent, 7040, true},
                                           ModelCase{7050, TextForm::Silent, 7050, true},
                                           // The binary form does not look at register 98.
                                           ModelCase{7090, TextForm::Silent, 7095, true},
                                           ModelCase{7095, TextForm::Silent, 7095, true},
                                           ModelCase{4242, TextForm::Silent, 7000, true},
                                           ModelCase{7010, TextForm::Error, 7010, true}));

TEST(Identify, BlockSizeFollowsPageZeroRegisterSix) {
    // Two sizes are tried so that a client that ignores the register and keeps one fixed size
    // fails at least one round.
    for (const std::uint16_t size : std::initializer_list<std::uint16_t>{2904, 1450}) {
        auto config = Loopback(7010);
        config.blockSize = size;
        SimCamera sim(config);
        sim.client.IdentifyCamera();
        // The size has to reach both the client and its pool. The pool's value is the one new
        // transfers start from, as the check on Current() shows after a real register read.
        EXPECT_EQ(sim.client.BlockSize(), size);
        EXPECT_EQ(sim.client.Pool().BlockSize(), size);
        // A later transfer runs with it.
        sim.client.SetPage(3);
        sim.client.GetRegister(122);
        EXPECT_EQ(sim.client.Pool().Current().BlockSize(), size);
    }
}

TEST(Identify, RecordWords) {
    auto config = Loopback(7020, 61705);
    config.versionB = 4;
    config.sensorA = 11;
    config.sensorB = 22;
    config.mini = true;
    config.optionBit = true;
    SimCamera sim(config);
    const auto camera = sim.client.IdentifyCamera();
    // The seven expected values all differ, so two words stored in each other's place would fail
    // the comparison. The final 1 and 2 come from the mini and optionBit settings.
    EXPECT_EQ(camera, (KS7000ClientInherit1::Camera{7020, 61705, 4, 11, 22, 1, 2}));
}

// A camera that reports version 0 is given a default version that depends on its model, and the
// sensor words are then read or skipped according to that default.
TEST(Identify, VersionZeroDefaults) {
    struct Case {
        std::uint16_t model;
        std::uint32_t version;
        std::uint32_t sensorA;
    } cases[] = {
        // 50412 is not above 51616: no sensor words.
        {7020, 50412, 0},
        {7040, 50412, 0},
        {7000, 50412, 0},
        {7010, 50412, 0},
        // The 7024 reads them at any version.
        {7024, 52012, 11},
    };
    for (const Case& c : cases) {
        auto config = Loopback(c.model, 0);
        // The words are not zero in the camera, so a 0 in the record proves they were not read,
        // rather than read as zero.
        config.sensorA = 11;
        config.sensorB = 22;
        SimCamera sim(config);
        const auto camera = sim.client.IdentifyCamera();
        EXPECT_EQ(camera.version, c.version) << c.model;
        EXPECT_EQ(camera.sensorA, c.sensorA) << c.model;
    }
}

// These models have no default version to fall back on, so version 0 ends the identification with
// an exception.
TEST(Identify, VersionZeroWithoutDefaultFails) {
    for (const std::uint16_t model : std::initializer_list<std::uint16_t>{7050, 7095, 7090}) {
        SimCamera sim(Loopback(model, 0));
        // Written out as try and catch because the message is checked as well as the type. An
        // exception of another type leaves the test body, and gtest reports that as a failure.
        try {
            sim.client.IdentifyCamera();
            ADD_FAILURE() << model << " identified";
        } catch (const EKSCameraUnknown& e) {
            EXPECT_STREQ(e.what(), "Version of camera is unknown") << model;
        }
    }
}

// The step and time are packed into one word: 3 << 12 is 12288, and 20 tens of milliseconds make
// it 12308. Version 61704, one below the limit, must leave the register at 0. The 7095 takes the
// same word in register 96.
TEST(Identify, Register79FromVersion61705) {
    struct Case {
        std::uint16_t model;
        std::uint16_t version;
        int reg;
        std::uint16_t value;
    } cases[] = {
        // Step 3 over a time of 200 ms in tens: 3 << 12 | 20.
        {7010, 61705, 79, 12308},
        {7010, 61704, 79, 0},
        {7095, 61705, 96, 12308},
    };
    for (const Case& c : cases) {
        SimCamera sim(Loopback(c.model, c.version));
        sim.client.IdentifyCamera();
        EXPECT_EQ(sim.reg(3, c.reg), c.value) << c.model << " " << c.version;
    }
}

TEST(Identify, PrimesCachesAndWritesLighting) {
    SimCamera sim(Loopback(7020));
    sim.client.IdentifyCamera();
    // The sensor (2048 x 1536) is larger than the model's default image.
    EXPECT_EQ(sim.client.ImageWidth(), 1920);
    // The cached size is the model's default picture, 1920 x 1200, and not the size of the sensor.
    EXPECT_EQ(sim.client.ImageHeight(), 1200);
    // No lighting set was recognised: the 50 Hz rule for a 2048 wide sensor.
    EXPECT_EQ(sim.reg(3, 4), 225);
    EXPECT_EQ(sim.client.GetParameter(cpLIGHTING), 50);
}

TEST(Identify, KeepsSixtyHertz) {
    auto config = Loopback(7000);
    SimCamera sim(config);
    // Written straight into the simulated camera before identification, so the client has to
    // recognise the value it finds. The same 225 stands for 50 Hz on the 7020 in the test above,
    // so the meaning depends on the model.
    sim.camera().setReg(3, 4, 225);  // the 7000's 60 Hz value
    sim.client.IdentifyCamera();
    // A recognised setting must be left as it is; replacing it with the 50 Hz value would change
    // the lighting the camera was set up for.
    EXPECT_EQ(sim.reg(3, 4), 225);
    EXPECT_EQ(sim.client.GetParameter(cpLIGHTING), 60);
}

TEST(Identify, SilentCameraThrowsTheNetworkException) {
    auto config = Loopback(7010);
    // Every datagram the camera would send is lost.
    config.misbehaviour.drop = 1.0;
    SimCamera sim(config, 100);
    // Requests still reach the camera and only its replies are lost, so Names() below can show
    // what was tried although nothing was answered.
    EXPECT_THROW(sim.client.IdentifyCamera(), GIdException);
    // The placeholders stay, and the binary form was tried.
    const auto camera = sim.client.GetCamera();
    EXPECT_EQ(camera.model, 7055u);
    EXPECT_EQ(camera.version, 62323u);
    // The client stays in the binary form after the failure; it does not go back to text.
    EXPECT_TRUE(sim.client.BinaryCommands());
    const auto names = sim.Names();
    EXPECT_NE(std::find(names.begin(), names.end(), "reg_set"), names.end());
}

// The probe of the command form is one text read, then the binary form: a camera that
// ignores the text form is known one time-out after the probe, not three.
TEST(Identify, ACameraThatIgnoresTheTextFormCostsOneTextRead) {
    auto config = Loopback(7010);
    config.textForm = kestrel::sim::TextForm::Silent;
    SimCamera sim(config, 100);
    sim.client.IdentifyCamera();
    EXPECT_TRUE(sim.client.BinaryCommands());
    EXPECT_EQ(sim.client.GetModel(), 7010u);
    const auto names = sim.Names();
    // rfind with position 0 can match only at the start of the string, so this counts names that
    // begin with getreg. A repeated text read would raise the count above 1.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("getreg", 0) == 0; }),
              1);
}

TEST(Identify, ReidentifyTouchesThePicturePipeline) {
    SimCamera sim(Loopback(7010));
    sim.camera().setReg(3, 16, 3);
    sim.camera().setReg(3, 14, 9);
    sim.client.IdentifyCamera();
    // Drops the commands of the first identification, so the first name below belongs to
    // Reidentify.
    sim.camera().clearCommands();
    sim.client.Reidentify();
    EXPECT_EQ(sim.reg(3, 14), 0);
    EXPECT_EQ(sim.reg(3, 16), 3);
    const auto names = sim.Names();
    EXPECT_EQ(names.front(), GetText(3, 122));
    // The order of the last two commands matters to this test: register 16 is written first and
    // register 14 is cleared last.
    EXPECT_EQ(names.back(), SetText(3, 14, 0));
    // Register 16 gets back the value it already had, so its content cannot show the write; only
    // the command list can.
    EXPECT_EQ(names[names.size() - 2], SetText(3, 16, 3));

    // The 7095 has a different register for this: 85 drops from 64 to 0. Reidentify is called here
    // with no IdentifyCamera before it.
    SimCamera multi(Loopback(7095));
    multi.camera().setReg(3, 85, 64);
    multi.client.Reidentify();
    EXPECT_EQ(multi.reg(3, 85), 0);
}
