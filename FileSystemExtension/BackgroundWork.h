#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tarnu {

// Threads a served drive starts for stored-file reads and its warm-ups (of
// the pool after an open, of the newest media files). They hold the connection pool and write to the logs, so they must
// all have ended before the program's exit takes those down: the exit drains
// them first.
class BackgroundWork {
  public:
    // The program's own; never destroyed, so a late task still finds it.
    static BackgroundWork& shared();

    // Runs `task` on a thread of its own. Its token is stopped once a drain
    // begins; a task started after that still runs (a read must answer).
    void run(std::function<void(std::stop_token)> task);

    // Stops every task's token and returns once none runs any more.
    void drain();

    std::size_t running() const;
    std::stop_token stopToken() const { return stop_.get_token(); }

  private:
    void finished();

    mutable std::mutex lock_;
    std::condition_variable idle_;
    std::size_t running_ = 0;  // guarded by lock_
    std::stop_source stop_;
};

}  // namespace tarnu
