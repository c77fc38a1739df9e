#include "TarnuCore/Catalog/CatalogMerge.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu::DriveSync {
namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

CatalogTime earlier(CatalogTime t, std::chrono::seconds by) {
    return catalogTime(secondsSince2001(t) - double(by.count()));
}

bool withinDeletionWindow(CatalogTime a, CatalogTime b) {
    double apart = secondsSince2001(a) - secondsSince2001(b);
    return (apart < 0 ? -apart : apart) <= double(deletedTogether.count());
}

const SyncItem* lookup(const SyncItems& items, const UUID& id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
}

// Looks items up by ids that only grow, walking the map once instead of
// searching it for every id: the passes visit ids in order, and on large
// catalogues the searches' cache misses cost more than the work itself.
class Cursor {
  public:
    explicit Cursor(const SyncItems& items) : at_(items.begin()), end_(items.end()) {}
    const SyncItem* find(const UUID& id) {
        while (at_ != end_ && at_->first < id) ++at_;
        return at_ != end_ && at_->first == id ? &at_->second : nullptr;
    }

  private:
    SyncItems::const_iterator at_, end_;
};

// An id's version on each side the merge reads, in the order the passes
// consult them: base, remote, local.
using Sides = std::array<const SyncItem*, 3>;

// Finds the sides of ids that only grow, walking each map once.
class SideCursors {
  public:
    SideCursors(const SyncItems& base, const SyncItems& local, const SyncItems& remote)
        : base_(base), remote_(remote), local_(local) {}
    Sides operator()(const UUID& id) { return {base_.find(id), remote_.find(id), local_.find(id)}; }

  private:
    Cursor base_, remote_, local_;
};

// The same from the merge's own walk: every id of any side once, in order,
// with its versions. One list instead of three maps to walk again: on large
// catalogues the walks through the maps' nodes are most of a pass's cost.
struct SideRow {
    UUID id;
    Sides sides;
};

class RowCursor {
  public:
    explicit RowCursor(const std::vector<SideRow>& rows) : rows_(rows) {}
    Sides operator()(const UUID& id) {
        while (at_ < rows_.size() && rows_[at_].id < id) ++at_;
        if (at_ < rows_.size() && rows_[at_].id == id) return rows_[at_].sides;
        return {nullptr, nullptr, nullptr};
    }

  private:
    const std::vector<SideRow>& rows_;
    std::size_t at_ = 0;
};

// A set of ids kept as one sorted list: built once, then only searched. On
// catalogues of many items a node per id costs more in the allocator and in
// cache misses than the binary searches do.
class SortedIds {
  public:
    void add(const UUID& id) { ids_.push_back(id); }
    // Call once after the last add.
    void seal() {
        if (!std::is_sorted(ids_.begin(), ids_.end())) std::sort(ids_.begin(), ids_.end());
        ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    }
    bool contains(const UUID& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    // The id's place in the sorted list; none when absent.
    std::size_t position(const UUID& id) const {
        auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        return it != ids_.end() && *it == id ? std::size_t(it - ids_.begin()) : none;
    }

  private:
    std::vector<UUID> ids_;
};

void takeContent(SyncItem& into, const SyncItem& from) {
    into.folder = from.folder;
    into.contentId = from.contentId;
    into.size = from.size;
    into.chunkSize = from.chunkSize;
    into.keyScope = from.keyScope;
    into.keyVersion = from.keyVersion;
    into.fileKey = from.fileKey;
    into.rechunked = from.rechunked;
}

// The pieces of a drive path between its slashes, as numbers: two items get
// the same number exactly when SyncManifest::path would give them the same
// text, without building texts whose total length grows with depth squared.
using PathTable = std::map<std::pair<std::size_t, std::string>, std::size_t>;

class PathNumbers {
  public:
    // Numbers are comparable between catalogues numbered with one table.
    PathNumbers(const SyncItems& items, PathTable& table) : items_(items), table_(table) {}

    std::size_t of(const UUID& id) {
        if (auto known = memo_.find(id); known != memo_.end()) return known->second;
        // Climb to the first item whose number is known, the top, a missing
        // parent or a loop; then number the climbed items from the top down.
        std::vector<const SyncItem*> chain;
        std::unordered_map<UUID, std::size_t> onChain;
        std::size_t above = 0;
        for (auto* item = &items_.at(id);;) {
            onChain.emplace(item->id, chain.size());
            chain.push_back(item);
            if (!item->parentId) break;
            if (auto known = memo_.find(*item->parentId); known != memo_.end()) {
                above = known->second;
                break;
            }
            auto* parent = lookup(items_, *item->parentId);
            if (!parent) break;
            if (auto loop = onChain.find(parent->id); loop != onChain.end()) {
                // Each member of a loop has a path of its own (the loop read
                // from that member); such input is rare, so walk each one.
                for (auto i = loop->second; i < chain.size(); ++i) memo_[chain[i]->id] = literal(*chain[i]);
                above = memo_[parent->id];
                chain.resize(loop->second);
                break;
            }
            item = parent;
        }
        for (auto i = chain.size(); i-- > 0;) {
            above = extend(above, chain[i]->name);
            memo_[chain[i]->id] = above;
        }
        return memo_.at(id);
    }

  private:
    std::size_t extend(std::size_t above, std::string_view name) {
        for (std::size_t start = 0;;) {
            auto slash = name.find('/', start);
            auto piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
            auto [it, added] = table_.try_emplace({above, std::string(piece)}, table_.size() + 1);
            above = it->second;
            if (slash == std::string_view::npos) return above;
            start = slash + 1;
        }
    }

    std::size_t literal(const SyncItem& start) {
        std::vector<const std::string*> names{&start.name};
        std::unordered_set<UUID> seen{start.id};
        for (auto parent = start.parentId; parent && !seen.count(*parent);) {
            auto* up = lookup(items_, *parent);
            if (!up) break;
            names.push_back(&up->name);
            seen.insert(up->id);
            parent = up->parentId;
        }
        std::size_t key = 0;
        for (auto name = names.rbegin(); name != names.rend(); ++name) key = extend(key, **name);
        return key;
    }

