#pragma once

// The independent tasks that fetch runs of chunks for an object reader. A
// fetch belongs to no read: it starts when a read (or a prefetcher) finds a
// chunk neither cached nor in flight, any number of reads wait for its
// result, and a read that stops waiting does not stop it. What the task's
// body does is the reader's `runFetch` (ChunkFetchTask.cpp); here are the
// shared result it leaves and the pool of threads it runs on (or the thread
// of the read that started it, when that read cannot stop waiting).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "TarnuCore/Reader/ChunkPlaintext.h"

namespace tarnu {

// One chunk's outcome: its plaintext, shared by every read that wants it, or
// the error that chunk failed with.
using ChunkOutcome = std::variant<PlaintextRef, std::exception_ptr>;
using FetchResult = std::map<std::uint64_t, ChunkOutcome>;

// The result of one fetch task, set once and waited for by any number of
// threads. Safe from any thread.
class FetchTask {
  public:
    // Blocks until the task has ended and answers its result, or rethrows
    // what the task threw. A stop request ends the wait with
    // CancellationError; the task itself goes on.
    std::shared_ptr<const FetchResult> value(std::stop_token stop = {}) const;
    // Blocks until one chunk's outcome is known, handed over early or in the
    // result; nothing when the result lacks the chunk. Rethrows what the task
    // threw unless the chunk was handed over before; a stop request ends the
    // wait with CancellationError.
    std::optional<ChunkOutcome> chunk(std::uint64_t index, std::stop_token stop = {}) const;

    // Hands one chunk's outcome to those waiting for that chunk before the
    // task ends, so that a read of the first chunk of a run does not wait for
    // the rest to be opened and cached.
    void publish(std::uint64_t index, ChunkOutcome outcome);
    void complete(FetchResult result);
    void fail(std::exception_ptr error);
    bool isDone() const;
    // Whether the task ends within `timeout`.
    bool waitFor(std::chrono::nanoseconds timeout) const;

    // Cancels the task: it ends with CancellationError unless its transfer
    // already ran. Waiting for it never does this.
    void cancel() { stop_.request_stop(); }
    std::stop_token stopToken() const { return stop_.get_token(); }

  private:
    std::stop_source stop_;
    mutable std::mutex lock_;
    mutable std::condition_variable_any done_;
    std::shared_ptr<const FetchResult> result_;  // guarded by lock_
    FetchResult early_;                          // guarded by lock_
    std::exception_ptr error_;                   // guarded by lock_
    bool finished_ = false;                      // guarded by lock_
};

// The stored runs that fetch tasks hold only to write them to the chunk
// cache once their plaintexts are handed over, bounded for the whole process.
// Every fetched run is written (a read fills the cache with all it fetched);
// the bound is kept upstream instead: while the runs being written reach the
// limit, fetches nobody waits for (read-ahead, prefetch, fill) wait for room
// before they send their request, so a disk slower than the line
// slows those fetches rather than piling their runs up in memory. Demand
// fetches never wait, so no read waits for the disk. One run larger than the
// whole limit makes the others wait until it is written. Safe from any
// thread.
class CacheWriteBacklog {
  public:
    static constexpr std::uint64_t defaultLimit = 64ull << 20;

    explicit CacheWriteBacklog(std::uint64_t limit) : limit_(limit) {}
    static CacheWriteBacklog& shared();

    // Bytes counted as held until it goes.
    class Room {
      public:
        Room(Room&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_) {}
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        Room& operator=(Room&&) = delete;
        ~Room();

      private:
        friend class CacheWriteBacklog;
        Room(CacheWriteBacklog* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
        CacheWriteBacklog* owner_;
        std::uint64_t bytes_;
    };

    // Counts `bytes` as held, full or not: the run is in memory already.
    Room take(std::uint64_t bytes);
    // Blocks while the backlog is full. Answers true once there is room, and
    // false when `hurry` was asked to stop first (a read came to wait for the
    // fetch); throws CancellationError when `stop` was.
    bool waitForRoom(std::stop_token stop, std::stop_token hurry = {});
    bool full() const;
    std::uint64_t held() const;

  private:
    const std::uint64_t limit_;
    mutable std::mutex lock_;
    std::condition_variable_any roomMade_;
    std::uint64_t held_ = 0;  // guarded by lock_
};

// Worker threads for fetch tasks. A task may block for a long time waiting
// for its slot in the reader's limiter, so the pool never makes a task wait
// for a thread: it starts a new one whenever none is idle, and keeps idle
// threads for later tasks. Its size is therefore the peak number of tasks
// alive at once, which the readers' limits and read-ahead windows bound.
// A pool of its own joins its threads when it goes, after the jobs already
// given have run. The shared one is never destroyed: a job still waiting on
// the network at exit would hold the exit for as long, and the process's end
// stops its threads (a cache write is staged and renamed, so a cut one leaves
// nothing half-written).
class FetchTaskPool {
  public:
    FetchTaskPool() = default;
    ~FetchTaskPool();
    FetchTaskPool(const FetchTaskPool&) = delete;
    FetchTaskPool& operator=(const FetchTaskPool&) = delete;

    static FetchTaskPool& shared();

    // Runs the job on a pool thread. The job must not throw. Throws
    // std::system_error when no thread can be made.
    void start(std::function<void()> job);

  private:
    void work();

    std::mutex lock_;
    std::condition_variable wake_;
    // All guarded by lock_.
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace tarnu
