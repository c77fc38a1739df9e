#pragma once

#include <map>
#include <optional>
#include <string>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Teams/LogHead.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Who signs this computer's sealed writes to a team: the member's user id,
// the identity key whose signing half signs, this computer as a device, and
// the log heads this computer had verified, which every sealed batch carries
// so that other members can tell whether they were shown the same history.
// Built by the team context.
struct TeamSigner {
    std::string userId;
    IdentityKey identity;
    SyncDevice device;
    // The verified head of the team's signed log; none before it was verified.
    std::optional<LogHead> teamHead;
    // Verified heads of restricted drives' logs, by the drive's access id.
    std::map<UUID, LogHead> driveHeads;
};

}  // namespace tarnu
