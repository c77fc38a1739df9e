/*
 * Lets a test stop the reader at a known point, look inside it and let it go on. The fixture seals
 * a repeatable plaintext, gives the ciphertext to the fetcher and builds readers over the shared
 * fetcher, cache, sink and clock. A typical test sets a hold, starts a read on another thread,
 * waits for the request to arrive, inspects the state through the probe and then releases. Cache
 * checks come after the in-flight fetches have drained, because a read can return before its
 * chunks are written.
 */
#pragma once

// Scripted collaborators of the object reader for its tests: a fetcher over
// an in-memory stored object that records every request and can hold them,
// a chunk cache in memory, an events sink that records lines, and a probe
// into the reader's engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ObjectReader.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Reaches the reader's request engine and state, as its other parts do.
struct ObjectReaderProbe {
    using HandleRef = std::shared_ptr<FetchHandle>;

    // Returns just the handles of fetches this request started, which a test can pass on to
    // callOff. Unlike the state accessors below, it calls the reader without taking lock_ first.
    static std::vector<HandleRef> requestReadAhead(ObjectReader& reader, std::vector<std::uint64_t> chunks, int stream,
                                                   int maxRun) {
        return reader
            .request(std::move(chunks), FetchKind::readAhead(), stream, ObjectReader::CacheUse::skipCached, maxRun,
                     std::nullopt, false)
            .started;
    }
    static std::vector<HandleRef> cancelQueuedReadAhead(ObjectReader& reader, int stream,
                                                        std::optional<ChunkIndexRange> keeping) {
        std::lock_guard guard(reader.lock_);
        return reader.cancelQueuedReadAhead(stream, keeping);
    }
    // Sets nothing but the id and leaves the other fields at their defaults. It does not look for
    // an existing stream, so a repeated id adds another entry.
    static void addStream(ObjectReader& reader, int id) {
        std::lock_guard guard(reader.lock_);
        ObjectReader::Stream stream;
        stream.id = id;
        reader.state_.streams.push_back(stream);
    }
    // Hands out a reference without taking lock_; use it only while the reader is alive.
    static FetchLimiter& limiter(ObjectReader& reader) { return *reader.limiter_; }
    // Counts chunks, not fetches: a running fetch of two chunks has two entries in the map.
    static std::size_t inFlight(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.inFlight.size();
    }
    // How many hold the fetch delivering `chunk` (0 when none does): a
    // request that joins it raises the count.
    static long holders(ObjectReader& reader, std::uint64_t chunk) {
        std::lock_guard guard(reader.lock_);
        // The count includes the map's own references, one for each chunk of the run still listed.
        // Compare it with an earlier reading to see whether a request joined.
        auto entry = reader.state_.inFlight.find(chunk);
        return entry == reader.state_.inFlight.end() ? 0 : entry->second.use_count();
    }
    static void callOff(ObjectReader& reader, const std::vector<HandleRef>& handles) { reader.callOff(handles); }
    static int gatheringWaiters(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.gatheringWaiters;
    }
    static PlaintextRef awaitChunk(ObjectReader& reader, std::uint64_t chunk, HandleRef owner) {
        return reader.awaitChunk(chunk, std::move(owner), {});
    }
    static std::uint64_t completions(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.completions;
    }

