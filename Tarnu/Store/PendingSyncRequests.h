#pragma once

// What the person asked of a drive's next live sync (bring back a deleted
// item, restore a kept version, purge), kept in the shared defaults until
// the sync has served it. The one place that knows the key: the live sync
// reads it, and every screen that asks writes it.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu::PendingSyncRequests {

// "syncRequests" for the main drive, "syncRequests-<lower-case id>" for any
// other.
std::string key(const DriveScope& drive);

// A stored value (an object, or the same as JSON text); empty when absent or
// unreadable.
SyncRequests decode(const std::optional<nlohmann::json>& value);

// The stored requests; empty when absent or unreadable.
SyncRequests read(const SharedDefaults& defaults, const DriveScope& drive);

// Stores the requests as JSON, or removes the key when all three parts are
// empty. Throws what the defaults throw when they cannot be written.
void write(SharedDefaults& defaults, const DriveScope& drive, const SyncRequests& requests);

// Changes the stored requests in one read-modify-write under the defaults'
// lock, so that a request another thread or program adds meanwhile (a
// screen asking while the live sync drops what it served) is never lost.
// `change` must not touch the defaults. Throws what the defaults throw.
void change(SharedDefaults& defaults, const DriveScope& drive, const std::function<void(SyncRequests&)>& change);

}  // namespace tarnu::PendingSyncRequests
