/*
 * Runs one transfer and blocks the calling thread until it ends, gathering the answer up to a byte
 * limit. The engine's callbacks fill a shared Collected, whose promise wakes the caller. The limit
 * is tested on the announced length and again on each piece, and the tooLarge flag decides in the
 * end whether the caller gets the answer or ResponseTooLarge.
 */
#include "TarnuCore/Net/BoundedSend.h"

#include <fmt/format.h>

#include <charconv>
#include <future>
#include <memory>
#include <mutex>

#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// The whole text must be digits that fit 64 bits. Anything else counts as no announcement, which
// leaves the bound to the test in onData.
std::optional<std::uint64_t> contentLength(const HTTPHeaders& headers) {
    auto text = headerValue(headers, "Content-Length");
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

ResponseTooLarge::ResponseTooLarge(std::uint64_t limit)
    : std::runtime_error(fmt::format("The answer is larger than {} bytes.", limit)), limit_(limit) {}

HTTPResponse sendBounded(const HTTPSession& session, HTTPRequest request, std::uint64_t limit, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    struct Collected {
        std::mutex mutex;
        std::shared_ptr<HTTPTransfer> transfer;  // guarded by mutex; unset until start returns
        bool tooLarge = false;                   // guarded by mutex
        HTTPResponse response;                   // written by the engine's callbacks only
        std::promise<void> done;
    };
    auto collected = std::make_shared<Collected>();
    auto finished = collected->done.get_future();
    // Cuts the transfer off; its completion then reports the cancellation.
    auto refuse = [weak = std::weak_ptr<Collected>(collected)] {
        auto state = weak.lock();
        if (!state) return;
        std::shared_ptr<HTTPTransfer> transfer;
        {
            std::lock_guard lock(state->mutex);
            state->tooLarge = true;
            // The flag is set and the handle read under one lock. If start has not yet handed over
            // the handle, this finds none, and the caller sees the flag when it stores the handle
            // and cancels there.
            transfer = state->transfer;
        }
        if (transfer) transfer->cancel();
    };
    TransferCallbacks callbacks;
    callbacks.onHeaders = [collected, refuse, limit](const HTTPResponseHead& head) {
        collected->response.status = head.status;
        collected->response.headers = head.headers;
        auto length = contentLength(head.headers);
        if (length && *length > limit) return refuse();
        if (length) collected->response.body.reserve(static_cast<std::size_t>(*length));
    };
    callbacks.onData = [collected, refuse, limit](ByteView data) {
        auto& body = collected->response.body;
        // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a piece of 3 is refused whole.
        if (data.size() > limit - body.size()) return refuse();
        body.insert(body.end(), data.begin(), data.end());
    };
    callbacks.onComplete = [collected](std::exception_ptr error) {
        if (error)
            collected->done.set_exception(error);
        else
            collected->done.set_value();
    };
    auto transfer = session.start(std::move(request), std::move(callbacks));
    bool refused;
    {
        std::lock_guard lock(collected->mutex);
        collected->transfer = transfer;
        refused = collected->tooLarge;
    }
    if (refused) transfer->cancel();
    // If the stop came after the check at the top, this runs the cancel at once, so that request
    // is not lost.
    std::stop_callback onStop(stop, [transfer] { transfer->cancel(); });
    // The transfer may keep its callbacks, and they hold `collected`: the
    // handle is let go once the transfer has ended.
    auto ended = [&] {
        std::lock_guard lock(collected->mutex);
        collected->transfer.reset();
        return collected->tooLarge;
    };
    try {
        finished.get();
    } catch (...) {
        // The refusal's own cancellation arrives here as an error and is replaced; a refusal also
        // takes precedence over a stop or a transport failure.
        if (ended()) throw ResponseTooLarge(limit);
        throw;
    }
    // Also a transfer that completed before the refusal reached it.
    if (ended()) throw ResponseTooLarge(limit);
    // No lock is needed for the response: the future becomes ready in onComplete, after the
    // callbacks that write it.
    return std::move(collected->response);
}

}  // namespace tarnu
