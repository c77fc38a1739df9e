#pragma once

// The application's one holder of team state: the person's teams, their
// people and trust states, one drive list per team, and the periodic team
// checks the root model's two-second refresh drives. Opening a team writes
// its keys into the shared key store, where the file-system program and the
// drive code find them.
//
// A main-thread QObject: each tracked field has a change signal sent only
// when the value really changes (a map entry set counts as a change). Every
// team-service and trust-backend call runs on a worker thread and its result
// comes back through the model's queue, which drops it once the model is gone.

#include <QObject>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarnu/DriveAccess/DriveAccess.h"
#include "Tarnu/MainThread/BackgroundJobs.h"
#include "Tarnu/MainThread/Completion.h"
#include "Tarnu/MainThread/MainQueue.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/TeamNotices.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "Tarnu/Trust/TeamTrustBackend.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/TeamService/HistorySplits.h"
#include "TarnuCore/TeamService/TeamService.h"

namespace tarnu {

class AnchorKeychain;
class DesktopNotifications;
class ObjectStore;
class TarnuAPI;

class TeamsModel final : public QObject {
    Q_OBJECT

  public:
    // The signed-in member.
    struct Me {
        std::string id;
        std::string email;
        bool operator==(const Me&) const = default;
    };
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // None: the distant past, before any check ran.
    using Time = std::optional<std::chrono::steady_clock::time_point>;

    // The one error of the model itself.
    class TeamsError : public std::runtime_error {
      public:
        TeamsError();
    };
    static constexpr const char* noServiceText = "Team workspaces arrive with the next update of Tarnu's service.";

    // Where the model keeps and finds what outlives it.
    struct Places {
        // The shared defaults every program of the person reads.
        std::filesystem::path defaults;
        // The application's own defaults folder ("vaultCreatedHere", the
        // notices' memories); nothing: not kept.
        std::optional<std::filesystem::path> ownDefaults;
        // The shared key store the team keys go to.
        SharedKeychain keychain;
        // The command line, the program's path first (the notices stay quiet
        // on a developer launch).
        std::vector<std::string> arguments;
        std::shared_ptr<DesktopNotifications> desktop;
        // Where an invite link goes; nothing: nowhere.
        std::shared_ptr<Clipboard> clipboard;
        // Whether the service client has a signed-in session (for the clean-up
        // of "vaultCreatedHere"); none: never.
        std::function<bool()> signedIn;
        // The service's hosts an invite link must name before it is accepted.
        TeamRules::ServiceHosts hosts;
    };

    // What the production team service is made from.
    struct ServiceMaterials {
        std::shared_ptr<TarnuAPI> api;
        std::function<std::shared_ptr<ObjectStore>()> makeStore;
        std::filesystem::path defaults;
        std::optional<std::filesystem::path> ownDefaults;
        SharedKeychain keychain;
        // The computer's name other members see; the host name when empty.
        std::string deviceName;
        // Tests give a folder and a key store; none: the service's defaults.
        std::optional<std::filesystem::path> stateDirectory;
        std::shared_ptr<AnchorKeychain> anchors;
    };
    // The production team service, or none without an object store or a
    // vault key of exactly 32 bytes.
    static std::shared_ptr<TeamService> makeService(const ServiceMaterials& materials);
    // The key identifier of the vault key in the store; none without a key of
    // exactly 32 bytes.
    static std::optional<std::string> storedVaultKeyID(const SharedKeychain& keychain);
    // Whether the own defaults hold "vaultCreatedHere" naming that key.
    static bool vaultWasCreatedHere(const std::optional<std::filesystem::path>& ownDefaults, const std::string& keyID);

    TeamsModel(Mounter& mounter, std::shared_ptr<TeamService> service, Places places, QObject* parent = nullptr);
    ~TeamsModel() override;

    // How `refresh` makes the service anew; none (a developer launch): it
    // never does.
    void setServiceMaker(std::function<std::shared_ptr<TeamService>()> make) { makeService_ = std::move(make); }
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // The sentence the team screens show for an error.
    static std::string message(const std::exception& error);
    static std::string message(const std::exception_ptr& error);

