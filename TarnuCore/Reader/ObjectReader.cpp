#include "TarnuCore/Reader/ObjectReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "TarnuCore/Net/BodyBuffers.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// A non-negative double floored into int without overflow.
int floorToInt(double value) {
    if (!(value > 0)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace

ObjectReaderError::ObjectReaderError(Case kind, std::int64_t expected, std::int64_t got, std::uint64_t chunk)
    : kind_(kind), expected_(expected), got_(got), chunk_(chunk) {
    switch (kind) {
        case Case::unexpectedResponseLength:
            description_ = fmt::format("fetch returned {} bytes, expected {}", got, expected);
            break;
        case Case::missingChunk:
            description_ = fmt::format("fetch did not produce chunk {}", chunk);
            break;
    }
}

ObjectReaderError ObjectReaderError::unexpectedResponseLength(std::int64_t expected, std::int64_t got) {
    return ObjectReaderError(Case::unexpectedResponseLength, expected, got, 0);
}

ObjectReaderError ObjectReaderError::missingChunk(std::uint64_t chunk) {
    return ObjectReaderError(Case::missingChunk, 0, 0, chunk);
}

std::int64_t ObjectReader::ChunkRequest::joinedCount() const {
    std::unordered_set<const FetchHandle*> startedHere;
    for (const auto& handle : started) startedHere.insert(handle.get());
    std::unordered_set<const FetchHandle*> joined;
    for (const auto& [chunk, handle] : owners)
        if (!startedHere.contains(handle.get())) joined.insert(handle.get());
    return static_cast<std::int64_t>(joined.size());
}

std::shared_ptr<ObjectReader> ObjectReader::make(ObjectDescriptor descriptor, std::shared_ptr<ChunkFetcher> fetcher,
                                                 std::shared_ptr<ChunkCache> cache,
                                                 std::shared_ptr<ReaderEventSink> events, ReaderConfig config,
                                                 std::shared_ptr<LineSpeed> lineSpeed,
                                                 std::shared_ptr<ReadActivity> activity, Now now, Sleep sleep,
                                                 std::shared_ptr<RecentPlaintexts> recent,
                                                 std::shared_ptr<CacheWriteBacklog> backlog) {
    if (!fetcher || !cache || !lineSpeed || !activity || !now)
        throw std::invalid_argument("an object reader needs a fetcher, a cache, a line speed, an activity and a clock");
    if (!recent) recent = RecentPlaintexts::shared();
    if (!backlog) backlog = std::shared_ptr<CacheWriteBacklog>(&CacheWriteBacklog::shared(), [](CacheWriteBacklog*) {});
    return std::shared_ptr<ObjectReader>(new ObjectReader(std::move(descriptor), std::move(fetcher), std::move(cache),
                                                          std::move(events), std::move(config), std::move(lineSpeed),
                                                          std::move(activity), std::move(now), std::move(sleep),
                                                          std::move(recent), std::move(backlog)));
}

namespace {

FetchLimiter::Settings limiterSettings(const ReaderConfig& config, std::uint64_t chunkSize,
                                       const std::shared_ptr<LineSpeed>& lineSpeed, ObjectReader::Now now) {
    const int fetches = std::max(1, config.maxConcurrentFetches);
    const int reserved = std::max(0, config.demandReservedSlots);
    FetchLimiter::Settings settings;
    settings.limit = fetches;
    settings.lowLimit = std::max(1, fetches - reserved);
    if (config.demandAgingSeconds) {
        double ms = *config.demandAgingSeconds * 1000.0;
        settings.demandAging = std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(ms, -1.0e15, 1.0e15)));
    }
    settings.now = std::move(now);
    // The slot functions run under the limiter's lock and take only the
    // line speed's: they copy the knobs rather than reach into the reader.
    settings.readAheadSlots = [config, chunkSize, lineSpeed] {
        return ObjectReader::readAheadShape(config, chunkSize, lineSpeed->bytesPerSecond()).second;
    };
    settings.playbackSlots = [config, chunkSize, lineSpeed] {
        auto estimate = lineSpeed->bytesPerSecond();
        int slots = ObjectReader::readAheadShape(config, chunkSize, estimate).second;
        int probe = std::max(0, config.playbackProbeSlots);
        if (probe > 0 && estimate && *estimate >= config.playbackProbeMinBytesPerSecond) slots += probe;
        return slots;
    };
    return settings;
}

}  // namespace

ObjectReader::ObjectReader(ObjectDescriptor descriptor, std::shared_ptr<ChunkFetcher> fetcher,
                           std::shared_ptr<ChunkCache> cache, std::shared_ptr<ReaderEventSink> events,
                           ReaderConfig config, std::shared_ptr<LineSpeed> lineSpeed,
                           std::shared_ptr<ReadActivity> activity, Now now, Sleep sleep,
                           std::shared_ptr<RecentPlaintexts> recent, std::shared_ptr<CacheWriteBacklog> backlog)
    : descriptor_(std::move(descriptor)),
      config_(std::move(config)),
      fetcher_(std::move(fetcher)),
      cache_(std::move(cache)),
      events_(std::move(events)),
      lineSpeed_(std::move(lineSpeed)),
      now_(std::move(now)),
      sleep_(sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds interval, std::stop_token stop) {
          Clock::system()->sleepFor(interval, std::move(stop));
      })),
      activity_(std::move(activity)),
      limiter_(std::make_unique<FetchLimiter>(
          limiterSettings(config_, static_cast<std::uint64_t>(descriptor_.layout.chunkSize()), lineSpeed_, now_))),
      recent_(std::move(recent)),
      recentOwner_(RecentPlaintexts::newOwner()),
      backlog_(std::move(backlog)) {}

// What the reader kept in memory goes with it.
ObjectReader::~ObjectReader() { recent_->clear(recentOwner_); }

ReaderStats ObjectReader::stats() const {
    std::lock_guard guard(lock_);
    return state_.stats;
}

std::pair<int, int> ObjectReader::readAheadShape(const ReaderConfig& config, std::uint64_t chunkSize,
                                                 std::optional<double> bytesPerSecond, int window) {
    const int run = std::max(1, config.maxCoalescedChunks);
    const int slots = std::max(1, config.maxConcurrentFetches - std::max(0, config.demandReservedSlots));
    const double target = config.readAheadTargetSeconds;
    if (!(target > 0)) return {run, slots};
    if (!bytesPerSecond) {
        // Nothing measured yet, as on a fresh mount: the window doubles with
        // every chunk the stream reads, and the runs follow it, so a copy is
        // not fetched one chunk per request until the line has a rate. On a
        // slow line the first fetch alone gives one before the runs grow.
        if (window <= 0) return {1, 1};
        const int grown = std::min(run, std::max(1, window / 4));
        return {grown, std::min(slots, std::max(1, window / (2 * grown)))};
    }
    const double bytes = target * *bytesPerSecond;
    const double size = static_cast<double>(std::max<std::uint64_t>(1, chunkSize));
    const int shapedRun = std::min(run, std::max(1, floorToInt(bytes / size)));
    const int shapedSlots = std::min(slots, std::max(1, floorToInt(bytes / (size * shapedRun))));
    return {shapedRun, shapedSlots};
}

std::pair<int, int> ObjectReader::readAheadShape(int window) const {
    return readAheadShape(config_, static_cast<std::uint64_t>(descriptor_.layout.chunkSize()),
                          lineSpeed_->bytesPerSecond(), window);
}

void ObjectReader::reportFailure(std::uint64_t first, std::uint64_t last, std::exception_ptr error) {
    if (events_) events_->didFail(descriptor_.id, first, last, std::move(error));
}

// The demand read.

bool ObjectReader::holdsInMemory(std::uint64_t offset, std::int64_t length) const {
    const ChunkLayout& layout = descriptor_.layout;
    if (length <= 0 || offset >= layout.plaintextSize()) return true;
    const std::uint64_t wanted = std::min(static_cast<std::uint64_t>(length), layout.plaintextSize() - offset);
    const auto covering = layout.chunksCovering(offset, wanted);
    if (!covering) return true;
    for (std::uint64_t chunk = covering->lower; chunk <= covering->upper; ++chunk) {
        if (!recent_->find(recentOwner_, chunk)) return false;
    }
    return true;
}

bool ObjectReader::answersLocally(std::uint64_t offset, std::int64_t length) const {
    if (holdsInMemory(offset, length)) return true;
    const ChunkLayout& layout = descriptor_.layout;
    const std::uint64_t wanted = std::min(static_cast<std::uint64_t>(length), layout.plaintextSize() - offset);
    const auto covering = layout.chunksCovering(offset, wanted);
    // Not a media file's: its reads keep their preroll and keyframe rules,
    // which may wait on fetches the mount's own thread must not wait for.
    return covering && covering->lower == covering->upper && wanted <= partReadLimit && !isMedia() &&
           cache_->contains(descriptor_.id, covering->lower);
}

bool ObjectReader::readsPart(std::uint64_t chunk, std::uint64_t length, const StreamPlacement& placement) const {
    // Only where the part pays: a small read of a larger chunk.
    if (length > partReadLimit || length * 8 > descriptor_.layout.plaintextLength(chunk)) return false;
    // A seek; a media file's seeks keep their preroll and keyframe rules.
    if (!placement.isNewStream || isMedia()) return false;
    return !state_.inFlight.contains(chunk) && !state_.gathering.contains(chunk);
}

Bytes ObjectReader::read(std::uint64_t offset, std::int64_t length, std::stop_token stop) {
    return readShared(offset, length, std::move(stop)).takeBytes();
}

