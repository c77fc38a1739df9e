/*
 * Reads byte ranges of a file, either from a local descriptor or through ranged GETs of whole
 * chunks. In the HTTP source a read is split into chunks, each answered from the cache, by a GET
 * already running or by a new one; finishChunk then hands the result to those waiting, and the
 * read's ResultBox tells which answer was the last, so the pieces are joined once. The source's
 * lock guards the cache, its use order and the waiting lists, and is released before completions
 * run, so these may call back into the source. Transfers and workers hold a shared reference to
 * the source, which must therefore be owned by a shared_ptr.
 */
#include "FileSystemExtension/RemoteSources.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "FileSystemExtension/VolumeLog.h"
#include "FileSystemExtension/VolumeWorker.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

namespace {

// Call it right after the failing call, before anything else can change errno; the fallback keeps
// a failure from being reported as error 0.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

double millisecondsSince(Instant start) {
    return std::chrono::duration<double, std::milli>(ContinuousClock::now() - start).count();
}

// "Clip.MP4" gives "mp4"; a name without a dot, or ending in one, gives an empty string. The cast
// to unsigned char matters because tolower is undefined for negative values.
std::string lowerExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

bool isMediaName(std::string_view name) {
    static const std::string_view media[] = {"mp4", "m4v", "mov", "m4a", "3gp"};
    auto extension = lowerExtension(name);
    return std::find(std::begin(media), std::end(media), extension) != std::end(media);
}

}  // namespace

// ---- LocalFileSource ------------------------------------------------------------

LocalFileSource::LocalFileSource(const std::filesystem::path& path, std::uint64_t size)
    : size_(size), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw std::system_error(errnoOr(EIO), std::generic_category(), "open " + path.string());
}

