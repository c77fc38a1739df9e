#include "TarnuCore/Reader/ChunkFetchTask.h"

#include <chrono>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reader/ObjectReader.h"

namespace tarnu {

std::shared_ptr<const FetchResult> FetchTask::value(std::stop_token stop) const {
    std::unique_lock guard(lock_);
    if (!done_.wait(guard, stop, [&] { return finished_; })) throw CancellationError();
    if (error_) std::rethrow_exception(error_);
    return result_;
}

std::optional<ChunkOutcome> FetchTask::chunk(std::uint64_t index, std::stop_token stop) const {
    std::unique_lock guard(lock_);
    if (!done_.wait(guard, stop, [&] { return finished_ || early_.contains(index); })) throw CancellationError();
    if (auto early = early_.find(index); early != early_.end()) return early->second;
    if (error_) std::rethrow_exception(error_);
    if (auto entry = result_->find(index); entry != result_->end()) return entry->second;
    return std::nullopt;
}

void FetchTask::publish(std::uint64_t index, ChunkOutcome outcome) {
    {
        std::lock_guard guard(lock_);
        early_.insert_or_assign(index, std::move(outcome));
    }
    done_.notify_all();
}

void FetchTask::complete(FetchResult result) {
    {
        std::lock_guard guard(lock_);
        result_ = std::make_shared<const FetchResult>(std::move(result));
        finished_ = true;
    }
    done_.notify_all();
}

void FetchTask::fail(std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        error_ = std::move(error);
        finished_ = true;
    }
    done_.notify_all();
}

bool FetchTask::isDone() const {
    std::lock_guard guard(lock_);
    return finished_;
}

FetchTaskPool::~FetchTaskPool() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

FetchTaskPool& FetchTaskPool::shared() {
    static FetchTaskPool pool;
    return pool;
}

void FetchTaskPool::start(std::function<void()> job) {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size()) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            jobs_.pop_back();
            throw;
        }
        // Counted idle from birth so the next start does not make another
        // thread for the same job.
        idle_ += 1;
    }
    wake_.notify_one();
}

void FetchTaskPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left to run
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        idle_ -= 1;
        guard.unlock();
        job();
        job = nullptr;  // drop what the job owns before the thread idles
        guard.lock();
        idle_ += 1;
    }
}

// The reader's side of a fetch task.

Bytes ObjectReader::openChunk(ByteView stored, std::uint64_t index) const {
    if (descriptor_.cipher) return descriptor_.cipher->open(stored, index);
    std::uint64_t expected = descriptor_.layout.plaintextLength(index);
    if (stored.size() != expected)
        throw TarnuCryptoError::badChunkLength(index, static_cast<std::int64_t>(expected),
                                               static_cast<std::int64_t>(stored.size()));
    return Bytes(stored.begin(), stored.end());
}

void ObjectReader::finish(FetchHandle& handle) {
    handle.finished = true;
    for (std::uint64_t chunk = handle.chunks.lower; chunk <= handle.chunks.upper; ++chunk) {
        auto entry = state_.inFlight.find(chunk);
        if (entry != state_.inFlight.end() && entry->second.get() == &handle) state_.inFlight.erase(entry);
    }
    state_.completions += 1;
}

void ObjectReader::noteFetched(std::uint64_t chunks, std::uint64_t bytes) {
    state_.stats.fetchedChunks += static_cast<std::int64_t>(chunks);
    state_.stats.fetchedBytes += bytes;
}

void ObjectReader::launch(const std::vector<HandleRef>& started) {
    for (const auto& handle : started) {
        auto task = handle->task;  // set when the handle was made, never changed
        try {
            FetchTaskPool::shared().start([self = shared_from_this(), handle, task] {
                try {
                    task->complete(self->runFetch(handle));
                } catch (...) {
                    task->fail(std::current_exception());
                }
            });
        } catch (...) {
            // No thread for it: the fetch fails as a request would, and its
            // place in the limiter is given back.
            if (!limiter_->cancel(handle->ticket)) limiter_->release(handle->ticket);
            {
                std::lock_guard guard(lock_);
                finish(*handle);
            }
            task->fail(std::current_exception());
        }
    }
}

