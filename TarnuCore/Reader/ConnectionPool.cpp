#include "TarnuCore/Reader/ConnectionPool.h"

#include <chrono>
#include <system_error>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/ErrorText.h"

namespace tarnu {

namespace {

// A remembered link serves probes this long; a presigned link may not live
// much longer.
constexpr double rememberedURLSeconds = 600;
constexpr auto probeTimeout = std::chrono::seconds(20);

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::make(HTTPSession session, Config config, std::shared_ptr<Clock> clock,
                                                     Log log, ProbeURL probeURL) {
    return std::shared_ptr<ConnectionPool>(
        new ConnectionPool(std::move(session), config, std::move(clock), std::move(log), std::move(probeURL)));
}

ConnectionPool::ConnectionPool(HTTPSession session, Config config, std::shared_ptr<Clock> clock, Log log,
                               ProbeURL probeURL)
    : session_(std::move(session)),
      config_(config),
      clock_(std::move(clock)),
      log_(std::move(log)),
      probeURL_(std::move(probeURL)),
      model_(config.minIdle, config.minPool, config.maxConnections, config.idleTimeout, config.refreshInterval,
             config.quietAfter) {}

ConnectionPool::~ConnectionPool() {
    // The refresh loop may itself have held the last reference; it cannot
    // join itself, and it ends at its next check of the stop request.
    if (loop_.joinable() && loop_.get_id() == std::this_thread::get_id()) {
        loop_.request_stop();
        loop_.detach();
    }
}

double ConnectionPool::now() const { return std::chrono::duration<double>(clock_->now().time_since_epoch()).count(); }

void ConnectionPool::start() {
    ensureIdle("mount");
    std::weak_ptr<ConnectionPool> weak = weak_from_this();
    auto clock = clock_;
    auto tick =
        std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(config_.tickInterval));
    loop_ = std::jthread([weak, clock, tick](std::stop_token stop) {
        while (!stop.stop_requested()) {
            try {
                clock->sleepFor(tick, stop);
            } catch (const CancellationError&) {
                return;
            }
            auto pool = weak.lock();
            if (!pool) return;
            int count;
            {
                std::lock_guard guard(pool->lock_);
                count = pool->model_.refreshProbes(pool->now());
            }
            if (count > 0) pool->probe(count, "refresh", stop);
        }
    });
}

void ConnectionPool::stop() {
    if (!loop_.joinable()) return;
    loop_.request_stop();
    loop_.join();
    loop_ = std::jthread();
}

void ConnectionPool::waitForWarming() const {
    std::unique_lock guard(lock_);
    warmingEnded_.wait(guard, [this] { return !warming_; });
}

void ConnectionPool::ensureIdle(const std::string& reason) {
    {
        std::lock_guard guard(lock_);
        if (warming_) {
            again_ = true;
            return;
        }
        // Asked before every demand request: most find enough connections
        // idle, and a thread made only to find that out is made on the way to
        // the request going out.
        if (model_.probesNeeded(now()) == 0) return;
        warming_ = true;
    }
    try {
        std::thread([self = shared_from_this(), reason] { self->runWarming(reason); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: no pass this time; the next ask tries again.
        std::lock_guard guard(lock_);
        warming_ = again_ = false;
        warmingEnded_.notify_all();
    }
}

void ConnectionPool::runWarming(std::string reason) {
    for (;;) {
        int count;
        {
            std::lock_guard guard(lock_);
            count = model_.probesNeeded(now());
        }
        if (count > 0) probe(count, reason);
        std::lock_guard guard(lock_);
        if (!again_) {
            warming_ = false;
            warmingEnded_.notify_all();
            return;
        }
        again_ = false;
        reason = "again";
    }
}

void ConnectionPool::probe(int count, const std::string& reason, std::stop_token stop) {
    std::optional<std::string> url;
    {
        std::lock_guard guard(lock_);
        if (lastURL_ && now() - lastURL_->at < rememberedURLSeconds) url = lastURL_->url;
    }
    if (!url && probeURL_) url = probeURL_();
    if (!url) return;

    HTTPRequest request;
    request.url = *url;
    request.headers = {{"Range", "bytes=0-0"}};
    request.timeout = probeTimeout;
    // The connections are for range fetches, which run on the transfer loops;
    // each loop keeps connections of its own.
    request.bulk = true;

    struct Result {
        std::optional<FetchTiming> timing;
        std::optional<std::string> failure;
    };
    struct Finished {
        std::mutex mutex;
        std::condition_variable signal;
        std::vector<Result> results;  // in the order the probes finished
    };
    auto finished = std::make_shared<Finished>();

    // Every probe of the pass is counted before any is sent: a probe that
    // finished first must not look like an idle connection to the next.
    std::vector<bool> tookIdle(static_cast<std::size_t>(count));
    {
        std::lock_guard guard(lock_);
        double at = now();
        for (int i = 0; i < count; ++i) tookIdle[static_cast<std::size_t>(i)] = model_.begin(at, false);
    }
    std::vector<std::shared_ptr<HTTPTransfer>> transfers;
    for (int i = 0; i < count; ++i) {
        // The callbacks of one transfer run one after another on the engine
        // thread, so this state needs no lock of its own.
        struct Probe {
            int status = -1;
            std::optional<TransferMetrics> metrics;
        };
        auto state = std::make_shared<Probe>();
        TransferCallbacks callbacks;
        callbacks.onHeaders = [state](const HTTPResponseHead& head) {
            if (head.status > 0) state->status = head.status;
        };
        callbacks.onMetrics = [state](const TransferMetrics& metrics) { state->metrics = metrics; };
        // The pool outlives every callback: this pass holds it and waits
        // until each probe has done its bookkeeping and handed over.
        bool warm = tookIdle[static_cast<std::size_t>(i)];
        callbacks.onComplete = [pool = this, state, finished, warm](std::exception_ptr error) {
            Result result;
            if (error) {
                result.failure = describeError(error);
            } else {
                if (state->metrics) result.timing = FetchTiming::fromMetrics(*state->metrics, 0);
                if (state->status >= 400) result.failure = "HTTP " + std::to_string(state->status);
            }
            {
                std::lock_guard guard(pool->lock_);
                if (warm && result.timing && result.timing->reused == false) pool->model_.idleWasStale();
                // An HTTP error still leaves its connection open.
                pool->model_.end(pool->now(), !error);
                ++pool->sent_;
            }
            {
                std::lock_guard guard(finished->mutex);
                finished->results.push_back(std::move(result));
            }
            finished->signal.notify_all();
        };
        transfers.push_back(session_.start(request, std::move(callbacks)));
    }
    std::stop_callback cancelAll(stop, [transfers] {
        for (const auto& transfer : transfers) transfer->cancel();
    });

    bool logging = static_cast<bool>(log_);
    std::size_t seen = 0;
    std::unique_lock wait(finished->mutex);
    while (seen < static_cast<std::size_t>(count)) {
        finished->signal.wait(wait, [&] { return finished->results.size() > seen; });
        std::vector<Result> fresh(finished->results.begin() + static_cast<std::ptrdiff_t>(seen),
                                  finished->results.end());
        seen = finished->results.size();
        wait.unlock();
        for (const auto& result : fresh) {
            if (!logging) break;
            if (result.failure) {
                log_("warm (" + reason + "): request failed: " + *result.failure);
                // Of one pass only the first failure is told.
                logging = false;
            } else if (result.timing && result.timing->reused == false) {
                log_("warm (" + reason + "): opened connection " + result.timing->summary());
            }
        }
        wait.lock();
    }
}

bool ConnectionPool::beginRequest() {
    bool warm;
    {
        std::lock_guard guard(lock_);
        warm = model_.begin(now(), true);
    }
    ensureIdle(warm ? "spare" : "busy");
    return warm;
}

void ConnectionPool::endRequest(bool warm, const std::optional<FetchTiming>& timing, bool kept) {
    std::lock_guard guard(lock_);
    if (warm && timing && timing->reused == false) model_.idleWasStale();
    model_.end(now(), kept);
}

void ConnectionPool::noteURL(const std::string& url) {
    std::lock_guard guard(lock_);
    lastURL_ = RememberedURL{url, now()};
}

void ConnectionPool::forgetURL(const std::string& url) {
    std::lock_guard guard(lock_);
    if (lastURL_ && lastURL_->url == url) lastURL_.reset();
}

WarmPoolModel ConnectionPool::snapshot() const {
    std::lock_guard guard(lock_);
    return model_;
}

int ConnectionPool::probesSent() const {
    std::lock_guard guard(lock_);
    return sent_;
}

}  // namespace tarnu
