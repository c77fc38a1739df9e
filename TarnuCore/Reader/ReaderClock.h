#pragma once

// The continuous clock as the read engine's pacing sees it: an instant and a
// wait until an instant that ends early when stopped. Tests hand in a clock
// whose time they move by hand, so nothing here sleeps for real in tests.

#include <chrono>
#include <memory>
#include <stop_token>

namespace tarnu {

class ReaderClock {
  public:
    // Time since boot, counting suspend (CLOCK_BOOTTIME).
    using Instant = std::chrono::nanoseconds;

    virtual ~ReaderClock() = default;
    virtual Instant now() const = 0;
    // Returns at the instant, or as soon as the stop token is requested.
    virtual void sleepUntil(Instant deadline, std::stop_token stop) const = 0;

    // CLOCK_BOOTTIME, shared by the process.
    static std::shared_ptr<const ReaderClock> continuous();
};

}  // namespace tarnu
