#pragma once

// Admission of one object reader's chunk fetches. Before a ranged fetch goes
// to the network it takes a ticket in one of five priority lanes and waits
// for a slot; when the fetch ends it releases the slot. The limiter admits by
// strict lane priority, under a total cap, a lower cap that keeps slots free
// for interactive and demand fetches, per-lane caps that follow the measured
// line, and the promotion of demand fetches that waited too long. Tickets
// may name the stream they serve: a stream that holds no slot is admitted
// one before another stream's bulk fetches queue it out (see grant()).
//
// Lock order: the reader's lock, then the limiter's, then the line-speed
// estimate's (the slot functions take it). The limiter never takes the
// reader's lock, and resumes waiters only after releasing its own.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Reader/ChunkFetchTask.h"
#include "TarnuCore/Reader/ReaderTypes.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

class FetchLimiter {
  public:
    // A smaller value is a higher priority.
    enum class Lane : int { interactive = 0, playback = 1, demand = 2, readAhead = 3, speculative = 4 };
    static constexpr int laneCount = 5;
    static std::optional<Lane> laneFromRaw(int raw);

    // The one-shot wake-up of the thread waiting on a ticket.
    class Resumption {
      public:
        void resume(bool granted);
        // Blocks until resumed; answers whether the ticket was granted.
        bool wait();

      private:
        std::mutex lock_;
        std::condition_variable resumed_;
        std::optional<bool> granted_;  // guarded by lock_
    };

    // One fetch's place in the limiter, compared by identity. Every field but
    // `queuedAt` is guarded by the limiter's lock: read them through the
    // limiter, or in tests once nothing else runs.
    struct Ticket {
        enum class Status { queued, granted, abandoned };

        Status status = Status::queued;
        Lane lane = Lane::demand;
        // The lane its slot is counted under, from its grant to its release.
        std::optional<Lane> heldLane;
        std::shared_ptr<Resumption> continuation;
        Instant queuedAt;
        bool ages = false;
        // The reader's stream the fetch serves, if any.
        std::optional<int> stream;
        // Admitted only while no other serial ticket of its stream holds a
        // slot: a player's read-ahead crosses the line one run at a time,
        // nearest first, each admitted as the one before has moved its bytes.
        bool serial = false;
        // A serial ticket of a player that starts: while one waits or holds a
        // slot, the serial tickets of every other stream wait.
        bool starting = false;
    };
    using TicketRef = std::shared_ptr<Ticket>;

    struct Settings {
        int limit = 1;
        int lowLimit = 1;
        // Slots the line can use well for bulk fetches; nothing means `limit`.
        std::function<int()> readAheadSlots;
        // Slot cap of the playback lane; nothing means the bulk cap.
        std::function<int()> playbackSlots;
        // Nothing: demand tickets never age.
        std::optional<std::chrono::milliseconds> demandAging;
        std::function<Instant()> now = [] { return ContinuousClock::now(); };
    };

    explicit FetchLimiter(Settings settings);

    // Queues a ticket and runs the grant pass; the ticket may come back
    // already granted.
    enum class Order { any, serial, starting };
    TicketRef enqueue(Lane lane, bool ages, std::optional<int> stream = std::nullopt, Order order = Order::any);
    // Returns once the ticket is granted. Throws CancellationError when it is
    // or becomes abandoned; a stop request abandons a ticket still queued
    // (a granted one is kept: its fetch releases it).
    void wait(const TicketRef& ticket, std::stop_token stop = {});
    // Once per granted ticket, when its fetch has ended whatever the outcome.
    void release(const TicketRef& ticket);
    // Withdraws a ticket still queued (its waiter throws CancellationError)
    // and answers whether it was; a granted or abandoned one is left alone.
    bool cancel(const TicketRef& ticket);
    // The same for several tickets under one hold of the lock and one grant
    // pass, so that withdrawing the first cannot admit the next.
    std::vector<bool> cancel(const std::vector<TicketRef>& tickets);
    // A request joins a fetch whose ticket may still be queued: a better lane
    // replaces the ticket's, and `ages` marks it for aging. A granted or
    // abandoned ticket is not changed.
    void promote(const TicketRef& ticket, Lane lane, bool ages);

