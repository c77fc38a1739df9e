#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace tarnu {

// Writes to the disk done one after another, in the order they were handed
// over, on a thread of their own: the thread handing them over (the upload
// engine's main thread, which starts the uploads) never waits for the disk.
// Batches of `Item` handed over while earlier writes ran are joined and
// written by one call of `write`, in order; a task runs between the batches
// handed over before it and those after. Everything handed over is written
// before the destructor returns. Thread-safe.
template <typename Item>
class SerialWrites {
  public:
    using Write = std::function<void(std::vector<Item>)>;

    explicit SerialWrites(Write write)
        : write_(std::move(write)), thread_([this](std::stop_token stop) { run(stop); }) {}
    ~SerialWrites() {
        thread_.request_stop();
        thread_.join();
    }
    SerialWrites(const SerialWrites&) = delete;
    SerialWrites& operator=(const SerialWrites&) = delete;

    void post(std::vector<Item> batch) {
        if (batch.empty()) return;
        hand({std::move(batch), {}});
    }
    void post(std::function<void()> task) { hand({{}, std::move(task)}); }

    // Whether anything handed over is not written yet.
    bool busy() const {
        std::lock_guard guard(lock_);
        return writing_ || !queue_.empty();
    }
    // Waits until everything handed over so far is written.
    void drain() {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [&] { return !writing_ && queue_.empty(); });
    }

  private:
    struct Work {
        std::vector<Item> batch;
        std::function<void()> task;
    };

    void hand(Work work) {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    void run(std::stop_token stop) {
        for (;;) {
            std::deque<Work> taken;
            {
                std::unique_lock guard(lock_);
                // A stop asked for still lets what waits be written.
                if (!wake_.wait(guard, stop, [&] { return !queue_.empty(); })) return;
                taken.swap(queue_);
                writing_ = true;
            }
            std::vector<Item> joined;
            for (auto& work : taken) {
                if (!work.task) {
                    joined.insert(joined.end(), std::make_move_iterator(work.batch.begin()),
                                  std::make_move_iterator(work.batch.end()));
                    continue;
                }
                if (!joined.empty()) write_(std::exchange(joined, {}));
                work.task();
            }
            if (!joined.empty()) write_(std::move(joined));
            {
                std::lock_guard guard(lock_);
                writing_ = false;
            }
            idle_.notify_all();
        }
    }

    const Write write_;
    mutable std::mutex lock_;
    std::condition_variable_any wake_;
    std::condition_variable_any idle_;
    std::deque<Work> queue_;  // guarded by lock_
    bool writing_ = false;    // guarded by lock_
    std::jthread thread_;     // last: it starts once the rest is made
};

}  // namespace tarnu
