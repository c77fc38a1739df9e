#pragma once

// The object reader: plaintext byte ranges of one stored, chunk-encrypted
// object, on demand, through the chunk cache.
//
// A read plans the chunks that cover it, takes what the cache holds (and can
// open), and asks the request engine for the rest. The engine coalesces
// consecutive missing chunks into ranged fetches of up to a run limit,
// never bridging a gap, and records each fetch in `inFlight` so that a chunk
// is transferred at most once at a time: every later read, prefetch or
// read-ahead that wants it joins the running fetch (promoting its limiter
// ticket to the best lane that asked). Fetches are independent tasks owned
// by no read; a read that stops waiting leaves them running to fill the
// cache. A read that cannot be stopped runs the first fetch it started on its
// own thread (others join it as any fetch) and leaves the cache write to a
// pool thread. Every fetch is admitted by the reader's FetchLimiter. Read-ahead
// fetches only what the cache lacks; the chunks of its window the cache
// holds are opened in the background into the recent plaintexts, so a file
// read a second time does not wait for one decryption after another.
//
// Ownership: a reader is always held by std::shared_ptr. A fetch task owns
// the reader (and through it the fetcher, the cache, the events sink and
// the limiter) until it ends, so closing a file or unmounting while fetches
// run never leaves a task with a dangling pointer; the reader goes when the
// last of them ends.
//
// Locking: one mutex guards `State`. It is never held across a fetch, a
// wait, a chunk-cache call or an events-sink call. Lock order: the reader's
// lock, then the limiter's, then the line-speed estimate's. The read
// activity clock, the chunk cache and the recent plaintexts take their own
// locks alone.
//
// The read contract: exactly the bytes from the offset to min(offset +
// length, size); fewer only at the end of the object.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "TarnuCore/ObjectStore/ReadActivity.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Reader/ChunkFetchTask.h"
#include "TarnuCore/Reader/FetchLimiter.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCore/Reader/MediaIndex.h"
#include "TarnuCore/Reader/ReaderConfig.h"
#include "TarnuCore/Reader/ReaderTypes.h"
#include "TarnuCore/Reader/RecentPlaintexts.h"
#include "TarnuCore/Reader/SharedBytes.h"

namespace tarnu {

class ObjectReaderError : public std::exception {
  public:
    enum class Case { unexpectedResponseLength, missingChunk };

    static ObjectReaderError unexpectedResponseLength(std::int64_t expected, std::int64_t got);
    static ObjectReaderError missingChunk(std::uint64_t chunk);

    Case kind() const { return kind_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t got() const { return got_; }
    std::uint64_t chunk() const { return chunk_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ObjectReaderError& other) const {
        return kind_ == other.kind_ && expected_ == other.expected_ && got_ == other.got_ && chunk_ == other.chunk_;
    }

  private:
    ObjectReaderError(Case kind, std::int64_t expected, std::int64_t got, std::uint64_t chunk);

    Case kind_;
    std::int64_t expected_;
    std::int64_t got_;
    std::uint64_t chunk_;
    std::string description_;
};

// Where a demand read falls among the reader's read-ahead streams.
struct StreamPlacement {
    int streamID = 0;
    int epoch = 0;
    // The read moved an existing stream's end forward.
    bool extended = false;
    bool isPlayhead = false;
    // The read started a new stream (a seek).
    bool isNewStream = false;
    // Demand fetches of this read may age into the interactive lane.
    bool agesDemand = false;
    std::vector<std::shared_ptr<FetchHandle>> dropped;
};

class ObjectReader : public std::enable_shared_from_this<ObjectReader> {
  public:
    using Now = std::function<Instant()>;
    // Sleeps on the reader's monotonic clock; a stop request cuts it short
    // (returning or throwing CancellationError are both fine).
    using Sleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;

