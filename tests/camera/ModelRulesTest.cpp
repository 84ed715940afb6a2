/*
 * Checks the rules that decide, from model code and firmware version alone, which registers,
 * commands and trailer fields a camera has. Each table row runs through one parameterised test
 * that puts the same questions to the rule functions and to KS7000Client. Several rows sit on
 * either side of a version limit, such as 51616 and 51617, so a limit moved by one fails. No
 * camera or network takes part, and the rows share no state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "camera/KS7000Client.h"
#include "camera/ModelRules.h"

namespace {

// What one model at one firmware version has, written out case by case
// rather than computed from the rules.
struct RulesCase {
    // Also becomes the gtest name of the row, so it must be unique and made of letters and digits.
    std::string name;
    std::uint32_t model;
    std::uint32_t version;
    bool multisensor;
    bool sensorWindowRegisters;
    // For the 7024, 7090 and 7095 this holds even at old versions; the 7010 gains it at 51617, and
    // the 7000 does without it.
    bool sensorWords;
    bool webKeepAlive;
    bool windowTrailer;
    // The bytes needed to reach the last field used: 12 for the MAC address, 90 where the window
    // in bytes 82 to 89 is read too.
    std::uint32_t trailerBytes;  // 0: no trailer
};

void PrintTo(const RulesCase& c, std::ostream* os) {
    *os << c.name;
}

class ModelRulesTest : public testing::TestWithParam<RulesCase> {};

TEST_P(ModelRulesTest, AnswersEveryFact) {
    const RulesCase& c = GetParam();
    EXPECT_EQ(IsMultisensor(c.model), c.multisensor);
    EXPECT_EQ(HasSensorWindowRegisters(c.version), c.sensorWindowRegisters);
    EXPECT_EQ(HasSensorWords(c.model, c.version), c.sensorWords);
    EXPECT_EQ(NeedsWebKeepAlive(c.model, c.version), c.webKeepAlive);
    // Has no column of its own: a count of 0 means no trailer, as at 40819, while 40820 already
    // needs 12.
    EXPECT_EQ(HasImageTrailer(c.version), c.trailerBytes != 0);
    EXPECT_EQ(HasWindowTrailer(c.model, c.version), c.windowTrailer);
    // TrailerBytesNeeded takes a whole camera record, but model and version are all the test fills
    // in.
    KS7000ClientInherit1::Camera camera;
    camera.model = c.model;
    camera.version = c.version;
    EXPECT_EQ(KS7000Client::TrailerBytesNeeded(camera), c.trailerBytes);
}

// Columns: multisensor, sensor window registers, sensor words, web keep-alive,
// window trailer, trailer bytes.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelRulesTest,
    testing::Values(
        RulesCase{"KS7000Old", 7000, 40819, false, false, false, false, false, 0},
        RulesCase{"KS7000TrailerFrom40820", 7000, 40820, false, false, false, false, false, 12},
        RulesCase{"KS7000New", 7000, 62100, false, true, false, false, true, 90},
        RulesCase{"KS7010At51616", 7010, 51616, false, false, false, false, false, 12},
        RulesCase{"KS7010At51617", 7010, 51617, false, true, true, false, false, 12},
        RulesCase{"KS7020At61314", 7020, 61314, false, true, true, false, false, 12},
        RulesCase{"KS7020At61315", 7020, 61315, false, true, true, false, true, 90},
        RulesCase{"KS7040At62018", 7040, 62018, false, true, true, false, true, 90},
        RulesCase{"KS7040At62019", 7040, 62019, false, true, true, true, true, 90},
        RulesCase{"KS7050At62100", 7050, 62100, false, true, true, true, true, 90},
        RulesCase{"KS7050Old", 7050, 50412, false, false, false, false, false, 12},
        RulesCase{"KS7024Old", 7024, 40819, false, false, true, false, false, 0},
        RulesCase{"KS7024New", 7024, 62100, false, true, true, false, false, 21},
        RulesCase{"KS7095Old", 7095, 40819, true, false, true, false, false, 0},
        RulesCase{"KS7095New", 7095, 62100, true, true, true, false, false, 22},
        RulesCase{"KS7090New", 7090, 62100, true, true, true, false, false, 22},
        RulesCase{"UnknownModelNew", 7055, 62100, false, true, false, false, true, 90}),
    [](const testing::TestParamInfo<RulesCase>& p) { return p.param.name; });
// clang-format on

}  // namespace