    // One queued or running fetch as a trace shows it.
    struct Fetch {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        FetchKind::Case kind = FetchKind::Case::demand;
        std::optional<int> stream;
        FetchLimiter::Lane lane = FetchLimiter::Lane::demand;
        bool queued = false;
        // Lets a test compare a whole list of expected fetches at once. A field added to the
        // struct joins the comparison.
        bool operator==(const Fetch&) const = default;
    };
    // Collects the handles under the reader's lock, then asks the limiter after releasing it. A
    // fetch can start or end in between, so the answer is steady only while the fetches are held
    // up, for example by ScriptedFetcher::holdRequests.
    static std::vector<Fetch> fetches(ObjectReader& reader) {
        std::vector<HandleRef> handles;
        {
            std::lock_guard guard(reader.lock_);
            // The map has an entry for each chunk, so a fetch of several chunks turns up
            // repeatedly and is kept once.
            for (const auto& [chunk, handle] : reader.state_.inFlight)
                if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
        }
        std::vector<Fetch> answer;
        for (const auto& handle : handles)
            answer.push_back({handle->chunks.lower, handle->chunks.upper, handle->kind.kind, handle->streamID,
                              reader.limiter_->lane(handle->ticket),
                              reader.limiter_->status(handle->ticket) == FetchLimiter::Ticket::Status::queued});
        // Sorting by first chunk makes the result independent of the order in which the handles
        // were collected.
        std::sort(answer.begin(), answer.end(), [](const Fetch& a, const Fetch& b) { return a.first < b.first; });
        return answer;
    }
    static StreamPlacement place(ObjectReader& reader, std::uint64_t offset, std::uint64_t end) {
        std::lock_guard guard(reader.lock_);
        // `end` is exclusive, so the last chunk comes from end - 1. With 64-byte chunks, offset 60
        // and end 128 give chunks 0 and 1; without the subtraction it would be chunk 2. `end` must
        // be greater than `offset`.
        auto size = static_cast<std::uint64_t>(reader.descriptor_.layout.chunkSize());
        return reader.placeRead(offset, end, offset / size, (end - 1) / size);
    }
    // The stream note the last placement left for the read path to deliver.
    static std::string takeNote(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        // Taking the note also clears it, so a second call returns an empty string, the same as
        // when there was no note.
        return std::exchange(reader.state_.pendingNote, std::nullopt).value_or("");
    }
    static std::optional<int> playhead(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.playhead();
    }
    static std::optional<int> secondPlayhead(ObjectReader& reader, int playhead) {
        std::lock_guard guard(reader.lock_);
        return reader.secondPlayhead(playhead);
    }
    static bool isScrubbing(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.isScrubbing();
    }
    static std::pair<bool, int> scrubNoteDue(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.scrubNoteDue();
    }
    static std::vector<std::uint64_t> planReadAhead(ObjectReader& reader, int stream, int epoch,
                                                    std::uint64_t lastChunk) {
        std::lock_guard guard(reader.lock_);
        return reader.planReadAhead(stream, epoch, lastChunk);
    }
    // id, start, end, window, epoch of every stream.
    static std::vector<std::array<std::uint64_t, 5>> streams(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        // Copies the rows under the lock, so they stay as they were when the reader moves on. The
        // signed fields are cast, so a negative value would appear as a very large number.
        std::vector<std::array<std::uint64_t, 5>> answer;
        for (const auto& s : reader.state_.streams)
            answer.push_back({static_cast<std::uint64_t>(s.id), s.start, s.end, static_cast<std::uint64_t>(s.window),
                              static_cast<std::uint64_t>(s.epoch)});
        return answer;
    }
    static bool fillRunning(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.fill.has_value();
    }
    static bool isMedia(ObjectReader& reader) { return reader.isMedia(); }
    static std::optional<MediaIndex> mediaIndex(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.mediaIndex;
    }
    static void setMediaIndex(ObjectReader& reader, MediaIndex index) {
        // The index and its started mark are set under one lock, so no thread holding the lock
        // sees one without the other.
        std::lock_guard guard(reader.lock_);
        reader.state_.mediaIndex = std::move(index);
        reader.state_.mediaIndexStarted = true;
    }
};

namespace test {

// The upper end stays exclusive here, unlike in an HTTP Range header.
inline std::string rangeText(ByteRange range) {
    return std::to_string(range.lower) + "-" + std::to_string(range.upper);
}

// Serves ranges of `stored`. While `hold` is set every request blocks until
// release() (or its stop token); `tamper` may change an answer.
class ScriptedFetcher : public ChunkFetcher {
  public:
    explicit ScriptedFetcher(Bytes stored) : stored_(std::move(stored)) {}

    // Calls without an urgency are recorded as not urgent.
    Bytes fetch(ByteRange range, std::stop_token stop) override { return fetch(range, false, stop); }

