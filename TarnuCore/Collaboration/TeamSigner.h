#pragma once

#include <string>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

// Who signs this computer's sealed writes to a team: the member's user id,
// the identity key whose signing half signs, and this computer as a device.
// Built by the team context; the verified log heads it will carry join it
// with the signed logs.
struct TeamSigner {
    std::string userId;
    IdentityKey identity;
    SyncDevice device;
};

}  // namespace tarnu
