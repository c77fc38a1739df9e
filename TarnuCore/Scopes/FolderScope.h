#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

enum class ScopeAccess { read, write };

// One agent folder scope as the drive code sees it: its id, what the agent
// may do, its keys by version and the lowest version that may still seal.
struct FolderScope {
    UUID id;
    ScopeAccess access = ScopeAccess::read;
    std::map<std::int64_t, SymmetricKey> keys;
    std::int64_t floor = 0;

    // The newest key held, with its version; nothing when none is held.
    std::optional<std::pair<std::int64_t, Vault>> newest() const;
    // A version below 1 is read as 1.
    std::optional<Vault> vault(std::int64_t version) const;
};

}  // namespace tarnu
