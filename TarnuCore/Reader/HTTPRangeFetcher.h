#pragma once

// The read engine's ChunkFetcher over HTTPS. It fetches one byte range of one
// stored object with a ranged GET to a link its owner supplies (a presigned
// object-store link or a download link from the service) and is strict about
// the answer: only status 206 with a body of exactly the asked length is a
// success. A refused link (401 or 403) is renewed once through the owner.
//
// An urgent fetch (someone waits for it now) is hedged: when the first
// request has no response head within `hedgeAfter`, an identical second one
// is sent and whichever answers first wins; the other is cancelled.
// Background traffic (read-ahead, pinning) is never duplicated.
//
// Every successful fetch is paced on the process's download line
// (LineLimit::shared()), every request is counted in the connection pool when
// one is given, and the timings of the latest 64 fetches are kept for the
// diagnostic log to take by range. Nothing here logs, and no error text
// carries a link.
//
// Any number of fetches may run at once from any threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Reader/ConnectionPool.h"
#include "TarnuCore/Reader/FetchTiming.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCore/Reader/ReaderTypes.h"

namespace tarnu {

class HTTPRangeFetcher final : public ChunkFetcher {
  public:
    // The fetcher's own failures. Transport failures of the HTTP engine
    // (HTTPError) and CancellationError pass through unchanged.
    class FetchError : public std::runtime_error {
      public:
        enum class Code { badStatus, shortBody, noURL };

        // "HTTP <status> (expected 206)"; -1 for an answer that was not HTTP.
        static FetchError badStatus(std::int64_t status);
        // "range body <got> bytes, expected <expected>"
        static FetchError shortBody(std::int64_t expected, std::int64_t got);
        // "no URL to fetch from (R2 keys missing?)"
        static FetchError noURL();

        Code code() const { return code_; }
        std::int64_t status() const { return status_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t got() const { return got_; }

      private:
        FetchError(Code code, const std::string& text, std::int64_t status, std::int64_t expected, std::int64_t got)
            : std::runtime_error(text), code_(code), status_(status), expected_(expected), got_(got) {}
        Code code_;
        std::int64_t status_;
        std::int64_t expected_;
        std::int64_t got_;
    };

    // The object's link; `renew` asks for a fresh one after the store refused
    // the last. Nothing when there is none. Called from the fetching threads.
    using URLProvider = std::function<std::optional<std::string>(bool renew, std::stop_token stop)>;

    struct HedgeCounts {
        std::int64_t sent = 0;
        std::int64_t won = 0;
        bool operator==(const HedgeCounts&) const = default;
    };

    // Without a session the fetcher makes its own: at most 8 connections per host.
    HTTPRangeFetcher(std::optional<HTTPSession> session, std::shared_ptr<ConnectionPool> pool, URLProvider urlFor);
    // A fixed link, given whatever the renew flag.
    HTTPRangeFetcher(std::string url, std::optional<HTTPSession> session, std::shared_ptr<ConnectionPool> pool);
    ~HTTPRangeFetcher() override;

    // The body of exactly `range` (which must not be empty). Blocks; throws
    // FetchError, the engine's HTTPError, or CancellationError once `stop` is
    // requested.
    Bytes fetch(ByteRange range, bool urgent, std::stop_token stop) override { return fetch(range, urgent, stop, {}); }
    Bytes fetch(ByteRange range, std::stop_token stop) override { return fetch(range, false, std::move(stop)); }
    // The same, telling `progress` of a 206 answer's bytes as they come, in
    // steps of at least `progressStep` bytes.
    Bytes fetch(ByteRange range, bool urgent, std::stop_token stop, const Progress& progress) override {
        return fetchBody(range, urgent, false, std::move(stop), progress);
    }
    // An urgent fetch whose steps are `pollStep` while the line keeps up.
    Bytes fetchWaited(ByteRange range, std::stop_token stop, const Progress& progress) override {
        return fetchBody(range, true, true, std::move(stop), progress);
    }

    static constexpr std::uint64_t progressStep = 256 << 10;
    // A read waits on its own thread for the fetch it runs, whose progress
    // opens its chunk while the bytes come. Woken at every step, that thread
    // starts each one late (a wake-up costs tens of microseconds on a
    // virtual machine, while a fast line brings a quarter of a chunk), falls
    // behind a line faster than one thread decrypts, and the read waits for
    // the rest of the chunk to be decrypted after its last byte. So such a
    // fetch polls for each `pollStep` bytes for up to `pollWindow`, yielding
    // the processor between looks. Once a window passes without its step,
    // the line is slower than polling pays for, and the rest of the body
    // comes in the usual steps: on a slow line a fetch spends one window
    // polling, at most.
    static constexpr std::uint64_t pollStep = 64 << 10;
    static constexpr std::chrono::microseconds pollWindow{300};

    // Removes and returns the newest timing recorded for exactly this range.
    std::optional<FetchTiming> takeTiming(ByteRange range);

    // Opens a connection before the first read: through the pool when there
    // is one, else with a one-byte GET whose answer is ignored. Never throws.
    void warmUp();

    std::optional<std::chrono::milliseconds> hedgeAfter() const;
    // Nothing: urgent fetches are never hedged.
    void setHedgeAfter(std::optional<std::chrono::milliseconds> delay);
    HedgeCounts hedgeCounts() const;
    const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }

    // The most timings kept; older ones nobody took are dropped.
    static constexpr std::size_t keptTimings = 64;

  private:
    struct Answer {
        Bytes body;
        int status = -1;
        // Body bytes the store sent (more than were kept when it ignored the range).
        std::uint64_t received = 0;
    };
    // What the warm-up thread needs; it may outlive the fetcher.
    struct Shared {
        URLProvider urlFor;
        HTTPSession session;
        std::mutex lock;
        bool warmingUp = false;  // guarded by lock
    };

    // `poll`: the body is followed by polling (see pollStep).
    Bytes fetchBody(ByteRange range, bool urgent, bool poll, std::stop_token stop, const Progress& progress);
    Answer singleAttempt(ByteRange range, bool renew, bool poll, std::stop_token stop, const Progress& progress);
    Answer hedgedAttempt(ByteRange range, std::chrono::milliseconds delay, bool poll, std::stop_token stop,
                         const Progress& progress);
    std::pair<std::string, double> signedURL(bool renew, std::stop_token stop);
    void record(ByteRange range, const FetchTiming& timing);
    void endRequest(bool warm, const std::optional<FetchTiming>& timing, bool kept);
    void warmUpInBackground();
    static void sendWarmUp(Shared& shared);

    const std::shared_ptr<Shared> shared_;
    const std::shared_ptr<ConnectionPool> pool_;
    LineLimit& lineLimit_;

    mutable std::mutex lock_;
    std::vector<std::pair<ByteRange, FetchTiming>> timings_;  // guarded by lock_, newest last
    std::optional<std::chrono::milliseconds> hedgeAfter_;     // guarded by lock_
    HedgeCounts hedges_;                                      // guarded by lock_
};

}  // namespace tarnu