    // The file-system extension passes the process-wide line speed and read
    // activity, the continuous clock, and its range log as the events sink
    // (which may be null). The plaintexts the reader keeps in memory count
    // against `recent` (the process's budget when null), the runs it fetched
    // and has yet to write to the cache against `backlog` (likewise).
    static std::shared_ptr<ObjectReader> make(ObjectDescriptor descriptor, std::shared_ptr<ChunkFetcher> fetcher,
                                              std::shared_ptr<ChunkCache> cache,
                                              std::shared_ptr<ReaderEventSink> events, ReaderConfig config,
                                              std::shared_ptr<LineSpeed> lineSpeed,
                                              std::shared_ptr<ReadActivity> activity, Now now, Sleep sleep = {},
                                              std::shared_ptr<RecentPlaintexts> recent = nullptr,
                                              std::shared_ptr<CacheWriteBacklog> backlog = nullptr);

    ~ObjectReader();
    ObjectReader(const ObjectReader&) = delete;
    ObjectReader& operator=(const ObjectReader&) = delete;

    const ObjectDescriptor& descriptor() const { return descriptor_; }
    const ReaderConfig& config() const { return config_; }
    ReaderStats stats() const;

    // The plaintext from `offset` up to min(offset + length, size); empty
    // when the length is not positive or the offset is at or past the end.
    // Safe from any number of threads at once. Throws ObjectReaderError,
    // TarnuCryptoError, the fetcher's error, or CancellationError (a fetch
    // dropped and not replaced, or `stop` requested while waiting: the
    // fetches the read started go on).
    Bytes read(std::uint64_t offset, std::int64_t length, std::stop_token stop = {});
    // The same read, answered with a slice of the chunk's plaintext when one
    // chunk covers it and with a slice of each when two do (the bytes are
    // copied once, by whoever takes them), else with bytes of its own.
    SharedBytes readShared(std::uint64_t offset, std::int64_t length, std::stop_token stop = {});
    // Whether every chunk of the range is open in memory now, so that a read
    // of it waits for neither the disk nor the network (it may still start
    // read-ahead, which returns at once). Another read may take a chunk away
    // before this one runs; the read then fetches it as usual.
    bool holdsInMemory(std::uint64_t offset, std::int64_t length) const;
    // Whether a read of the range is answered from memory or the disk cache
    // without waiting for the network: it is held in memory, or it is a small
    // read of one chunk the disk cache holds. As with holdsInMemory the
    // answer may be stale by the time the read runs.
    bool answersLocally(std::uint64_t offset, std::int64_t length) const;

    // A demand read no larger than this (and than an eighth of its chunk)
    // that seeks into a chunk the disk cache holds checks the whole chunk but decrypts only what it asks for,
    // and keeps nothing in memory: a random read pays one pass over the
    // chunk instead of a whole open. Reads that go on from there open the
    // chunk whole as before.
    static constexpr std::uint64_t partReadLimit = 256 << 10;

    // When a file is opened: fetches its head in the background, and for a
    // media file its tail and then its keyframe index. Returns at once.
    void prefetchForOpen();
    // The plaintext through the chunk cache like a demand read, but placed in
    // no stream, counted nowhere and starting no read-ahead: the read of the
    // open prefetch, the keyframe index and warming. Returns once the fetches
    // it waited for have also written the cache.
    Bytes readIndexed(std::uint64_t offset, std::int64_t length);
    // Builds the keyframe index once per reader, in the background.
    void startMediaIndex();

    // While an open media file is no larger than the fill limit, fetches its
    // missing chunks at the lowest priority whenever reads are quiet and
    // `allowed` says yes (it is asked before every run). One fill at a time.
    void startFill(std::function<bool()> allowed);
    void stopFill();

    // What warming did: nothing (`skipped`), how many bytes this reader
    // fetched meanwhile (whoever asked), and whether it built the index.
    struct Warmed {
        bool skipped = true;
        std::uint64_t fetchedBytes = 0;
        bool indexed = false;
        bool operator==(const Warmed&) const = default;
    };
    // For a media file a volume has just brought in: caches its first chunk,
    // builds its keyframe index and caches `headBytes` of video from the
    // first keyframe on, in pieces of `pieceBytes` (one piece when not
    // positive), each only once reads have been quiet for `quietSeconds`.
    // Blocks until done; `stop` ends it early. Never throws.
    Warmed warmForPlayback(std::uint64_t headBytes, std::int64_t pieceBytes, double quietSeconds,
                           std::stop_token stop = {});

