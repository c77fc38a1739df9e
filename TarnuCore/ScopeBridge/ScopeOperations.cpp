/*
 * Keeps the owner's sealed list of agent folder scopes and takes a scope through creation,
 * pairing, confirmation, key rotation and revocation, with the scope service as the meeting point
 * between owner and agent. The list is the state these operations share: it is read through scopes
 * and changed by callbacks that work on a freshly opened copy. Keys go out only through
 * grantScopeKeys, where pairing, confirming and rotating end, and it wraps nothing until an agent
 * is recorded and let in. The last two functions serve the joined computer, building a workspace
 * and a drive client from the keys it holds.
 */
#include "TarnuCore/ScopeBridge/ScopeOperations.h"

#include <algorithm>
#include <limits>
#include <set>

#include "TarnuCore/Drive/DrivePath.h"
#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::ScopeBridge {

namespace {

// Both tests are needed: scopeWorkspace marks its workspace personal too, so only the folderScope
// test keeps a joined computer away from the owner's list.
void checkPersonal(const Workspace& workspace) {
    if (!workspace.id.personal || workspace.folderScope) throw ScopeError::personalOnly();
}

ScopeError noSuchScope(const UUID& id) { return ScopeError::noSuchScope(id.uppercased()); }

ScopeRecord& recordIn(ScopeList& list, const UUID& id) {
    ScopeRecord* record = list.find(id);
    if (!record) throw noSuchScope(id);
    return *record;
}

Bytes bytesOf(const SymmetricKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

}  // namespace

// ---- The scope list ---------------------------------------------------------

ScopeList openScopes(const Workspace& workspace, ByteView sealed) {
    // The decoded list holds folder keys, join secrets and pair keys, so the plaintext is wiped
    // whether decoding succeeds or throws. A failure to open becomes otherVault, while a decoding
    // failure passes through unchanged.
    Bytes json;
    try {
        json = workspace.vault.openMetadata(sealed, labels::scopeList);
    } catch (const std::exception&) {
        throw WorkspaceError::otherVault(std::string(scopesKey));
    }
    try {
        ScopeList list = ScopeList::decode(json);
        wipe(json);
        return list;
    } catch (...) {
        wipe(json);
        throw;
    }
}

Bytes sealScopes(const Workspace& workspace, const ScopeList& list) {
    Bytes json = list.encode();
    Bytes sealed = workspace.vault.sealMetadata(json, labels::scopeList);
    wipe(json);
    return sealed;
}

ScopeList scopes(const Workspace& workspace) {
    checkPersonal(workspace);
    StoredObject stored = workspace.store->getObject(std::string(scopesKey), std::nullopt);
    // An owner who has never made a scope has no stored list, which reads as an empty one.
    if (stored.kind != StoredObject::Kind::found) return ScopeList();
    return openScopes(workspace, stored.data);
}

void updateScopeList(const Workspace& workspace, const std::function<void(ScopeList&)>& change, std::stop_token stop,
                     const ObjectStore::Sleeper& sleep) {
    checkPersonal(workspace);
    // The callback may run again on a newer list when another writer came first, so a change must
    // depend on the list it is given and not on an earlier run.
    workspace.store->update(
        std::string(scopesKey), scopeListAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            ScopeList list = current ? openScopes(workspace, *current) : ScopeList();
            // The copy taken before the change shows whether anything differs; an equal list
            // answers none, so repeating an operation that has nothing to record writes nothing.
            const ScopeList read = list;
            change(list);
            if (list == read) return std::nullopt;
            return sealScopes(workspace, list);
        },
        std::move(stop), sleep);
}

// ---- The owner's operations -------------------------------------------------

MadeScope createScope(const Workspace& workspace, std::string_view folder, const DriveInfo& drive, ScopeAccess access,
                      const std::string& label, const std::optional<Date>& expires, ScopeService& service, Date now) {
    const DriveSnapshot snapshot = workspace.client(drive, SyncDevice{}).snapshot();
    const std::vector<std::string> components = DrivePath::components(folder);
    // A path without components names the drive's root, which cannot become a scope.
    if (components.empty()) throw DriveClientError::badPath(std::string(folder));
    std::optional<SyncItem> item = DriveSnapshot::lookup(components, snapshot.live);
    if (!item || !item->folder) throw DriveClientError::notAFolder(std::string(folder));

    const UUID id = UUID::random();
    ScopeJoin join = ScopeJoin::generate(id);
    ScopeRecord record;
    record.id = id;
    record.driveId = drive.id;
    // The scope is tied to the folder's id rather than to the path it was looked up by.
    record.folderId = item->id;
    record.access = access;
    record.label = label;
    record.created = now;
    record.expires = expires;
    record.keys.emplace(1, bytesOf(FolderKey::generate()));
    // Kept in the sealed list so that pairScope can rebuild the join and check the agent's proof;
    // it is dropped once an agent is recorded or the scope is revoked.
    record.joinSecret = Bytes(join.secret().begin(), join.secret().end());

    // The record is stored before the service hears of the scope, so a scope the service knows
    // already has its key and join secret in the list.
    updateScopeList(workspace, [&](ScopeList& list) { list.scopes.push_back(record); });
    service.createScope(id, access, label, expires);
    return {std::move(record), std::move(join)};
}

