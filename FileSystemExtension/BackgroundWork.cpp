/*
 * Counts detached threads under one lock, so that drain can stop their shared token and then wait
 * until the count is back at zero.
 */
#include "FileSystemExtension/BackgroundWork.h"

#include <thread>

namespace tarnu {

BackgroundWork& BackgroundWork::shared() {
    static auto* work = new BackgroundWork;
    return *work;
}

void BackgroundWork::run(std::function<void(std::stop_token)> task) {
    std::stop_token stop;
    {
        std::lock_guard guard(lock_);
        // Counted before the thread starts, so a drain from here on waits for it; if no thread can
        // be started, the catch below takes the count back.
        running_ += 1;
        stop = stop_.get_token();
    }
    try {
        std::thread([this, task = std::move(task), stop]() mutable {
            task(stop);
            // What the task holds goes before the drain may return.
            task = nullptr;
            finished();
        }).detach();
    } catch (...) {
        finished();
        throw;
    }
}

void BackgroundWork::drain() {
    stop_.request_stop();
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return running_ == 0; });
}

std::size_t BackgroundWork::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

void BackgroundWork::finished() {
    std::lock_guard guard(lock_);
    running_ -= 1;
    if (running_ == 0) idle_.notify_all();
}

}  // namespace tarnu
