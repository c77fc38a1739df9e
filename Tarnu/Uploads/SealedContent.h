#pragma once

// Which vault sealed each content this computer uploaded to a drive of the
// person's own workspace: <drive folder>/sealed-by.json, an object of
// lower-case content ids to vault key ids. The live sync reads it before it
// publishes a content, so that a file sealed under a vault this computer no
// longer uses (one made before the store's own drive was opened here) never
// reaches the drive's file list, where every computer would fail to read it.
// Contents the file list holds already are dropped from it again.
//
// Written by the upload engine's main thread only: an upload records, a
// merged sync's result forgets, so no read-modify-write loses another's
// entry. Read by sync workers, which see the whole old or the whole new file. A missing or unreadable
// file reads as empty: contents it does not name are published as before.

#include <map>
#include <set>
#include <string>

#include "Tarnu/Store/DriveScope.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::SealedContent {

std::map<UUID, std::string> load(const DriveScope& scope);
// Notes that `keyID`'s vault sealed `contentId`; false when it could not be saved.
bool record(const DriveScope& scope, const UUID& contentId, const std::string& keyID);
// The same for many contents at once (content id to key id), in one rewrite
// of the file: uploads of many small files end close together.
bool record(const DriveScope& scope, const std::map<UUID, std::string>& sealedBy);
// Drops the contents named in `published`; writes only when that changes the file.
void forget(const DriveScope& scope, const std::set<UUID>& published);

}  // namespace tarnu::SealedContent
