#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "FileSystemExtension/ByteSource.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Platform/UniqueFd.h"

namespace tarnu {

// Bytes held in memory (the demo file).
class InMemorySource final : public ByteSource {
  public:
    explicit InMemorySource(Bytes data) : data(std::move(data)) {}

    std::uint64_t size() const override { return data.size(); }
    // Completes at once on the caller's thread.
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;

    const Bytes data;
};

// A stored file that cannot be reached (no usable key or link): listings and
// attributes show its size, every read fails with EACCES.
class UnavailableSource final : public ByteSource {
  public:
    explicit UnavailableSource(std::uint64_t size) : size_(size) {}

    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;

  private:
    const std::uint64_t size_;
};

// A byte range [start, end).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool empty() const { return end <= start; }
    std::uint64_t length() const { return empty() ? 0 : end - start; }
    bool operator==(const ByteRange&) const = default;
};

// A staged copy in the drive's Staging folder: what programs wrote into the
// volume until the application has uploaded it, and the content of
// local-only files. The descriptor stays open for the source's whole life.
//
// Uploaded parts of a big file can be given back to the disk (`release`);
// reads there wait for the `successor` that serves the file once uploaded.
// Always held by std::shared_ptr: such a waiting read keeps the source alive.
class StagingSource final : public ByteSource, public std::enable_shared_from_this<StagingSource> {
  public:
    // How long a read of released bytes waits for a successor, and how often
    // it looks.
    static constexpr std::chrono::seconds successorWait{120};
    static constexpr std::chrono::milliseconds successorPoll{250};

    // Opens `path` read-write; with `create` a missing file is made with mode
    // 0600 (an existing one keeps its content). Throws std::system_error with
    // the errno of the failed open.
    static std::shared_ptr<StagingSource> open(const std::filesystem::path& path, bool create,
                                               std::shared_ptr<Clock> clock = Clock::system());
    // Takes over `fd`, an empty regular file open read-write (a spare of
    // StagingSpares).
    static std::shared_ptr<StagingSource> adopt(UniqueFd fd, std::shared_ptr<Clock> clock = Clock::system());
    ~StagingSource() override;
    StagingSource(const StagingSource&) = delete;
    StagingSource& operator=(const StagingSource&) = delete;

    std::uint64_t size() const override;
    void read(std::uint64_t offset, std::int64_t length, ReadCompletion completion) override;

    // One positioned write; answers how many bytes went in (possibly fewer)
    // or the errno. The size grows to cover what was written.
    VolumeResult<std::size_t> write(ByteView data, std::uint64_t offset);
    // Sets the file's length; the released range is kept.
    VolumeResult<> truncate(std::uint64_t length);
    // Gives back the disk space of [start, end). False when the file system
    // refuses to punch the hole; the range is then not counted as released.
    bool release(std::uint64_t start, std::uint64_t end);

    std::optional<ByteRange> released() const;
    // Widens the released range to cover `range` without touching the disk
    // (a range released before the program restarted).
    void markReleased(ByteRange range);
    std::shared_ptr<ByteSource> successor() const;
    void setSuccessor(std::shared_ptr<ByteSource> successor);
    // The bytes the staged copy still occupies: size minus what was released.
    std::uint64_t storedBytes() const;
    // The storedBytes of every staged copy of the process together, kept as
    // they change: a bound on any set of them that needs no walk.
    static std::uint64_t allStoredBytes() { return allStored_.load(std::memory_order_relaxed); }
    int fd() const { return fd_; }

  private:
    StagingSource(int fd, std::uint64_t size, std::shared_ptr<Clock> clock);
    void widenReleased(ByteRange range);  // caller holds lock_
    std::uint64_t storedLocked() const;   // caller holds lock_
    // Moves allStoredBytes by the change from `before` to storedLocked().
    void countStored(std::uint64_t before) const;  // caller holds lock_
    static inline std::atomic<std::uint64_t> allStored_{0};
    void waitForSuccessor(std::uint64_t offset, std::int64_t length, ReadCompletion completion);

    const int fd_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex lock_;
    std::uint64_t size_;                     // guarded by lock_
    std::optional<ByteRange> released_;      // guarded by lock_
    std::shared_ptr<ByteSource> successor_;  // guarded by lock_
};

}  // namespace tarnu
