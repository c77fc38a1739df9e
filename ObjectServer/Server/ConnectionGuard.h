#pragma once

// Who may hold the server's connections, so that no client can lock the
// others out by holding connections open while sending little or nothing.
//
// - Every connection has a deadline: the head of a request must arrive
//   within `head` of the connection opening (or of the previous answer),
//   a body must keep coming (at most `bodyIdle` between pieces), and a
//   connection that has carried a signed request may wait `idle` for its
//   next one. The front lets go of connections past their deadline.
// - A connection is unproven until it carries a signed request. Unproven
//   connections of one peer (address) are at most `perPeer`, and all
//   together at most `unproven`, fewer than the `total` the front accepts:
//   when a new connection would pass either cap, the oldest unproven
//   connection (of that peer first) is let go, so the last slots always
//   go to requests that are signed and a fresh connection is never the one
//   dropped while older ones stall.
//
// Thread-safe. The front tells it what happens to each connection and
// closes what it names; it never touches a socket itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarnu {

class ConnectionGuard {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Id = std::uint64_t;

    struct Limits {
        std::size_t total = 256;     // the front's own limit
        std::size_t unproven = 192;  // leaves 64 for signed requests
        std::size_t perPeer = 64;
        std::chrono::seconds head{10};
        std::chrono::seconds bodyIdle{30};
        std::chrono::seconds idle{60};
    };

    explicit ConnectionGuard(
        Limits limits, Clock clock = [] { return std::chrono::steady_clock::now(); });

    // A new connection from `peer`; the connections to let go now.
    std::vector<Id> opened(Id id, const std::string& peer);
    void closed(Id id);
    // A request's head has arrived; `signedRequest` proves the connection.
    void headReceived(Id id, bool signedRequest);
    void bodyReceived(Id id);
    // The server works on the request or sends its answer: no deadline
    // meanwhile (the front's own idle limit covers a reader that stops), so
    // a long listing or a sync is never counted against the client.
    void serving(Id id);
    // The answer has gone; the connection may carry another request.
    void answered(Id id);
    // Connections past their deadline.
    std::vector<Id> expired() const;

  private:
    enum class Phase { head, body, serving };
    struct Connection {
        std::string peer;
        Phase phase = Phase::head;
        bool proven = false;
        std::chrono::steady_clock::time_point opened, deadline;
    };
    void setPhase(Id id, Phase phase, std::chrono::seconds wait);

    Limits limits_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<Id, Connection> connections_;  // ids rise with time: the first is the oldest
};

}  // namespace tarnu
