// Who is on a restricted drive, and in which role: every change is one signed
// entry of the drive's log (add, role, remove), checked with the log's own
// rules before it is posted, so this code's tests of standing are a courtesy
// to the person and never the only check. Keys follow the log: a due key
// change is finished before people are added, the keys are handed to the
// people who lack them afterwards, and a removal of someone else is followed
// at once by a key change (which only an editor of the drive makes).

#include <algorithm>
#include <utility>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/DrivePeopleAttempts.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Workspace/DriveKeys.h"

namespace tarnu {

namespace {

using drivepeople::attempts;
using drivepeople::writableView;

// The drive as the team's drive list holds it now, with the workspace it was
// read from. A drive that is not restricted there is not one whose people can
// change: notOnDrive under the name the caller passed, which is the name the
// person sees even when another computer renamed the drive meanwhile.
struct Prepared {
    Workspace workspace;
    DriveInfo current;
    UUID access;
};
Prepared prepared(TarnuTeamService& service, const DriveInfo& drive, const TeamWorkspace& team, std::stop_token stop) {
    Workspace workspace = service.context(team, stop).workspace;
    DriveInfo current = workspace.current(drive);
    if (!current.access) throw DriveAccessError::notOnDrive(drive.name);
    const UUID access = *current.access;
    return {std::move(workspace), std::move(current), access};
}

// Key changes around a people change are best effort: the drive stays
// marked as waiting for its key, and the next pass of an editor's computer
// makes it. Only a stop is passed on.
template <typename Step>
void bestEffort(Step&& step) {
    try {
        step();
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
}

// The role a person gets on a drive: never more than a team viewer may have.
DriveRole effectiveRole(DriveRole asked, const TeamState& team, const std::string& userId) {
    const TeamState::Member* member = team.members.find(userId);
    return member && member->role == TeamRole::viewer ? DriveRole::viewer : asked;
}

}  // namespace

DriveAccess TarnuTeamService::addPeople(const DrivePeopleMap& people, const DriveInfo& drive, const TeamWorkspace& team,
                                        std::stop_token stop) {
    const Prepared p = prepared(*this, drive, team, stop);
    if (!DriveKeys{p.current, p.workspace}.canOpen()) throw DriveAccessError::notOnDrive(drive.name);
    // The log refuses an add while a key change is open: finish a due one first.
    bestEffort([&] { rotateDriveKey(p.access, team, false, stop); });

    // In ascending order of user id, as every computer would add them; a
    // person already on the drive keeps their role.
    std::vector<std::pair<std::string, DriveRole>> ordered(people.begin(), people.end());
    std::sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    attempts(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context);
        if (!canManage(context.role)) throw DriveAccessError::notManager();
        auto found = context.drives.find(p.access);
        if (found == context.drives.end() || !found->second.newest() ||
            !isDriveEditor(*found->second.newest(), context))
            throw DriveAccessError::notOnDrive(drive.name);
        const TeamState& teamState = view.headState(context.team.name);
        DriveView current = found->second;
        for (const auto& [userId, role] : ordered) {
            if (current.newest()->people.contains(userId)) continue;
            if (!teamState.members.contains(userId)) throw DriveAccessError::notInTeam(userId);
            current = appendDriveEntry(DriveOp{DriveOp::Add{userId, effectiveRole(role, teamState, userId)}}, current,
                                       view, context.identity, stop);
        }
    });

    const TeamContext after = context(team, stop);
    if (auto found = after.drives.find(p.access); found != after.drives.end())
        grantDriveKeys(found->second, after, stop);
    return driveAccessOf(drive, team, stop);
}

DriveAccess TarnuTeamService::setDriveRole(DriveRole role, const std::string& userId, const DriveInfo& drive,
                                           const TeamWorkspace& team, std::stop_token stop) {
    const Prepared p = prepared(*this, drive, team, stop);
    attempts(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context);
        if (!canManage(context.role)) throw DriveAccessError::notManager();
        auto found = context.drives.find(p.access);
        const DriveState* newest = found == context.drives.end() ? nullptr : found->second.newest();
        const DriveRole* now = newest ? newest->people.find(userId) : nullptr;
        if (!now) throw LogRefusal(LogError::Case::notMember);
        const DriveRole effective = effectiveRole(role, view.headState(context.team.name), userId);
        if (effective == *now) return;
        appendDriveEntry(DriveOp{DriveOp::Role{userId, effective}}, found->second, view, context.identity, stop);
    });
    return driveAccessOf(drive, team, stop);
}

std::optional<DriveAccess> TarnuTeamService::removePerson(const std::string& userId, const DriveInfo& drive,
                                                          const TeamWorkspace& team, std::stop_token stop) {
    const Prepared p = prepared(*this, drive, team, stop);
    const std::string me = signedInUser().id;
    attempts(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = writableView(context);
        // Anyone may take themselves off; only managers take off others.
        if (userId != me && !canManage(context.role)) throw DriveAccessError::notManager();
        auto found = context.drives.find(p.access);
        if (found == context.drives.end() || !found->second.newest()) throw DriveAccessError::notOnDrive(drive.name);
        const DriveState& newest = *found->second.newest();
        if (!newest.people.contains(userId)) return;
        if (newest.people.size() < 2) throw DriveAccessError::lastPerson();
        appendDriveEntry(DriveOp{DriveOp::Remove{userId}}, found->second, view, context.identity, stop);
    });
    // Someone who left holds the old key anyway; the editors still on the
    // drive change it.
    if (userId == me) return std::nullopt;
    bestEffort([&] { rotateDriveKey(p.access, team, false, stop); });
    return driveAccessOf(drive, team, stop);
}

}  // namespace tarnu
