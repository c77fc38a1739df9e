#include "FileSystemExtension/WorkerPool.h"

#include <algorithm>
#include <stdexcept>

namespace tarnu {

namespace {

// The pool the current thread works for, if any.
thread_local const WorkerPool* currentPool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) throw std::invalid_argument("a worker pool needs at least one thread");
    threads_.reserve(threads);
    for (std::size_t index = 0; index < threads; ++index) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
    if (currentPool == this) {
        task();
        return;
    }
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkerPool::runHereOrSubmit(std::function<void()> task, int callers) {
    // On a pool thread, submit runs it at once anyway.
    if (currentPool == this) return submit(std::move(task));
    {
        std::lock_guard guard(mutex_);
        if (!queue_.empty() || runningHere_ >= callers) {
            queue_.push_back(std::move(task));
            ready_.notify_one();
            return;
        }
        ++runningHere_;
    }
    struct Leave {
        WorkerPool& pool;
        ~Leave() {
            std::lock_guard guard(pool.mutex_);
            --pool.runningHere_;
        }
    } leave{*this};
    task();
}

void WorkerPool::work() {
    currentPool = this;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

WorkerPool& WorkerPool::reads() {
    // Enough for the kernel's read-ahead and a few readers at once to wait on
    // the network together; reads beyond that queue in order. Never destroyed:
    // detached tasks may still be queued when the program exits.
    static auto* pool = new WorkerPool(std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace tarnu
