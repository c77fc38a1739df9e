/*
 * Opens, seals and addresses the stored objects of one workspace. Sealing the list uses the one
 * current vault, while reading may try other held keys, so objects sealed before a key change stay
 * readable. list() and updateList() both go through openList(), which checks and normalises what
 * was stored. The methods that add keys or signers return a changed copy and leave the workspace
 * they are called on alone.
 */
#include "TarnuCore/Workspace/Workspace.h"

#include <algorithm>
#include <stdexcept>

#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu {

namespace {

// Keys a workspace may hold: a version of at least 1 and exactly 256 bits.
std::map<std::int64_t, Vault> usableVaults(const std::map<std::int64_t, Bytes>& keys) {
    // Unusable keys are skipped without an error, so callers must deal with an empty result.
    std::map<std::int64_t, Vault> result;
    for (const auto& [version, key] : keys) {
        if (version >= 1 && key.size() == SymmetricKey::size) result.emplace(version, Vault(SymmetricKey(key)));
    }
    return result;
}

}  // namespace

Workspace::Workspace(std::shared_ptr<ObjectStore> store, Vault vault)
    : Workspace(store, vault, WorkspaceID::personalOf(vault)) {}

Workspace::Workspace(std::shared_ptr<ObjectStore> store, Vault vault, WorkspaceID id)
    : store(std::move(store)), vault(vault), id(std::move(id)), keyVersion(1), vaults{{1, vault}} {}

// The highest usable version becomes the current vault: with versions 1 and 3, lists are sealed
// with 3 and 1 is kept for reading. Having no usable team key is an error, while an access id
// without usable keys is just left out.
Workspace Workspace::shared(std::string teamId, std::shared_ptr<ObjectStore> store,
                            const std::map<std::int64_t, Bytes>& keys,
                            const std::map<UUID, std::map<std::int64_t, Bytes>>& driveKeys) {
    auto teamVaults = usableVaults(keys);
    if (teamVaults.empty()) throw std::invalid_argument("A team workspace needs at least one usable team key.");
    auto& [newest, current] = *teamVaults.rbegin();
    Workspace workspace(std::move(store), current, WorkspaceID{std::move(teamId), false});
    // The constructor files its vault under version 1, so the true version and the full set of
    // keys must be put in place after it.
    workspace.keyVersion = newest;
    workspace.vaults = teamVaults;
    for (const auto& [access, versions] : driveKeys) {
        auto held = usableVaults(versions);
        if (!held.empty()) workspace.driveVaults.emplace(access, std::move(held));
    }
    return workspace;
}

// These keys help with reading only; the current vault and keyVersion stay as they are. One
// version can hold several keys, which are kept in the order given.
Workspace Workspace::readingAlso(const std::vector<std::pair<std::int64_t, Bytes>>& keys) const {
    Workspace copy = *this;
    for (const auto& [version, key] : keys) {
        if (version < 1 || key.size() != SymmetricKey::size) continue;
        copy.readOnlyVaults[version].push_back(Vault(SymmetricKey(key)));
    }
    return copy;
}

// Without a list here, signers() falls back to memberList().
Workspace Workspace::checking(std::optional<MemberList> signers) const {
    Workspace copy = *this;
    copy.logSigners = std::move(signers);
    return copy;
}

Workspace Workspace::signedBy(std::optional<TeamSigner> newSigner) const {
    Workspace copy = *this;
    // A personal workspace never carries a signer, which also keeps drive events from being
    // recorded for it.
    copy.signer = id.personal ? std::nullopt : std::move(newSigner);
    return copy;
}

std::vector<std::int64_t> Workspace::keyVersions() const {
    std::vector<std::int64_t> result;
    for (const auto& [version, _] : vaults) result.push_back(version);
    return result;
}

std::vector<std::pair<std::int64_t, SymmetricKey>> Workspace::readOnlyKeys() const {
    std::vector<std::pair<std::int64_t, SymmetricKey>> result;
    for (const auto& [version, list] : readOnlyVaults) {
        for (const auto& each : list) result.emplace_back(version, each.masterKey());
    }
    return result;
}

std::optional<Vault> Workspace::vaultForKeyVersion(std::int64_t version) const {
    // Versions below 1 are taken as 1, so 0 finds the same vault as 1. The workspace's own keys
    // win over read-only ones of the same version.
    version = std::max<std::int64_t>(version, 1);
    if (auto found = vaults.find(version); found != vaults.end()) return found->second;
    if (auto found = readOnlyVaults.find(version); found != readOnlyVaults.end() && !found->second.empty()) {
        return found->second.front();
    }
    return std::nullopt;
}

