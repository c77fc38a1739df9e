#pragma once

#include <cstddef>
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
// The changes the text holds, in order; throws StoreError when the text is
// not a JSON array. A change that does not read (a time that is not ISO 8601
// text, a missing field) is left out and counted in `refused`, so one bad
// change never hides the others; a well-formed time the clock cannot hold
// is held to its nearest end, keeping the change.
std::vector<CatalogChange> decodeRemoteChanges(ByteView data, std::size_t* refused = nullptr);
// Writes the drive's remote-changes.json whole and atomically; false when
// there is no container or the write failed.
bool writeRemoteChanges(const DriveScope& scope, const std::vector<CatalogChange>& changes);

}  // namespace tarnu
