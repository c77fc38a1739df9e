#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "FileSystemExtension/RangeLog.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCrypto/ChunkCipher.h"

namespace tarnu {

// A local file served as it is (the volume icon, configured local files).
// The descriptor stays open for the source's life. Reads complete on the
// caller's thread.
class LocalFileSource final : public ByteSource {
  public:
    // Opens `path` read-only; throws std::system_error with the errno.
    LocalFileSource(const std::filesystem::path& path, std::uint64_t size);

    std::uint64_t size() const override { return size_; }
    // Up to `length` bytes at `offset`, stopping at the configured size and
    // at the file's real end, whichever comes first; empty at or past it.
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;

  private:
    const std::uint64_t size_;
    UniqueFd fd_;
};

// The collector of the per-chunk results of one HTTPRangeSource read: one
// slot per chunk, in chunk order. Safe from any thread.
class ResultBox {
  public:
    explicit ResultBox(std::size_t slots);

    // Stores the result of slot `index`; true when it was the last slot to
    // be filled (each slot is filled once).
    bool set(std::size_t index, ReadResult result);
    // The slots in order; empty ones are nothing.
    std::vector<std::optional<ReadResult>> take();

  private:
    std::mutex lock_;
    std::vector<std::optional<ReadResult>> slots_;  // guarded by lock_
    std::size_t filled_ = 0;                        // guarded by lock_
};

// A self-contained reader of one object at a fixed URL (the configured files
// of the "spike" engine): 4 MiB chunks fetched with ranged GETs, opened with
// a chunk cipher when the object is encrypted, the last 64 kept in memory.
// Concurrent requests for one chunk share its GET, each read asks for the next
// chunk ahead, and opening a file prefetches its head (and a media file's
// tail). Lines go to the range log and never carry the URL.
//
// Safe from any thread. The lock guards the chunk memory and the waiting
// lists only; requests, decryption and completions run outside it. Always
// held by std::shared_ptr (a running GET keeps its source).
class HTTPRangeSource final : public ByteSource, public std::enable_shared_from_this<HTTPRangeSource> {
  public:
    static constexpr std::uint64_t chunkSize = 4194304;  // 4 MiB
    static constexpr int chunkShift = 22;
    static constexpr std::size_t keptChunks = 64;
    static constexpr std::chrono::seconds requestTimeout{60};

    // `cipher`, when given, must have 4 MiB chunks (std::invalid_argument).
    // Without a session it makes its own of 8 connections per host. Make it
    // with std::make_shared.
    HTTPRangeSource(std::string url, std::uint64_t size, std::shared_ptr<RangeLog> log,
                    std::optional<ChunkCipher> cipher, bool prefetch,
                    std::optional<HTTPSession> session = std::nullopt);

    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;
    void opened(std::string_view name) override;

    // A one-byte GET, so a connection is open before the first read; logs its
    // status and time. Returns at once.
    void warmUp();
    // The plaintext of chunk `index`: from memory, by joining the GET under
    // way, or by a new GET. `completion` runs on the caller's thread for a
    // chunk in memory, on a worker thread otherwise.
    void chunk(std::uint64_t index, ReadCompletion completion);

    // The chunks an open of `name` prefetches, ascending.
    std::vector<std::uint64_t> openPrefetchChunks(std::string_view name) const;

  private:
    // Stored bytes [first, last] of chunk `index`.
    std::pair<std::uint64_t, std::uint64_t> storedRange(std::uint64_t index) const;
    void finishChunk(std::uint64_t index, ReadResult result);

    const std::uint64_t size_;
    const std::string url_;
    const std::shared_ptr<RangeLog> log_;
    const HTTPSession session_;
    const std::optional<ChunkCipher> cipher_;
    const bool prefetchEnabled_;

    std::mutex lock_;
    std::map<std::uint64_t, Bytes> cache_;                           // guarded by lock_
    std::list<std::uint64_t> lru_;                                   // guarded by lock_, oldest first
    std::map<std::uint64_t, std::vector<ReadCompletion>> inflight_;  // guarded by lock_
};

}  // namespace tarnu