std::string Workspace::prefix() const { return id.personal ? std::string() : "workspaces/" + id.id + "/"; }

std::string Workspace::objectKey(const UUID& contentId) const { return prefix() + "v/" + contentId.lowercased(); }

// An item without a content id is stored under its own id.
std::string Workspace::objectKey(const SyncItem& item) const { return objectKey(item.contentId.value_or(item.id)); }

std::string Workspace::listKey() const { return prefix() + std::string(listKeyName); }

std::string Workspace::membersKey() const { return prefix() + "members.enc"; }

std::string Workspace::manifestKey(const UUID& driveId) const { return DriveInfo::manifestKey(driveId, id); }

std::optional<MemberList> Workspace::signers() const {
    if (logSigners) return logSigners;
    return memberList();
}

DriveList Workspace::openList(ByteView sealed) const {
    Bytes plaintext;
    try {
        plaintext =
            openWithVaults<Bytes>([&](const Vault& each) { return each.openMetadata(sealed, labels::driveList); });
    } catch (...) {
        if (auto readOnly = std::dynamic_pointer_cast<ReadOnlyObjectStore>(store)) {
            // A key or check wait says more than "another vault": the person is
            // waiting, not looking at a stranger's list.
            if (readOnly->reason().isKeyWait()) throw readOnly->reason();
        }
        throw WorkspaceError::otherVault();
    }
    DriveList list = DriveList::decode(plaintext);
    // Must come before normalising, which stamps this workspace's id on every drive. A list
    // without an id is accepted.
    if (list.workspaceId && *list.workspaceId != id.id) throw WorkspaceError::otherWorkspace();
    list = list.normalized(id);
    for (auto& drive : list.drives) {
        if (drive.isMain()) continue;
        auto pinned = pinnedAccess.find(drive.id);
        if (pinned == pinnedAccess.end()) continue;
        // A pinned access id overrules what the stored list says. The drive then counts as still
        // restricting, so isFullyRestricted() is false and fork() refuses it. As updateList()
        // starts from this result, the next change that is written stores the pinned value too.
        if (drive.access != pinned->second) {
            drive.access = pinned->second;
            drive.restricting = true;
        }
    }
    return list;
}

Bytes Workspace::sealList(const DriveList& list) const { return vault.sealMetadata(list.encode(), labels::driveList); }

DriveList Workspace::list() const {
    auto stored = store->getObject(listKey(), std::nullopt);
    // A workspace without a stored list reads as having just its main drive; nothing is written
    // for that.
    if (stored.kind != StoredObject::Kind::found) return DriveList::initial().normalized(id);
    return openList(stored.data);
}

// The change may run several times, each time on a freshly opened copy, so it must set anew
// whatever it hands out. An exception it throws leaves the list unwritten in that run.
DriveList Workspace::updateList(const std::function<void(DriveList&)>& change, std::stop_token stop,
                                const ObjectStore::Sleeper& sleep) const {
    DriveList result;
    store->update(
        listKey(), listAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            DriveList read = current ? openList(*current) : DriveList::initial().normalized(id);
            DriveList changed = read;
            change(changed);
            // Normalised again so that a change cannot store a broken list, and so that the
            // comparison with `read`, itself normalised, shows real differences only.
            changed = changed.normalized(id);
            // Set before the comparison, so the caller gets the list even when there is nothing to
            // write.
            result = changed;
            // An absent list that the change left as the initial one stays
            // absent: reading it gives the same list.
            if (changed == read) return std::nullopt;
            return sealList(changed);
        },
        std::move(stop), sleep);
    return result;
}

// No value means that no catalogue is stored; one that is there but does not open throws. Callers
// such as the sweep depend on that difference. For a restricted drive its own keys are tried
// first, from the newest version down.
std::optional<SyncManifest> Workspace::manifest(const DriveInfo& drive) const {
    auto stored = store->getObject(manifestKey(drive.id), std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return std::nullopt;
    if (drive.access) {
        if (auto held = driveVaults.find(*drive.access); held != driveVaults.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend(); ++it) {
                try {
                    return SyncManifest::open(stored.data, it->second);
                } catch (...) {
                    // The catalogue may still be sealed with a team key; the
                    // workspace's own order below reports the failure.
                }
            }
        }
    }
    return openWithVaults<SyncManifest>([&](const Vault& each) { return SyncManifest::open(stored.data, each); });
}

}  // namespace tarnu