SharedBytes ObjectReader::readShared(std::uint64_t offset, std::int64_t length, std::stop_token stop) {
    activity_->noteRead();
    if (length <= 0) return {};
    const ChunkLayout& layout = descriptor_.layout;
    // Before any arithmetic on the offset, so no platform offset overflows.
    if (offset >= layout.plaintextSize()) return {};
    const std::uint64_t wanted = std::min(static_cast<std::uint64_t>(length), layout.plaintextSize() - offset);
    const auto covering = layout.chunksCovering(offset, wanted);
    if (!covering) return {};
    const std::uint64_t first = covering->lower;
    const std::uint64_t last = covering->upper;
    const std::uint64_t end = offset + wanted;

    StreamPlacement placement;
    std::optional<std::string> note;
    bool part = false;
    bool seekTakesNext = false;
    const Instant readStart = now_();
    {
        std::lock_guard guard(lock_);
        placement = placeRead(offset, end, first, last);
        note = std::exchange(state_.pendingNote, std::nullopt);
        part = first == last && readsPart(first, wanted, placement);
        // A player that seeks asks for the next piece as soon as this one is
        // in; when this read leaves little of its chunk (less than half of
        // it, and less than an eighth of a paced request: 512 KiB), the next
        // chunk comes in the same fetch, or the player would run dry waiting
        // for it.
        const auto size = static_cast<std::uint64_t>(layout.chunkSize());
        const std::uint64_t left =
            layout.plaintextLength(last) - std::min(layout.plaintextLength(last), end - last * size);
        seekTakesNext = placement.isNewStream && isMedia() && !isIndexChunk(first) && last + 1 < layout.chunkCount() &&
                        left * 2 < layout.plaintextLength(last) && left * 8 < config_.pacedRequestBytes &&
                        !(config_.scrubSeeks > 0 && isScrubbing());
    }
    if (note && events_) events_->note(descriptor_.id, *note);
    // Only when the read's own last chunk must cross the line too.
    if (seekTakesNext && cache_->contains(descriptor_.id, last)) seekTakesNext = false;

    // A seek within one cached chunk: the chunk is checked whole, only the
    // asked bytes are decrypted, and the read is done on this thread. Kept
    // plaintexts are not looked at: readsPart found none in flight, and one
    // kept in memory is served by the path below at less cost.
    if (part && !recent_->find(recentOwner_, first)) {
        const std::uint64_t from = offset - first * static_cast<std::uint64_t>(layout.chunkSize());
        std::optional<std::variant<Bytes, std::exception_ptr>> opened;
        bool unrecorded = false;
        if (auto segments = openCachedSegments(first, from, wanted, unrecorded)) opened.emplace(std::move(*segments));
        // A copy kept without a record (read ahead, or from an older
        // version) gains one from this check, for the small reads after it.
        if (!opened) opened = openCachedPart(first, from, wanted, unrecorded);
        if (opened) {
            if (auto* bytes = std::get_if<Bytes>(&*opened)) {
                const double took = std::chrono::duration<double>(now_() - readStart).count();
                std::lock_guard guard(lock_);
                state_.stats.cacheHits += 1;
                for (auto& stream : state_.streams)
                    if (stream.id == placement.streamID) stream.readSeconds += took;
                return SharedBytes(std::move(*bytes));
            }
            // Damaged, or sealed under another key: never served, fetched anew.
            reportFailure(first, first, std::get<std::exception_ptr>(*opened));
            cache_->remove(descriptor_.id, first);
        }
    }

    // A seek in a media file is a player waiting to show a frame: queued
    // behind another stream's read-ahead it would show it late.
    const Lane lane = placement.isPlayhead || (placement.isNewStream && isMedia()) ? Lane::interactive : Lane::demand;
    const int maxRun = std::max(1, config_.maxCoalescedChunks);
    std::map<std::uint64_t, PlaintextRef> plaintexts;
    std::vector<std::uint64_t> chunks;
    // The kernel asks for the parts of one chunk in several reads at once.
    // A chunk in flight is shared by joining its fetch; for one that is not,
    // the first read takes it from the cache (or starts its fetch) and opens
    // it, and the others wait for that and slice what it kept, instead of
    // each reading and decrypting the whole chunk again.
    std::vector<std::uint64_t> gathered;
    {
        std::unique_lock guard(lock_);
        auto othersGather = [&](std::uint64_t chunk) {
            return state_.gathering.contains(chunk) && !state_.inFlight.contains(chunk);
        };
        for (;;) {
            chunks.clear();
            bool waitForOthers = false;
            for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
                if (plaintexts.contains(chunk)) continue;
                if (auto kept = recent_->find(recentOwner_, chunk))
                    plaintexts.emplace(chunk, std::move(kept));
                else if (othersGather(chunk))
                    waitForOthers = true;
                else
                    chunks.push_back(chunk);
            }
            if (!waitForOthers) break;
            state_.gatheringWaiters += 1;
            const bool done = gathered_.wait(guard, stop, [&] {
                for (std::uint64_t chunk = first; chunk <= last; ++chunk)
                    if (!plaintexts.contains(chunk) && othersGather(chunk)) return false;
                return true;
            });
            state_.gatheringWaiters -= 1;
            if (!done) throw CancellationError();
        }
        if (seekTakesNext && !chunks.empty() && chunks.back() == last && !state_.inFlight.contains(last + 1) &&
            !state_.gathering.contains(last + 1) && !recent_->find(recentOwner_, last + 1))
            chunks.push_back(last + 1);
        for (std::uint64_t chunk : chunks)
            if (!state_.inFlight.contains(chunk) && state_.gathering.insert(chunk).second) gathered.push_back(chunk);
    }
    // Let go once this read has kept its chunks, or has failed.
    struct Gathering {
        ObjectReader& reader;
        std::vector<std::uint64_t> chunks;
        void end() {
            if (chunks.empty()) return;
            {
                std::lock_guard guard(reader.lock_);
                for (std::uint64_t chunk : chunks) reader.state_.gathering.erase(chunk);
            }
            chunks.clear();
            reader.gathered_.notify_all();
        }
        ~Gathering() { end(); }
    } gathering{*this, std::move(gathered)};
    // A read that cannot be stopped runs the fetch of its first missing chunk
    // on its own thread when it comes to wait for it, rather than waiting to
    // be woken by a pool thread that was woken to run it: two hand-offs
    // fewer before its answer. One that can be stopped must be free to stop
    // waiting while its fetch goes on, so its fetches all go to the pool.
    const bool runsOwnFetch = !stop.stop_possible();
    // Named with its stream, so that the limiter gives every stream a turn.
    ChunkRequest answer = request(chunks, FetchKind::demand(), placement.streamID, CacheUse::useCached, maxRun, lane,
                                  placement.agesDemand, true, !runsOwnFetch);
    // The fetch this read runs; handed to the pool if the read ends first.
    struct OwnFetch {
        ObjectReader& reader;
        HandleRef handle;
        void run() { reader.runFetch(std::exchange(handle, nullptr), true); }
        ~OwnFetch() {
            if (handle) reader.launch({handle});
        }
    } ownFetch{*this, nullptr};
    if (runsOwnFetch && !answer.started.empty()) {
        ownFetch.handle = answer.started.front();
        launch({answer.started.begin() + 1, answer.started.end()});
    }

    std::vector<std::uint64_t> bad;
    for (auto& [chunk, outcome] : answer.cached) {
        if (auto* plaintext = std::get_if<PlaintextRef>(&outcome)) {
            recent_->keep(recentOwner_, chunk, *plaintext);
            plaintexts.emplace(chunk, std::move(*plaintext));
        } else {
            // Damaged, or sealed under another key: never served, fetched anew.
            reportFailure(chunk, chunk, std::get<std::exception_ptr>(outcome));
            cache_->remove(descriptor_.id, chunk);
            bad.push_back(chunk);
        }
    }
    answer.cached.clear();
    if (!bad.empty()) {
        std::sort(bad.begin(), bad.end());
        ChunkRequest again =
            request(bad, FetchKind::demand(), placement.streamID, CacheUse::ignore, maxRun, lane, placement.agesDemand);
        for (auto& [chunk, owner] : again.owners) answer.owners[chunk] = owner;
        answer.started.insert(answer.started.end(), again.started.begin(), again.started.end());
    }

    const auto cacheHits = static_cast<std::int64_t>(plaintexts.size());
    const std::int64_t joined = answer.joinedCount();
    {
        std::lock_guard guard(lock_);
        state_.stats.cacheHits += cacheHits;
        state_.stats.joinedInFlight += joined;
    }

    if (answer.started.empty() && placement.extended)
        scheduleReadAhead(placement.streamID, placement.epoch, placement, last);
    if (placement.isPlayhead && placement.isNewStream) {
        // A first read that joined a fetch under way (the open's prefetch of
        // the head) waits for the line as much as one that started its own.
        if (!answer.started.empty() || joined > 0)
            scheduleReadAhead(placement.streamID, placement.epoch, placement, last);
        jumpPreroll(offset, placement.streamID);
    }

    // A small part of one chunk whose fetch this read runs is answered from
    // the chunk's checked tag and the part alone; the chunk's plaintext is
    // made after the answer.
    const HandleRef own = ownFetch.handle;
    const std::uint64_t partFrom = offset - first * static_cast<std::uint64_t>(layout.chunkSize());
    if (part && own && own->chunks.lower == first && own->chunks.upper == first &&
        partFrom + wanted <= layout.plaintextLength(first))
        own->part = std::pair{partFrom, wanted};
    const Instant waitStart = now_();
    if (ownFetch.handle) ownFetch.run();
    std::optional<Bytes> partAnswer;
    if (own) partAnswer = std::exchange(own->partAnswer, std::nullopt);
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        if (plaintexts.contains(chunk) || partAnswer) continue;
        auto owner = answer.owners.find(chunk);
        if (owner == answer.owners.end()) throw ObjectReaderError::missingChunk(chunk);
        auto plaintext = awaitChunk(chunk, owner->second, stop);
        recent_->keep(recentOwner_, chunk, plaintext);
        plaintexts.emplace(chunk, std::move(plaintext));
    }
    gathering.end();
    {
        const double took = std::chrono::duration<double>(now_() - readStart).count();
        std::lock_guard guard(lock_);
        for (auto& stream : state_.streams)
            if (stream.id == placement.streamID) stream.readSeconds += took;
    }

    if (config_.logStreams && static_cast<std::int64_t>(plaintexts.size()) > cacheHits && events_) {
        const double waited = std::chrono::duration<double, std::milli>(now_() - waitStart).count();
        if (waited > 150) {
            std::string how = answer.started.empty() ? fmt::format("joined {} queued/in-flight fetch(es)", joined)
                                                     : std::string("fetched");
            events_->note(descriptor_.id,
                          fmt::format("read chunks {}-{} waited {:.0f} ms ({}, stream {}, {})", first, last, waited,
                                      how, placement.streamID, placement.isPlayhead ? "playhead" : "background"));
        }
    }
    if (placement.extended && !answer.started.empty())
        scheduleReadAhead(placement.streamID, placement.epoch, placement, last);
    if (placement.isNewStream) prefetchKeyframes(offset, placement.streamID);
    if (partAnswer) return SharedBytes(std::move(*partAnswer));

    auto sliceOf = [&](std::uint64_t chunk) {
        const ChunkPlaintext& plaintext = *plaintexts.at(chunk);
        auto slice = layout.slice(chunk, offset, wanted);
        if (slice.lower < 0 || slice.upper < slice.lower || static_cast<std::uint64_t>(slice.upper) > plaintext.size())
            throw std::logic_error("chunk plaintext shorter than its layout");
        return ByteView(plaintext.begin() + slice.lower, static_cast<std::size_t>(slice.upper - slice.lower));
    };
    SharedBytes result;
    if (first == last) {
        result = SharedBytes(plaintexts.at(first), sliceOf(first));
    } else if (first + 1 == last) {
        // The kernel's read-ahead often asks for a chunk's worth a few pages
        // off the chunk boundaries: both slices go out as they are.
        result = SharedBytes(plaintexts.at(first), sliceOf(first), plaintexts.at(last), sliceOf(last));
    } else {
        Bytes joined;
        joined.reserve(end - offset);
        for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
            const ByteView slice = sliceOf(chunk);
            joined.insert(joined.end(), slice.begin(), slice.end());
        }
        result = SharedBytes(std::move(joined));
    }
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        auto slice = layout.slice(chunk, offset, wanted);
        recent_->served(recentOwner_, chunk, static_cast<std::uint64_t>(slice.upper - slice.lower));
    }
    return result;
}

