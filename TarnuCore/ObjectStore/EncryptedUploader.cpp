#include "TarnuCore/ObjectStore/EncryptedUploader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "TarnuCore/Net/BodyBuffers.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/StopScope.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {
namespace {

// A resumed multipart upload that the store no longer knows; upload() answers
// it with one fresh start and never lets it out.
struct StaleUpload {};

std::uint64_t checkedMultiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result;
    if (__builtin_mul_overflow(a, b, &result)) throw std::logic_error("upload size arithmetic overflows");
    return result;
}

std::uint64_t checkedAdd(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result;
    if (__builtin_add_overflow(a, b, &result)) throw std::logic_error("upload size arithmetic overflows");
    return result;
}

std::uint64_t divideRoundingUp(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

bool isNoSuchUpload(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const R2Error& failure) {
        return failure.kind() == R2Error::Kind::http && failure.code() == "NoSuchUpload";
    } catch (...) {
        return false;
    }
}

// Worth another attempt: the store's "try again" answers and any transport
// failure. Cancellations, file-system failures and everything else are not.
bool isTransient(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const R2Error& failure) {
        return failure.isRetryable();
    } catch (const HTTPError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::uint64_t> unsignedField(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::string> stringField(const nlohmann::json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Part numbers as member names: plain decimal, 1 to maxParts.
std::optional<int> partNumber(const std::string& text) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || static_cast<std::uint64_t>(value) > EncryptedUploader::maxParts) return std::nullopt;
    return value;
}

std::optional<std::map<int, std::string>> partMap(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    std::map<int, std::string> parts;
    for (const auto& [name, tag] : value.items()) {
        auto number = partNumber(name);
        if (!number || !tag.is_string()) return std::nullopt;
        parts[*number] = tag.get<std::string>();
    }
    return parts;
}

nlohmann::json partObject(const std::map<int, std::string>& parts) {
    auto object = nlohmann::json::object();
    for (const auto& [number, value] : parts) object[std::to_string(number)] = value;
    return object;
}

}  // namespace

// --- state file -----------------------------------------------------------

std::string EncryptedUploader::State::encoded() const {
    nlohmann::json object = {
        {"objectKey", objectKey},
        {"uploadId", uploadId},
        {"fileSize", fileSize},
        {"chunkSize", chunkSize},
        {"chunksPerPart", chunksPerPart},
        {"fileId", fileId.uppercased()},
        {"completed", partObject(completed)},
        {"digests", partObject(digests)},
    };
    // nlohmann keeps object members sorted, and dump() adds no white space.
    return object.dump();
}

std::optional<EncryptedUploader::State> EncryptedUploader::State::decode(ByteView bytes) {
    auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    State state;
    auto objectKey = stringField(object, "objectKey");
    auto uploadId = stringField(object, "uploadId");
    auto fileSize = unsignedField(object, "fileSize");
    auto chunkSize = unsignedField(object, "chunkSize");
    auto chunksPerPart = unsignedField(object, "chunksPerPart");
    auto fileIdText = stringField(object, "fileId");
    if (!objectKey || !uploadId || !fileSize || !chunkSize || !chunksPerPart || !fileIdText) return std::nullopt;
    auto fileId = UUID::parse(*fileIdText);
    auto completed = object.find("completed");
    if (!fileId || completed == object.end()) return std::nullopt;
    auto completedParts = partMap(*completed);
    if (!completedParts) return std::nullopt;
    std::map<int, std::string> digests;
    if (auto found = object.find("digests"); found != object.end()) {
        auto parsed = partMap(*found);
        if (!parsed) return std::nullopt;
        digests = std::move(*parsed);
    }
    return State{
        *objectKey,        *uploadId, *fileSize, *chunkSize, *chunksPerPart, *fileId, std::move(*completedParts),
        std::move(digests)};
}

// --- errors ---------------------------------------------------------------

EncryptedUploader::UploadError EncryptedUploader::UploadError::sourceSizeMismatch(std::uint64_t expected,
                                                                                  std::uint64_t actual) {
    return UploadError(
        Case::sourceSizeMismatch, expected, actual,
        "source is " + std::to_string(actual) + " bytes but the cipher's layout says " + std::to_string(expected));
}

EncryptedUploader::UploadError EncryptedUploader::UploadError::sourceChanged() {
    return UploadError(Case::sourceChanged, 0, 0, "source file changed during upload");
}

EncryptedUploader::UploadError EncryptedUploader::UploadError::sourceReleased() {
    return UploadError(Case::sourceReleased, 0, 0,
                       "part of the file was freed on this computer after upload, and the unfinished upload is gone");
}

// --- geometry -------------------------------------------------------------

