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
    // The bytes the staged copy still occupies on the disk: its size less
    // what was released, and for a copy with holes (written past its end,
    // lengthened by a truncation, or released) no more than the file system
    // has allocated for it, so a sparse file counts what it holds.
    std::uint64_t storedBytes() const;
    // The storedBytes of every staged copy of the process together, kept as
    // they change: a bound on any set of them that needs no walk.
    static std::uint64_t allStoredBytes() { return allStored_.load(std::memory_order_relaxed); }
    int fd() const { return fd_; }

  private:
    StagingSource(int fd, std::uint64_t size, std::shared_ptr<Clock> clock);
    void widenReleased(ByteRange range);  // caller holds lock_
    // Once the copy may have holes: measures what is allocated now.
    void measureAllocated();             // caller holds lock_
    std::uint64_t storedLocked() const;  // caller holds lock_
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
    // Whether the copy may have holes, and then the bytes allocated for it
    // when last measured (after each change). A copy written in order has
    // none, and costs no measurement per write.
    bool sparse_ = false;          // guarded by lock_
    std::uint64_t allocated_ = 0;  // guarded by lock_
};

// A staged copy being made for a file that has one already: a file without a
// name in the staging folder (O_TMPFILE), or where the file system makes
// none, a hidden one beside the staged copy's name (`.<name>.new`). It takes
// the staged copy's name only once it is whole, so whatever goes by that name
// (the upload, a release of the copy before, the next start) never meets it
// half made. Not thread-safe.
class UnnamedStagedCopy {
  public:
    // Makes the file for the staged copy at `location`; `fd` stays empty (and
    // errno tells why) when it cannot be made.
    explicit UnnamedStagedCopy(const std::filesystem::path& location);
    // Removes a hidden file not named yet.
    ~UnnamedStagedCopy() { discard(); }
    UnnamedStagedCopy(const UnnamedStagedCopy&) = delete;
    UnnamedStagedCopy& operator=(const UnnamedStagedCopy&) = delete;

    // Gives the file (open as `open`: `fd`, or the descriptor it was handed
    // to) the staged copy's name, in place of the file that has it. The
    // caller makes sure nothing else changes that name meanwhile.
    VolumeResult<> name(int open);
    // The copy is not wanted: a hidden file goes now, an unnamed one with
    // its last descriptor.
    void discard();

    UniqueFd fd;

  private:
    const std::filesystem::path location_;
    std::optional<std::filesystem::path> hidden_;
};

}  // namespace tarnu
