/*
 * Follows a company name from a version block through Producer to the brand text and the camera
 * model names shown to users. Most tests encode a block in memory with BlockFor and pass it to
 * Producer::FromBlock, so each can choose its own company and version. Others read blocks out of
 * ELF files: the two fixtures, damaged copies of one of them, and the running test program itself.
 * The block format is also tested directly, through VersionBlock::Parse and Query.
 */
#include "settings/Producer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/Exception.h"
#include "settings/VersionBlock.h"
#include "tests/support/TempDir.h"

// This test program carries a block made with COMPANY "  KELVANE SORENT  "
// and VERSION 2.0.5.17 (see CMakeLists.txt); the two fixture files are shared
// objects with blocks of their own.

namespace {

using Bytes = std::vector<unsigned char>;

// A block like the build makes: file version, one translation, a company name.
Bytes BlockFor(const std::string& company, std::array<std::uint16_t, 4> version = {1, 0, 0, 0}) {
    const auto fixed = VersionFixedValue(version[0], version[1], version[2], version[3]);
    // These two numbers return as the hex digits 0409fde9 in the CompanyName path below, so a
    // change here has to be made there as well.
    const auto translation = VersionTranslationValue(0x0409, 0xfde9);
    const VersionBlockEntry entries[] = {
        {"\\", AsBytes(fixed)},
        {"\\VarFileInfo\\Translation", AsBytes(translation)},
        {"\\StringFileInfo\\0409fde9\\CompanyName", company},
    };
    return EncodeVersionBlock(entries);
}

// The code is the number users know, such as 7010; the test turns it into a CAMERA_MODEL with
// ModelFromCode before the lookup.
struct NameCase {
    std::string company;
    int code;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) {
    return os << "company '" << c.company << "', code " << c.code;
}

class ModelNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ModelNames, ShowsTheBrandsNameForTheCode) {
    const NameCase& c = GetParam();
    const ConformityModelTextForProducer table(Producer::FromBlock(BlockFor(c.company)));
    EXPECT_EQ(table.ModelText(ModelFromCode(c.code), false, false), c.expected);
}

// A brand is found by a key word inside the company name, in any case, so "Quen Vision" and "QUEN"
// share a table. A model the brand has no name for falls back to the bare number. "Tarnwick Quen"
// with 7040 gives QN1, as Quen sorts before Tarnwick. "Ilvar Tarnwick" stops at Ilvar, which has
// no name for 7040, and shows 7040 without trying the second brand.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelNames,
    ::testing::Values(
        NameCase{"Kelvane Sorent", 7010, "KS7010"},
        NameCase{"  KELVANE SORENT \t", 7050, "KS7050"},  // trimmed, any case
        NameCase{"Kelvane Sorent", 7095, "KS7095"}, NameCase{"Kelvane Sorent", 7090, "KS7090"},
        NameCase{"Kelvane Sorent", 0, "KS7000"}, NameCase{"Kelvane Sorent", 1234, "KS7000"},
        NameCase{"Kelvane Partners", 7024, "KS7024"},  // brand key, not own brand
        NameCase{"Quen Vision", 7010, "QN2"},
        NameCase{"Quen Vision", 7000, "7000"},  // brand lacks it: default
        NameCase{"QUEN", 7095, "QN8D"}, NameCase{"quen", 7090, "QN8W"},
        NameCase{"ILVAR Systems", 7010, "ILV-410"}, NameCase{"ILVAR Systems", 7040, "7040"},
        NameCase{"Tarnwick", 7024, "TRN-Q3-N"}, NameCase{"Tarnwick", 7095, "7095"},
        NameCase{"Acme Cameras", 7020, "7020"}, NameCase{"", 7010, "7010"},
        NameCase{"", 1234, "7000"},
        // Only the first brand key in key order counts.
        NameCase{"Tarnwick Quen", 7040, "QN1"}, NameCase{"Ilvar Tarnwick", 7040, "7040"}));

// The model is a plain int so that rows can hold values with no model behind them, such as 1 and
// 10, which must come out as UNKNOWN.
struct TextCase {
    std::string company;
    int model;
    bool ai;
    bool appendM;
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << "company '" << c.company << "', model " << c.model << ", ai " << c.ai << ", M "
              << c.appendM;
}

class ModelTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(ModelTexts, FollowsTheAiTablesAndTheMSuffix) {
    const TextCase& c = GetParam();
    const ConformityModelTextForProducer table(Producer::FromBlock(BlockFor(c.company)));
    EXPECT_EQ(table.ModelText(static_cast<CAMERA_MODEL>(c.model), c.ai, c.appendM), c.expected);
}

