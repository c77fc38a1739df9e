/*
 * Fetches one byte range per call. fetchBody picks a single or a hedged attempt, renews a refused
 * link once, checks status and length, and paces the result. An attempt gets its link from
 * signedURL, runs one or two transfers, follows the body through followBody, then records the
 * timing and settles the pool's count before a transfer's failure is rethrown. lock_ guards the
 * timings, the hedge delay and the hedge counts, and is not held while a transfer runs. The link
 * provider and the session live in Shared, so that a detached warm-up can use them after the
 * fetcher is gone.
 */
#include "TarnuCore/Reader/HTTPRangeFetcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "TarnuCore/ObjectStore/RangeAttempt.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ContinuousClock.h"

namespace tarnu {

namespace {

constexpr auto requestTimeout = std::chrono::seconds(60);
// How long an urgent request may go without a response head before its duplicate is sent, until
// setHedgeAfter changes it.
constexpr auto defaultHedgeAfter = std::chrono::milliseconds(150);
constexpr int ownSessionConnectionsPerHost = 8;

// `range` is half open: lower 0 and upper 1024 become bytes=0-1023. An empty range has no such
// form, which is why fetchBody turns it away first.
HTTPRequest rangeRequest(const std::string& url, ByteRange range) {
    HTTPRequest request;
    request.url = url;
    // The last byte is inclusive.
    request.headers = {{"Range", fmt::format("bytes={}-{}", range.lower, range.upper - 1)}};
    request.timeout = requestTimeout;
    request.bulk = true;
    return request;
}

// Gives -1 when there is no head or no positive status, a value that matches neither 206 nor a
// refusal.
int statusOf(const RangeAttempt& attempt) {
    auto head = attempt.response();
    return head && head->status > 0 ? head->status : -1;
}

bool refused(int status) { return status == 401 || status == 403; }

FetchTiming timingOf(const std::optional<TransferMetrics>& metrics, double signMs) {
    if (metrics) return FetchTiming::fromMetrics(*metrics, signMs);
    FetchTiming signOnly;
    signOnly.signMs = signMs;
    return signOnly;
}

void cancelTransfer(const RangeAttempt& attempt) {
    if (auto task = attempt.task()) task->cancel();
}

// Whether the transfer has `atLeast` body bytes, or has ended, within the
// poll window; it is looked at between yields of the processor meanwhile.
bool pollForBody(const RangeAttempt& attempt, std::uint64_t atLeast) {
    const auto until = std::chrono::steady_clock::now() + HTTPRangeFetcher::pollWindow;
    // An ended transfer satisfies any `atLeast`, so UINT64_MAX waits for the end alone. A true
    // result therefore does not prove that the bytes are there.
    while (!attempt.done() && attempt.received() < atLeast) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Tells `progress` of the body while a 206 answer of `length` bytes arrives,
// the whole of it too once it is in, and returns once the transfer has
// ended; what came after the last step is left to the caller, who has the
// whole body then. `poll` for a fetch a read waits for (see pollStep).
void followBody(RangeAttempt& attempt, std::uint64_t length, const ChunkFetcher::Progress& progress, bool poll) {
    if (progress) {
        // The head has to be in before any byte is told: the body of an error answer is not the
        // range asked for and must not reach `progress`.
        RangeAttempt::firstHeaders({attempt.shared_from_this()}, std::nullopt);
        if (statusOf(attempt) == 206) {
            std::uint64_t told = 0;
            for (;;) {
                // Never past the body's end: its last bytes are worked on as
                // soon as they are in, while the loop still ends the transfer.
                std::uint64_t wanted = std::min(length, told + HTTPRangeFetcher::progressStep);
                if (poll) {
                    wanted = std::min(length, told + HTTPRangeFetcher::pollStep);
                    // One missed window turns polling off for the rest of the body, the final look
                    // for the end included. The wait below still uses the small step this once.
                    poll = pollForBody(attempt, wanted);
                }
                ByteView kept = attempt.waitForBody(wanted);
                // With a length of 300 KiB and no polling, the steps wait for 256 KiB and then 300
                // KiB. After that `wanted` equals `told`, nothing new can come, and the loop ends.
                if (attempt.done() || kept.size() <= told) break;
                // `kept` is the body from its first byte, not just the new part, so `told` is a
                // total and not a step size.
                progress(kept);
                told = kept.size();
            }
        }
    }
    // The end comes a few microseconds after the last byte: looked for
    // rather than slept on, as the bytes were.
    if (poll) pollForBody(attempt, UINT64_MAX);
    // Both attempt methods read the metrics, the failure and the body right after this, so the
    // transfer must have ended on every path.
    attempt.waitDone();
}

}  // namespace

// Each of these factories fills the fields its code has a use for and leaves the other numbers at
// 0.
HTTPRangeFetcher::FetchError HTTPRangeFetcher::FetchError::badStatus(std::int64_t status) {
    return FetchError(Code::badStatus, fmt::format("HTTP {} (expected 206)", status), status, 0, 0);
}

HTTPRangeFetcher::FetchError HTTPRangeFetcher::FetchError::shortBody(std::int64_t expected, std::int64_t got) {
    return FetchError(Code::shortBody, fmt::format("range body {} bytes, expected {}", got, expected), 0, expected,
                      got);
}

HTTPRangeFetcher::FetchError HTTPRangeFetcher::FetchError::noURL() {
    return FetchError(Code::noURL, "no URL to fetch from (R2 keys missing?)", 0, 0, 0);
}

HTTPRangeFetcher::HTTPRangeFetcher(std::optional<HTTPSession> session, std::shared_ptr<ConnectionPool> pool,
                                   URLProvider urlFor)
    : shared_(std::make_shared<Shared>()),
      pool_(std::move(pool)),
      lineLimit_(LineLimit::shared()),
      hedgeAfter_(defaultHedgeAfter) {
    shared_->urlFor = std::move(urlFor);
    shared_->session =
        session ? *session
                : HTTPSession(HTTPSessionConfiguration{.maxConnectionsPerHost = ownSessionConnectionsPerHost});
}

// Renewing hands back the same link, so a refused one is asked for a second time and then reported
// as a bad status.
HTTPRangeFetcher::HTTPRangeFetcher(std::string url, std::optional<HTTPSession> session,
                                   std::shared_ptr<ConnectionPool> pool)
    : HTTPRangeFetcher(std::move(session), std::move(pool),
                       [url = std::move(url)](bool, std::stop_token) -> std::optional<std::string> { return url; }) {}

HTTPRangeFetcher::~HTTPRangeFetcher() = default;

std::optional<std::chrono::milliseconds> HTTPRangeFetcher::hedgeAfter() const {
    std::lock_guard guard(lock_);
    return hedgeAfter_;
}

void HTTPRangeFetcher::setHedgeAfter(std::optional<std::chrono::milliseconds> delay) {
    std::lock_guard guard(lock_);
    hedgeAfter_ = delay;
}

HTTPRangeFetcher::HedgeCounts HTTPRangeFetcher::hedgeCounts() const {
    std::lock_guard guard(lock_);
    return hedges_;
}

Bytes HTTPRangeFetcher::fetchBody(ByteRange range, bool urgent, bool poll, std::stop_token stop,
                                  const Progress& progress) {
    if (range.upper <= range.lower) throw std::logic_error("HTTPRangeFetcher: an empty range cannot be fetched");
    // Taken before the link is signed, so the time the fetch itself took counts towards its
    // booking on the line.
    Instant since = ContinuousClock::now();
    auto delay = hedgeAfter();
    // The delay is read once, so a setHedgeAfter call during the fetch takes effect with the next
    // one.
    Answer answer = urgent && delay ? hedgedAttempt(range, *delay, poll, stop, progress)
                                    : singleAttempt(range, false, poll, stop, progress);
    // The retry is not hedged, even for an urgent fetch. If the renewed link is refused too, the
    // check below reports that status.
    if (refused(answer.status)) answer = singleAttempt(range, true, poll, stop, progress);
    if (answer.status != 206) throw FetchError::badStatus(answer.status);
    std::uint64_t expected = range.count();
    // `received` counts what the store sent and `body` what was kept. Checking both catches an
    // overlong answer whose surplus was cut off as well as a short one.
    if (answer.received != expected || answer.body.size() != expected)
        throw FetchError::shortBody(static_cast<std::int64_t>(expected), static_cast<std::int64_t>(answer.received));
    // Reached after a good answer alone, so failed fetches book no time. A stop during this wait
    // ends the wait but still returns the body.
    lineLimit_.pace(answer.body.size(), since, stop);
    return std::move(answer.body);
}

// signMs covers the provider call alone. A missing provider and a provider without a link both end
// in noURL, before any request is counted in the pool.
std::pair<std::string, double> HTTPRangeFetcher::signedURL(bool renew, std::stop_token stop) {
    Instant start = ContinuousClock::now();
    auto url = shared_->urlFor ? shared_->urlFor(renew, std::move(stop)) : std::nullopt;
    if (!url) throw FetchError::noURL();
    double signMs = std::chrono::duration<double, std::milli>(ContinuousClock::now() - start).count();
    return {std::move(*url), signMs};
}

HTTPRangeFetcher::Answer HTTPRangeFetcher::singleAttempt(ByteRange range, bool renew, bool poll, std::stop_token stop,
                                                         const Progress& progress) {
    auto [url, signMs] = signedURL(renew, stop);
    if (pool_) pool_->noteURL(url);
    HTTPRequest request = rangeRequest(url, range);
    bool warm = pool_ ? pool_->beginRequest() : false;

    auto attempt = RangeAttempt::make();
    attempt->start(std::move(request), shared_->session, range.count());
    {
        // Registered after start, as cancelTransfer does nothing without a task. If a stop was
        // already requested, the callback runs right here. Leaving the block unregisters it, so a
        // later stop cannot touch the ended transfer.
        std::stop_callback onStop(stop, [attempt] { cancelTransfer(*attempt); });
        followBody(*attempt, range.count(), progress, poll);
    }

    FetchTiming timing = timingOf(attempt->metrics(), signMs);
    record(range, timing);
    if (auto failure = attempt->failure()) {
        endRequest(warm, timing, false);
        // A cancelled transfer takes its connection with it; open another for
        // the next read. Scrubbing cancels fetch after fetch, so one warm-up at
        // a time is enough.
        if (!pool_ && stop.stop_requested()) warmUpInBackground();
        std::rethrow_exception(failure);
    }
    // Any completed answer counts as kept, a 403 included; just a failed transfer is handed back
    // as not kept.
    endRequest(warm, timing, true);
    int status = statusOf(*attempt);
    // Takes back the link given to the pool by noteURL above, as the store no longer accepts it.
    if (refused(status) && pool_) pool_->forgetURL(url);
    return {attempt->takeBody(), status, attempt->received()};
}

HTTPRangeFetcher::Answer HTTPRangeFetcher::hedgedAttempt(ByteRange range, std::chrono::milliseconds delay, bool poll,
                                                         std::stop_token stop, const Progress& progress) {
    auto [url, signMs] = signedURL(false, stop);
    if (pool_) pool_->noteURL(url);
    HTTPRequest request = rangeRequest(url, range);

    // Pairs a transfer with the flag beginRequest returned for it, which must go back to the pool
    // with that same transfer's endRequest.
    struct Started {
        std::shared_ptr<RangeAttempt> attempt;
        bool warm = false;
    };
    std::vector<Started> attempts;
    // Both requests share one link and one signing time, so a hedge does not wait for the link
    // provider again.
    auto launch = [&] {
        bool warm = pool_ ? pool_->beginRequest() : false;
        auto attempt = RangeAttempt::make();
        attempt->start(request, shared_->session, range.count());
        attempts.push_back({attempt, warm});
        return attempt;
    };

    auto first = launch();
    std::shared_ptr<RangeAttempt> winner;
    {
        // Only the first request is tied to the caller: once a hedge is out,
        // the race ends with whichever answers or finishes first.
        std::stop_callback onStop(stop, [first] { cancelTransfer(*first); });
        // Comes back empty when the delay passes without a head; that alone sends the second
        // request.
        winner = RangeAttempt::firstHeaders({first}, delay);
        if (!winner) {
            auto second = launch();
            {
                std::lock_guard guard(lock_);
                ++hedges_.sent;
            }
            winner = RangeAttempt::firstHeaders({first, second}, std::nullopt);
            // Neither transfer produced a head. Settling on the first gives the code below one
            // transfer whose failure it can report.
            if (!winner) winner = first;
            // The loser is cancelled before the winner's body is followed, so the two do not go on
            // sharing the line.
            cancelTransfer(winner == first ? *second : *first);
            if (winner == second) {
                std::lock_guard guard(lock_);
                ++hedges_.won;
            }
        }
    }
    followBody(*winner, range.count(), progress, poll);
    // The loser is waited for too: its metrics are read below, and its place in the pool must not
    // be given back while it still runs.
    for (const auto& started : attempts) started.attempt->waitDone();

    Bytes body = winner->takeBody();
    int status = statusOf(*winner);
    std::exception_ptr failure = winner->failure();

    for (const auto& started : attempts) {
        std::optional<FetchTiming> own;
        if (auto metrics = started.attempt->metrics()) own = FetchTiming::fromMetrics(*metrics, signMs);
        // The loser is handed back as not kept, and so is a winner that failed. Each begun request
        // is ended once, with its own metrics or none.
        endRequest(started.warm, own, started.attempt == winner && !failure);
    }
    FetchTiming timing = timingOf(winner->metrics(), signMs);
    // Marks that a second request went out, whichever of the two won.
    timing.hedged = attempts.size() == 2;
    record(range, timing);

    if (failure) std::rethrow_exception(failure);
    if (refused(status) && pool_) pool_->forgetURL(url);
    return {std::move(body), status, winner->received()};
}

void HTTPRangeFetcher::endRequest(bool warm, const std::optional<FetchTiming>& timing, bool kept) {
    if (!pool_) return;
    pool_->endRequest(warm, timing, kept);
    // A transfer that was cut off may have lost its connection, so the pool is asked to have an
    // idle one ready for the next read.
    if (!kept) pool_->ensureIdle("cancel");
}

void HTTPRangeFetcher::record(ByteRange range, const FetchTiming& timing) {
    std::lock_guard guard(lock_);
    // Makes room before adding: with 64 entries, 64 - 64 + 1 = 1 is erased from the front, and the
    // new one makes 64 again.
    if (timings_.size() >= keptTimings)
        timings_.erase(timings_.begin(),
                       timings_.begin() + static_cast<std::ptrdiff_t>(timings_.size() - keptTimings + 1));
    timings_.emplace_back(range, timing);
}

std::optional<FetchTiming> HTTPRangeFetcher::takeTiming(ByteRange range) {
    std::lock_guard guard(lock_);
    for (auto entry = timings_.rbegin(); entry != timings_.rend(); ++entry) {
        if (entry->first == range) {
            FetchTiming timing = entry->second;
            // A reverse iterator's base() points one element past the one it names, so it is
            // advanced first to erase the matching entry itself. The erase invalidates `entry`,
            // hence the return right after.
            timings_.erase(std::next(entry).base());
            return timing;
        }
    }
    return std::nullopt;
}

void HTTPRangeFetcher::warmUp() {
    if (pool_) {
        pool_->ensureIdle("open");
        return;
    }
    sendWarmUp(*shared_);
}

// Static and given Shared alone, because the detached thread has no fetcher it could rely on.
void HTTPRangeFetcher::sendWarmUp(Shared& shared) {
    try {
        // The empty stop token can never be triggered, so a cancelled read does not stop the
        // warm-up it caused.
        auto url = shared.urlFor ? shared.urlFor(false, {}) : std::nullopt;
        if (!url) return;
        HTTPRequest request;
        request.url = *url;
        request.headers = {{"Range", "bytes=0-0"}};
        request.timeout = requestTimeout;
        // On the loops the fetches run on: each loop keeps its own connections.
        request.bulk = true;
        shared.session.send(std::move(request));
    } catch (...) {
        // Only a connection was wanted; the answer does not matter.
    }
}

void HTTPRangeFetcher::warmUpInBackground() {
    {
        // Testing and setting the flag under one lock lets just one of several cancelled fetches
        // start a thread.
        std::lock_guard guard(shared_->lock);
        if (shared_->warmingUp) return;
        shared_->warmingUp = true;
    }
    auto shared = shared_;
    try {
        // Detached, holding only what it needs: the fetcher may be gone first.
        std::thread([shared] {
            // sendWarmUp swallows every exception. One that escaped would end the process, as this
            // is the top of a thread.
            sendWarmUp(*shared);
            std::lock_guard guard(shared->lock);
            shared->warmingUp = false;
        }).detach();
    } catch (const std::system_error&) {
        // The thread could not be started, so nobody else will clear the flag; left set, it would
        // block every later warm-up.
        std::lock_guard guard(shared_->lock);
        shared_->warmingUp = false;
    }
}

}  // namespace tarnu