    // When a file is closed: cancels every stream's queued read-ahead,
    // forgets the streams and lets go of the plaintexts kept in memory.
    // Running transfers, the cache and the media index stay.
    void dropQueuedReadAhead();

    // The run length and slot count read-ahead should use on the line as it
    // is measured now.
    // Before the line is measured, runs grow with the stream's read-ahead
    // `window` in chunks (0: no stream, one chunk at a time).
    static std::pair<int, int> readAheadShape(const ReaderConfig& config, std::uint64_t chunkSize,
                                              std::optional<double> bytesPerSecond, int window = 0);

  private:
    friend struct ObjectReaderProbe;  // tests

    using HandleRef = std::shared_ptr<FetchHandle>;
    using Lane = FetchLimiter::Lane;

    // How a request consults the chunk cache.
    enum class CacheUse {
        // Fetch every chunk not in flight without asking the cache.
        ignore,
        // A chunk the cache holds is neither fetched nor returned.
        skipCached,
        // A cached chunk is returned opened, or with why it did not open.
        useCached,
    };

    struct ChunkRequest {
        std::unordered_map<std::uint64_t, ChunkOutcome> cached;
        // Joined or started by this request.
        std::unordered_map<std::uint64_t, HandleRef> owners;
        // In creation order.
        std::vector<HandleRef> started;

        // Distinct owners this request did not start.
        std::int64_t joinedCount() const;
    };

    // A run of sequential reads, with the read-ahead kept ahead of it.
    struct Stream {
        int id = 0;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        int window = 0;
        std::optional<std::uint64_t> raEnd;
        std::uint64_t lastUse = 0;
        int epoch = 0;
        std::optional<Instant> lastAdvance;
        std::optional<Instant> lastTouch;
        // Its read rate over the latest half second or more, once known, and the
        // share of that time its reads took: a player reads slower than the
        // line and idles between reads, a copy is always inside one.
        Instant rateSince{};
        Instant startedAt{};
        std::uint64_t rateFrom = 0;
        double readSeconds = 0;
        std::optional<double> bytesPerSecond;
        double busyShare = 0;
    };

    // Every field is guarded by lock_.
    struct State {
        // The fetch delivering each chunk now.
        std::unordered_map<std::uint64_t, HandleRef> inFlight;
        // Chunks a demand read is taking from the cache or the line and
        // opening now; other reads of them wait for it (`gathered_`).
        std::set<std::uint64_t> gathering;
        int gatheringWaiters = 0;  // reads in that wait, for tests to see
        // Fetches ended so far: a request that sees it change knows the cache
        // may have gained chunks while it looked.
        std::uint64_t completions = 0;
        ReaderStats stats;
        // Read-ahead streams, the playhead and scrubbing.
        std::vector<Stream> streams;
        int nextStreamID = 0;
        std::uint64_t tick = 0;
        int peakWindow = 0;
        std::optional<std::string> pendingNote;
        // Media files: the movie's keyframes and movie box.
        std::optional<MediaIndex> mediaIndex;
        bool mediaIndexStarted = false;
        // The open prefetch has yet to decide on a media file's tail; read-
        // ahead waits meanwhile, so it cannot take the line from the tail.
        bool tailPending = false;
        // The latest read-ahead that waited so, planned once the tail is
        // decided: a player's next reads would otherwise each wait for a
        // fetch of their own.
        struct HeldReadAhead {
            int stream = 0;
            int epoch = 0;
            bool isPlayhead = false;
            std::uint64_t lastChunk = 0;
        };
        std::optional<HeldReadAhead> heldReadAhead;
        std::vector<Instant> recentSeeks;
        std::optional<Instant> lastScrubLog;
        // The running background fill: its cancellation.
        std::optional<std::stop_source> fill;
    };

    ObjectReader(ObjectDescriptor descriptor, std::shared_ptr<ChunkFetcher> fetcher, std::shared_ptr<ChunkCache> cache,
                 std::shared_ptr<ReaderEventSink> events, ReaderConfig config, std::shared_ptr<LineSpeed> lineSpeed,
                 std::shared_ptr<ReadActivity> activity, Now now, Sleep sleep, std::shared_ptr<RecentPlaintexts> recent,
                 std::shared_ptr<CacheWriteBacklog> backlog);

