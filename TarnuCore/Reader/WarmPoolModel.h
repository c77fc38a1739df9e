#pragma once

// The connection pool's picture of the HTTP session's connections to the
// object store: how many are busy, and since when each idle one has been idle
// (oldest first). Plain bookkeeping in the pool's seconds, no locking of its
// own: the pool guards it.

#include <deque>
#include <limits>

namespace tarnu {

struct WarmPoolModel {
    int minIdle = 2;
    int minPool = 4;
    int maxConnections = 16;
    double idleTimeout = 30;
    double refreshAge = 15;
    double quietAfter = 60;

    int busy = 0;
    std::deque<double> idleSince;
    double lastDemand = -std::numeric_limits<double>::infinity();

    // A model that breaks minIdle >= 0, maxConnections > 0 or
    // refreshAge < idleTimeout is a programming error: the process stops.
    WarmPoolModel(int minIdle, int minPool, int maxConnections, double idleTimeout, double refreshAge,
                  double quietAfter);

    int idle() const { return static_cast<int>(idleSince.size()); }
    int total() const { return busy + idle(); }

    // Drops idle connections the server has closed by now.
    void expire(double now);
    // A request starts; true when it was given an idle connection.
    bool begin(double now, bool demand);
    // A request ended; a kept connection returns to the idle list while the
    // pool has room for it.
    void end(double now, bool kept);
    // A request counted as taking an idle connection opened a new one: the
    // oldest idle connection did not exist any more.
    void idleWasStale();
    // Probes to send now so that enough connections are idle and open.
    int probesNeeded(double now);
    // Probes to send on a refresh tick: none once no demand request has
    // started for `quietAfter` seconds (nor before the first), so the pool
    // keeps connections open only while reads are under way.
    int refreshProbes(double now);

    bool operator==(const WarmPoolModel&) const = default;
};

}  // namespace tarnu
