#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnu {

// A fixed set of threads that run tasks in the order they were queued. A
// mount reads a file as a stream of small kernel requests; a thread per
// request costs more in creation than the copy it serves, and a burst of them
// reaches the reader in no particular order. The pool keeps the number of
// running tasks at `threads` at most.
//
// A task that queues another task while it runs on a pool thread runs that
// task at once on its own thread instead of queueing it, so a task that waits
// for work it queued never waits behind itself, however busy the pool is.
// Tasks must not throw; what escapes one ends the program.
//
// The destructor runs what is still queued, then joins the threads.
class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);
    // Runs `task` at once on the calling thread when nothing waits in the
    // queue and fewer than `callers` other callers are running tasks so;
    // queues it as submit does otherwise. For callers whose own threads are
    // few and must mostly stay free, to whom a task that starts at once is
    // worth more than the hand-over into the pool costs.
    void runHereOrSubmit(std::function<void()> task, int callers);

    std::size_t threadCount() const { return threads_.size(); }

    // The process's pool for reads of stored files.
    static WorkerPool& reads();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;  // guarded by mutex_
    bool stopping_ = false;                    // guarded by mutex_
    int runningHere_ = 0;                      // guarded by mutex_
    std::vector<std::thread> threads_;
};

}  // namespace tarnu