// The request engine.

void ObjectReader::join(const HandleRef& handle, Lane lane, bool ages, const FetchKind& kind) {
    limiter_->promote(handle->ticket, lane, ages);
    handle->joined = true;
    if (kind.kind != FetchKind::Case::readAhead) {
        handle->hasDemand = true;
        handle->hurry.request_stop();
    }
}

ObjectReader::ChunkRequest ObjectReader::request(std::vector<std::uint64_t> pending, FetchKind kind,
                                                 std::optional<int> streamID, CacheUse cacheUse, int maxRun,
                                                 std::optional<Lane> laneArgument, bool ages, bool urgentOpen,
                                                 bool launchStarted) {
    Lane lane = Lane::interactive;
    if (laneArgument)
        lane = *laneArgument;
    else if (kind.kind == FetchKind::Case::demand)
        lane = Lane::demand;
    else if (kind.kind == FetchKind::Case::readAhead)
        lane = Lane::readAhead;
    maxRun = std::max(1, maxRun);
    // A player's read-ahead crosses the line one run at a time, nearest
    // first: runs side by side would share the line and each would come in
    // later than alone. The background fill and far keyframes are left be.
    const bool serial = kind.kind == FetchKind::Case::readAhead && streamID && lane != Lane::speculative && isMedia();
    const FetchLimiter::Order order = !serial                     ? FetchLimiter::Order::any
                                      : lane == Lane::interactive ? FetchLimiter::Order::starting
                                                                  : FetchLimiter::Order::serial;

    ChunkRequest answer;
    if (pending.empty()) return answer;

    for (int pass = 1;; ++pass) {
        std::vector<std::uint64_t> candidates;
        std::uint64_t noted;
        {
            std::lock_guard guard(lock_);
            for (std::uint64_t chunk : pending) {
                auto entry = state_.inFlight.find(chunk);
                if (entry != state_.inFlight.end()) {
                    join(entry->second, lane, ages, kind);
                    answer.owners[chunk] = entry->second;
                } else {
                    candidates.push_back(chunk);
                }
            }
            noted = state_.completions;
        }

        // The cache is disk: asked (and its chunks opened) without the lock.
        std::vector<std::uint64_t> misses;
        for (std::uint64_t chunk : candidates) {
            switch (cacheUse) {
                case CacheUse::ignore:
                    misses.push_back(chunk);
                    break;
                case CacheUse::skipCached:
                    if (!cache_->contains(descriptor_.id, chunk)) misses.push_back(chunk);
                    break;
                case CacheUse::useCached:
                    if (auto opened = openCached(chunk, urgentOpen))
                        answer.cached[chunk] = std::move(*opened);
                    else
                        misses.push_back(chunk);
                    break;
            }
        }

        std::vector<HandleRef> started;
        {
            std::lock_guard guard(lock_);
            std::vector<std::uint64_t> toFetch;
            for (std::uint64_t chunk : misses) {
                auto entry = state_.inFlight.find(chunk);
                if (entry != state_.inFlight.end()) {
                    join(entry->second, lane, ages, kind);
                    answer.owners[chunk] = entry->second;
                } else {
                    toFetch.push_back(chunk);
                }
            }
            // A fetch that ended while the cache was asked may have put these
            // chunks there: look again rather than fetch twice.
            if (cacheUse != CacheUse::ignore && !toFetch.empty() && state_.completions != noted && pass < 3) {
                pending = std::move(toFetch);
                continue;
            }

            std::sort(toFetch.begin(), toFetch.end());
            toFetch.erase(std::unique(toFetch.begin(), toFetch.end()), toFetch.end());
            std::size_t i = 0;
            while (i < toFetch.size()) {
                std::size_t j = i;
                // Consecutive chunks only: a gap is never bridged.
                while (j + 1 < toFetch.size() && toFetch[j + 1] == toFetch[j] + 1 &&
                       static_cast<int>(j + 1 - i) < maxRun)
                    ++j;
                auto handle = std::make_shared<FetchHandle>(ChunkIndexRange{toFetch[i], toFetch[j]}, kind, streamID,
                                                            limiter_->enqueue(lane, ages, streamID, order));
                handle->hasDemand = kind.kind != FetchKind::Case::readAhead;
                handle->task = std::make_shared<FetchTask>();
                for (std::size_t k = i; k <= j; ++k) {
                    state_.inFlight[toFetch[k]] = handle;
                    answer.owners[toFetch[k]] = handle;
                }
                started.push_back(handle);
                i = j + 1;
            }
        }
        // Started outside the lock; waiters meanwhile wait on the task's
        // result, which exists already.
        if (launchStarted) launch(started);
        answer.started.insert(answer.started.end(), started.begin(), started.end());
        return answer;
    }
}

PlaintextRef ObjectReader::awaitChunk(std::uint64_t chunk, HandleRef owner, std::stop_token stop) {
    for (int attempts = 0;;) {
        std::shared_ptr<FetchTask> task;
        {
            std::lock_guard guard(lock_);
            task = owner->task;
        }
        std::exception_ptr error;
        try {
            auto outcome = task->chunk(chunk, stop);
            if (!outcome)
                error = std::make_exception_ptr(ObjectReaderError::missingChunk(chunk));
            else if (auto* plaintext = std::get_if<PlaintextRef>(&*outcome))
                return *plaintext;
            else
                error = std::get<std::exception_ptr>(*outcome);
        } catch (...) {
            error = std::current_exception();
        }

        bool dropped;
        {
            std::lock_guard guard(lock_);
            dropped = owner->cancelled;
        }
        if (!dropped || attempts >= 3 || stop.stop_requested()) std::rethrow_exception(error);

        // The fetch was dropped as queued read-ahead: ask for this chunk alone.
        ChunkRequest answer =
            request({chunk}, FetchKind::demand(), std::nullopt, CacheUse::useCached, 1, Lane::interactive, false);
        if (auto cached = answer.cached.find(chunk); cached != answer.cached.end()) {
            if (auto* plaintext = std::get_if<PlaintextRef>(&cached->second)) {
                return *plaintext;
            } else {
                reportFailure(chunk, chunk, std::get<std::exception_ptr>(cached->second));
                cache_->remove(descriptor_.id, chunk);
                answer =
                    request({chunk}, FetchKind::demand(), std::nullopt, CacheUse::ignore, 1, Lane::interactive, false);
            }
        }
        auto next = answer.owners.find(chunk);
        if (next == answer.owners.end()) throw ObjectReaderError::missingChunk(chunk);
        {
            std::lock_guard guard(lock_);
            state_.stats.joinedInFlight += answer.joinedCount();
        }
        owner = next->second;
        attempts += 1;
    }
}

// Read-ahead.

