#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tarnu {

// When a file was last read, so background work that competes with reads for
// the network can wait until reads have been quiet for a while. One mutex,
// no timer, no thread. Thread-safe.
class ReadActivity {
  public:
    // The current instant on a monotonic clock that keeps counting in sleep.
    using Now = std::function<std::chrono::nanoseconds()>;
    // Sleeps; returning early (stopped) is not an error.
    using Sleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;

    // The continuous clock (CLOCK_BOOTTIME).
    static std::chrono::nanoseconds continuousNow();

    explicit ReadActivity(Now now = continuousNow, Sleep sleep = {});

    // The process-wide instance on the continuous clock.
    static const std::shared_ptr<ReadActivity>& shared();

    // On the path of every read: takes the lock, reads the clock, stores it.
    void noteRead();
    // Seconds since the last noted read; nothing before the first.
    std::optional<double> idleSeconds() const;
    // Returns once no read has been noted for `seconds`, at once when none
    // ever was, or when `stop` is requested. Never throws.
    void waitUntilQuiet(double seconds, std::stop_token stop = {}) const;

  private:
    mutable std::mutex lock_;
    std::optional<std::chrono::nanoseconds> last_;  // guarded by lock_
    Now now_;
    Sleep sleep_;
};

}  // namespace tarnu