    // ---- State ---------------------------------------------------------------
    const std::shared_ptr<TeamService>& service() const { return service_; }
    const std::vector<TeamWorkspace>& workspaces() const { return workspaces_; }
    const std::map<std::string, std::vector<TeamMember>>& members() const { return members_; }
    const std::map<std::string, std::vector<TeamInvite>>& invites() const { return invites_; }
    const std::map<std::string, std::vector<TeamApproval>>& approvals() const { return approvals_; }
    // For previews: one team's member list as the screens are to show it
    // (names and photos the demo gives its people), announced as one change.
    void setMembers(const std::string& teamID, std::vector<TeamMember> list) {
        members_[teamID] = std::move(list);
        emit membersChanged();
    }
    bool loading() const { return loading_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    void setLastError(std::optional<std::string> value);
    // The id of the team whose invite field is asked to take the keyboard
    // focus; that team's invite row sets it back to none.
    const std::optional<std::string>& invitingTo() const { return invitingTo_; }
    void setInvitingTo(std::optional<std::string> value);
    // The id of the team the set-up window shows; none while nothing is set up.
    const std::optional<std::string>& settingUpID() const { return settingUpID_; }
    void setSettingUpID(std::optional<std::string> value);
    const std::optional<Me>& me() const { return me_; }
    void setMe(std::optional<Me> value);
    const std::map<std::string, std::unique_ptr<WorkspaceDrives>>& teamDrives() const { return teamDrives_; }
    const std::map<std::string, TeamTrustState>& trust() const { return trust_; }
    const std::map<std::string, std::vector<TeamHistoryEntry>>& histories() const { return histories_; }
    RecordsState records() const { return records_; }
    const std::shared_ptr<TeamTrustBackend>& trustOverride() const { return trustOverride_; }
    void setTrustOverride(std::shared_ptr<TeamTrustBackend> backend) { trustOverride_ = std::move(backend); }
    const std::map<std::string, std::chrono::steady_clock::time_point>& lastTrustCheck() const {
        return lastTrustCheck_;
    }
    bool triedTeamsAction() const { return triedTeamsAction_; }
    void setTriedTeamsAction(bool value) {
        if (value == triedTeamsAction_) return;
        triedTeamsAction_ = value;
        emit triedTeamsActionChanged();
    }
    const std::optional<std::string>& serviceVault() const { return serviceVault_; }
    const std::shared_ptr<DriveAccessBackend>& accessBackend() const { return accessBackend_; }
    const std::shared_ptr<DriveAccessBackend>& accessOverride() const { return accessOverride_; }
    void setAccessOverride(std::shared_ptr<DriveAccessBackend> backend) { accessOverride_ = std::move(backend); }
    const std::map<std::string, std::int64_t>& openedVersion() const { return openedVersion_; }
    const std::set<std::string>& opening() const { return opening_; }
    Time lastKeyCheck() const { return lastKeyCheck_; }
    const std::map<std::string, std::map<UUID, std::int64_t>>& openedDrives() const { return openedDrives_; }
    Time lastPoll() const { return lastPoll_; }
    bool polling() const { return polling_; }
    TeamNotices& notices() { return *notices_; }
    std::shared_ptr<TeamNotices> sharedNotices() const { return notices_; }
    const SharedDefaults& defaults() const { return defaults_; }

    // Owner hooks, called on the main thread.
    std::function<void(const Workspace&)> onOpen;
    std::function<void(const std::string&)> onForget;
    // Files the uploader holds for a team until its key is here; the owner
    // emits heldUploadsChanged when that count changes.
    std::function<int(const std::string&)> heldUploads;
    // What the person is told when this computer learns they are no longer
    // in a team (the sentence the screens and the notice show too).
    std::function<void(const std::string&)> onDeparted;

    // ---- A team the person is no longer in -------------------------------------------
    // What was kept of a departed team's drives: the files written there
    // that never reached the store, copied into `folder` of the own drive.
    struct KeptFiles {
        std::size_t files = 0;
        std::optional<std::string> folder;
        // Why the copy stopped; the files copied before it stay.
        std::optional<std::string> error;
    };
    // Copies the files being written or waiting for upload in the drives'
    // catalogues (their staged bytes) into one new folder of `personal`
    // named after the team, at their paths in the drive. Blocks; for a worker.
    static KeptFiles keepUnstored(const std::vector<UUID>& scopes, const std::filesystem::path& personal,
                                  const std::string& teamName);
    static std::string departedText(const std::string& teamName, const KeptFiles& kept);

    // ---- Selection -------------------------------------------------------------
    std::optional<std::string> selectedWorkspace() const;
    void setSelectedWorkspace(const std::optional<std::string>& id);
    std::optional<TeamWorkspace> selectedTeam() const;
    void setSelectedTeam(const std::optional<TeamWorkspace>& team);

    // ---- Refresh, opening and the periodic checks --------------------------------
    // Lists the teams again; a call while a list loads completes once that
    // load has ended.
    void refresh(Completion done = {});
    // Makes the service when the model has none and a maker: a model made
    // before this computer held its vault key (at launch, before set-up)
    // gets its service once the key is there, whatever asks first.
    void makeServiceIfNone();
    // Opens the team in a worker; nothing for an unknown id, without a
    // service, or while the same team is being opened.
    void open(const std::string& id);
    // Writes the opened workspace's keys into the key store, remembers what
    // it held and hands it to the owner.
    void didOpen(const Workspace& workspace);
    // The team's drive list, made on first use.
    WorkspaceDrives& drives(const TeamWorkspace& team);
    // One pass of the two-second refresh; nothing without a service.
    void tick();
    void pollIfDue();
    bool hasConnectedDrive(const TeamWorkspace& team);
    bool driveKeysDue(const TeamWorkspace& team);
    void checkKeyVersions(Completion done = {});
    // Each team's login remount, one team after the other.
    void remountTeamDrives(Completion done = {});

    // ---- People and derived lists -------------------------------------------------
    void loadPeople(const TeamWorkspace& team, Completion done = {});
    void loadMembers(const TeamWorkspace& team, Completion done = {});
    struct MountedTeamDrive {
        TeamWorkspace team;
        WorkspaceDrives* drives = nullptr;
        DriveInfo drive;
    };
    std::vector<MountedTeamDrive> mountedTeamDrives();
    struct RestrictingDrive {
        TeamWorkspace team;
        WorkspaceDrives* drives = nullptr;
        DriveInfo drive;
        RestrictProgress progress;
    };
    std::vector<RestrictingDrive> restrictingDrives();
    std::int64_t waitingFiles(const TeamWorkspace& team) const;
    std::optional<TeamTrust::Status> trustStatus(const TeamWorkspace& team) const;
    // Ejects the team's mounted drives one by one, then leaves (or deletes)
    // through the action runner: nothing without a service or on failure.
    using ActionDone = std::function<void(std::optional<bool>)>;
    void leave(const TeamWorkspace& team, ActionDone done = {});
    void deleteTeam(const TeamWorkspace& team, ActionDone done = {});

    // Whether this computer shows any trace of team use; of one team. Read
    // from a fresh look at the shared defaults; safe on any thread.
    static bool localTeamsTrace(const SharedDefaults& defaults);
    static bool localTeamTrace(const SharedDefaults& defaults, const std::string& id);

    // ---- Team actions -----------------------------------------------------------
    // Each runs one team-service operation through the action runner and,
    // once it succeeded, brings the model up to date (people reloaded, the
    // list refreshed, the selection moved) before `done` gets the result;
    // `done` gets nothing after a failure or without a service, and the model
    // is then unchanged. E-mail addresses are trimmed of spaces and tabs.
    template <typename T>
    using Result = std::function<void(std::optional<T>)>;
    void create(const std::string& name, Result<TeamWorkspace> done = {});
    void rename(const TeamWorkspace& team, const std::string& name, ActionDone done = {});
    // The invite link goes to the clipboard, marked secret, before the
    // people are reloaded; `done` gets it too.
    void inviteByLink(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                      Result<std::string> done = {});
    void inviteByEmail(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                       Result<TeamInvite> done = {});
    void resend(const TeamInvite& invite, const TeamWorkspace& team, ActionDone done = {});
    void revoke(const TeamInvite& invite, const TeamWorkspace& team, ActionDone done = {});
    // Changes nothing, whatever step it gives.
    void codeStep(const TeamApproval& approval, const TeamWorkspace& team, Result<EmailCodeStep> done = {});
    void approveWithCode(const TeamApproval& approval, const std::string& code, const TeamWorkspace& team,
                         ActionDone done = {});
    void approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint, const TeamWorkspace& team,
                                ActionDone done = {});
    void decline(const TeamApproval& approval, const TeamWorkspace& team, ActionDone done = {});
    void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team, ActionDone done = {});
    // Removal comes with a new team key: a team this computer opened is
    // opened again with it.
    void remove(const TeamMember& member, const TeamWorkspace& team, ActionDone done = {});
    void offerOwnership(const TeamMember& member, const TeamWorkspace& team, ActionDone done = {});
    void acceptOwnership(const TeamWorkspace& team, ActionDone done = {});
    void cancelOwnership(const TeamWorkspace& team, ActionDone done = {});
    // The clean-up on this computer once the service confirmed the person
    // left or deleted the team: its key items, opened versions, drive list,
    // people and selection. Never fails.
    void forget(const TeamWorkspace& team);

