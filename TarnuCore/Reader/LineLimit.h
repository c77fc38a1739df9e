#pragma once

// The download line of one process. LineLimit holds completed range fetches
// back so that together they arrive no faster than a configured byte rate;
// LineSpeed keeps a decaying estimate of how fast the line delivers while
// transfers run. Each has one process-wide instance; both are safe from any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

class LineLimit {
  public:
    // Bytes per second, or nothing for no limit. Asked at every booking with
    // the limit's lock held, so it must not call back into the LineLimit.
    using RateProvider = std::function<std::optional<double>()>;

    explicit LineLimit(std::shared_ptr<Clock> clock = Clock::system());

    // The process-wide instance, made on first use.
    static LineLimit& shared();

    // Replaces the rate provider; an empty function turns pacing off.
    void setRate(RateProvider provider);

    // Books line time for a fetch that began at `since` and has just delivered
    // `bytes`, and returns once the fetch may be handed on. A stop request
    // ends the wait early without an error; the booking stays, so later
    // fetches still queue behind it.
    void pace(std::uint64_t bytes, Instant since, std::stop_token stop = {});

    // The end of the last booking; nothing while pacing is off.
    std::optional<Instant> bookedUntil() const;

  private:
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex lock_;
    std::optional<Instant> bookedUntil_;  // guarded by lock_
    RateProvider rateProvider_;           // guarded by lock_
};

class LineSpeed {
  public:
    // Totals are halved once they pass their threshold, so older measurements
    // count for less; the recent threshold is never above the long-run one.
    LineSpeed(std::uint64_t decayBytes, std::uint64_t recentDecayBytes, std::function<Instant()> now);

    // 64 MiB long-run, 8 MiB recent, on the continuous clock.
    static LineSpeed& shared();

    void began();
    // A transfer ended having delivered `bytes` (0 for one that failed).
    void ended(std::int64_t bytes);
    // Nothing until 256 KiB and 50 ms of busy time have been measured; once
    // they have, halving the totals never takes the rate away again.
    std::optional<double> bytesPerSecond() const;

  private:
    void countBusyTime();  // lock_ held

    const std::function<Instant()> now_;
    const double decayBytes_;
    const double recentDecayBytes_;
    mutable std::mutex lock_;
    // All guarded by lock_.
    std::int64_t active_ = 0;
    std::optional<Instant> lastEvent_;
    double bytes_ = 0;
    double busy_ = 0;
    // Whether enough was ever measured to give a rate; once it was, halving
    // never takes the rate away again. It counts what was measured before any
    // halving: on a line that moves 64 MiB in under 50 ms the halved totals
    // never hold 50 ms of busy time, and the line would never get a rate.
    bool measured_ = false;
    double measuredBytes_ = 0;
    double measuredBusy_ = 0;
    double recentBytes_ = 0;
    double recentBusy_ = 0;
};

}  // namespace tarnu
