#pragma once

#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Catalog/SyncManifest.h"

// The three-way merge of a drive's catalogue and the passes it runs over the
// merged items. Everything here is a pure function of its arguments: no clock
// is read (the time comes in as `now`), nothing is kept between calls, and
// nothing fails. Any thread may call it on values it owns.
namespace tarnu::DriveSync {

// The result of a merge.
struct Outcome {
    // The merged catalogue: the caller's next base, and what it writes back
    // when needsUpload is set.
    SyncManifest manifest;
    // What this computer's local view must do to become the merged
    // catalogue: adds and updates (parents first), then removals (children
    // first).
    std::vector<CatalogChange> changes;
    // The merged items differ from the stored catalogue's in some field.
    bool needsUpload = false;
    // Content ids that base, local or remote referenced and the merged
    // catalogue no longer does.
    std::set<UUID> released;

    bool operator==(const Outcome&) const = default;
};

// Stamps an item that a pass changed. The merge hands the passes one that
// calls restamp() with its device and time.
using Restamp = std::function<void(SyncItem&)>;

// Merges the catalogue this computer last merged (none before the first
// merge), its current items, the ids it is writing right now and the
// catalogue just read from the store. Never throws for any input.
Outcome merge(const std::optional<SyncManifest>& base, const SyncItems& local, const std::set<UUID>& editing,
              const SyncManifest& remote, const SyncDevice& device, const SyncRequests& requests, CatalogTime now);

// Whether the catalogue just read from a drive's place can be a later copy
// of the one this computer last merged for that drive. The stored catalogue
// carries no drive identity and every drive of a workspace is sealed with
// the same key, so another drive's catalogue served in its place opens; a
// merge would then take that drive's items into this one for good. A later
// copy keeps every item of the earlier one except deletions that expired,
// so it is refused only when it holds items, shares no item with the base
// and at least one item of the base is missing that its `pruned` time does
// not explain (the merge's own rule for absences). A legacy catalogue, whose
// ids the merge matches by path and content, is never refused; neither is
// anything offered before a first merge.
bool continuesBase(const SyncManifest& base, const SyncManifest& remote, CatalogTime now);

// Stamps the item as changed by this device after the given time: modified
// becomes that time plus 1 ms, or now when that is earlier; no time means the
// distant past, so modified becomes now.
void restampAfter(SyncItem& item, std::optional<CatalogTime> after, const SyncDevice& device, CatalogTime now);
// The item restamped after its own modified time.
SyncItem restamp(SyncItem item, const SyncDevice& device, CatalogTime now);

// Same parent and name.
bool samePlace(const SyncItem& a, const SyncItem& b);
// Same folder flag, content id, size, chunk size and key.
bool sameContent(const SyncItem& a, const SyncItem& b);
// Same place, same content, same deleted flag.
bool sameState(const SyncItem& a, const SyncItem& b);

// The remote items with each legacy item that matches a local one (a folder
// by path, a file by content id) dropped in favour of the local id, and
// parent links to the dropped ids pointed at the local ones.
SyncItems adoptLocalIds(const SyncItems& remote, const SyncItems& local);

// The copy that keeps the remote version `of` beside the merged item of the
// same id: same folder, a name carrying the remote device's name, and an id
// derived from both so that every computer makes the same copy.
SyncItem conflictCopy(const SyncItem& of, const SyncItem& beside, const SyncDevice& device, CatalogTime now);

// What the local view must do to become the merged items (see Outcome).
std::vector<CatalogChange> changes(const SyncItems& local, const std::set<UUID>& editing, const SyncItems& merged);

// Rewrites every file's re-chunk records from all sides: earliest time per
// old content, dropped after the version lifetime, kept referenced during
// the re-chunk hold.
void rebuildRechunked(SyncItems& merged, const SyncItems& base, const SyncItems& local, const SyncItems& remote,
                      CatalogTime now);

// Gathers every side's kept versions into the merged items and keeps the
// contents the merge displaced as versions, unless still in use.
void keepVersions(SyncItems& merged, const SyncItems& base, const SyncItems& local, const SyncItems& remote,
                  const SyncDevice& device, CatalogTime now);

// Carries out restores, then undeletes, then purges. Requests that no longer
// apply are skipped.
void applyRequests(const SyncRequests& requests, SyncItems& merged, const std::set<UUID>& editing,
                   const Restamp& restamp);

// The versions the item may keep: one per content, none older than the
// version lifetime, newest first, at most maxVersions.
std::vector<SyncVersion> prunedHistory(const SyncItem& item, CatalogTime now);

// Moves live items with no valid parent to the top, brings back deleted
// folders that hold live items, breaks parent cycles, then renames clashing
// names in one folder. Ends on every input, in O(n log n) for n items
// whatever the shape of the tree.
void repairTree(SyncItems& merged, const Restamp& restamp);

}  // namespace tarnu::DriveSync