// Completes on the calling thread. The length is cut to the stated size: with size 100, a read of
// 20 at offset 90 wants 10 bytes. If the file is shorter than stated, the answer is shorter and no
// error.
void LocalFileSource::read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    if (offset >= size_ || length <= 0) return completion(Bytes{});
    const auto wanted = std::min<std::uint64_t>(size_ - offset, static_cast<std::uint64_t>(length));
    Bytes buffer(wanted);
    std::uint64_t done = 0;
    // A regular file answers short only at its end (or past 2 GiB per call).
    while (done < wanted) {
        auto got = ::pread(fd_.get(), buffer.data() + done, wanted - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return completion(VolumeError{errnoOr(EIO)});
        }
        if (got == 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    buffer.resize(done);
    completion(std::move(buffer));
}

// ---- ResultBox ----------------------------------------------------------------

ResultBox::ResultBox(std::size_t slots) : slots_(slots) {}

// True for just one call, the one that fills the last empty slot, so its caller alone goes on to
// take the results. A second result for a slot is dropped and not counted.
bool ResultBox::set(std::size_t index, Result result) {
    std::lock_guard guard(lock_);
    if (index >= slots_.size() || slots_[index]) return false;
    slots_[index] = std::move(result);
    return ++filled_ == slots_.size();
}

// Moves the slots out and leaves the box empty, so a later set finds no slot and answers false.
std::vector<std::optional<ResultBox::Result>> ResultBox::take() {
    std::lock_guard guard(lock_);
    return std::move(slots_);
}

// ---- HTTPRangeSource ------------------------------------------------------------

HTTPRangeSource::HTTPRangeSource(std::string url, std::uint64_t size, std::shared_ptr<RangeLog> log,
                                 std::optional<ChunkCipher> cipher, bool prefetch, std::optional<HTTPSession> session)
    : size_(size),
      url_(std::move(url)),
      log_(std::move(log)),
      session_(session ? *session : HTTPSession(HTTPSessionConfiguration{8})),
      cipher_(std::move(cipher)),
      prefetchEnabled_(prefetch) {
    // read finds chunks by shifting plaintext offsets, so a cipher with another chunk size would
    // put its bytes in the wrong places.
    if (cipher_ && cipher_->layout().chunkSize() != static_cast<std::int64_t>(chunkSize)) {
        throw std::invalid_argument("the ranged reader opens only 4 MiB chunks");
    }
}

// Both ends are inclusive, as the Range header wants, while the layout's upper bound is exclusive.
// Without a cipher, chunk 2 of a 10,000,000-byte object is 8388608 to 9999999, cut at the object's
// end. The index must lie inside the object, or the last byte would come before the first.
std::pair<std::uint64_t, std::uint64_t> HTTPRangeSource::storedRange(std::uint64_t index) const {
    if (cipher_) {
        auto range = cipher_->layout().ciphertextRange(index);
        return {range.lower, range.upper - 1};
    }
    const std::uint64_t first = index << chunkShift;
    return {first, std::min(size_, first + chunkSize) - 1};
}

void HTTPRangeSource::warmUp() {
    HTTPRequest request;
    request.url = url_;
    request.headers.emplace_back("Range", "bytes=0-0");
    request.timeout = requestTimeout;
    // The connection is for the chunk GETs, on the transfer loops.
    request.bulk = true;
    const auto sent = ContinuousClock::now();
    // Shared by the two callbacks, which outlive this call. It stays -1 when no headers arrive,
    // and the log line then shows that.
    auto status = std::make_shared<int>(-1);
    TransferCallbacks callbacks;
    callbacks.onHeaders = [status](const HTTPResponseHead& head) { *status = head.status; };
    callbacks.onComplete = [status, sent, log = log_](std::exception_ptr) {
        if (log)
            log->write(
                fmt::format("warm-up GET (connection open) HTTP {} in {:.0f} ms", *status, millisecondsSince(sent)));
    };
    session_.start(std::move(request), std::move(callbacks));
}

void HTTPRangeSource::chunk(std::uint64_t index, ReadCompletion completion) {
    // The chunk is shared with the cache and other waiters, so this form hands out a copy that the
    // caller may own.
    chunk(index, ChunkCompletion([completion = std::move(completion)](SharedChunk result) {
              if (!result) return completion(VolumeError{result.error()});
              completion(Bytes(**result));
          }));
}

void HTTPRangeSource::chunk(std::uint64_t index, ChunkCompletion completion) {
    {
        std::unique_lock guard(lock_);
        // A hit moves the chunk to the back of the use order and completes on the calling thread,
        // after the lock is released.
        if (auto found = cache_.find(index); found != cache_.end()) {
            lru_.remove(index);
            lru_.push_back(index);
            auto bytes = found->second;
            guard.unlock();
            return completion(std::move(bytes));
        }
        if (auto waiting = inflight_.find(index); waiting != inflight_.end()) {
            waiting->second.push_back(std::move(completion));
            return;
        }
        // An entry here means a GET is under way, and later callers for the chunk join it. It is
        // made under the same lock as the lookups, so two callers cannot both start one. Each way
        // a transfer ends must reach finishChunk, or the waiters are never answered and the chunk
        // is never fetched again.
        inflight_[index].push_back(std::move(completion));
    }

    // Named apart, not bound: clang does not let the lambdas below capture a binding.
    const auto range = storedRange(index);
    const std::uint64_t first = range.first, last = range.second;
    const std::uint64_t expected = last - first + 1;
    HTTPRequest request;
    request.url = url_;
    request.headers.emplace_back("Range", fmt::format("bytes={}-{}", first, last));
    request.timeout = requestTimeout;
    // A whole chunk: it runs on the transfer loops, not the control loop.
    request.bulk = true;

    // State shared by the callbacks and the starting call. `tooLong` is atomic because the
    // starting thread reads it while data may be arriving.
    struct Transfer {
        int status = -1;
        Bytes body;
        std::atomic<bool> tooLong = false;
        Instant sent = ContinuousClock::now();
        // The transfer's handle, so an answer that is too long is cut off;
        // dropped when it completes (the handle holds these callbacks).
        std::mutex lock;
        std::shared_ptr<HTTPTransfer> handle;  // guarded by lock
        bool ended = false;                    // guarded by lock

        // Copies the handle under the lock but cancels outside it, since onComplete takes the same
        // lock. The handle is still null if data arrives before start has returned.
        void cancel() {
            std::shared_ptr<HTTPTransfer> running;
            {
                std::lock_guard guard(lock);
                running = handle;
            }
            if (running) running->cancel();
        }
    };
    auto transfer = std::make_shared<Transfer>();
    TransferCallbacks callbacks;
    callbacks.onHeaders = [transfer](const HTTPResponseHead& head) { transfer->status = head.status; };
    // A store that ignores the range sends the whole object: keep no more
    // than the range and stop the transfer once it runs past it.
    callbacks.onData = [transfer, expected](ByteView data) {
        if (transfer->tooLong) return;
        if (transfer->body.empty()) transfer->body.reserve(expected);
        // With 100 bytes expected and 90 held, a piece of 20 has 10 kept and marks the answer as
        // too long.
        const auto room = expected - std::min<std::uint64_t>(transfer->body.size(), expected);
        const auto kept = std::min<std::uint64_t>(room, data.size());
        transfer->body.insert(transfer->body.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
        if (kept < data.size()) {
            transfer->tooLong = true;
            transfer->cancel();
        }
    };
    callbacks.onComplete = [self = shared_from_this(), transfer, index, first, last,
                            expected](std::exception_ptr error) {
        {
            std::lock_guard guard(transfer->lock);
            transfer->handle.reset();
            transfer->ended = true;
        }
        // Decryption and the waiting completions leave the engine's thread.
        runOnWorker([self, transfer, index, first, last, expected, error] {
            const double ms = millisecondsSince(transfer->sent);
            const auto& body = transfer->body;
            auto log = [&](const std::string& line) {
                if (self->log_) self->log_->write(line);
            };
            // An answer cut off for its length may also end with an error; it is left to the next
            // check, which logs it as a bad response.
            if (error && !transfer->tooLong) {
                log(fmt::format("GET chunk {} bytes={}-{} FAILED: {}", index, first, last, describeError(error)));
                return self->finishChunk(index, VolumeError{EIO});
            }
            // Only a 206 with exactly the expected length counts. A 200 is refused even if its
            // length happens to fit, so a body that is not known to be the asked range never
            // reaches the cache.
            if (transfer->status != 206 || body.empty() || transfer->tooLong || body.size() != expected) {
                log(fmt::format("GET chunk {} bytes={}-{} bad response {}", index, first, last, transfer->status));
                return self->finishChunk(index, VolumeError{EIO});
            }
            if (!self->cipher_) {
                // Logged before the move below, as `body` refers to the bytes that are moved away.
                log(fmt::format("GET chunk {} bytes={}-{} ({} bytes) {:.0f} ms", index, first, last, body.size(), ms));
                return self->finishChunk(index, std::make_shared<const Bytes>(std::move(transfer->body)));
            }
            try {
                // Only plaintext that the cipher accepted for this index is cached; any exception
                // becomes EIO for the waiters.
                Bytes plain = self->cipher_->open(body, index);
                log(fmt::format("GET chunk {} bytes={}-{} ({} bytes) {:.0f} ms, decrypted OK → {} plaintext bytes",
                                index, first, last, body.size(), ms, plain.size()));
                self->finishChunk(index, std::make_shared<const Bytes>(std::move(plain)));
            } catch (const std::exception& caught) {
                log(fmt::format("GET chunk {} bytes={}-{} ({} bytes) {:.0f} ms, AUTH FAILED: {}", index, first, last,
                                body.size(), ms, caught.what()));
                self->finishChunk(index, VolumeError{EIO});
            }
        });
    };
    auto handle = session_.start(std::move(request), std::move(callbacks));
    {
        std::lock_guard guard(transfer->lock);
        // A transfer that already ended keeps no handle.
        if (!transfer->ended) transfer->handle = handle;
    }
    // Covers data that ran too long before the handle was stored. The data callback sets the flag
    // and then looks for the handle; this side stores the handle and then looks at the flag, so at
    // least one of them cancels.
    if (transfer->tooLong) handle->cancel();
}

// Removing the waiting list and caching the chunk happen under one lock, so a new caller finds
// either the running GET or the finished chunk. Failures are not cached: the next request for the
// chunk starts a new GET.
void HTTPRangeSource::finishChunk(std::uint64_t index, SharedChunk result) {
    std::vector<ChunkCompletion> waiting;
    {
        std::lock_guard guard(lock_);
        if (auto found = inflight_.find(index); found != inflight_.end()) {
            waiting = std::move(found->second);
            inflight_.erase(found);
        }
        if (result) {
            cache_[index] = *result;
            lru_.remove(index);
            lru_.push_back(index);
            // The front is the chunk unused for longest. The use order and the cache hold the same
            // indexes, so both drop it together.
            while (lru_.size() > keptChunks) {
                cache_.erase(lru_.front());
                lru_.pop_front();
            }
        }
    }
    for (auto& completion : waiting) completion(result);
}

// A read of 1,000 bytes at 4,194,000 ends at 4,195,000 and touches chunks 0 and 1: it takes the
// last 304 bytes of the first and the first 696 of the second.
void HTTPRangeSource::read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) {
    if (offset >= size_ || length <= 0) return completion(Bytes{});
    // Compares with what is left instead of adding first, so a huge length cannot overflow the
    // sum.
    const std::uint64_t end = size_ - offset < static_cast<std::uint64_t>(length) ? size_ : offset + length;
    const std::uint64_t first = offset >> chunkShift;
    const std::uint64_t last = (end - 1) >> chunkShift;
    auto box = std::make_shared<ResultBox>(last - first + 1);
    // Runs once, when the last chunk has answered. It moves to a worker because that answer may
    // come from the cache, on the reader's own thread.
    auto assemble = [self = shared_from_this(), box, offset, end, first, last, completion = std::move(completion)] {
        runOnWorker([self, box, offset, end, first, last, completion] {
            auto slots = box->take();
            Bytes buffer;
            buffer.reserve(end - offset);
            std::optional<int> failure;
            // Stops at the first failed slot in chunk order and reports its error; the bytes
            // gathered so far are not handed out.
            for (std::size_t j = 0; j < slots.size() && !failure; ++j) {
                const auto& slot = slots[j];
                if (!slot)
                    failure = EIO;
                else if (!*slot)
                    failure = slot->error();
                else {
                    const std::uint64_t start = (first + j) << chunkShift;
                    const Bytes& bytes = *slot->value();
                    const std::uint64_t from = std::max(offset, start) - start;
                    // Bounded by the bytes the chunk really holds, so a chunk shorter than
                    // expected shortens the answer and is not read past its end.
                    const std::uint64_t to = std::min<std::uint64_t>(end, start + bytes.size()) - start;
                    if (from < to) buffer.insert(buffer.end(), bytes.begin() + from, bytes.begin() + to);
                }
            }
            if (failure)
                completion(VolumeError{*failure});
            else
                completion(std::move(buffer));
            // One chunk ahead, whatever became of this read.
            if (((self->size_ - 1) >> chunkShift) >= last + 1)
                self->chunk(last + 1, ChunkCompletion([](SharedChunk) {}));
        });
    };
    // One shared object for the completions of all the chunks, as any of them may turn out to be
    // the last.
    auto shared = std::make_shared<decltype(assemble)>(std::move(assemble));
    for (std::uint64_t k = first; k <= last; ++k) {
        chunk(k, ChunkCompletion([box, shared, slot = k - first](SharedChunk result) {
                  if (box->set(slot, std::move(result))) (*shared)();
              }));
    }
}

std::vector<std::uint64_t> HTTPRangeSource::openPrefetchChunks(std::string_view name) const {
    std::vector<std::uint64_t> chunks;
    if (!prefetchEnabled_ || size_ == 0) return chunks;
    chunks.push_back(0);
    if (isMediaName(name)) {
        const std::uint64_t last = (size_ - 1) >> chunkShift;
        // The limit is four 4 MiB chunks, so above it `last` is at least 4 and the subtraction
        // cannot wrap. A 40 MiB media file gives chunks 0, 6, 7, 8 and 9; one of 10,000,000 bytes
        // gives 0, 1 and 2, its doubled 0 removed below.
        const std::uint64_t from = size_ - 1 >= 16777216 ? last - 3 : 0;
        for (auto i = from; i <= last; ++i) chunks.push_back(i);
    }
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    return chunks;
}

// Starts the fetches without waiting for them. The empty completions suffice because the chunks
// land in the cache, and a read that comes sooner joins the running GET.
void HTTPRangeSource::opened(std::string_view name) {
    auto chunks = openPrefetchChunks(name);
    if (chunks.empty()) return;
    if (log_) log_->write("open prefetch: chunks " + fmt::format("{}", fmt::join(chunks, ",")));
    for (auto index : chunks) chunk(index, ChunkCompletion([](SharedChunk) {}));
}

}  // namespace tarnu
