#pragma once

// The values and interfaces every piece of the chunk read engine shares. The
// object reader reaches its collaborators only through ChunkFetcher,
// ChunkCache and ReaderEventSink; the values here have no identity and no
// locks and may be copied between threads freely.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

// The identity of one stored object inside the engine and its cache. Exact,
// case-sensitive text comparison.
struct ObjectID {
    std::string rawValue;

    ObjectID() = default;
    explicit ObjectID(std::string text) : rawValue(std::move(text)) {}

    const std::string& description() const { return rawValue; }
    bool operator==(const ObjectID&) const = default;
};

enum class CacheClass { normal, index, pinned };

inline constexpr std::array<CacheClass, 3> allCacheClasses{CacheClass::normal, CacheClass::index, CacheClass::pinned};

std::string_view rawValue(CacheClass cacheClass);
// Exactly "normal", "index" or "pinned"; nothing for any other text.
std::optional<CacheClass> cacheClassFromRaw(std::string_view text);

void to_json(nlohmann::json& json, CacheClass cacheClass);
void from_json(const nlohmann::json& json, CacheClass& cacheClass);

// Bytes held by the chunk cache, per class.
struct CacheUsage {
    std::uint64_t normal = 0;
    std::uint64_t index = 0;
    std::uint64_t pinned = 0;

    std::uint64_t total() const { return normal + index + pinned; }
    bool operator==(const CacheUsage&) const = default;
};

// Byte limits of the two limited classes; pinned chunks have none.
struct CacheLimits {
    std::uint64_t normalLimit = 0;
    std::uint64_t indexLimit = 0;

    bool operator==(const CacheLimits&) const = default;
};

// Counters of one object reader; the reader owns and increments them.
struct ReaderStats {
    std::int64_t cacheHits = 0;
    std::int64_t fetches = 0;
    std::int64_t fetchedChunks = 0;
    std::uint64_t fetchedBytes = 0;
    std::int64_t cancelledReadAheads = 0;
    std::int64_t seeks = 0;
    std::int64_t joinedInFlight = 0;

    bool operator==(const ReaderStats&) const = default;
};

// A half-open range [lower, upper) of byte offsets in a stored object.
using ByteRange = HalfOpenRange<std::uint64_t>;

// What the engine must know to read one stored object. Immutable.
struct ObjectDescriptor {
    ObjectDescriptor(ObjectID id, std::string name, ChunkLayout layout, std::optional<ChunkCipher> cipher)
        : id(std::move(id)), name(std::move(name)), layout(layout), cipher(std::move(cipher)) {}

    const ObjectID id;
    // Shown in diagnostic lines.
    const std::string name;
    const ChunkLayout layout;
    // Absent when the object is stored plain.
    const std::optional<ChunkCipher> cipher;

    // Where chunk `chunk` lies in the stored object: its sealed form when the
    // object is encrypted, the plain chunk cut at the object's end otherwise.
    // The index must be below the layout's chunk count (std::logic_error).
    ByteRange storedRange(std::uint64_t chunk) const;
};

// Fetches stored bytes of one object. Both calls block until the bytes of
// exactly the asked range arrive, and throw on failure (the cancellation error
// once the stop token is set). Safe to call from several threads at once.
class ChunkFetcher {
  public:
    virtual ~ChunkFetcher() = default;

    virtual Bytes fetch(ByteRange range, std::stop_token stop) = 0;
    // Urgent: a read is waiting for these bytes now, rather than a fetch ahead
    // of need. Fetchers that make no difference between the two need not
    // override this.
    virtual Bytes fetch(ByteRange range, bool urgent, std::stop_token stop) { return fetch(range, std::move(stop)); }

    // Told of the bytes received so far while a fetch runs, so that they can
    // be worked on before the last one is in: `received` is the first bytes
    // of the range, more at every call, and the same as the body the fetch
    // answers begins with. It is told only of an answer that is the range
    // asked for so far, on the thread that called fetch, and may be told of
    // nothing at all; the fetch may still fail afterwards. The view is valid
    // during the call.
    using Progress = std::function<void(ByteView received)>;
    // A fetcher that cannot tell needs not override this.
    virtual Bytes fetch(ByteRange range, bool urgent, std::stop_token stop, const Progress& progress) {
        return fetch(range, urgent, std::move(stop));
    }
    // The same, urgent, for a read that waits on this very thread for these
    // bytes and nothing else: the fetcher may keep the thread looking for
    // the body rather than sleeping between steps of progress.
    virtual Bytes fetchWaited(ByteRange range, std::stop_token stop, const Progress& progress) {
        return fetch(range, true, std::move(stop), progress);
    }
};

// Takes a cached chunk's stored bytes as they are read, in order, into
// memory of its own choosing, so that they can be worked on piece by piece
// (a chunk opened while its file is read) without a buffer of the whole
// stored chunk. Either call may throw, which ends the read.
class ChunkReceiver {
  public:
    virtual ~ChunkReceiver() = default;