// The AI name is chosen first and the M is added after it: model 5 with both flags gives
// KS7020-AIM. A model without an AI name keeps its plain one, as Quen's model 2 stays QN1. The M
// appears for Kelvane Sorent but not for Quen or an empty company, where the flag changes nothing.
INSTANTIATE_TEST_SUITE_P(Table, ModelTexts,
                         ::testing::Values(TextCase{"Kelvane Sorent", 2, true, false, "KS7040-AI"},
                                           TextCase{"Kelvane Sorent", 3, true, false, "KS7000"},
                                           TextCase{"Kelvane Sorent", 4, false, true, "KS7010M"},
                                           TextCase{"Kelvane Sorent", 5, true, true, "KS7020-AIM"},
                                           TextCase{"Quen", 4, false, true, "QN2"},
                                           TextCase{"Quen", 4, true, false, "QN2A"},
                                           TextCase{"Quen", 2, true, false, "QN1"},
                                           TextCase{"Tarnwick", 4, true, false, "TRN-Q2"},
                                           TextCase{"Kelvane Sorent", 10, false, false, "UNKNOWN"},
                                           TextCase{"", 1, false, false, "UNKNOWN"},
                                           TextCase{"", 9, true, true, "7090"}));

// Zero, negative and near-miss codes such as 7001 all end at cm7000, so callers get a valid model
// for any of these.
TEST(ModelFromCode, MapsEveryKnownCodeAndCountsOthersAs7000) {
    const std::pair<int, CAMERA_MODEL> cases[] = {{7040, cm7040}, {7000, cm7000}, {7010, cm7010},
                                                  {7020, cm7020}, {7024, cm7024}, {7050, cm7050},
                                                  {7095, cm7095}, {7090, cm7090}, {0, cm7000},
                                                  {-1, cm7000},   {7001, cm7000}, {1234, cm7000}};
    for (const auto& [code, model] : cases) {
        EXPECT_EQ(ModelFromCode(code), model) << code;
    }
}

// The own brand needs the whole trimmed name to match, ignoring case. "Kelvane Sorent GmbH"
// therefore is not the own brand and shows its full name instead of KS, although a brand key
// inside a longer name is enough for the model tables. CompanyName is trimmed but keeps its
// spelling.
TEST(Producer, BrandFollowsTheCompanyName) {
    struct Case {
        std::string company;
        std::string name;
        bool own;
        std::string brand;
    };
    // The "Quen" row gives its length, 9, so that the zero byte and the junk after it reach the
    // block; the name must end at that zero.
    const Case cases[] = {
        {"Kelvane Sorent", "Kelvane Sorent", true, "KS"},
        {" \tKELVANE SORENT\r\n", "KELVANE SORENT", true, "KS"},
        {"Kelvane Sorent GmbH", "Kelvane Sorent GmbH", false, "Kelvane Sorent GmbH"},
        {"Quen Vision", "Quen Vision", false, "Quen Vision"},
        {std::string("Quen\0junk", 9), "Quen", false, "Quen"},
        {"   ", "", false, ""},
        {"", "", false, ""}};
    for (const Case& c : cases) {
        const Producer p = Producer::FromBlock(BlockFor(c.company));
        EXPECT_EQ(p.CompanyName(), c.name) << c.company;
        EXPECT_EQ(p.IsOwnBrand(), c.own) << c.company;
        EXPECT_EQ(p.BrandText(), c.brand) << c.company;
    }
}

TEST(Producer, FileVersionIsOneBytePerPart) {
    // Each 16-bit part keeps only its low byte: 300 is 256 + 44 and gives 44, 65535 gives 255 and
    // 256 gives 0.
    EXPECT_EQ(Producer::FromBlock(BlockFor("x", {2, 0, 5, 17})).FileVersion(),
              (Bytes{2, 0, 5, 17}));
    EXPECT_EQ(Producer::FromBlock(BlockFor("x", {1, 300, 65535, 256})).FileVersion(),
              (Bytes{1, 44, 255, 0}));
}

TEST(Producer, VersionTextNamesTheProgramVersionAndCompany) {
    EXPECT_EQ(
        VersionText("kestrel-cli", Producer::FromBlock(BlockFor(" Quen Vision ", {2, 0, 5, 17}))),
        "kestrel-cli (Kestrel) 2.0.5.17\nQuen Vision\n");
    // With no company name the second line is left out altogether, rather than printed empty.
    EXPECT_EQ(VersionText("kestrel", Producer::FromBlock(BlockFor("", {1, 0, 0, 0}))),
              "kestrel (Kestrel) 1.0.0.0\n");
    EXPECT_EQ(VersionText("kestrel", Producer::FromBlock({})),
              "kestrel (Kestrel) unknown version: the program carries no version block\n");
}