FetchResult ObjectReader::runFetch(const HandleRef& handle) {
    const std::uint64_t first = handle->chunks.lower;
    const std::uint64_t last = handle->chunks.upper;
    std::stop_token stop = handle->task->stopToken();

    try {
        limiter_->wait(handle->ticket, stop);
    } catch (...) {
        std::lock_guard guard(lock_);
        finish(*handle);
        throw;
    }

    const ByteRange range{descriptor_.storedRange(first).lower, descriptor_.storedRange(last).upper};
    const Instant start = now_();
    if (stop.stop_requested()) {
        limiter_->release(handle->ticket);
        std::lock_guard guard(lock_);
        finish(*handle);
        throw CancellationError();
    }

    bool urgent;
    {
        std::lock_guard guard(lock_);
        state_.stats.fetches += 1;
        // A read-ahead fetch that a read joined while it queued is urgent now.
        urgent = handle->kind.kind == FetchKind::Case::demand || handle->hasDemand;
    }
    lineSpeed_->began();

    Bytes data;
    try {
        data = fetcher_->fetch(range, urgent, stop);
    } catch (...) {
        auto error = std::current_exception();
        lineSpeed_->ended(0);
        limiter_->release(handle->ticket);
        bool dropped;
        {
            std::lock_guard guard(lock_);
            dropped = handle->cancelled;
        }
        bool cancelled = false;
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        if (!cancelled && !dropped) reportFailure(first, last, error);
        {
            std::lock_guard guard(lock_);
            finish(*handle);
        }
        throw;
    }

    lineSpeed_->ended(static_cast<std::int64_t>(data.size()));
    // Given back before decrypting, so the next fetch starts meanwhile.
    limiter_->release(handle->ticket);
    const double milliseconds = std::chrono::duration<double, std::milli>(now_() - start).count();

    if (data.size() != range.count()) {
        auto error = ObjectReaderError::unexpectedResponseLength(static_cast<std::int64_t>(range.count()),
                                                                 static_cast<std::int64_t>(data.size()));
        reportFailure(first, last, std::make_exception_ptr(error));
        std::lock_guard guard(lock_);
        finish(*handle);
        throw error;
    }

    const CacheClass cacheClass =
        handle->kind.kind == FetchKind::Case::prefetch ? handle->kind.cacheClass : CacheClass::normal;
    FetchResult result;
    for (std::uint64_t chunk = first; chunk <= last; ++chunk) {
        ByteRange stored = descriptor_.storedRange(chunk);
        ByteView bytes(data.data() + (stored.lower - range.lower), stored.count());
        try {
            auto plaintext = std::make_shared<const Bytes>(openChunk(bytes, chunk));
            cache_->put(descriptor_.id, chunk, bytes, cacheClass);
            recent_.keep(chunk, plaintext);
            result.emplace(chunk, std::move(plaintext));
        } catch (...) {
            // One bad chunk does not spoil its neighbours.
            reportFailure(chunk, chunk, std::current_exception());
            result.emplace(chunk, std::current_exception());
        }
        // Reads of this chunk go on while the rest of the run is opened. A
        // failed chunk and the last one wait for the task's end, so a read
        // that fails or needs the whole run sees the run cached, counted and
        // reported.
        if (chunk != last && std::holds_alternative<std::shared_ptr<const Bytes>>(result.at(chunk)))
            handle->task->publish(chunk, result.at(chunk));
    }

    {
        std::lock_guard guard(lock_);
        noteFetched(last - first + 1, data.size());
    }
    if (events_)
        events_->didFetch(descriptor_.id, first, last, static_cast<std::int64_t>(data.size()),
                          handle->kind.kind == FetchKind::Case::readAhead, milliseconds);
    {
        std::lock_guard guard(lock_);
        finish(*handle);
    }
    return result;
}

}  // namespace tarnu
