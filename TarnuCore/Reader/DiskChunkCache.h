#pragma once

// Chunks of stored objects kept on the local disk in their stored (encrypted)
// form, in three classes: normal and index each lose their least recently
// used chunks when over their byte limit, pinned chunks are never evicted.
//
// Layout inside the cache folder: the marker file ".tarnu-chunk-cache", the
// staging folder ".tmp" (emptied at every opening), and one folder per object
// named by the SHA-256 of its identifier holding one file per chunk, named
// "<index>.<class>". There is no index file: opening rebuilds the index from
// the chunk files, recency from their modification times.
//
// The cache deletes files it does not recognise, so it only ever opens a
// folder that is new, empty, or carries its marker; a folder holding anything
// else is refused untouched, so that a wrong container setting cannot empty
// someone's folder.
//
// Safe from any thread. The index lock is held for index updates only, never
// for a file system call: every read asks the index first, and on a busy disk
// even a rename can wait hundreds of milliseconds. Files move in and out of
// the cache's folders under a second lock, taken before the index lock and
// never while it is held, so that nothing places a file at a path between the
// index forgetting it and its file leaving. Chunk data is read and written
// outside both, and neither is held while calling the budget controller.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TarnuCore/Reader/CacheBudget.h"
#include "TarnuCore/Reader/ReaderTypes.h"

namespace tarnu {

class ChunkCacheError : public std::exception {
  public:
    enum class Case { foreignFolder };

    explicit ChunkCacheError(Case kind) : kind_(kind) {}
    Case kind() const { return kind_; }
    const char* what() const noexcept override;

  private:
    Case kind_;
};

class DiskChunkCache final : public ChunkCache {
  public:
    static constexpr const char* markerName = ".tarnu-chunk-cache";

    // Library/Caches/TarnuChunks inside the application-group container.
    static std::filesystem::path folderIn(const std::filesystem::path& container);
    // 64 lower-case hex digits of the SHA-256 of the identifier's text.
    static std::string folderName(const ObjectID& object);

    // Opens (and creates) the cache. Throws std::filesystem::filesystem_error
    // when the folder or its staging folder cannot be made, and
    // ChunkCacheError::foreignFolder when the folder holds anything but lacks
    // the marker.
    DiskChunkCache(std::filesystem::path directory, CacheLimits limits,
                   std::shared_ptr<CacheBudgetController> budget = nullptr);

    std::optional<Bytes> get(const ObjectID& object, std::uint64_t chunk) override;
    // Reads the chunk's file straight into the receiver's spaces, so that no
    // buffer of the whole stored chunk is made or filled.
    bool read(const ObjectID& object, std::uint64_t chunk, ChunkReceiver& receiver) override;
    // Not a use: leaves recency alone.
    bool contains(const ObjectID& object, std::uint64_t chunk) override;
    // A chunk larger than its class's limit is not kept, and any cached copy of
    // it (under any class) is dropped.
    void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) override;
    // The record goes in the chunk file's extended attribute `recordAttribute`,
    // set before the file takes its place, so that it comes and goes with the
    // file (moved with it between classes, removed with it). Where the file
    // system keeps no such attribute the chunk is kept without it, and its
    // small reads check it whole.
    void putRecorded(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass,
                     ByteView record) override;
    // Reads only the record and the range, telling the kernel of the range
    // first so that the two reads from the device run side by side. A file
    // without a record is left in place (the whole-chunk read serves it); one
    // shorter than the range is dropped.
    SegmentRead readSegments(const ObjectID& object, std::uint64_t chunk, HalfOpenRange<std::uint64_t> range,
                             Bytes& record, std::span<std::uint8_t> out) override;
    // Sets the attribute on the chunk's file as it is now.
    void keepRecord(const ObjectID& object, std::uint64_t chunk, ByteView record) override;
    static constexpr const char* recordAttribute = "user.tarnu.segments";
    // A longer attribute is not a record of ours.
    static constexpr std::size_t recordMost = 4096;
    // Records held in memory beside the index: about a kilobyte for each
    // cached megabyte, 8 GiB of 1 MiB chunks. Past it a small read reads the
    // record from its file.
    static constexpr std::size_t recordsKeptMost = 8 << 20;
    void reclassify(const ObjectID& object, std::span<const std::uint64_t> chunks, CacheClass to) override;
    void remove(const ObjectID& object) override;
    void remove(const ObjectID& object, std::uint64_t chunk) override;
    CacheUsage usage() const override;

    // Ends the cache's use of its folder, for an owner about to remove it or
    // shutting down: once this returns no write of the cache's is under way
    // and none starts, and every call answers as an empty cache that keeps
    // nothing. Fetches that outlive their readers therefore never write into
    // a folder that is gone. Safe to call more than once.
    void close();
    bool isClosed() const;

