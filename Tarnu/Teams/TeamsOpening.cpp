// The team model's engine: loading the teams, opening them so their keys
// reach this computer, and the schedule of checks the two-second refresh runs.

#include <algorithm>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

using namespace std::chrono_literals;
// Each limit is a floor, since moreThan is strict and the checks run from the refresh. With ticks
// every two seconds, a poll made at 0 s is not due at 30 s but is at 32 s.
constexpr auto pollAfter = 30s;
constexpr auto driveKeysAfter = 60s;
constexpr auto keyVersionsAfter = 300s;

// Strictly more than `threshold` since `since`; the distant past always is.
bool moreThan(TeamsModel::Time since, std::chrono::steady_clock::time_point now,
              std::chrono::steady_clock::duration threshold) {
    return !since || now - *since > threshold;
}

}  // namespace

// setService comes first because the next line tests service_. The stored vault key ID is kept
// beside the service so that refresh can tell later whether the stored key has changed; with no
// service it is empty.
void TeamsModel::remakeService() {
    setService(makeService_ ? makeService_() : nullptr);
    serviceVault_ = service_ ? storedVaultKeyID(places_.keychain) : std::nullopt;
    makeAccessBackend();
}

// An existing service is kept here even if the stored vault key has changed; only refresh compares
// the two.
void TeamsModel::makeServiceIfNone() {
    if (!service_ && makeService_) remakeService();
}

void TeamsModel::refresh(Completion done) {
    if (!done) done = [] {};
    // 1-2. A service made with another vault key than the one stored now is
    // made anew; a preview service is never replaced.
    bool remake = !service_;
    // Both sides are optionals: a service made under key A is remade when key B is stored or when
    // none is, and two empty values count as equal.
    if (service_ && std::dynamic_pointer_cast<TarnuTeamService>(service_))
        remake = serviceVault_ != storedVaultKeyID(places_.keychain);
    if (remake) remakeService();
    // Kept as a closure because after a remake it is handed to settleVaultCreatedHere, while
    // otherwise it runs at once. It tests service_ itself, since a remake can end without a
    // service.
    auto load = [this, done] {
        // 3. Without a service the lists keep what they held.
        if (!service_) {
            done();
            return;
        }
        // A refresh asked while one loads ends when that one has loaded: its
        // caller goes on with the list as the service gave it, not an empty
        // or older one.
        if (loading_) {
            loadWaiters_.push_back(std::move(done));
            return;
        }
        setLoading(true);
        // The worker gets its own shared pointer, so this load finishes on the service it began
        // with even if service_ is replaced meanwhile.
        auto service = service_;
        const auto errorsBefore = errorsSet_;
        // The worker part uses only what it captured. Members change and signals go out in the
        // closure it returns, and success and failure both end in loadEnded, without which
        // loading_ would stay set and later refreshes would only queue up.
        onWorker(
            [service, this, done, errorsBefore]() -> Then {
                auto teams = service->workspaces();
                return [this, teams = std::move(teams), done, errorsBefore] {
                    // Copied before workspaces_ is overwritten, because noticeDepartures needs
                    // both lists: with A and B before and only B now, A is the team that was left.
                    const auto before = workspaces_;
                    if (teams != workspaces_) {
                        workspaces_ = teams;
                        emit workspacesChanged();
                    }
                    // A team no longer listed is one the person is no longer in.
                    noticeDepartures(before, teams);
                    // Called for its effect, not its result: it makes the drive list of a new team
                    // and passes changed team values, such as a new role, to an existing one.
                    for (const auto& team : teams) drives(team);
                    for (const auto& team : teams) {
                        notices_->postOwnerChange(team, me_ ? std::optional<std::string>(me_->email) : std::nullopt);
                        notices_->postOwnerOffer(team, me_ ? std::optional<std::string>(me_->id) : std::nullopt);
                    }
                    loadRecords([this, teams, done, errorsBefore] {
                        // Making drives private that was cut short resumes.
                        if (accessBackend_ && makeService_)
                            for (const auto& team : teams) {
                                // Resuming needs a manager's role, a drive list that is already
                                // loaded and at least one live drive with a restriction in
                                // progress. Other teams are passed over without a call to
                                // loadAccess.
                                if (!canManage(team.role)) continue;
                                WorkspaceDrives& list = drives(team);
                                if (!list.list()) continue;
                                auto live = list.list()->live();
                                if (std::any_of(live.begin(), live.end(), [&](const DriveInfo& drive) {
                                        return list.accessState(drive).restricting.has_value();
                                    }))
                                    list.loadAccess();
                            }
                        if (auto selected = selectedWorkspace(); selected && !findTeam(*selected))
                            setSelectedWorkspace(std::nullopt);
                        // An error an action met while this refresh ran is still news.
                        clearErrorSince(errorsBefore);
                        loadEnded(done);
                    });
                };
            },
            [this, done](std::exception_ptr error) {
                if (!isCancellation(error)) setLastError(message(error));
                loadEnded(done);
            });
    };
    if (remake)
        settleVaultCreatedHere(load);
    else
        load();
}

