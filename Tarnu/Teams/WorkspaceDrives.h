#pragma once

// The drives of one workspace, as the drives pane, the launcher and the tray
// see them: the sealed drive list as last read (and its cached copy), the
// refresh of it, who can open each drive, and the small questions every
// screen asks of one drive (may I open it, do I only read it, under which
// local id and name does it mount, is it mounted). One for the personal
// workspace, one per team. A main-thread QObject: each tracked field has a
// change signal sent only when the value really changes; the store is read
// on a worker and the result comes back by a queued call.

#include <QObject>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/MainThread/BackgroundJobs.h"
#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Store/DriveMounts.h"
#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

class WorkspaceDrives final : public QObject {
    Q_OBJECT

  public:
    // Opens the workspace on a worker thread: the team's view, or the
    // personal workspace from the object store and the vault key. Nothing
    // ends a refresh quietly (no store, no vault key yet); a throw ends it
    // with the error's message.
    using Opener = std::function<std::optional<Workspace>(std::stop_token)>;
    // Gives the signed-in person's user id, when known.
    using MyID = std::function<std::optional<std::string>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `team` none: the person's own workspace.
    WorkspaceDrives(Mounter& mounter, SharedDefaults defaults, std::optional<TeamWorkspace> team, Opener open,
                    QObject* parent = nullptr);
    ~WorkspaceDrives() override;

    // ---- State ---------------------------------------------------------------
    const std::optional<DriveList>& list() const { return list_; }
    void setList(std::optional<DriveList> value);
    bool loading() const { return loading_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> value);
    const std::optional<TeamWorkspace>& team() const { return team_; }
    void setTeam(std::optional<TeamWorkspace> value);
    const std::shared_ptr<DriveAccessBackend>& accessBackend() const { return accessBackend_; }
    void setAccessBackend(std::shared_ptr<DriveAccessBackend> backend);
    void setMyID(MyID myID);
    const std::map<UUID, DriveAccessState>& access() const { return access_; }
    void setAccess(std::map<UUID, DriveAccessState> value);
    // Preview mode: the mapped drives count as mounted there, and nothing
    // talks to the store or the service. Never left once entered.
    const std::optional<std::map<UUID, std::filesystem::path>>& preview() const { return preview_; }
    void setPreview(std::optional<std::map<UUID, std::filesystem::path>> value);
    const std::set<UUID>& previewUnconfirmed() const { return previewUnconfirmed_; }
    void setPreviewUnconfirmed(std::set<UUID> value);
    // Drives this computer is making private, kept in the shared defaults so
    // that the work resumes after a restart (and only on this computer).
    std::set<UUID> restrictingHere() const;
    void setRestrictingHere(const std::set<UUID>& value);
    // Tests replace the clock `refreshIfStale` measures with.
    void setClock(Clock clock) { clock_ = std::move(clock); }

    Mounter& mounter() const { return mounter_; }
    const SharedDefaults& defaults() const { return defaults_; }
    // "" for the personal workspace, "." + team id for a team.
    std::string keySuffix() const;

    // ---- Refresh -------------------------------------------------------------
    // Reads the list, then the access states. At most one runs at a time; a
    // call while one runs (or in preview mode) finishes at once.
    void refresh(Completion done = {});
    // Starts a refresh when the last start is more than 30 seconds ago.
    void refreshIfStale();
    // Stores a newly read list, caches it and updates what follows from it.
    void apply(const DriveList& list);
    // Reads the access states again and merges this computer's own record of
    // making drives private into them; then remounts the drives whose access
    // changed and resumes work on drives this computer was making private.
    // A failed read changes nothing and says nothing.
    void loadAccess(Completion done = {});
    // Takes a changed team record; remounts the connected drives whose
    // read-only state it changes. Nothing in the personal workspace.
    void update(const TeamWorkspace& team);

    // ---- Lists the screens use -----------------------------------------------
    // The live drives, main drive first; with no list, the main drive alone.
    std::vector<DriveInfo> drives() const;
    std::vector<DriveInfo> openable() const;
    std::set<UUID> lockedDriveIDs() const;
    DriveAccessState accessState(const DriveInfo& drive) const;
    bool accessConfirmed(const UUID& drive) const;
    bool restrictionUnconfirmed(const DriveInfo& drive) const;
    // The access states call the drive private; false without an entry.
    bool accessMarksRestricted(const UUID& drive) const;
    // The list shows the drive open to the whole team although this computer
    // saw it private, or its access states call it private.
    bool openingUnconfirmed(const DriveInfo& drive) const;
    // The sentence a person reads for an error met on drives.
    static std::string message(const std::exception& error);

