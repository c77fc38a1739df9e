/*
 * Opens one disk chunk cache lazily and shares it across the process. Settings stored beforehand
 * shape the cache when cache() first succeeds, and later calls return that same instance. The free
 * functions for the cache, its settings and working files forward to the instance held by
 * process().
 */
#include "FileSystemExtension/SharedChunkCache.h"

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "TarnuCore/Platform/AppGroupContainer.h"

namespace tarnu {

namespace {

constexpr std::uint64_t mebibyte = 1048576;
constexpr std::uint64_t gibibyte = 1073741824;

}  // namespace

SharedChunkCache::SharedChunkCache(ContainerLookup container, FreeSpaceOf freeSpace, std::shared_ptr<Clock> clock)
    : container_(std::move(container)), freeSpace_(std::move(freeSpace)), clock_(std::move(clock)) {}

SharedChunkCache& SharedChunkCache::process() {
    static SharedChunkCache instance([] { return sharedContainerURL(); });
    return instance;
}

void SharedChunkCache::setSettings(SharedCacheSettings settings) {
    // Rejecting negatives here lets cache() cast the limit to unsigned without it turning into a
    // huge number.
    if (settings.indexLimitMB < 0) throw std::invalid_argument("the index limit of the chunk cache is negative");
    std::lock_guard guard(lock_);
    settings_ = std::move(settings);
}

SharedCacheSettings SharedChunkCache::settings() const {
    std::lock_guard guard(lock_);
    return settings_;
}

std::shared_ptr<DiskChunkCache> SharedChunkCache::cache() {
    std::lock_guard guard(lock_);
    if (cache_) return cache_;
    // The lookup and the opening run under lock_, which is not recursive, so the container and
    // free-space callbacks must not call back into this object.
    auto container = container_();
    if (!container) {
        throw std::system_error(ENOENT, std::generic_category(), "no application-group container for the chunk cache");
    }
    auto folder = DiskChunkCache::folderIn(*container);
    auto controller = std::make_shared<CacheBudgetController>(
        settings_.budget, recheckBytes, std::chrono::duration<double>(recheckSeconds), freeSpace_(folder), clock_);
    // A limit beyond what bytes can count is no limit at all.
    const auto indexMB = static_cast<std::uint64_t>(settings_.indexLimitMB);
    // The default 512 gives 536870912 bytes. Above 17592186044415 MiB the product would wrap round
    // to a small limit, so the maximum is used instead.
    const std::uint64_t indexLimit = indexMB > std::numeric_limits<std::uint64_t>::max() / mebibyte
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : indexMB * mebibyte;
    auto cache = std::make_shared<DiskChunkCache>(folder, CacheLimits{settings_.budget.autoMinimum, indexLimit},
                                                  std::move(controller));
    if (settings_.log) settings_.log->write("cache: " + describeCache(*cache, settings_.budget));
    // Stored last, so an exception from a step above leaves cache_ empty.
    cache_ = cache;
    return cache;
}

std::shared_ptr<DiskChunkCache> SharedChunkCache::openedCache() const {
    std::lock_guard guard(lock_);
    return cache_;
}

void SharedChunkCache::noteWorkingFile(std::uint64_t size) {
    std::shared_ptr<DiskChunkCache> cache;
    std::shared_ptr<RangeLog> log;
    {
        // The copied pointers keep the cache and the log alive once the lock is released, so the
        // budget work and logging block no other caller.
        std::lock_guard guard(lock_);
        cache = cache_;
        log = settings_.log;
    }
    if (!cache) return;
    const auto before = cache->currentLimits().normalLimit;
    cache->noteWorkingFile(size);
    const auto after = cache->currentLimits().normalLimit;
    if (after != before && log) {
        log->write(fmt::format("cache: budget {} -> {} for a {} file", formatBytes(before), formatBytes(after),
                               formatBytes(size)));
    }
}

std::shared_ptr<DiskChunkCache> sharedChunkCache() { return SharedChunkCache::process().cache(); }

void setSharedCacheSettings(SharedCacheSettings settings) {
    SharedChunkCache::process().setSettings(std::move(settings));
}

SharedCacheSettings sharedCacheSettings() { return SharedChunkCache::process().settings(); }

void sharedCacheNoteWorkingFile(std::uint64_t size) { SharedChunkCache::process().noteWorkingFile(size); }

std::string describeCache(const DiskChunkCache& cache, const CacheBudget& budget) {
    const auto limits = cache.currentLimits();
    const auto usage = cache.usage();
    // The forced flag counts only together with an explicitLimit; without one the mode is
    // "automatic" whatever the flag says.
    const char* mode = !budget.explicitLimit ? "automatic" : budget.forced ? "forced by config" : "set in config";
    return fmt::format("{} for recent files ({}), {} index, {} used", formatBytes(limits.normalLimit), mode,
                       formatBytes(limits.indexLimit), formatBytes(usage.total()));
}

std::string formatBytes(std::uint64_t bytes) {
    // Integer division drops the remainder: 1572864 bytes print as "1 MB" and anything under 1 MiB
    // as "0 MB". From 1 GiB on, 1610612736 bytes print as "1.5 GB".
    if (bytes < gibibyte) return fmt::format("{} MB", bytes / mebibyte);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(gibibyte));
}

}  // namespace tarnu
