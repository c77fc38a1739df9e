#include "TarnuCore/Reader/ChunkFetchTask.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TarnuCore/Net/BodyBuffers.h"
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

bool FetchTask::waitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock guard(lock_);
    return done_.wait_for(guard, timeout, [&] { return finished_; });
}

CacheWriteBacklog& CacheWriteBacklog::shared() {
    static auto* backlog = new CacheWriteBacklog(defaultLimit);  // outlives late threads at exit
    return *backlog;
}

CacheWriteBacklog::Room CacheWriteBacklog::take(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    held_ += bytes;
    return Room(this, bytes);
}

bool CacheWriteBacklog::waitForRoom(std::stop_token stop, std::stop_token hurry) {
    std::unique_lock guard(lock_);
    // One wait that ends on either request: the cancellation's callback also
    // ends the hurry's wait, so a stop is never left unseen.
    std::stop_source either;
    std::stop_callback onStop(stop, [&either] { either.request_stop(); });
    std::stop_callback onHurry(hurry, [&either] { either.request_stop(); });
    roomMade_.wait(guard, either.get_token(), [&] { return held_ < limit_; });
    if (stop.stop_requested()) throw CancellationError();
    return held_ < limit_;
}

bool CacheWriteBacklog::full() const {
    std::lock_guard guard(lock_);
    return held_ >= limit_;
}

std::uint64_t CacheWriteBacklog::held() const {
    std::lock_guard guard(lock_);
    return held_;
}

