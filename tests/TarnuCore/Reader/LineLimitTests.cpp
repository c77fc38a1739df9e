#include <gtest/gtest.h>

#include <thread>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Reader/LineLimit.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;

// Pacing tests run on the test clock: a paced fetch blocks until the test
// moves the time to its release, so each release time is checked exactly.
struct LineLimitTest : testing::Test {
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    LineLimit limit{clock};
    Instant t0 = clock->now();
};

TEST_F(LineLimitTest, WithoutARateNothingWaitsOrIsBooked) {
    for (auto provider : std::vector<LineLimit::RateProvider>{nullptr, [] { return std::optional<double>(); },
                                                              [] { return std::optional<double>(0); },
                                                              [] { return std::optional<double>(-3); }}) {
        limit.setRate(provider);
        limit.pace(1'000'000, t0);  // would block for ever if it booked anything
        EXPECT_FALSE(limit.bookedUntil());
    }
    // A rate set later starts from an empty queue: booked from the fetch's start.
    clock->advance(11s);
    limit.setRate([] { return 1000.0; });
    limit.pace(1000, t0 + 9500ms);  // already past its line time
    EXPECT_EQ(limit.bookedUntil(), t0 + 10500ms);
}

TEST_F(LineLimitTest, FetchesArrivingTogetherAreReleasedOneSecondApart) {
    limit.setRate([] { return 1000.0; });
    clock->advance(100ms);
    std::vector<std::jthread> fetches;
    std::atomic<int> released{0};
    for (std::size_t i = 0; i < 3; ++i) {
        fetches.emplace_back([&] {
            limit.pace(1000, t0);
            ++released;
        });
        clock->waitForSleepers(i + 1);
    }
    EXPECT_EQ(limit.bookedUntil(), t0 + 3s);
    for (int second = 1; second <= 3; ++second) {
        clock->advance(second == 1 ? 899ms : 999ms);
        EXPECT_EQ(released, second - 1);
        clock->advance(1ms);
        fetches[second - 1].join();
        EXPECT_EQ(released, second);
        EXPECT_EQ(clock->sleepers(), static_cast<std::size_t>(3 - second));
    }
}

TEST_F(LineLimitTest, AFetchSlowerThanTheRateIsNotHeld) {
    limit.setRate([] { return 1000.0; });
    clock->advance(5s);
    limit.pace(1000, t0);  // returns without the clock moving
    EXPECT_EQ(limit.bookedUntil(), t0 + 1s);
    // The next fetch, begun after the line went idle, books from its own start.
    clock->advance(1200ms);
    std::jthread fetch([&] { limit.pace(500, t0 + 6s); });
    clock->waitForSleepers(1);
    EXPECT_EQ(limit.bookedUntil(), t0 + 6500ms);
    clock->advance(300ms);
}

TEST_F(LineLimitTest, StoppingEndsTheWaitAndKeepsTheBooking) {
    limit.setRate([] { return 1.0; });
    std::jthread fetch([&](std::stop_token stop) { limit.pace(3600, t0, stop); });
    clock->waitForSleepers(1);
    fetch.request_stop();
    fetch.join();  // returned normally: an exception would end the process
    EXPECT_EQ(limit.bookedUntil(), t0 + 3600s);
}

struct LineSpeedTest : testing::Test {
    // Time since an arbitrary start.
    ContinuousClock::duration t{};
    LineSpeed speed{1'000'000'000, 1'000'000, [this] { return Instant(t); }};

    // One transfer from `from` to `to` that delivered `bytes`, seen by `on`.
    void transfer(ContinuousClock::duration from, ContinuousClock::duration to, std::int64_t bytes, LineSpeed& on) {
        t = from;
        on.began();
        t = to;
        on.ended(bytes);
    }
    void transfer(ContinuousClock::duration from, ContinuousClock::duration to, std::int64_t bytes) {
        transfer(from, to, bytes, speed);
    }
};

TEST_F(LineSpeedTest, NothingUntilEnoughIsMeasured) {
    transfer(0s, 1s, 262143);
    EXPECT_FALSE(speed.bytesPerSecond());
    LineSpeed quick{1'000'000'000, 1'000'000, [this] { return Instant(t); }};
    t = 0s;
    quick.began();
    t = 49ms;
    quick.ended(10'000'000);
    EXPECT_FALSE(quick.bytesPerSecond());
    transfer(2s, 3s, 1);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(), 262144 / 2.0);
}

TEST_F(LineSpeedTest, AFastLineKeepsItsRateWhenTheTotalsAreHalved) {
    // 1.2 MB in 90 ms passes the 1 MB threshold: halving leaves 45 ms of busy
    // time, under the 50 ms a first rate needs, and the ratio is unchanged.
    LineSpeed fast{1'000'000, 1'000'000, [this] { return Instant(t); }};
    transfer(0ms, 60ms, 600'000, fast);
    ASSERT_TRUE(fast.bytesPerSecond());
    transfer(1s, 1030ms, 600'000, fast);
    ASSERT_TRUE(fast.bytesPerSecond());
    EXPECT_NEAR(*fast.bytesPerSecond(), 1'200'000 / 0.09, 1e-3);
}

TEST_F(LineSpeedTest, ALineThatHalvesBeforeFiftyMillisecondsStillGetsARate) {
    // Every second transfer passes the 1 MB threshold with 40 ms of busy time,
    // so the halved totals never hold the 50 ms a first rate needs; what was
    // measured in all does.
    LineSpeed fast{1'000'000, 1'000'000, [this] { return Instant(t); }};
    transfer(0ms, 20ms, 600'000, fast);
    transfer(1s, 1020ms, 600'000, fast);
    EXPECT_FALSE(fast.bytesPerSecond());
    transfer(2s, 2020ms, 600'000, fast);
    ASSERT_TRUE(fast.bytesPerSecond());
    EXPECT_NEAR(*fast.bytesPerSecond(), 30'000'000, 1e-3);
}

TEST_F(LineSpeedTest, OverlappingTransfersCountSharedTimeOnce) {
    t = 0s;
    speed.began();
    t = 500ms;
    speed.began();
    t = 1s;
    speed.ended(500'000);
    t = 2s;
    speed.ended(500'000);
    t = 10s;  // idle time is never counted
    speed.began();
    t = 11s;
    speed.ended(0);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(), 1'000'000 / 3.0);
}

TEST_F(LineSpeedTest, ASlowerRecentRateIsReportedAFasterOneIsNot) {
    // Each transfer pushes the recent totals past 1 MB, so they are halved and
    // lean toward the latest transfers while the long-run totals do not.
    transfer(0s, 100ms, 900'000);
    transfer(1s, 1100ms, 900'000);
    transfer(2s, 3s, 900'000);
    EXPECT_NEAR(*speed.bytesPerSecond(), 900'000 / 0.55, 1e-3);  // long run is 2.7 MB / 1.2 s

    LineSpeed other{1'000'000'000, 1'000'000, [this] { return Instant(t); }};
    transfer(0s, 1s, 900'000, other);
    transfer(2s, 2100ms, 900'000, other);
    transfer(3s, 3100ms, 900'000, other);
    EXPECT_NEAR(*other.bytesPerSecond(), 2'700'000 / 1.2, 1e-3);
}

TEST_F(LineSpeedTest, AnEndWithoutABeginStillCountsItsBytes) {
    t = 0s;
    speed.ended(300'000);
    speed.ended(-5);
    transfer(1s, 2s, 0);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(), 300'000);
}

}  // namespace
}  // namespace tarnu
