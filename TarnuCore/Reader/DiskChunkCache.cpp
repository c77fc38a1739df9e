#include "TarnuCore/Reader/DiskChunkCache.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "TarnuCore/Net/BodyBuffers.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/UUID.h"

namespace fs = std::filesystem;

namespace tarnu {

namespace {

constexpr const char* stagingName = ".tmp";

bool isLimited(CacheClass cacheClass) { return cacheClass != CacheClass::pinned; }

// A file's modification time marks its last use: recency is rebuilt from it
// when the cache opens, and the index keeps it in memory until then. A mark
// younger than this is left as it is, sparing a read of a chunk used a
// moment ago a call that changes nothing that order would show.
constexpr std::int64_t markedRecentlySeconds = 60;

// Marks the file open at `fd`, whose status is `info`, as used now.
void markUsed(int fd, const struct stat& info) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && info.st_mtim.tv_sec <= now.tv_sec &&
        now.tv_sec - info.st_mtim.tv_sec < markedRecentlySeconds)
        return;
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::futimens(fd, times);
}

// Reads a whole file; nothing on any failure. On success the file's
// modification time becomes now (markUsed).
std::optional<Bytes> readChunkFile(const fs::path& path) {
    // O_NONBLOCK: the open of a FIFO left in the cache returns at once, and
    // the check below refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Chunks are large: their buffer comes from the bodies kept for reuse,
    // so that reading one does not fault in fresh pages.
    Bytes data = bodyBuffer(static_cast<std::size_t>(info.st_size));
    data.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != data.size()) {
        ::close(fd);
        return std::nullopt;
    }
    markUsed(fd, info);
    ::close(fd);
    return data;
}

// Reads the file at `path` into the receiver's spaces, in order; false when
// it is not there, not a regular file, or could not be read whole. On
// success the file is marked as used (markUsed).
bool readChunkPieces(const fs::path& path, ChunkReceiver& receiver) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    receiver.begin(size);
    // Mapped, a chunk is read where the page cache holds it: copying it out
    // costs more than checking its tag does. The cache replaces its files by
    // renaming and removes them by unlinking, so a mapping stays whole while
    // it is used. Not populated: the receiver's first touches fault the pages
    // in sixteen at a time, where MAP_POPULATE walks them one by one, which
    // cost a 4 KiB read of a 1 MiB chunk a third of its time.
    if (receiver.takesWhole() && size > 0) {
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (mapped != MAP_FAILED) {
            struct Unmap {
                void* at;
                std::size_t size;
                ~Unmap() { ::munmap(at, size); }
            } unmap{mapped, static_cast<std::size_t>(size)};
            receiver.whole(ByteView(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(size)));
            markUsed(fd.get(), info);
            return true;
        }
    }
    for (std::uint64_t offset = 0; offset < size;) {
        const std::span<std::uint8_t> piece = receiver.space(offset);
        if (piece.empty() || piece.size() > size - offset)
            throw std::logic_error("a receiver's space lies within the chunk");
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::read(fd.get(), piece.data() + done, piece.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        receiver.took(piece);
        offset += piece.size();
    }
    markUsed(fd.get(), info);
    return true;
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Chunk files are written and read through the page cache, so that a chunk
// read again soon after it was fetched, and a file read a second time, come
// from memory rather than from the device. The cost is the page cache itself:
// every cached chunk occupies up to its size in the kernel's page cache until
// the kernel reclaims it (clean pages, reclaimed before anything a process
// holds, and charged to this program's memory group, not to its resident
// size), and a write pays for fresh page-cache pages and their writeback.
// The cache used to write past the page cache with direct I/O, because on a
// virtual machine whose fresh pages are slow to hand out a buffered write of a
// 4 MiB chunk cost more processor time than decrypting it; a chunk read back
// then always came from the device, and on such a disk more slowly than from
// the network.
//
// A record, when given, is set as the file's attribute; a file system that
// keeps none (or not one this large) leaves the file without it.
bool writeNewFile(const fs::path& path, ByteView data, ByteView record = {}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data.data(), data.size());
    if (ok && !record.empty()) ::fsetxattr(fd, DiskChunkCache::recordAttribute, record.data(), record.size(), 0);
    if (::close(fd) != 0) ok = false;
    return ok;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

void removeTreeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);  // does not follow symbolic links
}