    // Runs in a fixed order: record the call, wait out a hold, fail if told to, copy the range,
    // tamper with the copy. The lock is held throughout except while waiting.
    Bytes fetch(ByteRange range, bool urgent, std::stop_token stop) override {
        std::unique_lock guard(lock_);
        // Recording comes before the hold, so waitForCalls sees a request that is still blocked,
        // and requests that are cancelled or fail are listed too. The three lists grow together,
        // so one index describes the same request in each.
        calls_.push_back(range);
        urgent_.push_back(urgent);
        threads_.push_back(std::this_thread::get_id());
        arrived_.notify_all();
        // The wait returns false only if a stop was requested while the hold was still on. Without
        // a hold, a request with a stopped token is served normally.
        if (!changed_.wait(guard, stop, [&] { return !hold_; })) throw CancellationError();
        // Checked after the hold, so a test can choose the failure while a request is blocked. The
        // failure applies to later requests too until failWith replaces it.
        if (failure_) std::rethrow_exception(failure_);
        // The upper end is cut to the stored size, but the lower end is not and must lie within
        // the stored bytes.
        Bytes data(stored_.begin() + static_cast<std::ptrdiff_t>(range.lower),
                   stored_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(range.upper, stored_.size())));
        // Changes only this answer; `stored_` stays intact. The callback runs under lock_, so it
        // must not call back into the fetcher.
        if (tamper_) tamper_(range, data);
        return data;
    }

    // With a piece size set, a fetch tells `progress` of its answer's first
    // bytes in steps of that size, up to the whole answer (or no further than
    // `upTo` bytes, as a line leaves what came after its last step to the
    // caller), before it returns.
    Bytes fetch(ByteRange range, bool urgent, std::stop_token stop, const Progress& progress) override {
        // The whole answer is ready before the first step is told, so holds, failures and
        // tampering take effect ahead of `progress`.
        Bytes data = fetch(range, urgent, stop);
        std::size_t piece, upTo;
        {
            // The settings are copied out so that `progress` runs without the lock and may call
            // the fetcher.
            std::lock_guard guard(lock_);
            piece = progressPiece_;
            upTo = progressUpTo_;
        }
        // A piece size of zero turns progress off; the loop below would make no headway with it.
        if (progress && piece > 0) {
            // Each step passes everything from the first byte, not just the new part. A 250-byte
            // answer in pieces of 100 is told as 100, 200 and 250 bytes; with `upTo` at 200 the
            // last step is left out.
            for (std::size_t told = piece;; told += piece) {
                if (told > upTo) break;
                progress(ByteView(data).first(std::min(told, data.size())));
                if (told >= data.size()) break;
            }
        }
        return data;
    }
    void setProgressPiece(std::size_t piece, std::size_t upTo = SIZE_MAX) {
        std::lock_guard guard(lock_);
        progressPiece_ = piece;
        progressUpTo_ = upTo;
    }

    void holdRequests() {
        // Holds requests that have not yet passed the wait in fetch; one already past it finishes
        // normally.
        std::lock_guard guard(lock_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            hold_ = false;
        }
        changed_.notify_all();
    }
    void failWith(std::exception_ptr error) {
        std::lock_guard guard(lock_);
        failure_ = std::move(error);
    }
    void setTamper(std::function<void(ByteRange, Bytes&)> tamper) {
        std::lock_guard guard(lock_);
        tamper_ = std::move(tamper);
    }
    // Blocks until `count` requests have arrived.
    void waitForCalls(std::size_t count) {
        // `count` is the total since the fetcher was made: after two requests, pass 3 to wait for
        // the next. There is no timeout, so a request that stays away hangs the test.
        std::unique_lock guard(lock_);
        arrived_.wait(guard, [&] { return calls_.size() >= count; });
    }
    std::vector<ByteRange> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::vector<bool> urgent() const {
        std::lock_guard guard(lock_);
        return urgent_;
    }
    // The thread each request came from.
    std::vector<std::thread::id> threads() const {
        std::lock_guard guard(lock_);
        return threads_;
    }

