/*
 * Answers, for a given team state, whom a drive key must reach and whether a new key is due.
 */
#include "TarnuCore/Teams/DriveState.h"

#include <algorithm>

namespace tarnu {

std::vector<std::string> DriveState::members(const TeamState& teamState) const {
    std::vector<std::string> ids;
    for (const auto& [userId, role] : people)
        if (teamState.members.contains(userId)) ids.push_back(userId);
    return ids;
}

bool DriveState::waitsForNewKey(const TeamState& teamState) const {
    if (rotationDue) return true;
    for (const auto& [userId, role] : people) {
        const auto* seqs = teamState.lost.find(userId);
        // A key made against team entry 5 outlasts a loss at 5, but not one at 6.
        if (seqs && std::any_of(seqs->begin(), seqs->end(), [&](std::int64_t seq) { return seq > keyTeamRef; }))
            return true;
    }
    return false;
}

}  // namespace tarnu