    // The request engine every fetching path of the reader goes through:
    // answers at once, never waits, never throws for a chunk.
    // `urgentOpen`: a read waits for the cached chunks (see openCached).
    // `launchStarted`: the new fetches go to the pool; otherwise the caller
    // runs or launches every one of `started`.
    ChunkRequest request(std::vector<std::uint64_t> chunks, FetchKind kind, std::optional<int> streamID,
                         CacheUse cacheUse, int maxRun, std::optional<Lane> lane, bool ages, bool urgentOpen = false,
                         bool launchStarted = true);
    // The plaintext of `chunk` from the fetch that owns it, replacing a fetch
    // dropped while queued by a fresh request (at most three times).
    PlaintextRef awaitChunk(std::uint64_t chunk, HandleRef owner, std::stop_token stop);
    std::pair<int, int> readAheadShape(int window = 0) const;
    // The plaintext of one stored chunk; throws TarnuCryptoError
    // (authenticationFailed, or badChunkLength for a plain object). `split`
    // for a read that waits: the decryption is shared with pool threads.
    PlaintextRef openChunk(ByteView stored, std::uint64_t index, bool split = false) const;
    // The chunk from the disk cache, opened while its file is read; nothing
    // for a miss (a copy of the wrong size is one), the opener's error for a
    // copy that does not open (the caller drops it). `split` as for
    // openChunk.
    std::optional<ChunkOutcome> openCached(std::uint64_t index, bool split) const;
    // The plaintext bytes [from, from + length) of the chunk in the disk
    // cache, the whole chunk's tag checked and only those bytes decrypted;
    // nothing for a miss, the error for a copy that does not open (the
    // caller drops it). With `record`, the copy is read into a buffer of the
    // reader's own, and once it opened its segment record is made from that
    // buffer and given to the cache.
    std::optional<std::variant<Bytes, std::exception_ptr>> openCachedPart(std::uint64_t index, std::uint64_t from,
                                                                          std::uint64_t length,
                                                                          bool record = false) const;
    // The same from the chunk's segment record: only the segments holding
    // those bytes are read, checked against the record and decrypted.
    // Nothing when the cache keeps no record of the chunk (`unrecorded` then
    // says whether it holds the chunk without one), or when the record or
    // the segments do not hold (the caller then checks the whole chunk,
    // which refuses a damaged copy).
    std::optional<Bytes> openCachedSegments(std::uint64_t index, std::uint64_t from, std::uint64_t length,
                                            bool& unrecorded) const;
    // With lock_ held: whether a demand read of `length` bytes of `chunk`
    // placed as `placement` opens only its part of the cached chunk.
    bool readsPart(std::uint64_t chunk, std::uint64_t length, const StreamPlacement& placement) const;
    void scheduleReadAhead(int stream, int epoch, const StreamPlacement& flags, std::uint64_t lastChunk);
    // Opens cached chunks of a read-ahead plan into the recent plaintexts in
    // the background, each chunk that no one else is taking or fetching.
    void openAhead(const std::vector<std::uint64_t>& chunks);
    // Stops fetches this reader started for itself that no other request has
    // joined, queued or running; a read that wants their chunks later fetches
    // them anew.
    void callOff(const std::vector<HandleRef>& handles);
    // After a seek: the keyframes from the one before the seek point on, when
    // the seek was the playhead's; whole keyframes on both sides, nearest
    // first, within the line-time budget.
    void jumpPreroll(std::uint64_t offset, int stream);
    void prefetchKeyframes(std::uint64_t offset, int stream);
    bool isMedia() const;
    // An independent task that keeps the reader alive until it ends; false
    // when no thread could take it (the work is skipped).
    bool runInBackground(std::function<void(ObjectReader&)> job);
    void buildMediaIndex();
    // readIndexed in pieces, each after a quiet wait; throws CancellationError
    // once `stop` is requested.
    Bytes quietRead(std::uint64_t offset, std::uint64_t length, std::int64_t pieceBytes, double quietSeconds,
                    std::stop_token stop);
    void runFill(const std::function<bool()>& allowed, std::stop_token stop);
    // With lock_ held: where the player is, so the fill starts there.
    std::uint64_t fillStartChunk() const;
    void reportFailure(std::uint64_t first, std::uint64_t last, std::exception_ptr error);

