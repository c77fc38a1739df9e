#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FileSystemExtension/ByteSource.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

using ItemID = std::uint64_t;

enum class ItemType : std::uint8_t { file = 1, directory = 2 };

namespace ItemIDs {
// The root's parent, the root (FUSE_ROOT_ID is 1 in the kernel's numbering;
// the adapter maps between the two), the demo file, the volume icon, the first
// configured file, and the counter's start: catalogue items get 1001 and up.
inline constexpr ItemID parentOfRoot = 1;
inline constexpr ItemID root = 2;
inline constexpr ItemID demo = 100;
inline constexpr ItemID volumeIcon = 101;
inline constexpr ItemID firstConfigured = 200;
inline constexpr ItemID counterStart = 1000;
}  // namespace ItemIDs

class ItemTable;

// One file or folder of a mounted volume, shared between the volume's item
// table and the FUSE adapter. Fields change only under the volume lock. The
// name, the parent and the source are read through accessors and changed
// only through the item table (ItemTable::move, ItemTable::setSource), which
// keeps its folder and staging indexes in step (both also work on an item
// that is in no table).
class TarnuItem {
  public:
    TarnuItem(std::string name, ItemType itemType, ItemID identifier, ItemID parentIdentifier,
              std::shared_ptr<ByteSource> source, std::optional<UUID> entryID, Date created, Date modified)
        : itemType(itemType),
          identifier(identifier),
          entryID(entryID),
          created(created),
          modified(modified),
          changed(modified),
          name_(std::move(name)),
          parentIdentifier_(parentIdentifier),
          source_(std::move(source)) {}
    TarnuItem() = delete;

    const std::string& name() const { return name_; }
    ItemID parentIdentifier() const { return parentIdentifier_; }
    const std::shared_ptr<ByteSource>& source() const { return source_; }

    bool isDirectory() const { return itemType == ItemType::directory; }
    bool isFile() const { return itemType == ItemType::file; }

    const ItemType itemType;
    const ItemID identifier;
    // Fixed while the item is in a table (the table indexes it).
    std::optional<UUID> entryID;
    Date created;
    Date modified;
    // When the item itself was last changed without its content (renamed or
    // moved; for a folder also an entry added, removed or renamed inside it).
    // Its change time is the later of this and `modified`. Kept only here:
    // nothing of it reaches the catalogue.
    Date changed;

  private:
    friend class ItemTable;
    std::string name_;
    ItemID parentIdentifier_;
    std::shared_ptr<ByteSource> source_;
};

using ItemPtr = std::shared_ptr<TarnuItem>;

// Every item of a volume but the root, in the order made, indexed by
// identifier and by folder and name, so that a lookup is constant time and a
// folder's listing is linear in the folder's size, whatever the volume holds.
// Names are matched after NFC composition (canonically equivalent names are
// the same name; case matters). Not thread-safe: the volume lock guards it.
class ItemTable {
  public:
    ItemTable() = default;
    explicit ItemTable(const std::vector<ItemPtr>& items);

    // Adds at the end of the order.
    void append(ItemPtr item);
    // Removes the item (by identity); false when it is not in the table.
    bool remove(const TarnuItem& item);
    // Renames and/or moves an item, keeping its place in the order.
    void move(TarnuItem& item, ItemID newParent, std::string newName);
    // Gives the item another source (a staged copy for a rewrite, the
    // uploaded object after an upload).
    void setSource(TarnuItem& item, std::shared_ptr<ByteSource> source);

    // The item with that identifier (the first made, should there be two).
    ItemPtr find(ItemID identifier) const;
    // The first item made in `parent` whose name is `name`.
    ItemPtr child(ItemID parent, std::string_view name) const;
    // The items in `parent`, in the order made.
    std::vector<ItemPtr> children(ItemID parent) const;
    // The same without copying the list (a large folder's copy costs fresh
    // pages on every listing).
    template <typename Visit>
    void forEachChild(ItemID parent, Visit visit) const {
        auto folder = folders_.find(parent);
        if (folder == folders_.end()) return;
        for (const auto& [order, item] : folder->second.inOrder) visit(item);
    }
    std::size_t childCount(ItemID parent) const;
    // The first item made that shows the catalogue entry `entryID`.
    ItemPtr withEntry(const UUID& entryID) const;
    // Every item showing the entry, in the order made.
    template <typename Visit>
    void forEachWithEntry(const UUID& entryID, Visit visit) const {
        auto found = byEntry_.find(entryID);
        if (found == byEntry_.end()) return;
        for (const auto& [order, item] : found->second) visit(item);
    }
    bool contains(const TarnuItem& item) const;
    // Every item whose source is a staged copy, in the order made: the few
    // files written here and not yet uploaded, so the staging rules need not
    // walk the whole volume.
    template <typename Visit>
    void forEachStaged(Visit visit) const {
        for (const auto& [order, item] : staged_) visit(item);
    }

    // Every item in the order made.
    std::vector<ItemPtr> all() const;
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const auto& [order, item] : ordered_) visit(item);
    }
    std::size_t size() const { return ordered_.size(); }
    bool empty() const { return ordered_.empty(); }

  private:
    struct Slot {
        std::uint64_t order;
        std::string key;  // the composed name the folder index holds it under
    };
    struct Folder {
        // Sorted by order; kept contiguous so that a listing walks memory
        // in sequence (new items go to the end).
        std::vector<std::pair<std::uint64_t, ItemPtr>> inOrder;
        std::vector<std::pair<std::uint64_t, ItemPtr>>::const_iterator at(std::uint64_t order) const;
        // Composed name to the orders of the items holding it, ascending.
        std::unordered_map<std::string, std::vector<std::uint64_t>> byName;
    };
    void index(const ItemPtr& item, const Slot& slot);
    void unindex(const TarnuItem& item, const Slot& slot);

    std::uint64_t nextOrder_ = 0;
    std::map<std::uint64_t, ItemPtr> ordered_;
    std::unordered_map<const TarnuItem*, Slot> slots_;
    std::unordered_map<ItemID, std::map<std::uint64_t, ItemPtr>> byID_;
    std::unordered_map<UUID, std::map<std::uint64_t, ItemPtr>> byEntry_;
    std::unordered_map<ItemID, Folder> folders_;
    std::map<std::uint64_t, ItemPtr> staged_;
};

}  // namespace tarnu
