/*
 * Reads and rewrites the sealed catalogue of one drive. The edits by path run as a callback of
 * `commit`, which opens the stored catalogue, hands over its live items, merges the result and
 * seals it again inside the store's update. The callback may run once per attempt, so it has to
 * work from the items it is given and overwrite, not extend, what it leaves in captured variables.
 * Marking for re-encryption, recording activity and deleting released content come after the write
 * and cannot make the commit fail.
 */
#include "TarnuCore/Drive/DriveClient.h"

#include <algorithm>
#include <unordered_map>

#include "TarnuCore/Catalog/CatalogMerge.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Collaboration/CatalogActivity.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCrypto/Manifest.h"

namespace tarnu {

namespace {

// Deleted items stay in the manifest with a flag; edits work on this map without them, so a lookup
// by path cannot land on one.
SyncItems liveItems(const SyncManifest& manifest) {
    SyncItems live;
    for (const auto& [id, item] : manifest.items) {
        if (!item.deleted) live.emplace(id, item);
    }
    return live;
}

std::optional<UUID> idOf(const std::optional<SyncItem>& item) {
    if (!item) return std::nullopt;
    return item->id;
}

}  // namespace

DriveClient::DriveClient(Workspace workspace, SyncDevice device, std::string manifestKey,
                         std::optional<HTTPSession> rangeSession, std::optional<DriveInfo> drive)
    : workspace(std::move(workspace)),
      device(std::move(device)),
      manifestKey(std::move(manifestKey)),
      rangeSession(std::move(rangeSession)),
      drive(std::move(drive)) {}

DriveClient::DriveClient(std::shared_ptr<ObjectStore> store, const Vault& vault, SyncDevice device,
                         std::optional<HTTPSession> rangeSession, std::string manifestKey)
    : DriveClient(Workspace(std::move(store), vault), std::move(device), std::move(manifestKey),
                  std::move(rangeSession), std::nullopt) {}

DriveInfo DriveClient::target() const {
    if (drive) return *drive;
    return DriveInfo::main(std::string(Workspace::mainDriveName));
}

DriveKeys DriveClient::keys() const { return DriveKeys{target(), workspace}; }

// Snapshots.

DriveSnapshot DriveClient::snapshot() const {
    // Anything but a found object, such as a catalogue not yet written, reads as an empty drive
    // and not as an error.
    auto stored = store()->getObject(manifestKey, std::nullopt);
    if (stored.kind != StoredObject::Kind::found) return DriveSnapshot(SyncManifest{});
    return DriveSnapshot(openCatalogue(stored.data).manifest);
}

// A drive with an access id is tried with that group's keys first, from the last one back: with
// keys 1, 2 and 3 held, 3, then 2, then 1, stopping at the first that opens. Only if none does are
// the workspace's vaults tried.
DriveClient::OpenedCatalogue DriveClient::openCatalogue(ByteView sealed) const {
    const DriveInfo chosen = target();
    std::optional<Bytes> json;
    if (chosen.access) {
        if (auto held = workspace.driveVaults.find(*chosen.access); held != workspace.driveVaults.end()) {
            for (auto it = held->second.rbegin(); it != held->second.rend() && !json; ++it) {
                try {
                    json = Manifest::openJSON(sealed, it->second);
                } catch (...) {
                    // Older catalogues may still be sealed with a team key.
                }
            }
        }
    }
    if (!json) {
        try {
            json = workspace.openWithVaults<Bytes>([&](const Vault& each) { return Manifest::openJSON(sealed, each); });
        } catch (...) {
            // The errors go from the most telling to the least: a restricted drive whose keys are
            // not held, then a store that is read-only while keys are awaited, and otherVault when
            // neither explains it.
            if (drive && drive->isRestricted() && !keys().canOpen()) throw DriveAccessError::notOnDrive(drive->name);
            if (auto readOnly = std::dynamic_pointer_cast<ReadOnlyObjectStore>(store())) {
                if (readOnly->reason().isKeyWait()) throw readOnly->reason();
            }
            throw DriveClientError::otherVault();
        }
    }
    // Fields this code does not know come back separately so that `commit` can seal them in again;
    // without that, a rewrite would drop them.
    auto read = SyncManifest::decodeKeepingUnknownFields(*json);
    return {std::move(read.manifest), std::move(read.unknown)};
}

// The catalogue rewrite.

SyncManifest DriveClient::commit(const Change& change, std::stop_token stop, const ObjectStore::Sleeper& sleep) const {
    const DriveInfo chosen = target();
    if (auto wait = workspace.waitReason(chosen)) throw *wait;
    if (workspace.folderScope && workspace.folderScope->access == ScopeAccess::read) throw ScopeError::readOnly();
    const auto sealing = keys().sealing();
    if (!sealing) throw DriveAccessError::notOnDrive(chosen.name);

    // Assigned anew by every attempt, so what is left is the last attempt's.
    std::optional<SyncManifest> written;
    std::map<UUID, ObjectSpace> released;
    std::vector<ActivityEvent> activity;
    // Tells a real write from an edit that changed nothing: in that case `written` still holds the
    // merged catalogue for the caller, but there is no new content to mark.
    bool wrote = false;

    store()->update(
        manifestKey, commitAttempts,
        [&](const std::optional<Bytes>& current) -> std::optional<Bytes> {
            SyncManifest stored;
            UnknownFields unknown;
            if (current) {
                auto opened = openCatalogue(*current);
                stored = std::move(opened.manifest);
                unknown = std::move(opened.unknown);
            }
            for (const auto& [_, item] : stored.items) {
                if (item.isLegacy()) throw DriveClientError::legacyManifest();
            }

            SyncItems live = liveItems(stored);
            change(live);

            const CatalogTime now = CatalogClock::now();
            // `stored` goes in on both sides of the edited items, so the differences the merge
            // finds are those `change` made.
            auto outcome = DriveSync::merge(stored, live, {}, stored, device, SyncRequests{}, now);
            written = outcome.manifest;
            // A former attempt may have filled this, and the branch below does not always assign
            // it.
            activity.clear();
            if (outcome.needsUpload && workspace.signer) {
                std::optional<SyncManifest> before;
                if (current) before = stored;
                activity = DriveSync::activity(before, outcome.manifest, device, chosen.id, chosen.name, {}, now);
            }

            // Built from the catalogue before the edit, because the merged one may no longer name
            // the content it released. Content without an entry here is left out of `released` and
            // so is not deleted.
            std::map<UUID, ObjectSpace> spaces;
            for (const auto& [_, item] : stored.items) {
                for (const auto& [content, key] : item.contentKeys()) {
                    spaces.insert_or_assign(content, ObjectSpace::of(key.scope, chosen));
                }
            }
            released.clear();
            for (const auto& content : outcome.released) {
                if (auto space = spaces.find(content); space != spaces.end()) released.emplace(content, space->second);
            }

            wrote = outcome.needsUpload;
            if (!outcome.needsUpload) return std::nullopt;
            return outcome.manifest.sealKeepingUnknownFields(*sealing, unknown);
        },
        std::move(stop), sleep);

    // A private drive whose catalogue now names content another computer
    // sealed for the whole team is marked for re-encryption; the commit
    // stands whatever the mark's write does.
    if (wrote && written && chosen.isRestricted()) {
        try {
            workspace.flagOpenContent(chosen, *written);
        } catch (...) {
        }
    }

    // The other members read this change in the team's activity; a failure
    // to record it never fails the commit.
    if (!activity.empty()) {
        try {
            if (auto view = workspace.sealing(chosen))
                view->recordActivity(activity, device, std::chrono::system_clock::now());
        } catch (...) {
        }
    }

    // Content is never deleted from an agent's scope: its catalogues are not
    // all visible from here.
    if (!released.empty() && !workspace.folderScope) {
        try {
            if (auto container = sharedContainerURL()) {
                DriveListSightings sightings(std::make_shared<SharedDefaults>(*container));
                deleteReleased(released, sightings);
            }
        } catch (...) {
            // Deleting released content never fails the commit.
        }
    }
    return written.value_or(SyncManifest{});
}

// Sorts the content by the space it is stored in, then sweeps each space on its own, so one with
// an unreadable catalogue does not hold up the rest. With a and b in space X and c in Y, X is
// swept for {a, b} and Y for {c}. Being noexcept, it has to catch everything here: an exception
// that got out would end the program.
void DriveClient::deleteReleased(const std::map<UUID, ObjectSpace>& released,
                                 DriveListSightings& sightings) const noexcept {
    try {
        std::unordered_map<ObjectSpace, std::set<UUID>> bySpace;
        std::vector<ObjectSpace> order;
        for (const auto& [content, space] : released) {
            auto [at, inserted] = bySpace.try_emplace(space);
            if (inserted) order.push_back(space);
            at->second.insert(content);
        }
        const DriveKeys driveKeys = keys();
        for (const auto& space : order) {
            ObjectSweep sweep{bySpace[space], {}};
            // The second pass asks for the kept objects again, so it judges by a fresh reading and
            // not by the first one's answer.
            for (int pass = 0; pass < 2; ++pass) {
                std::optional<std::set<UUID>> kept;
                try {
                    kept = workspace.keptObjects(space, std::chrono::system_clock::now(), sightings);
                } catch (...) {
                    // A failed reading counts as an unknown answer, not as an empty set, which
                    // would make everything look free.
                    kept.reset();
                }
                // Some catalogue of the space could not be read: nothing in
                // it may be called free.
                if (!kept) break;
                std::set<UUID> deleted;
                for (const auto& content : sweep.next(kept, {})) {
                    try {
                        store()->deleteObject(driveKeys.objectKey(content, space));
                        deleted.insert(content);
                    } catch (...) {
                        // Stays a candidate; a later sweep may take it.
                    }
                }
                sweep.deleted(deleted);
            }
        }
    } catch (...) {
    }
}

// Changes by path.

std::optional<UUID> DriveClient::ensureFolders(const std::vector<std::string>& components, SyncItems& live,
                                               CatalogTime now) {
    // Walks down from the root, making what is missing. For a/b/c with only a present, it finds a,
    // makes b under a and c under b, and returns the id of c. New folders go into `live` at once,
    // so the next component is looked up beneath them. With no components it returns no id, which
    // stands for the root.
    std::optional<UUID> current;
    for (std::size_t k = 0; k < components.size(); ++k) {
        auto found = DriveSnapshot::child(components[k], current, live);
        if (!found) {
            DrivePath::validateName(components[k]);
            SyncItem folder;
            folder.id = UUID::random();
            folder.parentId = current;
            folder.name = components[k];
            folder.folder = true;
            folder.modified = now;
            live.emplace(folder.id, folder);
            current = folder.id;
            continue;
        }
        // k + 1 components name the path up to the obstacle: for a/b/c with b a file, k is 1 and
        // the error says a/b.
        if (!found->folder) throw DriveClientError::notAFolder(DrivePath::joined(components, k + 1));
        current = found->id;
    }
    return current;
}

void DriveClient::placeFile(const Placement& placement, SyncItems& live, CatalogTime now) {
    auto parent = ensureFolders(placement.parent, live, now);
    auto existing = DriveSnapshot::child(placement.name, parent, live);
    if (!existing) {
        SyncItem file;
        file.id = placement.itemId;
        file.parentId = parent;
        file.name = placement.name;
        file.contentId = placement.contentId;
        file.size = placement.size;
        file.chunkSize = placement.chunkSize;
        file.modified = now;
        file.keyVersion = placement.keyVersion;
        file.keyScope = placement.keyScope;
        live.insert_or_assign(file.id, file);
        return;
    }
    if (existing->folder) {
        auto components = placement.parent;
        components.push_back(placement.name);
        throw DriveClientError::isAFolder(DrivePath::joined(components));
    }
    // `existing` is a copy, so the change has to go through the map. The item keeps its own id and
    // the placement's itemId is not used, so the file stays the same item with new content.
    SyncItem& file = live.at(existing->id);
    file.contentId = placement.contentId;
    file.size = placement.size;
    file.chunkSize = placement.chunkSize;
    file.keyScope = placement.keyScope;
    file.keyVersion = placement.keyVersion;
    // The old file key belongs to the content just replaced; kept, it would be paired with the new
    // content.
    file.fileKey.reset();
    file.modified = now;
}

std::vector<DriveClient::Entry> DriveClient::remove(std::string_view path, bool recursive, std::stop_token stop) const {
    const std::string whole(path);
    std::vector<Entry> removed;
    commit(
        [&](SyncItems& live) {
            auto item = DriveSnapshot::lookup(DrivePath::components(whole), live);
            if (!item) throw DriveClientError::badPath(whole);
            auto subtree = DriveSnapshot::subtree(item->id, live);
            // The subtree counts the item itself: an empty folder gives 1 and goes without
            // `recursive`, a folder with one file gives 2 and is refused.
            if (subtree.size() > 1 && !recursive) throw DriveClientError::notEmpty(whole);

            // Paths are worked out before anything is erased, since each is built from the item's
            // parents.
            SyncManifest before{live, std::nullopt};
            std::vector<Entry> entries;
            for (const auto& id : subtree) entries.push_back({live.at(id), before.path(id)});
            std::sort(entries.begin(), entries.end(),
                      [](const Entry& a, const Entry& b) { return textBefore(a.path, b.path); });
            for (const auto& id : subtree) live.erase(id);
            removed = std::move(entries);
        },
        std::move(stop));
    return removed;
}

// Chooses between moving into a folder and renaming. With a.txt moved to docs, an existing folder
// docs gives docs/a.txt; if nothing is there, the file is renamed docs; docs/ with no such folder
// is notFound. An empty destination is the root, where the item keeps its name. Unlike placeFile,
// this makes no folders.
DriveClient::Entry DriveClient::move(std::string_view from, std::string_view to, std::stop_token stop) const {
    const std::string source(from), destination(to);
    std::optional<UUID> moved;
    auto written = commit(
        [&](SyncItems& live) {
            auto item = DriveSnapshot::lookup(DrivePath::components(source), live);
            if (!item) throw DriveClientError::badPath(source);

            auto components = DrivePath::components(destination);
            std::vector<std::string> targetComponents;
            std::string name = item->name;
            if (!components.empty()) {
                std::optional<SyncItem> existing;
                try {
                    existing = DriveSnapshot::lookup(components, live);
                } catch (const DriveClientError&) {
                    existing.reset();
                }
                if (existing && existing->folder) {
                    targetComponents = components;
                } else if (destination.ends_with('/')) {
                    throw DriveClientError::notFound(destination);
                } else {
                    name = components.back();
                    targetComponents.assign(components.begin(), components.end() - 1);
                }
            }
            DrivePath::validateName(name);

            auto target = DriveSnapshot::lookup(targetComponents, live);
            if (target && !target->folder) throw DriveClientError::notAFolder(DrivePath::joined(targetComponents));
            // The subtree includes the item itself, so a folder can go neither into itself nor
            // below; either would cut it off from the root.
            if (target && DriveSnapshot::subtree(item->id, live).count(target->id)) {
                throw DriveClientError::intoItself(source);
            }
            auto clash = DriveSnapshot::child(name, idOf(target), live);
            if (clash && clash->id != item->id) throw DriveClientError::exists(destination);

            SyncItem& changed = live.at(item->id);
            changed.parentId = idOf(target);
            changed.name = name;
            changed.modified = CatalogClock::now();
            moved = item->id;
        },
        std::move(stop));
    auto found = moved ? written.items.find(*moved) : written.items.end();
    if (found == written.items.end()) throw DriveClientError::notFound(destination);
    return {found->second, written.path(found->first)};
}

// Makes missing parents as well, and answers with the existing folder when the path is already
// there.
DriveClient::Entry DriveClient::makeFolder(std::string_view path, std::stop_token stop) const {
    const std::string whole(path);
    auto components = DrivePath::components(whole);
    if (components.empty()) throw DriveClientError::badPath(whole);
    std::optional<UUID> made;
    auto written =
        commit([&](SyncItems& live) { made = ensureFolders(components, live, CatalogClock::now()); }, std::move(stop));
    auto found = made ? written.items.find(*made) : written.items.end();
    if (found == written.items.end()) throw DriveClientError::notFound(whole);
    return {found->second, written.path(found->first)};
}

// Defined beside the client it builds so that the workspace needs nothing of the drive layer.
DriveClient Workspace::client(const DriveInfo& drive, SyncDevice device,
                              std::optional<HTTPSession> rangeSession) const {
    // Fills in the signer's user id only for a workspace that is not personal, and only when the
    // caller gave none.
    if (!device.user && !id.personal && signer) device.user = signer->userId;
    return DriveClient{*this, std::move(device), manifestKey(drive.id), std::move(rangeSession), drive};
}

}  // namespace tarnu
