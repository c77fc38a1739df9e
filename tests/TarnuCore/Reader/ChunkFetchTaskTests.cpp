#include <gtest/gtest.h>

#include "TarnuCore/Reader/ChunkFetchTask.h"

namespace tarnu {
namespace {

TEST(CacheWriteBacklog, HoldsRunsUpToItsLimitAndGivesRoomBackWhenTheyGo) {
    CacheWriteBacklog backlog(100);
    {
        auto first = backlog.take(60);
        ASSERT_TRUE(first);
        auto second = backlog.take(40);
        ASSERT_TRUE(second);
        EXPECT_EQ(backlog.held(), 100u);
        EXPECT_FALSE(backlog.take(1)) << "full: the run is not written";
        second.reset();
        EXPECT_FALSE(backlog.take(41));
        auto third = backlog.take(40);
        EXPECT_TRUE(third);
    }
    EXPECT_EQ(backlog.held(), 0u);

    // A run larger than the whole limit is written only when nothing else is.
    auto large = backlog.take(150);
    ASSERT_TRUE(large);
    EXPECT_FALSE(backlog.take(1));
    large.reset();
    auto small = backlog.take(1);
    ASSERT_TRUE(small);
    EXPECT_FALSE(backlog.take(150));
}

}  // namespace
}  // namespace tarnu
