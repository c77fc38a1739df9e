#pragma once

// The two exclusions around a token renewal: the in-process gate that lets one
// renewal run at a time and hands its outcome to everyone who arrives
// meanwhile, and the advisory file lock that does the same across processes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

// Runs one operation at a time. A caller that arrives while one runs does not
// run its own: it waits for the running one and gets the same outcome (done,
// or the same exception). Safe from any thread.
class SingleFlight {
  public:
    void run(const std::function<void()>& operation);

  private:
    std::mutex mutex_;
    std::shared_future<void> running_;  // guarded by mutex_; invalid when idle
};

// An exclusive flock on a lock file shared by the programs of one user. The
// file is created with mode 0600 on first use. One object is held by one
// renewal at a time (acquire, then release); it is not itself thread-safe.
class CrossProcessLock {
  public:
    explicit CrossProcessLock(std::filesystem::path url, std::shared_ptr<Clock> clock = Clock::system());
    ~CrossProcessLock();
    CrossProcessLock(const CrossProcessLock&) = delete;
    CrossProcessLock& operator=(const CrossProcessLock&) = delete;

    const std::filesystem::path& url() const { return url_; }

    // Tries the lock every 50 ms until it is held or `timeout` has passed.
    // Throws std::filesystem::filesystem_error with permission_denied when the
    // file cannot be opened, with no_lock_available when the time ran out, and
    // CancellationError when `stop` is requested.
    void acquire(std::chrono::nanoseconds timeout, std::stop_token stop = {});
    // Releases the lock if held.
    void release();

  private:
    std::filesystem::path url_;
    std::shared_ptr<Clock> clock_;
    int fd_ = -1;
};

}  // namespace tarnu
