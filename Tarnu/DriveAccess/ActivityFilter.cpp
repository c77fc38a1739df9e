/*
 * Filters activity by drive in one pass; an entry without a drive id is kept whatever the closed
 * set holds.
 */
#include "Tarnu/DriveAccess/ActivityFilter.h"

namespace tarnu {

std::vector<ActivityEntry> hideClosedDrives(const std::vector<ActivityEntry>& entries, const std::set<UUID>& closed) {
    if (closed.empty()) return entries;
    std::vector<ActivityEntry> kept;
    kept.reserve(entries.size());
    for (const auto& entry : entries)
        if (!entry.event.driveId || !closed.count(*entry.event.driveId)) kept.push_back(entry);
    return kept;
}

}  // namespace tarnu
