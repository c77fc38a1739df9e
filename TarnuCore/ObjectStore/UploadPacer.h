#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

// Holds every upload that shares one pacer to one byte rate. Each wait
// reserves its own slice of time right after the slices reserved before it,
// so pieces sent by several uploads at once share the rate, and a caller waits
// only for the start of its slice: the first piece after an idle spell goes
// out at once.
//
// Safe from any thread. Reservations are made one at a time under the
// pacer's lock; the sleep happens after the lock is released, so a sleeping
// caller never keeps another from reserving its own slice.
class UploadPacer {
  public:
    // A rate is kept only when it is greater than zero and finite; anything
    // else means no pacing.
    explicit UploadPacer(std::optional<double> bytesPerSecond, std::shared_ptr<Clock> clock = Clock::system());

    std::optional<double> bytesPerSecond() const;
    // Replaces the rate (normalised as above) and forgets the slices reserved
    // so far: later callers no longer wait behind them.
    void setRate(std::optional<double> bytesPerSecond);

    // Returns when the caller may send `bytes` bytes. Without a rate it
    // returns at once and never touches the clock's sleep. Throws
    // CancellationError when `stop` is requested during the sleep; the slice
    // stays reserved, so callers behind it still wait for it. Throws
    // std::invalid_argument for a negative count.
    void wait(std::int64_t bytes, std::stop_token stop = {});

  private:
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::optional<double> rate_;  // guarded by mutex_
    Instant next_;                // guarded by mutex_: the end of the latest reserved slice
};

}  // namespace tarnu
