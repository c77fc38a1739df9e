#pragma once

// What a history split's resolution asks of the two sides: who may approve
// giving up the losing side, and where a migration's first block of entries
// ends. Plain functions of verified states.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Teams/TeamState.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// Lower-case hexadecimal, two digits per byte, in order.
std::string hexString(ByteView data);

// The index just past the genesis and the run of add entries right after it
// that a migration writes: 0 for no entries, else 1 plus that run's length.
std::int64_t migrationBlockEnd(std::span<const SignedEntry<TeamLogEntry>> entries);

namespace ForkRules {

// The admins (exactly admin, not owner) at the fork point who are not
// provisional on the kept side (`before`) and lost no standing at or after
// `losingSeq` on either side: only they may outvote a departed history.
std::set<std::string, LogKeyLess> eligibleResolvers(const TeamState& forkPoint, const TeamState& before,
                                                    std::int64_t losingSeq, const TeamState::LostMap& losingLost);

// The fork point's owner when still the kept side's owner and without a loss
// at or after `losingSeq` on either side; their approval alone resolves.
std::optional<std::string> resolvingOwner(const TeamState& forkPoint, const TeamState& before, std::int64_t losingSeq,
                                          const TeamState::LostMap& losingLost);

}  // namespace ForkRules

}  // namespace tarnu
