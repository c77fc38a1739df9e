#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TarnuCore/Scopes/ScopeKeyWrap.h"
#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/Primitives.h"
#include "TarnuCrypto/UUID.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

struct IdentityKey;

enum class ScopeAccess { read, write };

// "read" or "write".
std::string_view rawValue(ScopeAccess access);
// Case-sensitive; nothing for any other text.
std::optional<ScopeAccess> parseScopeAccess(std::string_view raw);

// True for a key a scope may hold: version 1 or above, 32 bytes.
bool isUsableKey(std::int64_t version, ByteView key);

// One agent folder scope as the joined computer holds it once its keys were
// opened: its id, what the agent may do, its keys by version and the lowest
// version that may still seal. A plain value; every member is pure.
//
// Built with `make` (or `open`), every key has a version of at least 1 and
// `floor` is at least the newest version held.
struct FolderScope {
    UUID id;
    ScopeAccess access = ScopeAccess::read;
    std::map<std::int64_t, SymmetricKey> keys;
    std::int64_t floor = 0;

    // Keeps only usable keys; the floor is raised to the newest kept version
    // (0 when none is kept). Never fails.
    static FolderScope make(const UUID& id, ScopeAccess access, const std::map<std::int64_t, Bytes>& keys,
                            std::int64_t floor);
    // Opens the wraps received for this computer: a wrap of a version below
    // 1, one that does not unwrap with `identity` and one whose grant does
    // not check under `pairKey` are left out without a word; of two wraps of
    // one version the later one that checks wins. Throws ScopeError noKey
    // when nothing is left or the newest version left is below `floor`.
    static FolderScope open(const UUID& id, ScopeAccess access, const std::vector<ScopeKeyWrap>& wraps,
                            const IdentityKey& identity, const SymmetricKey& pairKey, std::int64_t floor);

    bool canWrite() const { return access == ScopeAccess::write; }
    // The keys at or above the floor, by version: those that may seal.
    std::map<std::int64_t, Vault> vaults() const;
    // The highest of `vaults`; nothing when it is empty.
    std::optional<std::pair<std::int64_t, Vault>> newest() const;
    // Any held version opens, whatever the floor; a version below 1 is read as 1.
    std::optional<Vault> vault(std::int64_t version) const;

    // Store keys of the scope's objects, ids in lower case, no workspace prefix.
    std::string objectKey(const UUID& contentId) const { return objectKey(contentId, id); }
    static std::string objectKey(const UUID& contentId, const UUID& scopeId);
    std::string listKey() const { return listKey(id); }
    static std::string listKey(const UUID& scopeId);
    static std::string bridgeKey(const UUID& scopeId);
    // "f/<scope>/": every object of the scope lies below it.
    static std::string prefix(const UUID& scopeId);
};

}  // namespace tarnu
