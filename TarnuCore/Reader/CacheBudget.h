#pragma once

// How many bytes the normal class of the disk chunk cache may hold. By default
// a quarter of what the cache could use (free space plus what the class holds
// already), clamped to [20 GiB, 250 GiB] and never leaving less than 10 GiB
// free; a mount configuration may fix the limit instead. While a large file
// is worked on, the limit rises to that file's size plus 2 GiB unless a fixed
// limit was forced.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

struct CacheBudget {
    // Share of the available bytes given to the automatic limit.
    double fraction = 0.25;
    std::uint64_t autoMinimum = 21474836480ull;   // 20 GiB
    std::uint64_t autoMaximum = 268435456000ull;  // 250 GiB
    // Space always left to the volume.
    std::uint64_t reserve = 10737418240ull;  // 10 GiB
    // Added to the largest working file.
    std::uint64_t headroom = 2147483648ull;  // 2 GiB
    // A fixed limit in bytes; nothing means automatic.
    std::optional<std::uint64_t> explicitLimit;
    // The fixed limit ignores the working-file floor.
    bool forced = false;

    // Fixed limits below this are taken for a benchmark leftover.
    static constexpr int legacyFloorMB = 4096;

    CacheBudget() = default;
    CacheBudget(std::optional<std::uint64_t> explicitLimit, bool forced)
        : explicitLimit(explicitLimit), forced(forced) {}

    struct Resolved;
    // From the mount configuration's cacheLimitMB and cacheLimitOverride.
    // Never fails; an ignored small limit is reported in the warning only.
    static Resolved resolve(std::optional<std::int64_t> cacheLimitMB, bool override);

    std::uint64_t automatic(std::uint64_t available) const;
    // freeBytes absent: the free space could not be read.
    std::uint64_t normalLimit(std::optional<std::uint64_t> freeBytes, std::uint64_t cachedNormal,
                              std::uint64_t largestWorkingFile) const;

    bool operator==(const CacheBudget&) const = default;
};

struct CacheBudget::Resolved {
    CacheBudget budget;
    std::optional<std::string> warning;
};

// Applies a budget for one cache: asks for the free space when the limit is
// recomputed, remembers the largest working file, and says when enough has
// been written or enough time has passed to recompute. Safe from any thread;
// it never calls into the cache.
class CacheBudgetController {
  public:
    // The volume's free bytes now, nothing when unreadable; called from any
    // thread and never with the controller's lock held.
    using FreeSpace = std::function<std::optional<std::uint64_t>()>;

    // The recheck interval is measured on the clock's date, as the last check
    // is a wall-clock time.
    CacheBudgetController(CacheBudget budget, std::uint64_t recheckBytes, std::chrono::duration<double> recheckInterval,
                          FreeSpace freeSpace, std::shared_ptr<Clock> clock = Clock::system());

    const CacheBudget& budget() const { return budget_; }
    std::chrono::duration<double> recheckInterval() const { return recheckInterval_; }
    std::uint64_t largestWorkingFile() const;

    // True when it raised the largest working file.
    bool noteWorkingFile(std::uint64_t size);
    // Bytes just written to the normal class; true when the limit is due to
    // be recomputed.
    bool noteWritten(std::uint64_t bytes);
    // The normal limit now; restarts the recheck counters.
    std::uint64_t normalLimit(std::uint64_t cachedNormal);

    // Free space of the volume holding `path`, read afresh on every call
    // (statvfs: blocks available to unprivileged users).
    static FreeSpace volumeFreeSpace(std::filesystem::path path);

  private:
    const CacheBudget budget_;
    const FreeSpace freeSpace_;
    const std::shared_ptr<Clock> clock_;
    const std::uint64_t recheckBytes_;
    const std::chrono::duration<double> recheckInterval_;
    mutable std::mutex lock_;
    // Guarded by lock_.
    std::uint64_t largestFile_ = 0;
    std::uint64_t writtenSinceCheck_ = 0;
    std::optional<Date> lastCheck_;  // nothing: the distant past
};

}  // namespace tarnu