    // The body of a fetch task (ChunkFetchTask.cpp): runs the fetch and ends
    // its task; never throws. `waited`: on the thread of a read that waits
    // for it, which takes its chunks before the cache is written.
    void runFetch(const HandleRef& handle, bool waited);
    // The same, throwing what the task fails with.
    void fetchThrowing(const HandleRef& handle, bool waited);
    // Hands the tasks of new handles to the pool.
    void launch(const std::vector<HandleRef>& started);

    // With lock_ held.
    void join(const HandleRef& handle, Lane lane, bool ages, const FetchKind& kind);
    std::vector<HandleRef> cancelQueuedReadAhead(int stream, std::optional<ChunkIndexRange> keeping);
    void finish(FetchHandle& handle);
    void noteFetched(std::uint64_t chunks, std::uint64_t bytes);
    // Stream rules: placing a read, whether a stream plays, whether the user
    // scrubs, and the read-ahead plan.
    StreamPlacement placeRead(std::uint64_t offset, std::uint64_t end, std::uint64_t firstChunk,
                              std::uint64_t lastChunk);
    std::optional<int> playhead() const;
    // A media file's second playhead: the one of the playing streams outside
    // the first playhead's group (a second player of the file), if any.
    std::optional<int> secondPlayhead(int playheadID) const;
    // With lock_ held: for a media stream that plays slower than the line and
    // idles between its reads, the read-ahead window in chunks; nothing for a
    // stream that reads as fast as it is served (a copy, an export).
    std::optional<int> pacedWindow(const Stream& stream) const;
    // The chunks a paced stream's request carries: pacedRequestBytes, in
    // whole chunks, at least one.
    int pacedRequestChunks() const;
    // With the lock held: the run of a media stream's read-ahead while it
    // is not paced (nothing for other files), at most `run`.
    std::optional<int> rampRun(const Stream& stream, int run) const;
    // With the lock held: whether the stream is a media file's player that
    // started less than playerStartSeconds ago.
    bool isStarting(const Stream& stream) const;
    // With the lock held: calls off the stream's queued read-ahead beyond
    // `window` chunks after `lastChunk`.
    void dropBeyondPacedWindow(Stream& stream, std::uint64_t lastChunk, int window);
    bool inPlayheadGroup(const Stream& stream, int playheadID) const;
    bool isIndexChunk(std::uint64_t chunk) const;
    const Stream* findStream(int id) const;
    bool isPlaying(int stream) const;
    // Not while a stream older than the newest has read on since the latest
    // seek: the seeks were then several readers opening the file, not a
    // person dragging a slider.
    bool isScrubbing() const;
    std::pair<bool, int> scrubNoteDue();
    // `window` in place of the stream's own, for a paced stream.
    std::vector<std::uint64_t> planReadAhead(int stream, int epoch, std::uint64_t lastChunk,
                                             std::optional<int> window = std::nullopt);

    const ObjectDescriptor descriptor_;
    const ReaderConfig config_;
    const std::shared_ptr<ChunkFetcher> fetcher_;
    const std::shared_ptr<ChunkCache> cache_;
    const std::shared_ptr<ReaderEventSink> events_;
    const std::shared_ptr<LineSpeed> lineSpeed_;
    const Now now_;
    const Sleep sleep_;
    const std::shared_ptr<ReadActivity> activity_;
    const std::unique_ptr<FetchLimiter> limiter_;
    // Plaintexts opened lately, so the reads one chunk serves open it once;
    // this reader's are kept under `recentOwner_`.
    const std::shared_ptr<RecentPlaintexts> recent_;
    const std::uint64_t recentOwner_;
    // The fetched runs waiting for the cache's disk (the process's unless a
    // test gives its own).
    const std::shared_ptr<CacheWriteBacklog> backlog_;

    mutable std::mutex lock_;  // before the limiter's lock
    State state_;              // guarded by lock_
    // Told, under lock_, whenever chunks leave `State::gathering`.
    std::condition_variable_any gathered_;
};

}  // namespace tarnu
