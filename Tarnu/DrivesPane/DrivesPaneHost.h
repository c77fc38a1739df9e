#pragma once

// What the Drives pane needs of the root model, which the shell implements:
// the personal workspace's drives, the team model (through the team screens'
// and drive access screens' hosts), the few facts of this computer a row
// shows (the file-system module, the chunk cache, where the main drive
// mounts in the home folder, whether the personal workspace can be changed
// now) and the proxy pass's setting. The pane keeps no pointer into the
// shell beyond this.

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>

#include "Tarnu/DriveAccess/Views/DriveAccessHost.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class TeamScreensHost;
class WorkspaceDrives;

class DrivesPaneHost : public DriveAccessHost {
  public:
    // The team screens' host: the settings pane, the waiting joins, the
    // trust status cards.
    virtual TeamScreensHost& screens() = 0;
    virtual WorkspaceDrives& personalDrives() = 0;

    // The file-system module can mount drives here.
    virtual bool fskitEnabled() const = 0;
    // The vault is unlocked and an object store can be made, so the
    // personal workspace's drive list can be written.
    virtual bool personalReady() const = 0;
    virtual std::uint64_t cacheUsage() const = 0;
    // Empties the whole chunk cache of this computer.
    virtual void clearCache() = 0;
    // ~/Tarnu, where the main drive mounts without the mount helper.
    virtual std::filesystem::path homeMountPoint() const = 0;

    // The drives with editing proxies on, by scope id, and switching them.
    virtual std::set<UUID> proxyDrives() const = 0;
    virtual void setProxies(const UUID& scope, bool on) = 0;

    // Calls `changed` on the main thread, for as long as `context` lives,
    // whenever one of the facts above may have changed.
    virtual void observe(QObject* context, std::function<void()> changed) = 0;
};

}  // namespace tarnu
