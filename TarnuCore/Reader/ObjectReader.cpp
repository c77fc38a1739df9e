#include "TarnuCore/Reader/ObjectReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_set>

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
                                                 std::shared_ptr<ReadActivity> activity, Now now) {
    if (!fetcher || !cache || !lineSpeed || !activity || !now)
        throw std::invalid_argument("an object reader needs a fetcher, a cache, a line speed, an activity and a clock");
    return std::shared_ptr<ObjectReader>(new ObjectReader(std::move(descriptor), std::move(fetcher), std::move(cache),
                                                          std::move(events), std::move(config), std::move(lineSpeed),
                                                          std::move(activity), std::move(now)));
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
                           std::shared_ptr<ReadActivity> activity, Now now)
    : descriptor_(std::move(descriptor)),
      config_(std::move(config)),
      fetcher_(std::move(fetcher)),
      cache_(std::move(cache)),
      events_(std::move(events)),
      lineSpeed_(std::move(lineSpeed)),
      now_(std::move(now)),
      activity_(std::move(activity)),
      limiter_(std::make_unique<FetchLimiter>(
          limiterSettings(config_, static_cast<std::uint64_t>(descriptor_.layout.chunkSize()), lineSpeed_, now_))) {}

ReaderStats ObjectReader::stats() const {
    std::lock_guard guard(lock_);
    return state_.stats;
}

std::pair<int, int> ObjectReader::readAheadShape(const ReaderConfig& config, std::uint64_t chunkSize,
                                                 std::optional<double> bytesPerSecond) {
    const int run = std::max(1, config.maxCoalescedChunks);
    const int slots = std::max(1, config.maxConcurrentFetches - std::max(0, config.demandReservedSlots));
    const double target = config.readAheadTargetSeconds;
    if (!(target > 0)) return {run, slots};
    if (!bytesPerSecond) return {1, 1};
    const double bytes = target * *bytesPerSecond;
    const double size = static_cast<double>(std::max<std::uint64_t>(1, chunkSize));
    const int shapedRun = std::min(run, std::max(1, floorToInt(bytes / size)));
    const int shapedSlots = std::min(slots, std::max(1, floorToInt(bytes / (size * shapedRun))));
    return {shapedRun, shapedSlots};
}

std::pair<int, int> ObjectReader::readAheadShape() const {
    return readAheadShape(config_, static_cast<std::uint64_t>(descriptor_.layout.chunkSize()),
                          lineSpeed_->bytesPerSecond());
}

void ObjectReader::reportFailure(std::uint64_t first, std::uint64_t last, std::exception_ptr error) {
    if (events_) events_->didFail(descriptor_.id, first, last, std::move(error));
}

// The demand read.

Bytes ObjectReader::read(std::uint64_t offset, std::int64_t length, std::stop_token stop) {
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
    {
        std::lock_guard guard(lock_);
        placement = placeRead(offset, end, first, last);
        note = std::exchange(state_.pendingNote, std::nullopt);
    }
    if (note && events_) events_->note(descriptor_.id, *note);

    const Lane lane = placement.isPlayhead ? Lane::interactive : Lane::demand;
    const int maxRun = std::max(1, config_.maxCoalescedChunks);
    std::vector<std::uint64_t> chunks;
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) chunks.push_back(chunk);
    ChunkRequest answer =
        request(chunks, FetchKind::demand(), std::nullopt, CacheUse::useCached, maxRun, lane, placement.agesDemand);

    std::map<std::uint64_t, std::shared_ptr<const Bytes>> plaintexts;
    std::vector<std::uint64_t> bad;
    for (auto& [chunk, stored] : answer.cached) {
        try {
            plaintexts.emplace(chunk, std::make_shared<const Bytes>(openChunk(stored, chunk)));
        } catch (...) {
            // Damaged, or sealed under another key: never served, fetched anew.
            reportFailure(chunk, chunk, std::current_exception());
            cache_->remove(descriptor_.id, chunk);
            bad.push_back(chunk);
        }
    }
    answer.cached.clear();
    if (!bad.empty()) {
        std::sort(bad.begin(), bad.end());
        ChunkRequest again =
            request(bad, FetchKind::demand(), std::nullopt, CacheUse::ignore, maxRun, lane, placement.agesDemand);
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
        if (!answer.started.empty()) scheduleReadAhead(placement.streamID, placement.epoch, placement, last);
        // The jump preroll after a seek of the playhead joins here.
    }

    const Instant waitStart = now_();
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        if (plaintexts.contains(chunk)) continue;
        auto owner = answer.owners.find(chunk);
        if (owner == answer.owners.end()) throw ObjectReaderError::missingChunk(chunk);
        plaintexts.emplace(chunk, awaitChunk(chunk, owner->second, stop));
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
    // The keyframe prefetch around a seek joins here (placement.isNewStream).

    Bytes result;
    result.reserve(end - offset);
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        const Bytes& plaintext = *plaintexts.at(chunk);
        auto slice = layout.slice(chunk, offset, wanted);
        if (slice.lower < 0 || slice.upper < slice.lower || static_cast<std::uint64_t>(slice.upper) > plaintext.size())
            throw std::logic_error("chunk plaintext shorter than its layout");
        result.insert(result.end(), plaintext.begin() + slice.lower, plaintext.begin() + slice.upper);
    }
    return result;
}

