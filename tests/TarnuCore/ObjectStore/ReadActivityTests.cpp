#include <gtest/gtest.h>

#include "TarnuCore/ObjectStore/ReadActivity.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;

struct FakeTime {
    std::chrono::nanoseconds now{1000s};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> duringSleep;
    ReadActivity make() {
        return ReadActivity([this] { return now; },
                            [this](std::chrono::milliseconds duration, std::stop_token) {
                                sleeps.push_back(duration);
                                now += duration / 2;
                                if (duringSleep) duringSleep();
                                now += duration - duration / 2;
                            });
    }
};

TEST(ReadActivity, IdleTimeComesFromTheInjectedClock) {
    FakeTime time;
    auto activity = time.make();
    EXPECT_EQ(activity.idleSeconds(), std::nullopt);
    activity.waitUntilQuiet(2.0);
    EXPECT_TRUE(time.sleeps.empty());
    activity.noteRead();
    time.now += 1500ms;
    EXPECT_DOUBLE_EQ(*activity.idleSeconds(), 1.5);
}

TEST(ReadActivity, WaitsForAFullQuietSpan) {
    FakeTime time;
    auto activity = time.make();
    activity.noteRead();
    time.now += 300ms;
    activity.waitUntilQuiet(2.0);
    EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{1750ms}));

    // A read during the sleep pushes the end further out.
    time.sleeps.clear();
    activity.noteRead();
    time.duringSleep = [&, once = true]() mutable {
        if (once) activity.noteRead();
        once = false;
    };
    activity.waitUntilQuiet(1.0);
    EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{1050ms, 525ms}));

    activity.waitUntilQuiet(0.0);
    activity.waitUntilQuiet(-1.0);
    std::stop_source stop;
    stop.request_stop();
    activity.noteRead();
    time.sleeps.clear();
    activity.waitUntilQuiet(5.0, stop.get_token());
    EXPECT_TRUE(time.sleeps.empty());
}

}  // namespace
}  // namespace tarnu
