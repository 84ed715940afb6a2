/*
 * Reads the version block out of the running test program itself and compares what Producer
 * reports with the configured company name and version; a build without a block must give empty
 * answers.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "BuildVersionExpected.h"
#include "settings/Producer.h"
#include "settings/VersionBlock.h"

// Linked with kestrel::version_block, as the programs are: the block carries
// the configured company name and the project version.

namespace {

std::vector<unsigned char> ConfiguredVersion() {
    std::vector<unsigned char> parts;
    std::istringstream in(KESTREL_TEST_PROJECT_VERSION);
    std::string part;
    while (std::getline(in, part, '.')) {
        parts.push_back(static_cast<unsigned char>(std::stoul(part)));
    }
    // Brings the version to four parts: "2.7" becomes 2, 7, 0, 0.
    parts.resize(4, 0);
    return parts;
}

std::string Trimmed(std::string text) {
    // Without the cast, bytes above 0x7F would be negative where char is signed and would count as
    // blank.
    const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    std::size_t start = 0;
    while (start < text.size() && blank(text[start])) {
        ++start;
    }
    return text.substr(start);
}

TEST(BuildVersionBlock, CarriesTheConfiguredCompanyAndVersion) {
    const Producer p;
    if (!KESTREL_TEST_HAS_BLOCK) {
        EXPECT_TRUE(ReadVersionBlock("/proc/self/exe").empty());
        EXPECT_TRUE(p.FileVersion().empty());
        EXPECT_EQ(p.CompanyName(), "");
        return;
    }
    EXPECT_FALSE(ReadVersionBlock("/proc/self/exe").empty());
    // The configured name is trimmed too, so blanks around it make no difference.
    EXPECT_EQ(p.CompanyName(), Trimmed(KESTREL_TEST_COMPANY_NAME));
    EXPECT_EQ(p.FileVersion(), ConfiguredVersion());
}

}  // namespace