  private:
    const Bytes stored_;
    mutable std::mutex lock_;
    // The _any variant is needed because its wait accepts a stop token, which fetch relies on to
    // end a held request.
    std::condition_variable_any arrived_;
    std::condition_variable_any changed_;
    std::vector<ByteRange> calls_;
    std::vector<bool> urgent_;
    std::vector<std::thread::id> threads_;
    bool hold_ = false;
    std::exception_ptr failure_;
    std::function<void(ByteRange, Bytes&)> tamper_;
    std::size_t progressPiece_ = 0;
    std::size_t progressUpTo_ = SIZE_MAX;
};

// Keeps chunks in a map keyed by object id and chunk number. Threads waiting for different
// conditions share one condition variable, so changes use notify_all; waking a single thread could
// pick one whose condition is still false.
class MemoryChunkCache : public ChunkCache {
  public:
    std::optional<Bytes> get(const ObjectID& object, std::uint64_t chunk) override {
        std::unique_lock guard(lock_);
        // The get is counted and announced before it blocks, so waitForGets can return while the
        // get is held. The lookup follows the release and therefore sees puts and removals made in
        // the meantime.
        gets_ += 1;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !holdGets_; });
        auto entry = chunks_.find({object.rawValue, chunk});
        if (entry == chunks_.end()) return std::nullopt;
        return entry->second.first;
    }
    bool contains(const ObjectID& object, std::uint64_t chunk) override {
        // This check is neither counted nor held, so a test can poll it without disturbing the
        // count of gets.
        std::lock_guard guard(lock_);
        return chunks_.contains({object.rawValue, chunk});
    }
    void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) override {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !holdPuts_; });
        // Checked after the hold, so a put that was already waiting can still be made to fail.
        // Nothing is stored and the put is not counted.
        if (failPuts_) throw std::runtime_error("the disk is full");
        // Stores a copy of the viewed bytes. A second put of the same chunk replaces both its data
        // and its class.
        chunks_[{object.rawValue, chunk}] = {Bytes(data.begin(), data.end()), cacheClass};
        puts_ += 1;
    }
    void reclassify(const ObjectID& object, std::span<const std::uint64_t> chunks, CacheClass to) override {
        std::lock_guard guard(lock_);
        // Chunks that are not cached are skipped, so reclassifying does not create entries.
        for (auto chunk : chunks)
            if (auto entry = chunks_.find({object.rawValue, chunk}); entry != chunks_.end()) entry->second.second = to;
    }
    void remove(const ObjectID& object) override {
        std::lock_guard guard(lock_);
        std::erase_if(chunks_, [&](const auto& entry) { return entry.first.first == object.rawValue; });
    }
    void remove(const ObjectID& object, std::uint64_t chunk) override {
        std::lock_guard guard(lock_);
        chunks_.erase({object.rawValue, chunk});
        // Counts calls, including those for a chunk that was not cached. Removing a whole object
        // leaves the count alone.
        removals_ += 1;
    }
    CacheUsage usage() const override { return {}; }

    std::vector<std::uint64_t> cachedChunks(const ObjectID& object) const {
        std::lock_guard guard(lock_);
        // The map is ordered by id and then by chunk, so the numbers come out ascending.
        std::vector<std::uint64_t> chunks;
        for (const auto& [key, value] : chunks_)
            if (key.first == object.rawValue) chunks.push_back(key.second);
        return chunks;
    }
    std::optional<CacheClass> classOf(const ObjectID& object, std::uint64_t chunk) const {
        std::lock_guard guard(lock_);
        auto entry = chunks_.find({object.rawValue, chunk});
        if (entry == chunks_.end()) return std::nullopt;
        return entry->second.second;
    }
    int removals() const {
        std::lock_guard guard(lock_);
        return removals_;
    }
    int gets() const {
        std::lock_guard guard(lock_);
        return gets_;
    }
    // While held, every get waits for releaseGets().
    void holdGets() {
        // Gets already blocked and gets still to come both wait on this flag; puts have a flag of
        // their own and can go on meanwhile.
        std::lock_guard guard(lock_);
        holdGets_ = true;
    }
    void releaseGets() {
        {
            std::lock_guard guard(lock_);
            holdGets_ = false;
        }
        changed_.notify_all();
    }
    // While held, every put waits for releasePuts(), as on a disk that
    // falls behind.
    void holdPuts() {
        std::lock_guard guard(lock_);
        holdPuts_ = true;
    }
    void releasePuts() {
        {
            std::lock_guard guard(lock_);
            holdPuts_ = false;
        }
        changed_.notify_all();
    }
    // While set, every put throws as a full disk would.
    void failPuts(bool fail) {
        std::lock_guard guard(lock_);
        failPuts_ = fail;
    }
    void waitForGets(int count) {
        // `count` is the total since the cache was made, and held gets are included.
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return gets_ >= count; });
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool holdGets_ = false;
    bool holdPuts_ = false;
    bool failPuts_ = false;
    std::map<std::pair<std::string, std::uint64_t>, std::pair<Bytes, CacheClass>> chunks_;
    int puts_ = 0;
    int removals_ = 0;
    int gets_ = 0;
};