// The request engine.

void ObjectReader::join(const HandleRef& handle, Lane lane, bool ages, const FetchKind& kind) {
    limiter_->promote(handle->ticket, lane, ages);
    if (kind.kind != FetchKind::Case::readAhead) handle->hasDemand = true;
}

ObjectReader::ChunkRequest ObjectReader::request(std::vector<std::uint64_t> pending, FetchKind kind,
                                                 std::optional<int> streamID, CacheUse cacheUse, int maxRun,
                                                 std::optional<Lane> laneArgument, bool ages) {
    Lane lane = Lane::interactive;
    if (laneArgument)
        lane = *laneArgument;
    else if (kind.kind == FetchKind::Case::demand)
        lane = Lane::demand;
    else if (kind.kind == FetchKind::Case::readAhead)
        lane = Lane::readAhead;
    maxRun = std::max(1, maxRun);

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

        // The cache is disk: asked without the lock.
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
                    if (auto stored = cache_->get(descriptor_.id, chunk))
                        answer.cached[chunk] = std::move(*stored);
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
                                                            limiter_->enqueue(lane, ages));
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
        launch(started);
        answer.started.insert(answer.started.end(), started.begin(), started.end());
        return answer;
    }
}

std::shared_ptr<const Bytes> ObjectReader::awaitChunk(std::uint64_t chunk, HandleRef owner, std::stop_token stop) {
    for (int attempts = 0;;) {
        std::shared_ptr<FetchTask> task;
        {
            std::lock_guard guard(lock_);
            task = owner->task;
        }
        std::exception_ptr error;
        try {
            auto result = task->value(stop);
            auto entry = result->find(chunk);
            if (entry == result->end())
                error = std::make_exception_ptr(ObjectReaderError::missingChunk(chunk));
            else if (auto* plaintext = std::get_if<std::shared_ptr<const Bytes>>(&entry->second))
                return *plaintext;
            else
                error = std::get<std::exception_ptr>(entry->second);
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
            try {
                return std::make_shared<const Bytes>(openChunk(cached->second, chunk));
            } catch (...) {
                reportFailure(chunk, chunk, std::current_exception());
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
    {
        std::lock_guard guard(lock_);
        if (!isPlaying(stream) && config_.scrubSeeks > 0 && isScrubbing()) {
            auto [due, seeks] = scrubNoteDue();
            if (due) scrubNote = seeks;
        } else {
            plan = planReadAhead(stream, epoch, lastChunk);
        }
    }
    if (scrubNote) {
        if (events_)
            events_->note(descriptor_.id, fmt::format("read-ahead held: scrubbing ({} seeks in {} s)", *scrubNote,
                                                      static_cast<std::int64_t>(config_.scrubWindowSeconds)));
        return;
    }
    if (plan.empty()) return;
    auto [run, slots] = readAheadShape();
    (void)slots;
    request(std::move(plan), FetchKind::readAhead(), stream, CacheUse::skipCached, run,
            flags.isPlayhead ? Lane::playback : Lane::readAhead, false);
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
    std::lock_guard guard(lock_);
    for (const auto& stream : state_.streams) cancelQueuedReadAhead(stream.id, std::nullopt);
    state_.streams.clear();
}

// Stream rules. Until read-ahead streams are kept, every read is placed in
// no stream: it is a plain demand read that neither extends nor starts a
// stream, nothing plays or scrubs, and there is no read-ahead plan.

StreamPlacement ObjectReader::placeRead(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
    state_.tick += 1;
    return StreamPlacement{};
}

bool ObjectReader::isPlaying(int) const { return false; }

bool ObjectReader::isScrubbing() const { return false; }

std::pair<bool, int> ObjectReader::scrubNoteDue() { return {false, 0}; }

std::vector<std::uint64_t> ObjectReader::planReadAhead(int, int, std::uint64_t) { return {}; }

}  // namespace tarnu
