/*
 * Turns a configured size or the volume's free space into a byte limit for the cache, and tells
 * when that limit is due for recomputing. The budget's arithmetic is pure; the controller adds the
 * shared state, guarded by one lock: the largest working file, the bytes written and the time of
 * the last check. Noting writes only reports that a recheck is due, and it stays due until
 * normalLimit runs and restarts both counters.
 */
#include "TarnuCore/Reader/CacheBudget.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace tarnu {

namespace {

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

CacheBudget::Resolved CacheBudget::resolve(std::optional<std::int64_t> cacheLimitMB, bool override) {
    if (!cacheLimitMB || *cacheLimitMB <= 0) return {CacheBudget(), std::nullopt};
    // Values whose byte count would not fit are taken as the largest limit.
    std::uint64_t megabytes = static_cast<std::uint64_t>(*cacheLimitMB);
    // The bound is 2^44 - 1 megabytes, the largest count whose shift by 20 still fits 64 bits.
    std::uint64_t bytes = megabytes > (std::numeric_limits<std::uint64_t>::max() >> 20)
                              ? std::numeric_limits<std::uint64_t>::max()
                              : megabytes << 20;
    if (override) return {CacheBudget(bytes, true), std::nullopt};
    if (*cacheLimitMB < legacyFloorMB) {
        return {CacheBudget(),
                fmt::format("cache: ignoring cacheLimitMB {} (below {} MB, likely a benchmark leftover; set "
                            "\"cacheLimitOverride\": true to keep it) \u2014 using the automatic budget",
                            *cacheLimitMB, legacyFloorMB)};
    }
    return {CacheBudget(bytes, false), std::nullopt};
}

std::uint64_t CacheBudget::automatic(std::uint64_t available) const {
    double product = static_cast<double>(available) * fraction;
    // Converting a double of 2^64 or more to an integer is undefined, so it is caught first; a NaN
    // or negative product fails both tests and gives 0.
    std::uint64_t value = product >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                          : product > 0                     ? static_cast<std::uint64_t>(product)
                                                            : 0;
    value = std::max(value, autoMinimum);
    return std::min(value, autoMaximum);
}

std::uint64_t CacheBudget::normalLimit(std::optional<std::uint64_t> freeBytes, std::uint64_t cachedNormal,
                                       std::uint64_t largestWorkingFile) const {
    // Bytes already cached count as available, or the limit would shrink as the cache fills. With
    // 5 GiB free, 20 GiB cached and the defaults, 25 GiB is available: the automatic 20 GiB is
    // then cut to 15 GiB by the reserve.
    std::uint64_t available = freeBytes ? saturatingAdd(*freeBytes, cachedNormal) : 0;
    std::uint64_t limit = explicitLimit ? *explicitLimit : automatic(available);
    if (largestWorkingFile != 0 && !forced) limit = std::max(limit, saturatingAdd(largestWorkingFile, headroom));
    // Without a free-space reading the reserve cannot be applied; an automatic limit is then
    // autoMinimum, as available was taken as 0.
    if (!freeBytes) return limit;
    if (available <= reserve) return 0;
    return std::min(limit, available - reserve);
}

CacheBudgetController::CacheBudgetController(CacheBudget budget, std::uint64_t recheckBytes,
                                             std::chrono::duration<double> recheckInterval, FreeSpace freeSpace,
                                             std::shared_ptr<Clock> clock)
    : budget_(std::move(budget)),
      freeSpace_(std::move(freeSpace)),
      clock_(std::move(clock)),
      recheckBytes_(recheckBytes),
      recheckInterval_(recheckInterval) {}

std::uint64_t CacheBudgetController::largestWorkingFile() const {
    std::lock_guard guard(lock_);
    return largestFile_;
}

bool CacheBudgetController::noteWorkingFile(std::uint64_t size) {
    std::lock_guard guard(lock_);
    if (size <= largestFile_) return false;
    largestFile_ = size;
    return true;
}

bool CacheBudgetController::noteWritten(std::uint64_t bytes) {
    auto now = clock_->date();
    std::lock_guard guard(lock_);
    writtenSinceCheck_ = saturatingAdd(writtenSinceCheck_, bytes);
    if (writtenSinceCheck_ >= recheckBytes_) return true;
    // Before the first check this is always due.
    return !lastCheck_ || now - *lastCheck_ >= recheckInterval_;
}

std::uint64_t CacheBudgetController::normalLimit(std::uint64_t cachedNormal) {
    auto now = clock_->date();
    std::uint64_t largest;
    {
        // Restarted before the free space is read, so bytes noted during that read count towards
        // the next check.
        std::lock_guard guard(lock_);
        writtenSinceCheck_ = 0;
        lastCheck_ = now;
        largest = largestFile_;
    }
    std::optional<std::uint64_t> freeBytes = freeSpace_ ? freeSpace_() : std::nullopt;
    return budget_.normalLimit(freeBytes, cachedNormal, largest);
}

CacheBudgetController::FreeSpace CacheBudgetController::volumeFreeSpace(std::filesystem::path path) {
    return [path = std::move(path)]() -> std::optional<std::uint64_t> {
        struct statvfs info {};
        if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
        // Multiplied in 128 bits, since blocks times block size could wrap in 64 and report a huge
        // volume as nearly full.
        unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
        if (bytes > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(bytes);
    };
}

}  // namespace tarnu
