#pragma once

// What the person asked of a drive's next live sync (bring back a deleted
// item, restore a kept version, purge), kept in the shared defaults under
// "syncRequests-" followed by the drive id until the sync has served it.

#include <string>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu::PendingSyncRequests {

// "syncRequests-<UPPER-CASE DRIVE ID>".
std::string key(const DriveScope& drive);

// The stored requests; empty when absent or unreadable.
SyncRequests read(const SharedDefaults& defaults, const DriveScope& drive);

// Stores the requests as JSON, or removes the key when all three parts are
// empty. Throws what the defaults throw when they cannot be written.
void write(SharedDefaults& defaults, const DriveScope& drive, const SyncRequests& requests);

}  // namespace tarnu::PendingSyncRequests
