/*
 * Holds the drives of one person or one team: the list, who can open each drive, what is mounted,
 * and the records kept between runs. A refresh opens the workspace and reads its list in a job,
 * then posts the answer through the queue; apply() stores and caches the list, and loadAccess()
 * reads the access states after it. Model state changes in those posted steps, not inside the
 * jobs. Questions about who can open a drive go through accessState(), which weighs the loaded
 * state against the list's access id and this computer's own records.
 */
#include "Tarnu/Teams/WorkspaceDrives.h"

#include <nlohmann/json.hpp>

#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Uploads/UploadRules.h"
#include "TarnuCore/Service/TarnuAPI.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/WorkspaceError.h"

namespace tarnu {

namespace {

constexpr auto staleAfter = std::chrono::seconds(30);

std::optional<DriveList> cachedList(const SharedDefaults& defaults, const std::string& key) {
    auto value = defaults.getValue(key);
    if (!value) return std::nullopt;
    try {
        return value->get<DriveList>();
    } catch (const std::exception&) {
        // A cache another version wrote, or a damaged one: start without it.
        return std::nullopt;
    }
}

}  // namespace

// The cached list stands in until the first refresh answers. Its key depends on the team's id, so
// it is read in the body, once team_ is set.
WorkspaceDrives::WorkspaceDrives(Mounter& mounter, SharedDefaults defaults, std::optional<TeamWorkspace> team,
                                 Opener open, QObject* parent)
    : QObject(parent),
      mounter_(mounter),
      defaults_(std::move(defaults)),
      team_(std::move(team)),
      open_(std::move(open)),
      clock_([] { return std::chrono::steady_clock::now(); }) {
    list_ = cachedList(defaults_, "driveList" + keySuffix());
    if (!team_) {
        std::optional<std::string> mainName;
        if (list_)
            for (const auto& drive : list_->live())
                if (drive.isMain()) mainName = drive.name;
        mounter_.state().setMainName(mainName);
    }
}

// Closing the queue first keeps answers already posted from reaching a half-destroyed model. The
// restrict tasks listen to their own stop tokens, so stop_ alone would not end them.
WorkspaceDrives::~WorkspaceDrives() {
    queue_.close();
    stop_.request_stop();
    for (auto& [drive, task] : restrictTasks_) task->stop.request_stop();
    // The jobs touch this model: they end before any of it goes.
    jobs_.stop();
}

// Keeps the records of different teams apart: for a team with the id "t1" the list is cached under
// "driveList.t1", without a team under "driveList".
std::string WorkspaceDrives::keySuffix() const { return team_ ? "." + team_->id : std::string(); }

// ---- Setters ----------------------------------------------------------------

void WorkspaceDrives::setList(std::optional<DriveList> value) {
    if (value == list_) return;
    list_ = std::move(value);
    emit listChanged();
}

void WorkspaceDrives::setLoading(bool value) {
    if (value == loading_) return;
    loading_ = value;
    emit loadingChanged();
}

void WorkspaceDrives::setLastError(std::optional<std::string> value) {
    if (value == lastError_) return;
    lastError_ = std::move(value);
    emit lastErrorChanged();
}

// The stored keys and the scope ids derive from team_->id, so they follow the value set here at
// once, while list_ and access_ stay as they are.
void WorkspaceDrives::setTeam(std::optional<TeamWorkspace> value) {
    if (value == team_) return;
    team_ = std::move(value);
    emit teamChanged();
}

// Signals without comparing. Jobs already started keep the backend they captured, since each holds
// its own shared pointer.
void WorkspaceDrives::setAccessBackend(std::shared_ptr<DriveAccessBackend> backend) {
    accessBackend_ = std::move(backend);
    emit accessBackendChanged();
}

void WorkspaceDrives::setMyID(MyID myID) {
    myID_ = std::move(myID);
    emit myIDChanged();
}

// Callers edit a copy of access_ and hand it in. Changing access_ in place would make the
// comparison find no difference, and accessChanged would not be emitted.
void WorkspaceDrives::setAccess(std::map<UUID, DriveAccessState> value) {
    if (value == access_) return;
    access_ = std::move(value);
    emit accessChanged();
}

// Any set value, even an empty map, puts the model into preview: refreshes and access loads then
// do nothing, and mountURL() answers from this map.
void WorkspaceDrives::setPreview(std::optional<std::map<UUID, std::filesystem::path>> value) {
    if (value == preview_) return;
    preview_ = std::move(value);
    emit previewChanged();
}

void WorkspaceDrives::setPreviewUnconfirmed(std::set<UUID> value) {
    if (value == previewUnconfirmed_) return;
    previewUnconfirmed_ = std::move(value);
    emit previewUnconfirmedChanged();
}

// ---- Refresh ----------------------------------------------------------------

void WorkspaceDrives::refresh(Completion done) {
    // done runs on each path. A call made while another refresh is loading gets its done at once
    // and does not wait for that refresh.
    if (!done) done = [] {};
    if (preview_ || loading_) {
        done();
        return;
    }
    setLoading(true);
    // Loading is cleared before done runs, so done may start another refresh. Handed on to
    // loadAccess(), this keeps loading_ set until the access states are in as well.
    auto finish = [this, done] {
        setLoading(false);
        done();
    };
    auto post = queue_.poster();
    // The job holds copies only: the opener owns what it opens, and every
    // answer comes back through the queue, which drops it once we are gone.
    jobs_.start([open = open_, post, stop = stop_.get_token(), this, finish](std::stop_token) {
        std::optional<Workspace> workspace;
        try {
            workspace = open ? open(stop) : std::nullopt;
        } catch (const std::exception& error) {
            const bool cancelled = isCancellation(error);
            auto text = message(error);
            post([this, cancelled, text, finish] {
                if (!cancelled) setLastError(text);
                finish();
            });
            return;
        }
        // No workspace and no exception means there was nothing to open: the list, the access
        // states and the error text stay as they were.
        if (!workspace) {
            post(finish);
            return;
        }
        try {
            auto list = workspace->list();
            post([this, list = std::move(list), finish] {
                // The list goes in before the access states, because mergeAccess() walks drives()
                // to find the work it has to resume.
                apply(list);
                loadAccess(finish);
            });
        } catch (const std::exception& error) {
            const bool cancelled = isCancellation(error);
            auto text = message(error);
            post([this, cancelled, text, finish] {
                if (!cancelled) setLastError(text);
                // The workspace did open, so the access states are still read and matched with the
                // list already in memory.
                loadAccess(finish);
            });
        }
    });
}

void WorkspaceDrives::refreshIfStale() {
    if (preview_ || loading_) return;
    const auto now = clock_();
    if (lastRefresh_ && now - *lastRefresh_ <= staleAfter) return;
    // Set before the refresh starts, so further calls in the meantime don't queue another. With
    // the last one at 0 s, a call at 30 s does nothing and one at 31 s refreshes. The refresh
    // itself waits for a later turn of the event loop, after the caller has returned.
    lastRefresh_ = now;
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
}

void WorkspaceDrives::recordRestrictedSeen(const std::map<UUID, UUID>& pairs) {
    // Only a team's drives can be private; a preview's are not ours.
    if (!team_ || preview_ || pairs.empty()) return;
    auto seen = restrictedSeen();
    // In the loop below emplace has to stand left of the ||: the other way round, the first added
    // pair would short-circuit the rest and they would go unrecorded.
    bool added = false;
    // The access id first seen stays: a later list that names another one
    // must not make the drive look confirmed.
    for (const auto& [drive, access] : pairs) added = seen.emplace(drive, access).second || added;
    if (added) setRestrictedSeen(seen);
}

// Replaces the whole record, so a caller starts from restrictedSeen() and adds to it; passing only
// the new pairs would drop the earlier ones.
void WorkspaceDrives::setRestrictedSeen(const std::map<UUID, UUID>& value) {
    nlohmann::json record = nlohmann::json::object();
    for (const auto& [drive, access] : value) record[drive.uppercased()] = access.uppercased();
    try {
        defaults_.setValue("restrictedSeen" + keySuffix(), record);
    } catch (const std::exception&) {
        // Only the flag on a later opening of the drive is lost.
    }
    emit restrictedSeenChanged();
}

void WorkspaceDrives::apply(const DriveList& list) {
    setList(list);
    // Taken from all of list.drives, not just live(), so a drive that live() leaves out is
    // remembered too.
    std::map<UUID, UUID> pairs;
    for (const auto& drive : list.drives)
        if (drive.access) pairs[drive.id] = *drive.access;  // the later of one id wins
    recordRestrictedSeen(pairs);
    try {
        defaults_.setValue("driveList" + keySuffix(), nlohmann::json(list));
    } catch (const std::exception&) {
        // The cache only saves a read at the next start; the list in memory
        // is what counts now.
    }
    if (!team_) {
        std::optional<std::string> mainName;
        for (const auto& drive : list.live())
            if (drive.isMain()) mainName = drive.name;
        mounter_.state().setMainName(mainName);
    }
    // The remembered mounts follow renames and role changes.
    auto records = mountedDrives();
    const auto live = list.live();
    // Records are matched by scope id, since that is what they carry for a team's drives. A record
    // without a live drive is kept unchanged.
    for (auto& record : records)
        for (const auto& drive : live)
            if (scopeID(drive) == record.id) {
                record = mountedDrive(drive);
                break;
            }
    setMountedDrives(records);
}

// ---- Lists ------------------------------------------------------------------

std::vector<DriveInfo> WorkspaceDrives::drives() const {
    // Until a list is known the main drive stands alone under its default name, so callers have
    // one drive to show.
    if (!list_) return {DriveInfo::main(std::string(Workspace::mainDriveName))};
    return list_->live();
}

std::vector<DriveInfo> WorkspaceDrives::openable() const {
    std::vector<DriveInfo> out;
    for (auto& drive : drives())
        if (canOpen(drive)) out.push_back(drive);
    return out;
}

// Recently deleted drives are checked as well, so their ids are not missed by callers that hold
// something of a deleted drive.
std::set<UUID> WorkspaceDrives::lockedDriveIDs() const {
    auto all = drives();
    if (list_)
        for (auto& drive : list_->recentlyDeleted()) all.push_back(drive);
    std::set<UUID> locked;
    for (const auto& drive : all)
        if (!canOpen(drive)) locked.insert(drive.id);
    return locked;
}

DriveAccessState WorkspaceDrives::accessState(const DriveInfo& drive) const {
    if (drive.isMain()) return DriveAccessState::open;
    auto entry = access_.find(drive.id);
    if (entry == access_.end()) {
        // A drive the signed list (or this computer) knows as restricted,
        // whose state has not loaded yet, opens for nobody until it has:
        // falling back to the open default would let anyone mount it.
        if (!preview_ && isRestricted(drive)) {
            // people stays unset, which means not known yet rather than nobody.
            DriveAccessState pending;
            pending.isRestricted = true;
            pending.accessId = drive.access;
            return pending;
        }
        return DriveAccessState::open;
    }
    // A loaded state alone does not make a drive restricted: without an access id in the list or a
    // record here it counts as open, and restrictionUnconfirmed() reports the mismatch for a team
    // with a backend.
    if (entry->second.isRestricted && !isRestricted(drive)) return DriveAccessState::open;
    return entry->second;
}

// A drive never seen as restricted has nothing to confirm. Otherwise the list must still name the
// recorded access id: with A1 recorded, A1 confirms, while A2, no access id or a drive gone from
// the list does not.
bool WorkspaceDrives::accessConfirmed(const UUID& id) const {
    const auto seen = restrictedSeen();
    auto recorded = seen.find(id);
    if (recorded == seen.end()) return true;
    std::optional<DriveInfo> found;
    for (auto& drive : drives())
        if (drive.id == id) found = drive;
    if (!found && list_)
        for (auto& drive : list_->recentlyDeleted())
            if (drive.id == id) found = drive;
    return found && found->access == recorded->second;
}

// True when only the loaded state calls the drive restricted. A drive in restrictedSeen() is left
// out here, whereas openingUnconfirmed() counts it.
bool WorkspaceDrives::restrictionUnconfirmed(const DriveInfo& drive) const {
    if (!team_ || !accessBackend_ || drive.isMain()) return false;
    if (drive.access || restrictedSeen().contains(drive.id)) return false;
    auto entry = access_.find(drive.id);
    return entry != access_.end() && entry->second.isRestricted;
}

// Called inside jobs, so it works from the error alone and reads no member. The specific cases
// come first; whatever they don't match gets the general upload text.
std::string WorkspaceDrives::message(const std::exception& error) {
    if (auto* team = dynamic_cast<const TeamError*>(&error); team && team->kind() == TeamError::Case::noKey)
        return "Tarnu couldn't open " + team->teamName() +
               " safely: its key isn't one this computer can confirm. Your files aren't changed. Try again later, "
               "and tell the team's owner if it keeps happening.";
    if (auto* workspace = dynamic_cast<const WorkspaceError*>(&error)) return workspace->what();
    if (auto* service = dynamic_cast<const TarnuAPI::ServiceError*>(&error);
        service && service->errorCase() == TarnuAPI::ServiceError::Case::refused && service->code() == "bad_key")
        return "Tarnu's service doesn't support more drives yet. Try again after the next update.";
    return UploadRules::message(error);
}

// ---- One drive --------------------------------------------------------------

bool WorkspaceDrives::isViewer() const { return team_ && team_->role == TeamWorkspace::Role::viewer; }

bool WorkspaceDrives::canManageAccess() const { return team_ && accessBackend_ && canManage(team_->role); }

// Without a team the person counts as owner. An empty result means no role on the drive, and
// mergeAccess() then doesn't resume work on it.
std::optional<DriveRole> WorkspaceDrives::myRole(const DriveInfo& drive) const {
    return accessState(drive).role(currentID(), team_ ? team_->role : TeamWorkspace::Role::owner);
}

std::map<UUID, UUID> WorkspaceDrives::restrictedSeen() const {
    std::map<UUID, UUID> seen;
    auto value = defaults_.getValue("restrictedSeen" + keySuffix());
    if (!value || !value->is_object()) return seen;
    for (const auto& [key, access] : value->items()) {
        if (!access.is_string()) continue;
        auto drive = UUID::parse(key);
        auto accessId = UUID::parse(access.get<std::string>());
        if (drive && accessId) seen.emplace(*drive, *accessId);  // the first of a key wins
    }
    return seen;
}

// The last two sources cover a drive being made private here before the list carries its access
// id. In a preview the answer is true, so that accessState() passes the preview's own states
// through unchanged.
bool WorkspaceDrives::isRestricted(const DriveInfo& drive) const {
    if (preview_) return true;
    if (drive.isMain()) return false;
    return drive.access || restrictedSeen().contains(drive.id) || restrictingHere().contains(drive.id) ||
           restrictTasks_.contains(drive.id);
}

// Mount points, busy flags and mount records use this id, while access_, restrictTasks_ and the
// stored access records use drive.id; the two must not be mixed.
UUID WorkspaceDrives::scopeID(const DriveInfo& drive) const {
    return team_ ? TeamRules::driveScopeID(team_->id, drive.id) : drive.id;
}

std::string WorkspaceDrives::volumeName(const DriveInfo& drive) const {
    return team_ ? TeamRules::volumeName(drive.name, team_->name) : drive.name;
}

std::optional<std::filesystem::path> WorkspaceDrives::mountURL(const DriveInfo& drive) const {
    if (preview_) {
        auto found = preview_->find(drive.id);
        if (found == preview_->end()) return std::nullopt;
        return found->second;
    }
    return mounter_.mountURL(scopeID(drive));
}

// The main mount has a busy flag of its own in the mounter's state; other drives are looked up by
// scope id.
bool WorkspaceDrives::isBusy(const DriveInfo& drive) const {
    if (preview_) return false;
    if (isMainMount(drive)) return mounter_.state().isBusy();
    return mounter_.state().busyDrives().contains(scopeID(drive));
}

int WorkspaceDrives::mountedCount() const {
    int count = 0;
    for (const auto& drive : drives())
        if (isMounted(drive)) ++count;
    return count;
}

}  // namespace tarnu
