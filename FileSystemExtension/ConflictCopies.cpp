/*
 * Settles name clashes and the items behind them for the volume: a conflicting version is kept
 * beside the original under a free name, and a file known only locally can be dropped. The
 * catalogue entry and the item in the table describe the same file, so both are added or removed
 * together, joined by the file id. Names are checked against the items of the folder in question.
 */
#include <fmt/format.h>

#include "FileSystemExtension/TarnuVolume.h"
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Catalog/DriveSync.h"

namespace tarnu {

namespace {

NameSet namesIn(const ItemTable& items, ItemID folder, const TarnuItem* excluding) {
    NameSet taken;
    for (const auto& item : items.children(folder))
        if (item.get() != excluding) taken.insert(item->name());
    return taken;
}

}  // namespace

ItemPtr TarnuVolume::keepConflictCopy(const DriveEntry& of, std::string_view device) {
    const UUID& content = of.contentIdentifier();
    // Derived from what it copies, so the same conflict seen twice, here or
    // on another computer, gives one copy.
    auto copyId = UUID::derived(std::string(conflictCopyLabel) + of.fileId.uppercased() + ":" + content.uppercased());
    // Null also tells the caller that this copy is in the catalogue already, so nothing was added.
    if (catalog.find(copyId)) return nullptr;

    DriveEntry copy = of;
    copy.fileId = copyId;
    copy.contentId = content;
    copy.state = DriveEntry::State::uploaded;
    copy.version = 1;
    copy.replacedContentIds.reset();
    // The link and its expiry are not carried over, so makeRemote finds no stored link on the copy
    // and needs a signer to reach the content.
    copy.url.reset();
    copy.urlExpires.reset();

    auto folder = folderIdentifier(of.parentId);
    auto taken = namesIn(items, folder, nullptr);
    auto name = DriveSync::conflictName(of.name, device, false);
    // If the conflict name is taken too, it goes through conflictName a second time, and
    // uniqueName then settles what is still taken.
    if (taken.contains(name)) name = DriveSync::uniqueName(DriveSync::conflictName(name, device, false), false, taken);
    copy.name = name;

    std::shared_ptr<ByteSource> source;
    if (makeRemote) source = makeRemote(copy);
    // makeRemote may be unset or give null, for instance when no key is found; the copy is still
    // listed, with its size.
    if (!source) source = std::make_shared<UnavailableSource>(copy.size);
    catalog.append(copy);
    auto item = std::make_shared<TarnuItem>(copy.name, ItemType::file, takeNextID(), folder, std::move(source),
                                            copy.fileId, copy.created, copy.modified);
    items.append(item);
    note(fmt::format("drive: kept {}'s version as {}", device, catalogPath(copy).value_or(copy.name)));
    return item;
}

std::string TarnuVolume::freeName(std::string_view name, ItemID folder, std::string_view device, bool isFolder,
                                  const TarnuItem* excluding) const {
    auto taken = namesIn(items, folder, excluding);
    if (!taken.contains(name)) return std::string(name);
    return DriveSync::uniqueName(DriveSync::conflictName(name, device, isFolder), isFolder, taken);
}

// The item counts as inside itself, so moving a folder into itself is found as well. The root, and
// a chain that breaks off at an unknown parent, give false.
bool TarnuVolume::isInside(ItemID identifier, const TarnuItem& item) const {
    // Bounded by the number of items, so a parent loop cannot hang the volume.
    for (std::size_t steps = 0; identifier != ItemIDs::root && steps <= items.size(); ++steps) {
        if (identifier == item.identifier) return true;
        auto next = items.find(identifier);
        if (!next) return false;
        identifier = next->parentIdentifier();
    }
    return false;
}

bool TarnuVolume::isLocalOnlyFile(const TarnuItem& item) const {
    if (!item.isFile() || !item.entryID) return false;
    auto* found = catalog.find(*item.entryID);
    return found && found->state == DriveEntry::State::localOnly;
}

void TarnuVolume::discardLocalOnly(const TarnuItem& item) {
    if (!isLocalOnlyFile(item)) return;
    // Taken out before the removal, so the steps after it need nothing more from the item.
    auto fileId = *item.entryID;
    items.remove(item);
    catalog.removeAll(fileId);
    dirty.erase(fileId);
    if (auto location = scope.stagingFile(fileId)) {
        std::error_code ignored;
        std::filesystem::remove(*location, ignored);
    }
}

}  // namespace tarnu
