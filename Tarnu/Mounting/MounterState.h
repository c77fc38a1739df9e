#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

// The current user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeFolder();

// How the privileged mount helper is installed for this computer.
enum class HelperStatus { notRegistered, enabled, requiresApproval, notFound };

// The observable fields of the mounter, for change notification.
enum class MounterField {
    status,
    lastOutput,
    mountedAt,
    helperStatus,
    isBusy,
    locked,
    driveMounts,
    busyDrives,
    sidebarSynced,
    mountsWritten,
    ejecting,
    remounting,
    announcedOnce,
    mainName,
};

// The application's record of drive connections: where the main drive and
// every other drive are mounted, what is under way, what the mount tool said
// last. One instance lives for the whole process and belongs to the thread
// that made it (the application's main thread); the main-thread Mounter
// object wraps it and turns `onChange` into its change signals.
//
// Setters store a value equal to the current one silently and report any
// other value through `onChange` after storing it; adding or removing one
// element of a collection always reports.
class MounterState {
  public:
    using DriveMountMap = std::map<UUID, std::filesystem::path>;

    // The main drive's source folder is $XDG_DATA_HOME/tarnu-volume (by
    // default ~/.local/share/tarnu-volume). Touches no file.
    MounterState();
    explicit MounterState(std::filesystem::path sourceDir);

    // Called after every reported change, on the owning thread.
    std::function<void(MounterField)> onChange;

    const std::string& status() const { return status_; }
    void setStatus(std::string value) { store(status_, std::move(value), MounterField::status); }
    const std::string& lastOutput() const { return lastOutput_; }
    void setLastOutput(std::string value) { store(lastOutput_, std::move(value), MounterField::lastOutput); }
    const std::optional<std::filesystem::path>& mountedAt() const { return mountedAt_; }
    void setMountedAt(std::optional<std::filesystem::path> value) {
        store(mountedAt_, std::move(value), MounterField::mountedAt);
    }
    HelperStatus helperStatus() const { return helperStatus_; }
    void setHelperStatus(HelperStatus value) { store(helperStatus_, value, MounterField::helperStatus); }
    bool isBusy() const { return isBusy_; }
    void setIsBusy(bool value) { store(isBusy_, value, MounterField::isBusy); }
    // What holds the drives back while `locked`: a sign-in, or the vault a
    // person locked on this computer. The texts a person reads differ.
    enum class LockReason { signIn, vault };
    bool locked() const { return locked_; }
    LockReason lockReason() const { return lockReason_; }
    void setLocked(bool value, LockReason reason = LockReason::signIn) {
        store(lockReason_, reason, MounterField::locked);
        store(locked_, value, MounterField::locked);
    }
    const DriveMountMap& driveMounts() const { return driveMounts_; }
    void setDriveMounts(DriveMountMap value) { store(driveMounts_, std::move(value), MounterField::driveMounts); }
    const std::set<UUID>& busyDrives() const { return busyDrives_; }
    void setBusyDrives(std::set<UUID> value) { store(busyDrives_, std::move(value), MounterField::busyDrives); }
    void insertBusyDrive(const UUID& drive);
    void removeBusyDrive(const UUID& drive);
    bool sidebarSynced() const { return sidebarSynced_; }
    void setSidebarSynced(bool value) { store(sidebarSynced_, value, MounterField::sidebarSynced); }
    bool mountsWritten() const { return mountsWritten_; }
    void setMountsWritten(bool value) { store(mountsWritten_, value, MounterField::mountsWritten); }
    // Eject marks: standardised mount-point path to when its unmount began.
    const std::map<std::string, std::chrono::system_clock::time_point>& ejecting() const { return ejecting_; }
    void addEjectMark(const std::string& path, std::chrono::system_clock::time_point when);
    void removeEjectMark(const std::string& path);
    bool remounting() const { return remounting_; }
    void setRemounting(bool value) { store(remounting_, value, MounterField::remounting); }
    bool announcedOnce() const { return announcedOnce_; }
    void setAnnouncedOnce(bool value) { store(announcedOnce_, value, MounterField::announcedOnce); }
    // The main drive's volume name when it has one of its own.
    const std::optional<std::string>& mainName() const { return mainName_; }
    void setMainName(std::optional<std::string> value) { store(mainName_, std::move(value), MounterField::mainName); }

    // The folder the mount tool mounts for the main drive; other drives'
    // source folders are below it, in Drives/<lower-case id>. Never changes.
    const std::filesystem::path& sourceDir() const { return sourceDir_; }
    // sourceDir/Drives/<lower-case id>.
    std::filesystem::path driveSource(const UUID& drive) const;

    // ~/Tarnu Drives: mount points of drives that cannot use the helper's root.
    static const std::filesystem::path& homeDrivesFolder();

    // The stored record of an additional drive, or nothing when its
    // drive.json is missing, unreadable or does not decode.
    std::optional<MountedDrive> driveRecord(const UUID& drive) const;

    // The main drive's record in sourceDir/drive.json: its fixed id, its
    // name (mainName, else "Tarnu") and the generation, which when not given
    // is kept from the stored record. The default name without a generation
    // of 1 or more leaves no file, so the volume uses its own defaults.
    // Failures are ignored: mounting goes ahead with whatever is in place.
    void writeDriveRecord(std::optional<std::int64_t> generation);
    // Writes another drive's record into `folder` (made with its parents).
    // Nothing on success, else "Couldn't prepare the drive: <reason>".
    static std::optional<std::string> prepareDriveFolder(const MountedDrive& record,
                                                         const std::filesystem::path& folder);
    // The record in folder/drive.json, or nothing when there is none readable.
    static std::optional<MountedDrive> readDriveRecord(const std::filesystem::path& folder);

  private:
    template <typename T>
    void store(T& field, T value, MounterField which) {
        if (field == value) return;
        field = std::move(value);
        changed(which);
    }
    void changed(MounterField which) {
        if (onChange) onChange(which);
    }

    std::string status_ = "Not mounted";
    std::string lastOutput_;
    std::optional<std::filesystem::path> mountedAt_;
    HelperStatus helperStatus_ = HelperStatus::notRegistered;
    bool isBusy_ = false;
    bool locked_ = false;
    LockReason lockReason_ = LockReason::signIn;
    std::filesystem::path sourceDir_;
    DriveMountMap driveMounts_;
    std::set<UUID> busyDrives_;
    bool sidebarSynced_ = false;
    bool mountsWritten_ = false;
    std::map<std::string, std::chrono::system_clock::time_point> ejecting_;
    bool remounting_ = false;
    bool announcedOnce_ = false;
    std::optional<std::string> mainName_;
};

}  // namespace tarnu
