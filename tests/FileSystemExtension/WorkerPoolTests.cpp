#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileSystemExtension/WorkerPool.h"

namespace tarnu {
namespace {

// Holds every task that enters until the test opens it, counting how many are
// inside at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int peak = 0;
    int finished = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        peak = std::max(peak, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --inside;
        ++finished;
        changed.notify_all();
    }
    void waitInside(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside >= count; });
    }
    void release() {
        std::lock_guard guard(mutex);
        open = true;
        changed.notify_all();
    }
    void waitFinished(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished >= count; });
    }
};

TEST(WorkerPool, RunsNoMoreTasksAtOnceThanItHasThreadsAndRunsThemAll) {
    Gate gate;
    {
        WorkerPool pool(3);
        for (int index = 0; index < 10; ++index) pool.submit([&] { gate.pass(); });
        gate.waitInside(3);
        {
            std::lock_guard guard(gate.mutex);
            EXPECT_EQ(gate.inside, 3);
            EXPECT_EQ(gate.finished, 0);
        }
        gate.release();
        gate.waitFinished(10);
    }
    EXPECT_EQ(gate.peak, 3);
    EXPECT_EQ(gate.finished, 10);
}

TEST(WorkerPool, StartsQueuedTasksInTheOrderTheyCame) {
    std::mutex mutex;
    std::vector<int> order;
    {
        WorkerPool pool(1);
        for (int index = 0; index < 50; ++index)
            pool.submit([&, index] {
                std::lock_guard guard(mutex);
                order.push_back(index);
            });
    }
    ASSERT_EQ(order.size(), 50u);
    for (int index = 0; index < 50; ++index) EXPECT_EQ(order[index], index);
}

// Every thread busy with a task that waits for a task it queued: queueing
// behind itself would wait for ever.
TEST(WorkerPool, TaskWaitingForATaskItQueuedNeverDeadlocks) {
    WorkerPool pool(2);
    std::vector<std::future<int>> outer;
    for (int index = 0; index < 4; ++index) {
        auto promise = std::make_shared<std::promise<int>>();
        outer.push_back(promise->get_future());
        pool.submit([&pool, promise, index] {
            auto inner = std::make_shared<std::promise<int>>();
            auto result = inner->get_future();
            pool.submit([inner, index] { inner->set_value(index * 10); });
            promise->set_value(result.get() + 1);
        });
    }
    for (int index = 0; index < 4; ++index) EXPECT_EQ(outer[index].get(), index * 10 + 1);
}

// A task runs on its caller's thread only while fewer than the given number
// of callers run tasks so and nothing waits in the queue; otherwise the call
// queues it and returns at once, leaving its caller free.
TEST(WorkerPool, RunsHereOnlyWhileFewCallersDoAndNothingIsQueued) {
    Gate gate;
    std::mutex mutex;
    std::map<std::string, std::thread::id> ranOn;
    auto task = [&](std::string name) {
        return [&, name] {
            {
                std::lock_guard guard(mutex);
                ranOn[name] = std::this_thread::get_id();
            }
            gate.pass();
        };
    };
    std::thread::id first, second;
    {
        WorkerPool pool(1);
        std::thread one([&] {
            first = std::this_thread::get_id();
            pool.runHereOrSubmit(task("first"), 2);
        });
        std::thread two([&] {
            second = std::this_thread::get_id();
            pool.runHereOrSubmit(task("second"), 2);
        });
        gate.waitInside(2);
        // Two callers run tasks here: the third goes to the pool's thread.
        pool.runHereOrSubmit(task("third"), 2);
        gate.waitInside(3);
        // The pool's one thread is busy, so this one waits in the queue, and
        // a task behind it queues too, however many callers may run here.
        pool.submit(task("queued"));
        pool.runHereOrSubmit(task("behind"), 10);
        gate.release();
        one.join();
        two.join();
        gate.waitFinished(5);
    }
    ASSERT_EQ(ranOn.size(), 5u);
    EXPECT_EQ(ranOn["first"], first);
    EXPECT_EQ(ranOn["second"], second);
    const auto poolThread = ranOn["third"];
    EXPECT_NE(poolThread, std::this_thread::get_id());
    EXPECT_NE(poolThread, first);
    EXPECT_NE(poolThread, second);
    EXPECT_EQ(ranOn["queued"], poolThread);
    EXPECT_EQ(ranOn["behind"], poolThread);
}

TEST(WorkerPool, DestructionRunsWhatIsStillQueued) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(1);
        for (int index = 0; index < 20; ++index) pool.submit([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 20);
}

TEST(WorkerPool, RefusesZeroThreads) { EXPECT_THROW(WorkerPool(0), std::invalid_argument); }

}  // namespace
}  // namespace tarnu