// A move that fails when the destination exists.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing
    // destination just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// "<decimal>.<class>": exactly two non-empty parts around dots; the number
// fits in 64 bits and may carry a leading "+".
std::optional<std::pair<std::uint64_t, CacheClass>> parseChunkName(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        if (dot > start) parts.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    if (parts.size() != 2) return std::nullopt;
    std::string_view digits = parts[0];
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t chunk = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), chunk);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto cacheClass = cacheClassFromRaw(parts[1]);
    if (!cacheClass) return std::nullopt;
    return std::pair{chunk, *cacheClass};
}

}  // namespace

const char* ChunkCacheError::what() const noexcept {
    switch (kind_) {
        case Case::foreignFolder:
            return "The chunk cache folder holds files that are not the cache's, so it was left untouched.";
    }
    return "chunk cache error";
}

fs::path DiskChunkCache::folderIn(const fs::path& container) {
    return container / "Library" / "Caches" / "TarnuChunks";
}

std::string DiskChunkCache::folderName(const ObjectID& object) { return hexLower(sha256(asBytes(object.rawValue))); }

DiskChunkCache::DiskChunkCache(fs::path directory, CacheLimits limits, std::shared_ptr<CacheBudgetController> budget)
    : directory_(std::move(directory)),
      tempDirectory_(directory_ / stagingName),
      budget_(std::move(budget)),
      limits_(limits) {
    openFolder();
    rebuildIndex();
    if (budget_) {
        std::uint64_t limit = budget_->normalLimit(usage().normal);
        std::lock_guard guard(lock_);
        limits_.normalLimit = limit;
    }
    Moving moving(*this);
    std::lock_guard guard(lock_);
    evict(CacheClass::normal, moving);
    evict(CacheClass::index, moving);
}

void DiskChunkCache::openFolder() {
    fs::create_directories(directory_);
    fs::path marker = directory_ / markerName;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(marker, error))) {
        if (!fs::is_empty(directory_)) throw ChunkCacheError(ChunkCacheError::Case::foreignFolder);
        if (!writeNewFile(marker, {}) && !fs::exists(fs::symlink_status(marker, error)))
            throw fs::filesystem_error("cannot mark the chunk cache folder", marker,
                                       std::make_error_code(std::errc::io_error));
    }
    removeTreeQuietly(tempDirectory_);
    fs::create_directory(tempDirectory_);
}

