#pragma once

#include <optional>
#include <string>

#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The drive this process serves, beside DriveScope::current(): its team and
// the drive whose keys seal its content. Set by a load before the volume is
// built; a load without a readable drive.json leaves them as they were.
// Safe from any thread.
namespace ServedDrive {
// Nothing for the personal drive.
std::optional<std::string> workspaceId();
std::optional<UUID> keyDriveId();
// Sets DriveScope::current() and the two values above from a drive record.
void set(const MountedDrive& drive);
}  // namespace ServedDrive

}  // namespace tarnu
