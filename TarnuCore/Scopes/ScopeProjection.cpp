/*
 * Cuts one folder out of a drive's manifest as the view an agent gets, and carries the agent's
 * edits of that view back into the drive. project makes the view, changes turns the difference of
 * two views into puts and removals, apply writes those into the drive's items, and sameView tells
 * whether two views differ. Items at the top of a view have no parent, which apply turns back into
 * the root folder. apply also needs the view the agent was shown, because it limits which contents
 * a put may name and which items a removal may erase.
 */
#include "TarnuCore/Scopes/ScopeProjection.h"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCrypto/PurposeLabels.h"

namespace tarnu::ScopeProjection {

namespace {

// Children by parent over a map of items, built once: the subtree of a
// folder is then one walk down instead of repeated passes over every item.
// Ids that leave the map afterwards are skipped by the walks.
class ChildIndex {
  public:
    // `keep` chooses what is indexed: project passes live, so nothing below a deleted folder is
    // reached, while apply indexes deleted items too.
    template <class Keep>
    ChildIndex(const SyncItems& items, const Keep& keep) {
        for (const auto& [id, item] : items) {
            if (keep(item) && item.parentId) children_[*item.parentId].push_back(id);
        }
    }

    // `top` and every id of `items` whose chain of parents reaches it.
    std::unordered_set<UUID> subtree(const UUID& top, const SyncItems& items) const {
        std::unordered_set<UUID> found{top};
        std::vector<UUID> pending{top};
        while (!pending.empty()) {
            const UUID at = pending.back();
            pending.pop_back();
            auto below = children_.find(at);
            if (below == children_.end()) continue;
            for (const UUID& child : below->second) {
                // An id is queued only when it is new in found, so a loop of parents cannot keep
                // the walk going. With A under top and top under A, top is already found and is
                // not queued again.
                if (items.count(child) && found.insert(child).second) pending.push_back(child);
            }
        }
        return found;
    }

  private:
    std::unordered_map<UUID, std::vector<UUID>> children_;
};

bool live(const SyncItem& item) { return !item.deleted; }

// The fields whose difference is a change by the agent.
bool sameShape(const SyncItem& a, const SyncItem& b) {
    // Modification time, device, history and fileKey are not compared, so a new time alone is no
    // change. Neither is deleted, as both callers pass live items only.
    return a.parentId == b.parentId && a.folder == b.folder && a.contentId == b.contentId && a.size == b.size &&
           a.chunkSize == b.chunkSize && a.keyScope == b.keyScope && a.keyVersion == b.keyVersion &&
           (a.name == b.name || sameName(a.name, b.name));
}

// What the drive knows of one content object: its key and the geometry it
// was stored with.
struct KnownContent {
    ContentKey key;
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;
};

std::unordered_map<UUID, KnownContent> knownContents(const SyncItems& items) {
    std::unordered_map<UUID, KnownContent> known;
    for (const auto& [id, item] : items) {
        // try_emplace keeps the first entry for a content id, and an item's current content goes
        // in ahead of its history. Deleted items count too.
        if (item.contentId)
            known.try_emplace(*item.contentId, KnownContent{item.contentKey(), item.size, item.chunkSize});
        for (const auto& version : item.history) {
            known.try_emplace(version.contentId, KnownContent{version.contentKey(), version.size, version.chunkSize});
        }
    }
    return known;
}

// Whether `parent` may hold `child`: a folder of the items whose chain of
// parents reaches `root` without passing through `child` (which would close
// a loop). One walk up, bounded by the number of items.
bool usableParent(const UUID& parent, const UUID& child, const UUID& root, const SyncItems& items) {
    auto found = items.find(parent);
    if (found == items.end() || !found->second.folder) return false;
    std::optional<UUID> at = parent;
    // With A under B under root, putting C into A walks A, B, root and passes. Putting B into A
    // meets B on the second step and is refused. The step limit ends a loop that does not pass
    // through child.
    for (std::size_t steps = 0; at && steps <= items.size(); ++steps) {
        if (*at == child) return false;
        if (*at == root) return true;
        auto item = items.find(*at);
        if (item == items.end()) return false;
        at = item->second.parentId;
    }
    return false;
}

// Live items by parent and composed name, built once, so that finding who
// else holds a name in a folder costs the items of that name only.
class NameIndex {
  public:
    explicit NameIndex(const SyncItems& items) {
        for (const auto& [id, item] : items) {
            if (live(item)) add(item);
        }
    }