void DiskChunkCache::rebuildIndex() {
    struct Found {
        Key key;
        CacheClass cacheClass;
        std::uint64_t size;
        timespec mtime;
        fs::path url;
    };
    auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    std::unordered_map<Key, Found, KeyHash> found;
    std::error_code error;
    for (fs::directory_iterator items(directory_, error), end; !error && items != end; items.increment(error)) {
        const fs::path item = items->path();
        std::string itemName = item.filename().string();
        if (itemName == stagingName || itemName == markerName) continue;
        // Only real folders are looked into; anything else at the top level,
        // symbolic links included, is left alone.
        std::error_code statusError;
        if (!items->is_directory(statusError) || items->is_symlink(statusError)) continue;
        std::error_code childError;
        for (fs::directory_iterator children(item, childError), childEnd; !childError && children != childEnd;
             children.increment(childError)) {
            const fs::path child = children->path();
            auto parsed = parseChunkName(child.filename().string());
            struct stat info {};
            bool readable = ::lstat(child.c_str(), &info) == 0;
            if (!parsed || !readable || !S_ISREG(info.st_mode)) {
                removeTreeQuietly(child);
                continue;
            }
            Found candidate{Key{itemName, parsed->first}, parsed->second, static_cast<std::uint64_t>(info.st_size),
                            info.st_mtim, child};
            auto [at, inserted] = found.try_emplace(candidate.key, candidate);
            if (inserted) continue;
            if (later(candidate.mtime, at->second.mtime)) {
                removeQuietly(at->second.url);
                at->second = std::move(candidate);
            } else {
                removeQuietly(candidate.url);
            }
        }
        std::error_code emptyError;
        if (fs::is_empty(item, emptyError) && !emptyError) removeQuietly(item);
    }

    std::vector<Found*> ordered;
    ordered.reserve(found.size());
    for (auto& [key, f] : found) ordered.push_back(&f);
    std::sort(ordered.begin(), ordered.end(),
              [&](const Found* a, const Found* b) { return later(b->mtime, a->mtime); });

    std::lock_guard guard(lock_);
    for (Found* f : ordered) {
        // A name such as "+7.normal" or "007.normal" is accepted, but the cache
        // addresses chunks by their plain name only: move it there, or the
        // file would be counted yet never reachable.
        fs::path canonical = fileURL(f->key.object, f->key.chunk, f->cacheClass);
        if (f->url != canonical && ::rename(f->url.c_str(), canonical.c_str()) != 0) {
            removeQuietly(f->url);
            continue;
        }
        clock_ += 1;
        index(f->key, Entry{f->size, f->cacheClass, clock_, clock_});
    }
}

fs::path DiskChunkCache::fileURL(const std::string& folder, std::uint64_t chunk, CacheClass cacheClass) const {
    std::string name = std::to_string(chunk);
    name += '.';
    name += rawValue(cacheClass);
    return directory_ / folder / name;
}

fs::path DiskChunkCache::stagingPath() const { return tempDirectory_ / UUID::random().lowercased(); }

std::uint64_t DiskChunkCache::limitOf(CacheClass cacheClass) const {
    return cacheClass == CacheClass::normal ? limits_.normalLimit : limits_.indexLimit;
}

void DiskChunkCache::index(const Key& key, const Entry& given) {
    Entry entry = given;
    if (entry.record) {
        if (recordBytes_ + entry.record->size() > recordsKeptMost)
            entry.record.reset();
        else
            recordBytes_ += entry.record->size();
    }
    auto [at, inserted] = entries_.insert_or_assign(key, std::move(entry));
    objects_[key.object].insert(key.chunk);
    if (isLimited(entry.cacheClass)) order_[static_cast<int>(entry.cacheClass)].emplace(entry.lastUse, &at->first);
    total(entry.cacheClass) += entry.size;
}

void DiskChunkCache::forget(const Key& key) {
    auto at = entries_.find(key);
    if (at == entries_.end()) return;
    const Entry& entry = at->second;
    if (isLimited(entry.cacheClass)) order_[static_cast<int>(entry.cacheClass)].erase(entry.lastUse);
    total(entry.cacheClass) -= entry.size;
    if (entry.record) recordBytes_ -= entry.record->size();
    if (auto object = objects_.find(key.object); object != objects_.end()) {
        object->second.erase(key.chunk);
        if (object->second.empty()) objects_.erase(object);
    }
    entries_.erase(at);
}

void DiskChunkCache::discard(const Key& key, Moving& moving) {
    auto at = entries_.find(key);
    if (at == entries_.end()) return;
    moving.doom(fileURL(key.object, key.chunk, at->second.cacheClass));
    forget(key);
}

DiskChunkCache::Moving::~Moving() {
    for (const auto& path : doomed_) {
        fs::path grave = cache_.stagingPath();
        if (::rename(path.c_str(), grave.c_str()) == 0)
            graves_.push_back(std::move(grave));
        else if (errno != ENOENT)
            removeTreeQuietly(path);
    }
    guard_.unlock();
    for (const auto& grave : graves_) removeTreeQuietly(grave);
}

