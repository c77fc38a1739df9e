#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/Mounting/MounterState.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// Drive connections. The mount table is the only truth about what is mounted.
class Mounter {
  public:
    virtual ~Mounter() = default;

    virtual MounterState& state() = 0;
    const MounterState& state() const { return const_cast<Mounter*>(this)->state(); }
    bool isMounted() const { return state().mountedAt().has_value(); }
    // The main drive answers from `mountedAt`, every other drive from `driveMounts`.
    std::optional<std::filesystem::path> mountURL(const UUID& drive) const;
    bool isMounted(const UUID& drive) const { return mountURL(drive).has_value(); }

    // Brings `mountedAt` and `driveMounts` in line with the mount table.
    virtual void reconcileMounts() = 0;
    // Connects the main drive.
    virtual void connect(Completion done) = 0;
    // Connects any drive from its record: nothing when it is mounted at the
    // end, else a text a person reads.
    using DriveCompletion = std::function<void(std::optional<std::string> failure)>;
    virtual void connectDrive(const MountedDrive& drive, DriveCompletion done) = 0;
    // Ejects one additional drive, or the main drive; the outcome shows in
    // the state and the mount log only.
    virtual void eject(const UUID& drive, Completion done) = 0;
    virtual void ejectMain(Completion done) = 0;
    // Ejects a drive the person may no longer open: `why` is what the
    // disconnection tells them instead of the files being safe.
    virtual void ejectForLostAccess(const UUID& drive, std::string why, Completion done) {
        (void)why;
        eject(drive, std::move(done));
    }
    // Detaches a drive (the main one included) that programs keep busy, at
    // once: its mount point is free now, and its volume program serves the
    // files they hold open until the last is closed, then ends. The outcome
    // shows as for an eject.
    virtual void detach(const UUID& drive, Completion done) = 0;
    // One line of mount.log.
    virtual void log(std::string_view line) = 0;
};

}  // namespace tarnu
