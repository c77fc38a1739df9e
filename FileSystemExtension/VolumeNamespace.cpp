/*
 * Looks up, creates, removes and renames entries in the volume, changing the item tree that
 * programs see and the catalogue behind it under one hold of the volume lock. The public
 * operations check their arguments first and answer with an errno value, then take the lock and
 * look at the name again before they change anything. makeItem, checkRemovable, remove and
 * renameEntry do the inner work and rely on the caller's hold. Once both sides agree,
 * catalogChanged is given the ids of the entries touched.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "FileSystemExtension/TarnuVolume.h"

namespace tarnu {

namespace {

// A null item counts as not a directory, so callers need no null check of their own before they
// dereference it.
bool isDirectoryItem(const ItemPtr& item) { return item && item->isDirectory(); }

bool isRefusedFolderName(std::string_view name) {
    return std::ranges::find(TarnuVolume::refusedFolderNames, name) != std::end(TarnuVolume::refusedFolderNames);
}

// The mount tells programs that names hold at most this many bytes; a longer
// one is refused as a local file system refuses it, never served.
bool isTooLong(const TarnuVolume::Name& name) { return name && name->size() > TarnuVolume::maximumNameLength; }

// A folder's modification and change times move when an entry is added to
// it, removed from it or renamed in it, as on a local file system: file
// managers, make and backup tools look at them. Only the volume's item
// moves; the catalogue keeps the folder's own time.
void folderChanged(const ItemPtr& root, const ItemTable& items, ItemID folder, Date now) {
    // The root is passed in because it is held beside the item table, not in it. Callers hold the
    // volume lock, and a folder the table does not have is skipped.
    auto item = folder == ItemIDs::root ? root : items.find(folder);
    if (!item || !item->isDirectory()) return;
    item->modified = now;
    item->changed = now;
}

}  // namespace

// A missing name or a parent that is not a directory reads as ENOENT, the same answer as for a
// name nobody holds. Only an overlong name gets its own error, and it is tested first.
VolumeResult<ItemPtr> TarnuVolume::lookup(const ItemPtr& directory, const Name& name) {
    if (isTooLong(name)) return VolumeError{ENAMETOOLONG};
    if (!isDirectoryItem(directory) || !name) return VolumeError{ENOENT};
    std::lock_guard guard(lock);
    auto found = items.child(directory->identifier, *name);
    if (!found) return VolumeError{ENOENT};
    return found;
}

// The first check that fails decides the error, and the null test has to lead because the later
// ones dereference the name. The lock is held across makeItem, so its test for an existing name
// and its insertion act as one step.
VolumeResult<ItemPtr> TarnuVolume::createItem(const Name& name, ItemType type, const ItemPtr& directory) {
    if (!isDirectoryItem(directory) || !name) return VolumeError{ENOTDIR};
    if (isTooLong(name)) return VolumeError{ENAMETOOLONG};
    if (type != ItemType::file && type != ItemType::directory) return VolumeError{ENOTSUP};
    if (refusesChange({*name})) return VolumeError{EROFS};
    touchActivity(*name);
    if (type == ItemType::directory && isRefusedFolderName(*name)) return VolumeError{EPERM};
    std::lock_guard guard(lock);
    return makeItem(*name, type, *directory);
}

// The caller holds the volume lock. A new item gets one random id, which ties together its tree
// item, its catalogue entry and, for a file, its staging file.
VolumeResult<ItemPtr> TarnuVolume::makeItem(const std::string& name, ItemType type, const TarnuItem& directory) {
    if (items.child(directory.identifier, name)) return VolumeError{EEXIST};
    auto fileId = UUID::random();
    auto now = clock->date();
    std::optional<UUID> parentId;
    // A parent id left empty means the root, which has no entry in the catalogue to point to.
    if (directory.identifier != ItemIDs::root) parentId = directory.entryID;

    if (type == ItemType::directory) {
        auto item = std::make_shared<TarnuItem>(name, ItemType::directory, takeNextID(), directory.identifier, nullptr,
                                                fileId, now, now);
        items.append(item);
        folderChanged(root, items, directory.identifier, now);
        auto entry = DriveEntry::newFolder(fileId, name, parentId, now);
        catalog.append(entry);
        catalogChanged({fileId});
        note(fmt::format("drive: new folder {}", catalogPath(entry).value_or(entry.name)));
        return item;
    }

    // The staging file is opened before the tree or the catalogue is touched, so a failure here
    // returns EIO and leaves no half-made item behind.
    auto location = scope.stagingFile(fileId);
    if (!location) return VolumeError{EIO};
    std::shared_ptr<StagingSource> staged;
    try {
        // A spare descriptor is adopted when there is one for this location; an empty handle falls
        // back to opening the file.
        auto spare = stagingSpares ? stagingSpares->take(*location) : UniqueFd{};
        staged = spare ? StagingSource::adopt(std::move(spare), clock) : StagingSource::open(*location, true, clock);
    } catch (const std::exception&) {
        return VolumeError{EIO};
    }
    auto entry = DriveEntry::newFile(fileId, name, parentId, now);
    auto item =
        std::make_shared<TarnuItem>(name, ItemType::file, takeNextID(), directory.identifier, staged, fileId, now, now);
    items.append(item);
    folderChanged(root, items, directory.identifier, now);
    catalog.append(entry);
    catalogChanged({fileId});
    lastStagedChange_ = clock->now();
    // A file whose entry starts as localOnly gets no growing stream and no log line.
    if (entry.state != DriveEntry::State::localOnly) {
        startGrowing(fileId);
        note(fmt::format("drive: new file {}", catalogPath(entry).value_or(entry.name)));
    }
    return item;
}

// A missing directory or name, or a name now held by another item, counts as success with nothing
// removed.
VolumeResult<> TarnuVolume::removeItem(const ItemPtr& item, const Name& name, const ItemPtr& directory) {
    if (!item) return VolumeError{EINVAL};
    {
        std::lock_guard guard(lock);
        if (!isDirectoryItem(directory) || !name) return {};
        // Another item may have taken the name since the caller looked it up:
        // then nothing is removed.
        if (items.child(directory->identifier, *name) != item) return {};
        if (refusesChange({item->name()})) return VolumeError{EROFS};
        if (auto removed = remove(*item); !removed) return removed;
        // The change is reported here and not in remove, so that renameItem can report a replaced
        // item and the moved one in a single call.
        if (item->entryID) catalogChanged({*item->entryID});
    }
    touchActivity(item->name());
    return {};
}

// Changes nothing, so renameItem can ask before it commits to a replacement. An item without a
// catalogue entry is refused with EPERM, and a folder must have no children left in the tree.
VolumeResult<> TarnuVolume::checkRemovable(const TarnuItem& item) const {
    if (!item.entryID) return VolumeError{EPERM};
    auto* entry = catalog.find(*item.entryID);
    if (!entry) return VolumeError{EPERM};
    if (entry->state == DriveEntry::State::folder && items.childCount(item.identifier) > 0) {
        return VolumeError{ENOTEMPTY};
    }
    return {};
}

// The caller holds the lock and reports the change afterwards. What happens to the catalogue entry
// depends on its state: folders and uploaded files stay as deleting, while other files are dropped
// together with their staged bytes.
VolumeResult<> TarnuVolume::remove(const TarnuItem& item) {
    if (auto removable = checkRemovable(item); !removable) return removable;
    auto fileId = *item.entryID;
    auto* entry = catalog.find(fileId);
    // State and name are copied out because removeAll below can drop the entry this pointer refers
    // to, and both are still needed for the log line.
    auto state = entry->state;
    auto entryName = entry->name;
    folderChanged(root, items, item.parentIdentifier(), clock->date());
    auto dropAttributes = [&] {
        if (xattrs.erase(fileId) > 0) xattrsDirty = true;
    };

    if (state == DriveEntry::State::folder) {
        dropAttributes();
        items.remove(item);
        // The entry outlives its item: reviveRemovedFolder looks for a deleting entry without an
        // item when another computer has added something inside the folder.
        entry->state = DriveEntry::State::deleting;
        note(fmt::format("drive: removed folder {}", entryName));
        return {};
    }

    items.remove(item);
    dirty.erase(fileId);
    dropAttributes();
    if (state == DriveEntry::State::uploaded) {
        // The application deletes the stored object and reports back.
        entry->state = DriveEntry::State::deleting;
    } else {
        // Nothing was stored under this entry's uploaded state, so no deleting entry is kept. A
        // staging file that cannot be removed does not fail the removal.
        catalog.removeAll(fileId);
        if (auto staged = scope.stagingFile(fileId)) {
            std::error_code ignored;
            std::filesystem::remove(*staged, ignored);
        }
        if (growing.contains(fileId)) dropStream(fileId);
    }
    if (state != DriveEntry::State::localOnly) note(fmt::format("drive: removed {}", entryName));
    return {};
}

VolumeResult<std::string> TarnuVolume::renameItem(const ItemPtr& item, const Name& sourceName, const Name& newName,
                                                  const ItemPtr& destination, const ItemPtr& over) {
    if (isTooLong(newName)) return VolumeError{ENAMETOOLONG};
    if (!item || !item->entryID || !newName || !isDirectoryItem(destination)) return VolumeError{EPERM};
    if (refusesChange({item->name(), *newName})) return VolumeError{EROFS};
    touchActivity(*newName);

    std::lock_guard guard(lock);
    // Every refusal comes before the replaced item is removed.
    if (item->isDirectory() && isInside(destination->identifier, *item)) return VolumeError{EINVAL};
    // The name's holder is looked at again under the lock: one that came
    // after the caller looked is never replaced unasked, and two items never
    // share a name.
    auto holder = items.child(destination->identifier, *newName);
    // Holding the name oneself is allowed, as is a holder the caller named in over. If over no
    // longer holds the name and the name is free, this becomes a plain move and over is left
    // alone.
    if (holder && holder != item && holder != over) return VolumeError{EEXIST};
    bool replaces = over && over != item && holder == over;
    if (replaces) {
        if (item->isDirectory() && !over->isDirectory()) return VolumeError{ENOTDIR};
        if (!item->isDirectory() && over->isDirectory()) return VolumeError{EISDIR};
        if (auto removable = checkRemovable(*over); !removable) return VolumeError{removable.error()};
        if (auto removed = remove(*over); !removed) return VolumeError{removed.error()};
    }

    auto now = clock->date();
    // The old folder is stamped before the move, since parentIdentifier is read from the item and
    // would name the destination afterwards.
    folderChanged(root, items, item->parentIdentifier(), now);
    items.move(*item, destination->identifier, *newName);
    folderChanged(root, items, destination->identifier, now);
    item->changed = now;
    std::optional<UUID> parent;
    if (destination->identifier != ItemIDs::root) parent = destination->entryID;
    // The entry is looked up only now because removing the replaced item may have taken an entry
    // out of the catalogue.
    if (auto* entry = catalog.find(*item->entryID)) renameEntry(*entry, *newName, parent);
    if (replaces && over->entryID) {
        catalogChanged({*over->entryID, *item->entryID});
    } else {
        catalogChanged({*item->entryID});
    }
    // The state is read after renameEntry, so a file that has just become localOnly is not logged
    // and one that has just stopped being so is.
    if (auto* entry = catalog.find(*item->entryID); entry && entry->state != DriveEntry::State::localOnly) {
        note(fmt::format("drive: moved {} \u2192 {}", sourceName.value_or("?"),
                         catalogPath(*entry).value_or(entry->name)));
    }
    return *newName;
}

// Only pending and localOnly entries change state with their name; an uploaded file or a folder
// keeps its own. A pending file at version 3 renamed to a local-only name stays at 3, and renamed
// back it is pending at version 4.
void TarnuVolume::renameEntry(DriveEntry& entry, const std::string& name, const std::optional<UUID>& parent) {
    entry.name = name;
    entry.parentId = parent;
    bool localOnly = isLocalOnly({name});
    if (localOnly && entry.state == DriveEntry::State::pending) {
        entry.state = DriveEntry::State::localOnly;
    } else if (!localOnly && entry.state == DriveEntry::State::localOnly) {
        // Back under an ordinary name: the new version makes it upload.
        entry.state = DriveEntry::State::pending;
        entry.version += 1;
    }
}

}  // namespace tarnu