    // Whether a live item other than `self` holds the name (canonically
    // equal) in the parent.
    bool takenByAnother(const std::optional<UUID>& parent, const std::string& name, const UUID& self,
                        const SyncItems& items) const {
        auto found = entries_.find({parent, composedForm(name)});
        if (found == entries_.end()) return false;
        for (const UUID& id : found->second) {
            auto item = items.find(id);
            if (id != self && item != items.end() && live(item->second)) return true;
        }
        return false;
    }
    // Call it once the item carries its new name: the id leaves the entry of the old name and goes
    // under the one add builds. Without that, the next item of the old name would still see a
    // clash.
    void rename(const SyncItem& item, const std::string& from) {
        auto found = entries_.find({item.parentId, composedForm(from)});
        if (found != entries_.end()) std::erase(found->second, item.id);
        if (live(item)) add(item);
    }

  private:
    void add(const SyncItem& item) { entries_[{item.parentId, composedForm(item.name)}].push_back(item.id); }

    std::map<std::pair<std::optional<UUID>, std::string>, std::vector<UUID>> entries_;
};

}  // namespace

// The same folder and id give the same text, so an id that apply must replace becomes the same new
// id each time, and a later put updates that record instead of adding a second. The folder is part
// of the text, so two scopes do not share one.
UUID derivedId(const UUID& folder, const UUID& id) {
    return UUID::derived(std::string(labels::scopeItem) + folder.uppercased() + ":" + id.uppercased());
}

std::optional<SyncManifest> project(const SyncManifest& drive, const UUID& folder, const FileKeyOf& fileKey) {
    auto top = drive.items.find(folder);
    // Nothing for a folder that is missing, deleted or really a file; an empty folder gives an
    // empty manifest instead.
    if (top == drive.items.end() || !live(top->second) || !top->second.folder) return std::nullopt;

    const ChildIndex index(drive.items, live);
    SyncManifest scope;
    for (const UUID& id : index.subtree(folder, drive.items)) {
        if (id == folder) continue;
        SyncItem item = drive.items.at(id);
        if (!live(item)) continue;
        if (item.parentId == folder) item.parentId.reset();
        // The copy leaves without its older versions and author, and with the bridge's device in
        // place of the real one.
        item.history.clear();
        item.device = bridgeDevice;
        item.deviceName = bridgeDeviceName;
        item.by.reset();
        item.fileKey.reset();
        if (!item.folder) {
            if (!item.contentId) continue;
            auto key = fileKey(item);
            // A file whose key cannot be had stays out of the view. apply then does not find it in
            // shown and keeps it when the agent removes its folder.
            if (!key) continue;
            item.fileKey = Bytes(key->bytes().begin(), key->bytes().end());
        }
        scope.items.emplace(id, std::move(item));
    }
    return scope;
}

// A put carries the item's whole new state, so renaming a.txt to b.txt is one put and no removal.
// An item that was deleted in the older view and is live in the newer one is a put as well.
std::vector<ScopeChange> changes(const SyncManifest& older, const SyncManifest& newer) {
    std::vector<ScopeChange> puts, removals;
    for (const auto& [id, item] : newer.items) {
        if (!live(item)) continue;
        auto before = older.items.find(id);
        if (before != older.items.end() && live(before->second) && sameShape(before->second, item)) continue;
        puts.push_back(ScopeChange::put(item));
    }
    for (const auto& [id, item] : older.items) {
        if (!live(item)) continue;
        auto after = newer.items.find(id);
        if (after == newer.items.end() || !live(after->second)) removals.push_back(ScopeChange::remove(id));
    }
    puts.insert(puts.end(), removals.begin(), removals.end());
    return puts;
}

void apply(const std::vector<ScopeChange>& changes, SyncItems& items, const UUID& root,
           const std::map<UUID, Reencrypted>& reencrypted, const SyncManifest& shown, CatalogTime now) {
    auto top = items.find(root);
    // Thrown before the first write, so items is unchanged.
    if (top == items.end() || !top->second.folder || top->second.deleted) throw ScopeError::folderGone();

    // Taken before any put, with deleted items included, so moves made below do not alter what
    // counts as inside.
    const std::unordered_set<UUID> inside =
        ChildIndex(items, [](const SyncItem&) { return true; }).subtree(root, items);
    // Items the puts below add are the agent's own, inside the folder: the
    // map grows as they go in, so "outside" must not count them, or a file
    // put after its new folder would find that folder outside and lose it.
    std::unordered_set<UUID> added;
    const auto outside = [&](const UUID& id) { return items.count(id) && !inside.count(id) && !added.count(id); };
    std::unordered_set<UUID> shownContents;
    for (const auto& [id, item] : shown.items) {
        if (item.contentId) shownContents.insert(*item.contentId);
    }
    // Copied before the puts overwrite anything: when two files swap contents, the second put
    // still finds what the first file held.
    const std::unordered_map<UUID, KnownContent> known = knownContents(items);

    // New ids are settled for all puts before one is applied, so a child listed ahead of its
    // parent already gets the parent's new id. An id is replaced when it belongs to an item
    // outside the folder, is the root itself, or names an item of the other kind, such as a file
    // put under a folder's id.
    std::unordered_map<UUID, UUID> idMap;
    for (const auto& change : changes) {
        if (change.kind != ScopeChange::Kind::put) continue;
        const UUID& id = change.item.id;
        auto existing = items.find(id);
        const bool otherKind = existing != items.end() && existing->second.folder != change.item.folder;
        if (outside(id) || id == root || otherKind) idMap.insert_or_assign(id, derivedId(root, id));
    }
    const auto translate = [&](const UUID& id) {
        if (auto mapped = idMap.find(id); mapped != idMap.end()) return mapped->second;
        // Parents and removals can name an id that has no put of its own. One from outside, or the
        // root, still becomes a derived id and so does not reach the drive's own item.
        if (outside(id) || id == root) return derivedId(root, id);
        return id;
    };

    // Puts.
    std::vector<UUID> stored;
    for (const auto& change : changes) {
        if (change.kind != ScopeChange::Kind::put) continue;
        const SyncItem& put = change.item;
        // An unusable name drops the whole put. A child of a new folder dropped here ends up in
        // the root through the parent check below.
        if (!isSafePathComponent(put.name)) continue;
        const UUID target = translate(put.id);
        auto existing = items.find(target);
        if (existing != items.end() && existing->second.folder != put.folder) continue;

        SyncItem record;
        if (existing != items.end()) {
            // Starts from the drive's record, so what the put does not set stays as it was.
            record = existing->second;
        } else {
            record.id = target;
            record.name = put.name;
            record.folder = put.folder;
            record.modified = now;
        }
        if (!put.folder) {
            // With the same content id and key, the drive's size and chunk size stay, whatever the
            // put states.
            const bool unchanged = existing != items.end() && put.contentId == record.contentId &&
                                   put.keyScope == record.keyScope && put.keyVersion == record.keyVersion;
            if (!unchanged) {
                std::optional<KnownContent> accepted;
                std::optional<UUID> acceptedId;
                if (put.contentId && put.keyScope == KeyScope::folder) {
                    // Content under a folder key is taken only when the caller supplies its
                    // re-encrypted form; the record then gets that form's id and key, not the
                    // agent's.
                    if (auto entry = reencrypted.find(*put.contentId); entry != reencrypted.end()) {
                        accepted = KnownContent{entry->second.key, put.size, put.chunkSize};
                        acceptedId = entry->second.contentId;
                    }
                } else if (put.contentId && shownContents.count(*put.contentId)) {
                    // Other content must have been in the view shown to the agent, and its key and
                    // geometry come from the drive's records, not from the put.
                    if (auto entry = known.find(*put.contentId); entry != known.end()) {
                        accepted = entry->second;
                        acceptedId = put.contentId;
                    }
                }
                if (accepted) {
                    record.contentId = acceptedId;
                    record.setContentKey(accepted->key);
                    record.size = accepted->size;
                    record.chunkSize = accepted->chunkSize;
                } else if (existing == items.end()) {
                    // A new file without accepted content is dropped. An existing one keeps its
                    // old content but still takes the put's name and parent.
                    continue;
                }
            }
        }
        record.name = put.name;
        record.parentId = put.parentId ? translate(*put.parentId) : root;
        record.fileKey.reset();
        record.modified = now;
        if (existing == items.end()) added.insert(target);
        items.insert_or_assign(target, std::move(record));
        stored.push_back(target);
    }

    // Parents that do not exist, are files, lie outside or would close a loop.
    for (const UUID& id : stored) {
        // Waits until all puts are in, as a parent may come after its child. Each repair counts
        // for the next check: with A under B and B under A, A moves to the root and B may then
        // stay under A.
        auto record = items.find(id);
        if (record == items.end()) continue;
        const auto& parent = record->second.parentId;
        if (parent && *parent != root && !usableParent(*parent, id, root, items)) record->second.parentId = root;
    }

    // Names taken by another item.
    NameIndex names(items);
    // Runs after the parents are settled, because names are indexed by parent. Only items just put
    // are renamed. Of two puts with one name in one folder, the first gets the mark and the second
    // keeps the name if nobody else holds it.
    for (const UUID& id : stored) {
        auto record = items.find(id);
        if (record == items.end()) continue;
        SyncItem& item = record->second;
        if (!names.takenByAnother(item.parentId, item.name, id, items)) continue;
        const std::string before = item.name;
        auto [stem, extension] = DriveSync::splitExtension(item.name, item.folder);
        item.name = stem + " (" + std::string(agentMark) + ")" + extension;
        names.rename(item, before);
    }

    // Deletions, keeping what the agent was never shown and the folders on
    // its way up.
    const std::unordered_set<UUID> storedSet(stored.begin(), stored.end());
    // Indexed after the puts, so an item the agent moved out of a folder is not below it when that
    // folder is removed.
    const ChildIndex tree(items, [](const SyncItem&) { return true; });
    for (const auto& change : changes) {
        if (change.kind != ScopeChange::Kind::remove) continue;
        const UUID target = translate(change.id);
        // changes can list a folder and the items in it, so an item may already be gone with its
        // folder when its own turn comes.
        if (target == root || !inside.count(target) || !items.count(target) || !shown.items.count(target)) continue;
        const std::unordered_set<UUID> below = tree.subtree(target, items);
        std::unordered_set<UUID> keep;
        for (const UUID& y : below) {
            if (shown.items.count(y) || storedSet.count(y)) continue;
            std::optional<UUID> at = y;
            // Say F is removed and holds A and B, and B holds C, which was not shown: C, B and F
            // are kept and A goes. The climb ends above F, or at an id already kept, whose way up
            // was walked before.
            while (at && below.count(*at) && keep.insert(*at).second) {
                auto item = items.find(*at);
                at = item == items.end() ? std::nullopt : item->second.parentId;
            }
        }
        for (const UUID& id : below) {
            if (!keep.count(id)) items.erase(id);
        }
    }
}

// Steps through both maps together, skipping deleted items, and so relies on both yielding ids in
// the same order. It compares fileKey as well, which changes does not, so a new key alone makes
// two views differ.
bool sameView(const SyncManifest& a, const SyncManifest& b) {
    auto next = [](const SyncItems& items, SyncItems::const_iterator at) {
        while (at != items.end() && !live(at->second)) ++at;
        return at;
    };
    auto x = next(a.items, a.items.begin());
    auto y = next(b.items, b.items.begin());
    while (x != a.items.end() && y != b.items.end()) {
        if (x->first != y->first || !sameShape(x->second, y->second) || x->second.fileKey != y->second.fileKey)
            return false;
        x = next(a.items, ++x);
        y = next(b.items, ++y);
    }
    // If only one side has reached its end, the other still holds a live item and the views
    // differ.
    return x == a.items.end() && y == b.items.end();
}

}  // namespace tarnu::ScopeProjection