// The flag is cleared and the waiters are moved out before any callback runs. A callback that
// calls refresh again thus starts a new load instead of adding itself to the vector being walked.
void TeamsModel::loadEnded(const Completion& done) {
    setLoading(false);
    auto waiting = std::move(loadWaiters_);
    loadWaiters_.clear();
    done();
    for (const auto& then : waiting) then();
}

// The list is made on first use and then reused. The map holds it by unique_ptr, so the returned
// reference stays valid when other teams are added, for as long as this entry exists.
WorkspaceDrives& TeamsModel::drives(const TeamWorkspace& team) {
    if (auto found = teamDrives_.find(team.id); found != teamDrives_.end()) {
        if (found->second->team() != team) found->second->update(team);
        return *found->second;
    }
    // The opening closure runs on the drive list's worker: it reaches the
    // service through the slot (empty once the model is gone) and hands the
    // opened workspace back through the model's queue.
    auto opener = [slot = slot_, team, post = queue_.poster(), this](std::stop_token) -> std::optional<Workspace> {
        std::shared_ptr<TeamService> service;
        {
            // The lock covers only the copy of the pointer. The call to open runs outside it, so a
            // slow open does not hold up others that need the slot.
            std::lock_guard lock(slot->mutex);
            service = slot->service;
        }
        if (!service) throw TeamsError();
        Workspace workspace = service->open(team);
        post([this, workspace] { didOpen(workspace); });
        return workspace;
    };
    auto list = std::make_unique<WorkspaceDrives>(mounter_, defaults_, team, std::move(opener));
    list->setAccessBackend(accessBackend_);
    // The ID is looked up at each call, so the list sees the current one. The weak pointer keeps
    // the list from holding it alive, and once it is gone the answer is empty.
    list->setMyID([id = std::weak_ptr<SignedInID>(myID_)]() -> std::optional<std::string> {
        auto held = id.lock();
        return held ? held->get() : std::nullopt;
    });
    WorkspaceDrives& made = *list;
    teamDrives_.emplace(team.id, std::move(list));
    emit teamDrivesChanged();
    return made;
}

// opening_ holds the teams whose open is under way, so repeated ticks do not start a second one.
// Both outcomes must erase the ID, or the team could not be opened again. After a failure
// openedVersion_ is not set, so a team never opened is tried again by a later tick while it has a
// connected drive.
void TeamsModel::open(const std::string& id) {
    const TeamWorkspace* found = findTeam(id);
    if (!found || !service_ || opening_.count(id)) return;
    opening_.insert(id);
    emit openedChanged();
    auto service = service_;
    TeamWorkspace team = *found;
    onWorker(
        [service, team, this]() -> Then {
            auto workspace = std::make_shared<Workspace>(service->open(team));
            return [this, workspace, id = team.id] {
                didOpen(*workspace);
                opening_.erase(id);
                emit openedChanged();
            };
        },
        [this, id](std::exception_ptr error) {
            if (!isCancellation(error)) setLastError(message(error));
            opening_.erase(id);
            emit openedChanged();
        });
}

