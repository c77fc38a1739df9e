#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ChunkFetchTask.h"

namespace tarnu {
namespace {

TEST(CacheWriteBacklog, CountsEveryRunAndHoldsBackOnlyTheFetchesThatMayWait) {
    using Room = std::optional<CacheWriteBacklog::Room>;
    CacheWriteBacklog backlog(100);
    std::stop_source never;
    {
        Room first(backlog.take(60));
        EXPECT_FALSE(backlog.full());
        EXPECT_TRUE(backlog.waitForRoom(never.get_token()));
        Room second(backlog.take(40));
        EXPECT_TRUE(backlog.full());
        // Taken though full: the run is in memory already and is written.
        Room third(backlog.take(150));
        EXPECT_EQ(backlog.held(), 250u);

        // A waiting fetch goes once enough is written...
        std::atomic<bool> went = false;
        std::jthread waiting([&] {
            EXPECT_TRUE(backlog.waitForRoom(never.get_token()));
            went = true;
        });
        third.reset();
        EXPECT_FALSE(went) << "60 + 40 held is still full";
        second.reset();
        waiting.join();
        EXPECT_TRUE(went);
    }
    EXPECT_EQ(backlog.held(), 0u);

    // ...or at once when a read came to wait for it, or its task is cancelled.
    Room large(backlog.take(150));
    std::stop_source hurry, cancel;
    std::jthread hurried([&] { EXPECT_FALSE(backlog.waitForRoom(never.get_token(), hurry.get_token())); });
    std::jthread cancelled([&] { EXPECT_THROW(backlog.waitForRoom(cancel.get_token()), CancellationError); });
    hurry.request_stop();
    cancel.request_stop();
    hurried.join();
    cancelled.join();
    EXPECT_THROW(backlog.waitForRoom(cancel.get_token()), CancellationError);
}

}  // namespace
}  // namespace tarnu