    const SyncItems& items_;
    PathTable& table_;
    std::unordered_map<UUID, std::size_t> memo_;
};

// The number of pieces of the drive path (SyncManifest::path split at "/") of
// every item the changes name, each chain climbed once however many changes
// share it; only the climbed items are visited, so a sync that changes a few
// items of a large catalogue costs little.
std::unordered_map<UUID, std::size_t> pathDepths(const SyncItems& items, const std::vector<CatalogChange>& wanted) {
    auto pieces = [](const SyncItem& item) {
        return std::size_t(1) + std::size_t(std::count(item.name.begin(), item.name.end(), '/'));
    };
    std::unordered_map<UUID, std::size_t> depth;
    std::vector<const SyncItem*> chain;
    std::unordered_map<UUID, std::size_t> onChain;
    for (auto& change : wanted) {
        auto* start = lookup(items, change.item.id);
        if (!start || depth.count(start->id)) continue;
        chain.clear();
        onChain.clear();
        std::size_t above = 0;
        for (auto* at = start;;) {
            onChain.emplace(at->id, chain.size());
            chain.push_back(at);
            if (!at->parentId) break;
            if (auto known = depth.find(*at->parentId); known != depth.end()) {
                above = known->second;
                break;
            }
            auto* parent = lookup(items, *at->parentId);
            if (!parent) break;
            if (auto loop = onChain.find(parent->id); loop != onChain.end()) {
                // A path climbs a loop once whichever member it starts from.
                std::size_t total = 0;
                for (auto i = loop->second; i < chain.size(); ++i) total += pieces(*chain[i]);
                for (auto i = loop->second; i < chain.size(); ++i) depth[chain[i]->id] = total;
                above = total;
                chain.resize(loop->second);
                break;
            }
            at = parent;
        }
        for (auto i = chain.size(); i-- > 0;) {
            above += pieces(*chain[i]);
            depth[chain[i]->id] = above;
        }
    }
    return depth;
}

// Range add, point query over positions 0..n-1.
class Fenwick {
  public:
    explicit Fenwick(std::size_t n) : tree_(n + 1, 0) {}
    void addRange(std::size_t from, std::size_t to) {
        add(from, 1);
        add(to + 1, -1);
    }
    long long at(std::size_t position) const {
        long long sum = 0;
        for (auto i = position + 1; i > 0; i -= i & (~i + 1)) sum += tree_[i];
        return sum;
    }

