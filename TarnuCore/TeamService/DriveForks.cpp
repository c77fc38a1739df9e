// Forking a team drive with a chosen access, and the fork record a restricted
// source's signed log keeps. A fork that keeps its source's keys shares the
// stored content (only the catalogue is sealed again); a fork into other keys
// copies every file. A fork is no transaction, but two of its failures would
// otherwise leave harm behind, so they are undone: a fork meant for chosen
// people whose making-private was refused before the drive list marked it
// would stay open to the whole team, and is removed; a copy that failed would
// leave decrypted files staged that nothing ever resumes, and its staging
// folder is removed (the empty fork stays listed with the error).

#include <memory>
#include <utility>
#include <variant>

#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/DriveCopy.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/DrivePeopleAttempts.h"
#include "TarnuCore/TeamService/LegacyScan.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Workspace/ObjectSweep.h"
#include "TarnuCore/Workspace/WorkspaceError.h"

namespace tarnu {

namespace {

template <typename T>
bool is(const ForkAccess& access) {
    return std::holds_alternative<T>(access.value);
}

// Refuses a bad or taken name with the drive list's own sentence before
// anything is made: the drive list's fork checks a taken name only after the
// source's log recorded the fork.
void checkForkName(const Workspace& workspace, const std::string& name) {
    const DriveInfo probe(UUID::random(), Workspace::checkedName(name), std::nullopt, {});
    Workspace::checkNameFree(probe, workspace.list().drives);
}

// Takes a fork that never became private out of the drive list again, with
// its catalogue; one that the list already marks stays, for making it private
// again to continue. Best effort: the error that ended the fork is what the
// caller sees.
void removeUnmarked(const Workspace& workspace, const DriveInfo& fork) noexcept {
    try {
        const DriveInfo current = workspace.current(fork);
        if (current.access) return;
        workspace.updateList([&](DriveList& list) {
            std::erase_if(list.drives, [&](const DriveInfo& drive) { return drive.id == fork.id && !drive.access; });
        });
        workspace.store->deleteObject(workspace.manifestKey(fork.id));
    } catch (...) {
    }
}

}  // namespace

std::optional<std::uint64_t> TarnuTeamService::copySize(const DriveInfo& drive, const ForkAccess& access,
                                                        const TeamWorkspace& team, std::stop_token stop) {
    if (is<ForkAccess::SameAsSource>(access)) return std::nullopt;
    if (is<ForkAccess::Everyone>(access) && !drive.access) return std::nullopt;
    return DriveCopy::copySize(open(team, stop), drive);
}

DriveInfo TarnuTeamService::fork(const DriveInfo& source, const std::string& name, const ForkAccess& access,
                                 const TeamWorkspace& team, const DriveProgress& progress, std::stop_token stop) {
    const Workspace workspace = open(team, stop);
    checkForkName(workspace, name);
    const bool restricted = source.access.has_value();

    if (is<ForkAccess::SameAsSource>(access) || (is<ForkAccess::Everyone>(access) && !restricted))
        return workspace.fork(source, name, now());

    // Copies the source into `target`; a copy that fails leaves no decrypted
    // file staged, since no later call resumes a fork's copy.
    auto copyInto = [&](const Workspace& on, const DriveInfo& target) {
        try {
            DriveCopy::copy(on, source, target, stateDirectory(), std::nullopt, progress, stop);
        } catch (...) {
            try {
                ContentMove::removeStaging(ContentMove::stagingFolder(stateDirectory(), on, target));
            } catch (...) {
            }
            throw;
        }
    };
    // Makes `fork` private for the chosen people; a refusal before the drive
    // list marked it removes it, so no drive meant for chosen people stays
    // open to the whole team.
    auto makePrivate = [&](const DriveInfo& fork, const DriveProgress& reports) {
        try {
            restrict(fork, std::get<ForkAccess::Only>(access.value).people, team, reports, stop);
        } catch (...) {
            removeUnmarked(workspace, fork);
            throw;
        }
    };

    if (is<ForkAccess::Everyone>(access)) {
        const DriveInfo target = DriveCopy::copyTarget(workspace, source, name, now());
        copyInto(workspace, target);
        return workspace.current(target);
    }

    if (!restricted) {
        const DriveInfo forked = workspace.fork(source, name, now());
        makePrivate(forked, progress);
        return open(team, stop).current(forked);
    }

    // The target is made private before any file goes in, so no copy is ever
    // sealed under the team's keys.
    const DriveInfo target = DriveCopy::copyTarget(workspace, source, name, now());
    makePrivate(target, {});
    const Workspace keyed = open(team, stop);
    copyInto(keyed, target);
    // The state folder sits in the container whose shared defaults remember
    // the drive lists seen, as for making a drive private.
    DriveListSightings sightings(std::make_shared<SharedDefaults>(stateDirectory().parent_path()));
    DriveReencryption::reencrypt(keyed, target, stateDirectory(), std::nullopt, {}, {}, sightings, {}, stop,
                                 [this] { return now(); });
    return keyed.current(target);
}

void TarnuTeamService::registerFork(const UUID& newDriveId, const DriveInfo& source, const TeamWorkspace& team,
                                    std::stop_token stop) {
    const std::string recorded = newDriveId.lowercased();
    drivepeople::attempts(*this, team, stop, [&](const TeamContext& context) {
        const TeamView& view = drivepeople::writableView(context);
        if (!source.access) throw DriveAccessError::notOnDrive(source.name);
        auto found = context.drives.find(*source.access);
        if (found == context.drives.end() || !found->second.newest()) throw DriveAccessError::notOnDrive(source.name);
        if (found->second.newest()->forks.contains(recorded)) return;
        appendDriveEntry(DriveOp{DriveOp::Fork{recorded}}, found->second, view, context.identity, stop);
    });
}

}  // namespace tarnu
