#pragma once

// The invites a removal ends. A removed person may hold the secret of any
// open link invite (one he made, or one shown to the team), and chose the
// address of every invite he made: none of them outlives the removal, so that
// the key change after it keeps him out. The replay drops them at the removal
// entry; the remover's computer withdraws them at the service.

#include <span>
#include <string>
#include <vector>

#include "TarnuCore/Teams/TeamLog.h"

namespace tarnu {

// The ids of the invites open in `state` that removing `removed` ends: the
// link invites in the state's order, then the e-mail invites he made. `entries` are the log's entries up to that state:
// they name who signed each invite.
std::vector<std::string> invitesEndedByRemoval(std::span<const SignedEntry<TeamLogEntry>> entries,
                                               const TeamState& state, const std::string& removed);

}  // namespace tarnu
