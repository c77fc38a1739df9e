#pragma once

// Whether new data may be written to a team and to each of its restricted
// drives, and why not, decided once per team context from the verified
// histories and the anchor gate's judgement of the newest key. Drives are
// judged before the team; the gate is asked only about a drive whose log is
// clean and whose key is current, and about the team only when its newest
// key is among the accepted ones.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "TarnuCore/TeamService/TeamContext.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TrustGate.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

struct WritingVerdicts {
    // A floor no key version reaches: the drive may seal nothing new.
    static constexpr std::int64_t noFloor = std::numeric_limits<std::int64_t>::max();

    std::optional<TeamError> team;
    // Every drive judged: the lowest drive-key version new data may use.
    std::map<UUID, std::int64_t> floors;
    // Only the drives that wait.
    std::map<UUID, TeamError> waits;

    // `names` maps drive ids to their names in the drive list; a drive is
    // named by the entry whose id is its access id, else by the team.
    // `versions` are the team key versions the context accepted. Never
    // throws but TeamError::serviceTrouble for a view without any state.
    static WritingVerdicts of(const TeamWorkspace& team, const TeamView& view, const std::map<UUID, DriveView>& drives,
                              const std::map<UUID, std::string>& names, const std::string& me,
                              const std::set<std::int64_t>& versions, TrustGate& gate);

    // What an admin signs for others (an invite, an approval) needs a
    // history that is fresh, or that only this computer writes: a quiet one
    // throws TeamError::notFresh, one behind or of another key
    // TeamError::serviceTrouble.
    static void requireFresh(TrustRules::Freshness freshness, const std::string& teamName);

    bool operator==(const WritingVerdicts&) const = default;
};

}  // namespace tarnu
