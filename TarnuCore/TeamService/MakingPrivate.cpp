// Making a team drive private, as a chain of durable steps each later run
// recognises: the new drive key kept on this computer, the drive log's
// genesis at the service, the key wrapped for each person, the drive list's
// mark, and the files, comments and activity moved under the key. A run
// stopped after any step is finished by the next one here, or by anyone on
// the drive from another computer.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/MakingPrivateKeys.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/SecureRandom.h"

namespace tarnu {

namespace {

using Person = DriveOp::Person;

// The people of a new drive log: the caller always as editor, a team viewer
// never more than viewer, in the log's order of user ids.
std::vector<Person> genesisPeople(const TarnuTeamService::DrivePeopleMap& asked, const std::string& me,
                                  const TeamState& team) {
    TarnuTeamService::DrivePeopleMap people = asked;
    people[me] = DriveRole::editor;
    std::vector<Person> list;
    for (const auto& [userId, role] : people) {
        const TeamState::Member* member = team.members.empty() ? nullptr : team.members.find(userId);
        if (!member) throw DriveAccessError::notInTeam(userId);
        list.push_back(Person{userId, member->role == TeamRole::viewer ? DriveRole::viewer : role});
    }
    std::sort(list.begin(), list.end(),
              [](const Person& a, const Person& b) { return LogKeyLess{}(a.userId, b.userId); });
    return list;
}

}  // namespace

std::vector<std::string> ownCommentKeys(const std::vector<std::string>& keys, const std::string& team) {
    std::vector<std::string> own;
    for (const auto& key : keys)
        if (CommentKeys::parse(key, team)) own.push_back(key);
    return own;
}

std::vector<std::string> ownBatchKeys(const std::vector<std::string>& keys, const std::string& team) {
    std::vector<std::string> own;
    for (const auto& key : keys) {
        auto parts = ActivityKeys::parse(key);
        // The parser does not look at the workspace part: only a key that
        // joins back from its parts under this team is this team's batch.
        if (parts && ActivityKeys::key(team, parts->day, parts->user, parts->device, parts->seq, parts->access) == key)
            own.push_back(key);
    }
    return own;
}

std::vector<std::string> TarnuTeamService::activityBatchKeys(const std::string& team, std::stop_token stop) {
    std::vector<std::string> keys;
    for (const auto& day : api_->activityDays(team, stop))
        for (const auto& row : api_->activityBatches(team, day, stop)) keys.push_back(row.key);
    return keys;
}

DriveAccess TarnuTeamService::restrict(const DriveInfo& drive, const DrivePeopleMap& people, const TeamWorkspace& team,
                                       const DriveProgress& progress, std::stop_token stop) {
    if (drive.id == DriveInfo::mainId) throw DriveAccessError::mainDrive();
    const TeamContext context = this->context(team, stop);
    if (!context.view) throw TeamError::notSigned(team.name);
    if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
    if (context.role == TeamWorkspace::Role::member || context.role == TeamWorkspace::Role::viewer)
        throw DriveAccessError::notManager();

    const DriveInfo record = context.workspace.current(drive);
    if (record.isRestricted() || context.drives.contains(drive.id))
        return finishRestricting(record, team, progress, stop);

    if (progress) progress(ReencryptionProgress{});
    const TeamLog& teamLog = context.view->log;
    const TeamState& teamState = context.view->headState(team.name);
    const std::vector<Person> list = genesisPeople(people, context.me.id, teamState);

    // A key kept by an earlier run that stopped before its genesis is used
    // again, so a grant it may already have made still opens the drive.
    const SymmetricKey key = keptDriveKey(team.id, drive.id).value_or(SymmetricKey::generate());
    keepDriveKey(key, team.id, drive.id);

    const std::string access = drive.id.lowercased();
    const auto hash = DriveKeyGrant::keyHash(key);
    const DriveLogEntry entry{
        team.id,
        access,
        1,
        std::nullopt,
        std::max<std::int64_t>(0, TeamLogEntry::atNow(now())),
        context.me.id,
        teamState.head,
        DriveOp{DriveOp::Genesis{SecureRandom::bytes(32), list, Bytes(hash.begin(), hash.end())}}};
    const LogObject object = entry.signedWith(context.identity.signingKey);
    DriveLog log(teamLog, access);
    try {
        log.append(object);
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    try {
        api_->appendDriveLog(team.id, access, object, stop);
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.isRefused(409, "log_moved")) throw LogMoved();
        if (error.isRefused(409, "already_restricted")) throw DriveAccessError::alreadyRestricted(drive.name);
        throw;
    }
    anchorGate(false, stop)->verifiedDrive(log, Anchoring::created);

    std::vector<api::DriveKey> grants;
    for (const auto& person : list) {
        const TeamState::Member* member = teamState.members.find(person.userId);
        grants.emplace_back(person.userId, 1, DriveKey::wrap(key, team.id, drive.id, 1, member->x25519));
    }
    api_->putDriveKeys(team.id, drive.id, grants, stop);
    forgetKeptDriveKey(team.id, drive.id);

    // The new key is usable at once, before any context is built again.
    Workspace working = context.workspace;
    working.driveVaults[drive.id].insert_or_assign(1, Vault(key));
    working.driveFloors[drive.id] = 1;
    working.pinnedAccess[drive.id] = drive.id;
    (void)working.beginRestricting(record, stop);
    moveUnderDriveKey(working, working.current(drive), team, progress, stop);
    return driveAccessOf(drive, team, stop);
}

DriveAccess TarnuTeamService::finishRestricting(const DriveInfo& drive, const TeamWorkspace& team,
                                                const DriveProgress& progress, std::stop_token stop) {
    TeamContext context = this->context(team, stop);
    if (sendKeptDriveKeys(context, stop)) context = this->context(team, stop);

    DriveInfo record = context.workspace.current(drive);
    // A log begun before the drive list was marked.
    if (!record.access && context.drives.contains(record.id)) record.access = record.id;
    if (!record.isRestricted() || !DriveKeys{record, context.workspace}.canOpen())
        throw DriveAccessError::notOnDrive(drive.name);

    (void)context.workspace.beginRestricting(record, stop);
    moveUnderDriveKey(context.workspace, context.workspace.current(drive), team, progress, stop);
    return driveAccessOf(drive, team, stop);
}

void TarnuTeamService::moveUnderDriveKey(const Workspace& workspace, const DriveInfo& drive, const TeamWorkspace& team,
                                         const DriveProgress& progress, std::stop_token stop) {
    // Both lists come from the service: only keys of this team's own comment
    // and batch objects are handed on, never another object of the store.
    const auto comments = ownCommentKeys(api_->commentKeys(team.id, drive.id, stop), team.id);
    const auto activity = ownBatchKeys(activityBatchKeys(team.id, stop), team.id);
    DriveListSightings sightings(std::make_shared<SharedDefaults>(stateDirectory_.parent_path()));
    (void)DriveReencryption::reencrypt(workspace, drive, stateDirectory_, std::nullopt, comments, activity, sightings,
                                       progress, stop);
}

DriveInfo TarnuTeamService::createRestrictedDrive(const std::string& name, const DrivePeopleMap& people,
                                                  const TeamWorkspace& team, std::stop_token stop) {
    const Workspace workspace = open(team, stop);
    const DriveInfo drive = workspace.create(name, now());
    try {
        (void)restrict(drive, people, team, nullptr, stop);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // A drive asked for as private must not stay open to the whole team:
        // unless the drive list already marks it, the new drive (nothing has
        // been written to it) goes again, and so does a key kept for it.
        try {
            bool removed = false;
            workspace.updateList([&](DriveList& list) {
                removed = std::erase_if(list.drives, [&](const DriveInfo& listed) {
                              return listed.id == drive.id && !listed.access;
                          }) > 0;
            });
            if (removed) forgetKeptDriveKey(team.id, drive.id);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    return open(team, stop).current(drive);
}

}  // namespace tarnu
