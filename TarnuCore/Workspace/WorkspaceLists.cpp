// The team's sealed lists as a whole: the member list changed by conditional
// writes, a new team key version taken into the workspace value, and every
// list and team-keyed catalogue brought under the current key version.
#include <stdexcept>

#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

Bytes keyBytes(const Vault& vault) {
    auto bytes = vault.masterKey().bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// Every held key of a map of vaults, by version.
std::map<std::int64_t, Bytes> keysOf(const std::map<std::int64_t, Vault>& vaults) {
    std::map<std::int64_t, Bytes> keys;
    for (const auto& [version, vault] : vaults) keys.emplace(version, keyBytes(vault));
    return keys;
}

void wipeAll(std::map<std::int64_t, Bytes>& keys) {
    for (auto& [_, key] : keys) wipe(key);
}

}  // namespace

MemberList Workspace::openMemberList(ByteView sealed) const {
    Bytes plaintext;
    try {
        plaintext =
            openWithVaults<Bytes>([&](const Vault& each) { return each.openMetadata(sealed, labels::memberList); });
    } catch (...) {
        throw WorkspaceError::otherVault();
    }
    auto list = nlohmann::json::parse(plaintext.begin(), plaintext.end()).get<MemberList>();
    if (list.workspaceId != id.id) throw WorkspaceError::otherWorkspace();
    return list;
}

Bytes Workspace::sealMemberList(const MemberList& list) const {
    // nlohmann's objects keep their keys sorted, and dump() adds no white space.
    return vault.sealMetadata(toBytes(nlohmann::json(list).dump()), labels::memberList);
}

MemberList Workspace::changeMembers(const std::function<void(MemberList&)>& change, std::stop_token stop,
                                    const ObjectStore::Sleeper& sleep) const {
    MemberList result;
    store->update(
        membersKey(), listAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            MemberList read = current ? openMemberList(*current) : MemberList::make(id.id);
            MemberList changed = read;
            change(changed);
            result = changed;
            if (changed == read) {
                // Nothing to store: an absent list reads as this empty one,
                // and one already under the current key stays as it is.
                if (!current) return std::nullopt;
                try {
                    vault.openMetadata(*current, labels::memberList);
                    return std::nullopt;
                } catch (...) {
                    // Sealed under an older key version: sealed again below.
                }
            }
            return sealMemberList(changed);
        },
        std::move(stop), sleep);
    return result;
}

void Workspace::resealLists(std::stop_token stop, const ObjectStore::Sleeper& sleep) const {
    // One conditional rewrite per object, with `open(vault, bytes)` giving
    // its plaintext and `seal(vault, plaintext)` its sealed form. The
    // plaintext is sealed again byte for byte, never decoded and re-encoded.
    auto reseal = [&](const std::string& key, const auto& open, const auto& seal) {
        store->update(
            key, listAttempts,
            [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
                if (!current) return std::nullopt;
                try {
                    Bytes plaintext = open(vault, *current);
                    wipe(plaintext);
                    return std::nullopt;
                } catch (...) {
                    // Not under the current key version yet.
                }
                Bytes plaintext = openWithVaults<Bytes>([&](const Vault& each) { return open(each, *current); });
                Bytes sealed = seal(vault, plaintext);
                wipe(plaintext);
                return sealed;
            },
            stop, sleep);
    };
    auto metadata = [](std::string_view purpose) {
        return std::pair{[purpose](const Vault& each, ByteView bytes) { return each.openMetadata(bytes, purpose); },
                         [purpose](const Vault& each, ByteView plain) { return each.sealMetadata(plain, purpose); }};
    };
    auto [openDrives, sealDrives] = metadata(labels::driveList);
    reseal(listKey(), openDrives, sealDrives);
    auto [openMembers, sealMembers] = metadata(labels::memberList);
    reseal(membersKey(), openMembers, sealMembers);

    auto openCatalogue = [](const Vault& each, ByteView bytes) { return Manifest::openJSON(bytes, each); };
    auto sealCatalogue = [](const Vault& each, ByteView plain) { return Manifest::seal(plain, each); };
    for (const auto& drive : list().drives) {
        // A restricted drive's catalogue is sealed with its drive keys.
        if (drive.access) continue;
        reseal(manifestKey(drive.id), openCatalogue, sealCatalogue);
    }
}

Workspace Workspace::adding(const SymmetricKey& key, std::int64_t version) const {
    if (version < 1) throw std::invalid_argument("Team key versions start at 1.");
    auto keys = keysOf(vaults);
    auto bytes = key.bytes();
    keys[version] = Bytes(bytes.begin(), bytes.end());
    std::map<UUID, std::map<std::int64_t, Bytes>> driveKeys;
    for (const auto& [access, held] : driveVaults) driveKeys.emplace(access, keysOf(held));

    Workspace added = shared(id.id, store, keys, driveKeys);
    wipeAll(keys);
    for (auto& [_, held] : driveKeys) wipeAll(held);
    added.id = id;
    if (!id.personal) added.signer = signer;
    added.registry = registry;
    added.driveFloors = driveFloors;
    added.pinnedAccess = pinnedAccess;
    added.logSigners = logSigners;
    return added;
}

}  // namespace tarnu
