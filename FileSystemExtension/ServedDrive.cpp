/*
 * Keeps two identifiers of the served drive in one mutex-guarded state for the whole process. A
 * set replaces both under one lock, and each getter returns a copy that later sets leave
 * unchanged.
 */
#include "FileSystemExtension/ServedDrive.h"

#include <mutex>

#include "Tarnu/Store/DriveScope.h"

namespace tarnu {

namespace {

struct ServedDriveState {
    std::mutex lock;
    std::optional<std::string> workspaceId;  // guarded by lock
    std::optional<UUID> keyDriveId;          // guarded by lock
};

// Built on the first call, which C++ makes thread-safe.
ServedDriveState& servedDrive() {
    static ServedDriveState state;
    return state;
}

}  // namespace

namespace ServedDrive {

std::optional<std::string> workspaceId() {
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    return state.workspaceId;
}

std::optional<UUID> keyDriveId() {
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    return state.keyDriveId;
}

void set(const MountedDrive& drive) {
    DriveScope::setCurrent(DriveScope{drive.id});
    auto& state = servedDrive();
    std::lock_guard guard(state.lock);
    state.workspaceId = drive.workspaceId;
    // A record without a keyDriveId falls back to its driveId.
    state.keyDriveId = drive.keyDriveId ? drive.keyDriveId : drive.driveId;
}

}  // namespace ServedDrive

}  // namespace tarnu