void ObjectReader::scheduleReadAhead(int stream, int epoch, const StreamPlacement& flags, std::uint64_t lastChunk) {
    if (config_.readAheadMaxChunks <= 0) return;
    std::vector<std::uint64_t> plan;
    std::optional<int> scrubNote;
    std::optional<int> paced;
    std::optional<int> ramp;
    bool starting = false;
    int window = 0;
    {
        std::lock_guard guard(lock_);
        if (state_.tailPending) {
            state_.heldReadAhead = State::HeldReadAhead{stream, epoch, flags.isPlayhead, lastChunk};
            return;
        }
        if (const Stream* found = findStream(stream); found && found->epoch == epoch) window = found->window;
        if (!isPlaying(stream) && config_.scrubSeeks > 0 && isScrubbing()) {
            auto [due, seeks] = scrubNoteDue();
            if (due) scrubNote = seeks;
        } else {
            Stream* found = nullptr;
            for (auto& candidate : state_.streams)
                if (candidate.id == stream && candidate.epoch == epoch) found = &candidate;
            if (found) paced = pacedWindow(*found);
            if (found && paced) dropBeyondPacedWindow(*found, lastChunk, *paced);
            if (found && !paced) {
                ramp = rampRun(*found, readAheadShape(window).first);
                starting = ramp && isStarting(*found);
            }
            // A paced stream keeps one request on the line: two would share
            // it and each chunk would arrive later than one alone. A player
            // that starts, counting its own reads' fetches too, keeps one
            // more queued behind it (its read-ahead crosses one run at a
            // time), so the next goes out the moment the line is free.
            std::unordered_set<const FetchHandle*> outstanding;
            if (paced || ramp)
                for (const auto& [chunk, handle] : state_.inFlight)
                    if (handle->streamID == stream && !handle->finished && !handle->cancelled &&
                        (ramp || handle->kind.kind == FetchKind::Case::readAhead) &&
                        limiter_->onTheLine(handle->ticket))
                        outstanding.insert(handle.get());
            const std::size_t allowed = ramp ? 2 : 1;
            if ((!paced && !ramp) || outstanding.size() < allowed)
                plan = planReadAhead(stream, epoch, lastChunk, paced);
        }
    }
    if (scrubNote) {
        if (events_)
            events_->note(descriptor_.id, fmt::format("read-ahead held: scrubbing ({} seeks in {} s)", *scrubNote,
                                                      static_cast<std::int64_t>(config_.scrubWindowSeconds)));
        return;
    }
    if (plan.empty()) return;
    // What the disk cache holds is opened ahead instead of fetched: a stream
    // over cached chunks would otherwise read and decrypt each one on the
    // read that needs it, one after the other.
    std::vector<std::uint64_t> fetch, cached;
    for (std::uint64_t chunk : plan) (cache_->contains(descriptor_.id, chunk) ? cached : fetch).push_back(chunk);
    openAhead(cached);
    if (fetch.empty()) return;
    auto [run, slots] = readAheadShape(window);
    (void)slots;
    if (paced || ramp) {
        // One request, of the nearest chunks in a row; the rest of the plan
        // waits for the next read.
        run = paced ? std::min(pacedRequestChunks(), *paced) : *ramp;
        std::size_t taken = 1;
        while (taken < fetch.size() && taken < static_cast<std::size_t>(run) && fetch[taken] == fetch[0] + taken)
            ++taken;
        fetch.resize(taken);
        std::lock_guard guard(lock_);
        for (auto& candidate : state_.streams)
            if (candidate.id == stream && candidate.epoch == epoch) candidate.raEnd = fetch.back();
    }
    // A starting player's next chunk is as good as asked for: it is in the
    // interactive lane, before any other stream's read-ahead.
    const Lane lane = starting ? Lane::interactive : flags.isPlayhead ? Lane::playback : Lane::readAhead;
    request(std::move(fetch), FetchKind::readAhead(), stream, CacheUse::skipCached, run, lane, false);
}

void ObjectReader::openAhead(const std::vector<std::uint64_t>& chunks) {
    std::vector<std::uint64_t> taken;
    for (std::uint64_t chunk : chunks) {
        if (recent_->find(recentOwner_, chunk)) continue;
        std::lock_guard guard(lock_);
        // A chunk in flight comes with its fetch; one another read is taking
        // is that read's.
        if (state_.inFlight.contains(chunk) || !state_.gathering.insert(chunk).second) continue;
        taken.push_back(chunk);
    }
    for (std::uint64_t chunk : taken) {
        // Each on a thread of its own, so the window's chunks decrypt side by
        // side. A demand read of one of them waits for it as it would for
        // another read taking it from the cache.
        struct Gathered {
            ObjectReader& reader;
            std::uint64_t chunk;
            ~Gathered() {
                {
                    std::lock_guard guard(reader.lock_);
                    reader.state_.gathering.erase(chunk);
                }
                reader.gathered_.notify_all();
            }
        };
        auto job = [chunk](ObjectReader& self) {
            Gathered gathered{self, chunk};
            auto opened = self.openCached(chunk, false);
            if (!opened) return;
            if (auto* plaintext = std::get_if<PlaintextRef>(&*opened)) {
                self.recent_->keep(self.recentOwner_, chunk, std::move(*plaintext));
            } else {
                // Damaged, or sealed under another key: never served; the
                // read that wants it fetches it anew.
                self.reportFailure(chunk, chunk, std::get<std::exception_ptr>(*opened));
                self.cache_->remove(self.descriptor_.id, chunk);
            }
        };
        bool started = false;
        try {
            FetchTaskPool::shared().start([self = shared_from_this(), job] {
                try {
                    job(*self);
                } catch (...) {
                    // Background work reaches nobody; a later read opens it.
                }
            });
            started = true;
        } catch (...) {
            // No thread: the read that wants the chunk opens it itself.
        }
        if (!started) {
            Gathered letGo{*this, chunk};  // at once
        }
    }
}

void ObjectReader::callOff(const std::vector<HandleRef>& handles) {
    std::vector<std::shared_ptr<FetchTask>> stopping;
    {
        std::lock_guard guard(lock_);
        for (const auto& handle : handles) {
            if (handle->joined || handle->finished || handle->cancelled) continue;
            // Marked as dropped first, so a read that already waits on it
            // asks for its chunks again.
            handle->cancelled = true;
            for (std::uint64_t chunk = handle->chunks.lower; chunk <= handle->chunks.upper; ++chunk) {
                auto entry = state_.inFlight.find(chunk);
                if (entry != state_.inFlight.end() && entry->second == handle) state_.inFlight.erase(entry);
            }
            stopping.push_back(handle->task);
        }
    }
    for (const auto& task : stopping) task->cancel();
}

// Open-time prefetch: what a player or viewer reads first, and for media
// the tail where a camera file's movie box usually lies.

bool ObjectReader::isMedia() const {
    const std::string& name = descriptor_.name;
    const auto slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    const auto dot = last.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : last.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return config_.mediaExtensions.contains(extension);
}

bool ObjectReader::runInBackground(std::function<void(ObjectReader&)> job) {
    try {
        FetchTaskPool::shared().start([self = shared_from_this(), job = std::move(job)] {
            try {
                job(*self);
            } catch (...) {
                // Background work reaches nobody; a later read fetches anew.
            }
        });
    } catch (...) {
        // No thread: the work is skipped, as if it had failed.
        return false;
    }
    return true;
}

