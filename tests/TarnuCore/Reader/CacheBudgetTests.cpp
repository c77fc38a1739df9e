/*
 * Checks how large the chunk cache may grow. Mount settings are first resolved into a budget,
 * which then turns free space, bytes already cached and the largest working file into a limit. The
 * controller keeps that limit current: it reports when enough bytes or time have passed for a new
 * calculation, and it supplies the free space and working file itself.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Reader/CacheBudget.h"

namespace tarnu {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

TEST(CacheBudget, ResolvesTheMountConfiguration) {
    struct Case {
        std::optional<std::int64_t> mb;
        bool override;
        std::optional<std::uint64_t> limit;
        bool forced;
        bool warns;
    };
    // Zero and negative values mean no explicit limit and give no warning, even with the override.
    // 4096 MB is the smallest value accepted without it, and 100 MB with it becomes 100 * 1048576
    // = 104857600 bytes.
    for (const auto& c : std::vector<Case>{{std::nullopt, false, std::nullopt, false, false},
                                           {0, false, std::nullopt, false, false},
                                           {-5, true, std::nullopt, false, false},
                                           {4095, false, std::nullopt, false, true},
                                           {4096, false, 4294967296ull, false, false},
                                           {100, true, 104857600ull, true, false}}) {
        auto [budget, warning] = CacheBudget::resolve(c.mb, c.override);
        EXPECT_EQ(budget.explicitLimit, c.limit) << c.mb.value_or(-1);
        EXPECT_EQ(budget.forced, c.forced) << c.mb.value_or(-1);
        EXPECT_EQ(warning.has_value(), c.warns) << c.mb.value_or(-1);
        EXPECT_EQ(budget.reserve, 10 * GiB);
    }
    EXPECT_EQ(CacheBudget::resolve(4095, false).warning,
              "cache: ignoring cacheLimitMB 4095 (below 4096 MB, likely a benchmark leftover; set "
              "\"cacheLimitOverride\": true to keep it) \u2014 using the automatic budget");
}

TEST(CacheBudget, NormalLimit) {
    struct Case {
        const char* name;
        CacheBudget budget;
        std::optional<std::uint64_t> free;
        std::uint64_t cached;
        std::uint64_t working;
        std::uint64_t expected;
    };
    CacheBudget automatic;
    // Both are fixed at 4 GiB, but only the unforced one may be raised for a large working file.
    CacheBudget forced4(4 * GiB, true), fixed4(4 * GiB, false);
    // The automatic limit is a quarter of free plus cached space: (100 + 20) / 4 = 30 GiB. It
    // stops at 250 GiB, and 20 GiB is used when free space is unknown. Keeping 10 GiB free cuts 15
    // GiB down to 5, and 5 + 3 gives 0 instead of wrapping below zero. A working file raises the
    // limit to its size plus 2 GiB, so 40 gives 42, and 300 gives 302 even above the maximum.
    for (const auto& c : std::vector<Case>{
             {"quarter of free plus cached", automatic, 100 * GiB, 20 * GiB, 0, 32212254720ull},
             {"minimum cut by the reserve", automatic, 15 * GiB, 0, 0, 5368709120ull},
             {"at most the reserve left", automatic, 5 * GiB, 3 * GiB, 0, 0},
             {"free space unreadable", automatic, std::nullopt, 50 * GiB, 0, 21474836480ull},
             {"working file floor", automatic, 60 * GiB, 0, 40 * GiB, 45097156608ull},
             {"forced fixed ignores the floor", forced4, 60 * GiB, 0, 40 * GiB, 4294967296ull},
             {"unforced fixed takes the floor", fixed4, 60 * GiB, 0, 40 * GiB, 42 * GiB},
             {"automatic maximum", automatic, 2048 * GiB, 0, 0, 268435456000ull},
             {"floor above the maximum", automatic, 2048 * GiB, 0, 300 * GiB, 324270030848ull},
         }) {
        EXPECT_EQ(c.budget.normalLimit(c.free, c.cached, c.working), c.expected) << c.name;
    }
}

struct ControllerTest : testing::Test {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::optional<std::uint64_t> free = 100 * GiB;
    // Declared last because its initialiser uses the clock above. The callback reads the free
    // member at each call, so a test can change it later.
    CacheBudgetController controller{CacheBudget(), 1000, std::chrono::seconds(30), [this] { return free; }, clock};
};

TEST_F(ControllerTest, RecheckIsDueByBytesOrTime) {
    EXPECT_TRUE(controller.noteWritten(1));  // never computed yet
    EXPECT_EQ(controller.normalLimit(20 * GiB), 32212254720ull);
    EXPECT_FALSE(controller.noteWritten(998));
    // 998 + 2 reaches the 1000 bytes set above, and reaching the threshold is enough.
    EXPECT_TRUE(controller.noteWritten(2));
    // Calculating a limit restarts both the byte count and the 30 s period; otherwise the check at
    // 29 s would still be due.
    controller.normalLimit(0);
    clock->advance(std::chrono::seconds(29));
    EXPECT_FALSE(controller.noteWritten(0));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(controller.noteWritten(0));
}

TEST_F(ControllerTest, WorkingFileOnlyGrows) {
    EXPECT_TRUE(controller.noteWorkingFile(40 * GiB));
    // Only a larger file reports a change; an equal or smaller one leaves the record at 40 GiB.
    EXPECT_FALSE(controller.noteWorkingFile(40 * GiB));
    EXPECT_FALSE(controller.noteWorkingFile(GiB));
    EXPECT_EQ(controller.largestWorkingFile(), 40 * GiB);
    free = 60 * GiB;
    EXPECT_EQ(controller.normalLimit(0), 42 * GiB);
}

TEST(CacheBudgetController, VolumeFreeSpaceReadsTheFileSystem) {
    // volumeFreeSpace returns a function, which the second pair of parentheses calls. For a folder
    // that does not exist it yields no value, the case the budget handles as unreadable free
    // space.
    EXPECT_TRUE(CacheBudgetController::volumeFreeSpace(std::filesystem::temp_directory_path())());
    EXPECT_FALSE(CacheBudgetController::volumeFreeSpace("/nonexistent/tarnu/folder")());
}

}  // namespace
}  // namespace tarnu
