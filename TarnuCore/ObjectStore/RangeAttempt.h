#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"

namespace tarnu {

// One ranged GET in flight, as the read engine uses it for fetching and
// hedging. It records what the transfer delivers (head, body, failure,
// metrics) and lets any number of waiters wait for the head or the end. It
// judges nothing: the owner reads the recorded status and body afterwards.
//
// Cancelling: the owner calls `task()->cancel()`; the transfer then completes
// with CancellationError in `failure()`, releasing every waiter.
//
// Thread-safe. Every field is guarded by one mutex (the count of bytes
// received and whether the transfer is done are also read without it) that
// is held only for short updates, never while a callback runs or while
// waiting; a body kept up to `keepAtMost` is copied in without it (see body_).
class RangeAttempt : public std::enable_shared_from_this<RangeAttempt> {
  public:
    static std::shared_ptr<RangeAttempt> make() { return std::shared_ptr<RangeAttempt>(new RangeAttempt()); }

    // Starts the request (built by the caller, "Range" included) in the
    // session. Call once; the attempt keeps itself alive until it completes.
    // A body longer than `keepAtMost` is counted but not kept (a store that
    // ignores the range must not make us hold the whole object): `body()` is
    // then empty and `received()` tells the owner what came. Room for that
    // many bytes is made up front, so the body is never copied as it grows.
    void start(HTTPRequest request, const HTTPSession& session, std::optional<std::uint64_t> keepAtMost = std::nullopt);

    // Blocks until the transfer has completed (at once if it has). Never throws.
    void waitDone();

    // For the one owner of an attempt started with `keepAtMost`, while the
    // transfer runs: blocks until at least `atLeast` body bytes are kept or
    // the transfer has completed, and answers the bytes kept so far. The
    // view stays valid until the body is taken: its buffer was made whole up
    // front and never moves. A body that ran past `keepAtMost` answers
    // empty. Never throws.
    ByteView waitForBody(std::uint64_t atLeast);

    // The first attempt, in the given order, that has its head or has
    // completed; waits for one when none has yet. Nothing when `timeout`
    // passes first. Never throws.
    static std::shared_ptr<RangeAttempt> firstHeaders(const std::vector<std::shared_ptr<RangeAttempt>>& attempts,
                                                      std::optional<std::chrono::nanoseconds> timeout);

    // Snapshots of the recorded fields.
    std::shared_ptr<HTTPTransfer> task() const;
    std::optional<HTTPResponseHead> response() const;
    Bytes body() const;
    // Moves the body out (leaving it empty): for the owner once the transfer
    // has completed, without a copy.
    Bytes takeBody();
    // Body bytes delivered, kept or not. This and done() take no lock, so
    // that they may be asked over and over while the transfer runs.
    std::uint64_t received() const;
    std::exception_ptr failure() const;
    bool done() const;
    std::optional<TransferMetrics> metrics() const;

  private:
    RangeAttempt() = default;
    using Callback = std::function<void()>;

    void headersArrived(const HTTPResponseHead& head);
    void dataArrived(ByteView data);
    void metricsArrived(const TransferMetrics& metrics);
    void completed(std::exception_ptr error);

    mutable std::mutex lock_;
    std::shared_ptr<HTTPTransfer> task_;        // guarded by lock_
    std::optional<HTTPResponseHead> response_;  // guarded by lock_
    // Guarded by lock_, except that with keepAtMost_ the loop thread alone
    // appends to it, unlocked, while the transfer runs: others then read only
    // the received_ bytes from keptData_ (while it has not overflowed), and
    // take it once the transfer is done.
    Bytes body_;
    // Read without lock_: a fetch polling for its body looks at these between
    // yields, and taking the lock for that kept the loop thread that delivers
    // the body waiting for it.
    std::atomic<std::uint64_t> received_{0};
    // Set in start() before the transfer begins; never changed after.
    std::optional<std::uint64_t> keepAtMost_;
    const std::uint8_t* keptData_ = nullptr;  // body_'s room, with keepAtMost_
    // The body ran past keepAtMost_: nothing more is kept. Its buffer stays
    // until taken, since the owner may be reading what came before. Written
    // by the loop thread under lock_; it reads it without.
    bool overflowed_ = false;
    std::uint64_t wakeAt_ = UINT64_MAX;  // guarded by lock_
    std::condition_variable bodyGrew_;
    std::exception_ptr failure_;                // guarded by lock_
    std::atomic<bool> done_{false};             // written under lock_, read without it
    std::optional<TransferMetrics> collected_;  // guarded by lock_
    std::vector<Callback> onHeaders_;           // guarded by lock_
    std::vector<Callback> onDone_;              // guarded by lock_
};

}  // namespace tarnu