void DiskChunkCache::touch(const Key& key, Entry& entry) {
    clock_ += 1;
    if (isLimited(entry.cacheClass)) {
        auto& order = order_[static_cast<int>(entry.cacheClass)];
        auto node = order.extract(entry.lastUse);
        node.key() = clock_;
        order.insert(std::move(node));
    }
    entry.lastUse = clock_;
}

void DiskChunkCache::evict(CacheClass cacheClass, Moving& moving) {
    if (!isLimited(cacheClass)) return;
    std::uint64_t limit = limitOf(cacheClass);
    auto& order = order_[static_cast<int>(cacheClass)];
    while (total(cacheClass) > limit && !order.empty()) {
        Key key = *order.begin()->second;
        discard(key, moving);
    }
}

bool DiskChunkCache::readEntry(const ObjectID& object, std::uint64_t chunk,
                               const std::function<bool(const fs::path&)>& readFile,
                               const std::function<void(const Entry&)>& seen) {
    Key key{folderName(object), chunk};
    for (bool retried = false;; retried = true) {
        fs::path path;
        std::uint64_t version;
        {
            std::lock_guard guard(lock_);
            if (closed_) return false;
            auto at = entries_.find(key);
            if (at == entries_.end()) return false;
            touch(key, at->second);
            path = fileURL(key.object, chunk, at->second.cacheClass);
            version = at->second.version;
            if (seen) seen(at->second);
        }
        if (readFile(path)) return true;
        Moving moving(*this);
        std::lock_guard guard(lock_);
        auto at = entries_.find(key);
        if (at == entries_.end()) return false;
        if (at->second.version != version) {
            // Replaced or moved while we read: look once more (a receiver
            // starts over).
            if (retried) return false;
            continue;
        }
        discard(key, moving);
        return false;
    }
}

std::optional<Bytes> DiskChunkCache::get(const ObjectID& object, std::uint64_t chunk) {
    std::optional<Bytes> data;
    readEntry(object, chunk, [&](const fs::path& path) {
        data = readChunkFile(path);
        return data.has_value();
    });
    return data;
}

bool DiskChunkCache::read(const ObjectID& object, std::uint64_t chunk, ChunkReceiver& receiver) {
    return readEntry(object, chunk, [&](const fs::path& path) { return readChunkPieces(path, receiver); });
}

bool DiskChunkCache::contains(const ObjectID& object, std::uint64_t chunk) {
    Key key{folderName(object), chunk};
    fs::path path;
    std::uint64_t version;
    {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        auto at = entries_.find(key);
        if (at == entries_.end()) return false;
        path = fileURL(key.object, chunk, at->second.cacheClass);
        version = at->second.version;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    Moving moving(*this);
    std::lock_guard guard(lock_);
    auto at = entries_.find(key);
    if (at != entries_.end() && at->second.version == version) discard(key, moving);
    return false;
}

void DiskChunkCache::put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) {
    place(object, chunk, data, cacheClass, {});
}

void DiskChunkCache::putRecorded(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass,
                                 ByteView record) {
    place(object, chunk, data, cacheClass, record);
}

