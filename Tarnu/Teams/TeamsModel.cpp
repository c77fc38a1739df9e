/*
 * Gives the team model its service, its change-only setters, the stored selection and the steps by
 * which a person leaves or deletes a team. Service calls run on worker jobs through onWorker,
 * which posts one closure back to the main thread, so the model's fields change there without
 * locks. What workers read as well, the service slot and the signed-in id, is written under a
 * mutex. Two counters, errorsSet_ and refusals_, let overlapping work decide whether the shown
 * error may be cleared. Leaving chains its callbacks: eject the drives, call the service, keep
 * unstored files, refresh, or mount the drives again after a refusal.
 */
#include "Tarnu/Teams/TeamsModel.h"

#include <QPointer>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Uploads/LiveSync.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Vault.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view selectedKey = "selectedWorkspace";
constexpr std::string_view createdHereKey = "vaultCreatedHere";
constexpr std::string_view identityService = "com.mekorva.Tarnu.identity";
constexpr std::string_view sharedGroup = "QN4R7T2W8Z.com.mekorva.Tarnu.shared";

}  // namespace

TeamsModel::TeamsError::TeamsError() : std::runtime_error(noServiceText) {}

// ---- Construction and the service ---------------------------------------------

TeamsModel::TeamsModel(Mounter& mounter, std::shared_ptr<TeamService> service, Places places, QObject* parent)
    : QObject(parent), mounter_(mounter), places_(std::move(places)), defaults_(places_.defaults), clock_([] {
          // A steady clock never jumps when the computer's time is set, so intervals measured with
          // it hold. setClock can put another in its place.
          return std::chrono::steady_clock::now();
      }) {
    notices_ = std::make_shared<TeamNotices>(places_.desktop, places_.ownDefaults, places_.arguments);
    setService(std::move(service));
    // Needs setService first, because the cast looks at service_. Only a TarnuTeamService is tied
    // to the stored vault key; with another kind of service, or none, serviceVault_ stays empty.
    serviceVault_ =
        std::dynamic_pointer_cast<TarnuTeamService>(service_) ? storedVaultKeyID(places_.keychain) : std::nullopt;
    makeAccessBackend();
}

TeamsModel::~TeamsModel() {
    // Closed before the jobs are stopped, so a job that ends during the stop can't bring its
    // result back into a model half gone.
    queue_.close();
    // The jobs touch what they captured of this model: they end before any of it goes.
    jobs_.stop();
    // The slot is shared and may outlive the model. Its lock keeps this reset from crossing a
    // worker that is reading the service.
    std::lock_guard lock(slot_->mutex);
    slot_->service.reset();
}

void TeamsModel::setService(std::shared_ptr<TeamService> service) {
    service_ = std::move(service);
    {
        std::lock_guard lock(slot_->mutex);
        slot_->service = service_;
    }
    // Sent after the lock is released and with both copies set, so a listener may read either one
    // without waiting on itself.
    emit serviceChanged();
}

std::optional<std::string> TeamsModel::storedVaultKeyID(const SharedKeychain& keychain) {
    auto item = keychain.read(personalKeyAccount);
    // Only a 256-bit key is a vault key; anything else counts as no key.
    if (!item.data || item.data->size() != SymmetricKey::size) return std::nullopt;
    // The identifier comes from the key itself: a temporary Vault is built around the 32 bytes
    // just to ask for it.
    return Vault(SymmetricKey(*item.data)).keyID();
}

