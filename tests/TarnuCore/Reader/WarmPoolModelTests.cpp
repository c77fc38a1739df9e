#include <gtest/gtest.h>

#include "TarnuCore/Reader/WarmPoolModel.h"

namespace tarnu {
namespace {

WarmPoolModel defaults() { return WarmPoolModel(2, 4, 16, 30, 15, 600); }

WarmPoolModel with(int busy, std::deque<double> idle) {
    auto model = defaults();
    model.busy = busy;
    model.idleSince = std::move(idle);
    return model;
}

TEST(WarmPoolModel, ProbesNeeded) {
    struct Case {
        int busy;
        int idle;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 4}, {1, 3, 0}, {4, 0, 2}, {16, 0, 0}, {15, 0, 1}, {3, 1, 2}}) {
        auto model = with(c.busy, std::deque<double>(c.idle, 100.0));
        EXPECT_EQ(model.probesNeeded(100), c.expected) << c.busy << " busy, " << c.idle << " idle";
    }
}

TEST(WarmPoolModel, RequestsTakeAndReturnConnections) {
    auto model = with(0, {10, 20});
    EXPECT_TRUE(model.begin(25, true));
    EXPECT_EQ(model.idleSince, std::deque<double>{10});  // the most recent was taken
    EXPECT_EQ(model.lastDemand, 25);
    EXPECT_FALSE(model.begin(41, false));  // 10 is 31 s old: expired
    EXPECT_EQ(model.lastDemand, 25);
    model.end(42, true);
    model.end(43, false);
    EXPECT_EQ(model.idleSince, std::deque<double>{42});
    model.end(44, true);  // busy never goes below 0
    EXPECT_EQ(model.busy, 0);
    model.idleWasStale();
    EXPECT_EQ(model.idleSince, std::deque<double>{44});

    // A returning connection is not counted when the pool is full.
    auto full = with(2, std::deque<double>(15, 50.0));
    full.end(51, true);
    EXPECT_EQ(full.idle(), 15);
}

TEST(WarmPoolModel, RefreshTicks) {
    // Recent demand, no deficit, idle connections 15 to 30 s old: refresh all.
    auto model = with(2, {80, 90});
    model.lastDemand = 90;
    EXPECT_EQ(model.refreshProbes(100), 2);
    EXPECT_EQ(model.refreshProbes(94), 0);  // none 15 s old yet

    // After a quiet spell the pool shrinks to minPool - busy, oldest first,
    // then tops up to minPool.
    auto quiet = with(1, {1000, 1001, 1002, 1003, 1004});
    quiet.lastDemand = 400;
    EXPECT_EQ(quiet.refreshProbes(1005), 0);
    EXPECT_EQ(quiet.idleSince, (std::deque<double>{1002, 1003, 1004}));
    auto busy = with(6, {1000, 1001});
    // Never demanded counts as quiet: more busy than minPool drops every idle
    // one, and minIdle asks for two again.
    EXPECT_EQ(busy.refreshProbes(1005), 2);
    EXPECT_TRUE(busy.idleSince.empty());
    auto empty = defaults();
    EXPECT_EQ(empty.refreshProbes(0), 4);
}

TEST(WarmPoolModelDeathTest, BadConfigurationStopsTheProcess) {
    EXPECT_DEATH(WarmPoolModel(-1, 4, 16, 30, 15, 600), "WarmPoolModel");
    EXPECT_DEATH(WarmPoolModel(2, 4, 0, 30, 15, 600), "WarmPoolModel");
    EXPECT_DEATH(WarmPoolModel(2, 4, 16, 30, 30, 600), "WarmPoolModel");
}

}  // namespace
}  // namespace tarnu
