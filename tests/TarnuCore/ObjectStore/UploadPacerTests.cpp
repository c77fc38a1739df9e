#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "TarnuCore/ObjectStore/UploadPacer.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "support/RecordingClock.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::RecordingClock;

TEST(UploadPacer, RatesThatAreNotPositiveAndFiniteMeanNoPacing) {
    for (std::optional<double> rate : {std::optional<double>(), std::optional(0.0), std::optional(-5.0),
                                       std::optional(std::numeric_limits<double>::infinity()),
                                       std::optional(std::numeric_limits<double>::quiet_NaN())}) {
        auto clock = std::make_shared<RecordingClock>();
        UploadPacer pacer(rate, clock);
        EXPECT_EQ(pacer.bytesPerSecond(), std::nullopt);
        for (int i = 0; i < 1000; ++i) pacer.wait(1 << 20);
        pacer.setRate(rate);
        pacer.wait(1 << 30);
        EXPECT_TRUE(clock->deadlines().empty()) << "slept while unpaced";
    }
}

TEST(UploadPacer, HoldsTheRateForOneSenderAndForSeveral) {
    constexpr double rate = 1'000'000;
    for (int senders : {1, 4}) {
        SCOPED_TRACE(senders);
        auto clock = std::make_shared<RecordingClock>();
        UploadPacer pacer(rate, clock);
        auto start = clock->now();
        constexpr std::int64_t piece = 65536;
        constexpr int pieces = 400;
        std::vector<std::jthread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&] {
                for (int i = 0; i < pieces; ++i) pacer.wait(piece);
            });
        threads.clear();
        // Each caller waits for the start of its slice, so the last piece
        // starts once all the others have had their time.
        double sent = static_cast<double>(piece) * (pieces * senders - 1);
        double elapsed = std::chrono::duration<double>(clock->now() - start).count();
        EXPECT_NEAR(sent / elapsed, rate, rate * 0.01);
    }
}

TEST(UploadPacer, ConcurrentCallersGetConsecutiveSlices) {
    auto clock = std::make_shared<RecordingClock>();
    UploadPacer pacer(1'000'000.0, clock);
    auto start = clock->now();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { pacer.wait(500'000); });
    }
    auto deadlines = clock->deadlines();
    std::sort(deadlines.begin(), deadlines.end());
    ASSERT_EQ(deadlines.size(), 2u) << "the first caller goes at once";
    EXPECT_EQ(deadlines[0] - start, 500ms);
    EXPECT_EQ(deadlines[1] - start, 1000ms);
    // The slice of the third ends 1.5 s after the start: a zero-byte wait
    // waits for it without moving it.
    pacer.wait(0);
    pacer.wait(0);
    EXPECT_EQ(clock->deadlines().back() - start, 1500ms);
    EXPECT_EQ(clock->now() - start, 1500ms);
}

TEST(UploadPacer, IdleTimeIsNotBankedAndSetRateForgetsOldSlices) {
    auto clock = std::make_shared<RecordingClock>();
    UploadPacer pacer(1000.0, clock);
    pacer.wait(1000);  // reserves one second
    clock->advance(10s);
    pacer.wait(1000);  // the stale reservation lies in the past: at once
    EXPECT_TRUE(clock->deadlines().empty());
    pacer.wait(1000);  // behind the one just made
    ASSERT_EQ(clock->durations().size(), 1u);
    EXPECT_EQ(clock->durations()[0], 1s);

    pacer.wait(100'000);  // reserves 100 s ahead
    pacer.setRate(2000.0);
    EXPECT_EQ(pacer.bytesPerSecond(), 2000.0);
    pacer.wait(2000);  // the old slices no longer count
    EXPECT_EQ(clock->durations().size(), 2u) << "the 100 s slice was waited for exactly once";
    pacer.wait(0);
    EXPECT_EQ(clock->durations().back(), 1s);
}

TEST(UploadPacer, CancelledWaitKeepsItsSlice) {
    auto clock = std::make_shared<RecordingClock>();
    UploadPacer pacer(1'000'000.0, clock);
    auto start = clock->now();
    pacer.wait(500'000);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(pacer.wait(500'000, stop.get_token()), CancellationError);
    pacer.wait(1);
    EXPECT_EQ(clock->deadlines().back() - start, 1000ms) << "the caller behind was not released earlier";
    EXPECT_THROW(pacer.wait(-1), std::invalid_argument);
}

}  // namespace
}  // namespace tarnu