bool TeamsModel::vaultWasCreatedHere(const std::optional<fs::path>& ownDefaults, const std::string& keyID) {
    if (!ownDefaults) return false;
    try {
        // A missing entry is an empty optional, which never equals a key identifier, so it answers
        // false like an unreadable folder does.
        return SharedDefaults(*ownDefaults).getString(createdHereKey) == keyID;
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<TeamService> TeamsModel::makeService(const ServiceMaterials& materials) {
    // The store and the key are checked before anything else is built; without either one the
    // answer is null, not an exception.
    auto store = materials.makeStore ? materials.makeStore() : nullptr;
    if (!store) return nullptr;
    auto item = materials.keychain.read(personalKeyAccount);
    // The vault item is the 32-byte master key; an item of any other length
    // never reaches the vault.
    if (!item.data || item.data->size() != SymmetricKey::size) return nullptr;
    auto vault = std::make_shared<const Vault>(SymmetricKey(*item.data));

    // This computer as live sync stamps it: the same id in the shared defaults.
    LiveSync::Environment sync;
    sync.defaults = std::make_shared<SharedDefaults>(materials.defaults);
    sync.deviceName = materials.deviceName;  // the host name when empty
    // This LiveSync exists only to be asked for its device and goes away at the end of the
    // statement.
    SyncDevice device = LiveSync(DriveScope::main, "", sync).device();

    auto anchors = materials.anchors ? materials.anchors
                                     : std::make_shared<SystemAnchorKeychain>(std::string(identityService),
                                                                              std::string(sharedGroup), true);
    // Must come before the service is made, since the vault pointer is moved away there.
    const bool createdHere = vaultWasCreatedHere(materials.ownDefaults, vault->keyID());
    // Neither holds the model: each looks at the shared defaults afresh.
    const fs::path folder = materials.defaults;
    auto teamsTrace = [folder] { return localTeamsTrace(SharedDefaults(folder)); };
    auto teamTrace = [folder](const std::string& id) { return localTeamTrace(SharedDefaults(folder), id); };
    auto clock = [] { return std::chrono::system_clock::now(); };
    try {
        return std::make_shared<TarnuTeamService>(materials.api, std::move(store), std::move(vault), std::move(device),
                                                  materials.stateDirectory, std::move(anchors), createdHere,
                                                  std::move(teamsTrace), std::move(teamTrace), std::move(clock));
    } catch (const std::exception&) {
        // No state folder can be found: no team service on this computer.
        return nullptr;
    }
}

std::string TeamsModel::message(const std::exception& error) {
    // Tested before the general TeamError case below, which would otherwise show this error's own
    // text instead of the sentence with the team's name.
    if (auto team = dynamic_cast<const TeamError*>(&error); team && team->kind() == TeamError::Case::noKey)
        return "Tarnu couldn't open " + team->teamName() +
               " safely: its key isn't one this computer can confirm. Your files aren't changed. Try again later, "
               "and tell the team's owner if it keeps happening.";
    // The text of these three types is shown as it stands; every other error gets its sentence
    // from the drive list's message function.
    if (dynamic_cast<const TeamError*>(&error) || dynamic_cast<const TeamsError*>(&error) ||
        dynamic_cast<const TarnuAPI::ServiceError*>(&error))
        return error.what();
    return WorkspaceDrives::message(error);
}

std::string TeamsModel::message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return message(caught);
    } catch (...) {
        return "Something went wrong.";
    }
}

void TeamsModel::onWorker(std::function<Then()> work, std::function<void(std::exception_ptr)> failed) {
    // Taken on the calling thread and copied into the job, so the job posts through its own copy
    // and never reaches for queue_.
    auto post = queue_.poster();
    // The team service's calls take no stop token: the job's StopScope ends
    // their requests once the model stops its jobs.
    jobs_.start([work = std::move(work), failed = std::move(failed), post](std::stop_token stop) {
        Then then;
        std::exception_ptr error;
        try {
            // Only the work itself is guarded. What it returns runs later on the main thread, so a
            // throw from there does not reach failed. An empty answer posts nothing.
            then = work();
        } catch (...) {
            error = std::current_exception();
        }
        // A stopped job's model is going: nothing of it is posted.
        if (stop.stop_requested()) return;
        if (error)
            post([failed, error] { failed(error); });
        else if (then)
            post(std::move(then));
    });
}

// ---- Setters ----------------------------------------------------------------------

void TeamsModel::setLastError(std::optional<std::string> value) {
    if (value == lastError_) return;
    lastError_ = std::move(value);
    // Setting none is not counted, nor is the same sentence set again, which has already returned
    // above.
    if (lastError_) ++errorsSet_;
    emit lastErrorChanged();
}

void TeamsModel::setInvitingTo(std::optional<std::string> value) {
    if (value == invitingTo_) return;
    invitingTo_ = std::move(value);
    emit invitingToChanged();
}

void TeamsModel::setSettingUpID(std::optional<std::string> value) {
    if (value == settingUpID_) return;
    settingUpID_ = std::move(value);
    emit settingUpIDChanged();
}

void TeamsModel::setMe(std::optional<Me> value) {
    if (value == me_) return;
    me_ = std::move(value);
    {
        // Workers read the id through this shared copy, not through me_. It is updated before the
        // signal, so both agree once listeners run.
        std::lock_guard guard(myID_->mutex);
        myID_->id = me_ ? std::optional<std::string>(me_->id) : std::nullopt;
    }
    emit meChanged();
}

void TeamsModel::setLoading(bool value) {
    if (value == loading_) return;
    loading_ = value;
    emit loadingChanged();
}

void TeamsModel::setPolling(bool value) {
    if (value == polling_) return;
    polling_ = value;
    emit pollingChanged();
}

void TeamsModel::setRecords(RecordsState value) {
    if (value == records_) return;
    records_ = value;
    emit recordsChanged();
}

const TeamWorkspace* TeamsModel::findTeam(const std::string& id) const {
    // The pointer leads into workspaces_ and holds only until that list changes. Copy the team
    // before any step that may reload the list.
    for (const auto& team : workspaces_)
        if (team.id == id) return &team;
    return nullptr;
}

