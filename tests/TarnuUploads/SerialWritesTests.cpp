#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnu/Uploads/SerialWrites.h"

namespace tarnu {
namespace {

// What the writes did, in order, with a write that can be held while more
// is handed over.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> done;
    bool holding = false;
    bool held = false;  // the held write has begun

    void note(std::string what) {
        std::unique_lock guard(mutex);
        done.push_back(std::move(what));
        if (holding) {
            held = true;
            changed.notify_all();
            changed.wait(guard, [&] { return !holding; });
        }
    }
    void waitHeld() {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    void release() {
        std::lock_guard guard(mutex);
        holding = false;
        changed.notify_all();
    }
};

std::string joined(const std::vector<int>& batch) {
    std::string text = "write";
    for (int item : batch) text += " " + std::to_string(item);
    return text;
}

// Batches handed over while a write runs are written by one write, in the
// order they came, up to a task handed over between them, which runs between
// them; what was handed over before the end is written by the end.
TEST(SerialWrites, BatchesWaitingTogetherAreJoinedInOrderAroundTasks) {
    Journal journal;
    {
        SerialWrites<int> writes([&](std::vector<int> batch) { journal.note(joined(batch)); });
        journal.holding = true;
        writes.post(std::vector<int>{1});
        journal.waitHeld();
        writes.post(std::vector<int>{2, 3});
        writes.post(std::vector<int>{4});
        writes.post([&] { journal.note("task"); });
        writes.post(std::vector<int>{});  // nothing to write
        writes.post(std::vector<int>{5});
        EXPECT_TRUE(writes.busy());
        journal.release();
        writes.drain();
        EXPECT_FALSE(writes.busy());
        EXPECT_EQ(journal.done, (std::vector<std::string>{"write 1", "write 2 3 4", "task", "write 5"}));

        journal.done.clear();
        journal.held = false;
        journal.holding = true;
        writes.post(std::vector<int>{6});
        journal.waitHeld();
        writes.post(std::vector<int>{7});
        writes.post([&] { journal.note("last task"); });
        journal.release();
    }
    EXPECT_EQ(journal.done, (std::vector<std::string>{"write 6", "write 7", "last task"}));
}

}  // namespace
}  // namespace tarnu