// "fetched 3-4 ra=0", "failed 2-2: <what>", "note <text>".
class RecordingSink : public ReaderEventSink {
  public:
    // The byte count and the last argument stay out of the line, so expected lines depend only on
    // the chunks and the kind of fetch.
    void didFetch(const ObjectID&, std::uint64_t first, std::uint64_t last, std::int64_t bytes, bool readAhead,
                  double) override {
        record("fetched " + std::to_string(first) + "-" + std::to_string(last) + " ra=" + (readAhead ? "1" : "0"));
    }
    void didFail(const ObjectID&, std::uint64_t first, std::uint64_t last, std::exception_ptr error) override {
        std::string what;
        // An exception_ptr gives access to its message only by being rethrown. The pointer must
        // not be null, and an exception that does not derive from std::exception passes through to
        // the caller.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        }
        record("failed " + std::to_string(first) + "-" + std::to_string(last) + ": " + what);
    }
    void note(const ObjectID&, const std::string& line) override { record("note " + line); }

    std::vector<std::string> lines() const {
        std::lock_guard guard(lock_);
        return lines_;
    }

  private:
    void record(std::string line) {
        std::lock_guard guard(lock_);
        lines_.push_back(std::move(line));
    }
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// The generator's sequence is fixed by the C++ standard, so the same size and seed give the same
// bytes on each run and platform.
inline Bytes patterned(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// The plaintext must be as long as the cipher's layout says, since the layout alone decides how
// much is read.
inline Bytes sealAll(const ChunkCipher& cipher, const Bytes& plaintext) {
    const auto chunkSize = static_cast<std::uint64_t>(cipher.layout().chunkSize());
    Bytes stored;
    const auto& layout = cipher.layout();
    for (std::uint64_t i = 0; i < layout.chunkCount(); ++i) {
        auto start = plaintext.begin() + static_cast<std::ptrdiff_t>(i * chunkSize);
        // The last chunk is sealed with its own shorter length: in the fixture's 616 bytes, chunk
        // 9 takes 40 bytes from offset 576.
        append(stored, cipher.seal(ByteView(&*start, layout.plaintextLength(i)), i));
    }
    return stored;
}

inline constexpr std::int64_t chunkSize = 64;

// An encrypted object of 10 chunks (the last one short) behind a scripted
// fetcher, an in-memory cache and a recording sink; the reader's clock is a
// test clock.
struct ObjectReaderTest : testing::Test {
    // Members are initialised in the order they are declared, and later ones use earlier ones: the
    // cipher needs the key, id and layout, `stored` needs the cipher and plaintext, and the
    // fetcher needs `stored`. Keep that order when adding or moving a member.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    // Captures the shared pointer and not the fixture, so a copy of `now` held elsewhere keeps the
    // clock alive.
    ObjectReader::Now now = [clock = clock] { return clock->now(); };
    ChunkLayout layout{9 * chunkSize + 40, chunkSize};
    SymmetricKey key = SymmetricKey::generate();
    UUID fileId = UUID::random();
    ChunkCipher cipher{key, fileId, layout};
    Bytes plaintext = patterned(layout.plaintextSize(), 7);
    Bytes stored = sealAll(cipher, plaintext);
    // The fetcher gets its own copy, so a later change to `stored` does not reach it.
    std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>(stored);
    std::shared_ptr<MemoryChunkCache> cache = std::make_shared<MemoryChunkCache>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<LineSpeed> lineSpeed = std::make_shared<LineSpeed>(67108864, 8388608, now);
    std::shared_ptr<ReadActivity> activity = std::make_shared<ReadActivity>();
    std::string name = "movie.mp4";
    // Runs of up to 2 chunks, no read-ahead.
    ReaderConfig config = ReaderConfig::fromBytes(chunkSize, 2 * chunkSize, 0, chunkSize, 0, chunkSize);

    // Uses the members as they are at the time of the call, so a test changes the name, config or
    // cache beforehand. Passing no cipher gives a descriptor without one. Readers made this way
    // share the fixture's fetcher, cache and sink.
    std::shared_ptr<ObjectReader> makeReader(std::optional<ChunkCipher> withCipher) {
        return ObjectReader::make(ObjectDescriptor(ObjectID("object-1"), name, layout, std::move(withCipher)), fetcher,
                                  cache, sink, config, lineSpeed, activity, now);
    }
    std::shared_ptr<ObjectReader> makeReader() { return makeReader(cipher); }

    // A file of `fileSize` bytes in chunks of `chunk` (sealed again, its own
    // pattern), read in runs of up to two chunks with no read-ahead.
    void useLayout(std::uint64_t fileSize, std::uint64_t chunk, std::uint32_t seed) {
        // The order matters, as each step uses the one before it. The fetcher is not replaced here
        // and still serves the earlier bytes, so a test that wants the new ones has to assign a
        // fetcher over `stored` before makeReader.
        layout = ChunkLayout(fileSize, chunk);
        cipher = ChunkCipher(key, fileId, layout);
        plaintext = patterned(layout.plaintextSize(), seed);
        stored = sealAll(cipher, plaintext);
        config = ReaderConfig::fromBytes(chunk, 2 * chunk, 0, chunk, 0, chunk);
    }

    ByteRange storedRun(std::uint64_t first, std::uint64_t last) const {
        // Both chunk numbers are included, while the returned range leaves out its upper end. This
        // is the range a single request for the run would ask for.
        return {layout.ciphertextRange(first).lower, layout.ciphertextRange(last).upper};
    }
    Bytes storedChunk(std::uint64_t chunk) const {
        auto range = layout.ciphertextRange(chunk);
        return Bytes(stored.begin() + static_cast<std::ptrdiff_t>(range.lower),
                     stored.begin() + static_cast<std::ptrdiff_t>(range.upper));
    }
    Bytes expected(std::uint64_t offset, std::uint64_t length) const {
        // The length is cut at the end of the plaintext: offset 600 with length 100 gives the last
        // 16 of 616 bytes. The offset itself must not lie past the end.
        auto end = std::min<std::uint64_t>(offset + length, plaintext.size());
        return Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(offset),
                     plaintext.begin() + static_cast<std::ptrdiff_t>(end));
    }
    std::vector<ByteRange> sortedCalls() const {
        // Requests from different threads arrive in varying order; sorting a copy by lower end
        // makes them comparable with a fixed list.
        auto calls = fetcher->calls();
        std::sort(calls.begin(), calls.end(), [](auto a, auto b) { return a.lower < b.lower; });
        return calls;
    }
    // Fetch tasks outlive reads; wait (without sleeping) until they ended.
    static void waitUntil(const std::function<bool()>& condition) {
        while (!condition()) std::this_thread::yield();
    }
    // A read returns once its chunks are handed over; the fetches that brought
    // them write the cache after that. Waits until they all ended.
    static void settle(ObjectReader& reader) {
        // Spins until the in-flight map is empty, without a timeout. Held requests or puts keep
        // their fetches in the map, so release them first.
        waitUntil([&] { return ObjectReaderProbe::inFlight(reader) == 0; });
    }
};

}  // namespace test
}  // namespace tarnu
