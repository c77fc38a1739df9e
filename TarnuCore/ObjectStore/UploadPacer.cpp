/*
 * Spaces uploads by keeping one moment, the end of the last reserved slice, and moving it forward
 * by bytes divided by rate for each paced caller.
 */
#include "TarnuCore/ObjectStore/UploadPacer.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace tarnu {
namespace {

std::optional<double> normalised(std::optional<double> rate) {
    // NaN fails the comparison with zero, so it too ends as no pacing.
    if (rate && *rate > 0 && std::isfinite(*rate)) return rate;
    return std::nullopt;
}

// A slice longer than this is as good as forever, and keeps the conversion
// to the clock's integer ticks from overflowing for absurdly small rates.
constexpr double longestSliceSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace

UploadPacer::UploadPacer(std::optional<double> bytesPerSecond, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), rate_(normalised(bytesPerSecond)), next_(clock_->now()) {}

std::optional<double> UploadPacer::bytesPerSecond() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

void UploadPacer::setRate(std::optional<double> bytesPerSecond) {
    auto now = clock_->now();
    std::lock_guard lock(mutex_);
    rate_ = normalised(bytesPerSecond);
    next_ = now;
}

void UploadPacer::wait(std::int64_t bytes, std::stop_token stop) {
    if (bytes < 0) throw std::invalid_argument("a byte count cannot be negative");
    Instant start;
    Instant now;
    {
        std::lock_guard lock(mutex_);
        if (!rate_) return;
        now = clock_->now();
        // Unused time is not saved up: after an idle spell a slice starts now. At 1000 bytes a
        // second, three waits for 500 bytes at time 0 start at 0, 0.5 and 1 s and leave next_ at
        // 1.5 s.
        start = std::max(now, next_);
        double seconds = std::min(static_cast<double>(bytes) / *rate_, longestSliceSeconds);
        next_ = start + std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(seconds));
    }
    if (start > now) clock_->sleepUntil(start, std::move(stop));
}

}  // namespace tarnu