CacheWriteBacklog::Room::~Room() {
    if (!owner_) return;
    {
        std::lock_guard guard(owner_->lock_);
        owner_->held_ -= bytes_;
    }
    owner_->roomMade_.notify_all();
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
    static auto* pool = new FetchTaskPool;
    return *pool;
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

namespace {

// One block-aligned stretch of a chunk's ciphertext decrypted in pieces
// that pool threads and the calling thread take as each comes free, so
// that the work never waits for a helper that is slow to wake. A helper
// that wakes after every piece was taken finds nothing to do and touches
// nothing but this record, which it keeps alive.
struct StretchPieces {
    static constexpr std::size_t pieceSize = 64 << 10;

    const ChunkCipher::SplitOpener* opener = nullptr;
    ByteView text;
    std::uint64_t offset = 0;  // of the stretch in the chunk's plaintext
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable allDone;
    std::size_t done = 0;      // guarded by lock
    std::exception_ptr error;  // guarded by lock

    void run() noexcept {
        for (std::size_t piece; (piece = next.fetch_add(1)) < count;) {
            std::exception_ptr failed;
            try {
                const std::size_t at = piece * pieceSize;
                opener->decrypt(offset + at, text.subspan(at, std::min(pieceSize, text.size() - at)));
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard guard(lock);
            if (failed && !error) error = failed;
            if (++done == count) allDone.notify_all();
        }
    }
};

// The open of one chunk for a read of a small part of it. A whole chunk must
// be in and its tag hold before any byte of it is given out, but checking
// the tag alone goes several times as fast as decrypting the chunk along
// with it: checked while the bytes arrive, it keeps up with a fast line, and
// once the last byte is in only the read's own part is decrypted before it
// has its answer. The rest of the chunk is decrypted after, for the reads
// that follow and for those that joined the fetch.
class PartOpener {
  public:
    // The part, `length` bytes from `from`, lies within the chunk.
    PartOpener(const ObjectDescriptor& descriptor, std::uint64_t chunk, std::uint64_t from, std::uint64_t length)
        : plaintext_(
              std::make_shared<ChunkPlaintext>(static_cast<std::size_t>(descriptor.layout.plaintextLength(chunk)))),
          opener_(*descriptor.cipher, chunk, plaintext_->writable()),
          from_(from),
          length_(length),
          // The counter mode decrypts from whole blocks.
          lower_(from / 16 * 16),
          upper_(std::min<std::uint64_t>(plaintext_->size(), (from + length + 15) / 16 * 16)) {}

    // Checks what arrived beyond what it took before. After a failure it
    // takes nothing more, and answer() fails with it.
    void take(ByteView received) noexcept {
        if (failure_) return;
        try {
            opener_.add(received.subspan(static_cast<std::size_t>(opener_.received())));
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    // The part, from the chunk's whole sealed bytes, once its tag held.
    // Throws what opening the chunk would (a damaged chunk, or one sealed
    // under another key), nothing decrypted given out.
    Bytes answer(ByteView sealed) {
        if (failure_) std::rethrow_exception(failure_);
        opener_.add(sealed.subspan(static_cast<std::size_t>(opener_.received())));
        const ByteView text = ciphertext(sealed);
        opener_.decrypt(lower_,
                        text.subspan(static_cast<std::size_t>(lower_), static_cast<std::size_t>(upper_ - lower_)));
        opener_.finish();
        const auto* part = plaintext_->begin() + from_;
        return Bytes(part, part + length_);
    }

    // The whole plaintext, once answer() returned: the rest of the chunk
    // decrypted around the part.
    PlaintextRef rest(ByteView sealed) {
        const ByteView text = ciphertext(sealed);
        if (lower_ > 0) opener_.decrypt(0, text.first(static_cast<std::size_t>(lower_)));
        if (upper_ < text.size()) opener_.decrypt(upper_, text.subspan(static_cast<std::size_t>(upper_)));
        return PlaintextRef(std::move(plaintext_));
    }

  private:
    ByteView ciphertext(ByteView sealed) const { return sealed.subspan(AESGCM::nonceSize, plaintext_->size()); }

    std::shared_ptr<ChunkPlaintext> plaintext_;
    ChunkCipher::SplitOpener opener_;
    const std::uint64_t from_;
    const std::uint64_t length_;
    const std::uint64_t lower_;
    const std::uint64_t upper_;
    std::exception_ptr failure_;
};

// Opens the chunks of an encrypted run in order while its bytes arrive, so
// that when the last byte is in, little is left to decrypt before the waiting
// read gets its chunk. It only prepares: what it opened is handed over once
// the whole answer is known to be the run asked for, and a chunk counts as
// open only when its tag held.
//
// Each step opens in one pass on the fetch's thread, even for a run a read
// waits for. Splitting a step with pool threads (the tag checked here while
// helpers decrypt) cost a third more processor time and a dozen thread
// wake-ups per chunk, and every step waited for all its pieces: on a busy
// machine a helper that took a piece and lost its processor held the step,
// and the read behind it, for longer than the whole pass takes. A chunk whose
// bytes were all in before this thread first looked at them is left to the
// caller, which opens it split as a waiting read wants.
class RunOpener {
  public:
    // At most this much is opened in one pass per step, so that a step never
    // holds the fetch long after its last byte came.
    static constexpr std::size_t mostPerStep = 1 << 20;
    // Pool threads that help a split open at most.
    static constexpr std::size_t mostHelpers = 3;

    RunOpener(const ObjectDescriptor& descriptor, std::uint64_t first, std::uint64_t last, std::uint64_t start)
        : descriptor_(descriptor), last_(last), start_(start), next_(first) {}

    // Opens what arrived beyond what it took before. After a failure it
    // takes nothing more: the rest opens the usual way.
    void take(ByteView received) noexcept {
        if (broken_) return;
        try {
            const std::uint64_t end = std::min<std::uint64_t>(received.size(), taken_ + mostPerStep);
            while (taken_ < end && next_ <= last_) advance(received, end);
        } catch (...) {
            broken_ = true;
            drop();
        }
    }

    // The chunks opened so far, in order, each with its outcome.
    std::vector<std::pair<std::uint64_t, ChunkOutcome>> takeOpened() { return std::exchange(opened_, {}); }
    // The first chunk not yet opened.
    std::uint64_t next() const { return next_; }
    // Whether that chunk is partly taken.
    bool started() const { return plaintext_ != nullptr; }

    // Ends the chunk in progress from the whole body.
    ChunkOutcome finishStarted(ByteView data) noexcept {
        const std::uint64_t chunkEnd = descriptor_.storedRange(next_).upper - start_;
        try {
            advance(data, chunkEnd);
        } catch (...) {
            opened_.emplace_back(next_, std::current_exception());
            drop();
            next_ += 1;
        }
        auto opened = std::move(opened_.back().second);
        opened_.pop_back();
        return opened;
    }

  private:
    // Takes the bytes of the chunk in progress up to `end` (of the run),
    // and finishes it when they are all in.
    void advance(ByteView received, std::uint64_t end) {
        const ByteRange stored = descriptor_.storedRange(next_);
        const std::uint64_t chunkEnd = stored.upper - start_;
        if (!plaintext_) {
            plaintext_ =
                std::make_shared<ChunkPlaintext>(static_cast<std::size_t>(descriptor_.layout.plaintextLength(next_)));
            opener_.emplace(*descriptor_.cipher, next_, plaintext_->writable());
        }
        const std::uint64_t upTo = std::min(end, chunkEnd);
        opener_->add(received.subspan(static_cast<std::size_t>(taken_), static_cast<std::size_t>(upTo - taken_)));
        taken_ = upTo;
        if (taken_ == chunkEnd) finishChunk();
    }

    void finishChunk() {
        try {
            opener_->finish();
            opened_.emplace_back(next_, PlaintextRef(std::move(plaintext_)));
        } catch (...) {
            opened_.emplace_back(next_, std::current_exception());
        }
        drop();
        next_ += 1;
    }

    void drop() {
        opener_.reset();
        plaintext_.reset();
    }

    const ObjectDescriptor& descriptor_;
    const std::uint64_t last_;
    const std::uint64_t start_;  // of the run in the object
    std::uint64_t next_;
    std::uint64_t taken_ = 0;  // bytes of the run
    std::optional<ChunkCipher::Opener> opener_;
    std::shared_ptr<ChunkPlaintext> plaintext_;
    std::vector<std::pair<std::uint64_t, ChunkOutcome>> opened_;
    bool broken_ = false;
};

// The pieces of a cached chunk whose ciphertext lies in its plaintext's
// buffer, checked against the tag already, for pool threads to decrypt in
// place while the owner reads and checks the next ones. The owner decrypts
// what is left once the file is read. A helper that wakes after the owner
// is done touches nothing but this record, which it keeps alive.
struct InPlacePieces {
    const ChunkCipher::SplitOpener* opener = nullptr;
    std::uint8_t* text = nullptr;  // the plaintext's buffer
    std::mutex lock;
    std::condition_variable changed;
    // All guarded by lock.
    std::vector<std::pair<std::uint64_t, std::size_t>> ready;  // offset and size, in order
    std::size_t taken = 0;
    std::size_t done = 0;
    bool closed = false;
    std::exception_ptr error;

    void publish(std::uint64_t offset, std::size_t size) {
        {
            std::lock_guard guard(lock);
            ready.emplace_back(offset, size);
        }
        changed.notify_one();
    }

    void help() noexcept {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return taken < ready.size() || closed; });
            if (taken == ready.size()) return;
            decryptNext(guard);
        }
    }

    // The read is done: decrypts what no helper took, then waits for theirs.
    void finish() {
        std::unique_lock guard(lock);
        closed = true;
        changed.notify_all();
        while (taken < ready.size()) decryptNext(guard);
        changed.wait(guard, [&] { return done == taken; });
        if (error) std::rethrow_exception(error);
    }

    // The chunk is given up: nothing more is taken, and what was taken ends
    // before the buffer can go.
    void abandon() noexcept {
        std::unique_lock guard(lock);
        closed = true;
        ready.resize(taken);
        changed.notify_all();
        changed.wait(guard, [&] { return done == taken; });
    }

  private:
    void decryptNext(std::unique_lock<std::mutex>& guard) {
        const auto [offset, size] = ready[taken++];
        guard.unlock();
        std::exception_ptr failed;
        try {
            opener->decrypt(offset, ByteView(text + offset, size));
        } catch (...) {
            failed = std::current_exception();
        }
        guard.lock();
        if (failed && !error) error = failed;
        if (++done == taken) changed.notify_all();
    }
};

// Opens a chunk from the disk cache while its file is read: the ciphertext
// is read straight into the plaintext's buffer a piece at a time and
// decrypted there while the piece is still in the processor's cache, so the
// chunk is neither zero-filled nor copied into a buffer of its own first.
// As everywhere, the plaintext is handed over only by finish(), once the
// tag held over the whole chunk; until then the buffer is nobody's.
//
// Split, for a read that waits: this thread reads each piece and checks it
// against the tag, and pool threads decrypt the pieces checked so far. The
// tag check must see a piece before its decryption overwrites it, which the
// order here guarantees. Otherwise one pass decrypts and checks each piece
// as it comes in.
class CachedChunkOpener final : public ChunkReceiver {
  public:
    // A multiple of the block size, so each piece decrypts on its own; small
    // enough to stay in the processor's cache between its read and its
    // decryption, large enough that the read calls cost little.
    static constexpr std::size_t pieceSize = 128 << 10;

    CachedChunkOpener(const ChunkCipher* cipher, std::uint64_t index, std::size_t length, bool split)
        : cipher_(cipher), index_(index), length_(length), split_(split) {}

    ~CachedChunkOpener() override {
        if (pieces_) pieces_->abandon();
    }

    void begin(std::uint64_t size) override {
        const std::uint64_t expected = length_ + (cipher_ ? static_cast<std::uint64_t>(ChunkLayout::overhead) : 0);
        if (size != expected)
            throw TarnuCryptoError::badChunkLength(index_, static_cast<std::int64_t>(expected),
                                                   static_cast<std::int64_t>(size));
        start();
    }

    std::span<std::uint8_t> space(std::uint64_t offset) override {
        const std::uint64_t head = cipher_ ? AESGCM::nonceSize : 0;
        if (offset < head) return std::span(nonce_).subspan(static_cast<std::size_t>(offset));
        const std::uint64_t at = offset - head;
        if (at < length_)
            return plaintext_->writable().subspan(
                static_cast<std::size_t>(at),
                static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, length_ - at)));
        return std::span(tag_).subspan(static_cast<std::size_t>(at - length_));
    }

    void took(std::span<std::uint8_t> piece) override {
        if (!cipher_) return;
        if (opener_) {
            opener_->add(piece);  // decrypts in place
            return;
        }
        splitOpener_->add(piece);
        const std::uint8_t* text = plaintext_->writable().data();
        if (piece.data() < text || piece.data() >= text + length_) return;  // the nonce or the tag
        if (!helpersStarted_) startHelpers();
        pieces_->publish(static_cast<std::uint64_t>(piece.data() - text), piece.size());
    }

    // Once the receiver took every byte: the plaintext, or the opener's
    // error (authenticationFailed with the buffer wiped).
    PlaintextRef finish() {
        if (!plaintext_) throw std::logic_error("a cached chunk finishes after it began");
        if (cipher_) {
            if (pieces_) {
                auto pieces = std::exchange(pieces_, nullptr);
                pieces->finish();
            }
            if (opener_)
                opener_->finish();
            else
                splitOpener_->finish();
        }
        return std::move(plaintext_);
    }

  private:
    // A read that starts over must not mix with the one before.
    void start() {
        if (pieces_) std::exchange(pieces_, nullptr)->abandon();
        opener_.reset();
        splitOpener_.reset();
        helpersStarted_ = false;
        if (!plaintext_) plaintext_ = std::make_shared<ChunkPlaintext>(length_);
        if (!cipher_) return;
        if (split_) {
            splitOpener_.emplace(*cipher_, index_, plaintext_->writable());
            pieces_ = std::make_shared<InPlacePieces>();
            pieces_->opener = &*splitOpener_;
            pieces_->text = plaintext_->writable().data();
        } else {
            opener_.emplace(*cipher_, index_, plaintext_->writable());
        }
    }

    void startHelpers() {
        helpersStarted_ = true;
        const std::size_t pieces = (length_ + pieceSize - 1) / pieceSize;
        for (std::size_t helper = 0; helper < std::min(pieces - 1, RunOpener::mostHelpers); ++helper) {
            try {
                FetchTaskPool::shared().start([pieces = pieces_] { pieces->help(); });
            } catch (...) {
                break;  // no thread to spare: this one decrypts more at the end
            }
        }
    }

    const ChunkCipher* cipher_;
    const std::uint64_t index_;
    const std::size_t length_;
    const bool split_;
    std::array<std::uint8_t, AESGCM::nonceSize> nonce_{};
    std::array<std::uint8_t, AESGCM::tagSize> tag_{};
    std::shared_ptr<ChunkPlaintext> plaintext_;
    std::optional<ChunkCipher::Opener> opener_;
    std::optional<ChunkCipher::SplitOpener> splitOpener_;
    // Declared after the openers and the buffer: ends (in the destructor's
    // body) before they go.
    std::shared_ptr<InPlacePieces> pieces_;
    bool helpersStarted_ = false;
};

}  // namespace

