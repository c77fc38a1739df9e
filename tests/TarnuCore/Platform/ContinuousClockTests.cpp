/*
 * Exercises the boot-time clock, a hand-driven test clock and the system clock, mainly how
 * sleeping threads wake or are cancelled. The threaded test-clock cases wait until the sleepers
 * are registered, then advance time or request a stop, then join before reading the final result.
 * Cancellation reaches the sleeper as an exception.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;

TEST(ContinuousClock, CountsFromBootAndNeverRunsBehindMonotonic) {
    timespec monotonic{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Read after the monotonic clock, so time passing between the two calls can only help the
    // comparison below.
    auto a = ContinuousClock::now();
    auto b = ContinuousClock::now();
    EXPECT_LE(a, b);
    // Boot time includes suspended time, so it is at least the monotonic time.
    EXPECT_GE(a.time_since_epoch(),
              std::chrono::seconds(monotonic.tv_sec) + std::chrono::nanoseconds(monotonic.tv_nsec));
}

TEST(TestClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadline) {
    TestClock clock;
    auto start = clock.now();
    std::atomic<int> woken = 0;
    std::jthread shortSleeper([&](std::stop_token stop) {
        clock.sleepFor(10s, stop);
        ++woken;
    });
    std::jthread longSleeper([&](std::stop_token stop) {
        clock.sleepUntil(start + 60s, stop);
        ++woken;
    });
    // Without this wait, the 10 s sleeper could start after the advance and compute its deadline
    // as 19 s instead of 10 s.
    clock.waitForSleepers(2);

    clock.advance(9s);
    EXPECT_EQ(woken, 0);
    clock.advance(1s);
    // The counter rises only after the sleep returns in the other thread, so the join is needed
    // before reading it.
    shortSleeper.join();
    EXPECT_EQ(woken, 1);
    clock.waitForSleepers(1);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(50s);
    longSleeper.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(clock.now() - start, 60s);

    // A deadline already reached does not block.
    clock.sleepUntil(start, {});
}

TEST(TestClock, StopRequestCancelsASleeper) {
    TestClock clock;
    std::atomic<bool> cancelled = false;
    std::jthread sleeper([&](std::stop_token stop) {
        try {
            clock.sleepFor(1h, stop);
        } catch (const CancellationError& e) {
            cancelled = std::string(e.what()) == "cancelled";
        }
    });
    clock.waitForSleepers(1);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(clock.sleepers(), 0u);

    std::stop_source stopped;
    stopped.request_stop();
    // A stop already requested wins even over a sleep of zero length.
    EXPECT_THROW(clock.sleepFor(0s, stopped.get_token()), CancellationError);
    EXPECT_THROW(throwIfCancelled(stopped.get_token()), CancellationError);
}

TEST(TestClock, DateMovesWithTimeAndCanBeSet) {
    TestClock clock(Date(1'000'000s));
    clock.advance(90s);
    EXPECT_EQ(clock.date(), Date(1'000'090s));
    clock.setDate(Date(5s));
    EXPECT_EQ(clock.date(), Date(5s));
}

TEST(SystemClock, StopEndsALongSleep) {
    auto clock = Clock::system();
    std::atomic<bool> cancelled = false;
    std::jthread sleeper([&](std::stop_token stop) {
        try {
            clock->sleepFor(1h, stop);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // The stop may arrive before or during the sleep; both must end in the exception, or the join
    // would wait an hour.
    sleeper.request_stop();
    sleeper.join();
    EXPECT_TRUE(cancelled);
    clock->sleepUntil(clock->now() - 1s, {});
}

}  // namespace
}  // namespace tarnu