struct EncryptedUploader::Geometry {
    std::uint64_t S = 0;           // plaintext size
    std::uint64_t C = 0;           // chunk size
    std::uint64_t N = 0;           // chunks
    std::uint64_t T = 0;           // stored size
    std::uint64_t K = 0;           // effective chunks per part
    std::uint64_t P = 0;           // parts
    std::uint64_t partStored = 0;  // K * (C + 28)

    std::uint64_t firstChunk(std::uint64_t part) const { return (part - 1) * K; }
    std::uint64_t endChunk(std::uint64_t part) const { return std::min(part * K, N); }
    std::uint64_t plaintextOf(std::uint64_t part) const {
        auto first = firstChunk(part) * C;
        return std::min(endChunk(part) * C, S) - first;
    }
};

EncryptedUploader::EncryptedUploader(std::filesystem::path source, ChunkCipher cipher,
                                     std::shared_ptr<ObjectStore> store, std::string key,
                                     std::filesystem::path stateURL, int chunksPerPart, int maxConcurrentParts,
                                     std::shared_ptr<UploadPacer> pacer, Progress progress,
                                     std::shared_ptr<Clock> clock)
    : source_(std::move(source)),
      cipher_(std::move(cipher)),
      store_(std::move(store)),
      key_(std::move(key)),
      stateURL_(std::move(stateURL)),
      chunksPerPart_(chunksPerPart),
      maxConcurrentParts_(maxConcurrentParts),
      pacer_(std::move(pacer)),
      progress_(std::move(progress)),
      clock_(std::move(clock)) {
    if (chunksPerPart_ < 1) throw std::invalid_argument("chunksPerPart must be at least 1");
    if (maxConcurrentParts_ < 1) throw std::invalid_argument("maxConcurrentParts must be at least 1");
    if (!store_) throw std::invalid_argument("an upload needs a store");
    if (!clock_) throw std::invalid_argument("an upload needs a clock");
}

std::uint64_t EncryptedUploader::effectiveChunksPerPart() const {
    auto sealedChunk = checkedAdd(static_cast<std::uint64_t>(cipher_.layout().chunkSize()), ChunkLayout::overhead);
    return std::max(static_cast<std::uint64_t>(chunksPerPart_), divideRoundingUp(minimumPartSize, sealedChunk));
}

EncryptedUploader::Geometry EncryptedUploader::geometry() const {
    const auto& layout = cipher_.layout();
    Geometry g;
    g.S = layout.plaintextSize();
    g.C = static_cast<std::uint64_t>(layout.chunkSize());
    g.N = layout.chunkCount();
    g.T = layout.ciphertextSize();
    g.K = effectiveChunksPerPart();
    g.P = divideRoundingUp(g.N, g.K);
    g.partStored = checkedMultiply(g.K, checkedAdd(g.C, ChunkLayout::overhead));
    checkedMultiply(g.K, g.C);
    return g;
}

// --- reading and sealing --------------------------------------------------

namespace {

// Reads the source's bytes at `offset` into `out`, all of them: a file that
// ends early is sourceChanged.
void readExactly(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t gathered = 0;
    while (gathered < out.size()) {
        auto got = ::pread(fd, out.data() + gathered, out.size() - gathered, static_cast<off_t>(offset + gathered));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read the file to upload");
        }
        if (got == 0) throw EncryptedUploader::UploadError::sourceChanged();
        gathered += static_cast<std::size_t>(got);
    }
}

UniqueFd openSource(const std::filesystem::path& source) {
    // A staged copy is a regular file; the open of a FIFO put in its place
    // would wait for a writer for good.
    std::error_code error;
    UniqueFd fd = openRegular(source, O_RDONLY, 0, error);
    if (!fd) throw std::system_error(error, "cannot open the file to upload");
    return fd;
}

// Reads chunks [first, end) of `source` through a handle of its own into
// `plaintext` (grown to a chunk when smaller), handing each chunk's plaintext
// to `each`.
template <typename Each>
void readChunks(const std::filesystem::path& source, const ChunkLayout& layout, std::uint64_t first, std::uint64_t end,
                Bytes& plaintext, Each&& each) {
    auto fd = openSource(source);
    auto chunkSize = static_cast<std::uint64_t>(layout.chunkSize());
    if (end > first && plaintext.size() < layout.plaintextLength(first))
        plaintext.resize(static_cast<std::size_t>(std::min(chunkSize, layout.plaintextSize())));
    std::uint64_t offset = checkedMultiply(first, chunkSize);
    for (auto chunk = first; chunk < end; ++chunk) {
        auto length = static_cast<std::size_t>(layout.plaintextLength(chunk));
        readExactly(fd.get(), std::span(plaintext.data(), length), offset);
        each(chunk, ByteView(plaintext.data(), length));
        offset += length;
    }
}