// The reader's side of a fetch task.

std::optional<ChunkOutcome> ObjectReader::openCached(std::uint64_t index, bool split) const {
    try {
        const std::uint64_t length = descriptor_.layout.plaintextLength(index);
        CachedChunkOpener opener(descriptor_.cipher ? &*descriptor_.cipher : nullptr, index,
                                 static_cast<std::size_t>(length), split);
        if (!cache_->read(descriptor_.id, index, opener)) return std::nullopt;
        return ChunkOutcome(opener.finish());
    } catch (...) {
        return ChunkOutcome(std::current_exception());
    }
}

namespace {

// Opens the part [from, from + length) of a cached chunk: from the cache's
// mapping of its file where it has one, else from the stored bytes copied
// whole into a buffer. The buffer is a ChunkPlaintext only for its storage,
// which the process reuses rather than faulting in a fresh megabyte per
// read; it only ever holds ciphertext.
class CachedPartOpener final : public ChunkReceiver {
  public:
    CachedPartOpener(const ChunkCipher* cipher, std::uint64_t index, std::uint64_t expected, std::uint64_t from,
                     std::uint64_t length, bool record)
        : cipher_(cipher), index_(index), expected_(expected), from_(from), length_(length), record_(record) {}

    void begin(std::uint64_t size) override {
        if (size != expected_)
            throw TarnuCryptoError::badChunkLength(index_, static_cast<std::int64_t>(expected_),
                                                   static_cast<std::int64_t>(size));
        part_.reset();
    }
    std::span<std::uint8_t> space(std::uint64_t offset) override {
        if (!storage_) storage_ = std::make_shared<ChunkPlaintext>(static_cast<std::size_t>(expected_));
        return storage_->writable().subspan(static_cast<std::size_t>(offset));
    }
    void took(std::span<std::uint8_t>) override {}
    // A record is made only from bytes no one else can change: the copy in
    // the buffer, not a mapping of the file.
    bool takesWhole() const override { return !record_; }
    void whole(ByteView stored) override { open(stored); }

