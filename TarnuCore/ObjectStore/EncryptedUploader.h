#pragma once

// Turns one local plaintext file into one stored object whose bytes are the
// file's sealed chunks end to end (see ChunkCipher.h). A small object goes up
// with one put; a larger one as a multipart upload whose parts are runs of
// whole sealed chunks, a few at a time, each retried on transient failures.
//
// A JSON state file records the multipart upload and the parts already
// stored, so that an upload stopped by a failure, a cancellation or the end of
// the process continues where it stopped when an uploader with the same object
// key, state file, chunk geometry and file id runs again. Each stored part's
// chunk nonces and tags are recorded too: a saved state is taken over only for
// parts whose bytes the file still holds (sealed again under those nonces,
// they give the same tags), never for an earlier, different content of the
// file under the same key and file id.
//
// Memory: each part is sealed whole in memory, K * (C + 28) bytes (at least
// 5 MiB). At most `maxConcurrentParts` parts are being sent at once, and as
// many more are read and sealed meanwhile on threads of their own, so that
// the store never waits for the cipher: at most 2 * maxConcurrentParts sealed
// parts are held at once. The plaintext is read straight into the sealed
// part's buffer, so there is no read buffer besides. A part's chunks are
// sealed a few at once, on threads of their own, and its buffer comes from
// and goes back to the process's kept body buffers (BodyBuffers.h), so that
// an upload that follows another faults no fresh pages in.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/ObjectStore/UploadPacer.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class EncryptedUploader {
  public:
    // The layout size of the cipher of a file that is still being written:
    // under it every chunk of a real file is full and none is the last one.
    static constexpr std::uint64_t growingSize = std::uint64_t{1} << 62;
    // The least stored bytes of every part but the last (the store's rule).
    static constexpr std::uint64_t minimumPartSize = 5242880;
    static constexpr int maxAttempts = 3;
    static constexpr std::chrono::milliseconds retryBaseDelay{500};
    static constexpr std::chrono::milliseconds growthPoll{100};
    // Most time between two writes of the state file while parts go up.
    static constexpr std::chrono::seconds stateWriteInterval{1};
    // Stores refuse part numbers above this.
    static constexpr std::uint64_t maxParts = 10000;

    // Progress in plaintext bytes (done, total); called from the thread that
    // runs the upload, never two calls at once.
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    // What the state file holds: one JSON object with sorted keys and no
    // added white space.
    struct State {
        std::string objectKey;
        std::string uploadId;
        std::uint64_t fileSize = 0;  // 0: created while the file's final size was unknown
        std::uint64_t chunkSize = 0;
        std::uint64_t chunksPerPart = 0;       // the effective value K
        UUID fileId;                           // written upper case
        std::map<int, std::string> completed;  // part number -> entity tag
        // part number -> what the part's bytes were: "seal:" and the hex of
        // each chunk's nonce and tag, or (states written before) the
        // lower-case hex SHA-256 over the part's plaintext chunk digests;
        // absent for a part means it cannot be checked.
        std::map<int, std::string> digests;

        bool operator==(const State&) const = default;

        std::string encoded() const;
        // Nothing for text that is not a state: a missing key, a value of the
        // wrong type or out of range. Unknown keys are ignored.
        static std::optional<State> decode(ByteView bytes);
    };

    // What the writer of a growing file reports.
    struct Growth {
        enum class Kind { growing, closed, abandoned };
        Kind kind = Kind::growing;
        std::uint64_t frozen = 0;  // growing: the first `frozen` bytes are final

        static Growth growing(std::uint64_t frozen) { return {Kind::growing, frozen}; }
        static Growth closed() { return {Kind::closed, 0}; }
        static Growth abandoned() { return {Kind::abandoned, 0}; }
        bool operator==(const Growth&) const = default;
    };

    class UploadError : public std::runtime_error {
      public:
        enum class Case { sourceSizeMismatch, sourceChanged, sourceReleased };

        static UploadError sourceSizeMismatch(std::uint64_t expected, std::uint64_t actual);
        static UploadError sourceChanged();
        static UploadError sourceReleased();

        Case kind() const { return case_; }
        std::uint64_t expected() const { return expected_; }
        std::uint64_t actual() const { return actual_; }
        bool operator==(const UploadError& other) const {
            return case_ == other.case_ && expected_ == other.expected_ && actual_ == other.actual_;
        }

      private:
        UploadError(Case kind, std::uint64_t expected, std::uint64_t actual, const std::string& text)
            : std::runtime_error(text), case_(kind), expected_(expected), actual_(actual) {}
        Case case_;
        std::uint64_t expected_;
        std::uint64_t actual_;
    };

    // Requires chunksPerPart >= 1 and maxConcurrentParts >= 1
    // (std::invalid_argument). `clock` times the retry back-off and the
    // growth poll.
    EncryptedUploader(std::filesystem::path source, ChunkCipher cipher, std::shared_ptr<ObjectStore> store,
                      std::string key, std::filesystem::path stateURL, int chunksPerPart, int maxConcurrentParts,
                      std::shared_ptr<UploadPacer> pacer = nullptr, Progress progress = {},
                      std::shared_ptr<Clock> clock = Clock::system());

    const std::filesystem::path& source() const { return source_; }
    const ChunkCipher& cipher() const { return cipher_; }
    const std::shared_ptr<ObjectStore>& store() const { return store_; }
    const std::string& key() const { return key_; }
    const std::filesystem::path& stateURL() const { return stateURL_; }
    int chunksPerPart() const { return chunksPerPart_; }
    int maxConcurrentParts() const { return maxConcurrentParts_; }
    const std::shared_ptr<UploadPacer>& pacer() const { return pacer_; }
    const Progress& progress() const { return progress_; }

    // Set by the caller once it has freed part of the source after the upload
    // reported that part as stored: from then on an upload that would have to
    // start from the beginning fails with sourceReleased, and stored parts are
    // trusted without reading their bytes again (they are gone).
    bool released() const { return released_; }
    void setReleased(bool released) { released_ = released; }

    // The effective chunks per part: at least enough for minimumPartSize.
    std::uint64_t effectiveChunksPerPart() const;

    // Uploads the finished file and returns the stored size. Throws
    // UploadError, the store's failure (R2Error, HTTPError, ...) after the
    // retry rule, std::system_error / std::filesystem::filesystem_error for
    // the file system, CancellationError when stopped.
    //
    // A failure that resuming could not mend (not a cancellation and not a
    // transient failure that outlasted its retries) aborts the multipart
    // upload and deletes the state file, unless `released` is set: then the
    // stored parts are the only copy of the freed bytes and are kept.
    std::uint64_t upload(std::stop_token stop = {});

    // Uploads the whole parts of a file while it is written, under a cipher
    // whose layout size is growingSize (std::logic_error otherwise). Returns
    // when the writer closes the file (the upload stays open for upload() of
    // the finished file) or abandons it (the upload is aborted). `growth` may
    // block; `sent` is told the stored prefix in plaintext bytes. A part is
    // stored only once at least one byte after it is final, so the file's
    // last chunk is always left to upload(), which seals it as the last.
    using GrowthSource = std::function<Growth()>;
    using SentSink = std::function<void(std::uint64_t)>;
    void uploadWhileWriting(std::uint64_t reserve, const GrowthSource& growth, const SentSink& sent,
                            std::stop_token stop = {});

  private:
    struct Geometry;
    struct SealedPart {
        Bytes sealed;
        std::string record;  // of its bytes, as the state file records it
    };
    class PartRunner;
    class Pipeline;

    Geometry geometry() const;
    // `reuse` is a buffer kept from an earlier part (any size).
    SealedPart readAndSeal(std::uint64_t firstChunk, std::uint64_t endChunk, Bytes reuse = {}) const;
    // Whether the file holds the bytes a part was recorded with.
    bool fileHoldsPart(std::uint64_t firstChunk, std::uint64_t endChunk, const std::string& record) const;
    bool partsStillMatch(const State& state, const Geometry& geometry) const;
    std::pair<std::string, std::string> uploadOnePart(const std::string& uploadId, int part, const Geometry& geometry,
                                                      Pipeline& pipeline, std::stop_token stop) const;
    template <typename Operation>
    auto withRetries(Operation&& operation, std::stop_token stop) const;

    std::uint64_t singlePut(const Geometry& geometry, std::stop_token stop);
    std::uint64_t multipart(const Geometry& geometry, bool resuming, std::stop_token stop);

    std::optional<State> readState() const;
    void writeState(const State& state) const;
    void deleteState() const;
    void abortQuietly(const std::string& key, const std::string& uploadId) const;
    void report(std::uint64_t done, std::uint64_t total) const;

    std::filesystem::path source_;
    ChunkCipher cipher_;
    std::shared_ptr<ObjectStore> store_;
    std::string key_;
    std::filesystem::path stateURL_;
    int chunksPerPart_;
    int maxConcurrentParts_;
    std::shared_ptr<UploadPacer> pacer_;
    Progress progress_;
    std::shared_ptr<Clock> clock_;
    bool released_ = false;
};

}  // namespace tarnu