void ObjectReader::prefetchForOpen() {
    const ChunkLayout& layout = descriptor_.layout;
    if (layout.plaintextSize() == 0) return;
    const bool media = isMedia();
    const std::uint64_t n = layout.chunkCount();
    if (media && cache_->contains(descriptor_.id, 0) && cache_->contains(descriptor_.id, n - 1)) {
        startMediaIndex();
        return;
    }
    const std::uint64_t h = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::max(1, config_.headChunks)));
    std::set<std::uint64_t> chunks;
    // A media file's tail waits for its head: most files a player streams
    // keep the movie box at the head, and a tail fetched beside the head
    // halves the line the first frame needs.
    std::vector<std::uint64_t> tail;
    if (media) {
        chunks.insert(0);
        const std::uint64_t t =
            std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::max(0, config_.tailIndexChunks)));
        // A file that is all tail has no head to wait for: one request.
        for (std::uint64_t chunk = n - t; chunk < n; ++chunk) {
            if (t == n)
                chunks.insert(chunk);
            else if (chunk != 0)
                tail.push_back(chunk);
        }
    } else {
        for (std::uint64_t chunk = 0; chunk < h; ++chunk) chunks.insert(chunk);
    }
    // The whole tail travels in one request.
    const int maxRun = std::max({1, config_.tailIndexChunks + 1, config_.maxCoalescedChunks});
    const FetchKind kind = FetchKind::prefetch(media ? CacheClass::index : CacheClass::normal);
    if (!tail.empty()) {
        std::lock_guard guard(lock_);
        state_.tailPending = true;
    }
    const bool started = runInBackground([chunks, tail, maxRun, kind, media, h](ObjectReader& self) {
        struct Decided {
            ObjectReader& reader;
            bool pending;
            void now() {
                if (!std::exchange(pending, false)) return;
                std::optional<State::HeldReadAhead> held;
                {
                    std::lock_guard guard(reader.lock_);
                    reader.state_.tailPending = false;
                    held = std::exchange(reader.state_.heldReadAhead, std::nullopt);
                }
                if (!held) return;
                StreamPlacement flags;
                flags.isPlayhead = held->isPlayhead;
                try {
                    reader.scheduleReadAhead(held->stream, held->epoch, flags, held->lastChunk);
                } catch (...) {
                    // No thread for the fetch: the stream's next read plans it again.
                }
            }
            ~Decided() { now(); }
        } decided{self, !tail.empty()};
        const ChunkLayout& layout = self.descriptor_.layout;
        const auto chunkSize = static_cast<std::uint64_t>(layout.chunkSize());
        ChunkRequest answer = self.request(std::vector<std::uint64_t>(chunks.begin(), chunks.end()), kind, std::nullopt,
                                           CacheUse::skipCached, maxRun, std::nullopt, false);
        std::vector<HandleRef> tailStarted;
        std::set<std::uint64_t> tailAsked;
        auto askTail = [&](const std::vector<std::uint64_t>& wanted) {
            std::vector<std::uint64_t> fresh;
            for (std::uint64_t chunk : wanted)
                if (tailAsked.insert(chunk).second) fresh.push_back(chunk);
            if (fresh.empty()) return;
            ChunkRequest more =
                self.request(fresh, kind, std::nullopt, CacheUse::skipCached, maxRun, std::nullopt, false);
            for (auto& [chunk, owner] : more.owners) answer.owners[chunk] = owner;
            answer.started.insert(answer.started.end(), more.started.begin(), more.started.end());
            tailStarted.insert(tailStarted.end(), more.started.begin(), more.started.end());
        };
        // The tail's last chunk goes out when the head should be four fifths
        // across (the measured rate includes each request's latency), so the
        // line hardly idles between the two and a file whose movie box is the
        // tail starts about as soon as when both went together; a head that
        // holds the movie box then calls it off before much of it has moved.
        // Only the last chunk: a camera's movie box is mostly far smaller
        // than the tail, and the head says where it starts. Without a
        // measured line the whole tail goes now.
        if (auto headOwner = answer.owners.find(0); headOwner != answer.owners.end() && !tail.empty()) {
            std::shared_ptr<FetchTask> task;
            {
                std::lock_guard guard(self.lock_);
                task = headOwner->second->task;
            }
            const std::optional<double> rate = self.lineSpeed_->bytesPerSecond();
            const double crossing =
                rate && *rate > 0 ? 0.8 * static_cast<double>(self.descriptor_.storedRange(0).count()) / *rate : 0;
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::min(crossing, 60.0)));
            if (!(crossing > 0))
                askTail(tail);
            else if (!task->waitFor(wait))
                askTail({tail.back()});
        }
        std::optional<Bytes> head;
        if (media) {
            try {
                head = self.readIndexed(0, static_cast<std::int64_t>(std::min(layout.plaintextSize(), chunkSize)));
            } catch (...) {
                // Unknown: the tail and the further head chunks are asked for anyway.
            }
        }
        if (!head || !MediaIndex::movieBoxFirst(*head)) {
            // The tail chunks the movie box can lie in: from where the media
            // data ends, or all of them when the head does not say.
            const std::optional<std::uint64_t> boxStart = head ? MediaIndex::afterMediaData(*head) : std::nullopt;
            std::vector<std::uint64_t> wanted;
            for (std::uint64_t chunk : tail)
                if (!boxStart || (chunk + 1) * chunkSize > *boxStart) wanted.push_back(chunk);
            askTail(wanted.empty() ? tail : wanted);
        } else {
            self.callOff(tailStarted);
        }
        decided.now();
        if (media && h > 1) {
            std::vector<std::uint64_t> further;
            for (std::uint64_t chunk = 1; chunk < h; ++chunk)
                if (!chunks.contains(chunk)) further.push_back(chunk);
            // A player already reading the head fetches these chunks itself,
            // nearest first, as its read-ahead: fetched here too they would
            // share the line with the chunk it waits for. The keyframe index
            // reads what it needs either way.
            bool headRead = false;
            {
                std::lock_guard guard(self.lock_);
                for (const auto& stream : self.state_.streams) headRead = headRead || stream.end <= h * chunkSize;
            }
            // Behind what any reader waits for in the interactive lane.
            if (!further.empty() && !headRead && (!head || MediaIndex::headNeeded(*head, h * chunkSize)))
                self.request(std::move(further), FetchKind::prefetch(CacheClass::index), std::nullopt,
                             CacheUse::skipCached, std::max(1, self.config_.maxCoalescedChunks), Lane::playback, false);
        }
        if (!media) return;
        self.startMediaIndex();
        // Head or tail chunks an earlier read was fetching arrive as normal:
        // once those fetches end, they join the rest of the file's index.
        std::set<std::uint64_t> joinedChunks;
        std::vector<HandleRef> joined;
        for (const auto& [chunk, owner] : answer.owners) {
            if (std::find(answer.started.begin(), answer.started.end(), owner) != answer.started.end()) continue;
            joinedChunks.insert(chunk);
            if (std::find(joined.begin(), joined.end(), owner) == joined.end()) joined.push_back(owner);
        }
        if (joinedChunks.empty()) return;
        for (const auto& owner : joined) {
            std::shared_ptr<FetchTask> task;
            {
                std::lock_guard guard(self.lock_);
                task = owner->task;
            }
            try {
                task->value();
            } catch (...) {
            }
        }
        std::vector<std::uint64_t> sorted(joinedChunks.begin(), joinedChunks.end());
        self.cache_->reclassify(self.descriptor_.id, sorted, CacheClass::index);
    });
    if (!started && !tail.empty()) {
        std::lock_guard guard(lock_);
        state_.tailPending = false;
        state_.heldReadAhead.reset();
    }
}

Bytes ObjectReader::readIndexed(std::uint64_t offset, std::int64_t length) {
    if (length <= 0) return {};
    const ChunkLayout& layout = descriptor_.layout;
    if (offset >= layout.plaintextSize()) return {};
    const auto covering = layout.chunksCovering(offset, static_cast<std::uint64_t>(length));
    if (!covering) return {};
    std::vector<std::uint64_t> chunks;
    for (std::uint64_t chunk = covering->lower; chunk <= covering->upper; ++chunk) chunks.push_back(chunk);
    ChunkRequest answer = request(chunks, FetchKind::prefetch(CacheClass::index), std::nullopt, CacheUse::useCached,
                                  std::max(1, config_.maxCoalescedChunks), std::nullopt, false);
    Bytes result;
    result.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), layout.plaintextSize() - offset)));
    std::vector<HandleRef> awaited;
    for (std::uint64_t chunk : chunks) {
        PlaintextRef plaintext;
        if (auto cached = answer.cached.find(chunk); cached != answer.cached.end()) {
            if (auto* opened = std::get_if<PlaintextRef>(&cached->second)) {
                plaintext = *opened;
            } else {
                reportFailure(chunk, chunk, std::get<std::exception_ptr>(cached->second));
                cache_->remove(descriptor_.id, chunk);
                throw ObjectReaderError::missingChunk(chunk);
            }
        } else if (auto owner = answer.owners.find(chunk); owner != answer.owners.end()) {
            plaintext = awaitChunk(chunk, owner->second, {});
            if (std::find(awaited.begin(), awaited.end(), owner->second) == awaited.end())
                awaited.push_back(owner->second);
        } else {
            throw ObjectReaderError::missingChunk(chunk);
        }
        auto slice = layout.slice(chunk, offset, static_cast<std::uint64_t>(length));
        if (slice.lower < 0 || slice.upper < slice.lower || static_cast<std::uint64_t>(slice.upper) > plaintext->size())
            throw std::logic_error("chunk plaintext shorter than its layout");
        result.insert(result.end(), plaintext->begin() + slice.lower, plaintext->begin() + slice.upper);
    }
    // These reads are for the cache (index, warming): done once the fetches
    // that brought the chunks have written it.
    for (const auto& owner : awaited) {
        std::shared_ptr<FetchTask> task;
        {
            std::lock_guard guard(lock_);
            task = owner->task;
        }
        try {
            task->value();
        } catch (...) {
            // The chunks were handed over; only the cache copy is missing.
        }
    }
    return result;
}

void ObjectReader::startMediaIndex() {
    {
        std::lock_guard guard(lock_);
        if (state_.mediaIndexStarted) return;
        if (config_.keyframesAfterSeek + config_.keyframesBeforeSeek + config_.jumpPrerollKeyframes <= 0) return;
        state_.mediaIndexStarted = true;
    }
    runInBackground([](ObjectReader& self) { self.buildMediaIndex(); });
}

