#pragma once

// The activity a merge of a drive's catalogue leaves: what this computer
// itself changed in that merge, as add, edit, version-restore, move, rename,
// delete and restore events for the other members to read. Pure functions of
// their arguments; any thread.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Collaboration/ActivityEvent.h"

namespace tarnu::DriveSync {

// The events of the items this device stamped in the merge at `now` (their
// `modified` not earlier), comparing the catalogue before the merge (none:
// every such item is new) with the merged one; `driveId` and `driveName`
// name the drive in every event. Sorted by time, then composed path, then
// kind text. A device without a user gives none. Never fails.
std::vector<ActivityEvent> activity(const std::optional<SyncManifest>& before, const SyncManifest& after,
                                    const SyncDevice& device, const UUID& driveId, const std::string& driveName,
                                    const SyncRequests& requests, CatalogTime now);

// Whether the item is a conflict copy the merge made of another item of the
// catalogue: a sibling whose id and the item's content id derive the item's
// id under the merge's conflict-copy label.
bool isConflictCopy(const SyncItem& item, const SyncManifest& manifest);

// Whether a folder above the item (climbing the catalogue's parent links,
// ending at a loop) has an event of the kind among the events by item id.
bool ancestorHasEvent(const SyncItem& item, ActivityEvent::Kind kind, const SyncManifest& manifest,
                      const std::unordered_map<UUID, std::vector<ActivityEvent>>& events);

}  // namespace tarnu::DriveSync
