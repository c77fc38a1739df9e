/*
 * Downloads one remote file, whole or one range at a time, straight into a file descriptor the
 * caller gives. Each fetch builds a request and an Exchange, whose judge decides from the answer's
 * head whether the body may be written, then calls run, which blocks until the transfer completes.
 * The session's callbacks and the waiting caller share that Exchange under its mutex. The first
 * reason to stop is recorded there and cancels the transfer. Afterwards the fetch looks at that
 * reason, then at the transfer's error, then at the byte count, and turns them into a
 * FetchOutcome.
 */
#include "FileProviderExtension/ContentFetch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include "FileProviderExtension/FPLog.h"
#include "TarnuCore/Platform/Cancellation.h"

namespace tarnu {

namespace {

// Why an exchange was stopped before its end.
enum class Stop { none, refused, changed, tooLong, writeFailed };

// One GET whose body goes to `fd` from `offset`, and whose head is judged by
// `judge` before any byte is written. The callbacks run on the loop thread.
struct Exchange {
    int fd = -1;
    std::int64_t offset = 0;
    // The exact body size that counts as success: onData refuses a chunk that would pass it, and a
    // shorter body fails once the transfer is over.
    std::int64_t expected = 0;
    // Called with mutex held, so it must not lock it again; it returns its verdict and leaves the
    // halting to onHeaders.
    std::function<Stop(int, const HTTPHeaders&)> judge;

    std::mutex mutex;
    std::shared_ptr<HTTPTransfer> transfer;  // guarded by mutex
    Stop stop = Stop::none;                  // guarded by mutex
    int status = -1;                         // guarded by mutex
    HTTPHeaders headers;                     // guarded by mutex
    std::int64_t received = 0;               // guarded by mutex
    int writeError = 0;                      // guarded by mutex
    std::promise<std::exception_ptr> done;