// ---- Selection ----------------------------------------------------------------------

std::optional<std::string> TeamsModel::selectedWorkspace() const { return defaults_.getString(selectedKey); }

void TeamsModel::setSelectedWorkspace(const std::optional<std::string>& id) {
    if (id)
        defaults_.setString(selectedKey, *id);
    else
        defaults_.remove(selectedKey);
    // Sent on every call, even when the stored id is the same as before.
    emit selectedWorkspaceChanged();
}

std::optional<TeamWorkspace> TeamsModel::selectedTeam() const {
    auto id = selectedWorkspace();
    if (!id) return std::nullopt;
    // An id that is stored but not in the loaded list, as before the first load, gives no team;
    // the stored selection is left alone.
    if (const auto* team = findTeam(*id)) return *team;
    return std::nullopt;
}

void TeamsModel::setSelectedTeam(const std::optional<TeamWorkspace>& team) {
    setSelectedWorkspace(team ? std::optional<std::string>(team->id) : std::nullopt);
}

// ---- The local traces ------------------------------------------------------------------

bool TeamsModel::localTeamsTrace(const SharedDefaults& defaults) {
    try {
        if (defaults.getString(selectedKey)) return true;
        if (auto joins = defaults.getValue("waitingJoins"); joins && joins->is_array() && !joins->empty()) {
            // Only a list of joins counts; anything else reads as none.
            bool wellFormed = true;
            // One bad entry voids the whole list: with one proper join and one plain number,
            // wellFormed ends false. The search then goes on to the keys below.
            for (const auto& join : *joins) wellFormed = wellFormed && join.is_object() && join.contains("link");
            if (wellFormed) return true;
        }
        auto all = defaults.snapshot();
        if (!all.is_object()) return false;
        // Matches the start of a key, so "driveList.a1" counts for whatever team it names.
        // "notifiedApprovals" has no dot and so matches the bare key too.
        for (const auto& [key, value] : all.items())
            for (std::string_view prefix : {"driveList.", "restrictedSeen.", "restrictingHere.", "unreferencedObjects.",
                                            "autoApprove.", "notifiedApprovals"})
                if (key.rfind(prefix, 0) == 0) return true;
    } catch (const std::exception&) {
    }
    return false;
}

bool TeamsModel::localTeamTrace(const SharedDefaults& defaults, const std::string& id) {
    try {
        // Narrower than the trace of any team: the waiting joins and "notifiedApprovals" are not
        // looked at, and a key must be exactly base plus id, as "autoApprove.a1" for the id "a1".
        if (defaults.getString(selectedKey) == id) return true;
        auto all = defaults.snapshot();
        if (!all.is_object()) return false;
        for (std::string_view base :
             {"driveList.", "restrictedSeen.", "restrictingHere.", "unreferencedObjects.", "autoApprove."})
            if (all.contains(std::string(base) + id)) return true;
    } catch (const std::exception&) {
    }
    return false;
}

// ---- The action runner ---------------------------------------------------------------------

void TeamsModel::clearErrorSince(std::uint64_t errorsBefore) {
    // With errorsBefore at 3, an error set meanwhile makes the count 4 and stays on screen; at 3
    // still, the old one is cleared.
    if (errorsSet_ == errorsBefore) setLastError(std::nullopt);
}

void TeamsModel::setRefusal(std::string text) {
    // Counted here and not in setLastError, which ignores a sentence already shown: a second
    // refusal with the same words must still count.
    ++refusals_;
    setLastError(std::move(text));
}

void TeamsModel::performSucceeded(std::uint64_t refusalsBefore, Completion then) {
    // If the action began at 2 refusals and another was refused since, the count is 3 and that
    // sentence stays.
    if (refusals_ == refusalsBefore) setLastError(std::nullopt);
    if (records_ == RecordsState::notSetUp)
        loadRecords(std::move(then));
    else
        then();
}

void TeamsModel::performFailed(const std::exception_ptr& error, Completion then) {
    // A cancelled action ends quietly: no sentence, no counted refusal, and then still runs so
    // that the caller gets its answer.
    if (isCancellation(error)) {
        then();
        return;
    }
    std::optional<TeamError::Case> teamCase;
    std::optional<std::string> serviceCode;
    try {
        // Thrown again only to learn its type. Both optionals stay empty for other errors, and an
        // empty one equals none of the values compared below.
        std::rethrow_exception(error);
    } catch (const TeamError& team) {
        teamCase = team.kind();
    } catch (const TarnuAPI::ServiceError& refusal) {
        serviceCode = refusal.code();
    } catch (...) {
    }
    if (serviceCode == "wrong_email")
        setRefusal(TeamRules::wrongEmailText(me_ ? std::optional<std::string>(me_->email) : std::nullopt));
    else
        setRefusal(message(error));
    // The refusal is already set at this point; reloading the records comes on top of it and
    // delays then until the load has ended.
    if (teamCase == TeamError::Case::recordsMissing || teamCase == TeamError::Case::keysOnAnotherMac) {
        if (!triedTeamsAction_) {
            triedTeamsAction_ = true;
            emit triedTeamsActionChanged();
        }
        // The screens read the records the moment the action answers.
        loadRecords(std::move(then));
        return;
    }
    then();
}