    // ---- Joining by invite link ------------------------------------------------
    // A join that waits for an admin. `teamsBefore`: the ids of the teams the
    // person had when the wait began, so that only a team new since then can
    // end it; lists stored before it was kept have none.
    struct WaitingJoin {
        TeamRules::InviteLink link;
        std::string workspace;
        std::string invitedBy;
        std::optional<std::vector<std::string>> teamsBefore;
        bool operator==(const WaitingJoin&) const = default;
    };
    const std::optional<TeamRules::InviteLink>& pendingJoin() const { return pendingJoin_; }
    void setPendingJoin(std::optional<TeamRules::InviteLink> link);
    // The join sheet: the settings window shows it while this is true.
    bool showingJoin() const { return showingJoin_; }
    void setShowingJoin(bool value) {
        if (value == showingJoin_) return;
        showingJoin_ = value;
        emit showingJoinChanged();
    }
    // The team settings pane's Members/Activity switch: true shows Activity.
    bool showingActivity() const { return showingActivity_; }
    void setShowingActivity(bool value) {
        if (value == showingActivity_) return;
        showingActivity_ = value;
        emit showingActivityChanged();
    }
    // The service's hosts invite links must name.
    const TeamRules::ServiceHosts& hosts() const { return places_.hosts; }
    const std::map<std::string, std::string>& emailCodes() const { return emailCodes_; }
    // For previews, which show a waiting join with its code.
    void setEmailCodes(std::map<std::string, std::string> codes) {
        if (codes == emailCodes_) return;
        emailCodes_ = std::move(codes);
        emit emailCodesChanged();
    }
    // For demos and tests: the code shown for one e-mailed invite, or none
    // to take it away.
    void setEmailCode(const std::string& inviteID, std::optional<std::string> code) {
        const auto found = emailCodes_.find(inviteID);
        if (code ? found != emailCodes_.end() && found->second == *code : found == emailCodes_.end()) return;
        if (code)
            emailCodes_[inviteID] = std::move(*code);
        else
            emailCodes_.erase(found);
        emit emailCodesChanged();
    }
    const std::optional<std::string>& myKeyFingerprint() const { return myKeyFingerprint_; }
    // For demos and tests, whose team service has no identity key to read it from.
    void setMyKeyFingerprint(std::optional<std::string> fingerprint) {
        if (fingerprint == myKeyFingerprint_) return;
        myKeyFingerprint_ = std::move(fingerprint);
        emit myKeyFingerprintChanged();
    }
    const std::optional<std::string>& justJoined() const { return justJoined_; }
    void setJustJoined(std::optional<std::string> name);
    const std::optional<std::vector<WaitingJoin>>& previewWaiting() const { return previewWaiting_; }
    void setPreviewWaiting(std::optional<std::vector<WaitingJoin>> list);
    // Read from the shared defaults each time (the preview list instead when
    // set); an unreadable value reads as none. Written whole; a link's
    // fragment (its invite key) is never written.
    std::vector<WaitingJoin> waitingJoins() const;
    void setWaitingJoins(const std::vector<WaitingJoin>& list);
    // The invite's details; `done` gets them, or the failure. Sets no
    // `lastError`.
    using InviteInfoDone = std::function<void(std::optional<TeamService::InviteInfo>, std::exception_ptr)>;
    void inviteInfo(const TeamRules::InviteLink& link, InviteInfoDone done);
    // The six-digit code of an e-mailed invite that waits, and the person's
    // key fingerprint; failures are dropped.
    void loadEmailCode(const TeamRules::InviteLink& link, Completion done = {});
    void hideWaitingJoin(const WaitingJoin& join);
    // Accepts the invite through the action runner. A link that is not one of
    // the service's invite links fails with its sentence before any request,
    // and the pending join stays.
    void join(const TeamRules::InviteLink& link, Result<TeamJoin> done = {});
    // Tries every waiting join again, one after the other; never fails.
    void checkWaitingJoins(Completion done = {});
    // Loads a managed team's approvals and announces the new ones once.
    void checkApprovals(const TeamWorkspace& team, Completion done = {});

