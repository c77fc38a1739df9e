#include "TarnuCore/ObjectStore/RangeAttempt.h"

#include <condition_variable>
#include <utility>

#include "TarnuCore/Net/BodyBuffers.h"

namespace tarnu {

namespace {

// Completes a wait exactly once, whichever event comes first.
template <typename Value>
struct OnceResult {
    std::mutex mutex;
    std::condition_variable signal;
    bool finished = false;
    Value value{};

    void finish(Value result) {
        {
            std::lock_guard guard(mutex);
            if (finished) return;
            finished = true;
            value = std::move(result);
        }
        signal.notify_all();
    }
};

}  // namespace

void RangeAttempt::start(HTTPRequest request, const HTTPSession& session, std::optional<std::uint64_t> keepAtMost) {
    // The callbacks hold the attempt: it lives at least until its transfer ends.
    auto self = shared_from_this();
    TransferCallbacks callbacks;
    callbacks.onHeaders = [self](const HTTPResponseHead& head) { self->headersArrived(head); };
    callbacks.onData = [self](ByteView data) { self->dataArrived(data); };
    callbacks.onMetrics = [self](const TransferMetrics& metrics) { self->metricsArrived(metrics); };
    callbacks.onComplete = [self](std::exception_ptr error) { self->completed(error); };
    bool newPages = false;
    const std::uint8_t* room = nullptr;
    std::size_t roomSize = 0;
    {
        // Hold the lock while starting so the task is stored before any event
        // could be handled (events take the same lock).
        std::lock_guard guard(lock_);
        keepAtMost_ = keepAtMost;
        if (keepAtMost) {
            body_ = bodyBuffer(static_cast<std::size_t>(*keepAtMost), &newPages);
            room = body_.data();
            roomSize = body_.capacity();
            keptData_ = room;
        }
        task_ = session.start(std::move(request), std::move(callbacks));
    }
    // A new buffer's pages are faulted in while the request makes its round
    // trip, ahead of the bytes, rather than before the request goes out.
    if (newPages) faultIn(room, roomSize);
}

void RangeAttempt::headersArrived(const HTTPResponseHead& head) {
    std::vector<Callback> taken;
    {
        std::lock_guard guard(lock_);
        response_ = head;
        taken.swap(onHeaders_);
    }
    for (auto& callback : taken) callback();
}

void RangeAttempt::dataArrived(ByteView data) {
    // Only the loop thread delivering the body writes these counts, overflowed_
    // and, while the transfer runs, body_.
    const std::uint64_t received = received_.load(std::memory_order_relaxed) + data.size();
    if (!keepAtMost_) {
        std::lock_guard guard(lock_);
        append(body_, data);
        received_.store(received, std::memory_order_release);
        return;
    }
    bool wake = false;
    if (overflowed_) {
        received_.store(received, std::memory_order_release);
    } else if (received > *keepAtMost_) {
        {
            std::lock_guard guard(lock_);
            overflowed_ = true;
            received_.store(received, std::memory_order_release);
        }
        wake = true;
    } else {
        // The copy is made without the lock: it is the slowest step of a
        // fetch, and a reader asking for the bytes so far waited behind it,
        // asleep, to be woken again when it ended. The room was made whole
        // at the start, so the bytes never move and the owner's views of
        // those published stay valid. Until the body overflows, the count
        // received is the count kept: it is published after the bytes, so
        // whoever sees it finds them there.
        append(body_, data);
        received_.store(received, std::memory_order_release);
        std::lock_guard guard(lock_);
        wake = received >= wakeAt_;
    }
    if (wake) bodyGrew_.notify_all();
}

ByteView RangeAttempt::waitForBody(std::uint64_t atLeast) {
    std::unique_lock guard(lock_);
    wakeAt_ = atLeast;
    bodyGrew_.wait(guard, [&] { return done_ || overflowed_ || received() >= atLeast; });
    wakeAt_ = UINT64_MAX;
    if (overflowed_) return {};
    return ByteView(keptData_, received());
}

void RangeAttempt::metricsArrived(const TransferMetrics& metrics) {
    std::lock_guard guard(lock_);
    collected_ = metrics;
}

void RangeAttempt::completed(std::exception_ptr error) {
    std::vector<Callback> headers, done;
    {
        std::lock_guard guard(lock_);
        failure_ = error;
        done_.store(true, std::memory_order_release);
        headers.swap(onHeaders_);
        done.swap(onDone_);
    }
    bodyGrew_.notify_all();
    for (auto& callback : headers) callback();
    for (auto& callback : done) callback();
}

void RangeAttempt::waitDone() {
    auto result = std::make_shared<OnceResult<bool>>();
    {
        std::lock_guard guard(lock_);
        if (done_) return;
        onDone_.push_back([result] { result->finish(true); });
    }
    std::unique_lock wait(result->mutex);
    result->signal.wait(wait, [&] { return result->finished; });
}

std::shared_ptr<RangeAttempt> RangeAttempt::firstHeaders(const std::vector<std::shared_ptr<RangeAttempt>>& attempts,
                                                         std::optional<std::chrono::nanoseconds> timeout) {
    using Result = OnceResult<std::shared_ptr<RangeAttempt>>;
    auto result = std::make_shared<Result>();
    for (const auto& attempt : attempts) {
        bool answered;
        {
            std::lock_guard guard(attempt->lock_);
            answered = attempt->response_.has_value() || attempt->done_;
            if (!answered) {
                // Capture the attempt weakly: a losing attempt's list must not
                // keep itself alive through its own callback.
                std::weak_ptr<RangeAttempt> weak = attempt;
                attempt->onHeaders_.push_back([result, weak] {
                    if (auto winner = weak.lock()) result->finish(winner);
                });
            }
        }
        if (answered) result->finish(attempt);
    }
    std::unique_lock wait(result->mutex);
    if (timeout) {
        if (!result->signal.wait_for(wait, *timeout, [&] { return result->finished; })) {
            // The time limit passed first; later answers find the flag set.
            result->finished = true;
            return nullptr;
        }
    } else {
        result->signal.wait(wait, [&] { return result->finished; });
    }
    return result->value;
}

std::shared_ptr<HTTPTransfer> RangeAttempt::task() const {
    std::lock_guard guard(lock_);
    return task_;
}

std::optional<HTTPResponseHead> RangeAttempt::response() const {
    std::lock_guard guard(lock_);
    return response_;
}

Bytes RangeAttempt::body() const {
    std::lock_guard guard(lock_);
    if (overflowed_) return Bytes();
    // While the transfer runs, body_ is the loop's: only what it published
    // is read.
    if (keepAtMost_) return Bytes(keptData_, keptData_ + received());
    return body_;
}

Bytes RangeAttempt::takeBody() {
    std::lock_guard guard(lock_);
    Bytes body = std::exchange(body_, Bytes());
    if (!overflowed_) return body;
    recycleBody(std::move(body));
    return Bytes();
}

std::uint64_t RangeAttempt::received() const { return received_.load(std::memory_order_acquire); }

std::exception_ptr RangeAttempt::failure() const {
    std::lock_guard guard(lock_);
    return failure_;
}

bool RangeAttempt::done() const { return done_.load(std::memory_order_acquire); }

std::optional<TransferMetrics> RangeAttempt::metrics() const {
    std::lock_guard guard(lock_);
    return collected_;
}

}  // namespace tarnu
