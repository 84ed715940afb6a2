/*
 * Checks the fallbacks of a program whose own file has no version block: Producer's fields stay
 * empty and model names are bare numbers, with unknown codes such as 1234 shown as 7000.
 */
#include <gtest/gtest.h>

#include "settings/Producer.h"
#include "settings/VersionBlock.h"

// A program built without a version block.

namespace {

TEST(NoVersionBlock, LeavesVersionAndCompanyEmpty) {
    EXPECT_TRUE(ReadVersionBlock("/proc/self/exe").empty());
    const Producer p;
    EXPECT_TRUE(p.FileVersion().empty());
    EXPECT_EQ(p.CompanyName(), "");
    EXPECT_FALSE(p.IsOwnBrand());
    EXPECT_EQ(p.BrandText(), "");
}

TEST(NoVersionBlock, ShowsTheDefaultModelNames) {
    EXPECT_EQ(ModelTextForCode(7010), "7010");
    EXPECT_EQ(ModelTextForCode(1234), "7000");
    EXPECT_EQ(ModelTextFor(cm7095, false, true), "7095");
}

}  // namespace
