#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "TarnuCore/Reader/LineLimit.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Instant = ReaderClock::Instant;

// A clock that stands still; sleeping records the deadline instead of waiting.
// With `blockSleep` a sleep waits until it is stopped.
class FakeClock : public ReaderClock {
  public:
    Instant now() const override {
        std::lock_guard guard(lock_);
        return now_;
    }
    void sleepUntil(Instant deadline, std::stop_token stop) const override {
        std::unique_lock held(lock_);
        sleeps_.push_back(deadline);
        if (blockSleep) wake_.wait(held, stop, [] { return false; });
    }
    void set(Instant t) {
        std::lock_guard guard(lock_);
        now_ = t;
    }
    std::vector<Instant> sleeps() const {
        std::lock_guard guard(lock_);
        return sleeps_;
    }
    bool blockSleep = false;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable_any wake_;
    Instant now_{0};
    mutable std::vector<Instant> sleeps_;
};

struct LineLimitTest : testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    LineLimit limit{clock};
};

TEST_F(LineLimitTest, WithoutARateNothingWaitsOrIsBooked) {
    clock->set(10s);
    for (auto provider : std::vector<LineLimit::RateProvider>{nullptr, [] { return std::optional<double>(); },
                                                              [] { return std::optional<double>(0); },
                                                              [] { return std::optional<double>(-3); }}) {
        limit.setRate(provider);
        limit.pace(1'000'000, 0s);
        EXPECT_FALSE(limit.bookedUntil());
    }
    EXPECT_TRUE(clock->sleeps().empty());

    // A rate set later starts from an empty queue: booked from the fetch's start.
    limit.setRate([] { return 1000.0; });
    limit.pace(1000, 9500ms);
    EXPECT_EQ(limit.bookedUntil(), Instant(10500ms));
}

TEST_F(LineLimitTest, FetchesArrivingTogetherQueueBehindEachOther) {
    limit.setRate([] { return 1000.0; });
    clock->set(100ms);
    for (int i = 0; i < 3; ++i) limit.pace(1000, 0s);
    EXPECT_EQ(clock->sleeps(), (std::vector<Instant>{1s, 2s, 3s}));
}

TEST_F(LineLimitTest, AFetchSlowerThanTheRateIsNotHeld) {
    limit.setRate([] { return 1000.0; });
    clock->set(5s);
    limit.pace(1000, 0s);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(limit.bookedUntil(), Instant(1s));
    // The next fetch that began after the line went idle books from its start.
    clock->set(6200ms);
    limit.pace(500, 6s);
    EXPECT_EQ(clock->sleeps(), std::vector<Instant>{6500ms});
}

TEST_F(LineLimitTest, StoppingEndsTheWaitAndKeepsTheBooking) {
    limit.setRate([] { return 1.0; });
    clock->blockSleep = true;
    std::jthread waiter([&](std::stop_token stop) { limit.pace(3600, 0s, stop); });
    while (clock->sleeps().empty()) std::this_thread::yield();
    waiter.request_stop();
    waiter.join();
    EXPECT_EQ(limit.bookedUntil(), Instant(3600s));
}

TEST(ContinuousClock, SleepReturnsAtOnceWhenStopped) {
    std::stop_source source;
    source.request_stop();
    auto clock = ReaderClock::continuous();
    auto before = clock->now();
    clock->sleepUntil(before + 3600s, source.get_token());
    EXPECT_LT(clock->now() - before, 3600s);
}

struct LineSpeedTest : testing::Test {
    Instant t{0};
    LineSpeed speed{1'000'000'000, 1'000'000, [this] { return t; }};

    void transfer(Instant from, Instant to, std::int64_t bytes) {
        t = from;
        speed.began();
        t = to;
        speed.ended(bytes);
    }
};

TEST_F(LineSpeedTest, NothingUntilEnoughIsMeasured) {
    transfer(0s, 1s, 262143);
    EXPECT_FALSE(speed.bytesPerSecond());
    LineSpeed quick{1'000'000'000, 1'000'000, [this] { return t; }};
    t = 0s;
    quick.began();
    t = 49ms;
    quick.ended(10'000'000);
    EXPECT_FALSE(quick.bytesPerSecond());
    transfer(2s, 3s, 1);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(), 262144 / 2.0);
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

    LineSpeed other{1'000'000'000, 1'000'000, [this] { return t; }};
    auto run = [&](Instant from, Instant to, std::int64_t bytes) {
        t = from;
        other.began();
        t = to;
        other.ended(bytes);
    };
    run(0s, 1s, 900'000);
    run(2s, 2100ms, 900'000);
    run(3s, 3100ms, 900'000);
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
