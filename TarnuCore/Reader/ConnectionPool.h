#pragma once

// Keeps a few idle connections to the object store open in the HTTP session
// the range fetchers use, so that a chunk fetch rarely waits for a connection
// to be set up. The engine decides which connection a request uses; the pool
// only keeps a picture of them (WarmPoolModel) and sends one-byte ranged GETs
// ("probes") to open more when too few are idle, and, while reads are under
// way, to refresh idle ones before the server's idle time-out closes them. A
// probe sent while n connections are idle takes one of them, so opening k new
// connections takes n + k probes at once.
//
// Warming passes run on a thread of their own that holds the pool; at most
// one runs at a time, and asks that arrive meanwhile merge into one more pass.
// The refresh loop runs between start() and stop() and holds the pool only
// weakly. The lines given to `log` never carry a link.
//
// Thread-safe: one mutex guards the bookkeeping and is never held while a
// request is sent, while the probe-URL provider runs or while logging.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Reader/FetchTiming.h"
#include "TarnuCore/Reader/WarmPoolModel.h"

namespace tarnu {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
  public:
    struct Config {
        // Idle connections wanted at any time.
        int minIdle = 2;
        // Connections, busy and idle, wanted at any time.
        int minPool = 4;
        // The session's own limit per host: the pool never accounts for more.
        int maxConnections = 16;
        // Seconds; an idle connection older than this counts as closed by the server.
        double idleTimeout = 30;
        // Seconds; an idle connection this old is refreshed, well before the time-out.
        double refreshInterval = 15;
        // Seconds between refresh ticks.
        double tickInterval = 10;
        // Seconds without a demand request after which refresh ticks send
        // nothing and the idle connections are left to close: an idle
        // computer sends no probes.
        double quietAfter = 60;

        bool operator==(const Config&) const = default;
    };

    // One diagnostic line; called from the pool's own threads.
    using Log = std::function<void(const std::string&)>;
    // A link to probe when none is remembered; nothing when there is none.
    using ProbeURL = std::function<std::optional<std::string>()>;

    // The model's times are the clock's continuous time in seconds; the
    // refresh loop sleeps on the same clock. A config with minIdle < 0,
    // maxConnections <= 0 or refreshInterval >= idleTimeout stops the process.
    static std::shared_ptr<ConnectionPool> make(HTTPSession session, Config config, std::shared_ptr<Clock> clock,
                                                Log log, ProbeURL probeURL);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Once: a warming pass ("mount"), then the refresh loop.
    void start();
    // Ends the refresh loop (its probes in flight are cancelled); a warming
    // pass already running finishes. start() and stop() are called by one
    // owner, one after the other.
    void stop();
    // Blocks until no warming pass runs, so the owner can tear down what the
    // log writes to.
    void waitForWarming() const;

    // Starts a warming pass unless one runs (then one more runs after it) or
    // no probe is needed now.
    void ensureIdle(const std::string& reason);

    // A demand request starts; true when the model gave it an idle connection.
    bool beginRequest();
    // A demand request ended. `kept`: it completed without a transport
    // failure, so its connection stays open.
    void endRequest(bool warm, const std::optional<FetchTiming>& timing, bool kept);
    // The link of the fetcher's latest request: probes use it for a while.
    void noteURL(const std::string& url);
    // The store refused this link: probes stop using it.
    void forgetURL(const std::string& url);

    WarmPoolModel snapshot() const;
    int probesSent() const;

  private:
    ConnectionPool(HTTPSession session, Config config, std::shared_ptr<Clock> clock, Log log, ProbeURL probeURL);

    double now() const;
    void runWarming(std::string reason);
    // Sends `count` probes at once and waits for all of them.
    void probe(int count, const std::string& reason, std::stop_token stop = {});

    struct RememberedURL {
        std::string url;
        double at = 0;
    };

    const HTTPSession session_;
    const Config config_;
    const std::shared_ptr<Clock> clock_;
    const Log log_;
    const ProbeURL probeURL_;

    mutable std::mutex lock_;
    mutable std::condition_variable warmingEnded_;
    WarmPoolModel model_;                   // guarded by lock_
    bool warming_ = false;                  // guarded by lock_
    bool again_ = false;                    // guarded by lock_
    std::optional<RememberedURL> lastURL_;  // guarded by lock_
    int sent_ = 0;                          // guarded by lock_

    // Set by start(), cleared by stop(); touched by the owner only.
    std::jthread loop_;
};

}  // namespace tarnu
