/*
 * Makes one blocking call out of a callback-driven HTTP transfer. The callbacks and the caller
 * share a heap state guarded by one lock: headers and data fill in the answer, completion sets a
 * flag and wakes the caller. The caller then reports a stop first, a transport failure second, and
 * otherwise hands the answer over.
 */
#include "Tarnu/Proxies/RangedRead.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

RangedAnswer rangedGet(const HTTPSession& session, const std::string& url, std::uint64_t lower, std::uint64_t upper,
                       std::chrono::seconds timeout, const std::stop_token& stop) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool enough = false;
        std::exception_ptr failure;
        RangedAnswer answer;
        std::uint64_t want = 0;
        std::shared_ptr<HTTPTransfer> transfer;
    };
    auto shared = std::make_shared<Shared>();
    shared->want = upper - lower;
    shared->answer.body.reserve(static_cast<std::size_t>(shared->want));

    HTTPRequest request;
    request.url = url;
    // HTTP ranges include both ends, so [0, 100) becomes bytes=0-99; upper must therefore be above
    // lower.
    request.headers.emplace_back("Range", "bytes=" + std::to_string(lower) + "-" + std::to_string(upper - 1));
    request.timeout = timeout;
    request.bulk = true;

    TransferCallbacks callbacks;
    callbacks.onHeaders = [shared](const HTTPResponseHead& head) {
        std::lock_guard guard(shared->lock);
        shared->answer.status = head.status;
    };
    callbacks.onData = [shared](ByteView data) {
        std::shared_ptr<HTTPTransfer> cut;
        {
            std::lock_guard guard(shared->lock);
            auto& body = shared->answer.body;
            // Keeps only what still fits: with 100 wanted and 90 held, a block of 30 adds 10 to
            // the body, received becomes 120, and the transfer is cut.
            const std::uint64_t room = shared->want - std::min<std::uint64_t>(shared->want, body.size());
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
            body.insert(body.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
            shared->answer.received += data.size();
            if (shared->answer.received > shared->want && !shared->enough) {
                shared->enough = true;
                cut = shared->transfer;
            }
        }
        // Cancelled after the lock above is released, since onComplete takes the same lock.
        if (cut) cut->cancel();
    };
    callbacks.onComplete = [shared](std::exception_ptr error) {
        std::lock_guard guard(shared->lock);
        shared->failure = error;
        shared->finished = true;
        shared->done.notify_all();
    };

    auto transfer = session.start(std::move(request), std::move(callbacks));
    {
        std::lock_guard guard(shared->lock);
        shared->transfer = transfer;
        // Data may have come before start() returned, when the callback had no transfer to cancel
        // yet; the cut is made up for here.
        if (shared->enough && !shared->finished) transfer->cancel();
    }
    std::stop_callback cancel(stop, [&] { transfer->cancel(); });
    std::unique_lock guard(shared->lock);
    shared->done.wait(guard, [&] { return shared->finished; });
    if (stop.stop_requested()) throw CancellationError();
    // A transfer cut because enough had come is an answer, not a failure.
    if (shared->failure && !shared->enough) std::rethrow_exception(shared->failure);
    return std::move(shared->answer);
}

}  // namespace tarnu
