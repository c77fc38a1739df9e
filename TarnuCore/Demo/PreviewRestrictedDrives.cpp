// The restricted-drive operations of the demo team service: who may open a
// drive and its keys in the team's drive groups, the drives themselves made
// private, forked and copied by the real re-encryption over the team's
// store, and the registry through which the workspace's forks report back.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/DriveCopy.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

namespace fs = std::filesystem;

// What a registry reaches the service through; the service clears it when
// it goes, under the same mutex every call through it holds.
class PreviewTeamService::RegistryLink {
  public:
    explicit RegistryLink(PreviewTeamService* service) : service(service) {}
    std::mutex mutex;
    PreviewTeamService* service;  // guarded by mutex; none once the service is gone
};

namespace {

// Passed where a step's progress isn't reported to the caller: restricting a drive that was only
// just made, and the last re-encryption after a copy.
const DriveAccessService::Progress noProgress = [](const ReencryptionProgress&) {};

// The first place to stage in that is an absolute folder.
fs::path stagingBase() {
    // Unset, empty and relative values are passed over. With XDG_RUNTIME_DIR set to "run" and
    // TMPDIR to "/var/tmp", the first fails is_absolute and "/var/tmp" is returned.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && *value && fs::path(value).is_absolute()) return value;
    }
    return "/tmp";
}

}  // namespace

// Clearing the pointer under the link's mutex waits for a registry call in progress to finish;
// later calls find no service and throw. There is no link if registry() was never called.
PreviewTeamService::~PreviewTeamService() {
    if (link_) {
        std::lock_guard lock(link_->mutex);
        link_->service = nullptr;
    }
    std::lock_guard lock(stagingMutex_);
    if (staging_) {
        // The error_code overload doesn't throw when the folder can't be removed, which matters in
        // a destructor.
        std::error_code ignored;
        fs::remove_all(*staging_, ignored);
    }
}