// How a stored part is recorded, so that a later run can tell whether the
// file still holds its bytes. A part sealed now is recorded by its chunks'
// nonces and tags ("seal:" and 28 bytes per chunk in hex), which sealing
// yields anyway; checking it seals the file's bytes again under the same
// nonces. States written before hold, per part, the lower-case hex SHA-256
// over its chunks' SHA-256 digests, and are still checked that way.
constexpr std::string_view markedPrefix = "seal:";

std::string partRecord(const std::vector<ChunkCipher::SealMark>& marks) {
    Bytes joined;
    joined.reserve(marks.size() * ChunkCipher::markSize);
    for (const auto& mark : marks) joined.insert(joined.end(), mark.begin(), mark.end());
    return std::string(markedPrefix) + hexLower(joined);
}

// The record of states written before: SHA-256 over the chunks' SHA-256s.
class PartDigest {
  public:
    explicit PartDigest(std::uint64_t chunks) { digests_.reserve(static_cast<std::size_t>(chunks) * 32); }
    void add(ByteView plaintext) {
        auto digest = sha256(plaintext);
        digests_.insert(digests_.end(), digest.begin(), digest.end());
    }
    std::string hex() const { return hexLower(sha256(digests_)); }

  private:
    Bytes digests_;
};

// Sealing reads and encrypts a chunk a slice at a time, so that each slice is
// still in the core's cache for the encryption instead of coming back from
// memory.
constexpr std::size_t sealSlice = 256 * 1024;

// The most runs of chunks of one part sealed at once.
constexpr std::size_t sealWays = 4;

}  // namespace

