#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Small pure rules of the application about one drive of a workspace: which
// vaults open and seal its catalogue, whether it counts as restricted, where
// its objects live, why its uploads wait, and the names under which upload
// state and pending deletions are kept. None does input or output.

// The shared-defaults key of the object keys waiting for the sweep of one
// workspace ("unreferencedObjects.<ws>") or of one restricted drive of it
// ("unreferencedObjects.<ws>.d.<lower-case drive id>").
std::string unreferencedObjectsKey(std::string_view workspaceId, const std::optional<UUID>& drive);

// The file name of a file's resumable upload state: "<lower-case id>.json"
// under the team scope, else "<id>.<scope>-v<version>.json", so content
// sealed under another key never resumes a foreign upload.
std::string uploadStateName(const UUID& fileId, KeyScope scope, std::int64_t keyVersion);

}  // namespace tarnu