    // Diagnostics and tests.
    int active() const;
    int activeIn(Lane lane) const;
    std::size_t queued() const;
    int peak() const;
    int aged() const;
    Ticket::Status status(const TicketRef& ticket) const;
    // Whether the ticket waits or holds a slot: its fetch has not yet moved
    // all its bytes.
    bool onTheLine(const TicketRef& ticket) const;
    Lane lane(const TicketRef& ticket) const;
    int limit() const { return limit_; }
    int lowLimit() const { return lowLimit_; }

  private:
    using Waiters = std::vector<std::shared_ptr<Resumption>>;

    // With lock_ held.
    std::pair<bool, std::shared_ptr<Resumption>> abandon(const TicketRef& ticket);
    Waiters grant();
    void admit(std::size_t position, Waiters& waiters);
    int& running(Lane lane) { return activeIn_[static_cast<int>(lane)]; }
    bool busy(Lane lane) const;
    bool admitFirst(Lane lane, Waiters& waiters);
    bool waitsForItsStream(const Ticket& ticket) const;
    void admitStreamsHoldingNothing(Waiters& waiters);

    static void resumeAll(const Waiters& waiters);

    const int limit_;
    const int lowLimit_;
    const std::function<int()> readAheadSlots_;
    const std::function<int()> playbackSlots_;
    const std::optional<std::chrono::milliseconds> demandAging_;
    const std::function<Instant()> now_;

    mutable std::mutex lock_;
    // All guarded by lock_.
    int active_ = 0;
    std::array<int, laneCount> activeIn_{};
    std::deque<TicketRef> queue_;
    // Granted tickets not yet released, per stream that has any.
    std::map<int, int> heldByStream_;
    // Streams with a serial ticket holding a slot, and with a starting one.
    std::set<int> serialHeld_;
    std::map<int, int> startingHeld_;
    int peak_ = 0;
    int aged_ = 0;
};

// What a fetch is for. A prefetch stores its chunks under its class; demand
// and read-ahead fetches store them as normal.
struct FetchKind {
    enum class Case { prefetch, demand, readAhead };
    Case kind = Case::demand;
    CacheClass cacheClass = CacheClass::normal;  // only for prefetch

    static FetchKind prefetch(CacheClass cacheClass) { return {Case::prefetch, cacheClass}; }
    static FetchKind demand() { return {Case::demand, CacheClass::normal}; }
    static FetchKind readAhead() { return {Case::readAhead, CacheClass::normal}; }

    bool operator==(const FetchKind& other) const {
        return kind == other.kind && (kind != Case::prefetch || cacheClass == other.cacheClass);
    }
};

// One in-flight fetch of a run of consecutive chunks inside a reader,
// compared by identity. `chunks`, `kind`, `streamID` and `ticket` are fixed
// when it is made; the rest is guarded by the reader's lock.
struct FetchHandle {
    FetchHandle(ChunkIndexRange chunks, FetchKind kind, std::optional<int> streamID, FetchLimiter::TicketRef ticket)
        : chunks(chunks), kind(kind), streamID(streamID), ticket(std::move(ticket)) {}

    const ChunkIndexRange chunks;
    const FetchKind kind;
    // The stream the fetch serves: its read-ahead, or its reads.
    const std::optional<int> streamID;
    const FetchLimiter::TicketRef ticket;

    std::shared_ptr<FetchTask> task;
    // A request other than read-ahead made or joined it: its transfer is
    // urgent and read-ahead cancellation leaves it alone.
    bool hasDemand = false;
    // A request other than the one that made it joined it.
    bool joined = false;
    // Asked to stop when a request other than read-ahead joins: a fetch
    // waiting for room in the cache's write backlog then goes at once.
    std::stop_source hurry;
    // Dropped while its ticket was still queued, or called off.
    bool cancelled = false;
    bool finished = false;
    // Set by a read of a small part of the fetch's one chunk that runs the
    // fetch on its own thread, before it runs it: where the part starts in
    // the chunk's plaintext, and its length. The fetch then answers it in
    // `partAnswer` from the chunk's checked tag and the part alone, and
    // decrypts the rest of the chunk once the read has its answer. Touched
    // by that thread alone.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> part;
    std::optional<Bytes> partAnswer;
};

}  // namespace tarnu