// Wraps for the agent each key version the service does not hold yet, then records the grants.
// With keys 1 and 2 and a service holding 1, only 2 is sent, and both end up in granted. If a put
// throws, granted stays as it was, and a repeat skips the versions that already arrived.
ScopeRecord grantScopeKeys(const Workspace& workspace, const ScopeRecord& record, ScopeService& service) {
    // Before any wrap leaves: a list it could not record the grant in.
    checkPersonal(workspace);
    if (!record.agent || !record.pairKey || record.pairKey->size() != SymmetricKey::size) throw ScopeError::notJoined();
    if (!record.isLetIn()) throw ScopeError::notConfirmed();

    const ScopeServiceInfo info = service.scope(record.id);
    const std::set<std::int64_t> held(info.keyVersions.begin(), info.keyVersions.end());
    const SymmetricKey pairKey(*record.pairKey);
    for (const auto& [version, bytes] : record.keys) {
        if (held.count(version)) continue;
        auto key = record.key(version);
        if (!key) continue;
        ScopeKeyWrap wrap;
        wrap.keyVersion = version;
        wrap.wrapped = FolderKey::wrap(*key, record.id, version, record.agent->publicKey);
        // The grant is made with the pair key, which comes from the join secret, and covers the
        // scope id and the version along with the key.
        auto grant = FolderKeyGrant::sign(*key, record.id, version, pairKey);
        wrap.grant.assign(grant.begin(), grant.end());
        service.putScopeKey(record.id, wrap);
    }

    return updateScopes<ScopeRecord>(workspace, [&](ScopeList& list) {
        ScopeRecord& stored = recordIn(list, record.id);
        // Merged into what the list holds now, so grants recorded by another computer meanwhile
        // are kept. The versions come from the record passed in, so a key added to the list since
        // then is not marked as granted.
        std::set<std::int64_t> granted(stored.granted.begin(), stored.granted.end());
        for (const auto& [version, bytes] : record.keys) {
            if (isUsableKey(version, bytes)) granted.insert(version);
        }
        stored.granted.assign(granted.begin(), granted.end());
        return stored;
    });
}

// Answers none while no agent has joined or the recorded one is not let in yet. With an agent
// already recorded it skips the join check and only completes the grants, so it can be called
// repeatedly.
std::optional<ScopeRecord> pairScope(const Workspace& workspace, const UUID& id, ScopeService& service, Date now) {
    const ScopeList list = scopes(workspace);
    const ScopeRecord* found = list.find(id);
    if (!found) throw noSuchScope(id);
    const ScopeRecord record = *found;
    if (!record.isLive(now)) throw ScopeError::revoked();
    if (record.agent) {
        if (!record.isLetIn()) return std::nullopt;
        return grantScopeKeys(workspace, record, service);
    }

    const ScopeServiceInfo info = service.scope(id);
    if (!info.agent) return std::nullopt;
    if (!record.joinSecret || record.joinSecret->size() != ScopeJoin::secretSize) throw ScopeError::badJoin();

    const ScopeServiceInfo::Join& joined = *info.agent;
    const ScopeJoin join(id, *record.joinSecret);
    const bool keysFit = joined.publicKey.size() == 32 && joined.signingKey.size() == 32;
    // A join exactly at the end of the window still counts.
    const bool inTime = joined.joined <= record.created + joinWindow;
    // The key sizes are tested first, so the proof is only checked over two 32-byte keys. A failed
    // check ends the whole scope, and the empty last round means nothing from that agent is
    // brought into the drive.
    if (!keysFit || !inTime || !join.checks(joined.proof, joined.publicKey, joined.signingKey)) {
        revokeScope(workspace, id, service, {}, now);
        throw ScopeError::badJoin();
    }
    const SymmetricKey pairKey = join.pairKey(joined.publicKey);

    const ScopeRecord paired = updateScopes<ScopeRecord>(workspace, [&](ScopeList& stored) {
        ScopeRecord& each = recordIn(stored, id);
        // The first computer of the owner to record a join wins.
        if (!each.agent) {
            each.agent = ScopeRecord::Agent{joined.name, joined.publicKey, joined.signingKey, joined.joined};
            each.pairKey = bytesOf(pairKey);
            each.joinSecret.reset();
            each.confirmed = false;
        }
        return each;
    });
    // Judged on the record as stored, which may hold the agent another computer recorded first.
    if (!paired.isLetIn()) return std::nullopt;
    return grantScopeKeys(workspace, paired, service);
}

