#include "TarnuCore/ObjectStore/ReadActivity.h"

#include <time.h>

#include <cmath>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

std::chrono::nanoseconds ReadActivity::continuousNow() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

ReadActivity::ReadActivity(Now now, Sleep sleep) : now_(std::move(now)), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](std::chrono::milliseconds duration, std::stop_token stop) { sleepFor(duration, stop); };
}

const std::shared_ptr<ReadActivity>& ReadActivity::shared() {
    // Never destroyed, so a read still running at exit finds it.
    static const auto* instance = new std::shared_ptr<ReadActivity>(std::make_shared<ReadActivity>());
    return *instance;
}

void ReadActivity::noteRead() {
    std::lock_guard guard(lock_);
    last_ = now_();
}

std::optional<double> ReadActivity::idleSeconds() const {
    std::lock_guard guard(lock_);
    if (!last_) return std::nullopt;
    return std::chrono::duration<double>(now_() - *last_).count();
}

void ReadActivity::waitUntilQuiet(double seconds, std::stop_token stop) const {
    for (;;) {
        auto idle = idleSeconds();
        if (!idle || !(*idle < seconds) || stop.stop_requested()) return;
        // Bounded so that an absurd request cannot overflow the conversion;
        // the loop still re-checks after every sleep.
        double remaining = std::min((seconds - *idle) * 1000.0, 1.0e12);
        sleep_(std::chrono::milliseconds(static_cast<std::int64_t>(remaining)) + std::chrono::milliseconds(50), stop);
    }
}

}  // namespace tarnu