  private:
    void add(std::size_t position, long long value) {
        for (auto i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += value;
    }
    std::vector<long long> tree_;
};

// uniqueName, resuming the count where the last call for the same name
// stopped: within one settling the taken names only grow, so the first free
// number never goes down, and a folder of many same-named items is settled
// in linear rather than quadratic time.
std::string uniqueNameResuming(const std::string& name, bool folder, const NameSet& taken, std::size_t& next) {
    if (next == 0) {
        if (!taken.contains(name)) return name;
        next = 2;
    }
    auto [stem, extension] = splitExtension(name, folder);
    for (;; ++next) {
        auto candidate = stem + " " + std::to_string(next) + extension;
        if (!taken.contains(candidate)) return candidate;
    }
}

}  // namespace

void restampAfter(SyncItem& item, std::optional<CatalogTime> after, const SyncDevice& device, CatalogTime now) {
    item.modified = now;
    if (after) {
        auto stamped = catalogTime(secondsSince2001(*after) + 0.001);
        if (stamped >= now) item.modified = stamped;
    }
    item.device = device.id;
    item.deviceName = device.name;
    item.by = device.user;
}

SyncItem restamp(SyncItem item, const SyncDevice& device, CatalogTime now) {
    restampAfter(item, item.modified, device, now);
    return item;
}

bool samePlace(const SyncItem& a, const SyncItem& b) { return a.parentId == b.parentId && a.name == b.name; }

bool sameContent(const SyncItem& a, const SyncItem& b) {
    return a.folder == b.folder && a.contentId == b.contentId && a.size == b.size && a.chunkSize == b.chunkSize &&
           a.keyScope == b.keyScope && a.keyVersion == b.keyVersion;
}

bool sameState(const SyncItem& a, const SyncItem& b) {
    return samePlace(a, b) && sameContent(a, b) && a.deleted == b.deleted;
}

SyncItems adoptLocalIds(const SyncItems& remote, const SyncItems& local) {
    if (std::none_of(remote.begin(), remote.end(), [](auto& entry) { return entry.second.isLegacy(); })) return remote;
    PathTable table;
    PathNumbers localPaths(local, table), remotePaths(remote, table);
    // Of two local items with one path or one content, the first in id order.
    std::unordered_map<std::size_t, UUID> folderByPath;
    std::unordered_map<UUID, UUID> fileByContent;
    for (auto& [id, item] : local) {
        if (item.folder)
            folderByPath.emplace(localPaths.of(id), id);
        else if (item.contentId)
            fileByContent.emplace(*item.contentId, id);
    }
    std::unordered_map<UUID, UUID> adopted;
    for (auto& [id, item] : remote) {
        if (!item.isLegacy()) continue;
        std::optional<UUID> match;
        if (item.folder) {
            if (auto found = folderByPath.find(remotePaths.of(id)); found != folderByPath.end()) match = found->second;
        } else if (item.contentId) {
            if (auto found = fileByContent.find(*item.contentId); found != fileByContent.end()) match = found->second;
        }
        if (match && *match != id) adopted.emplace(id, *match);
    }
    if (adopted.empty()) return remote;
    SyncItems view;
    for (auto& [id, item] : remote) {
        if (adopted.count(id)) continue;
        auto& copy = view.emplace_hint(view.end(), id, item)->second;
        if (copy.parentId)
            if (auto to = adopted.find(*copy.parentId); to != adopted.end()) copy.parentId = to->second;
    }
    return view;
}

SyncItem conflictCopy(const SyncItem& of, const SyncItem& beside, const SyncDevice& device, CatalogTime now) {
    SyncItem copy = of;
    restampAfter(copy, of.modified, device, now);
    copy.id = UUID::derived(std::string(conflictCopyLabel) + beside.id.uppercased() + ":" +
                            (of.contentId ? of.contentId->uppercased() : std::string()));
    copy.parentId = beside.parentId;
    copy.name = conflictName(beside.name, of.deviceName, of.folder);
    copy.deleted = false;
    return copy;
}

std::vector<CatalogChange> changes(const SyncItems& local, const std::set<UUID>& editing, const SyncItems& merged) {
    std::vector<CatalogChange> upserts, removals;
    // Both maps walked side by side in id order, once.
    auto m = merged.begin();
    auto l = local.begin();
    while (m != merged.end() || l != local.end()) {
        if (l == local.end() || (m != merged.end() && m->first < l->first)) {
            if (!m->second.deleted) upserts.push_back({CatalogChange::Kind::add, m->second, std::nullopt});
            ++m;
            continue;
        }
        auto& known = l->second;
        if (m == merged.end() || l->first < m->first) {
            removals.push_back({CatalogChange::Kind::remove, known, known});
            ++l;
            continue;
        }
        auto& item = m->second;
        if (item.deleted) {
            // Where it was here, with the computer that removed it.
            auto removed = known;
            removed.device = item.device;
            removed.deviceName = item.deviceName;
            removed.by = item.by;
            removals.push_back({CatalogChange::Kind::remove, std::move(removed), known});
        } else if (!samePlace(known, item) || (!sameContent(known, item) && !editing.count(m->first)))
            upserts.push_back({CatalogChange::Kind::update, item, known});
        ++m;
        ++l;
    }
    // Parents are created before their children and removed after them.
    auto depthIn = [](const SyncItems& items, std::vector<CatalogChange>& list) {
        auto depth = pathDepths(items, list);
        std::vector<std::pair<std::size_t, CatalogChange*>> keyed;
        for (auto& change : list) {
            auto found = depth.find(change.item.id);
            keyed.emplace_back(found == depth.end() ? 1 : found->second, &change);
        }
        return keyed;
    };
    auto upsertKeys = depthIn(merged, upserts);
    std::stable_sort(upsertKeys.begin(), upsertKeys.end(), [](auto& a, auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second->item.id < b.second->item.id;
    });
    auto removalKeys = depthIn(local, removals);
    std::stable_sort(removalKeys.begin(), removalKeys.end(), [](auto& a, auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return b.second->item.id < a.second->item.id;
    });
    std::vector<CatalogChange> out;
    out.reserve(upserts.size() + removals.size());
    for (auto& [depth, change] : upsertKeys) out.push_back(std::move(*change));
    for (auto& [depth, change] : removalKeys) out.push_back(std::move(*change));
    return out;
}

namespace {

// One file's re-chunk records rebuilt from the item and its sides.
void rebuildRechunkedOf(SyncItem& item, const Sides& sides, CatalogTime dropBefore, CatalogTime keepAfter) {
    if (item.folder || !item.contentId) return;
    auto current = *item.contentId;
    if (item.rechunked.empty() &&
        std::all_of(std::begin(sides), std::end(sides), [](auto* side) { return !side || side->rechunked.empty(); }))
        return;
    std::map<UUID, CatalogTime> noted;
    for (const SyncItem* candidate : {static_cast<const SyncItem*>(&item), sides[0], sides[1], sides[2]}) {
        if (!candidate || candidate->contentId != current) continue;
        for (auto& record : candidate->rechunked) {
            if (record.contentId == current) continue;
            auto [at, added] = noted.emplace(record.contentId, record.replaced);
            if (!added && record.replaced < at->second) at->second = record.replaced;
        }
    }
    std::vector<SyncRechunk> records;
    for (auto& [content, replaced] : noted)
        if (replaced >= dropBefore) records.push_back({content, replaced, replaced > keepAfter});
    std::stable_sort(records.begin(), records.end(), [](auto& a, auto& b) {
        if (a.replaced != b.replaced) return a.replaced > b.replaced;
        return b.contentId < a.contentId;
    });
    if (records != item.rechunked) item.rechunked = std::move(records);
}

}  // namespace

void rebuildRechunked(SyncItems& merged, const SyncItems& base, const SyncItems& local, const SyncItems& remote,
                      CatalogTime now) {
    auto dropBefore = earlier(now, versionLifetime);
    auto keepAfter = earlier(now, rechunkHold);
    SideCursors sidesOf(base, local, remote);
    for (auto& [id, item] : merged)
        if (!item.folder && item.contentId) rebuildRechunkedOf(item, sidesOf(id), dropBefore, keepAfter);
}

namespace {

// One item's kept versions gathered from its sides, with the contents the
// merge displaced from it that no item uses.
void keepVersionsOf(SyncItem& item, const Sides& sides, const SortedIds& inUse, const SyncDevice& device,
                    CatalogTime now) {
    if (item.folder || (item.deleted && !item.contentId)) return;
    auto& kept = item.history;
    auto holds = [&](const UUID& content) {
        return std::any_of(kept.begin(), kept.end(), [&](auto& version) { return version.contentId == content; });
    };
    for (auto* candidate : sides) {
        if (!candidate) continue;
        kept.insert(kept.end(), candidate->history.begin(), candidate->history.end());
        if (candidate->folder || !candidate->contentId) continue;
        auto content = *candidate->contentId;
        // The item's own content is in use; most candidates hold it.
        if (content == item.contentId || inUse.contains(content) || holds(content)) continue;
        if (std::any_of(item.rechunked.begin(), item.rechunked.end(),
                        [&](auto& record) { return record.contentId == content; }))
            continue;
        // The displaced content of a re-chunk is the same file; its
        // successor already stands for it.
        if (std::any_of(candidate->rechunked.begin(), candidate->rechunked.end(),
                        [&](auto& record) { return inUse.contains(record.contentId) || holds(record.contentId); }))
            continue;
        SyncVersion version;
        version.contentId = content;
        version.size = candidate->size;
        version.chunkSize = candidate->chunkSize;
        version.keyVersion = candidate->keyVersion;
        version.keyScope = candidate->keyScope;
        version.saved = candidate->modified;
        version.replaced = now;
        bool stamped = !candidate->device.empty();
        version.device = stamped ? candidate->device : device.id;
        version.deviceName = stamped ? candidate->deviceName : device.name;
        version.by = stamped ? candidate->by : device.user;
        kept.push_back(std::move(version));
    }
}

SortedIds contentsInUse(const SyncItems& merged) {
    SortedIds inUse;
    for (auto& [id, item] : merged)
        if (item.contentId) inUse.add(*item.contentId);
    inUse.seal();
    return inUse;
}

}  // namespace

void keepVersions(SyncItems& merged, const SyncItems& base, const SyncItems& local, const SyncItems& remote,
                  const SyncDevice& device, CatalogTime now) {
    auto inUse = contentsInUse(merged);
    SideCursors sidesOf(base, local, remote);
    for (auto& [id, item] : merged)
        if (!item.folder && (!item.deleted || item.contentId)) keepVersionsOf(item, sidesOf(id), inUse, device, now);
}

void applyRequests(const SyncRequests& requests, SyncItems& merged, const std::set<UUID>& editing,
                   const Restamp& restamp) {
    for (auto& [itemId, contentId] : requests.restore) {
        auto it = merged.find(itemId);
        if (it == merged.end()) continue;
        auto& item = it->second;
        if (item.deleted || item.folder || editing.count(itemId) || item.contentId == contentId) continue;
        // Named capture: clang 14 cannot capture a structured binding.
        auto version = std::find_if(item.history.begin(), item.history.end(),
                                    [&, &contentId = contentId](auto& v) { return v.contentId == contentId; });
        if (version == item.history.end()) continue;
        SyncItem restored = item;
        restored.contentId = version->contentId;
        restored.size = version->size;
        restored.chunkSize = version->chunkSize;
        restored.keyVersion = version->keyVersion;
        restored.keyScope = version->keyScope;
        restamp(restored);
        if (item.contentId) {
            SyncVersion previous;
            previous.contentId = *item.contentId;
            previous.size = item.size;
            previous.chunkSize = item.chunkSize;
            previous.keyVersion = item.keyVersion;
            previous.keyScope = item.keyScope;
            previous.saved = item.modified;
            previous.replaced = restored.modified;
            previous.device = item.device;
            previous.deviceName = item.deviceName;
            previous.by = item.by;
            restored.history.insert(restored.history.begin(), std::move(previous));
        }
        item = std::move(restored);
    }

    if (requests.undelete.empty() && requests.purge.empty()) return;
    // Parent links do not change below except for undeleted tops, which
    // leave their parent; every walk checks the link it follows.
    std::unordered_map<UUID, std::vector<SyncItem*>> children;
    for (auto& [id, item] : merged)
        if (item.parentId) children[*item.parentId].push_back(&item);
    auto below = [&](const SyncItem& root, auto joins) {
        std::vector<SyncItem*> group{&merged.at(root.id)};
        std::unordered_set<UUID> inGroup{root.id};
        for (std::size_t next = 0; next < group.size(); ++next) {
            auto found = children.find(group[next]->id);
            if (found == children.end()) continue;
            for (auto* child : found->second) {
                if (child->parentId != group[next]->id || inGroup.count(child->id) || !joins(*child)) continue;
                inGroup.insert(child->id);
                group.push_back(child);
            }
        }
        return group;
    };

    for (auto& id : requests.undelete) {
        auto it = merged.find(id);
        if (it == merged.end() || !it->second.deleted || it->second.isPurged()) continue;
        auto& root = it->second;
        auto rootModified = root.modified;
        auto group = below(root, [&](const SyncItem& item) {
            return item.deleted && !item.isPurged() && withinDeletionWindow(item.modified, rootModified);
        });
        if (root.parentId) {
            auto* parent = lookup(merged, *root.parentId);
            if (!parent || parent->deleted || !parent->folder) root.parentId.reset();
        }
        for (auto* item : group) {
            item->deleted = false;
            restamp(*item);
        }
    }

    for (auto& id : requests.purge) {
        auto it = merged.find(id);
        if (it == merged.end() || !it->second.deleted) continue;
        auto subtree = below(it->second, [](const SyncItem& item) { return item.deleted; });
        for (auto* item : subtree) {
            if (!item->folder && item->contentId) {
                item->contentId.reset();
                item->history.clear();
                restamp(*item);
            } else if (item->folder && item->id == id) {
                item->history.clear();
                restamp(*item);
            }
        }
    }
}

std::vector<SyncVersion> prunedHistory(const SyncItem& item, CatalogTime now) {
    if (item.folder || (item.deleted && !item.contentId) || item.history.empty()) return {};
    auto oldest = earlier(now, versionLifetime);
    std::vector<SyncVersion> kept;
    std::unordered_map<UUID, std::size_t> position;
    auto greater = [](const SyncVersion& a, const SyncVersion& b) {
        if (a.contentKey() != b.contentKey()) return b.contentKey() < a.contentKey();
        if (a.replaced != b.replaced) return a.replaced > b.replaced;
        return a.device > b.device;
    };
    for (auto& version : item.history) {
        if (version.contentId == item.contentId || version.replaced < oldest) continue;
        if (std::any_of(item.rechunked.begin(), item.rechunked.end(),
                        [&](auto& record) { return record.contentId == version.contentId; }))
            continue;
        auto [at, added] = position.emplace(version.contentId, kept.size());
        if (added)
            kept.push_back(version);
        else if (greater(version, kept[at->second]))
            kept[at->second] = version;
    }
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) {
        if (a.replaced != b.replaced) return a.replaced > b.replaced;
        return b.contentId < a.contentId;
    });
    if (kept.size() > std::size_t(maxVersions)) kept.resize(std::size_t(maxVersions));
    return kept;
}