namespace {

std::string describeParseFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MediaIndex::ParseError& e) {
        switch (e.kind()) {
            case MediaIndex::ParseError::Case::malformed:
                return fmt::format("malformed(\"{}\")", e.what());
            case MediaIndex::ParseError::Case::noMovieBox:
                return "noMovieBox";
            case MediaIndex::ParseError::Case::noVideoTrack:
                return "noVideoTrack";
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

void ObjectReader::buildMediaIndex() {
    std::optional<MediaIndex> index;
    try {
        index = MediaIndex::parse(descriptor_.layout.plaintextSize(), [this](std::uint64_t offset, std::size_t count) {
            return readIndexed(offset, static_cast<std::int64_t>(
                                           std::min<std::size_t>(count, std::numeric_limits<std::int64_t>::max())));
        });
    } catch (...) {
        if (events_)
            events_->note(descriptor_.id, "no keyframe index: " + describeParseFailure(std::current_exception()));
        return;
    }
    std::size_t keyframes = index ? index->keyframes.size() : 0;
    const bool found = index.has_value();
    {
        std::lock_guard guard(lock_);
        state_.mediaIndex = std::move(index);
    }
    if (found && events_) events_->note(descriptor_.id, fmt::format("keyframe index: {} keyframes", keyframes));
}

// Playback warming.

Bytes ObjectReader::quietRead(std::uint64_t offset, std::uint64_t length, std::int64_t pieceBytes, double quietSeconds,
                              std::stop_token stop) {
    const std::uint64_t size = descriptor_.layout.plaintextSize();
    if (length == 0 || offset >= size) return {};
    // Past the end there is nothing to read, so no reason to wait for it.
    const std::uint64_t end = offset + std::min(length, size - offset);
    const auto maxPiece = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t piece = pieceBytes > 0 ? static_cast<std::uint64_t>(pieceBytes) : maxPiece;
    Bytes result;
    for (std::uint64_t position = offset; position < end;) {
        activity_->waitUntilQuiet(quietSeconds, stop);
        if (stop.stop_requested()) throw CancellationError();
        const std::uint64_t count = std::min(end - position, piece);
        append(result, readIndexed(position, static_cast<std::int64_t>(count)));
        position += count;
    }
    return result;
}

ObjectReader::Warmed ObjectReader::warmForPlayback(std::uint64_t headBytes, std::int64_t pieceBytes,
                                                   double quietSeconds, std::stop_token stop) {
    const ChunkLayout& layout = descriptor_.layout;
    const std::uint64_t size = layout.plaintextSize();
    if (size == 0 || !isMedia() ||
        (cache_->contains(descriptor_.id, 0) && cache_->contains(descriptor_.id, layout.chunkCount() - 1)))
        return {};
    std::uint64_t before;
    {
        std::lock_guard guard(lock_);
        before = state_.stats.fetchedBytes;
    }
    auto readQuietly = [&](std::uint64_t offset, std::uint64_t length) {
        try {
            quietRead(offset, length, pieceBytes, quietSeconds, stop);
        } catch (...) {
            // A failed piece only ends this step; warming is a favour.
        }
    };
    readQuietly(0, std::min(size, static_cast<std::uint64_t>(layout.chunkSize())));

    bool indexed = false;
    std::uint64_t start = 0;
    try {
        auto index = MediaIndex::parse(size, [&](std::uint64_t offset, std::size_t count) {
            return quietRead(offset, count, pieceBytes, quietSeconds, stop);
        });
        if (index) {
            indexed = true;
            if (!index->keyframes.empty()) start = index->keyframes.front().lower;
            std::lock_guard guard(lock_);
            if (!state_.mediaIndex) state_.mediaIndex = std::move(index);
        }
    } catch (...) {
        // No index: the video is warmed from the start of the file.
    }
    if (start < size) readQuietly(start, std::min(size - start, headBytes));

    std::lock_guard guard(lock_);
    return {false, state_.stats.fetchedBytes - before, indexed};
}

// Background fill.

void ObjectReader::startFill(std::function<bool()> allowed) {
    const std::uint64_t size = descriptor_.layout.plaintextSize();
    if (config_.fillMaxBytes == 0 || size > config_.fillMaxBytes || !isMedia()) return;
    std::stop_source stop;
    {
        std::lock_guard guard(lock_);
        if (state_.fill) return;
        state_.fill = stop;
    }
    std::weak_ptr<ObjectReader> weak = weak_from_this();
    try {
        FetchTaskPool::shared().start([weak, allowed = std::move(allowed), stop] {
            auto self = weak.lock();
            if (!self) return;
            try {
                self->runFill(allowed, stop.get_token());
            } catch (...) {
            }
            std::lock_guard guard(self->lock_);
            if (self->state_.fill && *self->state_.fill == stop) self->state_.fill.reset();
        });
    } catch (...) {
        std::lock_guard guard(lock_);
        state_.fill.reset();
    }
}

void ObjectReader::stopFill() {
    std::lock_guard guard(lock_);
    if (state_.fill) state_.fill->request_stop();
    state_.fill.reset();
}

std::uint64_t ObjectReader::fillStartChunk() const {
    if (state_.streams.empty()) return 0;
    const Instant now = now_();
    const Stream* latest = nullptr;
    for (const auto& stream : state_.streams)
        if (!latest || stream.lastAdvance.value_or(now) > latest->lastAdvance.value_or(now)) latest = &stream;
    return latest->end / static_cast<std::uint64_t>(descriptor_.layout.chunkSize());
}

void ObjectReader::runFill(const std::function<bool()>& allowed, std::stop_token stop) {
    auto sleep = [&](double seconds) {
        try {
            sleep_(std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(seconds * 1000.0, 0.0, 1.0e12))),
                   stop);
        } catch (const CancellationError&) {
        }
    };
    sleep(config_.fillDelaySeconds);
    const ChunkLayout& layout = descriptor_.layout;
    std::uint64_t filled = 0;
    if (layout.plaintextSize() > 0) {
        const std::uint64_t count = layout.chunkCount();
        const int maxRun = std::max(1, config_.fillRunChunks);
        std::uint64_t start;
        {
            std::lock_guard guard(lock_);
            start = std::min(count, fillStartChunk());
        }
        // From the player's place to the end, then from the start of the file.
        auto chunkAt = [&](std::uint64_t position) { return (start + position) % count; };
        std::uint64_t position = 0;
        while (position < count) {
            if (stop.stop_requested()) break;
            while (!stop.stop_requested() && !allowed()) sleep(5.0);
            activity_->waitUntilQuiet(config_.fillQuietSeconds, stop);
            if (stop.stop_requested()) break;

            std::vector<std::uint64_t> run;
            while (position < count && static_cast<int>(run.size()) < maxRun) {
                const std::uint64_t chunk = chunkAt(position);
                bool present;
                {
                    std::lock_guard guard(lock_);
                    present = state_.inFlight.contains(chunk);
                }
                if (!present) present = cache_->contains(descriptor_.id, chunk);
                if (present) {
                    position += 1;
                    if (run.empty()) continue;
                    break;
                }
                if (!run.empty() && chunk != run.back() + 1) break;
                run.push_back(chunk);
                position += 1;
            }
            if (run.empty()) break;
            ChunkRequest answer = request(run, FetchKind::readAhead(), std::nullopt, CacheUse::skipCached, maxRun,
                                          Lane::speculative, false);
            for (const auto& handle : answer.started) {
                std::shared_ptr<FetchTask> task;
                {
                    std::lock_guard guard(lock_);
                    task = handle->task;
                }
                try {
                    task->value();
                } catch (...) {
                    // A failed chunk is fetched again by the read that needs it.
                }
                filled += handle->chunks.upper - handle->chunks.lower + 1;
            }
        }
    }
    if (filled > 0 && !stop.stop_requested() && events_)
        events_->note(descriptor_.id, fmt::format("filled {} chunk(s) in the background while open", filled));
}

// Seek prefetch: a player that seeks decodes from the keyframe before the
// seek point and soon jumps to its neighbours.

void ObjectReader::jumpPreroll(std::uint64_t offset, int stream) {
    if (config_.jumpPrerollKeyframes <= 0) return;
    const auto chunkSize = static_cast<std::uint64_t>(descriptor_.layout.chunkSize());
    std::optional<MediaIndex> index;
    {
        std::lock_guard guard(lock_);
        if (!state_.mediaIndex || isIndexChunk(offset / chunkSize)) return;
        // A seek that follows another within the scrub window is the person
        // scrubbing: nobody plays the frames after it.
        if (config_.scrubSeeks > 0 && state_.recentSeeks.size() > 1) return;
        index = state_.mediaIndex;
    }
    auto k = index->keyframe(offset);
    if (!k) return;
    const std::size_t count = index->keyframes.size();
    const std::size_t last =
        std::min<std::size_t>(count - 1, *k + static_cast<std::size_t>(config_.jumpPrerollKeyframes));
    const std::uint64_t start = index->keyframes[*k].lower;
    const std::uint64_t maxEnd = start > std::numeric_limits<std::uint64_t>::max() - config_.jumpPrerollMaxBytes
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : start + config_.jumpPrerollMaxBytes;
    const std::uint64_t end = std::min({index->keyframes[last].upper, maxEnd, descriptor_.layout.plaintextSize()});
    if (end <= start) return;
    auto covering = descriptor_.layout.chunksCovering(start, end - start);
    if (!covering) return;
    std::vector<std::uint64_t> chunks;
    for (std::uint64_t chunk = covering->lower; chunk <= covering->upper; ++chunk) chunks.push_back(chunk);
    request(std::move(chunks), FetchKind::readAhead(), stream, CacheUse::skipCached, readAheadShape().first,
            Lane::playback, false);
}

