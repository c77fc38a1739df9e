#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/Mounting/MountHelperClient.h"
#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Mounting/MountTool.h"
#include "Tarnu/Mounting/MounterState.h"

namespace tarnu {

// What the mounter asks of the system: the mount table, the helper, the
// volume program and its unmount tool. The first two answer at once and are
// asked on the main thread; the others block and are only called from
// workers. Tests replace the whole of it.
class MountSystem {
  public:
    virtual ~MountSystem() = default;

    // The drive volumes of the current user, in mount-table order.
    virtual std::vector<MountTable::Entry> mounts() = 0;
    // Whether the helper is installed: its socket is there.
    virtual HelperStatus helperStatus() = 0;

    // `tarnu-fs SOURCE MOUNTPOINT` for the main drive, retried once through
    // the source alias when the source is busy.
    virtual ToolResult mountMain(const std::filesystem::path& source, const std::filesystem::path& mountPoint) = 0;
    // `tarnu-fs SOURCE MOUNTPOINT` for any other drive.
    virtual ToolResult mountDrive(const std::filesystem::path& source, const std::filesystem::path& mountPoint) = 0;
    // `fusermount3 -u` (`-uz` when lazy).
    virtual ToolResult unmount(const std::filesystem::path& mountPoint, bool lazy) = 0;
    // One helper request; nothing when done, else the text of its refusal.
    virtual std::optional<std::string> helper(const MountHelperRequest& request) = 0;
    // The volume program behind `mountPoint` died and left the mount in the
    // table: any access fails with ENOTCONN until it is detached.
    virtual bool isStaleEndpoint(const std::filesystem::path& mountPoint) = 0;
    // Waits `duration`, or less when `stop` is requested.
    virtual void pause(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

struct LinuxMountSettings {
    MountToolSettings tools;
    MountHelperClient::Settings helper;
    // Replaces the real wait of `pause` (tests that mount for real).
    std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
};

std::shared_ptr<MountSystem> makeLinuxMountSystem(LinuxMountSettings settings = {});

}  // namespace tarnu