EncryptedUploader::SealedPart EncryptedUploader::readAndSeal(std::uint64_t firstChunk, std::uint64_t endChunk,
                                                             Bytes reuse) const {
    const auto& layout = cipher_.layout();
    const auto count = static_cast<std::size_t>(endChunk - firstChunk);
    // Where each chunk's sealed bytes begin in the part, and where they end.
    std::vector<std::size_t> starts(count + 1, 0);
    std::uint64_t sealedSize = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sealedSize = checkedAdd(sealedSize, layout.plaintextLength(firstChunk + i) + ChunkLayout::overhead);
        starts[i + 1] = static_cast<std::size_t>(sealedSize);
    }
    SealedPart part;
    // A reused buffer keeps its size, so sizing it for a part like the one
    // before writes nothing; a new one comes from memory earlier transfers
    // used, so that its pages need not be faulted in afresh.
    if (reuse.capacity() < sealedSize) reuse = bodyBuffer(static_cast<std::size_t>(sealedSize));
    part.sealed = std::move(reuse);
    part.sealed.resize(static_cast<std::size_t>(sealedSize));
    auto fd = openSource(source_);
    // Seals chunks [from, to) of the part (indexes into it).
    auto sealRun = [&](std::size_t from, std::size_t to) {
        std::uint64_t offset = checkedMultiply(firstChunk + from, static_cast<std::uint64_t>(layout.chunkSize()));
        for (auto i = from; i < to; ++i) {
            auto sealedChunk = std::span(part.sealed.data() + starts[i], starts[i + 1] - starts[i]);
            // The plaintext is read straight into the place its ciphertext takes.
            cipher_.sealInPlace(firstChunk + i, sealedChunk, sealSlice, [&](std::span<std::uint8_t> slice) {
                readExactly(fd.get(), slice, offset);
                offset += slice.size();
            });
        }
    };
    // The part's chunks are sealed a few runs at once, so that a part is
    // ready in a fraction of the time one core takes for it and the store is
    // kept busy with fewer parts sealed ahead.
    const auto ways = std::max<std::size_t>(std::min(count, sealWays), 1);
    std::vector<std::exception_ptr> errors(ways);
    {
        std::vector<std::jthread> helpers;
        for (std::size_t w = 1; w < ways; ++w)
            helpers.emplace_back([&, w] {
                try {
                    sealRun(count * w / ways, count * (w + 1) / ways);
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            });
        try {
            sealRun(0, count / ways);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    std::vector<ChunkCipher::SealMark> marks;
    marks.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        marks.push_back(ChunkCipher::markOf(ByteView(part.sealed.data() + starts[i], starts[i + 1] - starts[i])));
    part.record = partRecord(marks);
    return part;
}

bool EncryptedUploader::fileHoldsPart(std::uint64_t firstChunk, std::uint64_t endChunk,
                                      const std::string& record) const {
    Bytes plaintext;
    if (!std::string_view(record).starts_with(markedPrefix)) {
        PartDigest digest(endChunk - firstChunk);
        readChunks(source_, cipher_.layout(), firstChunk, endChunk, plaintext,
                   [&](std::uint64_t, ByteView chunk) { digest.add(chunk); });
        return digest.hex() == record;
    }
    auto joined = fromHex(std::string_view(record).substr(markedPrefix.size()));
    if (!joined || joined->size() != (endChunk - firstChunk) * ChunkCipher::markSize) return false;
    bool holds = true;
    readChunks(source_, cipher_.layout(), firstChunk, endChunk, plaintext, [&](std::uint64_t chunk, ByteView bytes) {
        if (!holds) return;
        ChunkCipher::SealMark mark;
        std::copy_n(joined->begin() + static_cast<std::ptrdiff_t>((chunk - firstChunk) * ChunkCipher::markSize),
                    ChunkCipher::markSize, mark.begin());
        holds = cipher_.sealsTo(bytes, chunk, mark);
    });
    return holds;
}

// Whether every part the state lists holds the bytes the file holds there now.
// A state left by an earlier content of the file (a writer that gave the file
// up, a file rewritten under the same id) fails here. The parts are checked a
// few at once, as parts are sealed: a big file streamed while it was copied
// in has all but its last part stored, and checked one after another they
// held the rest of its upload back by a core's time to seal the whole file.
bool EncryptedUploader::partsStillMatch(const State& state, const Geometry& g) const {
    std::vector<std::pair<std::uint64_t, const std::string*>> parts;
    for (const auto& [part, tag] : state.completed) {
        auto expected = state.digests.find(part);
        if (expected == state.digests.end()) return false;
        parts.emplace_back(static_cast<std::uint64_t>(part), &expected->second);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> holds{true};
    std::vector<std::exception_ptr> errors(std::max<std::size_t>(std::min(parts.size(), sealWays), 1));
    auto check = [&](std::size_t way) {
        try {
            for (std::size_t i = next++; i < parts.size() && holds; i = next++) {
                const auto [p, record] = parts[i];
                if (!fileHoldsPart(g.firstChunk(p), g.endChunk(p), *record)) holds = false;
            }
        } catch (const UploadError&) {
            holds = false;
        } catch (...) {
            errors[way] = std::current_exception();
            holds = false;
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t way = 1; way < errors.size(); ++way) helpers.emplace_back(check, way);
        check(0);
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return holds;
}

// --- store operations -----------------------------------------------------

template <typename Operation>
auto EncryptedUploader::withRetries(Operation&& operation, std::stop_token stop) const {
    for (int attempt = 1;; ++attempt) {
        try {
            // A store call that hangs ends with the upload's stop.
            StopScope scope(stop);
            return operation();
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            if (stop.stop_requested()) throw CancellationError();
            if (attempt >= maxAttempts || !isTransient(std::current_exception())) throw;
        }
        clock_->sleepFor(retryBaseDelay * (1 << (attempt - 1)), stop);
    }
}

// --- the part pipeline ----------------------------------------------------

namespace {

// Buffers of parts already done, for the next parts to fill: after the first
// few parts nothing is allocated or faulted in afresh. Holds at most as many
// buffers as parts were ever running at once.
class BufferPool {
  public:
    Bytes take() {
        std::lock_guard lock(mutex_);
        if (buffers_.empty()) return {};
        auto buffer = std::move(buffers_.back());
        buffers_.pop_back();
        return buffer;
    }
    void give(Bytes buffer) {
        std::lock_guard lock(mutex_);
        buffers_.push_back(std::move(buffer));
    }
    // The next upload takes them up.
    ~BufferPool() {
        for (auto& buffer : buffers_) recycleBody(std::move(buffer));
    }

  private:
    std::mutex mutex_;
    std::vector<Bytes> buffers_;  // guarded by mutex_
};

}  // namespace

// What the parts of one run share: the buffers of parts already sent, for the
// next ones to fill, and the store's upload slots. At most `slots` parts talk
// to the store at once, and a part may take a free slot only when no earlier
// part of the run still waits to be sent that could take it: a part sealed
// early does not pass one still being sealed, so parts go up in the order a
// one-at-a-time upload sends them.
//
// When the run's token is stopped, the parts that then had a free slot (in
// that order) still go up, as they would have had they been started with
// their slots; every later one ends with CancellationError. After a part
// failed, every part not yet sending ends so.
class EncryptedUploader::Pipeline {
  public:
    // `order`: the run's part numbers, ascending.
    Pipeline(int slots, std::vector<int> order, std::stop_token stop)
        : slots_(slots),
          order_(std::move(order)),
          granted_(order_.size(), false),
          limit_(order_.size()),
          onStop_(std::move(stop), [this] { freeze(); }) {}

    // Blocks until `part` may talk to the store.
    void acquire(int part) {
        auto index = static_cast<std::size_t>(std::lower_bound(order_.begin(), order_.end(), part) - order_.begin());
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || index >= limit_ || window() > index; });
        if (closed_ || index >= limit_) throw CancellationError();
        granted_[index] = true;
        ++inUse_;
        while (turn_ < order_.size() && granted_[turn_]) ++turn_;
        lock.unlock();
        changed_.notify_all();
    }
    // `failed`: the part's upload failed and the run is over.
    void release(bool failed = false) {
        {
            std::lock_guard lock(mutex_);
            --inUse_;
            if (failed) closed_ = true;
        }
        changed_.notify_all();
    }
    // A part that failed before it was sent: the run is over.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    BufferPool sealed;  // parts' sealed bytes

  private:
    // The index just past the parts not yet sent that the free slots would
    // take now. Requires mutex_.
    std::size_t window() const {
        auto index = turn_;
        for (int free = slots_ - inUse_; index < order_.size() && free > 0; ++index)
            if (!granted_[index]) --free;
        return index;
    }
    void freeze() {
        {
            std::lock_guard lock(mutex_);
            limit_ = std::min(limit_, window());
        }
        changed_.notify_all();
    }

    const int slots_;
    const std::vector<int> order_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> granted_;  // guarded by mutex_: by index in order_
    std::size_t turn_ = 0;       // guarded by mutex_: the first index not yet granted
    std::size_t limit_;          // guarded by mutex_: indexes from here on are never granted
    int inUse_ = 0;              // guarded by mutex_
    bool closed_ = false;        // guarded by mutex_
    std::stop_callback<std::function<void()>> onStop_;
};

std::pair<std::string, std::string> EncryptedUploader::uploadOnePart(const std::string& uploadId, int part,
                                                                     const Geometry& g, Pipeline& pipeline,
                                                                     std::stop_token stop) const {
    auto p = static_cast<std::uint64_t>(part);
    SealedPart sealed;
    try {
        sealed = readAndSeal(g.firstChunk(p), g.endChunk(p), pipeline.sealed.take());
    } catch (...) {
        pipeline.close();
        throw;
    }
    pipeline.acquire(part);
    std::string tag;
    try {
        if (pacer_) pacer_->wait(static_cast<std::int64_t>(sealed.sealed.size()), stop);
        tag = withRetries([&] { return store_->uploadPart(key_, uploadId, part, sealed.sealed); }, stop);
    } catch (...) {
        pipeline.release(true);
        throw;
    }
    pipeline.release();
    pipeline.sealed.give(std::move(sealed.sealed));
    return {std::move(tag), std::move(sealed.record)};
}

void EncryptedUploader::abortQuietly(const std::string& key, const std::string& uploadId) const {
    try {
        store_->abortMultipartUpload(key, uploadId);
    } catch (const std::exception& error) {
        // The upload's parts stay stored until someone aborts it by hand, so
        // say which object they belong to. Only the key and the kind of
        // failure: an error's text may carry a link.
        std::string reason = "a transport failure";
        if (auto* r2 = dynamic_cast<const R2Error*>(&error); r2 && r2->kind() == R2Error::Kind::http)
            reason = "status " + std::to_string(r2->status());
        else if (r2)
            reason = "a malformed answer";
        else if (!dynamic_cast<const HTTPError*>(&error))
            reason = "an error";
        UnifiedLog("uploader")
            .error("Could not abort the multipart upload of " + key + " (" + reason +
                   "); its parts stay in the store.");
    } catch (...) {
        UnifiedLog("uploader")
            .error("Could not abort the multipart upload of " + key + "; its parts stay in the store.");
    }
}

void EncryptedUploader::report(std::uint64_t done, std::uint64_t total) const {
    if (progress_) progress_(done, total);
}

// --- state file access ----------------------------------------------------

std::optional<EncryptedUploader::State> EncryptedUploader::readState() const {
    std::error_code error;
    auto bytes = readFile(stateURL_, error);
    if (!bytes) return std::nullopt;
    return State::decode(*bytes);
}

void EncryptedUploader::writeState(const State& state) const {
    std::error_code error;
    if (stateURL_.has_parent_path()) std::filesystem::create_directories(stateURL_.parent_path(), error);
    if (error) throw std::system_error(error, "cannot create the folder of the upload state");
    auto text = state.encoded();
    error =
        writeFileAtomically(stateURL_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
    if (error) throw std::system_error(error, "cannot write the upload state");
}

void EncryptedUploader::deleteState() const {
    std::error_code ignored;
    std::filesystem::remove(stateURL_, ignored);
}

// --- concurrent parts -----------------------------------------------------

// Runs the uploads of a list of parts on a few threads of their own, each
// taking the next part as soon as it has ended one, so a slow caller never
// holds parts back, and hands their results back as they arrive. Each thread
// begins its first part at once; later parts are not begun once the caller's
// token is stopped, a part has failed, or the runner is dropped, and the
// parts running see the stop. The destructor waits for every thread.
class EncryptedUploader::PartRunner {
  public:
    struct Result {
        int part = 0;
        std::string etag;
        std::string digest;
        std::exception_ptr error;
    };
    using Work = std::function<std::pair<std::string, std::string>(int part, std::stop_token stop)>;

    // `stop` is the run's own source: stopped with `outer`, when a part
    // fails and when the runner is dropped.
    PartRunner(Work work, std::vector<int> parts, int threads, std::stop_source stop, std::stop_token outer)
        : work_(std::move(work)),
          parts_(std::move(parts)),
          stop_(std::move(stop)),
          link_(std::move(outer), [this] { stop_.request_stop(); }) {
        auto count = std::min(static_cast<std::size_t>(std::max(threads, 1)), parts_.size());
        running_ = static_cast<int>(count);
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }
    ~PartRunner() {
        stop_.request_stop();
        threads_.clear();  // joins
    }
    PartRunner(const PartRunner&) = delete;
    PartRunner& operator=(const PartRunner&) = delete;

    // Blocks until results arrive and returns every one that is in; nothing
    // once every part has ended or will not begin.
    std::vector<Result> next() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !results_.empty() || running_ == 0; });
        return std::exchange(results_, {});
    }

  private:
    void run() {
        for (bool first = true;; first = false) {
            std::size_t index;
            {
                std::lock_guard lock(mutex_);
                if ((!first && stop_.stop_requested()) || next_ >= parts_.size()) break;
                index = next_++;
            }
            Result result{parts_[index], {}, {}, nullptr};
            try {
                auto [etag, digest] = work_(result.part, stop_.get_token());
                result.etag = std::move(etag);
                result.digest = std::move(digest);
            } catch (...) {
                result.error = std::current_exception();
            }
            bool failed = result.error != nullptr;
            {
                std::lock_guard lock(mutex_);
                results_.push_back(std::move(result));
            }
            arrived_.notify_one();
            // Queued first, so the collector sees this failure rather than
            // the cancellations it causes.
            if (failed) stop_.request_stop();
        }
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        arrived_.notify_one();
    }

    Work work_;
    const std::vector<int> parts_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::size_t next_ = 0;         // guarded by mutex_: the index of the next part to begin
    int running_ = 0;              // guarded by mutex_: threads not yet ended
    std::vector<Result> results_;  // guarded by mutex_
    std::vector<std::jthread> threads_;
    std::stop_callback<std::function<void()>> link_;
};