ChunkCache::SegmentRead DiskChunkCache::readSegments(const ObjectID& object, std::uint64_t chunk,
                                                     HalfOpenRange<std::uint64_t> range, Bytes& record,
                                                     std::span<std::uint8_t> out) {
    if (out.size() != range.count()) throw std::logic_error("a segment read's buffer is its range's size");
    SegmentRead found = SegmentRead::miss;
    std::shared_ptr<const Bytes> kept;
    std::uint64_t version = 0;
    std::shared_ptr<const Bytes> read;
    readEntry(
        object, chunk,
        [&](const fs::path& path) {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (!fd) return false;
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
            if (range.upper > static_cast<std::uint64_t>(info.st_size)) return false;
            if (kept) {
                record.assign(kept->begin(), kept->end());
            } else {
                // The range's read from the device starts now, beside the record's.
                ::posix_fadvise(fd.get(), static_cast<off_t>(range.lower), static_cast<off_t>(range.count()),
                                POSIX_FADV_WILLNEED);
                record.resize(recordMost);
                const ssize_t got = ::fgetxattr(fd.get(), recordAttribute, record.data(), record.size());
                if (got <= 0) {
                    record.clear();
                    found = SegmentRead::unrecorded;
                    return true;  // not damaged
                }
                record.resize(static_cast<std::size_t>(got));
                read = std::make_shared<const Bytes>(record);
            }
            std::size_t done = 0;
            while (done < out.size()) {
                const ssize_t n =
                    ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(range.lower + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            markUsed(fd.get(), info);
            found = SegmentRead::read;
            return true;
        },
        [&](const Entry& entry) {
            kept = entry.record;
            version = entry.version;
        });
    if (read) holdRecord(Key{folderName(object), chunk}, version, std::move(read));
    return found;
}

void DiskChunkCache::keepRecord(const ObjectID& object, std::uint64_t chunk, ByteView record) {
    if (record.empty() || record.size() > recordMost) return;
    Key key{folderName(object), chunk};
    fs::path path;
    std::uint64_t version = 0;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        auto at = entries_.find(key);
        if (at == entries_.end()) return;
        path = fileURL(key.object, chunk, at->second.cacheClass);
        version = at->second.version;
    }
    if (::lsetxattr(path.c_str(), recordAttribute, record.data(), record.size(), 0) != 0) return;
    holdRecord(key, version, std::make_shared<const Bytes>(record.begin(), record.end()));
}

void DiskChunkCache::holdRecord(const Key& key, std::uint64_t version, std::shared_ptr<const Bytes> record) {
    std::lock_guard guard(lock_);
    auto at = entries_.find(key);
    if (at == entries_.end() || at->second.version != version || at->second.record) return;
    if (recordBytes_ + record->size() > recordsKeptMost) return;
    recordBytes_ += record->size();
    at->second.record = std::move(record);
}

void DiskChunkCache::place(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass,
                           ByteView record) {
    Key key{folderName(object), chunk};
    const std::uint64_t size = data.size();
    bool tooLarge;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        tooLarge = isLimited(cacheClass) && limitOf(cacheClass) < size;
        if (!tooLarge) writing_ += 1;
    }
    if (tooLarge) {
        remove(object, chunk);
        return;
    }
    // From here on close() waits for this write to end.
    struct Writing {
        DiskChunkCache& cache;
        ~Writing() {
            {
                std::lock_guard guard(cache.lock_);
                cache.writing_ -= 1;
            }
            cache.writesDone_.notify_all();
        }
    } writing{*this};
    fs::path staged = stagingPath();
    if (!writeNewFile(staged, data, record)) {
        removeQuietly(staged);
        return;
    }
    {
        // Nothing else moves files until this ends, so the index, which only
        // a mover changes, cannot meanwhile place or take a file at the target.
        Moving moving(*this);
        {
            std::lock_guard guard(lock_);
            if (closed_) {
                moving.bury(staged);
                return;
            }
        }
        std::error_code error;
        fs::create_directories(directory_ / key.object, error);
        fs::path target = fileURL(key.object, chunk, cacheClass);
        if (error || ::rename(staged.c_str(), target.c_str()) != 0) {
            moving.bury(staged);
            return;
        }
        std::lock_guard guard(lock_);
        if (closed_) {
            moving.doom(target);
            return;
        }
        if (auto at = entries_.find(key); at != entries_.end()) {
            if (at->second.cacheClass != cacheClass) moving.doom(fileURL(key.object, chunk, at->second.cacheClass));
            forget(key);
        }
        clock_ += 1;
        index(key, Entry{size, cacheClass, clock_, clock_,
                         record.empty() ? nullptr : std::make_shared<const Bytes>(record.begin(), record.end())});
        evict(cacheClass, moving);
    }
    // With no lock held: the controller takes its own, and a new limit moves files.
    if (cacheClass == CacheClass::normal && budget_ && budget_->noteWritten(size)) applyNormalLimitFromBudget();
}