// ---- Leaving and deleting ---------------------------------------------------------------------

void TeamsModel::ejectThen(std::vector<DriveInfo> drives, std::size_t index, WorkspaceDrives* list,
                           std::shared_ptr<std::vector<DriveInfo>> ejected, std::function<void(bool)> then) {
    // Drives that aren't mounted are passed over and never noted as ejected, so a later refusal
    // doesn't mount what the person had not connected.
    for (; index < drives.size(); ++index)
        if (list->isMounted(drives[index])) break;
    if (index >= drives.size()) {
        // Also the answer for an empty list: nothing stands in the way of leaving.
        then(true);
        return;
    }
    // A copy of its own, because the whole vector is moved into the closure below, which still
    // needs this drive.
    const DriveInfo drive = drives[index];
    QPointer<TeamsModel> self(this);
    // The result is read from the mount state afterwards, not from the call. The next drive starts
    // only from this callback, so they go strictly one at a time.
    list->eject(drive, [self, drives = std::move(drives), index, list, ejected, then, drive] {
        if (!self) return;
        if (list->isMounted(drive)) {
            // A held file keeps the drive: the team stays as it was, drives included.
            self->setRefusal(list->ejectRefusal(drive));
            self->remountThen(ejected, 0, list, [then] { then(false); });
            return;
        }
        ejected->push_back(drive);
        self->ejectThen(drives, index + 1, list, ejected, then);
    });
}

void TeamsModel::remountThen(std::shared_ptr<std::vector<DriveInfo>> drives, std::size_t index, WorkspaceDrives* list,
                             Completion then) {
    // The shared list is walked by index, one mount after the other. How a mount ended is not
    // looked at, so one that fails doesn't hold up the rest or then.
    if (index >= drives->size()) return then();
    QPointer<TeamsModel> self(this);
    list->mount((*drives)[index], [self, drives, index, list, then] {
        if (!self) return;
        self->remountThen(drives, index + 1, list, then);
    });
}

void TeamsModel::leaveOrDelete(const TeamWorkspace& team, std::function<void(TeamService&)> call, ActionDone done,
                               std::string said) {
    if (!done) done = [](std::optional<bool>) {};
    WorkspaceDrives& list = drives(team);
    // Shared because two later steps need it: the eject chain fills it, and the service's refusal,
    // long after, mounts what it holds.
    auto ejected = std::make_shared<std::vector<DriveInfo>>();
    QPointer<TeamsModel> self(this);
    // With A mounted, B not and C held open, A is ejected and noted, B is skipped and C stays
    // mounted. A is then mounted again, clear is false, and the service is never asked.
    ejectThen(list.drives(), 0, &list, ejected, [self, team, call, done, ejected, said, list = &list](bool clear) {
        // Once the model is gone the chain stops here, and done is not called.
        if (!self) return;
        if (!clear) return done(std::nullopt);
        self->act<bool>(
            [call](TeamService& service) {
                // The call returns nothing, so true stands for success; a throw becomes the empty
                // answer further down.
                call(service);
                return true;
            },
            [self, team, said](const bool&, Completion then) {
                // Nothing written to the team's drives and never stored is lost with them.
                self->keepOnLeaving(team, said, [self, then] {
                    // The refresh must run then at its end: only that lets the runner clear the
                    // error and hand true to done.
                    if (self) self->refresh(then);
                });
            },
            [self, done, ejected, list](std::optional<bool> answer) {
                // An answer means the team was left, so its drives stay ejected and list isn't
                // touched. Only an empty answer with drives noted goes on to mount them.
                if (answer || !self || ejected->empty()) return done(answer);
                // Refused: the person keeps the team, so they keep its drives too.
                self->remountThen(ejected, 0, list, [done] { done(std::nullopt); });
            });
    });
}

void TeamsModel::leave(const TeamWorkspace& team, ActionDone done) {
    // The team is captured by value since the call runs later on a worker, when the caller's
    // reference may have ended. The last word tells keepOnLeaving which of the two actions it
    // follows.
    leaveOrDelete(
        team, [team](TeamService& service) { service.leave(team); }, std::move(done), "left");
}

void TeamsModel::deleteTeam(const TeamWorkspace& team, ActionDone done) {
    leaveOrDelete(
        team, [team](TeamService& service) { service.deleteTeam(team); }, std::move(done), "deleted");
}

}  // namespace tarnu
