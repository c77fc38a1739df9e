// The changes other computers made to the drive, as the application's merge
// leaves them in remote-changes.json: applied to the catalogue and the item
// tree in one hold of the volume lock, each only while this computer's entry
// is still the one the merge saw.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "FileSystemExtension/TarnuVolume.h"
#include "FileSystemExtension/VolumeLog.h"
#include "Tarnu/Store/RemoteChanges.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"

namespace tarnu {

namespace {

struct KeyFields {
    std::optional<std::int64_t> keyVersion;
    std::optional<std::string> keyScope;
    std::optional<UUID> keyAccess;
};

KeyFields keyFields(const SyncItem& item, const std::optional<UUID>& keyAccess) {
    KeyFields fields;
    if (item.keyVersion >= 2) fields.keyVersion = item.keyVersion;
    if (item.keyScope != KeyScope::team) fields.keyScope = std::string(rawValue(item.keyScope));
    if (item.keyScope == KeyScope::restricted) fields.keyAccess = keyAccess;
    return fields;
}

void setKeyFields(DriveEntry& entry, const KeyFields& fields) {
    entry.keyVersion = fields.keyVersion;
    entry.keyScope = fields.keyScope;
    entry.keyAccess = fields.keyAccess;
}

// Held to the clock's range: a stamp of the year 1600 or 3000 from another
// computer shows as the nearest date the clock has.
Date dateOf(CatalogTime time) { return CatalogClock::toSys(time); }

// A name this volume can show: safe as one path component and no longer than
// the names the mount reports it takes (a longer one could be listed but
// never looked up or opened).
bool isShowableName(std::string_view name) {
    return isSafePathComponent(name) && name.size() <= TarnuVolume::maximumNameLength;
}

}  // namespace

bool TarnuVolume::matches(const DriveEntry& entry, const SyncItem& item) {
    if (entry.name != item.name || entry.parentId != item.parentId) return false;
    if (entry.state == DriveEntry::State::folder) return true;
    if (item.contentId == entry.contentIdentifier()) return true;
    const auto& replaced = entry.replacedContentIds;
    if (!replaced || replaced->empty()) return !item.contentId;
    return item.contentId == replaced->back();
}

bool TarnuVolume::hasSameKey(const DriveEntry& entry, const SyncItem& item, const std::optional<UUID>& keyAccess) {
    auto fields = keyFields(item, keyAccess);
    return entry.keyVersion == fields.keyVersion && entry.keyScope == fields.keyScope &&
           entry.keyAccess == fields.keyAccess;
}

bool TarnuVolume::isKeptOut(const DriveEntry& entry) const {
    // Every step adds at least two bytes, so the walk ends by the length
    // limit within maxPathBytes / 2 steps, a parent loop included (such a
    // tree cannot be shown either).
    std::size_t length = 0;
    for (const DriveEntry* at = &entry;;) {
        if (!isShowableName(at->name)) return true;
        length += at->name.size() + (length > 0 ? 1 : 0);
        if (length > maxPathBytes) return true;
        if (!at->parentId) return false;
        at = catalog.find(*at->parentId);
        if (!at) return false;
    }
}

std::optional<std::string> TarnuVolume::catalogPath(const DriveEntry& entry) const {
    return DriveCatalog::path(entry, [this](const UUID& id) { return catalog.find(id); });
}

void TarnuVolume::dropSubtree(const ItemPtr& top) {
    std::vector<ItemPtr> stack{top};
    while (!stack.empty()) {
        auto item = std::move(stack.back());
        stack.pop_back();
        if (item->isDirectory())
            items.forEachChild(item->identifier, [&](const ItemPtr& child) { stack.push_back(child); });
        invalidateName(item->parentIdentifier(), item->name());
        items.remove(*item);
    }
}

void TarnuVolume::keepOutTooDeep(const ItemPtr& top, std::size_t topLength) {
    std::vector<std::pair<ItemPtr, std::size_t>> stack{{top, topLength}};
    std::vector<ItemPtr> tooDeep;
    while (!stack.empty()) {
        // Named apart, not bound: clang does not let the lambda below capture a binding.
        const ItemPtr folder = stack.back().first;
        const std::size_t length = stack.back().second;
        stack.pop_back();
        items.forEachChild(folder->identifier, [&](const ItemPtr& child) {
            auto childLength = length + 1 + child->name().size();
            if (childLength > maxPathBytes)
                tooDeep.push_back(child);
            else if (child->isDirectory())
                stack.emplace_back(child, childLength);
        });
    }
    for (const auto& item : tooDeep) dropSubtree(item);
}

void TarnuVolume::takeRemoteChanges() {
    auto location = scope.remoteChangesURL();
    if (!location) return;
    std::error_code error;
    auto data = readFile(*location, error);
    if (!data && error.value() == ENOENT) return;
    std::vector<CatalogChange> changes;
    if (!data) {
        volumeLog().error(fmt::format("drive {}: remote-changes.json cannot be read ({}); dropped",
                                      scope.id.lowercased(), error.message()));
    } else {
        try {
            std::size_t refused = 0;
            changes = decodeRemoteChanges(*data, &refused);
            if (refused > 0)
                volumeLog().error(fmt::format("drive {}: {} change(s) in remote-changes.json do not decode; left out",
                                              scope.id.lowercased(), refused));
        } catch (const std::exception& failure) {
            volumeLog().error(fmt::format("drive {}: remote-changes.json does not decode ({}); dropped",
                                          scope.id.lowercased(), failure.what()));
        }
    }
    std::optional<UUID> keyAccess;
    if (std::any_of(changes.begin(), changes.end(),
                    [](const CatalogChange& change) { return change.item.keyScope == KeyScope::restricted; }))
        keyAccess = scope.keyAccess();
    {
        std::lock_guard guard(lock);
        applyRemoteChanges(changes, keyAccess);
    }
    // The application takes the file's removal as the sign that the volume
    // shows the changes, so the kernel is told first.
    flushInvalidations(true);
    std::filesystem::remove(*location, error);
}

void TarnuVolume::applyRemoteChanges(const std::vector<CatalogChange>& changes, const std::optional<UUID>& keyAccess) {
    if (changes.empty()) return;
    // Folders added in this list that have not been applied yet: a change
    // inside one waits until the folder is there.
    std::unordered_set<UUID> unappliedFolders;
    for (const auto& change : changes)
        if (change.kind == CatalogChange::Kind::add && change.item.folder) unappliedFolders.insert(change.item.id);
    std::unordered_map<UUID, std::vector<const CatalogChange*>> waiting;
    // The moves and removals in the list by item, until applied. The merge
    // lists changes in id order, and a conflict copy frees its name by
    // renaming this computer's item while the other side's item takes the
    // name: a change landing on a name whose holder leaves it in this list
    // lets the holder go first, or each would end under a copy's name.
    std::unordered_map<UUID, const CatalogChange*> leaving;
    for (const auto& change : changes)
        if (change.kind != CatalogChange::Kind::add) leaving.try_emplace(change.item.id, &change);
    // A chain of renames pulls its holders forward up to a bound, so a list
    // from elsewhere cannot run the stack out.
    constexpr int pullLimit = 64;
    std::unordered_set<const CatalogChange*> applied;
    std::function<void(const CatalogChange&, int)> applyAt = [&](const CatalogChange& change, int depth) {
        if (!applied.insert(&change).second) return;
        if (auto found = leaving.find(change.item.id); found != leaving.end() && found->second == &change)
            leaving.erase(found);
        if (change.kind != CatalogChange::Kind::remove) {
            auto holder = items.child(folderIdentifier(change.item.parentId), change.item.name);
            auto found = holder && holder->entryID && *holder->entryID != change.item.id
                             ? leaving.find(*holder->entryID)
                             : leaving.end();
            if (found != leaving.end() && depth < pullLimit) {
                const auto& first = *found->second;
                // A move into a folder not added yet waits for it, and a
                // folder goes only after what it holds.
                bool waits = first.kind == CatalogChange::Kind::update && first.item.parentId &&
                             unappliedFolders.contains(*first.item.parentId);
                if (!waits && !(first.kind == CatalogChange::Kind::remove && holder->isDirectory()))
                    applyAt(first, depth + 1);
            }
        }
        applyRemoteChange(change, keyAccess);
    };
    auto applyOnce = [&](const CatalogChange& change) { applyAt(change, 0); };

    auto run = [&](const CatalogChange& first) {
        std::vector<const CatalogChange*> stack{&first};
        while (!stack.empty()) {
            const auto* change = stack.back();
            stack.pop_back();
            applyOnce(*change);
            if (change->kind != CatalogChange::Kind::add || !unappliedFolders.erase(change->item.id)) continue;
            if (auto released = waiting.extract(change->item.id))
                stack.insert(stack.end(), released.mapped().rbegin(), released.mapped().rend());
        }
    };
    for (const auto& change : changes) {
        const auto& parent = change.item.parentId;
        if (change.kind != CatalogChange::Kind::remove && parent && *parent != change.item.id &&
            unappliedFolders.contains(*parent))
            waiting[*parent].push_back(&change);
        else
            run(change);
    }
    // What still waits belongs to folders that wait on each other (a loop):
    // applied in file order, each landing where the rules put it.
    std::vector<const CatalogChange*> rest;
    for (auto& [parent, list] : waiting) rest.insert(rest.end(), list.begin(), list.end());
    std::sort(rest.begin(), rest.end());
    for (const auto* change : rest) applyOnce(*change);

    generation += 1;
    saveCatalog();
}

void TarnuVolume::reviveRemovedFolder(const std::optional<UUID>& folderId, std::string_view device) {
    // Only a folder has children elsewhere, so a removed entry that is a
    // parent there was a folder here. Bounded: a parent loop ends the walk.
    std::vector<UUID> removed;
    for (auto at = folderId; at && removed.size() <= maxPathBytes / 2;) {
        auto* entry = catalog.find(*at);
        if (!entry || entry->state != DriveEntry::State::deleting || items.withEntry(*at)) break;
        removed.push_back(*at);
        at = entry->parentId;
    }
    for (auto id = removed.rbegin(); id != removed.rend(); ++id) {
        auto* entry = catalog.find(*id);
        auto parent = folderIdentifier(entry->parentId);
        // Under a folder kept out of the volume it stays out as well.
        if (entry->parentId && parent == ItemIDs::root && catalog.find(*entry->parentId)) return;
        auto name = freeName(entry->name, parent, device, true, nullptr);
        if (!isShowableName(name)) return;
        entry->state = DriveEntry::State::folder;
        entry->name = name;
        items.append(std::make_shared<TarnuItem>(name, ItemType::directory, takeNextID(), parent, nullptr, *id,
                                                 entry->created, entry->modified));
        invalidateName(parent, name);
        invalidateItem(parent);
        note(fmt::format("drive: from {}: kept folder {}, removed here, for what was added in it", device,
                         catalogPath(*entry).value_or(name)));
    }
}

void TarnuVolume::applyRemoteChange(const CatalogChange& change, const std::optional<UUID>& keyAccess) {
    const auto& item = change.item;
    const auto& device = item.deviceName;
    auto pathOf = [&](const DriveEntry& entry) { return catalogPath(entry).value_or(entry.name); };
    // The length of the drive path of the folder with that id, or nothing
    // when that folder is kept out of the volume; 0 for the root.
    auto folderPathLength = [&](const std::optional<UUID>& folderId) -> std::optional<std::size_t> {
        if (!folderId) return 0;
        auto* folder = catalog.find(*folderId);
        if (!folder) return 0;
        if (isKeptOut(*folder)) return std::nullopt;
        auto path = catalogPath(*folder);
        return path ? std::optional(path->size()) : std::nullopt;
    };
    // Whether `name` in that folder fits under a mount point.
    auto fits = [&](const std::optional<UUID>& folderId, const std::string& name) -> std::optional<std::size_t> {
        if (!isShowableName(name)) return std::nullopt;
        auto above = folderPathLength(folderId);
        if (!above) return std::nullopt;
        auto length = *above + (*above > 0 ? 1 : 0) + name.size();
        if (length > maxPathBytes) return std::nullopt;
        return length;
    };

    // The item's own name unless another item of the folder holds it: one
    // lookup, and the folder's names are gathered only on a clash, so many
    // adds into one folder cost what they add, not the folder's size each.
    auto freeNameHere = [&](ItemID folder, const TarnuItem* excluding) {
        auto holder = items.child(folder, item.name);
        if (!holder) return item.name;
        return freeName(item.name, folder, device, item.folder, excluding);
    };

    switch (change.kind) {
        case CatalogChange::Kind::add: {
            if (catalog.find(item.id)) return;
            reviveRemovedFolder(item.parentId, device);
            auto parent = folderIdentifier(item.parentId);
            DriveEntry entry;
            entry.fileId = item.id;
            entry.name = item.name;
            entry.parentId = parent == ItemIDs::root ? std::nullopt : item.parentId;
            bool keptOut = !isShowableName(item.name);
            if (!keptOut) {
                // A folder above that is itself kept out has no item: the
                // child would otherwise land in the root.
                if (item.parentId && parent == ItemIDs::root && catalog.find(*item.parentId)) {
                    entry.parentId = item.parentId;
                    keptOut = true;
                } else {
                    entry.name = freeNameHere(parent, nullptr);
                    keptOut = !fits(entry.parentId, entry.name);
                }
            } else {
                entry.parentId = item.parentId;
            }
            if (item.folder) {
                entry.state = DriveEntry::State::folder;
                entry.size = 0;
            } else {
                entry.state = DriveEntry::State::uploaded;
                entry.size = item.size;
                entry.contentId = item.contentId;
                setKeyFields(entry, keyFields(item, keyAccess));
            }
            entry.version = 1;
            entry.created = entry.modified = dateOf(item.modified);
            entry.chunkSize = item.chunkSize;
            catalog.append(entry);
            auto identifier = takeNextID();
            if (keptOut) {
                // The entry stays in the catalogue, so this computer does not
                // read as having deleted it; only the volume leaves it out.
                note(fmt::format("drive: from {}: left out {}: its name or path is too long or unsafe here", device,
                                 item.name));
                return;
            }
            std::shared_ptr<ByteSource> source;
            if (!item.folder) {
                if (makeRemote) source = makeRemote(entry);
                if (!source) source = std::make_shared<UnavailableSource>(item.size);
            }
            items.append(std::make_shared<TarnuItem>(entry.name, item.folder ? ItemType::directory : ItemType::file,
                                                     identifier, parent, std::move(source), item.id, entry.created,
                                                     entry.modified));
            invalidateName(parent, entry.name);
            invalidateItem(parent);
            note(fmt::format("drive: from {}: new {} {}", device, item.folder ? "folder" : "file", pathOf(entry)));
            return;
        }

        case CatalogChange::Kind::update: {
            auto current = entry(item.id);
            auto volumeItem = items.withEntry(item.id);
            if (current && !volumeItem && change.expected && matches(*current, *change.expected) &&
                isKeptOut(*current)) {
                // Kept out of the volume: the catalogue follows, the item
                // tree shows it from the next mount if it fits by then.
                current->name = item.name;
                current->parentId = item.parentId;
                if (!item.folder) {
                    current->contentId = item.contentId;
                    current->size = item.size;
                    current->chunkSize = item.chunkSize;
                    current->modified = dateOf(item.modified);
                    setKeyFields(*current, keyFields(item, keyAccess));
                    current->url.reset();
                    current->urlExpires.reset();
                    current->version += 1;
                }
                if (auto* stored = catalog.find(item.id)) *stored = *current;
                return;
            }
            if (!current || !volumeItem || !change.expected || !matches(*current, *change.expected)) {
                note(fmt::format("drive: skipped a change from {} to {}: changed here since", device, item.name));
                return;
            }
            DriveEntry updated = *current;
            if (updated.name != item.name || updated.parentId != item.parentId) {
                reviveRemovedFolder(item.parentId, device);
                auto parent = folderIdentifier(item.parentId);
                if (volumeItem->isDirectory() && (parent == volumeItem->identifier || isInside(parent, *volumeItem)))
                    return;
                auto oldParent = volumeItem->parentIdentifier();
                auto keptOutAbove = item.parentId && parent == ItemIDs::root && catalog.find(*item.parentId);
                auto name =
                    isShowableName(item.name) && !keptOutAbove ? freeNameHere(parent, volumeItem.get()) : item.name;
                updated.name = name;
                updated.parentId = parent == ItemIDs::root && !keptOutAbove ? std::nullopt : item.parentId;
                invalidateName(oldParent, volumeItem->name());
                invalidateItem(oldParent);
                auto length = keptOutAbove ? std::nullopt : fits(updated.parentId, name);
                if (!length) {
                    dropSubtree(volumeItem);
                    note(fmt::format("drive: from {}: left out {}: its name or path is too long or unsafe here", device,
                                     item.name));
                } else {
                    items.move(*volumeItem, parent, name);
                    invalidateName(parent, name);
                    invalidateItem(parent);
                    if (volumeItem->isDirectory()) keepOutTooDeep(volumeItem, *length);
                    note(fmt::format("drive: from {}: moved to {}", device, pathOf(updated)));
                }
            }
            if (!item.folder) {
                auto old = updated.contentIdentifier();
                bool take = false;
                if (item.contentId == old && item.size == updated.size) {
                    take = updated.state == DriveEntry::State::uploaded && !hasSameKey(updated, item, keyAccess);
                } else if (updated.state == DriveEntry::State::uploaded) {
                    take = true;
                } else {
                    const auto& replaced = updated.replacedContentIds;
                    bool rechunkedHere =
                        replaced && !replaced->empty() &&
                        std::any_of(item.rechunked.begin(), item.rechunked.end(),
                                    [&](const SyncRechunk& r) { return r.contentId == replaced->back(); });
                    if (!rechunkedHere) {
                        DriveEntry theirs = updated;
                        theirs.contentId = item.contentId;
                        theirs.size = item.size;
                        theirs.chunkSize = item.chunkSize;
                        theirs.modified = dateOf(item.modified);
                        setKeyFields(theirs, keyFields(item, keyAccess));
                        if (auto copy = keepConflictCopy(theirs, device)) {
                            invalidateName(copy->parentIdentifier(), copy->name());
                            invalidateItem(copy->parentIdentifier());
                        }
                    }
                }
                if (take) {
                    std::optional<SyncRechunk> record;
                    if (item.size == updated.size) {
                        for (const auto& r : item.rechunked) {
                            if (r.contentId == old || (updated.rechunk && r.contentId == updated.rechunk->from)) {
                                record = r;
                                break;
                            }
                        }
                    }
                    updated.contentId = item.contentId;
                    updated.size = item.size;
                    updated.chunkSize = item.chunkSize;
                    updated.modified = dateOf(item.modified);
                    setKeyFields(updated, keyFields(item, keyAccess));
                    updated.url.reset();
                    updated.urlExpires.reset();
                    updated.version += 1;
                    updated.rechunk.reset();
                    if (record && item.contentId)
                        updated.rechunk =
                            DriveEntry::Rechunk{record->contentId, *item.contentId, dateOf(record->replaced)};
                    std::shared_ptr<ByteSource> source;
                    if (makeRemote) source = makeRemote(updated);
                    if (!source) source = std::make_shared<UnavailableSource>(item.size);
                    if (openFiles.contains(item.id)) {
                        deferredContent[item.id] = Deferred{std::move(source), old, device, record.has_value()};
                    } else {
                        items.setSource(*volumeItem, std::move(source));
                        invalidateItem(volumeItem->identifier);
                    }
                    volumeItem->modified = updated.modified;
                    if (record)
                        note(fmt::format("drive: from {}: {} re-chunked (same content, smaller chunks)", device,
                                         pathOf(updated)));
                    else
                        note(fmt::format("drive: from {}: new version of {}", device, pathOf(updated)));
                }
            }
            if (auto* stored = catalog.find(item.id)) *stored = updated;
            return;
        }

        case CatalogChange::Kind::remove: {
            // A removal the merge found without its remover's name.
            std::string_view from = device.empty() ? std::string_view("another computer") : device;
            auto current = entry(item.id);
            auto volumeItem = items.withEntry(item.id);
            auto keep = [&] {
                note(fmt::format("drive: kept {}, removed on {}: changed here since", item.name, from));
            };
            if (!current || !change.expected || !matches(*current, *change.expected)) return keep();
            if (!volumeItem) {
                if (!isKeptOut(*current)) return keep();
                // Never shown here: only the catalogue holds it.
                auto path = pathOf(*current);
                catalog.removeAll(item.id);
                note(fmt::format("drive: from {}: removed {}", from, path));
                return;
            }
            if (current->state == DriveEntry::State::folder) {
                auto children = items.children(volumeItem->identifier);
                if (!std::all_of(children.begin(), children.end(),
                                 [&](const ItemPtr& child) { return isLocalOnlyFile(*child); }))
                    return keep();
                for (const auto& child : children) {
                    invalidateName(volumeItem->identifier, child->name());
                    discardLocalOnly(*child);
                }
            } else if (current->state == DriveEntry::State::uploaded) {
                auto dotted = items.child(volumeItem->parentIdentifier(), "._" + current->name);
                if (dotted && isLocalOnlyFile(*dotted)) {
                    invalidateName(dotted->parentIdentifier(), dotted->name());
                    discardLocalOnly(*dotted);
                }
            } else {
                return keep();
            }
            auto path = pathOf(*current);
            if (xattrs.erase(item.id) > 0) xattrsDirty = true;
            invalidateName(volumeItem->parentIdentifier(), volumeItem->name());
            invalidateItem(volumeItem->parentIdentifier());
            items.remove(*volumeItem);
            catalog.removeAll(item.id);
            deferredContent.erase(item.id);
            note(fmt::format("drive: from {}: removed {}", from, path));
            return;
        }
    }
}

}  // namespace tarnu
