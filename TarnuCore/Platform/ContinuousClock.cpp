/*
 * Puts the machine's clocks and a hand-driven one behind the same interface. SystemClock sleeps in
 * slices and measures the remaining time after each, while TestClock blocks until advance() moves
 * its time far enough. TestClock's counts and times share one mutex and one condition variable, so
 * a test can wait for a sleeper, advance, then wait for the wake-up.
 */
#include "TarnuCore/Platform/ContinuousClock.h"

#include <time.h>

#include <algorithm>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::shared_ptr<Clock> Clock::system() {
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

Instant SystemClock::now() const { return ContinuousClock::now(); }

Date SystemClock::date() const { return std::chrono::system_clock::now(); }

void SystemClock::sleepUntil(Instant deadline, std::stop_token stop) {
    // The waits below run on the monotonic clock, which stands still while the
    // machine sleeps; waking at least once a second and measuring again on the
    // continuous clock keeps a deadline that passed during suspend from being
    // overslept by the length of the suspend.
    constexpr auto slice = std::chrono::seconds(1);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        // Checked ahead of the deadline, so a stop wins even when the deadline has already passed.
        throwIfCancelled(stop);
        auto remaining = deadline - ContinuousClock::now();
        if (remaining <= ContinuousClock::duration::zero()) return;
        auto step = std::min<ContinuousClock::duration>(remaining, slice);
        // The result is not needed: the next round looks at the token and the clock again.
        wake.wait_for(lock, stop, step, [] { return false; });
    }
}

TestClock::TestClock(Date start) : now_(Instant(std::chrono::hours(1))), date_(start), sleepers_(0), wakeups_(0) {}

Instant TestClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Date TestClock::date() const {
    std::lock_guard lock(mutex_);
    return date_;
}

void TestClock::sleepUntil(Instant deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    throwIfCancelled(stop);
    ++sleepers_;
    // Wakes waitForSleepers(), which needs mutex_ and so sees the new count only once the wait
    // below has released it.
    changed_.notify_all();
    // False only when a stop came while the deadline was still ahead.
    bool reached = changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    --sleepers_;
    ++wakeups_;
    changed_.notify_all();
    if (!reached) throw CancellationError();
}

void TestClock::advance(ContinuousClock::duration interval) {
    {
        std::lock_guard lock(mutex_);
        now_ += interval;
        date_ += std::chrono::duration_cast<Date::duration>(interval);
    }
    changed_.notify_all();
}

void TestClock::setDate(Date date) {
    std::lock_guard lock(mutex_);
    // Nobody is notified, as sleepers wait for now_, which a new date leaves alone.
    date_ = date;
}

std::size_t TestClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

void TestClock::waitForSleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

std::size_t TestClock::wakeups() const {
    std::lock_guard lock(mutex_);
    return wakeups_;
}

void TestClock::waitForWakeups(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return wakeups_ >= count; });
}

}  // namespace tarnu
