/*
 * Keeps a table of connections with a phase and a deadline each, and names the ones to let go:
 * opened() by the caps, expired() by the time. Public methods take the mutex and then change the
 * phase through setPhase(). Naming a connection does not remove it; only closed() does, so the
 * caller has to report each close or the entry goes on counting. Calls for an id no longer in the
 * table change nothing.
 */
#include "ObjectServer/Server/ConnectionGuard.h"

#include <algorithm>

namespace tarnu {

ConnectionGuard::ConnectionGuard(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::vector<ConnectionGuard::Id> ConnectionGuard::opened(Id id, const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    // Entered before counting, so the caps include the newcomer: with perPeer 64, a peer's 65th
    // unproven connection makes the count 65 and its oldest one is dropped.
    connections_[id] = Connection{peer, Phase::head, false, now, now + limits_.head};
    std::vector<Id> dropped;
    auto count = [&](bool samePeer) {
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& item) {
            const Connection& c = item.second;
            // Those picked in this call are still in the table, so they are left out here;
            // otherwise the loops below would never end.
            return !c.proven && (!samePeer || c.peer == peer) &&
                   std::find(dropped.begin(), dropped.end(), item.first) == dropped.end();
        }));
    };
    auto dropOldest = [&](bool samePeer) {
        // The map is ordered by id, so the first match is the oldest.
        for (const auto& [other, c] : connections_) {
            if (c.proven || (samePeer && c.peer != peer)) continue;
            if (std::find(dropped.begin(), dropped.end(), other) != dropped.end()) continue;
            dropped.push_back(other);
            return;
        }
    };
    while (count(true) > limits_.perPeer) dropOldest(true);
    while (count(false) > limits_.unproven) dropOldest(false);
    return dropped;
}

void ConnectionGuard::closed(Id id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
}

// The caller holds mutex_, which is not recursive, so this must not lock it again.
void ConnectionGuard::setPhase(Id id, Phase phase, std::chrono::seconds wait) {
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    found->second.phase = phase;
    found->second.deadline = clock_() + wait;
}

void ConnectionGuard::headReceived(Id id, bool signedRequest) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    // Never cleared afterwards: one signed request keeps the connection out of both caps until it
    // closes.
    if (signedRequest) found->second.proven = true;
    setPhase(id, Phase::body, limits_.bodyIdle);
}

void ConnectionGuard::bodyReceived(Id id) {
    std::lock_guard lock(mutex_);
    setPhase(id, Phase::body, limits_.bodyIdle);
}

void ConnectionGuard::serving(Id id) {
    std::lock_guard lock(mutex_);
    // The deadline set here has no effect, since expired() passes over this phase.
    setPhase(id, Phase::serving, limits_.idle);
}

void ConnectionGuard::answered(Id id) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    setPhase(id, Phase::head, found->second.proven ? limits_.idle : limits_.head);
}

std::vector<ConnectionGuard::Id> ConnectionGuard::expired() const {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    std::vector<Id> late;
    // A connection exactly at its deadline is not late yet, and a late one is named again on each
    // call until closed() removes it.
    for (const auto& [id, c] : connections_)
        if (c.phase != Phase::serving && now > c.deadline) late.push_back(id);
    return late;
}

}  // namespace tarnu
