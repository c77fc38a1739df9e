/*
 * Accounts for the download line in two ways. LineLimit slows finished transfers to a given rate:
 * pace books each one behind the last and sleeps until its booking ends. LineSpeed estimates the
 * rate the line delivers from bytes and busy time, where transfers running side by side share the
 * same seconds. It relies on each began being followed by one ended.
 */
#include "TarnuCore/Reader/LineLimit.h"

#include <algorithm>
#include <chrono>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// A rate so low that a booking would run for decades is treated as that long
// and no longer, so the arithmetic cannot overflow.
constexpr double longestBookingSeconds = 1e9;

// A speed is given out once a sample reaches both minimums, since a tiny or very brief one says
// little about the line.
constexpr double minimumBytes = 262144;
constexpr double minimumBusySeconds = 0.05;

}  // namespace

LineLimit::LineLimit(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

LineLimit& LineLimit::shared() {
    static auto* instance = new LineLimit;  // outlives late threads at exit
    return *instance;
}

void LineLimit::setRate(RateProvider provider) {
    std::lock_guard guard(lock_);
    rateProvider_ = std::move(provider);
}

std::optional<Instant> LineLimit::bookedUntil() const {
    std::lock_guard guard(lock_);
    return bookedUntil_;
}

void LineLimit::pace(std::uint64_t bytes, Instant since, std::stop_token stop) {
    Instant now = clock_->now();
    Instant end;
    {
        std::lock_guard guard(lock_);
        std::optional<double> rate;
        // Called with lock_ held, so the provider must not call back into this object.
        if (rateProvider_) rate = rateProvider_();
        // The negated test also catches NaN. Dropping the booking lets a limit set later start
        // without old debt.
        if (!rate || !(*rate > 0)) {
            bookedUntil_.reset();
            return;
        }
        double seconds = std::min(static_cast<double>(bytes) / *rate, longestBookingSeconds);
        // At 2,000,000 bytes a second, 1,000,000 bytes book 0.5 s. Two such transfers begun
        // together end at 0.5 s and 1.0 s; one that took 0.3 s by itself sleeps for 0.2 s.
        Instant start = bookedUntil_ ? std::max(*bookedUntil_, since) : since;
        end = start + std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(seconds));
        bookedUntil_ = end;
    }
    // The lock is released by now, so others can book while this caller sleeps.
    if (end <= now) return;
    try {
        clock_->sleepUntil(end, std::move(stop));
    } catch (const CancellationError&) {
        // A cancelled caller is released at once; its booking stays.
    }
}

LineSpeed::LineSpeed(std::uint64_t decayBytes, std::uint64_t recentDecayBytes, std::function<Instant()> now)
    : now_(std::move(now)),
      decayBytes_(static_cast<double>(decayBytes)),
      recentDecayBytes_(static_cast<double>(std::min(recentDecayBytes, decayBytes))) {}

LineSpeed& LineSpeed::shared() {
    static auto* instance = new LineSpeed(67108864, 8388608, [] { return ContinuousClock::now(); });
    return *instance;
}

// Needs lock_ held and must run before active_ changes, as it charges the time since the last
// event to the old count.
void LineSpeed::countBusyTime() {
    Instant now = now_();
    if (active_ > 0 && lastEvent_) {
        double seconds = std::chrono::duration<double>(now - *lastEvent_).count();
        busy_ += seconds;
        recentBusy_ += seconds;
        if (!measured_) measuredBusy_ += seconds;
    }
    lastEvent_ = now;
}

void LineSpeed::began() {
    std::lock_guard guard(lock_);
    countBusyTime();
    active_ += 1;
}

void LineSpeed::ended(std::int64_t bytes) {
    std::lock_guard guard(lock_);
    countBusyTime();
    active_ = std::max<std::int64_t>(0, active_ - 1);
    double delivered = bytes > 0 ? static_cast<double>(bytes) : 0;
    bytes_ += delivered;
    recentBytes_ += delivered;
    // These totals are never halved, so the minimums can be reached whatever the decay sizes are,
    // and `measured_` stays set from then on.
    if (!measured_) {
        measuredBytes_ += delivered;
        measured_ = measuredBytes_ >= minimumBytes && measuredBusy_ >= minimumBusySeconds;
    }
    // Halving both keeps the ratio but gives newer transfers more weight: 70 MiB in 10 s becomes
    // 35 MiB in 5 s, still 7 MiB/s.
    if (bytes_ > decayBytes_) {
        bytes_ /= 2;
        busy_ /= 2;
    }
    if (recentBytes_ > recentDecayBytes_) {
        recentBytes_ /= 2;
        recentBusy_ /= 2;
    }
}

std::optional<double> LineSpeed::bytesPerSecond() const {
    std::lock_guard guard(lock_);
    if (!measured_ || !(busy_ > 0)) return std::nullopt;
    double longRun = bytes_ / busy_;
    // Taking the lower value lets a slowdown show quickly, while a faster line is believed once
    // the long run agrees.
    if (recentBytes_ >= minimumBytes && recentBusy_ >= minimumBusySeconds)
        return std::min(longRun, recentBytes_ / recentBusy_);
    return longRun;
}

}  // namespace tarnu
