#include <gtest/gtest.h>

#include <limits>

#include "TarnuCore/Reader/WarmPoolModel.h"

namespace tarnu {
namespace {

WarmPoolModel defaults() { return WarmPoolModel(2, 4, 16, 30, 15, 60); }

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
    // Recent demand and a deficit: topped up as a warming pass would.
    auto low = with(1, {});
    low.lastDemand = 90;
    EXPECT_EQ(low.refreshProbes(100), 3);
}

TEST(WarmPoolModel, AQuietPoolSendsNoProbesAndLetsItsConnectionsClose) {
    struct Case {
        const char* name;
        int busy;
        std::deque<double> idle;
        double lastDemand;
        double now;
    };
    const double never = -std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {"never read, empty", 0, {}, never, 0},
        {"never read, aged idle ones", 0, {980, 985}, never, 1000},
        {"quiet for a minute, a deficit", 1, {}, 940, 1000},
        {"quiet for ten minutes, aged idle ones", 0, {980, 984, 985}, 400, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = with(c.busy, c.idle);
        model.lastDemand = c.lastDemand;
        EXPECT_EQ(model.refreshProbes(c.now), 0);
        // The idle ones stay counted until the server's time-out drops them.
        EXPECT_EQ(model.idleSince, c.idle);
        EXPECT_EQ(model.refreshProbes(c.now + 30), 0);
        EXPECT_TRUE(model.idleSince.empty());
    }
    // A read a second before the quiet spell ends still counts.
    auto reading = with(0, {985});
    reading.lastDemand = 941;
    EXPECT_EQ(reading.refreshProbes(1000), 4);  // one idle, three short of minPool
}

TEST(WarmPoolModelDeathTest, BadConfigurationStopsTheProcess) {
    EXPECT_DEATH(WarmPoolModel(-1, 4, 16, 30, 15, 600), "WarmPoolModel");
    EXPECT_DEATH(WarmPoolModel(2, 4, 0, 30, 15, 600), "WarmPoolModel");
    EXPECT_DEATH(WarmPoolModel(2, 4, 16, 30, 30, 600), "WarmPoolModel");
}

}  // namespace
}  // namespace tarnu
