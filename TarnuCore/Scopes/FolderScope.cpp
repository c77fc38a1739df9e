/*
 * Builds a scope's key ring from wrapped keys and hands out vaults from it, and also names the
 * scope's stored objects and converts key wraps to and from JSON. Opening filters the wraps and
 * passes the surviving keys on to `make`, which settles the floor. Sealing goes by that floor,
 * while opening old objects may use any version held.
 */
#include "TarnuCore/Scopes/FolderScope.h"

#include <algorithm>

#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/DriveKey.h"

namespace tarnu {

std::string_view rawValue(ScopeAccess access) { return access == ScopeAccess::write ? "write" : "read"; }

// The match is exact: "Write" or an empty text gives nothing, so unknown access is not mistaken
// for read.
std::optional<ScopeAccess> parseScopeAccess(std::string_view raw) {
    if (raw == "read") return ScopeAccess::read;
    if (raw == "write") return ScopeAccess::write;
    return std::nullopt;
}

bool isUsableKey(std::int64_t version, ByteView key) { return version >= 1 && key.size() == SymmetricKey::size; }

// Unusable keys are left out without an error. The floor only rises: versions {1, 2, 3} with floor
// 2 give floor 3, while {1} with floor 4 keeps 4 and leaves no newest key.
FolderScope FolderScope::make(const UUID& id, ScopeAccess access, const std::map<std::int64_t, Bytes>& keys,
                              std::int64_t floor) {
    FolderScope scope{id, access, {}, floor};
    for (const auto& [version, key] : keys) {
        if (isUsableKey(version, key)) scope.keys.insert_or_assign(version, SymmetricKey(key));
    }
    const std::int64_t newest = scope.keys.empty() ? 0 : scope.keys.rbegin()->first;
    scope.floor = std::max(floor, newest);
    return scope;
}

FolderScope FolderScope::open(const UUID& id, ScopeAccess access, const std::vector<ScopeKeyWrap>& wraps,
                              const IdentityKey& identity, const SymmetricKey& pairKey, std::int64_t floor) {
    std::map<std::int64_t, Bytes> opened;
    for (const auto& wrap : wraps) {
        if (wrap.keyVersion <= 0) continue;
        std::optional<SymmetricKey> key;
        try {
            key = FolderKey::unwrap(wrap.wrapped, id, wrap.keyVersion, identity);
        } catch (const std::exception&) {
            continue;
        }
        // A key that unwraps still counts only when its grant checks for this scope and version
        // under the pairing key. One bad wrap is passed over and the others still count.
        if (!FolderKeyGrant::verify(wrap.grant, *key, id, wrap.keyVersion, pairKey)) continue;
        opened.insert_or_assign(wrap.keyVersion, Bytes(key->bytes().begin(), key->bytes().end()));
    }
    // Versions {1, 2} with floor 3 end here, so a list that lacks the newer keys cannot take the
    // scope back to an older one. The empty test must come first, as rbegin needs an element.
    if (opened.empty() || opened.rbegin()->first < floor) throw ScopeError::noKey();
    FolderScope scope = make(id, access, opened, floor);
    // Wiped only after `make` has read them.
    for (auto& [version, bytes] : opened) wipe(bytes);
    return scope;
}

std::map<std::int64_t, Vault> FolderScope::vaults() const {
    std::map<std::int64_t, Vault> out;
    for (auto it = keys.lower_bound(floor); it != keys.end(); ++it) out.emplace(it->first, Vault(it->second));
    return out;
}

std::optional<std::pair<std::int64_t, Vault>> FolderScope::newest() const {
    if (keys.empty() || keys.rbegin()->first < floor) return std::nullopt;
    const auto& [version, key] = *keys.rbegin();
    return std::pair<std::int64_t, Vault>(version, Vault(key));
}

// The floor is not consulted, so older objects still open. A version below 1 is looked up as 1.
std::optional<Vault> FolderScope::vault(std::int64_t version) const {
    auto found = keys.find(std::max<std::int64_t>(version, 1));
    if (found == keys.end()) return std::nullopt;
    return Vault(found->second);
}

// Ids are lower case here but upper case in the bridge record, so compare them as ids, not as
// text.
std::string FolderScope::prefix(const UUID& scopeId) { return "f/" + scopeId.lowercased() + "/"; }
std::string FolderScope::objectKey(const UUID& contentId, const UUID& scopeId) {
    return prefix(scopeId) + "v/" + contentId.lowercased();
}
std::string FolderScope::listKey(const UUID& scopeId) { return prefix(scopeId) + "list.enc"; }
std::string FolderScope::bridgeKey(const UUID& scopeId) { return prefix(scopeId) + "bridge.enc"; }

void to_json(nlohmann::json& json, const ScopeKeyWrap& wrap) {
    json = nlohmann::json{
        {"keyVersion", wrap.keyVersion}, {"wrapped", base64Encode(wrap.wrapped)}, {"grant", base64Encode(wrap.grant)}};
}

namespace {

// A wrap of the wrong shape, as nlohmann::json's own errors report one.
class WrapShapeError : public nlohmann::json::exception {
  public:
    // Deriving from the library's exception lets one handler catch a missing member, a wrong type
    // and bad base64 alike.
    explicit WrapShapeError(const std::string& what) : exception(599, what.c_str()) {}
};

Bytes base64Member(const nlohmann::json& json, const char* name) {
    auto bytes = base64Decode(json.at(name).get<std::string>());
    if (!bytes) throw WrapShapeError(std::string(name) + " is not base64");
    return std::move(*bytes);
}

}  // namespace

void from_json(const nlohmann::json& json, ScopeKeyWrap& wrap) {
    const auto& version = json.at("keyVersion");
    // Without this test, get would quietly cut 1.5 down to 1. The range is left to `open`, which
    // skips versions below 1.
    if (!version.is_number_integer()) throw WrapShapeError("keyVersion is not an integer");
    wrap.keyVersion = version.get<std::int64_t>();
    wrap.wrapped = base64Member(json, "wrapped");
    wrap.grant = base64Member(json, "grant");
}

}  // namespace tarnu