    // Before any byte (again when a read starts over): the chunk's stored
    // size. Throws to refuse a chunk of that size.
    virtual void begin(std::uint64_t size) = 0;
    // Where the stored bytes from `offset` on go next: a non-empty span that
    // does not run past the chunk's stored size.
    virtual std::span<std::uint8_t> space(std::uint64_t offset) = 0;
    // The span space() last gave holds its bytes now, all of them.
    virtual void took(std::span<std::uint8_t> piece) = 0;

    // A receiver that works on the whole stored chunk at once says so: a
    // cache that can map its copy then hands it over after begin() in one
    // view, valid during the call, instead of copying it through space().
    // The view may change under the receiver (another process may write the
    // file), so it copies what it must be sure of before checking it.
    virtual bool takesWhole() const { return false; }
    virtual void whole(ByteView stored) { (void)stored; }
};

// The reader's store of stored-form chunks, keyed by object and chunk index.
// Nothing here throws; a cache may decline to keep a chunk without saying so.
class ChunkCache {
  public:
    virtual ~ChunkCache() = default;

    virtual std::optional<Bytes> get(const ObjectID& object, std::uint64_t chunk) = 0;
    // A use, as get() is: hands the cached chunk to `receiver`, its size
    // first, then its bytes from the first to the last. False for a miss;
    // what the receiver was given then is not the chunk and must not be
    // used. What the receiver throws passes through (the cache keeps the
    // copy: whether it is bad is the caller's to say). This one reads the
    // whole chunk with get() first; a cache that can hand it over as it
    // reads does so.
    virtual bool read(const ObjectID& object, std::uint64_t chunk, ChunkReceiver& receiver);
    virtual bool contains(const ObjectID& object, std::uint64_t chunk) = 0;
    virtual void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) = 0;
    // put() of a chunk that opened whole, with its segment record
    // (ChunkCipher::segmentRecord) kept beside the copy where the cache can
    // keep one; this one keeps the chunk alone. The record goes with the
    // copy: a later put of the chunk without one leaves it without.
    virtual void putRecorded(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass,
                             ByteView record) {
        (void)record;
        put(object, chunk, data, cacheClass);
    }
    // What readSegments() found.
    enum class SegmentRead {
        miss,        // no such chunk, or its range could not be read
        unrecorded,  // the chunk is held without a record
        read,
    };
    // A use, as get() is: the segment record kept with the cached chunk into
    // `record`, and its stored bytes [range.lower, range.upper) into `out`
    // (range.count() bytes), from one look at the copy. Unless it answers
    // `read`, what `record` and `out` hold means nothing. Whether the bytes
    // match the record is the caller's to check. This one keeps no records.
    virtual SegmentRead readSegments(const ObjectID& object, std::uint64_t chunk, HalfOpenRange<std::uint64_t> range,
                                     Bytes& record, std::span<std::uint8_t> out) {
        (void)object, (void)chunk, (void)range, (void)record, (void)out;
        return contains(object, chunk) ? SegmentRead::unrecorded : SegmentRead::miss;
    }
    // Gives the cached copy of a chunk that was just read from the cache and
    // opened whole the record made from those bytes, where the cache can
    // keep one. Should the copy have been replaced meanwhile, the record no
    // longer matches it and its reads check it whole. This one keeps none.
    virtual void keepRecord(const ObjectID& object, std::uint64_t chunk, ByteView record) {
        (void)object, (void)chunk, (void)record;
    }
    virtual void reclassify(const ObjectID& object, std::span<const std::uint64_t> chunks, CacheClass to) = 0;
    virtual void remove(const ObjectID& object) = 0;
    virtual void remove(const ObjectID& object, std::uint64_t chunk) = 0;
    virtual CacheUsage usage() const = 0;
};

// Receives what one object reader does, for diagnostics. Chunk indexes are
// inclusive. Implementations must not throw.
class ReaderEventSink {
  public:
    virtual ~ReaderEventSink() = default;

    virtual void didFetch(const ObjectID& object, std::uint64_t first, std::uint64_t last, std::int64_t bytes,
                          bool readAhead, double ms) = 0;
    virtual void didFail(const ObjectID& object, std::uint64_t first, std::uint64_t last, std::exception_ptr error) = 0;
    // A fetch was admitted: the lane it was admitted in (FetchLimiter::Lane
    // as its number) and how long it queued, so a trace can tell which lane
    // a late chunk waited in.
    virtual void didAdmit(const ObjectID& object, std::uint64_t first, std::uint64_t last, int lane, double queuedMs) {}
    virtual void note(const ObjectID& object, const std::string& line) {}
};

}  // namespace tarnu

template <>
struct std::hash<tarnu::ObjectID> {
    std::size_t operator()(const tarnu::ObjectID& id) const noexcept { return std::hash<std::string>{}(id.rawValue); }
};
