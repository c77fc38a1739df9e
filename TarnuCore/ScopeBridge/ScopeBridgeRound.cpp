#include "TarnuCore/ScopeBridge/ScopeBridgeRound.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <unordered_set>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Error.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Reader/HTTPRangeFetcher.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/Reencryption/ReencryptionError.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/ScopeBridge/ScopeOperations.h"
#include "TarnuCore/Scopes/FolderScope.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Workspace/WorkspaceError.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"

namespace tarnu::ScopeBridge {

namespace {

namespace fs = std::filesystem;

const UnifiedLog& log() {
    static const UnifiedLog instance("scopes");
    return instance;
}

bool existsAt(int folder, const std::string& name) {
    struct stat info {};
    return folder >= 0 && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::uint64_t> regularSizeAt(int folder, const std::string& name) {
    struct stat info {};
    if (folder < 0 || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

Bytes withGeneration(const SyncManifest& projection, std::int64_t generation) {
    const Bytes plain = projection.encode();
    nlohmann::json document = nlohmann::json::parse(plain.begin(), plain.end());
    document["bridge"] = generation;
    return toBytes(document.dump());
}

struct ScopeCatalogue {
    std::optional<SyncManifest> manifest;
    std::int64_t generation = 0;
    std::optional<std::string> etag;
    std::int64_t version = 0;
};

ScopeCatalogue readCatalogue(const StoredObject& stored, const ScopeRecord& record, std::int64_t newestVersion) {
    ScopeCatalogue read;
    if (stored.kind != StoredObject::Kind::found) return read;
    read.etag = stored.etag;
    std::optional<Bytes> json;
    for (const auto& [version, vault] : record.keyVaults()) {
        try {
            json = Manifest::openJSON(stored.data, vault);
            read.version = version;
            break;
        } catch (const std::exception&) {
            // The next older key may have sealed it.
        }
    }
    if (!json) throw ScopeError::noKey();
    // Sealed before the newest key reached the agent: set aside, replaced.
    if (read.version < newestVersion) return read;
    read.manifest = SyncManifest::decode(*json);
    read.generation = BridgeState::generationOf(*json);
    wipe(*json);
    return read;
}

std::pair<BridgeState, std::optional<std::string>> stateOf(const Workspace& workspace, const UUID& scope,
                                                           const StoredObject& stored) {
    if (stored.kind != StoredObject::Kind::found) return {BridgeState{}, std::nullopt};
    Bytes json;
    try {
        json = workspace.vault.openMetadata(stored.data, labels::bridgeState);
    } catch (const std::exception&) {
        throw WorkspaceError::otherVault(FolderScope::bridgeKey(scope));
    }
    return {BridgeState::decode(json), stored.etag};
}

// What the last round of a scope that found nothing to do read, kept in
// this process so that the next round asks the store whether each object
// changed (a conditional read) before fetching and decoding them all again:
// the drive catalogue of a 100,000-item drive is a 25 MB download and most
// of an idle round's work. Whether a round has anything to do depends only
// on the record, the drive, the vault each content key of the folder's
// files finds, and the three objects read; with every one of them the same
// (the store's tags of the three unchanged) the round answers as the last
// one did. The scope catalogue, the bridge state and the base are kept as
// read, so that a round that finds only the drive changed decodes the drive
// catalogue alone, and the file keys already derived are not derived again.
struct IdleRound {
    ScopeRecord record;
    DriveInfo drive;
    std::string manifestKey;
    // Every content key the folder's files named, with a digest of a key its
    // vault derives (none: no vault), so a key that appears, goes or differs
    // is noticed.
    std::map<ContentKey, std::optional<SHA256Digest>> keys;
    std::shared_ptr<const ScopeCatalogue> catalogue;  // with its tag
    std::shared_ptr<const BridgeState> state;
    std::string stateTag;
    std::shared_ptr<const SyncManifest> base;
    std::string driveTag;
    // The file keys of the projection, valid while `keys` matches.
    std::map<std::pair<ContentKey, UUID>, SymmetricKey> fileKeys;
};

// Scopes are few; the bound only keeps a process that makes many (tests)
// from holding every one.
constexpr std::size_t idleRoundsKept = 64;

std::mutex& idleRoundsMutex() {
    static std::mutex instance;
    return instance;
}

// Guarded by idleRoundsMutex(), held only to look up or replace an entry.
std::map<UUID, std::shared_ptr<const IdleRound>>& idleRounds() {
    static std::map<UUID, std::shared_ptr<const IdleRound>> instance;
    return instance;
}

std::shared_ptr<const IdleRound> lastIdleRound(const UUID& scope) {
    std::lock_guard lock(idleRoundsMutex());
    auto found = idleRounds().find(scope);
    return found == idleRounds().end() ? nullptr : found->second;
}

void rememberIdleRound(const UUID& scope, std::shared_ptr<const IdleRound> round) {
    std::lock_guard lock(idleRoundsMutex());
    auto& kept = idleRounds();
    if (!round) {
        kept.erase(scope);
        return;
    }
    if (kept.size() >= idleRoundsKept && !kept.count(scope)) kept.clear();
    kept[scope] = std::move(round);
}

// A digest of a key the vault derives, never the vault's own key: enough to
// tell two vaults apart without keeping key material in the memo.
std::optional<SHA256Digest> keyProbe(const DriveKeys& keys, const ContentKey& key, const UUID& scope) {
    auto vault = keys.vault(key);
    if (!vault) return std::nullopt;
    return sha256(vault->fileKey(scope).bytes());
}

// Deletes the agent's objects of content the drive now holds brought up.
void sweep(const Workspace& workspace, const UUID& scope, const std::optional<SyncManifest>& catalogue,
           const SyncManifest& drive) {
    if (!catalogue) return;
    std::unordered_set<UUID> held;
    for (const auto& [id, item] : drive.items) {
        for (const auto& [content, key] : item.contentKeys()) held.insert(content);
    }
    std::set<UUID> swept;
    for (const auto& [id, item] : catalogue->items) {
        for (const auto& [content, key] : item.contentKeys()) {
            if (key.scope != KeyScope::folder || !held.count(broughtUp(scope, content))) continue;
            if (!swept.insert(content).second) continue;
            try {
                workspace.store->deleteObject(FolderScope::objectKey(content, scope));
            } catch (const std::exception&) {
                // Swept by a later round.
            }
        }
    }
}

bool bringsUp(const ScopeChange& change) {
    return change.kind == ScopeChange::Kind::put && !change.item.folder && change.item.contentId &&
           change.item.keyScope == KeyScope::folder;
}

// Content that will never come in whatever the round does again, all of it
// the agent's doing: it does not open under the scope key, its numbers lay
// out no object, it names a key version the scope never had, or its object
// is not in the agent's store (the object is swept only once the drive holds
// the content, which is then found before any download). Other store and
// network failures are not among them and fail the round.
bool neverComesIn(const std::exception& error) {
    if (auto crypto = dynamic_cast<const TarnuCryptoError*>(&error)) {
        return crypto->code() == TarnuCryptoError::Code::authenticationFailed;
    }
    if (auto content = dynamic_cast<const ReencryptionError*>(&error))
        return content->kind() == ReencryptionError::Case::badContent;
    if (auto scope = dynamic_cast<const ScopeError*>(&error)) return scope->kind() == ScopeError::Case::noKey;
    if (auto missing = dynamic_cast<const DriveClientError*>(&error))
        return missing->kind() == DriveClientError::Case::notFound;
    if (auto fetch = dynamic_cast<const HTTPRangeFetcher::FetchError*>(&error))
        return fetch->code() == HTTPRangeFetcher::FetchError::Code::badStatus && fetch->status() == 404;
    return false;
}

// Removes the staged files of contents not in `named`.
void removeUnnamedStaging(const fs::path& staging, const std::set<UUID>& named) {
    std::error_code error;
    UniqueFd folder = openDirectory(staging, error);
    if (!folder) return;
    bool left = false;
    for (const std::string& name : listNames(folder.get())) {
        const auto dot = name.find('.');
        auto id = UUID::parse(name.substr(0, dot));
        if (id && named.count(*id)) {
            left = true;
            continue;
        }
        removeAt(folder.get(), name);
    }
    folder = UniqueFd();
    if (!left) {
        UniqueFd parent = openDirectory(staging.parent_path(), error);
        if (parent) removeAt(parent.get(), staging.filename().string(), true);
    }
}

}  // namespace

// ---- The bridge state ---------------------------------------------------------

std::pair<BridgeState, std::optional<std::string>> bridgeState(const Workspace& workspace, const UUID& scope) {
    return stateOf(workspace, scope, workspace.store->getObject(FolderScope::bridgeKey(scope), std::nullopt));
}

Bytes sealBridgeState(const Workspace& workspace, const BridgeState& state) {
    return workspace.vault.sealMetadata(state.encode(), labels::bridgeState);
}

// ---- Staging ------------------------------------------------------------------

UUID broughtUp(const UUID& scope, const UUID& content) {
    return UUID::derived(std::string(labels::scopeUpload) + scope.uppercased() + ":" + content.uppercased());
}

fs::path stagingFolder(const fs::path& stateDirectory, const UUID& scope) {
    // A UUID's text is always one safe component.
    return *containedJoin(stateDirectory, "scope-" + scope.lowercased());
}

std::error_code removeStaging(const fs::path& stateDirectory, const UUID& scope) {
    return ContentMove::removeStaging(stagingFolder(stateDirectory, scope));
}

std::optional<fs::path> defaultStateDirectory() {
    auto container = sharedContainerURL();
    if (!container) return std::nullopt;
    return *container / "scopes";
}

// ---- Bringing one file up -----------------------------------------------------

ScopeProjection::Reencrypted bringIntoDrive(const Workspace& workspace, const SyncItem& item, const ScopeRecord& record,
                                            const DriveKeys& keys, const fs::path& stateDirectory,
                                            std::optional<HTTPSession> rangeSession, std::stop_token stop) {
    throwIfCancelled(stop);
    auto scopeKey = record.key(item.keyVersion);
    if (!scopeKey || !item.contentId) throw ScopeError::noKey();
    auto newKey = keys.newContent();
    if (!newKey) throw DriveAccessError::notOnDrive(keys.drive.name);
    const ContentRef ref{*item.contentId, item.contentKey(), item.size, item.chunkSize};
    const auto expected = ref.storedSize();
    if (!expected) throw ReencryptionError::badContent(keys.drive.name, item.chunkSize, item.size);

    const UUID target = broughtUp(record.id, *item.contentId);
    const std::string objectKey = keys.objectKey(target, newKey->key);
    const ChunkCipher cipher(newKey->vault.fileKey(target), target, ChunkLayout(item.size, item.chunkSize));
    const ScopeProjection::Reencrypted result{target, newKey->key};
    const fs::path staging = stagingFolder(stateDirectory, record.id);
    const std::string plain = ContentMove::plainName(target);
    const std::string uploadState = ContentMove::uploadStateName(target);

    std::error_code error;
    UniqueFd folder = openDirectory(staging, error);
    if (!existsAt(folder.get(), uploadState)) {
        std::optional<std::uint64_t> found;
        try {
            found = workspace.store->headObject(objectKey);
        } catch (const std::exception&) {
            // No answer counts as no object: at worst it is sent again.
        }
        if (found == expected) return result;
    }
    if (!folder) {
        if (auto made = makePrivateFolders(staging)) throw std::system_error(made, "cannot make the staging folder");
        folder = openDirectory(staging, error);
        if (!folder) throw std::system_error(error, "cannot open the staging folder");
    }
    if (regularSizeAt(folder.get(), plain) != item.size) {
        workspace.downloadPlaintext(ref, Vault(*scopeKey), FolderScope::objectKey(*item.contentId, record.id),
                                    staging / plain, rangeSession, stop);
    }
    EncryptedUploader uploader(staging / plain, cipher, workspace.store, objectKey, staging / uploadState,
                               DriveClient::chunksPerPart(item.chunkSize), bringUpConcurrentParts);
    uploader.upload(stop);
    removeAt(folder.get(), plain);
    removeAt(folder.get(), uploadState);
    return result;
}

// ---- The round ----------------------------------------------------------------

BridgeResult bridge(const Workspace& workspace, const UUID& scope, const SyncDevice& device, ScopeService* service,
                    const fs::path& stateDirectory, std::optional<HTTPSession> rangeSession, bool upOnly,
                    std::chrono::system_clock::time_point now, std::stop_token stop) {
    const ScopeList list = scopes(workspace);
    const ScopeRecord* found = list.find(scope);
    if (!found) throw ScopeError::noSuchScope(scope.uppercased());
    const ScopeRecord record = *found;
    if (!upOnly && !record.isLive(now)) throw ScopeError::revoked();
    const auto newest = record.newestGranted();
    if (!newest) throw ScopeError::notJoined();

    std::optional<DriveInfo> drive;
    for (const DriveInfo& each : workspace.list().live()) {
        if (each.id == record.driveId) drive = each;
    }
    if (!drive) throw ScopeError::folderGone();
    const DriveClient client = workspace.client(*drive, device, rangeSession);
    const DriveKeys keys = workspace.keys(*drive);
    const std::string listKey = FolderScope::listKey(scope);
    const std::string stateKey = FolderScope::bridgeKey(scope);
    const fs::path staging = stagingFolder(stateDirectory, scope);
    const CatalogTime stamp = CatalogClock::fromSys(now);

    const auto same = lastIdleRound(scope);
    const bool mayBeIdle =
        !upOnly && same && same->record == record && same->drive == *drive && same->manifestKey == client.manifestKey &&
        std::all_of(same->keys.begin(), same->keys.end(),
                    [&](const auto& each) { return keyProbe(keys, each.first, scope) == each.second; });

    for (int repeats = 0;; ++repeats) {
        throwIfCancelled(stop);
        // The first attempt after a round that found nothing to do asks
        // whether each object changed since; an attempt after a lost write
        // reads everything afresh. The objects are read in the same order
        // either way: the scope catalogue, the bridge state, the drive.
        const IdleRound* known = mayBeIdle && repeats == 0 ? same.get() : nullptr;
        const StoredObject catalogueRead =
            workspace.store->getObject(listKey, known ? known->catalogue->etag : std::optional<std::string>());
        const bool catalogueKnown = catalogueRead.kind == StoredObject::Kind::unchanged;
        const auto catalogue =
            catalogueKnown
                ? known->catalogue
                : std::make_shared<const ScopeCatalogue>(readCatalogue(catalogueRead, record, newest->first));

        const StoredObject stateRead = workspace.store->getObject(
            stateKey, catalogueKnown ? std::optional<std::string>(known->stateTag) : std::nullopt);
        const bool bothKnown = catalogueKnown && stateRead.kind == StoredObject::Kind::unchanged;
        std::shared_ptr<const BridgeState> stateShared;
        std::optional<std::string> stateTag;
        if (bothKnown) {
            stateShared = known->state;
            stateTag = known->stateTag;
        } else {
            auto [read, tag] = stateOf(workspace, scope, stateRead);
            stateShared = std::make_shared<const BridgeState>(std::move(read));
            stateTag = std::move(tag);
        }
        const BridgeState& state = *stateShared;

        std::optional<StoredObject> driveRead;
        if (bothKnown) {
            driveRead = workspace.store->getObject(client.manifestKey, known->driveTag);
            if (driveRead->kind == StoredObject::Kind::unchanged) {
                // No change names a content: staging is cleared as by every
                // round that finds nothing to do.
                removeUnnamedStaging(staging, {});
                return BridgeResult::unchanged();
            }
        }

        // With the catalogue and the state as the last idle round read them
        // there is nothing to bring up: that round found no change in them.
        const auto baseShared =
            bothKnown ? known->base
                      : std::make_shared<const SyncManifest>(state.base(catalogue->generation, catalogue->manifest));
        const SyncManifest& base = *baseShared;
        std::vector<ScopeChange> changes;
        if (!bothKnown && catalogue->manifest && record.access == ScopeAccess::write)
            changes = ScopeProjection::changes(base, *catalogue->manifest);

        // Staged files of contents no change names are left from an earlier
        // round whose change is gone: plaintext kept for nothing.
        std::set<UUID> named;
        for (const auto& change : changes) {
            if (bringsUp(change)) named.insert(broughtUp(scope, *change.item.contentId));
        }
        removeUnnamedStaging(staging, named);

        if (!changes.empty()) {
            std::map<UUID, ScopeProjection::Reencrypted> reencrypted;
            for (const auto& change : changes) {
                if (!bringsUp(change) || reencrypted.count(*change.item.contentId)) continue;
                try {
                    reencrypted.emplace(*change.item.contentId, bringIntoDrive(workspace, change.item, record, keys,
                                                                               stateDirectory, rangeSession, stop));
                } catch (const std::exception& error) {
                    if (!neverComesIn(error)) throw;
                    // Left out, so that one bad file does not hold back all
                    // else the agent does; its unopened plaintext goes.
                    log().error("A file an agent added to scope " + scope.uppercased() + " can't come in (content " +
                                change.item.contentId->uppercased() + "): " + error.what());
                    std::error_code ignored;
                    if (UniqueFd folder = openDirectory(staging, ignored)) {
                        const UUID target = broughtUp(scope, *change.item.contentId);
                        removeAt(folder.get(), ContentMove::plainName(target));
                        removeAt(folder.get(), ContentMove::uploadStateName(target));
                    }
                }
            }
            // Every file brought up took its staged files with it.
            removeUnnamedStaging(staging, {});
            client.commit(
                [&](SyncItems& live) {
                    ScopeProjection::apply(changes, live, record.folderId, reencrypted, base, stamp);
                },
                stop);
        }

        // The drive as it stands after the change; without one, as read just
        // after the scope catalogue and the state (read again otherwise).
        if (!changes.empty() || !driveRead) driveRead = workspace.store->getObject(client.manifestKey, std::nullopt);
        const SyncManifest drive_ = driveRead->kind == StoredObject::Kind::found
                                        ? client.openCatalogue(driveRead->data).manifest
                                        : SyncManifest{};
        if (upOnly) {
            sweep(workspace, scope, catalogue->manifest, drive_);
            return {static_cast<int>(changes.size()), false};
        }

        auto idle = std::make_shared<IdleRound>();
        auto projection = ScopeProjection::project(drive_, record.folderId, [&](const SyncItem& item) {
            std::optional<SymmetricKey> key;
            if (!item.contentId) return key;
            const ContentKey contentKey = item.contentKey();
            if (!idle->keys.count(contentKey)) idle->keys.emplace(contentKey, keyProbe(keys, contentKey, scope));
            const auto which = std::make_pair(contentKey, *item.contentId);
            // Only a key whose vault the last idle round found the same.
            if (mayBeIdle && same->keys.count(contentKey)) {
                if (auto held = same->fileKeys.find(which); held != same->fileKeys.end()) key = held->second;
            }
            if (!key) {
                if (auto vault = keys.vault(contentKey)) key = vault->fileKey(*item.contentId);
            }
            if (key) idle->fileKeys.emplace(which, *key);
            return key;
        });
        if (!projection) throw ScopeError::folderGone();

        if (catalogue->manifest && changes.empty() && catalogue->version == newest->first &&
            state.bases.count(catalogue->generation) && ScopeProjection::sameView(*projection, *catalogue->manifest)) {
            if (catalogue->etag && stateTag && driveRead->etag) {
                idle->record = record;
                idle->drive = *drive;
                idle->manifestKey = client.manifestKey;
                idle->catalogue = catalogue;
                idle->state = stateShared;
                idle->stateTag = *stateTag;
                idle->base = baseShared;
                idle->driveTag = *driveRead->etag;
                rememberIdleRound(scope, std::move(idle));
            }
            return BridgeResult::unchanged();
        }

        std::set<std::string> allowed;
        for (const auto& [id, item] : projection->items) {
            if (!item.folder) allowed.insert(keys.objectKey(item.contentId.value_or(id), item.contentKey()));
        }
        if (service && allowed != state.allowed) {
            std::vector<std::string> add, remove;
            std::set_difference(allowed.begin(), allowed.end(), state.allowed.begin(), state.allowed.end(),
                                std::back_inserter(add));
            std::set_difference(state.allowed.begin(), state.allowed.end(), allowed.begin(), allowed.end(),
                                std::back_inserter(remove));
            service->setScopeObjects(scope, add, remove, stop);
        }

        try {
            const BridgeState next = state.next(catalogue->generation, *projection, allowed);
            workspace.store->putObject(stateKey, sealBridgeState(workspace, next),
                                       stateTag ? WriteCondition::ifMatch(*stateTag) : WriteCondition::ifNoneExists());
            Bytes json = withGeneration(*projection, catalogue->generation + 1);
            const Bytes sealed = Manifest::seal(json, newest->second);
            wipe(json);
            workspace.store->putObject(
                listKey, sealed,
                catalogue->etag ? WriteCondition::ifMatch(*catalogue->etag) : WriteCondition::ifNoneExists());
        } catch (const WriteConflict&) {
            if (repeats >= bridgeRepeats) throw WriteConflict();
            continue;
        }
        sweep(workspace, scope, catalogue->manifest, drive_);
        return {static_cast<int>(changes.size()), true};
    }
}

}  // namespace tarnu::ScopeBridge
