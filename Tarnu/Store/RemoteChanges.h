#pragma once

#include <string>
#include <vector>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu {

// remote-changes.json of a drive: the changes a merge leaves for the mounted
// volume, written by the application and taken (read, applied, deleted) by
// the file-system program. A JSON array of CatalogChange in the catalogue's
// own JSON form, except that every time stamp is ISO 8601 text in whole
// seconds rather than seconds since 2001.

// The file's text.
std::string encodeRemoteChanges(const std::vector<CatalogChange>& changes);
// The changes the text holds; throws StoreError for anything but an array of
// well-formed changes (one bad change spoils the whole list).
std::vector<CatalogChange> decodeRemoteChanges(ByteView data);
// Writes the drive's remote-changes.json whole and atomically; false when
// there is no container or the write failed.
bool writeRemoteChanges(const DriveScope& scope, const std::vector<CatalogChange>& changes);

}  // namespace tarnu