    // Once the cache handed the chunk over.
    Bytes finish() {
        if (!part_) open(storage_ ? storage_->bytes() : ByteView());
        return std::move(*part_);
    }
    // After finish(): the segment record of what opened, when asked for.
    Bytes record() const {
        if (!record_ || !cipher_ || !storage_) return {};
        return cipher_->segmentRecord(storage_->bytes(), index_);
    }

  private:
    void open(ByteView stored) {
        Bytes part(static_cast<std::size_t>(length_));
        if (cipher_)
            cipher_->openPart(stored, index_, from_, part);
        else
            std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(from_), part.size(), part.begin());
        part_ = std::move(part);
    }

    const ChunkCipher* cipher_;
    const std::uint64_t index_;
    const std::uint64_t expected_;
    const std::uint64_t from_;
    const std::uint64_t length_;
    const bool record_;
    std::shared_ptr<ChunkPlaintext> storage_;
    std::optional<Bytes> part_;
};

}  // namespace

std::optional<Bytes> ObjectReader::openCachedSegments(std::uint64_t index, std::uint64_t from, std::uint64_t length,
                                                      bool& unrecorded) const {
    unrecorded = false;
    if (!descriptor_.cipher || length == 0) return std::nullopt;
    const ChunkCipher& cipher = *descriptor_.cipher;
    try {
        const auto range = cipher.segmentsCovering(index, from, length);
        Bytes record;
        Bytes segments(static_cast<std::size_t>(range.count()));
        const auto found = cache_->readSegments(descriptor_.id, index, range, record, segments);
        unrecorded = found == ChunkCache::SegmentRead::unrecorded;
        if (found != ChunkCache::SegmentRead::read) return std::nullopt;
        Bytes part(static_cast<std::size_t>(length));
        cipher.openSegments(record, segments, index, from, part);
        return part;
    } catch (const TarnuCryptoError&) {
        return std::nullopt;
    }
}