// --- upload() -------------------------------------------------------------

std::uint64_t EncryptedUploader::upload(std::stop_token stop) {
    auto g = geometry();
    auto size = std::filesystem::file_size(source_);
    if (size != g.S) throw UploadError::sourceSizeMismatch(g.S, size);
    if (g.partStored >= g.T) return singlePut(g, stop);
    try {
        return multipart(g, true, stop);
    } catch (const StaleUpload&) {
        deleteState();
        return multipart(g, false, stop);
    }
}

std::uint64_t EncryptedUploader::singlePut(const Geometry& g, std::stop_token stop) {
    report(0, g.S);
    auto sealed = readAndSeal(0, g.N);
    if (pacer_) pacer_->wait(static_cast<std::int64_t>(sealed.sealed.size()), stop);
    withRetries([&] { store_->putObject(key_, sealed.sealed); }, stop);
    const auto stored = sealed.sealed.size();
    recycleBody(std::move(sealed.sealed));
    report(g.S, g.S);
    // A leftover from an earlier multipart attempt would otherwise stay open
    // in the store with nobody left to resume or abort it.
    if (auto leftover = readState()) abortQuietly(leftover->objectKey, leftover->uploadId);
    deleteState();
    return stored;
}

std::uint64_t EncryptedUploader::multipart(const Geometry& g, bool resuming, std::stop_token stop) {
    std::optional<State> state;
    bool resumed = false;
    if (resuming) {
        if (auto saved = readState()) {
            bool usable = saved->objectKey == key_ && (saved->fileSize == g.S || saved->fileSize == 0) &&
                          saved->chunkSize == g.C && saved->chunksPerPart == g.K && saved->fileId == cipher_.fileId();
            // A state begun while the file grew holds only whole parts sealed
            // with no chunk marked last, so it can never hold the last part.
            auto partLimit = saved->fileSize == 0 ? g.P - 1 : g.P;
            if (usable && !saved->completed.empty() &&
                static_cast<std::uint64_t>(saved->completed.rbegin()->first) > partLimit)
                usable = false;
            // Freed bytes cannot be read back; the caller vouches for them.
            if (usable && !released_ && !partsStillMatch(*saved, g)) usable = false;
            if (usable) {
                state = std::move(saved);
                resumed = true;
            } else {
                abortQuietly(saved->objectKey, saved->uploadId);
                deleteState();
            }
        }
    }
    if (!state) {
        if (released_) throw UploadError::sourceReleased();
        auto uploadId =
            withRetries([&] { return store_->createMultipartUpload(key_, g.T, static_cast<int>(g.P)); }, stop);
        state = State{key_, uploadId, g.S, g.C, g.K, cipher_.fileId(), {}, {}};
        try {
            writeState(*state);
        } catch (...) {
            // Without its state file nobody could resume or abort this upload.
            abortQuietly(key_, uploadId);
            throw;
        }
    }

    try {
        std::uint64_t done = 0;
        for (const auto& [part, tag] : state->completed) done += g.plaintextOf(static_cast<std::uint64_t>(part));
        report(done, g.S);

        std::vector<int> pending;
        for (std::uint64_t p = 1; p <= g.P; ++p)
            if (!state->completed.count(static_cast<int>(p))) pending.push_back(static_cast<int>(p));
        throwIfCancelled(stop);
        {
            const auto uploadId = state->uploadId;
            std::stop_source runStop;
            Pipeline pipeline(maxConcurrentParts_, pending, runStop.get_token());
            // Parts being sent, and as many being sealed to follow them.
            PartRunner runner(
                [&, uploadId](int part, std::stop_token partStop) {
                    return uploadOnePart(uploadId, part, g, pipeline, std::move(partStop));
                },
                pending, 2 * maxConcurrentParts_, runStop, stop);
            // After a failure or a stop no part begins, and the parts already
            // sending are waited for and kept, so that a resumed upload does
            // not send them again.
            std::exception_ptr failure;
            bool cancelled = false;
            // Parts stored but not yet in the state file. Syncing the state
            // takes longer than sending a part on a fast line, so after the
            // first stored batch (written at once, so even a short run
            // leaves its progress) it is written at most once per
            // stateWriteInterval while parts go up, and once more when they
            // have ended: a run that stops in between sends at most that
            // interval's parts again, and the file never lists a part the
            // store has not confirmed.
            bool unwritten = false;
            std::optional<decltype(clock_->now())> lastWrite;
            for (auto results = runner.next(); !results.empty(); results = runner.next()) {
                bool stored = false;
                for (auto& result : results) {
                    if (result.error) {
                        if (isCancellation(result.error))
                            cancelled = true;
                        else if (!failure)
                            failure = result.error;
                        continue;
                    }
                    state->completed[result.part] = result.etag;
                    state->digests[result.part] = result.digest;
                    done += g.plaintextOf(static_cast<std::uint64_t>(result.part));
                    stored = true;
                }
                if (!stored) continue;
                unwritten = true;
                if (!failure && (!lastWrite || clock_->now() - *lastWrite >= stateWriteInterval)) {
                    try {
                        writeState(*state);
                    } catch (...) {
                        failure = std::current_exception();
                        runStop.request_stop();
                        continue;
                    }
                    unwritten = false;
                    lastWrite = clock_->now();
                }
                report(done, g.S);
            }
            if (unwritten) {
                try {
                    writeState(*state);
                } catch (...) {
                    // The first failure is the one the upload ends with.
                    if (!failure) failure = std::current_exception();
                }
            }
            if (failure) std::rethrow_exception(failure);
            if (cancelled) throw CancellationError();
        }

        throwIfCancelled(stop);
        std::vector<CompletedPart> parts;
        for (const auto& [part, tag] : state->completed) parts.push_back({part, tag});
        try {
            withRetries([&] { store_->completeMultipartUpload(key_, state->uploadId, parts); }, stop);
        } catch (const R2Error& failure) {
            if (!isNoSuchUpload(std::current_exception())) throw;
            // The completion may have gone through with its answer lost.
            StopScope scope(stop);
            if (store_->headObject(key_) != g.T) throw;
        }
        deleteState();
        return g.T;
    } catch (...) {
        // Every other failure keeps the state and the open upload: a service
        // that is unreachable or signed out, a 5xx from an upload link or a
        // source changed under us are mended by the next run (which checks the
        // stored parts against the file), never by sending everything again.
        if (resumed && isNoSuchUpload(std::current_exception())) throw StaleUpload{};
        throw;
    }
}