// Opens started here and those started by a drive list both end in this method. Keys are stored
// first, then the opened versions and drives are recorded, and only then do the signal and onOpen
// go out, so listeners find everything in place.
void TeamsModel::didOpen(const Workspace& workspace) {
    const std::string& id = workspace.id.id;
    const SharedKeychain& keychain = places_.keychain;
    // Key bytes go to the key store only; nothing here logs them.
    for (std::int64_t version : workspace.keyVersions())
        if (auto vault = workspace.vaultForKeyVersion(version))
            writeKeyItem(vault->masterKey().bytes(), workspaceKeyAccount(id, version), keychain);
    // Versions below 1 are filed as 1, so a vault listed under version 0 goes to the account of
    // version 1.
    for (const auto& [family, vaults] : workspace.driveVaults)
        for (const auto& [version, vault] : vaults)
            writeKeyItem(vault.masterKey().bytes(),
                         restrictedKeyAccount(id, family, std::max<std::int64_t>(version, 1)), keychain);

    // One version can have several keys, so they are gathered per version before writing. Keys of
    // versions 0 and 1 land together under 1.
    std::map<std::int64_t, std::vector<Bytes>> readOnly;
    for (const auto& [version, key] : workspace.readOnlyKeys())
        readOnly[std::max<std::int64_t>(version, 1)].emplace_back(key.bytes().begin(), key.bytes().end());
    std::int64_t upper = readOnly.empty() ? 1 : readOnly.rbegin()->first;
    upper = std::max(upper, workspace.keyVersion);
    // The version opened last time also counts, which is why openedVersion_ is updated only
    // further down. With read-only keys for version 2, keyVersion 3 and an earlier open at 5,
    // versions 1 to 5 are written, and all but 2 get an empty list.
    if (auto before = openedVersion_.find(id); before != openedVersion_.end()) upper = std::max(upper, before->second);
    // Every version up to the highest is written, so keys no longer held go.
    for (std::int64_t version = 1; version <= upper; ++version) {
        auto keys = readOnly.find(version);
        storeReadOnlyKeys(keys == readOnly.end() ? std::vector<Bytes>() : keys->second, id, version, keychain);
    }

    openedVersion_[id] = workspace.keyVersion;
    // Records which restricted drives came with keys, with the last version of each. driveKeysDue
    // looks only at whether the family is present.
    std::map<UUID, std::int64_t> held;
    for (const auto& [family, vaults] : workspace.driveVaults)
        held[family] = vaults.empty() ? 1 : vaults.rbegin()->first;
    openedDrives_[id] = std::move(held);
    emit openedChanged();
    if (onOpen) onOpen(workspace);
}

void TeamsModel::tick() {
    if (!service_) return;
    pollIfDue();
    // The loop walks a copy, so it stays valid if something reached through open or its signals
    // changes workspaces_.
    for (const auto& team : std::vector<TeamWorkspace>(workspaces_)) {
        if (!openedVersion_.count(team.id) && hasConnectedDrive(team))
            open(team.id);
        else if (driveKeysDue(team))
            open(team.id);
    }
    const auto at = now();
    if (moreThan(lastKeyCheck_, at, keyVersionsAfter)) {
        // The time is set before the check is queued, so ticks arriving before it has run do not
        // queue another.
        lastKeyCheck_ = at;
        QMetaObject::invokeMethod(
            this, [this] { checkKeyVersions(); }, Qt::QueuedConnection);
    }
}

// polling_ is raised here and not in poll, which closes the gap until the queued call runs. While
// it is set no second poll starts, even if the first outlasts the interval.
void TeamsModel::pollIfDue() {
    if (polling_) return;
    const auto at = now();
    if (!moreThan(lastPoll_, at, pollAfter)) return;
    lastPoll_ = at;
    setPolling(true);
    QMetaObject::invokeMethod(
        this, [this] { poll(); }, Qt::QueuedConnection);
}

