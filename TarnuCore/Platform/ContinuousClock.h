#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tarnu {

// Time since the machine started, counting time spent suspended
// (CLOCK_BOOTTIME). It never jumps when the date is changed, so every timeout,
// back-off and "at most every N seconds" rule measures with it.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

using Instant = ContinuousClock::time_point;
using Date = std::chrono::system_clock::time_point;

// The source of time every rule and timer takes, so that tests decide when
// time passes. `now()` is the continuous clock; `date()` is the wall clock for
// what is shown or stored as a date.
class Clock {
  public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual Date date() const = 0;

    // Blocks until `now()` reaches `deadline`. Throws CancellationError as soon
    // as `stop` is requested (also when it already was on entry).
    virtual void sleepUntil(Instant deadline, std::stop_token stop) = 0;
    void sleepFor(ContinuousClock::duration interval, std::stop_token stop) {
        sleepUntil(now() + interval, std::move(stop));
    }

    // The machine's clocks; shared by everything that is not under test.
    static std::shared_ptr<Clock> system();
};

// The clocks of the machine.
class SystemClock final : public Clock {
  public:
    Instant now() const override;
    Date date() const override;
    void sleepUntil(Instant deadline, std::stop_token stop) override;
};

// A clock whose time moves only when the test says so. Sleepers wake when an
// advance takes the time to or past their deadline, or when their stop token
// is requested. Starts at an arbitrary instant and at `start` as the date.
// Safe from any thread.
class TestClock final : public Clock {
  public:
    explicit TestClock(Date start = Date(std::chrono::seconds(1'700'000'000)));

    Instant now() const override;
    Date date() const override;
    void sleepUntil(Instant deadline, std::stop_token stop) override;

    // Moves both the continuous time and the date forward.
    void advance(ContinuousClock::duration interval);
    // Sets the date alone, as when the person changes the machine's clock.
    void setDate(Date date);

    // How many threads are asleep right now.
    std::size_t sleepers() const;
    // Blocks until at least `count` threads are asleep, so a test can advance
    // knowing the work under test is waiting.
    void waitForSleepers(std::size_t count) const;
    // How many sleeps have ended, by their deadline or by a stop, so a test
    // can tell that a sleeper has seen an advance.
    std::size_t wakeups() const;
    void waitForWakeups(std::size_t count) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    Instant now_;           // guarded by mutex_
    Date date_;             // guarded by mutex_
    std::size_t sleepers_;  // guarded by mutex_
    std::size_t wakeups_;   // guarded by mutex_
};

}  // namespace tarnu