// --- uploadWhileWriting() -------------------------------------------------

void EncryptedUploader::uploadWhileWriting(std::uint64_t reserve, const GrowthSource& growth, const SentSink& sent,
                                           std::stop_token stop) {
    if (cipher_.layout().plaintextSize() != growingSize)
        throw std::logic_error("a file being written is uploaded under the growing layout");
    Geometry g = geometry();
    const std::uint64_t B = g.K * g.C;

    std::optional<State> state;
    // Parts of the state known to hold this file's bytes. Parts taken over
    // from a saved state are checked once their bytes are final; until then
    // they do not count as stored, so the writer is never told to free bytes
    // that went up from another content of the file.
    std::set<int> trusted;
    if (auto saved = readState()) {
        bool takeOver = saved->objectKey == key_ && saved->fileSize == 0 && saved->chunkSize == g.C &&
                        saved->chunksPerPart == g.K && saved->fileId == cipher_.fileId();
        if (takeOver) {
            state = std::move(saved);
            if (released_)
                for (const auto& [part, tag] : state->completed) trusted.insert(part);
        } else {
            abortQuietly(saved->objectKey, saved->uploadId);
            deleteState();
        }
    }
    auto storedPrefix = [&] {
        std::uint64_t n = 0;
        while (state && state->completed.count(static_cast<int>(n + 1)) && trusted.count(static_cast<int>(n + 1))) ++n;
        return n * B;
    };
    if (state) sent(storedPrefix());
    throwIfCancelled(stop);

    for (;;) {
        auto now = growth();
        if (now.kind == Growth::Kind::closed) return;
        if (now.kind == Growth::Kind::abandoned) {
            if (state) abortQuietly(key_, state->uploadId);
            deleteState();
            return;
        }
        const auto frozen = now.frozen;
        // A part goes up only when a byte after it is final: a writer that
        // reports its whole final length, an exact multiple of the part size,
        // must not have the file's last chunk sealed as an inner one.
        auto readyLimit = std::min(frozen == 0 ? 0 : (frozen - 1) / B, maxParts);

        if (state) {
            bool dropped = false;
            for (auto it = state->completed.begin(); it != state->completed.end();) {
                auto part = it->first;
                if (trusted.count(part) || static_cast<std::uint64_t>(part) > readyLimit) {
                    ++it;
                    continue;
                }
                auto p = static_cast<std::uint64_t>(part);
                auto expected = state->digests.find(part);
                if (expected != state->digests.end() &&
                    fileHoldsPart(g.firstChunk(p), g.endChunk(p), expected->second)) {
                    trusted.insert(part);
                    ++it;
                } else {
                    // Sent again below; the store keeps the latest upload of a part number.
                    state->digests.erase(part);
                    it = state->completed.erase(it);
                    dropped = true;
                }
            }
            if (dropped) writeState(*state);
        }

        std::vector<int> ready;
        for (std::uint64_t p = 1; p <= readyLimit; ++p)
            if (!state || !state->completed.count(static_cast<int>(p))) ready.push_back(static_cast<int>(p));
        if (ready.empty()) {
            clock_->sleepFor(growthPoll, stop);
            continue;
        }

        if (!state) {
            if (released_) throw UploadError::sourceReleased();
            auto announced = std::max(reserve, checkedAdd(frozen, frozen / 8));
            auto uploadId = withRetries(
                [&] { return store_->createMultipartUpload(key_, announced, static_cast<int>(maxParts)); }, stop);
            state = State{key_, uploadId, 0, g.C, g.K, cipher_.fileId(), {}, {}};
            writeState(*state);
        }

        // Every part ready now goes in one run, as the finished file's parts
        // do: `maxConcurrentParts` sending and as many sealed to follow, so
        // that no part waits for the slowest of a batch before it. The run's
        // pipeline bounds the sealed parts held; each stored part is in the
        // state file before the writer may free its bytes.
        const auto uploadId = state->uploadId;
        {
            std::stop_source runStop;
            Pipeline pipeline(maxConcurrentParts_, ready, runStop.get_token());
            PartRunner runner(
                [&, uploadId](int part, std::stop_token partStop) {
                    return uploadOnePart(uploadId, part, g, pipeline, std::move(partStop));
                },
                ready, 2 * maxConcurrentParts_, runStop, stop);
            for (auto results = runner.next(); !results.empty(); results = runner.next()) {
                for (auto& result : results) {
                    if (result.error) std::rethrow_exception(result.error);
                    state->completed[result.part] = result.etag;
                    state->digests[result.part] = result.digest;
                    trusted.insert(result.part);
                    writeState(*state);
                    sent(storedPrefix());
                    report(state->completed.size() * B, frozen);
                }
                // A write that changed final bytes voids the upload: the
                // parts not yet sent are not begun, and the loop aborts it.
                if (growth().kind == Growth::Kind::abandoned) {
                    runStop.request_stop();
                    break;
                }
            }
        }
        throwIfCancelled(stop);
    }
}

}  // namespace tarnu