    // ---- One drive -----------------------------------------------------------
    bool isTeam() const { return team_.has_value(); }
    bool isViewer() const;
    bool canManageAccess() const;
    std::optional<DriveRole> myRole(const DriveInfo& drive) const;
    bool canOpen(const DriveInfo& drive) const { return myRole(drive).has_value(); }
    // A private drive whose people this computer hasn't read yet (one just
    // made private among them): nobody opens it meanwhile, but that is not
    // being left off it.
    bool accessUnread(const DriveInfo& drive) const {
        const auto state = accessState(drive);
        return state.isRestricted && !state.people;
    }
    bool isReadOnly(const DriveInfo& drive) const { return myRole(drive) == DriveRole::viewer; }
    // Restricted drives seen on this computer: drive id to access id.
    std::map<UUID, UUID> restrictedSeen() const;
    // Writes the whole record; observers are told.
    void setRestrictedSeen(const std::map<UUID, UUID>& value);
    // Merges newly seen pairs (drive id to access id): a drive already
    // recorded keeps the access id first seen. Written only when something
    // was added; nothing in the personal workspace or a preview.
    void recordRestrictedSeen(const std::map<UUID, UUID>& pairs);
    bool isRestricted(const DriveInfo& drive) const;
    // The drive's local id: its own in the personal workspace, derived from
    // the team and the drive in a team.
    UUID scopeID(const DriveInfo& drive) const;
    // Empty when the name leaves nothing to mount under.
    std::string volumeName(const DriveInfo& drive) const;
    std::optional<std::filesystem::path> mountURL(const DriveInfo& drive) const;
    bool isMounted(const DriveInfo& drive) const { return mountURL(drive).has_value(); }
    bool isMainMount(const DriveInfo& drive) const { return !team_ && drive.isMain(); }
    bool isBusy(const DriveInfo& drive) const;
    // Why the drive is still connected after an eject: its name as it is
    // mounted, and the programs that hold files open on it. Walks /proc.
    std::string ejectRefusal(const DriveInfo& drive) const;
    int mountedCount() const;

    // ---- Mounting ------------------------------------------------------------
    // The record a mount hands to the mounter.
    MountedDrive mountedDrive(const DriveInfo& drive) const;
    // Mounts the drive when the person may open it; a failure goes to
    // `lastError`. Remembered for the next login unless it is the main drive.
    void mount(const DriveInfo& drive, Completion done = {});
    // Ejects it and, once it is gone, forgets it for the next login.
    void eject(const DriveInfo& drive, Completion done = {});
    // An eject told as lost access: `why` is what the person reads.
    void ejectLost(const DriveInfo& drive, std::string why, Completion done = {});
    // Mounts when needed, then opens the drive's folder in the file manager.
    void open(const DriveInfo& drive, Completion done = {});
    // Shows the drive's folder selected in the file manager.
    void reveal(const DriveInfo& drive);
    // Ejects and mounts again the mounted drives whose access changed.
    void remountChangedDrives();
    // Reconnects the drives remembered from the last session, one by one.
    void remountAtLogin(Completion done = {});
    std::vector<MountedDrive> mountedDrives() const;

    // ---- Drive list operations -----------------------------------------------
    using Result = std::function<void(bool stored)>;
    void create(const std::string& name, Result done = {});
    // With people, in a team with an access backend: a drive only they open.
    void create(const std::string& name, std::optional<std::vector<DrivePerson>> people, Result done = {});
    // Shows the new look at once and puts the old one back on any failure.
    void restyle(const DriveInfo& drive, std::optional<std::string> icon, std::optional<std::string> color,
                 Completion done = {});
    void rename(const DriveInfo& drive, const std::string& name, Result done = {});
    void deleteDrive(const DriveInfo& drive, Result done = {});
    void restore(const DriveInfo& drive, Completion done = {});
    bool canEdit(const DriveInfo& drive) const { return myRole(drive) == DriveRole::editor; }
    // A private drive someone was taken off, whose new key this editor can make.
    bool needsNewKey(const DriveInfo& drive) const;

    // ---- Making drives private -----------------------------------------------
    // Starts (or resumes) making the drive private on this computer; the
    // caller has put it into `restrictingHere`. The given people go to the
    // backend; people the access state already lists stay shown. One task
    // per drive: a second call while one runs does nothing.
    void restrict(const DriveInfo& drive, const std::vector<DrivePerson>& people);
    // Shown on a drive whose content could not all move under its own keys.
    static std::string incompleteText(const ReencryptionIncomplete& error);