namespace {

// Detaches every item whose parent chain runs into a loop at the moment it
// is visited in text order, which breaks every loop at its first member.
// Instead of walking each chain (quadratic on deep trees), the chains are
// laid out once: loops and the trees that hang into them are found, and an
// item is detached when its loop is still whole and no item between it and
// the loop was detached before it.
// parentAt holds the place of each item's parent as it was before parent
// links were cleared.
void breakCycles(const std::vector<SyncItem*>& order, const std::vector<std::size_t>& parentAt,
                 const Restamp& restamp) {
    auto n = order.size();
    std::vector<std::size_t> parent(n, none);
    for (std::size_t i = 0; i < n; ++i)
        if (order[i]->parentId) parent[i] = parentAt[i];

    // loop[i]: the loop item i belongs to or runs into; none for chains that end.
    std::vector<std::size_t> loop(n, none);
    std::vector<bool> member(n, false);
    std::vector<std::uint8_t> state(n, 0);  // 0 unseen, 1 on the current walk, 2 settled
    std::size_t loops = 0;
    std::vector<std::size_t> walk;
    for (std::size_t start = 0; start < n; ++start) {
        if (state[start]) continue;
        walk.clear();
        auto at = start;
        while (at != none && state[at] == 0) {
            state[at] = 1;
            walk.push_back(at);
            at = parent[at];
        }
        auto reaches = none;
        if (at != none && state[at] == 1) {
            reaches = loops++;
            for (auto i = walk.size(); i-- > 0;) {
                member[walk[i]] = true;
                if (walk[i] == at) break;
            }
        } else if (at != none) {
            reaches = loop[at];
        }
        for (auto i : walk) {
            loop[i] = reaches;
            state[i] = 2;
        }
    }
    if (loops == 0) return;

    // The trees hanging into loops, with each loop member as a root outside
    // them; every subtree is one interval of the tour.
    std::vector<std::vector<std::size_t>> kids(n);
    for (std::size_t i = 0; i < n; ++i)
        if (loop[i] != none && !member[i] && !member[parent[i]]) kids[parent[i]].push_back(i);
    std::vector<std::size_t> enter(n, 0), leave(n, 0);
    std::size_t clock = 0;
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    for (std::size_t i = 0; i < n; ++i) {
        if (loop[i] == none || member[i] || !member[parent[i]]) continue;
        stack.push_back({i, 0});
        enter[i] = clock++;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < kids[node].size()) {
                auto child = kids[node][next++];
                enter[child] = clock++;
                stack.push_back({child, 0});
            } else {
                leave[node] = clock - 1;
                stack.pop_back();
            }
        }
    }

    Fenwick detachedAbove(clock);
    std::vector<bool> broken(loops, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (loop[i] == none || broken[loop[i]]) continue;
        if (member[i]) {
            broken[loop[i]] = true;
        } else {
            if (detachedAbove.at(enter[i]) > 0) continue;
            detachedAbove.addRange(enter[i], leave[i]);
        }
        order[i]->parentId.reset();
        restamp(*order[i]);
    }
}

}  // namespace