bool TeamsModel::hasConnectedDrive(const TeamWorkspace& team) {
    WorkspaceDrives& list = drives(team);
    for (const auto& drive : list.drives())
        if (list.isMounted(drive)) return true;
    // Once a list is loaded its answer is final, and the records on disk are not read.
    if (list.list()) return false;
    // No list yet: a connected drive's record may still name the team.
    for (const auto& [drive, mountPoint] : mounter_.state().driveMounts()) {
        auto record = MountedDrive::read(mounter_.state().driveSource(drive) / "drive.json");
        if (record && record->workspaceId == team.id) return true;
    }
    return false;
}

// True when a team opened before has a mounted, restricted drive that the person can open but
// whose family was missing from the last open. The time is stamped only on that answer, so a newly
// mounted drive is seen at the next tick unless a reopen was asked for within the limit.
bool TeamsModel::driveKeysDue(const TeamWorkspace& team) {
    auto held = openedDrives_.find(team.id);
    if (held == openedDrives_.end()) return false;
    const auto at = now();
    auto last = lastDriveKeyCheck_.find(team.id);
    if (!moreThan(last == lastDriveKeyCheck_.end() ? Time() : Time(last->second), at, driveKeysAfter)) return false;
    // Only this team's drives matter, so only its list is walked.
    WorkspaceDrives& list = drives(team);
    for (const auto& drive : list.drives()) {
        if (!drive.access || !list.isMounted(drive) || !list.canOpen(drive)) continue;
        if (!held->second.count(*drive.access)) {
            lastDriveKeyCheck_[team.id] = at;
            return true;
        }
    }
    return false;
}

// The refresh comes first so that team.keyVersion is current. A team opened at 2 and now listed at
// 3 is opened again, one still at 3 is not, and one never opened needs a version above 0. The
// opens are only started when done runs, not finished.
void TeamsModel::checkKeyVersions(Completion done) {
    if (!done) done = [] {};
    refresh([this, done] {
        for (const auto& team : std::vector<TeamWorkspace>(workspaces_)) {
            if (!hasConnectedDrive(team)) continue;
            auto opened = openedVersion_.find(team.id);
            if (opened != openedVersion_.end() ? opened->second < team.keyVersion : team.keyVersion > 0) open(team.id);
        }
        done();
    });
}

// Teams are remounted one after another, each starting when the one before reports back. With
// three teams the indexes 0, 1 and 2 remount and 3 ends the run. The list is a snapshot, so a
// refresh in between does not shift the indexes.
void TeamsModel::remountTeamDrives(Completion done) {
    if (!done) done = [] {};
    auto teams = std::make_shared<std::vector<TeamWorkspace>>(workspaces_);
    auto next = std::make_shared<std::function<void(std::size_t)>>();
    *next = [this, teams, next, done](std::size_t index) {
        if (index >= teams->size()) {
            done();
            *next = nullptr;  // ends the cycle of the function holding itself
            return;
        }
        drives((*teams)[index]).remountAtLogin([next, index] {
            if (*next) (*next)(index + 1);
        });
    };
    (*next)(0);
}

// ---- People and derived lists -----------------------------------------------------

