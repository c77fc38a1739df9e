#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "FileSystemExtension/BackgroundWork.h"

namespace tarnu {
namespace {

// Each task waits for its stop token, so a drain that did not stop them or
// did not wait for them would return with tasks still running.
TEST(BackgroundWork, DrainStopsEveryTaskAndWaitsForItsEnd) {
    BackgroundWork work;
    std::atomic<int> ended = 0;
    auto held = std::make_shared<int>(0);
    for (int i = 0; i < 4; ++i) {
        work.run([&ended, held](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock guard(mutex);
            never.wait(guard, stop, [] { return false; });
            ++ended;
        });
    }
    work.drain();
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(work.running(), 0u);
    // What the tasks held is gone too.
    EXPECT_EQ(held.use_count(), 1);
}

// A read that arrives during the exit must still be answered.
TEST(BackgroundWork, TaskAfterTheDrainStillRunsWithItsTokenStopped) {
    BackgroundWork work;
    work.drain();
    std::atomic<bool> ran = false, stopped = false;
    work.run([&](std::stop_token stop) {
        stopped = stop.stop_requested();
        ran = true;
    });
    work.drain();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace tarnu
