#pragma once

#include <optional>
#include <string>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Net/HTTPClient.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

// The client of one drive of a workspace: where its catalogue lives, which
// device stamps its changes, and the optional session for ranged reads.
struct DriveClient {
    Workspace workspace;
    SyncDevice device;
    // The store key of the drive's sealed catalogue.
    std::string manifestKey;
    std::optional<HTTPSession> rangeSession;
    std::optional<DriveInfo> drive;
};

}  // namespace tarnu