void ObjectReader::prefetchKeyframes(std::uint64_t offset, int stream) {
    const auto chunkSize = static_cast<std::uint64_t>(descriptor_.layout.chunkSize());
    std::optional<MediaIndex> index;
    {
        std::lock_guard guard(lock_);
        if (isIndexChunk(offset / chunkSize)) return;
        // While scrubbing, or always when the jump preroll is off.
        if (config_.jumpPrerollKeyframes != 0 && (config_.scrubSeeks < 1 || !isScrubbing())) return;
        if (!state_.mediaIndex || state_.mediaIndex->keyframes.empty()) return;
        index = state_.mediaIndex;
    }
    const auto& keyframes = index->keyframes;
    const std::size_t count = keyframes.size();
    const std::size_t k = index->keyframe(offset).value_or(0);
    const auto after = static_cast<std::size_t>(std::max(0, config_.keyframesAfterSeek));
    const auto before = static_cast<std::size_t>(std::max(0, config_.keyframesBeforeSeek));
    std::vector<std::pair<std::size_t, bool>> order;
    for (std::size_t i = 1; i <= std::max(after, before); ++i) {
        if (i <= after && k + i < count) order.emplace_back(k + i, true);
        if (i <= before && i <= k) order.emplace_back(k - i, false);
    }

    struct Group {
        std::vector<std::uint64_t> chunks;
        bool afterSeek = false;
    };
    std::vector<Group> groups;
    std::unordered_set<std::uint64_t> taken;
    for (auto [keyframe, isAfter] : order) {
        const auto& range = keyframes[keyframe];
        if (range.upper <= range.lower) continue;
        auto covering = descriptor_.layout.chunksCovering(range.lower, range.upper - range.lower);
        if (!covering) continue;
        Group group{{}, isAfter};
        for (std::uint64_t chunk = covering->lower; chunk <= covering->upper; ++chunk)
            if (taken.insert(chunk).second) group.chunks.push_back(chunk);
        if (!group.chunks.empty()) groups.push_back(std::move(group));
    }
    if (groups.empty()) return;

    const int atReadAhead = std::max(1, config_.keyframesAtReadAheadPriority);
    std::size_t m = groups.size();
    if (config_.keyframePrefetchSeconds > 0) {
        if (auto estimate = lineSpeed_->bytesPerSecond()) {
            const double budget = config_.keyframePrefetchSeconds * *estimate;
            double spent = 0;
            m = 0;
            for (const auto& group : groups) {
                spent += static_cast<double>(group.chunks.size()) * static_cast<double>(chunkSize);
                if (spent > budget) break;
                m += 1;
            }
            m = std::max<std::size_t>(1, m);
        } else {
            m = std::min(static_cast<std::size_t>(atReadAhead), groups.size());
        }
    }
    const int maxRun = std::max(1, config_.maxCoalescedChunks);
    for (std::size_t i = 0; i < m; ++i) {
        const bool near = static_cast<int>(i) < config_.keyframesAtReadAheadPriority && groups[i].afterSeek;
        request(groups[i].chunks, FetchKind::readAhead(), stream, CacheUse::skipCached, maxRun,
                near ? Lane::readAhead : Lane::speculative, false);
    }
}

std::vector<ObjectReader::HandleRef> ObjectReader::cancelQueuedReadAhead(int stream,
                                                                         std::optional<ChunkIndexRange> keeping) {
    std::vector<HandleRef> selected;
    std::unordered_set<const FetchHandle*> seen;
    for (const auto& [chunk, handle] : state_.inFlight) {
        if (!seen.insert(handle.get()).second) continue;
        if (handle->kind.kind != FetchKind::Case::readAhead || handle->streamID != stream) continue;
        if (handle->hasDemand || handle->finished || handle->cancelled) continue;
        if (keeping && handle->chunks.lower <= keeping->upper && handle->chunks.upper >= keeping->lower) continue;
        selected.push_back(handle);
    }
    // In chunk order, so the limiter withdraws them predictably.
    std::sort(selected.begin(), selected.end(),
              [](const HandleRef& a, const HandleRef& b) { return a->chunks.lower < b->chunks.lower; });

    std::vector<FetchLimiter::TicketRef> tickets;
    for (const auto& handle : selected) tickets.push_back(handle->ticket);
    std::vector<bool> wasQueued = limiter_->cancel(tickets);

    std::vector<HandleRef> cancelled;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (!wasQueued[i]) continue;  // already admitted: left to finish
        const HandleRef& handle = selected[i];
        handle->cancelled = true;
        for (std::uint64_t chunk = handle->chunks.lower; chunk <= handle->chunks.upper; ++chunk) {
            auto entry = state_.inFlight.find(chunk);
            if (entry != state_.inFlight.end() && entry->second == handle) state_.inFlight.erase(entry);
        }
        state_.stats.cancelledReadAheads += 1;
        cancelled.push_back(handle);
    }
    return cancelled;
}

void ObjectReader::dropQueuedReadAhead() {
    {
        std::lock_guard guard(lock_);
        for (const auto& stream : state_.streams) cancelQueuedReadAhead(stream.id, std::nullopt);
        state_.streams.clear();
        state_.heldReadAhead.reset();
    }
    recent_->clear(recentOwner_);
}

// Stream rules.

namespace {

double secondsBetween(Instant earlier, Instant later) { return std::chrono::duration<double>(later - earlier).count(); }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

bool ObjectReader::isIndexChunk(std::uint64_t chunk) const {
    if (chunk < static_cast<std::uint64_t>(std::max(1, config_.headChunks))) return true;
    if (!state_.mediaIndex || !state_.mediaIndex->moovRange) return false;
    const auto size = static_cast<std::uint64_t>(descriptor_.layout.chunkSize());
    const auto& moov = *state_.mediaIndex->moovRange;
    const std::uint64_t lower = chunk * size;
    const std::uint64_t upper = lower + size;
    return moov.lower < upper && lower < moov.upper;
}

const ObjectReader::Stream* ObjectReader::findStream(int id) const {
    for (const auto& stream : state_.streams)
        if (stream.id == id) return &stream;
    return nullptr;
}

std::optional<int> ObjectReader::playhead() const {
    const Instant now = now_();
    std::vector<const Stream*> candidates;
    for (const auto& stream : state_.streams) {
        if (stream.end - stream.start < config_.playheadTakeoverBytes || !stream.lastAdvance) continue;
        if (secondsBetween(*stream.lastAdvance, now) > config_.playingRecentSeconds) continue;
        candidates.push_back(&stream);
    }
    if (candidates.empty()) return std::nullopt;
    const Stream* leader = candidates.front();
    for (const Stream* stream : candidates)
        if (*stream->lastAdvance > *leader->lastAdvance ||
            (*stream->lastAdvance == *leader->lastAdvance && stream->id > leader->id))
            leader = stream;
    const Stream* behind = nullptr;
    for (const Stream* stream : candidates) {
        if (distance(stream->start, leader->start) > config_.playheadGroupBytes) continue;
        if (!behind || stream->end < behind->end) behind = stream;
    }
    return behind->id;
}

std::optional<int> ObjectReader::secondPlayhead(int playheadID) const {
    const Stream* first = findStream(playheadID);
    if (!first || !isMedia()) return std::nullopt;
    const Instant now = now_();
    std::vector<const Stream*> others;
    for (const auto& stream : state_.streams) {
        if (stream.end - stream.start < config_.playheadTakeoverBytes || !stream.lastAdvance) continue;
        if (secondsBetween(*stream.lastAdvance, now) > config_.playingRecentSeconds) continue;
        if (distance(stream.start, first->start) <= config_.playheadGroupBytes) continue;
        others.push_back(&stream);
    }
    if (others.empty()) return std::nullopt;
    const Stream* leader = others.front();
    for (const Stream* stream : others)
        if (*stream->lastAdvance > *leader->lastAdvance ||
            (*stream->lastAdvance == *leader->lastAdvance && stream->id > leader->id))
            leader = stream;
    const Stream* behind = nullptr;
    for (const Stream* stream : others) {
        if (distance(stream->start, leader->start) > config_.playheadGroupBytes) continue;
        if (!behind || stream->end < behind->end) behind = stream;
    }
    return behind->id;
}

std::optional<int> ObjectReader::pacedWindow(const Stream& stream) const {
    if (!isMedia() || !stream.bytesPerSecond || stream.busyShare >= 0.5) return std::nullopt;
    const std::optional<double> line = lineSpeed_->bytesPerSecond();
    if (!line || !(*line > 0)) return std::nullopt;
    const double rate = *stream.bytesPerSecond;
    // Half the line or more: a copy or an export, which the design's
    // read-ahead serves.
    if (rate * 2 >= *line) return std::nullopt;
    // As far as the stream plays while three requests cross the line.
    const int window = std::max(1, static_cast<int>(std::ceil(3 * rate / *line * pacedRequestChunks())));
    return std::min(window, std::max(1, config_.readAheadMaxChunks));
}

int ObjectReader::pacedRequestChunks() const {
    const auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(1, descriptor_.layout.chunkSize()));
    const std::uint64_t chunks = (std::max(config_.pacedRequestBytes, chunk) + chunk - 1) / chunk;
    return static_cast<int>(
        std::min<std::uint64_t>(chunks, static_cast<std::uint64_t>(std::max(1, config_.readAheadMaxChunks))));
}

std::optional<int> ObjectReader::rampRun(const Stream& stream, int run) const {
    if (!isMedia()) return std::nullopt;
    // Two players share the line: neither fills its buffer soon, and a large
    // run handed over whole at half the line would leave either dry.
    const Instant now = now_();
    bool shared = false;
    for (const auto& other : state_.streams)
        shared =
            shared || (other.id != stream.id && other.lastAdvance &&
                       std::chrono::duration<double>(now - *other.lastAdvance).count() <= config_.playingRecentSeconds);
    if (!shared && !(std::chrono::duration<double>(now - stream.startedAt).count() < config_.playerRampSeconds))
        return std::nullopt;
    // A player reads as fast as the line gives until its buffer is full, so
    // a run handed over whole would come too late for the chunk it needs
    // next. Runs grow with what the stream has read (one chunk, then about
    // as much again) up to a paced request or the line's shape.
    const auto chunk = static_cast<std::uint64_t>(std::max<std::int64_t>(1, descriptor_.layout.chunkSize()));
    const std::uint64_t read = (stream.end - stream.start) / chunk;
    const auto largest = static_cast<std::uint64_t>(std::max(1, std::min(run, pacedRequestChunks())));
    return static_cast<int>(std::clamp<std::uint64_t>(read, 1, largest));
}

bool ObjectReader::isStarting(const Stream& stream) const {
    return isMedia() && std::chrono::duration<double>(now_() - stream.startedAt).count() < config_.playerStartSeconds;
}

