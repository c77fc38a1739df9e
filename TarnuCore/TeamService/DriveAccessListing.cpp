// Who is on each restricted drive of a team, from the team's verified
// context: the signed drive logs when the team has signed history, the
// service's rows otherwise.

#include <algorithm>

#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

const DriveInfo* listed(const DriveList& list, const UUID& id) {
    auto found = std::find_if(list.drives.begin(), list.drives.end(), [&](const DriveInfo& d) { return d.id == id; });
    return found == list.drives.end() ? nullptr : &*found;
}

// True while the drive list does not yet mark the drive fully restricted; a
// drive missing from the list is not being made private here.
bool restricting(const DriveList& list, const UUID& id) {
    const DriveInfo* drive = listed(list, id);
    return drive && !drive->isFullyRestricted();
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::map<UUID, DriveAccess> fromRows(const TeamContext& context, const DriveList& list) {
    std::map<UUID, DriveAccess> access;
    for (const auto& row : context.driveRows) {
        auto drive = UUID::parse(row.driveId);
        auto accessId = UUID::parse(row.accessId);
        if (!drive || !accessId) continue;
        // The service's word alone: a list no screen could show is dropped.
        if (row.people && row.people->size() > TarnuTeamService::maxDrivePeople) continue;
        DriveAccess entry{*drive, *accessId, row.keyVersion, row.role, std::nullopt, false, restricting(list, *drive)};
        if (row.people) {
            entry.people.emplace();
            for (const auto& person : *row.people)
                entry.people->push_back({person.userId, person.email.value_or(""), person.role});
        }
        access.insert_or_assign(*drive, std::move(entry));
    }
    return access;
}

}  // namespace

std::map<UUID, DriveAccess> TarnuTeamService::listedAccess(const TeamContext& context, const DriveList& list) {
    if (!context.view) return fromRows(context, list);
    const TeamState& team = context.view->headState(context.team.name);
    std::map<UUID, DriveAccess> access;
    for (const auto& [accessId, view] : context.drives) {
        const DriveState* drive = view.newest();
        if (!drive) continue;

        std::vector<UUID> drives{view.access};
        for (const auto& fork : drive->forks)
            if (auto id = UUID::parse(fork); id && *id != view.access && listed(list, *id)) drives.push_back(*id);

        const std::vector<std::string> members = drive->members(team);
        std::optional<DriveRole> role;
        if (const DriveRole* mine = drive->people.find(context.me.id); mine && contains(members, context.me.id))
            role = *mine;
        std::optional<std::vector<DrivePerson>> people;
        const bool hidden =
            !role && (context.role == TeamWorkspace::Role::member || context.role == TeamWorkspace::Role::viewer);
        if (!hidden) {
            people.emplace();
            for (const auto& id : members) {
                const TeamState::Member* member = team.members.find(id);
                people->push_back({id, member ? member->email : std::string(), *drive->people.find(id)});
            }
        }
        const auto* newestKey = drive->d.last();
        const std::int64_t keyVersion = newestKey ? newestKey->first : 1;
        const bool rotationNeeded =
            view.trouble || drive->rotationDue || drive->pending.has_value() || drive->waitsForNewKey(team);

        for (const auto& id : drives)
            access.insert_or_assign(
                id, DriveAccess{id, view.access, keyVersion, role, people, rotationNeeded, restricting(list, id)});
    }
    return access;
}

std::map<UUID, DriveAccess> TarnuTeamService::driveAccess(const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext built = context(team, stop);
    return listedAccess(built, built.workspace.list());
}

DriveAccess TarnuTeamService::driveAccessOf(const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) {
    // A change that went through a moment ago may not be listed on the first
    // read; only a second, fresh listing without the drive refuses.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto access = driveAccess(team, stop);
        if (auto found = access.find(drive.id); found != access.end()) return found->second;
    }
    throw DriveAccessError::notOnDrive(drive.name);
}

bool TarnuTeamService::isDriveEditor(const DriveState& drive, const TeamContext& context) {
    if (!context.view || drive.people.empty()) return false;
    const DriveRole* mine = drive.people.find(context.me.id);
    if (!mine || *mine != DriveRole::editor) return false;
    return contains(drive.members(context.view->headState(context.team.name)), context.me.id);
}

bool TarnuTeamService::needsNewDriveKey(const DriveState& drive, const TeamContext& context) {
    if (!context.view) return false;
    if (drive.rotationDue || drive.pending.has_value()) return true;
    return drive.waitsForNewKey(context.view->headState(context.team.name));
}

}  // namespace tarnu
