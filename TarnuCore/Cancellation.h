#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>

namespace tarnu {

// The one error every cancelled wait, sleep or transfer ends with, so callers
// can tell "someone asked us to stop" from a real failure.
class CancellationError : public std::runtime_error {
  public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

// Sleeps on the monotonic clock for `duration` unless `stop` is requested
// first. Returns false when woken by a stop request (it never throws).
bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace tarnu
