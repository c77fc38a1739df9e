/*
 * Keeps the books on busy and idle connections as requests start and end, and works out from them
 * how many probes to send. Connections are taken from and returned to the back of idleSince, so
 * its front stays the oldest while callers pass times that never go backwards. Starting a request
 * or asking for probes first drops the entries that have timed out.
 */
#include "TarnuCore/Reader/WarmPoolModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarnu {

WarmPoolModel::WarmPoolModel(int minIdle, int minPool, int maxConnections, double idleTimeout, double refreshAge,
                             double quietAfter)
    : minIdle(minIdle),
      minPool(minPool),
      maxConnections(maxConnections),
      idleTimeout(idleTimeout),
      refreshAge(refreshAge),
      quietAfter(quietAfter) {
    // The negated comparison also refuses a NaN in either time.
    if (minIdle < 0 || maxConnections <= 0 || !(refreshAge < idleTimeout)) {
        std::fputs("WarmPoolModel: needs minIdle >= 0, maxConnections > 0 and refreshAge < idleTimeout\n", stderr);
        std::abort();
    }
}

void WarmPoolModel::expire(double now) {
    std::erase_if(idleSince, [&](double t) { return now - t >= idleTimeout; });
}

bool WarmPoolModel::begin(double now, bool demand) {
    expire(now);
    if (demand) lastDemand = now;
    busy += 1;
    if (idleSince.empty()) return false;
    // The most recently used connection goes first, the one least likely to have been closed.
    idleSince.pop_back();
    return true;
}

void WarmPoolModel::end(double now, bool kept) {
    busy = std::max(0, busy - 1);
    if (kept && busy + idle() < maxConnections) idleSince.push_back(now);
}

void WarmPoolModel::idleWasStale() {
    if (!idleSince.empty()) idleSince.pop_front();
}

int WarmPoolModel::probesNeeded(double now) {
    expire(now);
    int deficit = std::max({minIdle - idle(), minPool - total(), 0});
    int room = maxConnections - total();
    int wanted = std::min(deficit, room);
    if (room < 0 || wanted == 0) return 0;
    // Probes sent together use up the idle connections before any opens a new one. With minIdle 2,
    // minPool 4, maxConnections 16, one busy and one idle, the deficit is 2 and the answer 3: one
    // reuses, two open.
    return idle() + wanted;
}

int WarmPoolModel::refreshProbes(double now) {
    expire(now);
    // Without reads there is nothing to keep connections for: a computer
    // left alone sends no probe, and the server closes what is idle (a
    // store that bills requests bills every probe).
    if (now - lastDemand >= quietAfter) return 0;
    if (int probes = probesNeeded(now); probes > 0) return probes;
    bool stale = std::any_of(idleSince.begin(), idleSince.end(), [&](double t) { return now - t >= refreshAge; });
    return stale ? idle() : 0;
}

}  // namespace tarnu
