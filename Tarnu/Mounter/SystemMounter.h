#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Mounter/NotchToast.h"
#include "Tarnu/Mounting/MountSystem.h"

namespace tarnu {

// Where the mounter mounts and whom it asks. `standard()` is the
// application's own: the Linux system, the helper's root and socket from
// $TARNU_HELPER_ROOT and $TARNU_HELPER_SOCKET when set (else /media/tarnu and
// /run/tarnu-mount-helper.sock), the volume program from $TARNU_FS_PROGRAM
// when set (else the installed one), the home folder and the GTK bookmarks.
struct MounterSettings {
    std::shared_ptr<MountSystem> system;
    std::filesystem::path helperRoot{defaultHelperRoot};
    // The main drive's volume source folder; MounterState's default when absent.
    std::optional<std::filesystem::path> sourceDir;
    std::filesystem::path home = homeFolder();
    std::filesystem::path bookmarks;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // Where connections are announced; the application's toast when absent.
    std::shared_ptr<NotchToast> toast;

    static MounterSettings standard();
};

// The application's mounter. Everything here runs on the main thread; the
// volume program, its unmount tool and the helper run on workers and report
// back with queued calls. The mount table is the only truth about what is
// mounted: after every attempt the mounter reads it again.
class SystemMounter final : public Mounter {
  public:
    SystemMounter(QObject* owner, MounterSettings settings);
    ~SystemMounter() override;

    MounterState& state() override { return state_; }
    void reconcileMounts() override;
    void connect(Completion done) override;
    void connectDrive(const MountedDrive& drive, DriveCompletion done) override;
    void eject(const UUID& drive, Completion done) override;
    void ejectMain(Completion done) override;
    void ejectForLostAccess(const UUID& drive, std::string why, Completion done) override;
    void detach(const UUID& drive, Completion done) override;
    void log(std::string_view line) override;

    // <helper root>/Tarnu, made and removed only by the helper.
    std::filesystem::path defaultMountPoint() const { return settings_.helperRoot / mainVolumeName; }
    // ~/Tarnu, used without the helper.
    std::filesystem::path homeMountPoint() const { return settings_.home / mainVolumeName; }
    // Where the main drive is, or will be when it connects.
    std::filesystem::path mountPoint() const;
    // <helper root>/<name> when the name may be a folder of its own there.
    std::optional<std::filesystem::path> volumePath(std::string_view name) const;
    // ~/Tarnu Drives: mount points of the other drives without the helper.
    std::filesystem::path homeDrivesFolder() const { return settings_.home / "Tarnu Drives"; }
    // Where a drive of this name is mounted when it connects: under the
    // helper's root when the helper runs and takes the name, else in
    // ~/Tarnu Drives under its safe folder name; none for a name that can't
    // be a folder. (A volume the system still holds goes to a numbered folder.)
    std::optional<std::filesystem::path> plannedMountPoint(std::string_view name) const;

    // The waits before the three attempts to mount drives again that went
    // away without an eject.
    static constexpr std::chrono::seconds remountDelays[] = {std::chrono::seconds(3), std::chrono::seconds(10),
                                                             std::chrono::seconds(30)};
    // The volume program's output says the system still holds the drive's
    // previous volume, so only a new generation of it can be mounted.
    static bool isStaleVolume(std::string_view output);
    // The status of a connection that mounted nothing, from what the attempt
    // wrote (`output`, its last line says why) or, when it wrote nothing, how
    // the mount program ended (`status`, -1 when it never ran):
    // "Couldn't mount the drive: <why>".
    static std::string failedStatus(std::string_view output, std::int32_t status);
    // What the attempt says of itself when the mount program said nothing.
    static std::string silentFailure(std::int32_t status);

    // The entries of mounts.json for the current mounts, main drive first.
    std::vector<DriveMounts::Mount> mountsRecord() const;

    // Where the main drive of a mounter with these settings is mounted now,
    // or will be once it connects: for a launch that finds another copy of
    // the program running. Reads the mount table and the helper's status
    // only; changes nothing.
    static std::filesystem::path mainDrivePath(const MounterSettings& settings);

  private:
    struct Shared;
    using Poster = std::function<void(std::function<void()>)>;

    void noteEjecting(const std::filesystem::path& mountPoint);
    // Lists a mount in the file manager's sidebar once: our favourite where
    // the file manager would not list it by itself (taking `replacing`'s
    // place), none where it does.
    void showInSidebar(const std::filesystem::path& mountPoint, const std::vector<std::filesystem::path>& replacing);
    bool wasEjectedRecently(const std::filesystem::path& mountPoint);
    void noteOutsideUnmounts(const std::optional<std::filesystem::path>& previousMain,
                             const MounterState::DriveMountMap& previousDrives);
    std::vector<UUID> vanishedDrives(const std::optional<std::filesystem::path>& previousMain,
                                     const MounterState::DriveMountMap& previousDrives);
    std::string driveName(const UUID& drive) const;
    void announceChanges(const std::optional<std::filesystem::path>& previousMain,
                         const MounterState::DriveMountMap& previousDrives, const std::vector<UUID>& vanished);
    void remountAfterRestart(const std::vector<UUID>& drives);
    void syncSidebar(const std::optional<std::filesystem::path>& previousMain,
                     const MounterState::DriveMountMap& previousDrives);
    void startStaleCheck(const std::vector<MountTable::Entry>& entries);
    void runConnect(Completion done, bool helperEnabled);
    void runConnectDrive(MountedDrive record, std::filesystem::path source, bool helperEnabled, DriveCompletion done);
    // `lazy`: `fusermount3 -uz`, which detaches a busy volume at once.
    void unmount(const UUID& drive, bool lazy, Completion done);
    void runEject(std::optional<UUID> drive, std::filesystem::path mountPoint, bool lazy, Completion done);

    MounterSettings settings_;
    MounterState state_;
    MainQueue queue_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Drives found gone while a remount ran, for the one after it (main thread).
    std::vector<UUID> vanishedDuringRemount_;
    // Why drives being ejected for lost access go, until they are announced.
    std::map<UUID, std::string> lostAccess_;
};

std::unique_ptr<Mounter> makeSystemMounter(QObject* owner, MounterSettings settings);
// The application's mounter with its standard settings.
std::unique_ptr<Mounter> makeSystemMounter(QObject* owner);

}  // namespace tarnu