TEST(Producer, SecondTranslationCarriesTheCompanyName) {
    const Producer p(KESTREL_FIXTURE_TWO_TRANSLATIONS);
    EXPECT_EQ(p.CompanyName(), "Quen Vision");
    EXPECT_EQ(p.FileVersion(), (Bytes{3, 1, 4, 1}));
    // The name read from the file also picks the brand table, so cm7020 becomes QN3 just as with a
    // block made in memory.
    EXPECT_EQ(ConformityModelTextForProducer(p).ModelText(cm7020, false, false), "QN3");
}

TEST(Producer, NoTranslationMeansNoCompanyName) {
    const Producer p(KESTREL_FIXTURE_NO_TRANSLATION);
    EXPECT_EQ(p.CompanyName(), "");
    EXPECT_FALSE(p.IsOwnBrand());
    EXPECT_EQ(p.BrandText(), "");
    // The version does not depend on the company name, so it is still read when that name cannot
    // be found.
    EXPECT_EQ(p.FileVersion(), (Bytes{1, 2, 3, 4}));
}

TEST(Producer, FilesWithoutAReadableBlockGiveNothing) {
    TempDir dir;
    const std::string fixture = ReadText(KESTREL_FIXTURE_TWO_TRANSLATIONS);
    // Makes sure that the fixed cuts up to 64 really shorten the file, and that half its size lies
    // beyond them.
    ASSERT_GT(fixture.size(), 256u);
    std::vector<std::string> files = {dir.File("missing"), dir.Path()};
    WriteText(dir.File("text"), "[misc]\nlast_ip=1.2.3.4\n");
    files.push_back(dir.File("text"));
    // Cut copies of a real ELF file: header, section table or data missing.
    for (std::size_t cut : {std::size_t{0}, std::size_t{4}, std::size_t{16}, std::size_t{63},
                            std::size_t{64}, fixture.size() / 2, fixture.size() - 1}) {
        const std::string name = dir.File("cut" + std::to_string(cut));
        WriteText(name, fixture.substr(0, cut));
        files.push_back(name);
    }
    for (const std::string& file : files) {
        const Producer p(file);
        EXPECT_TRUE(p.FileVersion().empty()) << file;
        EXPECT_EQ(p.CompanyName(), "") << file;
    }
}

TEST(VersionBlock, RejectsEveryCutOrAlteredBlock) {
    const Bytes block = BlockFor("Kelvane Sorent");
    ASSERT_TRUE(VersionBlock::Parse(block).has_value());
    // Tries each shorter prefix, from the empty one to one byte less than the whole, so every
    // length check in the parser has to hold.
    for (std::size_t n = 0; n < block.size(); ++n) {
        EXPECT_FALSE(VersionBlock::Parse(std::span(block.data(), n)).has_value()) << n;
    }
    for (std::size_t at : {0u, 4u}) {  // magic, format
        Bytes altered = block;
        // XOR with a nonzero mask always changes the byte, whatever value it had.
        altered[at] ^= 0x40;
        EXPECT_FALSE(VersionBlock::Parse(altered).has_value()) << at;
    }
}

TEST(VersionBlock, LookupIgnoresCase) {
    const auto parsed = VersionBlock::Parse(BlockFor("Quen"));
    ASSERT_TRUE(parsed.has_value());
    const auto value = parsed->Query("\\stringfileinfo\\0409FDE9\\companyname");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::string(value->begin(), value->end()), "Quen");
    // A path that was never put in the block gives no value, which differs from a value that is
    // empty.
    EXPECT_FALSE(parsed->Query("\\StringFileInfo\\0409fde9\\ProductName").has_value());
}

TEST(RunningProgram, CarriesItsOwnVersionBlock) {
    // Without an argument, Producer reads the block of the running program, so this also shows
    // that the build attached one.
    const Producer p;
    EXPECT_EQ(p.CompanyName(), "KELVANE SORENT");
    EXPECT_TRUE(p.IsOwnBrand());
    EXPECT_EQ(p.BrandText(), "KS");
    EXPECT_EQ(p.FileVersion(), (Bytes{2, 0, 5, 17}));
}

TEST(RunningProgram, ProcessWideNamesUseItsBrand) {
    EXPECT_EQ(ModelTextForCode(7050), "KS7050");
    EXPECT_EQ(ModelTextForCode(7095), "KS7095");
    EXPECT_EQ(ModelTextForCode(0), "KS7000");
    // UNKNOWN carries no brand prefix, even in a program of the own brand.
    EXPECT_EQ(ModelTextFor(static_cast<CAMERA_MODEL>(10), false, false), "UNKNOWN");
    EXPECT_EQ(ModelTextFor(cm7040, true, false), "KS7040-AI");
}

}  // namespace
