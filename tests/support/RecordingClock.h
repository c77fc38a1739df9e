#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu::test {

// A clock whose sleeps return at once: each one moves the time to its
// deadline (never backwards) and is recorded, so a test sees every wait the
// code asked for without waiting. A stop requested on entry throws
// CancellationError, as the real clock does. Safe from any thread.
class RecordingClock final : public Clock {
  public:
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    Date date() const override { return Date(std::chrono::seconds(1'700'000'000)) + now().time_since_epoch(); }
    void sleepUntil(Instant deadline, std::stop_token stop) override {
        throwIfCancelled(stop);
        std::lock_guard lock(mutex_);
        deadlines_.push_back(deadline);
        durations_.push_back(deadline - now_);
        now_ = std::max(now_, deadline);
    }

    void advance(ContinuousClock::duration interval) {
        std::lock_guard lock(mutex_);
        now_ += interval;
    }
    // Each sleep's deadline, and its length as seen when it began.
    std::vector<Instant> deadlines() const {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }
    std::vector<ContinuousClock::duration> durations() const {
        std::lock_guard lock(mutex_);
        return durations_;
    }

  private:
    mutable std::mutex mutex_;
    Instant now_{std::chrono::hours(1)};                // guarded by mutex_
    std::vector<Instant> deadlines_;                    // guarded by mutex_
    std::vector<ContinuousClock::duration> durations_;  // guarded by mutex_
};

}  // namespace tarnu::test
