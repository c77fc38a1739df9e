/*
 * Keeps a volume's items findable by identifier, catalog entry, parent folder and name, and tells
 * which are backed by a staged copy. Each item gets a rising order number when appended, and the
 * indexes are tied together by that number. A slot per item, found by the item's address,
 * remembers the order and the name key it was filed under. Parent, name or source of a listed item
 * must therefore change through move and setSource, or the indexes no longer match it. Nothing
 * here takes a lock.
 */
#include <algorithm>

#include "FileSystemExtension/LocalSources.h"
#include "FileSystemExtension/TarnuItem.h"
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu {

std::vector<std::pair<std::uint64_t, ItemPtr>>::const_iterator ItemTable::Folder::at(std::uint64_t order) const {
    auto place = std::lower_bound(inOrder.begin(), inOrder.end(), order,
                                  [](const auto& entry, std::uint64_t wanted) { return entry.first < wanted; });
    // The search stops at the first order not below the wanted one, so a gap must be ruled out:
    // with orders 2, 5 and 9, asking for 6 lands on 9 and answers the end.
    return place != inOrder.end() && place->first == order ? place : inOrder.end();
}

ItemTable::ItemTable(const std::vector<ItemPtr>& items) {
    for (const auto& item : items) append(item);
}

void ItemTable::append(ItemPtr item) {
    Slot slot{nextOrder_++, composedForm(item->name_)};
    ordered_.emplace(slot.order, item);
    index(item, slot);
    slots_.emplace(item.get(), std::move(slot));
}

void ItemTable::index(const ItemPtr& item, const Slot& slot) {
    byID_[item->identifier].emplace(slot.order, item);
    if (item->entryID) byEntry_[*item->entryID].emplace(slot.order, item);
    // The cast gives null for an item without a source, which is then simply not listed as staged.
    if (dynamic_cast<StagingSource*>(item->source_.get())) staged_.emplace(slot.order, item);
    auto& folder = folders_[item->parentIdentifier_];
    // A sorted insert rather than an append, because a moved item keeps its old order: order 3
    // entering a folder that holds 1, 4 and 6 goes between 1 and 4.
    auto place = std::lower_bound(folder.inOrder.begin(), folder.inOrder.end(), slot.order,
                                  [](const auto& entry, std::uint64_t order) { return entry.first < order; });
    folder.inOrder.emplace(place, slot.order, item);
    auto& orders = folder.byName[slot.key];
    orders.insert(std::upper_bound(orders.begin(), orders.end(), slot.order), slot.order);
}

// Finds the entries through the item's present parent and the slot's key, so it has to run before
// either changes.
void ItemTable::unindex(const TarnuItem& item, const Slot& slot) {
    auto eraseFrom = [&](auto& map, const auto& key) {
        auto found = map.find(key);
        if (found == map.end()) return;
        found->second.erase(slot.order);
        // Drops a key with its last item, so the maps hold no empty groups.
        if (found->second.empty()) map.erase(found);
    };
    eraseFrom(byID_, item.identifier);
    if (item.entryID) eraseFrom(byEntry_, *item.entryID);
    staged_.erase(slot.order);
    auto folder = folders_.find(item.parentIdentifier_);
    if (folder == folders_.end()) return;
    auto& inOrder = folder->second.inOrder;
    auto place = folder->second.at(slot.order);
    if (place != inOrder.end()) inOrder.erase(place);
    auto named = folder->second.byName.find(slot.key);
    if (named != folder->second.byName.end()) {
        std::erase(named->second, slot.order);
        if (named->second.empty()) folder->second.byName.erase(named);
    }
    if (folder->second.inOrder.empty()) folders_.erase(folder);
}

bool ItemTable::remove(const TarnuItem& item) {
    auto slot = slots_.find(&item);
    if (slot == slots_.end()) return false;
    unindex(item, slot->second);
    // Comes after unindex, since this reference keeps the item alive while its fields are still
    // being read there.
    ordered_.erase(slot->second.order);
    slots_.erase(slot);
    return true;
}

void ItemTable::move(TarnuItem& item, ItemID newParent, std::string newName) {
    auto slot = slots_.find(&item);
    if (slot == slots_.end()) {
        // An item outside the table has no index entries, so changing its fields is enough.
        item.parentIdentifier_ = newParent;
        item.name_ = std::move(newName);
        return;
    }
    auto shared = ordered_.at(slot->second.order);
    unindex(item, slot->second);
    item.parentIdentifier_ = newParent;
    item.name_ = std::move(newName);
    slot->second.key = composedForm(item.name_);
    // Files the item again under its old order, so a rename within a folder leaves its place in
    // the listing unchanged.
    index(shared, slot->second);
}

void ItemTable::setSource(TarnuItem& item, std::shared_ptr<ByteSource> source) {
    item.source_ = std::move(source);
    auto slot = slots_.find(&item);
    if (slot == slots_.end()) return;
    // The order is the same before and after, so replacing one staged copy with another keeps a
    // single entry.
    if (dynamic_cast<StagingSource*>(item.source_.get()))
        staged_.insert_or_assign(slot->second.order, ordered_.at(slot->second.order));
    else
        staged_.erase(slot->second.order);
}

ItemPtr ItemTable::find(ItemID identifier) const {
    auto found = byID_.find(identifier);
    if (found == byID_.end() || found->second.empty()) return nullptr;
    return found->second.begin()->second;
}

ItemPtr ItemTable::child(ItemID parent, std::string_view name) const {
    auto folder = folders_.find(parent);
    if (folder == folders_.end()) return nullptr;
    // The name passes through the same composedForm as the stored keys, so spellings it maps to
    // one text find the same child.
    auto named = folder->second.byName.find(composedForm(name));
    if (named == folder->second.byName.end() || named->second.empty()) return nullptr;
    // When several children share a name, the lowest order wins: of 4 and 7 it answers 4, and 7
    // only once 4 is gone.
    auto place = folder->second.at(named->second.front());
    return place == folder->second.inOrder.end() ? nullptr : place->second;
}

std::vector<ItemPtr> ItemTable::children(ItemID parent) const {
    // A copy of the list, so callers may change the table while walking it; an unknown parent and
    // an empty folder look the same.
    std::vector<ItemPtr> result;
    auto folder = folders_.find(parent);
    if (folder == folders_.end()) return result;
    result.reserve(folder->second.inOrder.size());
    for (const auto& [order, item] : folder->second.inOrder) result.push_back(item);
    return result;
}

std::size_t ItemTable::childCount(ItemID parent) const {
    auto folder = folders_.find(parent);
    return folder == folders_.end() ? 0 : folder->second.inOrder.size();
}

ItemPtr ItemTable::withEntry(const UUID& entryID) const {
    auto found = byEntry_.find(entryID);
    if (found == byEntry_.end() || found->second.empty()) return nullptr;
    return found->second.begin()->second;
}

// Goes by the object's address, so another item with an equal identifier does not count.
bool ItemTable::contains(const TarnuItem& item) const { return slots_.contains(&item); }

std::vector<ItemPtr> ItemTable::all() const {
    std::vector<ItemPtr> result;
    result.reserve(ordered_.size());
    for (const auto& [order, item] : ordered_) result.push_back(item);
    return result;
}

}  // namespace tarnu
