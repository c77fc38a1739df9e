/*
 * Works out what this device changed in a merge by comparing the catalogue before and after it.
 * activity() picks the items stamped by this device, turns each difference into events, drops
 * deletions and restores already told by a folder above, and sorts the rest. Folder events are
 * also kept by item id, because ancestorHasEvent() looks them up while climbing the parents. The
 * sibling index is built only if a new item's id could be a conflict copy's.
 */
#include "TarnuCore/Collaboration/CatalogActivity.h"

#include <algorithm>
#include <unordered_set>

#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Catalog/CatalogText.h"

namespace tarnu::DriveSync {

namespace {

using Kind = ActivityEvent::Kind;
using Events = std::unordered_map<UUID, std::vector<ActivityEvent>>;

// A name-based id: the only kind the merge gives a conflict copy.
bool isDerived(const UUID& id) { return (id.bytes[6] >> 4) == 5; }

// Nothing on the item marks it as a copy, so the id is derived again from the label, the other
// item's id, ":" and the item's content id, and compared. Without a content id nothing follows the
// colon.
bool isConflictCopyOf(const SyncItem& item, const SyncItem& other) {
    if (other.id == item.id || other.parentId != item.parentId) return false;
    return UUID::derived(std::string(conflictCopyLabel) + other.id.uppercased() + ":" +
                         (item.contentId ? item.contentId->uppercased() : std::string())) == item.id;
}

// The children of every parent, built on the first conflict-copy question:
// a first sync of a large drive adds every item, and each candidate is then
// compared with its siblings alone.
class Siblings {
  public:
    // Holds a reference, and the index holds pointers into the manifest's items, so the manifest
    // must outlive this object and stay unchanged.
    explicit Siblings(const SyncManifest& manifest) : manifest_(manifest) {}

    bool isConflictCopy(const SyncItem& item) {
        // Reading the version digit of the id is cheap and rules out other ids before the index is
        // built.
        if (!isDerived(item.id)) return false;
        if (!built_) {
            for (const auto& [id, each] : manifest_.items) children_[each.parentId].push_back(&each);
            built_ = true;
        }
        auto found = children_.find(item.parentId);
        if (found == children_.end()) return false;
        // The item is in its own list of siblings; isConflictCopyOf() passes over it by id.
        return std::any_of(found->second.begin(), found->second.end(),
                           [&](const SyncItem* other) { return isConflictCopyOf(item, *other); });
    }

  private:
    struct ParentHash {
        std::size_t operator()(const std::optional<UUID>& id) const noexcept {
            // Items at the top have no parent and need a hash too. Any constant would do, since
            // equal keys are told apart by comparison.
            return id ? std::hash<UUID>()(*id) : 0x51ed;
        }
    };