    // ---- Who can open a drive, and copies of drives ----------------------------
    // Each goes through the access backend with this team; without either
    // it answers false (or nothing) at once and says nothing. A success
    // clears `lastError` and reloads the access states before `done` runs; a
    // failure's sentence goes to `lastError` unless it was cancelled.
    using Answer = std::function<void(bool)>;
    void copySize(const DriveInfo& drive, std::function<void(std::optional<std::int64_t>)> done);
    void addPeople(const std::vector<DrivePerson>& people, const DriveInfo& drive, Answer done = {});
    void setRole(DriveRole role, const DrivePerson& person, const DriveInfo& drive, Completion done = {});
    void removePerson(const DrivePerson& person, const DriveInfo& drive, Answer done = {});
    void makeNewKey(const DriveInfo& drive, Answer done = {});
    // Starts making the drive private here for the people, unless this person
    // cannot manage access or the drive is private already.
    void makePrivate(const DriveInfo& drive, const std::vector<DrivePerson>& people);
    // Takes over making the drive private, here, with the people known.
    void finishRestrictingHere(const DriveInfo& drive);
    // A refresh now, unless previewing or one is under way.
    void refreshNow();
    // A copy of the drive, mounted at once. The access backend makes it when
    // the source is private or the copy is for chosen people; otherwise the
    // workspace copies the catalogue. `done` gets true once the copy is made
    // and listed, also when mounting it failed.
    void fork(const DriveInfo& drive, const std::string& name, std::optional<DriveAudience> audience, Answer done = {});

    // The personal workspace from the application's object store and the
    // vault key. Nothing while either is missing; a key of any size but 256
    // bits counts as missing and never reaches the vault. Both functions run
    // on the worker that opens the workspace, so they must be safe there.
    static Opener personalOpener(std::function<std::shared_ptr<ObjectStore>()> makeStore,
                                 std::function<std::optional<Bytes>()> readVaultKey);
    // Shown when the personal workspace cannot be opened for a change.
    static constexpr std::string_view signInText = "Sign in and unlock to change drives.";

  signals:
    void listChanged();
    void loadingChanged();
    void lastErrorChanged();
    void teamChanged();
    void accessBackendChanged();
    void myIDChanged();
    void accessChanged();
    void previewChanged();
    void previewUnconfirmedChanged();
    void restrictingHereChanged();
    void restrictedSeenChanged();

  private:
    void setLoading(bool value);
    void setMountedDrives(const std::vector<MountedDrive>& records);
    // Opens the workspace on a worker; `then` runs on the main thread with
    // it, or with nothing once `lastError` says why.
    void workspace(std::function<void(std::optional<Workspace>)> then);
    // Runs `work` on a worker with the workspace, lists again and applies;
    // `then` gets the changed drive, or nothing after a failure.
    void change(std::function<std::optional<DriveInfo>(const Workspace&)> work,
                std::function<void(std::optional<DriveInfo>)> then);
    void changeIn(Workspace workspace, std::function<std::optional<DriveInfo>(const Workspace&)> work,
                  std::function<void(std::optional<DriveInfo>)> then);
    // Why this drive may not mount under its name; nothing when it may.
    std::optional<std::string> mountRefusal(const DriveInfo& drive, const MountedDrive& record) const;
    // Merges a freshly read set of access states, then remounts and resumes.
    void mergeAccess(std::map<UUID, DriveAccessState> fetched);
    // Writes the set whole, also when it is unchanged.
    void writeRestrictingHere(const std::set<UUID>& value);
    // The read-only state of each connected drive, in list order.
    std::vector<bool> mountedReadOnly() const;
    struct RestrictTask {
        std::stop_source stop;
    };
    void recordProgress(const RestrictProgress& progress, const UUID& drive, const std::vector<DrivePerson>& people,
                        const std::shared_ptr<RestrictTask>& task);
    void restrictEnded(const DriveInfo& drive, const std::shared_ptr<RestrictTask>& task,
                       std::optional<std::string> failure, bool incomplete);
    std::optional<std::string> currentID() const { return myID_ ? myID_() : std::nullopt; }
    // The access a copy for that audience is made with: none for the whole
    // team is everyone, the source's people (in any order) are the same as
    // the source's, anyone else only those people without me. Nothing when
    // the workspace makes the copy itself.
    std::optional<ForkAccess> forkAccess(const DriveInfo& drive, const std::optional<DriveAudience>& audience) const;
    // Runs one access-backend call on a worker, then as the access
    // operations above say.
    void accessChange(std::function<void(DriveAccessBackend&, const TeamWorkspace&, std::stop_token)> call,
                      Answer done);

    Mounter& mounter_;
    SharedDefaults defaults_;
    std::optional<TeamWorkspace> team_;
    Opener open_;
    std::optional<DriveList> list_;
    bool loading_ = false;
    std::optional<std::string> lastError_;
    std::shared_ptr<DriveAccessBackend> accessBackend_;
    MyID myID_;
    std::map<UUID, DriveAccessState> access_;
    std::optional<std::map<UUID, std::filesystem::path>> preview_;
    std::set<UUID> previewUnconfirmed_;
    // Making drives private: the task of each drive at work here.
    std::map<UUID, std::shared_ptr<RestrictTask>> restrictTasks_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
    // Work on workers reports back through this; closed first on
    // destruction, so a late worker never reaches a gone model.
    MainQueue queue_{this};
    std::stop_source stop_;
    // Stopped and joined first thing on destruction, after the queue is
    // closed and the stop sources above are asked.
    BackgroundJobs jobs_;
};

}  // namespace tarnu