ScopeRecord confirmScope(const Workspace& workspace, const UUID& id, ScopeService& service, ByteView publicKey,
                         Date now) {
    const ScopeRecord confirmed = updateScopes<ScopeRecord>(workspace, [&](ScopeList& list) {
        ScopeRecord& record = recordIn(list, id);
        if (!record.isLive(now)) throw ScopeError::revoked();
        if (!record.agent) throw ScopeError::notJoined();
        // The confirmation holds for one particular public key, compared with the record inside
        // the update. The four-iterator form makes keys of different lengths unequal.
        if (!std::equal(publicKey.begin(), publicKey.end(), record.agent->publicKey.begin(),
                        record.agent->publicKey.end()))
            throw ScopeError::badJoin();
        record.confirmed = true;
        return record;
    });
    return grantScopeKeys(workspace, confirmed, service);
}

ScopeRecord rotateScope(const Workspace& workspace, const UUID& id, ScopeService& service, Date now) {
    const ScopeRecord rotated = updateScopes<ScopeRecord>(workspace, [&](ScopeList& list) {
        ScopeRecord& record = recordIn(list, id);
        if (!record.isLive(now)) throw ScopeError::revoked();
        if (!record.agent) throw ScopeError::notJoined();
        const std::int64_t newest = record.keys.empty() ? 0 : record.keys.rbegin()->first;
        // A new key is made only when the newest one has been granted, so repeating a rotation
        // that failed halfway finishes it instead of piling up versions. Keys 1 and 2 with only 1
        // granted add nothing, and the call below hands out 2; with both granted, version 3 is
        // added.
        const bool handedOver = record.granted.empty()
                                    ? newest == 0
                                    : *std::max_element(record.granted.begin(), record.granted.end()) >= newest;
        if (handedOver && newest < std::numeric_limits<std::int32_t>::max())
            record.keys.emplace(newest + 1, bytesOf(FolderKey::generate()));
        return record;
    });
    return grantScopeKeys(workspace, rotated, service);
}

// Can be repeated: the service call and the deletions run again, while the last round is skipped
// and the first revocation time stays.
void revokeScope(const Workspace& workspace, const UUID& id, ScopeService& service,
                 const std::function<void()>& lastRound, Date now,
                 const std::optional<std::filesystem::path>& stateDirectory) {
    const ScopeList list = scopes(workspace);
    const ScopeRecord* found = list.find(id);
    if (!found) throw noSuchScope(id);
    const bool wasRevoked = found->revoked.has_value();

    // Comes first, so if the service fails, the list, the stored objects and the staging folder
    // are left untouched.
    service.revokeScope(id);
    if (!wasRevoked && lastRound) {
        try {
            lastRound();
        } catch (...) {
            // The scope is ended at the service already; a failed last round
            // only means the agent's latest changes stay in its scope.
        }
    }
    updateScopeList(workspace, [&](ScopeList& stored) {
        ScopeRecord* record = stored.find(id);
        if (!record) return;
        if (!record->revoked) record->revoked = now;
        record->joinSecret.reset();
    });
    // Deleted only after the last round, which still needs the agent's catalogue and the bridge
    // state to find its latest changes.
    for (const std::string& key : {FolderScope::listKey(id), FolderScope::bridgeKey(id)}) {
        try {
            workspace.store->deleteObject(key);
        } catch (...) {
            // Left for the next revocation: the service no longer lets the
            // agent reach them.
        }
    }
    if (stateDirectory) removeStaging(*stateDirectory, id);
}

// ---- The joined computer's view ---------------------------------------------

Workspace scopeWorkspace(const FolderScope& scope, std::shared_ptr<ObjectStore> store) {
    auto newest = scope.newest();
    if (!newest) throw ScopeError::noKey();
    // The newest key becomes the workspace's main key.
    Workspace workspace(std::move(store), newest->second, WorkspaceID{"scope-" + scope.id.lowercased(), true});
    workspace.keyVersion = 1;
    workspace.vaults = scope.vaults();
    // Older held versions still open what was sealed before a rotation (the
    // scope's catalogue until the owner's next round seals it again), never seal.
    for (const auto& [version, key] : scope.keys) {
        // With a floor of 3 and keys 1, 2 and 3, versions 1 and 2 go here.
        if (version < scope.floor) workspace.readOnlyVaults[version].push_back(Vault(key));
    }
    workspace.folderScope = scope;
    return workspace;
}

// Reads the scope's own catalogue in place of the drive's, so it needs a workspace that carries a
// folder scope, as scopeWorkspace builds.
DriveClient scopedClient(const Workspace& workspace, SyncDevice device, std::optional<HTTPSession> rangeSession) {
    if (!workspace.folderScope) throw ScopeError::noSuchScope("");
    return DriveClient(workspace, std::move(device), workspace.folderScope->listKey(), std::move(rangeSession),
                       std::nullopt);
}

}  // namespace tarnu::ScopeBridge