void repairTree(SyncItems& merged, const Restamp& restamp) {
    // Ids in text order are the map's order.
    std::vector<SyncItem*> order;
    order.reserve(merged.size());
    SortedIds index;
    for (auto& [id, item] : merged) {
        index.add(id);
        order.push_back(&item);
    }
    index.seal();
    // Each parent's place, found once: the passes below only clear links
    // (and a cleared link is never followed again).
    std::vector<std::size_t> parentAt(order.size(), none);
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i]->parentId) parentAt[i] = index.position(*order[i]->parentId);
    // One step of the parent rule for a live item; gives the place of the
    // folder it brought back, if any.
    auto fixParent = [&](std::size_t at) -> std::size_t {
        auto& item = *order[at];
        if (item.deleted || !item.parentId) return none;
        auto* parent = parentAt[at] == none ? nullptr : order[parentAt[at]];
        if (!parent || !parent->folder) {
            item.parentId.reset();
            restamp(item);
            return none;
        }
        if (!parent->deleted) return none;
        parent->deleted = false;
        restamp(*parent);
        return parentAt[at];
    };

    // First round: one parent pass in text order, then the cycle pass.
    for (std::size_t i = 0; i < order.size(); ++i) fixParent(i);
    breakCycles(order, parentAt, restamp);
    // No loop is left and parent passes only clear links or bring folders
    // back, so the later rounds reach the one fixed point that following
    // every live item up its chain reaches.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < order.size(); ++i)
        if (!order[i]->deleted && order[i]->parentId) pending.push_back(i);
    while (!pending.empty()) {
        auto at = pending.back();
        pending.pop_back();
        if (auto revived = fixParent(at); revived != none) pending.push_back(revived);
    }

    // Settle clashing names: the oldest keeps its name. The live items are
    // sorted by folder and composed name (then text order of id), so each
    // folder's names and each clash are runs of one list.
    // A composed copy is made only of names that are not ASCII (an ASCII
    // text is its own composed form). The views of a run of names are read
    // only before the run's items are renamed.
    struct Placed {
        std::optional<UUID> parent;
        std::string_view name;
        std::size_t at;
    };
    std::vector<std::string> composed;
    for (auto* item : order)
        if (!item->deleted && !isASCII(item->name)) composed.push_back(composedForm(item->name));
    std::vector<Placed> placed;
    placed.reserve(order.size());
    for (std::size_t i = 0, next = 0; i < order.size(); ++i) {
        auto& item = *order[i];
        if (item.deleted) continue;
        std::string_view name = isASCII(item.name) ? std::string_view(item.name) : composed[next++];
        placed.push_back({item.parentId, name, i});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        if (a.parent != b.parent) return a.parent < b.parent;
        if (a.name != b.name) return a.name < b.name;
        return a.at < b.at;
    });
    for (std::size_t folderStart = 0; folderStart < placed.size();) {
        auto& parent = placed[folderStart].parent;
        auto folderEnd = folderStart;
        bool clash = false;
        for (; folderEnd < placed.size() && placed[folderEnd].parent == parent; ++folderEnd)
            clash = clash || (folderEnd > folderStart && placed[folderEnd].name == placed[folderEnd - 1].name);
        if (!clash) {
            folderStart = folderEnd;
            continue;
        }
        NameSet taken;
        for (auto i = folderStart; i < folderEnd; ++i) taken.insert(order[placed[i].at]->name);
        std::map<std::pair<bool, std::string>, std::size_t> resume;
        for (auto start = folderStart; start < folderEnd;) {
            auto end = start + 1;
            while (end < folderEnd && placed[end].name == placed[start].name) ++end;
            if (end - start > 1) {
                std::vector<SyncItem*> items;
                for (auto i = start; i < end; ++i) items.push_back(order[placed[i].at]);
                std::stable_sort(items.begin(), items.end(), [](SyncItem* a, SyncItem* b) {
                    if (a->modified != b->modified) return a->modified < b->modified;
                    return a->id < b->id;
                });
                for (std::size_t i = 1; i < items.size(); ++i) {
                    auto* item = items[i];
                    auto wanted = conflictName(item->name, item->deviceName, item->folder);
                    auto& next = resume[{item->folder, wanted}];
                    item->name = uniqueNameResuming(wanted, item->folder, taken, next);
                    taken.insert(item->name);
                    restamp(*item);
                }
            }
            start = end;
        }
        folderStart = folderEnd;
    }
}