void ObjectReader::dropBeyondPacedWindow(Stream& stream, std::uint64_t lastChunk, int window) {
    // Read-ahead queued while the stream still read at the line's pace (a
    // player filling its buffer) reaches further than a paced stream leads:
    // what has not gone out yet goes, and the plan resumes after what has.
    const ChunkIndexRange keeping{lastChunk + 1, lastChunk + static_cast<std::uint64_t>(std::max(1, window))};
    if (cancelQueuedReadAhead(stream.id, keeping).empty()) return;
    std::optional<std::uint64_t> furthest;
    for (const auto& [chunk, handle] : state_.inFlight)
        if (handle->kind.kind == FetchKind::Case::readAhead && handle->streamID == stream.id && !handle->cancelled &&
            !handle->finished)
            furthest = std::max(furthest.value_or(0), handle->chunks.upper);
    if (furthest && *furthest > lastChunk)
        stream.raEnd = furthest;
    else
        stream.raEnd.reset();
}

bool ObjectReader::inPlayheadGroup(const Stream& stream, int playheadID) const {
    const Stream* reference = findStream(playheadID);
    if (!reference || stream.id == playheadID || stream.start == reference->start) return false;
    const Instant now = now_();
    auto recent = [&](const std::optional<Instant>& instant) {
        return instant && secondsBetween(*instant, now) <= config_.playingRecentSeconds;
    };
    if (stream.start > reference->start) {
        // Ahead of the playhead: taking over the playback.
        return stream.start - reference->start <= config_.playheadGroupBytes &&
               stream.end - stream.start >= config_.playheadTakeoverBytes && recent(stream.lastAdvance);
    }
    if (reference->start - stream.start <= config_.playheadGroupBytes && recent(stream.lastTouch)) return true;
    // Behind it: reading the group of pictures the playhead started in.
    if (!state_.mediaIndex) return false;
    auto keyframe = state_.mediaIndex->keyframe(reference->start);
    return keyframe && stream.start >= state_.mediaIndex->keyframes[*keyframe].lower;
}

StreamPlacement ObjectReader::placeRead(std::uint64_t offset, std::uint64_t end, std::uint64_t firstChunk,
                                        std::uint64_t lastChunk) {
    const Instant now = now_();
    const auto chunkSize = static_cast<std::uint64_t>(descriptor_.layout.chunkSize());
    state_.tick += 1;
    const std::uint64_t slack = chunkSize * static_cast<std::uint64_t>(std::max(1, config_.streamSlackChunks));
    const std::optional<int> playing = playhead();
    const int reference = playing ? *playing : state_.nextStreamID;

    Stream* nearest = nullptr;
    for (auto& stream : state_.streams) {
        const std::uint64_t gap = distance(offset, stream.end);
        if (gap > slack) continue;
        if (!nearest || gap < distance(offset, nearest->end)) nearest = &stream;
    }

    StreamPlacement placement;
    if (nearest) {
        Stream& stream = *nearest;
        stream.lastUse = state_.tick;
        stream.lastTouch = now;
        if (stream.end < end) {
            if (stream.end == 0 || (end - 1) / chunkSize > (stream.end - 1) / chunkSize) {
                const int doubled = stream.window > std::numeric_limits<int>::max() / 2
                                        ? std::numeric_limits<int>::max()
                                        : 2 * stream.window;
                stream.window = std::min(std::max(0, config_.readAheadMaxChunks),
                                         std::max({1, doubled, config_.readAheadMinChunks}));
            }
            stream.end = end;
            stream.lastAdvance = now;
            const double measured = secondsBetween(stream.rateSince, now);
            if (measured >= 0.5) {
                stream.bytesPerSecond = static_cast<double>(stream.end - stream.rateFrom) / measured;
                stream.busyShare = stream.readSeconds / measured;
                stream.readSeconds = 0;
                stream.rateSince = now;
                stream.rateFrom = stream.end;
            }
            state_.peakWindow = std::max(state_.peakWindow, stream.window);
            placement.extended = true;
        }
        placement.streamID = stream.id;
        placement.epoch = stream.epoch;
        placement.isPlayhead = stream.id == reference || inPlayheadGroup(stream, reference);
        // With this read counted: a player that has just read enough to
        // play is a second playhead from this read on.
        if (!placement.isPlayhead && playing) {
            const std::optional<int> second = secondPlayhead(*playing);
            placement.isPlayhead = second && (stream.id == *second || inPlayheadGroup(stream, *second));
        }
        placement.agesDemand = !playing;
        return placement;
    }

    // A seek.
    state_.stats.seeks += 1;
    if (!isIndexChunk(firstChunk)) state_.recentSeeks.push_back(now);
    std::erase_if(state_.recentSeeks,
                  [&](Instant seek) { return secondsBetween(seek, now) > config_.scrubWindowSeconds; });

    const std::uint64_t chunkCount = descriptor_.layout.chunkCount();
    const std::uint64_t lastIndex = chunkCount == 0 ? 0 : chunkCount - 1;
    const auto keep = ChunkIndexRange{
        firstChunk,
        std::min(lastChunk + static_cast<std::uint64_t>(std::max(1, config_.readAheadMinChunks)), lastIndex)};
    auto dropInto = [&](int stream, std::optional<ChunkIndexRange> keeping) {
        auto dropped = cancelQueuedReadAhead(stream, keeping);
        placement.dropped.insert(placement.dropped.end(), dropped.begin(), dropped.end());
    };
    if (!state_.streams.empty()) {
        Stream* recent = &state_.streams.front();
        for (auto& stream : state_.streams)
            if (stream.lastUse > recent->lastUse) recent = &stream;
        dropInto(recent->id, keep);
        recent->window = std::max(1, config_.readAheadMinChunks);
        recent->raEnd.reset();
        recent->epoch += 1;
    }
    for (const auto& stream : state_.streams) dropInto(stream.id, keep);

    state_.nextStreamID += 1;
    Stream fresh;
    fresh.id = state_.nextStreamID;
    fresh.start = offset;
    fresh.end = end;
    fresh.window = std::min(std::max(1, config_.readAheadMaxChunks), std::max(2, config_.readAheadMinChunks));
    fresh.lastUse = state_.tick;
    fresh.lastTouch = now;
    fresh.rateSince = now;
    fresh.startedAt = now;
    fresh.rateFrom = offset;
    state_.streams.push_back(fresh);

    std::string note = fmt::format("stream {} starts at chunk {}", fresh.id, firstChunk);
    note += playing ? fmt::format(" (stream {} is playing and keeps priority)", *playing)
                    : std::string(" (now the playhead)");
    if (state_.streams.size() > static_cast<std::size_t>(std::max(1, config_.maxStreams))) {
        auto evicted = state_.streams.begin();
        for (auto it = state_.streams.begin(); it != state_.streams.end(); ++it)
            if (it->lastUse < evicted->lastUse) evicted = it;
        dropInto(evicted->id, std::nullopt);
        note += fmt::format("; evicted stream {} ({} MiB read, ended at chunk {})", evicted->id,
                            (evicted->end - evicted->start) >> 20, evicted->end / chunkSize);
        state_.streams.erase(evicted);
    }
    if (config_.logStreams) state_.pendingNote = std::move(note);

    placement.streamID = fresh.id;
    placement.epoch = 0;
    placement.isPlayhead = !playing;
    placement.isNewStream = true;
    return placement;
}

bool ObjectReader::isPlaying(int stream) const {
    const Stream* found = findStream(stream);
    return found && found->end - found->start >= config_.scrubPlayingBytes;
}

bool ObjectReader::isScrubbing() const {
    const auto& seeks = state_.recentSeeks;
    if (seeks.empty() || seeks.size() < static_cast<std::size_t>(std::max(0, config_.scrubSeeks))) return false;
    const Instant now = now_();
    if (secondsBetween(seeks.back(), now) >= config_.scrubHoldSeconds) return false;
    // A person scrubbing leaves each position for the next; readers that
    // opened the file one after another each read on from where they began.
    for (const auto& stream : state_.streams)
        if (stream.id != state_.nextStreamID && stream.lastAdvance && *stream.lastAdvance > seeks.back()) return false;
    const auto recent = std::count_if(seeks.begin(), seeks.end(), [&](Instant seek) {
        return secondsBetween(seek, now) <= config_.scrubWindowSeconds;
    });
    return recent >= config_.scrubSeeks;
}

std::pair<bool, int> ObjectReader::scrubNoteDue() {
    const Instant now = now_();
    const bool due = !state_.lastScrubLog || secondsBetween(*state_.lastScrubLog, now) > 5.0;
    if (due) state_.lastScrubLog = now;
    return {due, static_cast<int>(state_.recentSeeks.size())};
}

std::vector<std::uint64_t> ObjectReader::planReadAhead(int streamID, int epoch, std::uint64_t lastChunk,
                                                       std::optional<int> windowOverride) {
    Stream* stream = nullptr;
    for (auto& candidate : state_.streams)
        if (candidate.id == streamID) stream = &candidate;
    if (!stream || stream->epoch != epoch) return {};
    const std::uint64_t chunkCount = descriptor_.layout.chunkCount();
    if (lastChunk + 1 >= chunkCount) return {};
    const int window = windowOverride.value_or(stream->window);
    std::uint64_t first = lastChunk + 1;
    if (stream->raEnd && *stream->raEnd > lastChunk) {
        const std::uint64_t ahead = *stream->raEnd - lastChunk;
        if (ahead > static_cast<std::uint64_t>(std::max(0, window / 2))) return {};
        first = *stream->raEnd + 1;
    }
    const std::uint64_t last = std::min(chunkCount - 1, lastChunk + static_cast<std::uint64_t>(std::max(0, window)));
    if (last < first) return {};
    stream->raEnd = last;
    std::vector<std::uint64_t> plan;
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) plan.push_back(chunk);
    return plan;
}

}  // namespace tarnu