void TeamsModel::loadPeople(const TeamWorkspace& team, Completion done) {
    if (!done) done = [] {};
    if (!service_) {
        done();
        return;
    }
    auto service = service_;
    // Each path below ends here, failures included, so the trust check and done still follow when
    // a stage fails.
    auto check = [this, team, done] { checkTrust(team, done); };
    auto failed = [this, check](std::exception_ptr error) {
        if (!isCancellation(error)) setLastError(message(error));
        check();
    };
    // Members, invites and approvals load in turn, each stage starting once the one before is
    // stored. If invites fail, the new members stay, invites and approvals keep their old values,
    // and the error is shown.
    onWorker(
        [service, team, this, check, failed]() -> Then {
            auto people = service->members(team);
            return [this, service, team, people = std::move(people), check, failed] {
                members_[team.id] = people;
                emit membersChanged();
                if (!canManage(team.role)) {
                    // Someone who cannot manage gets empty lists without the service being asked,
                    // so entries loaded under an earlier managing role do not linger.
                    invites_[team.id] = {};
                    emit invitesChanged();
                    approvals_[team.id] = {};
                    emit approvalsChanged();
                    check();
                    return;
                }
                onWorker(
                    [service, team, this, check, failed]() -> Then {
                        auto invites = service->invites(team);
                        // Sorted by the rank of the state, then newest first within a rank.
                        // Invites equal in both keep the service's order.
                        std::stable_sort(invites.begin(), invites.end(), [](const TeamInvite& a, const TeamInvite& b) {
                            int left = TeamRules::inviteStateOrder(a.state);
                            int right = TeamRules::inviteStateOrder(b.state);
                            return left != right ? left < right : a.sentAt > b.sentAt;
                        });
                        return [this, service, team, invites = std::move(invites), check, failed] {
                            invites_[team.id] = invites;
                            emit invitesChanged();
                            onWorker(
                                [service, team, this, check]() -> Then {
                                    auto waiting = service->approvals(team);
                                    return [this, team, waiting = std::move(waiting), check] {
                                        approvals_[team.id] = waiting;
                                        emit approvalsChanged();
                                        check();
                                    };
                                },
                                failed);
                        };
                    },
                    failed);
            };
        },
        failed);
}

// Unlike loadPeople, this runs no trust check and reports no error: on failure the old members
// stay and done still runs.
void TeamsModel::loadMembers(const TeamWorkspace& team, Completion done) {
    if (!done) done = [] {};
    if (!service_) {
        done();
        return;
    }
    auto service = service_;
    onWorker(
        [service, team, this, done]() -> Then {
            auto people = service->members(team);
            return [this, id = team.id, people = std::move(people), done] {
                members_[id] = people;
                emit membersChanged();
                done();
            };
        },
        [done](std::exception_ptr) { done(); });
}

// The result points into the lists held by teamDrives_, so it is valid only while those entries
// exist.
std::vector<TeamsModel::MountedTeamDrive> TeamsModel::mountedTeamDrives() {
    std::vector<MountedTeamDrive> mounted;
    for (const auto& team : workspaces_) {
        WorkspaceDrives& list = drives(team);
        for (const auto& drive : list.drives())
            if (list.isMounted(drive) && list.canOpen(drive)) mounted.push_back({team, &list, drive});
    }
    return mounted;
}

std::vector<TeamsModel::RestrictingDrive> TeamsModel::restrictingDrives() {
    std::vector<RestrictingDrive> found;
    for (const auto& team : workspaces_) {
        WorkspaceDrives& list = drives(team);
        for (const auto& drive : list.drives())
            if (auto progress = list.accessState(drive).restricting) found.push_back({team, &list, drive, *progress});
    }
    return found;
}

// A team without a trust state, or a missing heldUploads callback, counts as 0. With 3 queued and
// 2 held the answer is 5.
std::int64_t TeamsModel::waitingFiles(const TeamWorkspace& team) const {
    auto state = trust_.find(team.id);
    std::int64_t queued = state == trust_.end() ? 0 : state->second.queued;
    return queued + (heldUploads ? heldUploads(team.id) : 0);
}

std::optional<TeamTrust::Status> TeamsModel::trustStatus(const TeamWorkspace& team) const {
    auto stored = trust_.find(team.id);
    TeamTrustState state = stored == trust_.end() ? TeamTrustState() : stored->second;
    // Set, not added, because waitingFiles already includes the stored count: 3 queued and 2 held
    // give 5, not 8. The change is made to a copy, so held files do not pile up in trust_ with
    // each call.
    state.queued = waitingFiles(team);
    return TeamTrust::status(state, team.name, records_);
}

}  // namespace tarnu
