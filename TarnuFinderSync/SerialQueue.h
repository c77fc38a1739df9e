#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnu {

// One worker thread that runs submitted work in order, a repeating timer
// (a timed wait, so the thread sleeps between ticks) and the readiness of one
// file descriptor, all on that thread. The destructor stops and joins the
// worker; work still queued then is dropped.
class SerialQueue {
  public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Stops and joins the worker (from any other thread); nothing runs after
    // it returns. The destructor does the same.
    void stop();

    // Runs `work` on the worker after everything submitted before it.
    void async(std::function<void()> work);

    // Runs `work` on the worker and waits at most `bound` for it to finish.
    // False when it has not finished by then (it still runs later), when it
    // threw, or at once when the queue has stopped. Never call it from the
    // worker.
    bool sync(std::function<void()> work, std::chrono::milliseconds bound);

    // From the worker only: the handler runs every `interval`, first after
    // one interval.
    void setTimer(std::chrono::milliseconds interval, std::function<void()> handler);

    // From the worker only: `handler` runs on the worker whenever `fd` is
    // readable. The descriptor stays the caller's.
    void setReadable(int fd, std::function<void()> handler);

    bool onWorker() const { return std::this_thread::get_id() == worker_.get_id(); }

  private:
    void run();
    void wake();
    // Queues `work`; false (and dropped) once the queue has stopped.
    bool submit(std::function<void()> work);

    std::mutex lock_;
    std::deque<std::function<void()>> work_;  // guarded by lock_
    bool stopping_ = false;                   // guarded by lock_
    int wakeFd_ = -1;
    // Worker-only.
    std::optional<std::chrono::milliseconds> interval_;
    std::chrono::steady_clock::time_point nextTick_{};
    std::function<void()> tick_;
    int readableFd_ = -1;
    std::function<void()> readable_;
    std::thread worker_;
};

}  // namespace tarnu
