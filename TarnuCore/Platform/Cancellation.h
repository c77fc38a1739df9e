#pragma once

#include <chrono>
#include <exception>
#include <stop_token>

namespace tarnu {

// Thrown by every blocking wait, sleep, transfer and long loop whose stop token
// was requested. Callers that started the work treat it as "stopped", never as
// a failure to report to the person.
struct CancellationError : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// The check at the top of each loop step and before each blocking call.
inline void throwIfCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// Sleeps on the monotonic clock for `duration` unless `stop` is requested
// first. Returns false when woken by a stop request (it never throws).
bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace tarnu