    // Needs mutex held.
    void halt(Stop why) {
        // The first reason wins, so a later one cannot hide what really ended the exchange.
        if (stop != Stop::none) return;
        stop = why;
        // Still null while session.start has not returned; run then does the cancelling itself.
        if (transfer) transfer->cancel();
    }
};

// Blocks the calling thread until onComplete fires, so it must not be called on the loop thread.
// Each callback holds its own shared_ptr, which keeps the Exchange alive as long as the callback
// exists. An Exchange serves one run, since its promise gives out its future and takes its value
// once.
std::exception_ptr run(const HTTPSession& session, HTTPRequest request, const std::shared_ptr<Exchange>& exchange) {
    TransferCallbacks callbacks;
    callbacks.onHeaders = [exchange](const HTTPResponseHead& head) {
        std::lock_guard guard(exchange->mutex);
        exchange->status = head.status;
        exchange->headers = head.headers;
        if (auto verdict = exchange->judge(head.status, head.headers); verdict != Stop::none) exchange->halt(verdict);
    };
    callbacks.onData = [exchange](ByteView data) {
        std::lock_guard guard(exchange->mutex);
        // Chunks that still arrive after a stop are ignored, so a refused answer's body does not
        // reach the file.
        if (exchange->stop != Stop::none) return;
        const auto size = static_cast<std::int64_t>(data.size());
        // A chunk that would pass the end is refused whole. With 4194304 bytes expected and
        // 4190000 received, a chunk of 5000 would make 4195000, so none of it is written.
        if (exchange->received + size > exchange->expected) {
            exchange->halt(Stop::tooLong);
            return;
        }
        std::size_t written = 0;
        while (written < data.size()) {
            // pwrite takes its own position, so fetches sharing one descriptor do not move each
            // other's file offset. It may write less than asked, hence the loop, which goes on
            // from `written`.
            auto n = ::pwrite(exchange->fd, data.data() + written, data.size() - written,
                              static_cast<off_t>(exchange->offset + exchange->received) + static_cast<off_t>(written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of 0 bytes sets no errno and would loop forever if retried, so it is
                // reported as a full disk.
                exchange->writeError = n < 0 ? errno : ENOSPC;
                exchange->halt(Stop::writeFailed);
                return;
            }
            written += static_cast<std::size_t>(n);
        }
        // Counted once the whole chunk is written, because the next chunk's position is computed
        // from it.
        exchange->received += size;
    };
    // Takes no lock, as run's caller waits on the future and not on the mutex.
    callbacks.onComplete = [exchange](std::exception_ptr error) { exchange->done.set_value(error); };
    auto finished = exchange->done.get_future();
    auto transfer = session.start(std::move(request), std::move(callbacks));
    {
        std::lock_guard guard(exchange->mutex);
        exchange->transfer = transfer;
        // The callbacks can run before start returns. A halt at that moment found no transfer to
        // cancel and left just its reason, so the cancel is made up for here.
        if (exchange->stop != Stop::none) transfer->cancel();
    }
    return finished.get();
}

// Needs a non-null pointer, since rethrowing a null one is undefined; both callers test it first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

double elapsed(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

ContentFetcher::ContentFetcher(SpikeConfig config, HTTPSession session)
    : config_(std::move(config)), session_(std::move(session)) {}

FetchOutcome ContentFetcher::fetchPartial(std::int64_t location, std::int64_t length, std::int64_t alignment, int fd,
                                          const std::optional<Validator>& kept) {
    FetchOutcome outcome;
    outcome.window = fetchWindow(location, length, alignment, config_.size);
    // No request is sent here, so status stays -1. With a size of 10000, a read at 12288 ends up
    // in this branch.
    if (!outcome.window) {
        fpLog(fmt::format("partial request loc={} len={} align={} refused: beyond the file's {} bytes", location,
                          length, alignment, config_.size));
        outcome.error = ProviderError::serverUnreachable;
        return outcome;
    }
    const FetchWindow window = *outcome.window;
    fpLog(partialRequestLine(location, length, alignment, window));

    HTTPRequest request;
    request.url = config_.url;
    request.timeout = timeout;
    request.bulk = true;
    setHeader(request.headers, "Range", rangeHeader(window));
    // Asks for the range only if the file is still the kept version; otherwise the server sends
    // the whole file with status 200, which checkRangeHead then judges.
    if (kept) setHeader(request.headers, "If-Range", kept->ifRange());

    auto exchange = std::make_shared<Exchange>();
    exchange->fd = fd;
    exchange->offset = window.start;
    exchange->expected = window.length();
    // window and kept are captured by value because the judge lives in the Exchange, which the
    // callbacks may hold beyond this call.
    exchange->judge = [window, kept](int status, const HTTPHeaders& headers) {
        switch (checkRangeHead(window, status, headers, kept)) {
            case RangeVerdict::accept:
                return Stop::none;
            case RangeVerdict::changed:
                return Stop::changed;
            default:
                return Stop::refused;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    auto error = run(session_, std::move(request), exchange);

    std::lock_guard guard(exchange->mutex);
    outcome.status = exchange->status;
    outcome.validator = validatorOf(exchange->headers);
    const auto badResponse = [&](const std::string& detail) {
        fpLog(fmt::format("GET bad response {}{}", exchange->status, detail));
        outcome.error = ProviderError::serverUnreachable;
        return outcome;
    };
    // Looked at before `error`: cancelling may itself end the transfer with an error, which would
    // otherwise be logged as a transport failure in place of the real reason.
    switch (exchange->stop) {
        case Stop::refused:
            return badResponse("");
        case Stop::tooLong:
            return badResponse(fmt::format(" (body longer than {} bytes)", window.length()));
        case Stop::changed:
            fpLog(fmt::format("GET bad response {}: the file changed, kept ranges dropped", exchange->status));
            outcome.error = ProviderError::contentChanged;
            return outcome;
        case Stop::writeFailed:
            fpLog(fmt::format("write failed: {}", std::strerror(exchange->writeError)));
            outcome.error = ProviderError::writeFailed;
            return outcome;
        case Stop::none:
            break;
    }
    if (error) {
        fpLog("GET failed: " + describe(error));
        outcome.error = ProviderError::transport;
        return outcome;
    }
    // A transfer can end without an error and still be short, so the count has the last word.
    if (exchange->received != window.length())
        return badResponse(fmt::format(" (body {} of {} bytes)", exchange->received, window.length()));
    // Set on success alone; on the failure paths above it stays 0, whatever has already been
    // written to `fd`.
    outcome.received = exchange->received;
    fpLog(fmt::format("GET done {}-{}: {} bytes in {:.0f} ms", window.start, window.end - 1, exchange->received,
                      elapsed(started) * 1000));
    return outcome;
}

FetchOutcome ContentFetcher::fetchWhole(int fd) {
    FetchOutcome outcome;
    // Set before the request so that the caller knows which bytes of `fd` are concerned on failure
    // as well.
    outcome.window = FetchWindow{0, config_.size};
    fpLog(fmt::format("FULL fetchContents requested \u2014 downloading entire {} bytes", config_.size));

    HTTPRequest request;
    request.url = config_.url;
    request.bulk = true;
    auto exchange = std::make_shared<Exchange>();
    exchange->fd = fd;
    exchange->expected = config_.size;
    const auto size = config_.size;
    // Only the file itself: a 404 page or a short answer is not its bytes.
    exchange->judge = [size](int status, const HTTPHeaders& headers) {
        if (status != 200) return Stop::refused;
        // A length that is announced must match as text. Without one, as in a chunked answer, the
        // bytes received decide.
        auto announced = headerValue(headers, "Content-Length");
        if (announced && *announced != std::to_string(size)) return Stop::refused;
        return Stop::none;
    };
    const auto started = std::chrono::steady_clock::now();
    auto error = run(session_, std::move(request), exchange);

    std::lock_guard guard(exchange->mutex);
    outcome.status = exchange->status;
    outcome.validator = validatorOf(exchange->headers);
    std::string failure;
    switch (exchange->stop) {
        case Stop::refused:
            failure = fmt::format("status {}", exchange->status);
            break;
        case Stop::tooLong:
            failure = fmt::format("body longer than {} bytes", size);
            break;
        case Stop::writeFailed:
            failure = std::strerror(exchange->writeError);
            break;
        default:
            if (error)
                failure = describe(error);
            else if (exchange->received != size)
                failure = fmt::format("body {} of {} bytes", exchange->received, size);
    }
    if (!failure.empty()) {
        fpLog("FULL download failed: " + failure);
        // A local write error and a broken transfer keep their own codes. What remains is an
        // answer that was not the file, such as a 404, a body too long or one too short, and
        // becomes noSuchFile.
        outcome.error = exchange->stop == Stop::writeFailed     ? ProviderError::writeFailed
                        : error && exchange->stop == Stop::none ? ProviderError::transport
                                                                : ProviderError::noSuchFile;
        return outcome;
    }
    outcome.received = exchange->received;
    fpLog(fmt::format("FULL download done in {:.0f} s", elapsed(started)));
    return outcome;
}

}  // namespace tarnu