    const SyncManifest& manifest_;
    bool built_ = false;
    std::unordered_map<std::optional<UUID>, std::vector<const SyncItem*>, ParentHash> children_;
};

ActivityEvent eventOf(Kind kind, const SyncItem& item, std::string path, const SyncDevice& device, const UUID& driveId,
                      const std::string& driveName) {
    ActivityEvent event;
    event.kind = kind;
    event.itemId = item.id;
    event.driveId = driveId;
    event.name = item.name;
    event.path = std::move(path);
    // Needs a device with a user; activity() returns early when there is none.
    event.by = *device.user;
    event.at = CatalogClock::toSys(item.modified);
    ActivityEvent::Details details;
    details.drive = driveName;
    const bool placed = kind == Kind::add || kind == Kind::remove || kind == Kind::restore || kind == Kind::move ||
                        kind == Kind::rename;
    // The flag is set only to true and only for these five kinds, so for a file it stays unset
    // instead of false.
    if (item.folder && placed) details.folder = true;
    event.details = std::move(details);
    return event;
}

}  // namespace

// Scans the whole catalogue for one question; Siblings gives the same answer through its index
// when many items are asked about.
bool isConflictCopy(const SyncItem& item, const SyncManifest& manifest) {
    if (!isDerived(item.id)) return false;
    for (const auto& [id, other] : manifest.items)
        if (isConflictCopyOf(item, other)) return true;
    return false;
}

bool ancestorHasEvent(const SyncItem& item, Kind kind, const SyncManifest& manifest, const Events& events) {
    // The climb starts from the manifest's own record, not from the item passed in; an item the
    // manifest lacks has no parent here and gives false.
    auto self = manifest.items.find(item.id);
    std::optional<UUID> parent = self == manifest.items.end() ? std::nullopt : self->second.parentId;
    // Starting with the item's own id also ends a loop that leads back to it.
    std::unordered_set<UUID> seen{item.id};
    while (parent) {
        if (!seen.insert(*parent).second) return false;
        if (auto found = events.find(*parent); found != events.end()) {
            for (const auto& event : found->second)
                if (event.kind == kind) return true;
        }
        auto up = manifest.items.find(*parent);
        parent = up == manifest.items.end() ? std::nullopt : up->second.parentId;
    }
    return false;
}

std::vector<ActivityEvent> activity(const std::optional<SyncManifest>& before, const SyncManifest& after,
                                    const SyncDevice& device, const UUID& driveId, const std::string& driveName,
                                    const SyncRequests& requests, CatalogTime now) {
    if (!device.user) return {};
    static const SyncItems none;
    // Without an earlier catalogue `old` is empty and `previous` stays null below, so the branches
    // that use before-> are not reached.
    const SyncItems& old = before ? before->items : none;
    using Date = std::chrono::system_clock::time_point;
    Siblings siblings(after);
    // Every event in one list; the kinds of each folder's events by id, for
    // the walk that tells a deleted or restored folder once.
    std::vector<ActivityEvent> made;
    Events folders;
    auto make = [&](Kind kind, const SyncItem& item, std::string path) {
        made.push_back(eventOf(kind, item, std::move(path), device, driveId, driveName));
        if (item.folder) folders[item.id].push_back(made.back());
        // The pointer is good only until the next call, which may move the vector's storage;
        // callers use it at once.
        return &made.back();
    };

    for (const auto& [id, item] : after.items) {
        if (item.device != device.id || item.modified < now) continue;
        auto found = old.find(id);
        const SyncItem* previous = found == old.end() ? nullptr : &found->second;
        // A fresh stamp alone is no activity: an item equal to its earlier record is passed over.
        if (previous && *previous == item) continue;
        if (item.deleted) {
            // An item that arrives already deleted, or was deleted before, has nothing new to
            // tell.
            if (!previous || previous->deleted) continue;
            // The path comes from the earlier catalogue, where the item still had its place.
            make(Kind::remove, item, before->path(id));
        } else if (!previous || previous->device.empty()) {
            // An earlier record without a device counts as new too. A conflict copy is the merge's
            // own work, so it gives no add event.
            if (siblings.isConflictCopy(item)) continue;
            make(Kind::add, item, after.path(id));
        } else if (previous->deleted) {
            make(Kind::restore, item, after.path(id));
        } else {
            // One item can give both a content event and a move or rename; the path is worked out
            // on first use and shared by them.
            std::optional<std::string> path;
            // A structured binding is named through an init-capture: the fuzz
            // build's clang cannot capture one directly.
            auto pathNow = [&, &itemId = id]() -> const std::string& {
                if (!path) path = after.path(itemId);
                return *path;
            };
            // Content and place are checked separately: a file edited and moved from "A/x.txt" to
            // "B/x.txt" gives an edit and a move, both with the new path.
            if (!item.folder && item.contentId != previous->contentId && !item.isRechunk(*previous)) {
                auto restored = requests.restore.find(id);
                // A restore request counts only if the merged item really has the requested
                // content; otherwise the change is told as an edit.
                if (restored != requests.restore.end() && item.contentId == restored->second) {
                    std::optional<Date> saved;
                    // The first matching version gives the saved time; if the history has none,
                    // versionSaved stays unset.
                    for (const auto& version : previous->history) {
                        if (version.contentId == restored->second) {
                            saved = CatalogClock::toSys(version.saved);
                            break;
                        }
                    }
                    make(Kind::versionRestore, item, pathNow())->details->versionSaved = saved;
                } else {
                    make(Kind::edit, item, pathNow());
                }
            }
            const bool moved = item.parentId != previous->parentId;
            if (moved || item.name != previous->name) {
                // When parent and name both change, one move is made and no rename; `from` keeps
                // the old path and the event's name is the new one.
                auto* event = make(moved ? Kind::move : Kind::rename, item, pathNow());
                event->details->from = before->path(id);
                // make() copied the event into `folders` before `from` was set, so the copy is
                // brought into line here.
                if (item.folder) folders[item.id].back().details->from = event->details->from;
            }
        }
    }

    // Deleting or restoring a folder is told once, for the folder.
    std::vector<ActivityEvent> events;
    events.reserve(made.size());
    for (auto& event : made) {
        const auto kind = event.kind;
        // Deleting "A" with "A/B" and "A/B/c.txt" makes three events; "B" finds A's and "c.txt"
        // finds B's, so only A's is kept. at() finds the item, since events are made only from
        // after.items.
        if ((kind == Kind::remove || kind == Kind::restore) &&
            ancestorHasEvent(after.items.at(*event.itemId), kind, after, folders))
            continue;
        events.push_back(std::move(event));
    }

    // Paths compare in the order of their composed forms; an ASCII path is
    // its own, so most need no copy.
    std::vector<std::string> composed(events.size());
    // These point into `events` and `composed`, both already at full size, so the pointers hold
    // throughout the sort.
    std::vector<const std::string*> paths(events.size());
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        order[i] = i;
        if (isASCII(events[i].path)) {
            paths[i] = &events[i].path;
        } else {
            composed[i] = composedForm(events[i].path);
            paths[i] = &composed[i];
        }
    }
    // Sorts indices, not events, so the path pointers stay matched to their events.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (events[a].at != events[b].at) return events[a].at < events[b].at;
        if (int c = paths[a]->compare(*paths[b]); c != 0) return c < 0;
        if (auto c = rawValue(events[a].kind).compare(rawValue(events[b].kind)); c != 0) return c < 0;
        // Equal in all the order looks at (two items of one path): by id, so
        // every run gives the same list.
        return *events[a].itemId < *events[b].itemId;
    });
    std::vector<ActivityEvent> sorted;
    sorted.reserve(events.size());
    // Each index occurs once in `order`, so no event is moved from twice.
    for (auto i : order) sorted.push_back(std::move(events[i]));
    return sorted;
}

}  // namespace tarnu::DriveSync