    // ---- Trust ----------------------------------------------------------------
    // The override, else the engine's over the production service; made anew
    // on every call.
    std::shared_ptr<TeamTrustBackend> trustBackend() const;
    void makeAccessBackend();
    void settleVaultCreatedHere(Completion done = {});
    void checkTrust(const TeamWorkspace& team, Completion done = {});
    void checkTrustIfDue(Completion done = {});
    void loadRecords(Completion done = {});
    void loadHistory(const TeamWorkspace& team, Completion done = {});

    // ---- Trust actions ------------------------------------------------------------
    // What the trust screens change goes through these. An action answers
    // true once the backend took it and what it affects was reloaded (the
    // team's trust state, mostly); false without a trust backend (then
    // `lastError` says so) or after a failure, whose sentence goes to
    // `lastError` unless it was cancelled. A question answers the backend's
    // answer, or nothing; it says nothing without a backend.
    using Answer = std::function<void(bool)>;
    // Marks the codes the person compared, at the sequence numbers of the
    // team's trust state as last read; true only once every mark was taken.
    void check(TeamTrust::CheckMode mode, const TeamWorkspace& team, Answer done = {});
    // Reloads the team's people in every case.
    void setTrustsService(bool on, const TeamWorkspace& team, Completion done = {});
    void upgradePlan(const TeamWorkspace& team, Result<UpgradePlan> done);
    void upgrade(const TeamWorkspace& team, const UpgradePlan& plan, Answer done = {});
    void upgradeList(const TeamWorkspace& team, Result<TeamTrustBackend::UpgradeList> done);
    void confirmUpgrade(const TeamWorkspace& team, bool acceptingDifferences, Answer done = {});
    // The pasted approvals and key hashes are read first: text that does not
    // read gives its sentence and reaches no backend.
    void redoUpgrade(const TeamWorkspace& team, const std::string& token, const std::string& approvals,
                     const std::string& keyHashes, Answer done = {});
    void proposeAbandon(const TeamWorkspace& team, const std::string& reason, Result<std::string> done);
    // The request is approved in this team only.
    void approveAbandon(const std::string& token, const TeamWorkspace& team, Result<std::string> done);
    void switchToRedoneUpgrade(const TeamWorkspace& team, Answer done = {});
    // True when the choice was written at once, false when it waits for the
    // others' approvals; nothing without a backend or after a failure.
    void resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason, ActionDone done = {});
    void approveResolve(const TeamWorkspace& team, const std::string& request, Answer done = {});
    // Opens the team again when this computer had opened it.
    void switchHistory(const TeamWorkspace& team, Answer done = {});
    void clearRedoList(const TeamWorkspace& team, Completion done = {});
    void exportRecords(Result<Bytes> done);
    // These two say nothing without a backend; a success reloads the
    // records, the teams and then each team's trust state, in list order.
    void restoreRecords(const Bytes& blob, Answer done = {});
    void startOverWithNewKeys(Answer done = {});

    // ---- The team action runner -------------------------------------------------
    // Runs `body` with the service on a worker; `done` gets its result, or
    // nothing without a service (then `lastError` says so) or after a failure.
    template <typename T>
    void perform(std::function<T(TeamService&)> body, std::function<void(std::optional<T>)> done = {});

  signals:
    void serviceChanged();
    void workspacesChanged();
    void membersChanged();
    void invitesChanged();
    void approvalsChanged();
    void loadingChanged();
    void lastErrorChanged();
    void invitingToChanged();
    void settingUpIDChanged();
    void meChanged();
    void teamDrivesChanged();
    void trustChanged();
    void historiesChanged();
    void recordsChanged();
    void triedTeamsActionChanged();
    void accessBackendChanged();
    void openedChanged();
    void pollingChanged();
    void selectedWorkspaceChanged();
    void pendingJoinChanged();
    void emailCodesChanged();
    void myKeyFingerprintChanged();
    void justJoinedChanged();
    void previewWaitingChanged();
    void waitingJoinsChanged();
    void heldUploadsChanged();
    // The join sheet's flag.
    void showingJoinChanged();
    // The team settings pane's Members/Activity switch.
    void showingActivityChanged();

  private:
    // Runs `work` on one of the model's jobs; what it answers runs on the
    // main thread after. A throw goes to `failed` on the main thread instead.
    // The model stops and joins its jobs as it goes.
    using Then = std::function<void()>;
    void onWorker(std::function<Then()> work, std::function<void(std::exception_ptr)> failed);
    void setService(std::shared_ptr<TeamService> service);
    // The service anew from the maker, with the vault key it was made with.
    void remakeService();
    // Departures (TeamsDeparture.cpp): the teams this computer knew for the
    // signed-in person, kept in the shared defaults.
    std::vector<TeamWorkspace> knownTeams() const;
    void rememberTeams(const std::vector<TeamWorkspace>& teams);
    void forgetKnown(const std::string& id);
    // The poll's look at the service's list: a refresh when a team this
    // computer knows is no longer on it, or when a team's row moved.
    void checkMembership(Completion done);
    // After the poll's look: every loaded drive list read again, and the
    // people of the moved teams a screen has shown.
    void followChanges(std::set<std::string> moved, Completion done);
    void followPeopleFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done);
    void followDrives(const TeamWorkspace& team);
    // After a load: every team known before and not listed now departs.
    void noticeDepartures(const std::vector<TeamWorkspace>& before, const std::vector<TeamWorkspace>& now);
    // The team's drives here: every one, and those connected now.
    std::pair<std::vector<UUID>, std::vector<UUID>> teamScopes(const TeamWorkspace& team);
    void depart(const TeamWorkspace& team);
    // After the person left (or deleted) the team here, its drives ejected:
    // what they wrote there and never stored is kept as for a departure,
    // then the team is forgotten. `done`: "left" or "deleted".
    void keepOnLeaving(const TeamWorkspace& team, const std::string& done, Completion then);
    void ejectDeparted(const TeamWorkspace& team, std::vector<UUID> scopes, std::vector<UUID> mounted,
                       std::size_t index);
    void keepThenForget(const TeamWorkspace& team, std::vector<UUID> scopes);
    void keptFiles(const TeamWorkspace& team, const KeptFiles& kept);
    void announceDeparture(const std::string& teamName, const std::string& text);
    void setLoading(bool value);
    // The end of a load: `done`, then every refresh asked while it ran.
    void loadEnded(const Completion& done);
    void setPolling(bool value);
    void setRecords(RecordsState value);
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    const TeamWorkspace* findTeam(const std::string& id) const;
    void poll();
    void checkApprovalsFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done);
    void checkWaitingFrom(std::shared_ptr<const std::vector<WaitingJoin>> snapshot, std::size_t index, Completion done);
    // The link as it was accepted: with its invite key while this run of the
    // program remembers it.
    std::string acceptedURL(const TeamRules::InviteLink& link) const;
    void removeWaiting(const std::string& linkID);
    void finishJoin(const TeamWorkspace& team, Completion done);
    void checkTrustFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done);
    void afterTrustState(const TeamWorkspace& team, std::optional<TeamTrustState> old, TeamTrustState fresh,
                         const std::shared_ptr<TeamTrustBackend>& backend, Completion done);
    // Ejects the mounted drives from `index` on, noting each one ejected;
    // `then` gets false, after the ejected ones were mounted again, once a
    // drive stays mounted (a file held open on it).
    void ejectThen(std::vector<DriveInfo> drives, std::size_t index, WorkspaceDrives* list,
                   std::shared_ptr<std::vector<DriveInfo>> ejected, std::function<void(bool)> then);
    void remountThen(std::shared_ptr<std::vector<DriveInfo>> drives, std::size_t index, WorkspaceDrives* list,
                     Completion then);
    // Leave and delete: the drives go first; a refusal mounts again what was ejected.
    void leaveOrDelete(const TeamWorkspace& team, std::function<void(TeamService&)> call, ActionDone done,
                       std::string said);
    // The runner's failure path: the message, then, for missing records or
    // keys on another computer, the records reloaded before `then` runs.
    void performFailed(const std::exception_ptr& error, Completion then);
    // The trust actions' runner: `call` runs with the backend on a worker;
    // `done` gets its answer, or nothing after a failure (its sentence then
    // in `lastError` unless cancelled).
    template <typename T>
    void trustCall(std::shared_ptr<TeamTrustBackend> backend, std::function<T(TeamTrustBackend&)> call, Result<T> done);
    // An action: no backend gives the no-service sentence; a success clears
    // `lastError` and runs `then`, whose completion answers true.
    void trustAction(std::function<void(TeamTrustBackend&)> call, std::function<void(Completion)> then, Answer done);
    // A question: no backend answers nothing quietly; `lastError` is cleared
    // before the call.
    template <typename T>
    void trustQuestion(std::function<T(TeamTrustBackend&)> call, Result<T> done);
    // The records changed: records, teams, then every team's trust state.
    void reloadAfterRecords(Answer done);
    void checkTrustEach(std::vector<TeamWorkspace> teams, std::size_t index, Completion done);
    // The runner's success path: `lastError` cleared unless another action
    // was refused after `refusalsBefore` was read (when this one began), and,
    // while the records are not set up, reloaded before `then` runs.
    void performSucceeded(std::uint64_t refusalsBefore, Completion then);
    // Clears `lastError` when no error was set since `errorsBefore` was read.
    void clearErrorSince(std::uint64_t errorsBefore);
    // Sets an action's refusal, which an action that began before it and
    // succeeds after it leaves standing.
    void setRefusal(std::string text);
    // The runner with a follow-up: `then` runs on the main thread after the
    // body succeeded and calls its completion once its reloads are done; only
    // then is the action a success, so an error a reload reported does not
    // outlive it.
    template <typename T>
    void act(std::function<T(TeamService&)> body, std::function<void(const T&, Completion)> then, Result<T> done);

    // What the drive lists' opening closure reaches from its worker: the
    // service in use, cleared when the model goes.
    struct ServiceSlot {
        std::mutex mutex;
        std::shared_ptr<TeamService> service;  // guarded by mutex
    };

    Mounter& mounter_;
    Places places_;
    SharedDefaults defaults_;
    std::shared_ptr<TeamService> service_;
    std::shared_ptr<ServiceSlot> slot_ = std::make_shared<ServiceSlot>();
    std::function<std::shared_ptr<TeamService>()> makeService_;
    Clock clock_;
    std::vector<TeamWorkspace> workspaces_;
    std::map<std::string, std::vector<TeamMember>> members_;
    std::map<std::string, std::vector<TeamInvite>> invites_;
    std::map<std::string, std::vector<TeamApproval>> approvals_;
    bool loading_ = false;
    // The completions of refreshes asked while a load ran.
    std::vector<Completion> loadWaiters_;
    // Each team as the poll last read the service's row of it.
    std::map<std::string, TeamWorkspace> polledRows_;
    // The person the last list was read for: only a list read for the same
    // person tells of a departure.
    std::optional<std::string> listedFor_;
    // Teams whose departure is under way; those already told that a held
    // file or a missing own drive keeps their files here.
    std::set<std::string> departing_;
    std::set<std::string> saidHeld_;
    std::set<std::string> saidWaiting_;
    std::optional<std::string> lastError_;
    // Counts the errors set, so that a refresh that succeeds clears only
    // those that were there when it began, not one an action met meanwhile.
    std::uint64_t errorsSet_ = 0;
    // Counts the actions refused, so that an action whose follow-up reloads
    // outlast another's refusal (an invite's trust check running on while a
    // leave is refused) does not take that refusal off the screen.
    std::uint64_t refusals_ = 0;
    std::optional<std::string> invitingTo_;
    std::optional<std::string> settingUpID_;
    std::optional<Me> me_;
    // The signed-in id, read by the drive lists on this thread and by the
    // access backend on its workers.
    struct SignedInID {
        mutable std::mutex mutex;
        std::optional<std::string> id;
        std::optional<std::string> get() const {
            std::lock_guard guard(mutex);
            return id;
        }
    };
    std::shared_ptr<SignedInID> myID_ = std::make_shared<SignedInID>();
    std::map<std::string, std::unique_ptr<WorkspaceDrives>> teamDrives_;
    std::map<std::string, TeamTrustState> trust_;
    std::map<std::string, std::vector<TeamHistoryEntry>> histories_;
    RecordsState records_ = RecordsState::ok;
    std::shared_ptr<TeamTrustBackend> trustOverride_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastTrustCheck_;
    // Numbers the trust checks per team and the records reads: answers
    // arrive in any order, and one asked before the last applied is dropped.
    struct Asked {
        std::uint64_t asked = 0;
        std::uint64_t applied = 0;
    };
    std::map<std::string, Asked> trustAsked_;
    Asked recordsAsked_;
    bool triedTeamsAction_ = false;
    std::optional<std::string> serviceVault_;
    std::shared_ptr<DriveAccessBackend> accessBackend_;
    std::shared_ptr<DriveAccessBackend> accessOverride_;
    std::map<std::string, std::int64_t> openedVersion_;
    std::set<std::string> opening_;
    Time lastKeyCheck_;
    std::map<std::string, std::map<UUID, std::int64_t>> openedDrives_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastDriveKeyCheck_;
    std::shared_ptr<TeamNotices> notices_;
    Time lastPoll_;
    bool polling_ = false;
    std::optional<TeamRules::InviteLink> pendingJoin_;
    bool showingJoin_ = false;
    // The team settings pane's Members/Activity switch.
    bool showingActivity_ = false;
    std::map<std::string, std::string> emailCodes_;
    std::optional<std::string> myKeyFingerprint_;
    std::optional<std::string> justJoined_;
    std::optional<std::vector<WaitingJoin>> previewWaiting_;
    // Invite id -> the link with its invite key, for joins that wait: kept in
    // memory only, never in the shared defaults.
    std::map<std::string, std::string> inviteKeys_;
    MainQueue queue_{this};
    // Stopped and joined first thing on destruction, with the queue closed.
    BackgroundJobs jobs_;
};

template <typename T>
void TeamsModel::perform(std::function<T(TeamService&)> body, std::function<void(std::optional<T>)> done) {
    act<T>(
        std::move(body), [](const T&, Completion then) { then(); }, std::move(done));
}

template <typename T>
void TeamsModel::act(std::function<T(TeamService&)> body, std::function<void(const T&, Completion)> then,
                     Result<T> done) {
    if (!done) done = [](std::optional<T>) {};
    makeServiceIfNone();
    auto service = service_;
    if (!service) {
        setLastError(std::string(noServiceText));
        done(std::nullopt);
        return;
    }
    const auto refusalsBefore = refusals_;
    onWorker(
        [service, body = std::move(body), then = std::move(then), done, refusalsBefore, this]() -> Then {
            auto result = std::make_shared<T>(body(*service));
            return [this, result, then, done, refusalsBefore] {
                then(*result, [this, result, done, refusalsBefore] {
                    performSucceeded(refusalsBefore, [result, done] { done(std::move(*result)); });
                });
            };
        },
        [this, done](std::exception_ptr error) { performFailed(error, [done] { done(std::nullopt); }); });
}

}  // namespace tarnu