namespace {

// A remote or base `pruned` says up to when another computer expired deleted
// items. Another computer's clock may run ahead of ours: taken as it is, its
// `pruned` would expire deletions younger than their 30 days here (and
// release their contents), and would make items this computer added recently
// look expired by the other side. Nothing modified within the tombstone
// lifetime of our now can have been expired by a computer whose clock agrees
// with ours, so the time is held to that.
std::optional<CatalogTime> heldPruned(const std::optional<CatalogTime>& pruned, CatalogTime now) {
    if (!pruned) return std::nullopt;
    return std::min(*pruned, earlier(now, tombstoneLifetime));
}

// A stamp of the item further than the allowance ahead of `now`.
bool aheadOf(const SyncItem& item, CatalogTime latest) {
    return item.modified > latest || std::any_of(item.history.begin(), item.history.end(), [&](auto& version) {
               return version.saved > latest || version.replaced > latest;
           });
}

// The items with every stamp further than the allowance ahead of `now` held
// to `now`; the items themselves when none is (nothing copied).
const SyncItems* heldStamps(const SyncItems& items, CatalogTime now, SyncItems& storage) {
    const auto latest = now + clockSkewAllowance;
    if (std::none_of(items.begin(), items.end(), [&](auto& entry) { return aheadOf(entry.second, latest); }))
        return &items;
    storage = items;
    for (auto& [id, item] : storage) {
        if (item.modified > latest) item.modified = now;
        for (auto& version : item.history) {
            if (version.saved > latest) version.saved = now;
            if (version.replaced > latest) version.replaced = now;
        }
    }
    return &storage;
}

// A content as a side records it: the key that seals it, and the size and
// chunk size it was stored with.
struct KnownContent {
    UUID id;
    ContentKey key;
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;
};
using KeyList = std::vector<KnownContent>;

void addContentKeys(KeyList& keys, const SyncItem& item) {
    if (item.contentId) keys.push_back({*item.contentId, item.contentKey(), item.size, item.chunkSize});
    for (auto& version : item.history)
        keys.push_back({version.contentId, version.contentKey(), version.size, version.chunkSize});
}

// The keys of a side's contents, gathered in the walk that finds whether the
// side needs a view of its own (legacy items, stamps too far ahead): on
// large catalogues every walk through a map's nodes costs its cache misses.
// False, with the keys incomplete, when it does.
bool plainSideKeys(const SyncItems& items, CatalogTime now, KeyList& keys) {
    const auto latest = now + clockSkewAllowance;
    for (auto& [id, item] : items) {
        if (item.isLegacy() || aheadOf(item, latest)) return false;
        addContentKeys(keys, item);
    }
    return true;
}

struct Decision {
    std::optional<SyncItem> merged;
    std::optional<SyncItem> copy;
};

class ItemMerge {
  public:
    ItemMerge(const SyncDevice& device, CatalogTime now, bool localIsEmpty)
        : device_(device), now_(now), localIsEmpty_(localIsEmpty) {}

    Decision decide(const SyncItem* b, const SyncItem* l, const SyncItem* r, bool editing,
                    const std::optional<CatalogTime>& remotePruned) const {
        // A remote item older than what this computer merged is unchanged,
        // and absence is no deletion unless the remote side expired it.
        if (b && r && r->modified < b->modified) r = b;
        if (b && !r && !(remotePruned && b->modified < *remotePruned)) r = b;
        const SyncItem* rl = r && !r->deleted ? r : nullptr;
        auto asIs = [](const SyncItem* item) { return item ? std::optional(*item) : std::nullopt; };
        Decision out;
        if (b && !b->deleted) {
            if (l && rl) return threeWay(*b, *l, *rl, editing);
            if (l) return {againstRemoteDeletion(*b, *l, r, editing), std::nullopt};
            if (!rl) return {asIs(r), std::nullopt};
            return {localDeletion(*b, *rl), std::nullopt};
        }
        if (!l) {
            if (r && r->isLegacy() && !r->deleted) {
                auto taken = *r;
                taken.deleted = !localIsEmpty_;
                restampAfter(taken, std::nullopt, device_, now_);
                return {taken, std::nullopt};
            }
            return {asIs(r ? r : b), std::nullopt};
            return out;
        }
        if (!r) return {stamped(*l, b ? std::optional(b->modified) : std::nullopt), std::nullopt};
        if (r->deleted) {
            if (editing || l->modified > r->modified) return {stamped(*l, r->modified), std::nullopt};
            return {*r, std::nullopt};
        }
        if (r->isLegacy()) return {stamped(*l, std::nullopt), std::nullopt};
        return withoutBase(*l, *r, editing);
    }

  private:
    SyncItem stamped(SyncItem item, std::optional<CatalogTime> after) const {
        restampAfter(item, after, device_, now_);
        return item;
    }

    SyncItem copyOf(const SyncItem& remote, const SyncItem& beside) const {
        return conflictCopy(remote, beside, device_, now_);
    }