// Makes the folder on the first call and returns the same one afterwards. staging_ is set only
// after mkdtemp succeeds, so a failed call leaves it empty and the next one tries again.
fs::path PreviewTeamService::stateDirectory() {
    std::lock_guard lock(stagingMutex_);
    if (!staging_) {
        // Private to this service (mkdtemp makes it 0700), never a folder
        // with a predictable name that another user could make first.
        std::string pattern = (stagingBase() / "tarnu-preview-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "Can't make the demo's staging folder");
        staging_ = fs::path(pattern);
    }
    return *staging_;
}

// Runs a change on a copy of the stored team and writes the copy back only if the change returns.
// A throw from the callback leaves the stored team as it was, even when the copy was already
// altered. mutex_ is held throughout, so the callback must work on the Team it is given, without
// calling methods that take mutex_ themselves.
template <typename Change>
auto PreviewTeamService::changeTeam(const TeamWorkspace& ws, Change&& change) {
    std::lock_guard lock(mutex_);
    Team team = lookupLocked(ws, false);
    auto result = change(team);
    teams_.insert_or_assign(team.ws.id, std::move(team));
    return result;
}

// Returns the group's id with a copy of the group. Changes to that copy don't reach the team, so
// callers that edit go back through team.groups.at(found->first).
std::optional<std::pair<UUID, PreviewTeamService::DriveGroup>> PreviewTeamService::groupOf(const UUID& drive,
                                                                                           const Team& team) {
    for (const auto& [access, group] : team.groups)
        if (group.drives.contains(drive)) return std::pair(access, group);
    return std::nullopt;
}

// Refuses the whole list if one person isn't in the team. Team viewers are cut down whatever was
// asked: a team viewer listed as editor comes back as viewer, while a team member listed as editor
// stays editor.
DriveAccessService::People PreviewTeamService::checkedPeople(const People& people, const Team& team) {
    People checked;
    for (const auto& [id, role] : people) {
        auto member = std::find_if(team.members.begin(), team.members.end(),
                                   [&](const TeamMember& each) { return each.id == id; });
        if (member == team.members.end()) throw DriveAccessError::notInTeam(id);
        checked[id] = member->role == TeamWorkspace::Role::viewer ? DriveRole::viewer : role;
    }
    return checked;
}

// Versions are the map's keys in ascending order, so the last entry is the newest: no keys give 1,
// and {1, 2} gives 3.
std::int64_t PreviewTeamService::nextKeyVersion(const DriveGroup& group) {
    return group.keys.empty() ? 1 : group.keys.rbegin()->first + 1;
}

// Builds the record as the current user sees it. The role stays empty when that user isn't in the
// group, and people is filled only for someone on the drive or with the right to manage the team.
// restricting starts as false; driveAccess sets it from the drive list.
DriveAccess PreviewTeamService::accessRecord(const Team& team, const UUID& drive, const UUID& accessId,
                                             const DriveGroup& group) const {
    DriveAccess access{
        .driveId = drive,
        .accessId = accessId,
        .keyVersion = group.keys.empty() ? 1 : group.keys.rbegin()->first,
        .role = std::nullopt,
        .people = std::nullopt,
        .rotationNeeded = group.rotationNeeded,
        .restricting = false,
    };
    if (auto mine = group.people.find(me_.id); mine != group.people.end()) access.role = mine->second;
    if (access.role || canManage(team.ws.role)) {
        std::vector<DrivePerson> people;
        for (const auto& [id, role] : group.people) {
            // Someone in the group who is missing from the team's members is listed with the id in
            // place of the address.
            auto member = std::find_if(team.members.begin(), team.members.end(),
                                       [&](const TeamMember& each) { return each.id == id; });
            people.push_back(
                DrivePerson{.id = id, .email = member == team.members.end() ? id : member->email, .role = role});
        }
        std::stable_sort(people.begin(), people.end(),
                         [](const DrivePerson& a, const DrivePerson& b) { return textBefore(a.email, b.email); });
        access.people = std::move(people);
    }
    return access;
}

// Covers each drive in a group, including those the current user isn't on, whose records have no
// role. Drives of one group share its people, keys and access id.
std::map<UUID, DriveAccess> PreviewTeamService::driveAccess(const TeamWorkspace& ws, std::stop_token) {
    const Team stored = team(ws, false);
    const DriveList list = open(ws).list();
    std::map<UUID, DriveAccess> result;
    for (const auto& [accessId, group] : stored.groups) {
        for (const auto& drive : group.drives) {
            DriveAccess access = accessRecord(stored, drive, accessId, group);
            auto entry = std::find_if(list.drives.begin(), list.drives.end(),
                                      [&](const DriveInfo& each) { return each.id == drive; });
            access.restricting = entry != list.drives.end() && entry->restricting == true;
            result.insert_or_assign(drive, std::move(access));
        }
    }
    return result;
}

DriveInfo PreviewTeamService::createRestrictedDrive(const std::string& name, const People& people,
                                                    const TeamWorkspace& ws, std::stop_token stop) {
    // Checked before create, so a caller without the right is refused before a drive is made.
    if (!canManage(team(ws, false).ws.role)) throw DriveAccessError::notManager();
    const DriveInfo made = open(ws).create(name, now());
    restrict(made, people, ws, noProgress, stop);
    // Read again because restrict has worked on the drive since made was taken; made itself serves
    // only if the list doesn't show the drive.
    const DriveList list = open(ws).list();
    for (const auto& drive : list.drives)
        if (drive.id == made.id) return drive;
    return made;
}

// Works in two stages: the group with its people and first key goes into the team's store, then
// the drive is re-encrypted. A call for a drive that already has a group goes on with the second
// stage; people is then ignored, and the caller must be in the group.
DriveAccess PreviewTeamService::restrict(const DriveInfo& drive, const People& people, const TeamWorkspace& ws,
                                         const Progress& progress, std::stop_token stop) {
    // The checks and the new group in one stretch, so that two callers can't
    // both make a group for the drive and no write made meanwhile is lost.
    const bool resume = changeTeam(ws, [&](Team& team) {
        if (!canManage(team.ws.role)) throw DriveAccessError::notManager();
        if (drive.id == DriveInfo::mainId) throw DriveAccessError::mainDrive();
        if (auto existing = groupOf(drive.id, team)) {
            if (!existing->second.people.contains(me_.id)) throw DriveAccessError::notOnDrive(drive.name);
            return true;
        }
        People checked = checkedPeople(people, team);
        // Set after the check, so the caller ends up as editor even if people leaves them out or
        // names them as viewer. Without this entry finishRestricting would refuse them.
        checked[me_.id] = DriveRole::editor;
        DriveGroup group{.drives = {drive.id}, .people = std::move(checked), .keys = {}, .rotationNeeded = false};
        group.keys.emplace(1, SymmetricKey::generate());
        team.groups.insert_or_assign(drive.id, std::move(group));
        return false;
    });
    // The group is stored before any workspace step, so an interrupted run
    // resumes here the next time.
    if (!resume) open(ws).beginRestricting(drive, stop);
    return finishRestricting(drive, ws, progress, stop);
}

DriveAccess PreviewTeamService::finishRestricting(const DriveInfo& drive, const TeamWorkspace& ws,
                                                  const Progress& progress, std::stop_token stop) {
    const auto kept = [&] {
        const Team stored = team(ws, false);
        auto found = groupOf(drive.id, stored);
        if (!found || !found->second.people.contains(me_.id)) throw DriveAccessError::notOnDrive(drive.name);
        return *found;
    }();

    const Workspace workspace = open(ws);
    // The caller's copy may be older than what beginRestricting did, so the listed entry is
    // preferred.
    DriveInfo current = drive;
    for (const auto& each : workspace.list().drives)
        if (each.id == drive.id) {
            current = each;
            break;
        }
    const fs::path state = stateDirectory();
    DriveListSightings sightings(std::make_shared<SharedDefaults>(state));
    DriveReencryption::reencrypt(workspace, current, state, std::nullopt, {}, {}, sightings, progress, stop);

    return accessRecord(team(ws, false), drive.id, kept.first, kept.second);
}

// Needs both the right to manage the team and a place on the drive. People already in the group
// get the new role, and the keys stay as they are. A group may hold several drives, and the change
// applies to all of them.
DriveAccess PreviewTeamService::addPeople(const People& people, const DriveInfo& drive, const TeamWorkspace& ws,
                                          std::stop_token) {
    return changeTeam(ws, [&](Team& team) {
        if (!canManage(team.ws.role)) throw DriveAccessError::notManager();
        auto found = groupOf(drive.id, team);
        if (!found || !found->second.people.contains(me_.id)) throw DriveAccessError::notOnDrive(drive.name);
        DriveGroup& group = team.groups.at(found->first);
        for (const auto& [id, role] : checkedPeople(people, team)) group.people[id] = role;
        return accessRecord(team, drive.id, found->first, group);
    });
}

// The caller needs the right to manage the team but, unlike in addPeople, no place on the drive;
// only userId must be in the group.
DriveAccess PreviewTeamService::setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive,
                                             const TeamWorkspace& ws, std::stop_token) {
    return changeTeam(ws, [&](Team& team) {
        if (!canManage(team.ws.role)) throw DriveAccessError::notManager();
        auto found = groupOf(drive.id, team);
        if (!found || !found->second.people.contains(userId)) throw DriveAccessError::notOnDrive(drive.name);
        DriveGroup& group = team.groups.at(found->first);
        auto member = std::find_if(team.members.begin(), team.members.end(),
                                   [&](const TeamMember& each) { return each.id == userId; });
        const bool teamViewer = member != team.members.end() && member->role == TeamWorkspace::Role::viewer;
        group.people[userId] = teamViewer ? DriveRole::viewer : role;
        return accessRecord(team, drive.id, found->first, group);
    });
}