void DiskChunkCache::reclassify(const ObjectID& object, std::span<const std::uint64_t> chunks, CacheClass to) {
    std::string folder = folderName(object);
    Moving moving(*this);
    struct Move {
        std::uint64_t chunk;
        CacheClass from;
        bool moved = false;
    };
    std::vector<Move> moves;
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        for (std::uint64_t chunk : chunks) {
            Key key{folder, chunk};
            auto at = entries_.find(key);
            if (at == entries_.end() || at->second.cacheClass == to) continue;
            if (isLimited(to) && limitOf(to) < at->second.size) {
                discard(key, moving);
                continue;
            }
            moves.push_back({chunk, at->second.cacheClass});
        }
    }
    // A read that finds a file gone meanwhile asks again after this ends,
    // and sees the new version.
    for (auto& move : moves)
        move.moved = moveNoReplace(fileURL(folder, move.chunk, move.from), fileURL(folder, move.chunk, to));
    std::lock_guard guard(lock_);
    for (const auto& move : moves) {
        Key key{folder, move.chunk};
        if (move.moved && closed_) {
            moving.doom(fileURL(folder, move.chunk, to));
            continue;
        }
        auto at = entries_.find(key);
        if (at == entries_.end()) continue;
        if (!move.moved) {
            discard(key, moving);
            continue;
        }
        // Read now: a use meanwhile moved the entry's recency.
        const Entry entry = at->second;
        forget(key);
        clock_ += 1;
        // Recency is kept across classes; only the version records the move.
        index(key, Entry{entry.size, to, entry.lastUse, clock_, entry.record});
    }
    evict(to, moving);
}

void DiskChunkCache::remove(const ObjectID& object) {
    std::string folder = folderName(object);
    Moving moving(*this);
    std::lock_guard guard(lock_);
    if (closed_) return;
    if (auto at = objects_.find(folder); at != objects_.end()) {
        std::vector<std::uint64_t> chunks(at->second.begin(), at->second.end());
        for (auto chunk : chunks) forget(Key{folder, chunk});
    }
    moving.doom(directory_ / folder);
}

void DiskChunkCache::remove(const ObjectID& object, std::uint64_t chunk) {
    Key key{folderName(object), chunk};
    Moving moving(*this);
    std::lock_guard guard(lock_);
    if (closed_) return;
    discard(key, moving);
}

void DiskChunkCache::close() {
    std::unique_lock guard(lock_);
    closed_ = true;
    writesDone_.wait(guard, [&] { return writing_ == 0; });
}

bool DiskChunkCache::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

CacheUsage DiskChunkCache::usage() const {
    std::lock_guard guard(lock_);
    return CacheUsage{bytes_[0], bytes_[1], bytes_[2]};
}

CacheLimits DiskChunkCache::currentLimits() const {
    std::lock_guard guard(lock_);
    return limits_;
}

void DiskChunkCache::setNormalLimit(std::uint64_t limit) {
    Moving moving(*this);
    std::lock_guard guard(lock_);
    limits_.normalLimit = limit;
    evict(CacheClass::normal, moving);
}

void DiskChunkCache::applyNormalLimitFromBudget() {
    // The controller reads the file system and takes its own lock: ask it
    // first, then apply the answer under ours.
    std::uint64_t limit = budget_->normalLimit(usage().normal);
    setNormalLimit(limit);
}

std::uint64_t DiskChunkCache::refreshBudget() {
    if (!budget_) return currentLimits().normalLimit;
    std::uint64_t limit = budget_->normalLimit(usage().normal);
    setNormalLimit(limit);
    return limit;
}

void DiskChunkCache::noteWorkingFile(std::uint64_t size) {
    if (budget_ && budget_->noteWorkingFile(size)) refreshBudget();
}

}  // namespace tarnu
