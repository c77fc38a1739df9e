/*
 * Pins the text shown for byte counts, from zero to the largest 64-bit value, in decimal units.
 * Number and unit are also checked separately, because a part can be written in the unit its whole
 * selected.
 */
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "TarnuCore/Platform/ByteCountText.h"

namespace tarnu {
namespace {

TEST(ByteCountText, EveryUnitBoundaryRoundsBeforeTheUnitIsChosen) {
    // KB has no decimals, MB one and GB upwards two, with trailing zeros dropped. 999'499 gives
    // 999 KB, but 999'500 would round to 1000 KB and so becomes 1 MB. Ties round up: 1.205 GB
    // shows as 1.21.
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},
        {999'999, "1 MB"},
        {1'000'000, "1 MB"},
        {1'050'000, "1.1 MB"},
        {13'145'728, "13.1 MB"},
        {999'949'999, "999.9 MB"},
        {999'950'000, "1 GB"},
        {1'000'000'000, "1 GB"},
        {1'250'000'000, "1.25 GB"},
        {1'205'000'000, "1.21 GB"},
        {999'994'999'999, "999.99 GB"},
        {999'995'000'000, "1 TB"},
        {1'000'000'000'000, "1 TB"},
        {1'099'511'627'776, "1.1 TB"},
        {2'000'000'000'000, "2 TB"},
        {999'995'000'000'000, "1 PB"},
        {1'000'000'000'000'000'000, "1 EB"},
        {std::numeric_limits<std::uint64_t>::max(), "18.45 EB"},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(byteCountText(bytes), text) << bytes;
    const ByteCount count = byteCount(999'999);
    EXPECT_EQ(count.number, "1");
    EXPECT_EQ(count.unit, "MB");
    EXPECT_EQ(count.unitBytes, 1'000'000u);

    // A part in its whole's unit, rounded the same way.
    const std::tuple<std::uint64_t, std::uint64_t, const char*> parts[] = {
        {0, 0, "0"}, {9, 4, "9"}, {2'600, 12'000, "3"}, {1'260'000, 999'999, "1.3"}, {5'000'000, 3'400'000'000, "0.01"},
    };
    // 999'999 selects MB, so 1'260'000 is 1.26 and shows as 1.3.
    for (const auto& [part, whole, text] : parts) EXPECT_EQ(byteCountNumber(part, byteCount(whole)), text) << part;
}

}  // namespace
}  // namespace tarnu