// People may remove themselves without the right to manage the team; removing someone else needs
// it.
std::optional<DriveAccess> PreviewTeamService::removePerson(const std::string& userId, const DriveInfo& drive,
                                                            const TeamWorkspace& ws, std::stop_token) {
    return changeTeam(ws, [&](Team& team) -> std::optional<DriveAccess> {
        if (userId != me_.id && !canManage(team.ws.role)) throw DriveAccessError::notManager();
        auto found = groupOf(drive.id, team);
        if (!found || !found->second.people.contains(userId)) throw DriveAccessError::notOnDrive(drive.name);
        DriveGroup& group = team.groups.at(found->first);
        // Checked before the erase: of two people one may go, but a group of one is refused.
        if (group.people.size() < 2) throw DriveAccessError::lastPerson();
        group.people.erase(userId);
        // The person may still hold the old keys: new content goes under a
        // key they never had.
        group.keys.emplace(nextKeyVersion(group), SymmetricKey::generate());
        // With the caller gone from the group there is no access of theirs to report. The removal
        // is stored all the same, as changeTeam writes back after either return.
        if (userId == me_.id) return std::nullopt;
        return accessRecord(team, drive.id, found->first, group);
    });
}

// Gives no size where fork makes an ordinary workspace fork. These two tests mirror the first
// branch of fork and must change with it, or the size would not fit the work done.
std::optional<std::uint64_t> PreviewTeamService::copySize(const DriveInfo& drive, const ForkAccess& access,
                                                          const TeamWorkspace& ws, std::stop_token) {
    if (std::holds_alternative<ForkAccess::SameAsSource>(access.value)) return std::nullopt;
    if (std::holds_alternative<ForkAccess::Everyone>(access.value) && !drive.isRestricted()) return std::nullopt;
    return DriveCopy::copySize(open(ws), drive);
}