    Decision threeWay(const SyncItem& b, const SyncItem& l, const SyncItem& r, bool editing) const {
        SyncItem m = b;
        m.deleted = false;
        const SyncItem& placed = samePlace(l, b) ? r : samePlace(r, b) ? l : r.modified > now_ ? r : l;
        m.parentId = placed.parentId;
        m.name = placed.name;
        bool conflict = false;
        if (editing) {
            conflict = l.contentId != r.contentId && !l.isRechunk(r) && !r.isRechunk(l);
            takeContent(m, l.isRechunk(r) ? l : r);
        } else {
            bool localChanged = !sameContent(l, b);
            bool localRechunk = l.isRechunk(b);
            bool remoteRechunk = r.isRechunk(b);
            bool remoteChanged = !sameContent(r, b) && !remoteRechunk;
            if (!localChanged)
                takeContent(m, r);
            else if (!localRechunk && !remoteChanged)
                takeContent(m, l);
            else if (!localRechunk) {
                takeContent(m, l);
                conflict = !sameContent(l, r);
            } else if (remoteChanged)
                takeContent(m, r);
            else
                takeContent(m, remoteRechunk ? r : l);
        }
        Decision out;
        if (conflict) out.copy = copyOf(r, m);
        out.merged = sameState(r, m) ? r : stamped(m, std::max(r.modified, b.modified));
        return out;
    }

    std::optional<SyncItem> againstRemoteDeletion(const SyncItem& b, const SyncItem& l, const SyncItem* r,
                                                  bool editing) const {
        auto after = r ? r->modified : b.modified;
        if (editing) {
            SyncItem kept = l;
            takeContent(kept, b);
            return stamped(kept, after);
        }
        if (!sameContent(l, b) && !l.isRechunk(b)) return stamped(l, after);
        if (r) return *r;
        return std::nullopt;
    }

    SyncItem localDeletion(const SyncItem& b, const SyncItem& r) const {
        if (!sameContent(r, b) && !r.isRechunk(b)) return r;
        SyncItem gone = b;
        gone.deleted = true;
        return stamped(gone, r.modified >= b.modified ? r.modified : b.modified);
    }

    Decision withoutBase(const SyncItem& l, const SyncItem& r, bool editing) const {
        SyncItem v = r;
        bool conflict = false;
        if (l.isRechunk(r) || r.isRechunk(l)) {
            if (!editing && l.isRechunk(r)) takeContent(v, l);
        } else if (editing) {
            conflict = l.contentId != r.contentId;
        } else if (!sameContent(l, r)) {
            takeContent(v, l);
            conflict = true;
        }
        Decision out;
        if (conflict) out.copy = copyOf(r, v);
        out.merged = sameState(r, v) ? r : stamped(v, r.modified);
        return out;
    }

    const SyncDevice& device_;
    CatalogTime now_;
    bool localIsEmpty_;
};

void addReferences(std::vector<UUID>& into, const SyncItem* item) {
    if (!item) return;
    if (item->contentId) into.push_back(*item->contentId);
    for (auto& version : item->history) into.push_back(version.contentId);
    for (auto& record : item->rechunked)
        if (record.keep) into.push_back(record.contentId);
}

void addReferences(std::vector<UUID>& into, const SyncItems& items) {
    for (auto& [id, item] : items) addReferences(into, &item);
}

}  // namespace

bool continuesBase(const SyncManifest& base, const SyncManifest& remote, CatalogTime now) {
    if (remote.items.empty()) return true;
    if (std::any_of(remote.items.begin(), remote.items.end(), [](auto& entry) { return entry.second.isLegacy(); }))
        return true;
    const auto pruned = heldPruned(remote.pruned, now);
    bool unexplained = false;
    for (const auto& [id, item] : base.items) {
        if (item.isLegacy()) continue;
        if (remote.items.contains(id)) return true;
        if (!pruned || !(item.modified < *pruned)) unexplained = true;
    }
    return !unexplained;
}

