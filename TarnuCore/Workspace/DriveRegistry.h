#pragma once

#include <stdexcept>
#include <string>

#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Where forks of restricted drives are recorded (the source drive's signed
// log). Implementations are safe to call from any thread.
class DriveRegistry {
  public:
    virtual ~DriveRegistry() = default;

    // Records that `newDriveId` was forked from the restricted `source` in
    // the workspace with the given id text. Blocks; throws on failure.
    virtual void registerFork(const UUID& newDriveId, const DriveInfo& source, const std::string& workspaceId) = 0;
};

}  // namespace tarnu