// Chooses by access and source: SameAsSource, or Everyone on an unrestricted source, is a plain
// fork; Everyone on a restricted source is a copy into a new target drive; Only goes to forkOnly.
DriveInfo PreviewTeamService::fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                                   const TeamWorkspace& ws, const Progress& progress, std::stop_token stop) {
    const Workspace workspace = open(ws);
    const Date at = now();
    const bool restricted = source.isRestricted();

    if (std::holds_alternative<ForkAccess::SameAsSource>(access.value) ||
        (std::holds_alternative<ForkAccess::Everyone>(access.value) && !restricted))
        // For a restricted source the workspace's registry puts the fork
        // into the source's group before the fork is listed.
        return workspace.fork(source, name, at);

    if (std::holds_alternative<ForkAccess::Everyone>(access.value)) {
        const DriveInfo target = DriveCopy::copyTarget(workspace, source, name, at);
        DriveCopy::copy(workspace, source, target, stateDirectory(), std::nullopt, progress, stop);
        return workspace.current(target);
    }
    return forkOnly(workspace, source, name, std::get<ForkAccess::Only>(access.value).people, ws, progress, at, stop);
}

DriveInfo PreviewTeamService::forkOnly(const Workspace& workspace, const DriveInfo& source, const std::string& name,
                                       const People& people, const TeamWorkspace& ws, const Progress& progress, Date at,
                                       std::stop_token stop) {
    if (!source.isRestricted()) {
        const DriveInfo forked = workspace.fork(source, name, at);
        restrict(forked, people, ws, progress, stop);
        return open(ws).current(forked);
    }
    const DriveInfo target = DriveCopy::copyTarget(workspace, source, name, at);
    // The target gets its group and key before the content is copied. The pass inside restrict
    // runs ahead of the copy and can't cover what the copy brings in, so reencrypt runs once more
    // below.
    restrict(target, people, ws, noProgress, stop);
    // The workspace passed in was opened before the target's group was stored; the copy works on
    // one opened after it.
    const Workspace reopened = open(ws);
    const fs::path state = stateDirectory();
    DriveCopy::copy(reopened, source, target, state, std::nullopt, progress, stop);
    DriveListSightings sightings(std::make_shared<SharedDefaults>(state));
    DriveReencryption::reencrypt(reopened, target, state, std::nullopt, {}, {}, sightings, noProgress, stop);
    return reopened.current(target);
}

// Leaves out the checks of removePerson: no right is needed, the last person may go, no new key is
// made, and an unknown team or a drive without a group is passed over. The group itself stays, so
// driveAccess still reports the drive.
void PreviewTeamService::forget(const DriveInfo& drive, const TeamWorkspace& ws) {
    std::lock_guard lock(mutex_);
    auto stored = teams_.find(ws.id);
    if (stored == teams_.end()) return;
    Team team = stored->second;
    auto found = groupOf(drive.id, team);
    if (!found) return;
    team.groups.at(found->first).people.erase(me_.id);
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

// Puts a fork into its source's group, where it shares the people and keys. Only an editor of the
// source may do so; a drive viewer is refused. Registering the same fork twice changes nothing,
// since drives holds an id once.
void PreviewTeamService::registerFork(const UUID& forked, const DriveInfo& source, const std::string& workspaceId) {
    std::lock_guard lock(mutex_);
    auto stored = teams_.find(workspaceId);
    if (stored == teams_.end()) throw TeamError::notFound(workspaceId);
    Team team = stored->second;
    auto found = groupOf(source.id, team);
    if (!found) throw TeamError::notFound(workspaceId);
    auto mine = found->second.people.find(me_.id);
    if (mine == found->second.people.end() || mine->second != DriveRole::editor)
        throw DriveAccessError::notOnDrive(source.name);
    team.groups.at(found->first).drives.insert(forked);
    teams_.insert_or_assign(team.ws.id, std::move(team));
}

void PreviewDriveRegistry::registerFork(const UUID& newDriveId, const DriveInfo& source,
                                        const std::string& workspaceId) {
    // Held for the whole call, so the service can't go away meanwhile. The service then takes
    // mutex_, which fixes the order: link first, mutex_ second. Code that holds mutex_ must not
    // lock the link.
    std::lock_guard lock(link_->mutex);
    if (!link_->service) throw TeamError::notFound(workspaceId);
    link_->service->registerFork(newDriveId, source, workspaceId);
}

std::shared_ptr<DriveRegistry> PreviewTeamService::registry() {
    std::lock_guard lock(mutex_);
    // The service's registries share one link, made on first use, so the destructor has a single
    // pointer to clear.
    if (!link_) link_ = std::make_shared<RegistryLink>(this);
    return std::make_shared<PreviewDriveRegistry>(link_);
}

}  // namespace tarnu
