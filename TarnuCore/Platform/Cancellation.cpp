#include "TarnuCore/Platform/Cancellation.h"

#include <condition_variable>
#include <mutex>

namespace tarnu {

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
    if (duration <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // wait_for with a stop token returns early (true only if the predicate
    // holds) when stop is requested; the predicate never holds here.
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace tarnu