    CacheLimits currentLimits() const;
    void setNormalLimit(std::uint64_t limit);
    // Recomputes the normal limit from the budget (when there is one) and
    // answers the limit in force.
    std::uint64_t refreshBudget();
    void noteWorkingFile(std::uint64_t size);

    const std::shared_ptr<CacheBudgetController>& budget() const { return budget_; }
    const std::filesystem::path& directory() const { return directory_; }

  private:
    friend struct DiskChunkCacheProbe;  // tests

    struct Key {
        std::string object;
        std::uint64_t chunk = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::string>{}(key.object) ^
                   (std::hash<std::uint64_t>{}(key.chunk) * 0x9e3779b97f4a7c15ull);
        }
    };
    struct Entry {
        std::uint64_t size = 0;
        CacheClass cacheClass = CacheClass::normal;
        std::uint64_t lastUse = 0;  // clock of the last get, placement or scan
        std::uint64_t version = 0;  // clock of the last placement or move
        // The segment record its file carries, once put or read, while the
        // records kept fit `recordsKeptMost`: a small read then reads the
        // file's range alone. Checked by the reader like the file's own.
        std::shared_ptr<const Bytes> record;
    };

    std::filesystem::path fileURL(const std::string& folder, std::uint64_t chunk, CacheClass cacheClass) const;
    void openFolder();
    void rebuildIndex();
    std::filesystem::path stagingPath() const;
    void place(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass, ByteView record);
    void applyNormalLimitFromBudget();

    // Holds movesLock_ while it lives. Files the index let go of under lock_
    // are noted here; once lock_ is let go they leave their folders by a
    // rename into the staging folder, movesLock_ is let go, and only then
    // are they deleted: deleting a file can wait for the device (a file
    // system that discards freed blocks at once), and nothing need wait for
    // that. Declared before the index lock's guard, so it ends after it.
    class Moving {
      public:
        explicit Moving(DiskChunkCache& cache) : cache_(cache), guard_(cache.movesLock_) {}
        ~Moving();
        Moving(const Moving&) = delete;
        Moving& operator=(const Moving&) = delete;
        // A file in the cache's folders to take away.
        void doom(std::filesystem::path path) { doomed_.push_back(std::move(path)); }
        // A file already in the staging folder, to delete.
        void bury(std::filesystem::path path) { graves_.push_back(std::move(path)); }

      private:
        DiskChunkCache& cache_;
        std::unique_lock<std::mutex> guard_;
        std::vector<std::filesystem::path> doomed_;
        std::vector<std::filesystem::path> graves_;
    };

    // All of these need lock_ held.
    void evict(CacheClass cacheClass, Moving& moving);
    void forget(const Key& key);
    void discard(const Key& key, Moving& moving);
    // Finds the entry, counts it as used and hands its file to `readFile`; a
    // file that cannot be read (gone, short, refused) discards the entry,
    // unless it was replaced meanwhile, when it is looked up once more.
    // `seen`, when given, is shown the entry under lock_ before its file is read.
    bool readEntry(const ObjectID& object, std::uint64_t chunk,
                   const std::function<bool(const std::filesystem::path&)>& readFile,
                   const std::function<void(const Entry&)>& seen = {});
    // Keeps `record` with the entry of `key` if it is still at `version`
    // and the records kept have room.
    void holdRecord(const Key& key, std::uint64_t version, std::shared_ptr<const Bytes> record);
    void index(const Key& key, const Entry& entry);
    void touch(const Key& key, Entry& entry);
    std::uint64_t& total(CacheClass cacheClass) { return bytes_[static_cast<int>(cacheClass)]; }
    std::uint64_t limitOf(CacheClass cacheClass) const;

    const std::filesystem::path directory_;
    const std::filesystem::path tempDirectory_;
    const std::shared_ptr<CacheBudgetController> budget_;

    // Taken before lock_: see Moving.
    std::mutex movesLock_;
    mutable std::mutex lock_;
    // Everything below is guarded by lock_.
    CacheLimits limits_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    // Chunks held per object folder, so that dropping an object does not walk
    // the whole index.
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> objects_;
    // Recency order of the two limited classes, keyed by lastUse (unique), so
    // that eviction takes the oldest without sorting and a use is O(log n).
    std::map<std::uint64_t, const Key*> order_[2];  // points into entries_ (nodes are stable)
    std::uint64_t bytes_[3] = {0, 0, 0};
    std::size_t recordBytes_ = 0;  // of the records entries hold
    std::uint64_t clock_ = 0;
    bool closed_ = false;
    // Writes between their check of closed_ and their end; close waits for 0.
    int writing_ = 0;
    std::condition_variable writesDone_;
};

}  // namespace tarnu