std::optional<std::variant<Bytes, std::exception_ptr>> ObjectReader::openCachedPart(std::uint64_t index,
                                                                                    std::uint64_t from,
                                                                                    std::uint64_t length,
                                                                                    bool record) const {
    try {
        const std::uint64_t plain = descriptor_.layout.plaintextLength(index);
        if (from > plain || length > plain - from) throw std::logic_error("a part read runs past its chunk");
        const std::uint64_t size = plain + (descriptor_.cipher ? static_cast<std::uint64_t>(ChunkLayout::overhead) : 0);
        CachedPartOpener opener(descriptor_.cipher ? &*descriptor_.cipher : nullptr, index, size, from, length,
                                record && descriptor_.cipher);
        if (!cache_->read(descriptor_.id, index, opener)) return std::nullopt;
        Bytes part = opener.finish();
        if (Bytes made = opener.record(); !made.empty()) cache_->keepRecord(descriptor_.id, index, made);
        return std::variant<Bytes, std::exception_ptr>(std::move(part));
    } catch (...) {
        return std::variant<Bytes, std::exception_ptr>(std::current_exception());
    }
}

PlaintextRef ObjectReader::openChunk(ByteView stored, std::uint64_t index, bool split) const {
    const std::uint64_t length = descriptor_.layout.plaintextLength(index);
    if (!descriptor_.cipher) {
        if (stored.size() != length)
            throw TarnuCryptoError::badChunkLength(index, static_cast<std::int64_t>(length),
                                                   static_cast<std::int64_t>(stored.size()));
        return std::make_shared<const ChunkPlaintext>(stored);
    }
    // The cipher checks the sealed length before it writes a byte, and
    // writes every byte of the buffer when the chunk opens.
    auto plaintext = std::make_shared<ChunkPlaintext>(static_cast<std::size_t>(length));
    if (!split || stored.size() != length + static_cast<std::uint64_t>(ChunkLayout::overhead)) {
        descriptor_.cipher->open(stored, index, plaintext->writable());
        return plaintext;
    }
    // Split as a run a read waits for is: this thread checks the tag while
    // pool threads decrypt beside it, so the read waits for about the tag
    // check rather than a whole decryption.
    ChunkCipher::SplitOpener opener(*descriptor_.cipher, index, plaintext->writable());
    opener.add(stored.first(AESGCM::nonceSize));
    auto pieces = std::make_shared<StretchPieces>();
    pieces->opener = &opener;
    pieces->text = stored.subspan(AESGCM::nonceSize, static_cast<std::size_t>(length));
    pieces->count = (pieces->text.size() + StretchPieces::pieceSize - 1) / StretchPieces::pieceSize;
    for (std::size_t helper = 0; helper < std::min(pieces->count - 1, RunOpener::mostHelpers); ++helper) {
        try {
            FetchTaskPool::shared().start([pieces] { pieces->run(); });
        } catch (...) {
            break;  // no thread to spare: this one decrypts more
        }
    }
    std::exception_ptr failed;
    try {
        opener.add(stored.subspan(AESGCM::nonceSize));
    } catch (...) {
        failed = std::current_exception();
    }
    pieces->run();
    // Every piece taken must be done before the plaintext or the stored
    // bytes can go away.
    {
        std::unique_lock guard(pieces->lock);
        pieces->allDone.wait(guard, [&] { return pieces->done == pieces->count; });
        if (!failed) failed = pieces->error;
    }
    if (failed) std::rethrow_exception(failed);
    opener.finish();
    return plaintext;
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
            FetchTaskPool::shared().start([self = shared_from_this(), handle] { self->runFetch(handle, false); });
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

void ObjectReader::runFetch(const HandleRef& handle, bool waited) {
    try {
        fetchThrowing(handle, waited);
    } catch (...) {
        handle->task->fail(std::current_exception());
    }
}

void ObjectReader::fetchThrowing(const HandleRef& handle, bool waited) {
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
    if (events_)
        events_->didAdmit(descriptor_.id, first, last, static_cast<int>(limiter_->lane(handle->ticket)),
                          std::chrono::duration<double, std::milli>(start - handle->ticket->queuedAt).count());
    if (stop.stop_requested()) {
        limiter_->release(handle->ticket);
        std::lock_guard guard(lock_);
        finish(*handle);
        throw CancellationError();
    }

    // A read-ahead fetch that a read joined while it queued is urgent now.
    auto isUrgent = [&] {
        std::lock_guard guard(lock_);
        return handle->kind.kind == FetchKind::Case::demand || handle->hasDemand;
    };
    bool urgent = isUrgent();
    // A fetch nobody waits for goes only while the disk keeps up with what
    // was fetched before it; a read that joins it meanwhile sends it at once.
    if (!urgent && !waited) {
        try {
            backlog_->waitForRoom(stop, handle->hurry.get_token());
        } catch (...) {
            limiter_->release(handle->ticket);
            std::lock_guard guard(lock_);
            finish(*handle);
            throw;
        }
        urgent = isUrgent();
    }
    {
        std::lock_guard guard(lock_);
        state_.stats.fetches += 1;
    }
    lineSpeed_->began();

    // An encrypted run is decrypted while it arrives; for a read of a small
    // part of one chunk, only its tag is checked meanwhile.
    std::optional<RunOpener> streaming;
    std::shared_ptr<PartOpener> partOpener;
    ChunkFetcher::Progress progress;
    if (descriptor_.cipher && handle->part && first == last) {
        try {
            partOpener = std::make_shared<PartOpener>(descriptor_, first, handle->part->first, handle->part->second);
            progress = [&partOpener](ByteView received) { partOpener->take(received); };
        } catch (...) {
            // No memory for its plaintext now: the chunk opens the usual way.
        }
    }
    if (descriptor_.cipher && !partOpener) {
        streaming.emplace(descriptor_, first, last, range.lower);
        progress = [&streaming](ByteView received) { streaming->take(received); };
    }

    Bytes data;
    try {
        // A read that runs its own fetch waits for nothing else.
        data = waited ? fetcher_->fetchWaited(range, stop, progress) : fetcher_->fetch(range, urgent, stop, progress);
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

    // Every chunk goes to its waiters as soon as it is open, so a read of the
    // first chunk of a run does not wait for the rest, and no read waits for
    // the disk. What was decrypted while the run arrived goes first; the
    // chunk in progress is finished here, and the chunks of the run not yet
    // started open side by side on pool threads: one after the other, the
    // last of a 16 MiB run would wait for three decryptions before its own.
    // The last one goes once the fetch is counted (its log line comes after); a failed
    // chunk waits for the task's end, so a read that fails sees the rest of
    // the run handed over and reported first.
    std::vector<std::optional<ChunkOutcome>> outcomes(static_cast<std::size_t>(last - first + 1));
    auto settle = [&](std::uint64_t chunk, ChunkOutcome outcome) {
        if (auto* plaintext = std::get_if<PlaintextRef>(&outcome)) {
            recent_->keep(recentOwner_, chunk, *plaintext);
            if (chunk != last) handle->task->publish(chunk, *plaintext);
        } else {
            // One bad chunk does not spoil its neighbours.
            reportFailure(chunk, chunk, std::get<std::exception_ptr>(outcome));
        }
        outcomes[chunk - first] = std::move(outcome);
    };
    auto openOne = [&](std::uint64_t chunk, bool split) {
        ByteRange stored = descriptor_.storedRange(chunk);
        ByteView bytes(data.data() + (stored.lower - range.lower), stored.count());
        try {
            settle(chunk, openChunk(bytes, chunk, split));
        } catch (...) {
            settle(chunk, std::current_exception());
        }
    };
    std::uint64_t unopened = first;
    if (streaming) {
        for (auto& [chunk, outcome] : streaming->takeOpened()) settle(chunk, std::move(outcome));
        unopened = streaming->next();
    }
    // A part read has its answer once the tag held; the rest of its chunk
    // is decrypted beside the cache write, after the answer.
    std::shared_ptr<PartOpener> rest;
    if (partOpener) {
        try {
            handle->partAnswer = partOpener->answer(ByteView(data.data(), data.size()));
            rest = std::move(partOpener);
        } catch (...) {
            settle(first, std::current_exception());
        }
        unopened = last + 1;
    }
    if (unopened <= last) {
        std::mutex helpersLock;
        std::condition_variable helpersDone;
        std::uint64_t helping = 0;  // guarded by helpersLock
        for (std::uint64_t chunk = unopened + 1; chunk <= last; ++chunk) {
            {
                std::lock_guard guard(helpersLock);
                helping += 1;
            }
            try {
                FetchTaskPool::shared().start([&, chunk] {
                    openOne(chunk, false);
                    std::lock_guard guard(helpersLock);
                    if (--helping == 0) helpersDone.notify_all();
                });
            } catch (...) {
                // No thread to spare: this one opens it.
                {
                    std::lock_guard guard(helpersLock);
                    helping -= 1;
                }
                openOne(chunk, false);
            }
        }
        // On a fast line the whole body can be in before the fetch's thread
        // first looks at it. A run a read waits for still opens its chunk
        // split then: in one pass the read would wait for a whole decryption
        // on one thread, about a third of a cold read from a fast store.
        if (streaming && streaming->started())
            settle(unopened, streaming->finishStarted(data));
        else
            openOne(unopened, urgent);
        // The helpers use this frame's body and outcomes: wait for every one.
        std::unique_lock guard(helpersLock);
        helpersDone.wait(guard, [&] { return helping == 0; });
    }
    FetchResult result;
    if (!rest)
        for (std::uint64_t chunk = first; chunk <= last; ++chunk)
            result.emplace(chunk, std::move(*outcomes[chunk - first]));
    {
        std::lock_guard guard(lock_);
        noteFetched(last - first + 1, data.size());
    }
    if (!rest)
        if (auto* plaintext = std::get_if<PlaintextRef>(&result.at(last))) handle->task->publish(last, *plaintext);

    // Then the fetch's line in the range log and the disk copy, for later
    // reads. The fetch still counts as in flight meanwhile, so nobody fetches
    // these chunks again while they are written; the stored run it holds is
    // what the backlog bounds. The task ends once it is written. A read that
    // ran the fetch itself has its chunks and leaves the line and the
    // writing to a pool thread, so that its answer waits for neither.
    struct Written {
        Bytes data;
        FetchResult result;
    };
    auto written = std::make_shared<Written>(Written{std::move(data), std::move(result)});
    const bool readAhead = handle->kind.kind == FetchKind::Case::readAhead;
    auto store = [self = shared_from_this(), handle, written, range, readAhead, milliseconds, rest] {
        ObjectReader& reader = *self;
        const Bytes& stored = written->data;
        if (rest) {
            // The whole chunk, for the reads that joined the fetch and those
            // that follow.
            const std::uint64_t chunk = handle->chunks.lower;
            ChunkOutcome outcome = std::exception_ptr();
            try {
                outcome = rest->rest(ByteView(stored.data(), stored.size()));
            } catch (...) {
                outcome = std::current_exception();
            }
            if (auto* plaintext = std::get_if<PlaintextRef>(&outcome)) {
                reader.recent_->keep(reader.recentOwner_, chunk, *plaintext);
                handle->task->publish(chunk, *plaintext);
            }
            written->result.emplace(chunk, std::move(outcome));
        }
        if (reader.events_)
            reader.events_->didFetch(reader.descriptor_.id, handle->chunks.lower, handle->chunks.upper,
                                     static_cast<std::int64_t>(stored.size()), readAhead, milliseconds);
        std::exception_ptr failed;
        // Counted while it is written: the fetches that may wait hold back
        // while the disk has this much to take.
        std::optional<CacheWriteBacklog::Room> room(reader.backlog_->take(stored.size()));
        try {
            const CacheClass cacheClass =
                handle->kind.kind == FetchKind::Case::prefetch ? handle->kind.cacheClass : CacheClass::normal;
            for (std::uint64_t chunk = handle->chunks.lower; chunk <= handle->chunks.upper; ++chunk) {
                if (!std::holds_alternative<PlaintextRef>(written->result.at(chunk))) continue;
                if (reader.cache_->contains(reader.descriptor_.id, chunk)) continue;
                ByteRange at = reader.descriptor_.storedRange(chunk);
                const ByteView sealed(stored.data() + (at.lower - range.lower), at.count());
                // It opened whole: its segments may be recorded, so that a
                // small read of the copy checks only what it touches. Not
                // for read-ahead, which runs ahead of a reader going through
                // the file and is read back whole: recording its chunks
                // added a fifth to the processor time of a first read. The
                // first small read of such a chunk records it.
                if (reader.descriptor_.cipher && handle->kind.kind != FetchKind::Case::readAhead)
                    reader.cache_->putRecorded(reader.descriptor_.id, chunk, sealed, cacheClass,
                                               reader.descriptor_.cipher->segmentRecord(sealed, chunk));
                else
                    reader.cache_->put(reader.descriptor_.id, chunk, sealed, cacheClass);
            }
        } catch (...) {
            failed = std::current_exception();
        }
        recycleBody(std::move(written->data));
        room.reset();
        {
            std::lock_guard guard(reader.lock_);
            reader.finish(*handle);
        }
        if (failed)
            handle->task->fail(failed);
        else
            handle->task->complete(std::move(written->result));
    };
    if (waited) {
        try {
            FetchTaskPool::shared().start(store);
            return;
        } catch (...) {
            // No thread to spare: the read writes the cache before it answers.
        }
    }
    store();
}

}  // namespace tarnu
