/*
 * Walks the whole camera model table and checks the rules its rows must keep, then looks every row
 * up again by its code. Sets collect the codes, name indices and brand keys already seen, so a
 * repeated one shows up as a failed insert. A new row has to pass all of these checks.
 */
#include "foundation/ModelTable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace {

// What the readers of the table rely on: each code and name index once, the
// fallback among the rows, and brand keys that can match a lower-case name.
TEST(ModelTable, RowsAreConsistent) {
    std::set<std::uint32_t> codes;
    std::set<CAMERA_MODEL> indices;
    for (const ModelRow& row : kModelTable) {
        SCOPED_TRACE(row.code);
        EXPECT_TRUE(codes.insert(row.code).second);
        EXPECT_TRUE(indices.insert(row.cameraModel).second);
        EXPECT_FALSE(row.text.empty());
        EXPECT_GT(row.linesPer20ms, 0);
        EXPECT_GT(row.sensorMax.width, 0);
        EXPECT_GT(row.sensorMax.height, 0);
        // The defaults must fit the sensor: a default picture wider than its maximum fails here.
        EXPECT_LE(row.defaultPicture.width, row.sensorMax.width);
        EXPECT_LE(row.defaultHeightLimit, row.sensorMax.height);
        std::set<std::string_view> brands;
        for (const BrandModelName& brand : row.brands) {
            // An empty brand key marks an unused entry, which may not carry names. Skipping it
            // keeps several unused entries in one row from counting as duplicates.
            if (brand.brand.empty()) {
                EXPECT_TRUE(brand.name.empty() && brand.aiName.empty());
                continue;
            }
            EXPECT_TRUE(brands.insert(brand.brand).second) << brand.brand;
            EXPECT_FALSE(brand.name.empty() && brand.aiName.empty()) << brand.brand;
            for (const char c : brand.brand) {
                // The cast matters because isupper is undefined for negative values, which a plain
                // char can hold.
                EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << brand.brand;
            }
        }
    }
    EXPECT_EQ(codes.size(), std::size(kModelTable));
    EXPECT_TRUE(codes.count(kFallbackModelCode));
}

TEST(ModelTable, FindsARowByItsCodeOnly) {
    for (const ModelRow& row : kModelTable) {
        // An ASSERT, because the next line dereferences the result.
        ASSERT_NE(FindModelRow(row.code), nullptr);
        EXPECT_EQ(FindModelRow(row.code)->code, row.code);
    }
    for (const std::uint32_t code : {0u, 7001u, 7055u, 4242u, 0xFFFFFFFFu}) {
        EXPECT_EQ(FindModelRow(code), nullptr) << code;
    }
}

}  // namespace
