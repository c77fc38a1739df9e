#include "TarnuCore/Reader/ReaderClock.h"

#include <time.h>

#include <condition_variable>
#include <mutex>

namespace tarnu {

namespace {

class BootClock final : public ReaderClock {
  public:
    Instant now() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    void sleepUntil(Instant deadline, std::stop_token stop) const override {
        // Waits in slices on the steady clock (which stops during suspend) and
        // rereads the boot clock, so time asleep counts toward the deadline.
        std::mutex m;
        std::condition_variable_any wake;
        std::unique_lock held(m);
        while (!stop.stop_requested()) {
            auto left = deadline - now();
            if (left <= Instant::zero()) return;
            auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1));
            wake.wait_for(held, stop, slice, [] { return false; });
        }
    }
};

}  // namespace

std::shared_ptr<const ReaderClock> ReaderClock::continuous() {
    static const auto clock = std::make_shared<const BootClock>();
    return clock;
}

}  // namespace tarnu
