#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarnu {

// One thread that runs the jobs handed to it in order. A low-priority
// worker lowers its own scheduling priority once, so that rebuilding an
// index never competes with the main thread or the keystroke searches.
// Destroying the worker asks the running job to stop (through its token),
// drops the jobs not started and waits for the thread.
class LauncherWorker {
  public:
    using Job = std::function<void(std::stop_token)>;

    explicit LauncherWorker(bool lowPriority = false);
    ~LauncherWorker();
    LauncherWorker(const LauncherWorker&) = delete;
    LauncherWorker& operator=(const LauncherWorker&) = delete;

    // Queues a job; with `replacing`, the jobs not yet started are dropped
    // first (a newer keystroke makes an older search pointless).
    void post(Job job, bool replacing = false);

  private:
    void run(std::stop_token stop);

    bool lowPriority_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_;     // guarded by lock_
    std::deque<Job> dropped_;  // guarded by lock_
    std::jthread thread_;
};

}  // namespace tarnu
