#pragma once

// Scripted collaborators of the object reader for its tests: a fetcher over
// an in-memory stored object that records every request and can hold them,
// a chunk cache in memory, an events sink that records lines, and a probe
// into the reader's engine.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ObjectReader.h"

namespace tarnu {

// Reaches the reader's request engine and state, as its other parts do.
struct ObjectReaderProbe {
    using HandleRef = std::shared_ptr<FetchHandle>;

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
    static void addStream(ObjectReader& reader, int id) {
        std::lock_guard guard(reader.lock_);
        ObjectReader::Stream stream;
        stream.id = id;
        reader.state_.streams.push_back(stream);
    }
    static FetchLimiter& limiter(ObjectReader& reader) { return *reader.limiter_; }
    static std::size_t inFlight(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.inFlight.size();
    }
    static std::shared_ptr<const Bytes> awaitChunk(ObjectReader& reader, std::uint64_t chunk, HandleRef owner) {
        return reader.awaitChunk(chunk, std::move(owner), {});
    }
    static std::uint64_t completions(ObjectReader& reader) {
        std::lock_guard guard(reader.lock_);
        return reader.state_.completions;
    }
};

namespace test {

inline std::string rangeText(ByteRange range) {
    return std::to_string(range.lower) + "-" + std::to_string(range.upper);
}

// Serves ranges of `stored`. While `hold` is set every request blocks until
// release() (or its stop token); `tamper` may change an answer.
class ScriptedFetcher : public ChunkFetcher {
  public:
    explicit ScriptedFetcher(Bytes stored) : stored_(std::move(stored)) {}

    Bytes fetch(ByteRange range, std::stop_token stop) override { return fetch(range, false, stop); }

    Bytes fetch(ByteRange range, bool urgent, std::stop_token stop) override {
        std::unique_lock guard(lock_);
        calls_.push_back(range);
        urgent_.push_back(urgent);
        arrived_.notify_all();
        if (!changed_.wait(guard, stop, [&] { return !hold_; })) throw CancellationError();
        if (failure_) std::rethrow_exception(failure_);
        Bytes data(stored_.begin() + static_cast<std::ptrdiff_t>(range.lower),
                   stored_.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(range.upper, stored_.size())));
        if (tamper_) tamper_(range, data);
        return data;
    }

    void holdRequests() {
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

  private:
    const Bytes stored_;
    mutable std::mutex lock_;
    std::condition_variable_any arrived_;
    std::condition_variable_any changed_;
    std::vector<ByteRange> calls_;
    std::vector<bool> urgent_;
    bool hold_ = false;
    std::exception_ptr failure_;
    std::function<void(ByteRange, Bytes&)> tamper_;
};

class MemoryChunkCache : public ChunkCache {
  public:
    std::optional<Bytes> get(const ObjectID& object, std::uint64_t chunk) override {
        std::lock_guard guard(lock_);
        auto entry = chunks_.find({object.rawValue, chunk});
        if (entry == chunks_.end()) return std::nullopt;
        return entry->second.first;
    }
    bool contains(const ObjectID& object, std::uint64_t chunk) override {
        std::lock_guard guard(lock_);
        return chunks_.contains({object.rawValue, chunk});
    }
    void put(const ObjectID& object, std::uint64_t chunk, ByteView data, CacheClass cacheClass) override {
        std::lock_guard guard(lock_);
        chunks_[{object.rawValue, chunk}] = {Bytes(data.begin(), data.end()), cacheClass};
        puts_ += 1;
    }
    void reclassify(const ObjectID& object, std::span<const std::uint64_t> chunks, CacheClass to) override {
        std::lock_guard guard(lock_);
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
        removals_ += 1;
    }
    CacheUsage usage() const override { return {}; }

    std::vector<std::uint64_t> cachedChunks(const ObjectID& object) const {
        std::lock_guard guard(lock_);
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

  private:
    mutable std::mutex lock_;
    std::map<std::pair<std::string, std::uint64_t>, std::pair<Bytes, CacheClass>> chunks_;
    int puts_ = 0;
    int removals_ = 0;
};

// "fetched 3-4 ra=0", "failed 2-2: <what>", "note <text>".
class RecordingSink : public ReaderEventSink {
  public:
    void didFetch(const ObjectID&, std::uint64_t first, std::uint64_t last, std::int64_t bytes, bool readAhead,
                  double) override {
        record("fetched " + std::to_string(first) + "-" + std::to_string(last) + " ra=" + (readAhead ? "1" : "0"));
    }
    void didFail(const ObjectID&, std::uint64_t first, std::uint64_t last, std::exception_ptr error) override {
        std::string what;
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

}  // namespace test
}  // namespace tarnu
