#pragma once

// The one on-disk chunk cache of the file-system program. Every reader of
// stored files and the pinning worker share it, in the container's
// Library/Caches/TarnuChunks, where the application measures and clears it.
//
// It is made on first use from the process-wide cache settings that the
// mount configuration leaves at each load; once made it keeps the budget and
// limits it was made with for the rest of the process.
//
// Safe from any thread. One lock guards the settings and the instance; it is
// held while the cache is first opened (so concurrent first callers get one
// instance) and never while calling into an existing cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FileSystemExtension/RangeLog.h"
#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Reader/DiskChunkCache.h"

namespace tarnu {

// What a load's mount configuration decides for the shared cache.
struct SharedCacheSettings {
    // The budget of the class of recent files; automatic by default.
    CacheBudget budget;
    // The limit of the index class in MiB.
    std::int64_t indexLimitMB = 512;
    // Where the cache's lines go; none until a load gives its range log.
    std::shared_ptr<RangeLog> log;
};

class SharedChunkCache {
  public:
    // Normal-class bytes written, and seconds, after which the budget is
    // computed again.
    static constexpr std::uint64_t recheckBytes = 268435456;  // 256 MiB
    static constexpr double recheckSeconds = 30;

    using ContainerLookup = std::function<std::optional<std::filesystem::path>()>;
    using FreeSpaceOf = std::function<CacheBudgetController::FreeSpace(const std::filesystem::path& folder)>;

    // The program's instance uses the shared container and the free space of
    // the volume that holds the cache folder.
    explicit SharedChunkCache(ContainerLookup container, FreeSpaceOf freeSpace = CacheBudgetController::volumeFreeSpace,
                              std::shared_ptr<Clock> clock = Clock::system());

    // The program's one instance.
    static SharedChunkCache& process();

    // Replaces the settings; a cache already open keeps its own. A negative
    // index limit throws std::invalid_argument and changes nothing.
    void setSettings(SharedCacheSettings settings);
    SharedCacheSettings settings() const;

    // The cache, opened on the first call that succeeds. Throws
    // std::system_error (ENOENT) without a container, and passes on the
    // cache's own opening errors; a failed call stores nothing, so the next
    // one tries again with the settings then current.
    std::shared_ptr<DiskChunkCache> cache();
    // The cache when it is open; never opens it.
    std::shared_ptr<DiskChunkCache> openedCache() const;

    // A byte source began reading a file of `size` bytes: the budget may make
    // room for it, and a changed limit is logged. Does nothing while no cache
    // is open.
    void noteWorkingFile(std::uint64_t size);

  private:
    const ContainerLookup container_;
    const FreeSpaceOf freeSpace_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex lock_;
    SharedCacheSettings settings_;           // guarded by lock_
    std::shared_ptr<DiskChunkCache> cache_;  // guarded by lock_
};

// The program's instance (SharedChunkCache::process()).
std::shared_ptr<DiskChunkCache> sharedChunkCache();
void setSharedCacheSettings(SharedCacheSettings settings);
SharedCacheSettings sharedCacheSettings();
void sharedCacheNoteWorkingFile(std::uint64_t size);

// "<normal limit> for recent files (<mode>), <index limit> index, <used> used",
// the mode "automatic", "forced by config" or "set in config".
std::string describeCache(const DiskChunkCache& cache, const CacheBudget& budget);
// Whole MiB as "<n> MB" below 1 GiB, else GiB with one decimal as "<x.y> GB".
std::string formatBytes(std::uint64_t bytes);

}  // namespace tarnu