Outcome merge(const std::optional<SyncManifest>& base, const SyncItems& local, const std::set<UUID>& editing,
              const SyncManifest& remote, const SyncDevice& device, const SyncRequests& requests, CatalogTime now) {
    // The three sides are copied only when the merge must change them.
    static const SyncItems noItems;
    const SyncItems* baseView = base ? &base->items : &noItems;
    const SyncItems* localView = &local;
    const SyncItems* remoteView = &remote.items;
    SyncItems baseItems, localItems, adopted, heldBase, heldRemote;
    // Every side seals a content with the strongest key any side knows for it.
    // Sorted records of (content, key, size), the strongest key of each
    // content first: one list rather than a node per content, and no list per item.
    KeyList keys;
    if (!plainSideKeys(*baseView, now, keys) || !plainSideKeys(*remoteView, now, keys)) {
        // Forget what the base learnt from a legacy catalogue, so that those
        // items are matched afresh against the remote view.
        if (std::any_of(baseView->begin(), baseView->end(), [](auto& entry) { return entry.second.isLegacy(); })) {
            baseItems = *baseView;
            localItems = local;
            for (auto it = baseItems.begin(); it != baseItems.end();) {
                if (it->second.isLegacy() && !editing.count(it->first)) {
                    localItems.erase(it->first);
                    it = baseItems.erase(it);
                } else {
                    ++it;
                }
            }
            baseView = &baseItems;
            localView = &localItems;
        }
        if (std::any_of(remote.items.begin(), remote.items.end(),
                        [](auto& entry) { return entry.second.isLegacy(); })) {
            adopted = adoptLocalIds(remote.items, *localView);
            remoteView = &adopted;
        }

        // Stamps from another computer whose clock runs far ahead of ours.
        baseView = heldStamps(*baseView, now, heldBase);
        remoteView = heldStamps(*remoteView, now, heldRemote);

        keys.clear();
        for (auto* items : {baseView, remoteView})
            for (auto& [id, item] : *items) addContentKeys(keys, item);
    }
    std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) {
        if (a.id != b.id) return a.id < b.id;
        if (a.key != b.key) return b.key < a.key;
        return std::pair(a.size, a.chunkSize) < std::pair(b.size, b.chunkSize);
    });
    keys.erase(std::unique(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.id == b.id; }), keys.end());
    auto knownAs = [&](const SyncItem& item) -> const KnownContent* {
        if (!item.contentId) return nullptr;
        auto found = std::lower_bound(keys.begin(), keys.end(), *item.contentId,
                                      [](auto& entry, const UUID& content) { return entry.id < content; });
        if (found == keys.end() || found->id != *item.contentId) return nullptr;
        return &*found;
    };
    // A content keeps the size and chunk size it was stored with. The local
    // catalogue can name a stored content beside another one's size (an entry
    // whose content id was taken back from an older link keeps the size of
    // the content that replaced it); merged as it stands, that pair becomes
    // the file and later a kept version that no read can open, and every
    // other computer takes it. The sides that hold the content as stored
    // describe it; the change sent back then corrects the entry here too.
    auto storedAs = [](const KnownContent& known) { return known.chunkSize > 0; };
    auto correction = [&](const SyncItem& item) {
        auto* known = knownAs(item);
        if (!known) return false;
        return known->key != item.contentKey() ||
               (storedAs(*known) && (known->size != item.size || known->chunkSize != item.chunkSize));
    };
    if (std::any_of(localView->begin(), localView->end(), [&](auto& entry) { return correction(entry.second); })) {
        if (localView != &localItems) localItems = local;
        for (auto& [id, item] : localItems) {
            if (!correction(item)) continue;
            auto* known = knownAs(item);
            item.setContentKey(known->key);
            if (storedAs(*known)) {
                item.size = known->size;
                item.chunkSize = known->chunkSize;
            }
        }
        localView = &localItems;
    }

    auto remotePruned = heldPruned(remote.pruned, now);
    auto basePruned = heldPruned(base ? base->pruned : std::nullopt, now);
    ItemMerge decider(device, now, local.empty());
    SyncItems merged;
    std::vector<SyncItem> copies;
    // The merged items' contents, gathered as they are decided.
    SortedIds inUse;
    std::vector<SideRow> rows;
    rows.reserve(std::max({baseView->size(), localView->size(), remoteView->size()}));
    {
        // The three maps are walked side by side in id order.
        auto b = baseView->begin(), l = localView->begin(), r = remoteView->begin();
        while (b != baseView->end() || l != localView->end() || r != remoteView->end()) {
            const UUID* next = nullptr;
            for (auto* at : {b != baseView->end() ? &b->first : nullptr, l != localView->end() ? &l->first : nullptr,
                             r != remoteView->end() ? &r->first : nullptr})
                if (at && (!next || *at < *next)) next = at;
            auto id = *next;
            auto take = [&](auto& it, const SyncItems& items) -> const SyncItem* {
                if (it == items.end() || it->first != id) return nullptr;
                return &(it++)->second;
            };
            auto* inBase = take(b, *baseView);
            auto* inLocal = take(l, *localView);
            auto* inRemote = take(r, *remoteView);
            rows.push_back({id, {inBase, inRemote, inLocal}});
            auto decision = decider.decide(inBase, inLocal, inRemote, editing.count(id) > 0, remotePruned);
            if (decision.merged) {
                if (decision.merged->contentId) inUse.add(*decision.merged->contentId);
                merged.emplace_hint(merged.end(), id, std::move(*decision.merged));
            }
            if (decision.copy) copies.push_back(std::move(*decision.copy));
        }
    }
    for (auto& copy : copies) {
        auto [at, added] = merged.try_emplace(copy.id, std::move(copy));
        if (added && at->second.contentId) inUse.add(*at->second.contentId);
    }
    inUse.seal();

    Restamp stamp = [&](SyncItem& item) { restampAfter(item, item.modified, device, now); };
    auto expiry = earlier(now, tombstoneLifetime);
    if (remotePruned) expiry = std::max(expiry, *remotePruned);
    if (basePruned) expiry = std::max(expiry, *basePruned);
    // Pruning the histories and expiring tombstones touch items one by one.
    auto prune = [&](SyncItems::iterator it) {
        auto& item = it->second;
        if (item.deleted && item.modified < expiry) return merged.erase(it);
        if (!item.history.empty()) item.history = prunedHistory(item, now);
        return std::next(it);
    };
    // Re-chunk records, kept versions and (without requests in between)
    // pruning look at one item at a time: one walk does them all, since on
    // large catalogues the walks through the map's nodes cost more than the
    // work on most items.
    {
        auto dropBefore = earlier(now, versionLifetime);
        auto keepAfter = earlier(now, rechunkHold);
        RowCursor sidesOf(rows);
        const bool pruneNow = requests.isEmpty();
        for (auto it = merged.begin(); it != merged.end();) {
            auto& item = it->second;
            auto sides = sidesOf(it->first);
            rebuildRechunkedOf(item, sides, dropBefore, keepAfter);
            keepVersionsOf(item, sides, inUse, device, now);
            it = pruneNow ? prune(it) : std::next(it);
        }
        if (!pruneNow) {
            applyRequests(requests, merged, editing, stamp);
            for (auto it = merged.begin(); it != merged.end();) it = prune(it);
        }
    }

    repairTree(merged, stamp);

    Outcome outcome;
    outcome.needsUpload = merged != remote.items;
    outcome.manifest.pruned = outcome.needsUpload ? std::optional(expiry) : remote.pruned;
    outcome.changes = changes(local, editing, merged);
    std::vector<UUID> before, after;
    before.reserve(2 * rows.size() + remote.items.size());
    after.reserve(merged.size());
    // The rows hold every remote item too, unless the merge read a view of
    // its own of them; the remote map is then not walked again.
    const bool remoteInRows = remoteView == &remote.items;
    for (auto& row : rows) {
        addReferences(before, row.sides[0]);
        if (remoteInRows) addReferences(before, row.sides[1]);
        addReferences(before, row.sides[2]);
    }
    if (!remoteInRows) addReferences(before, remote.items);
    addReferences(after, merged);
    std::sort(after.begin(), after.end());
    for (auto& content : before)
        if (!std::binary_search(after.begin(), after.end(), content)) outcome.released.insert(content);
    outcome.manifest.items = std::move(merged);
    return outcome;
}

}  // namespace tarnu::DriveSync
