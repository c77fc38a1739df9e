// The one writer of restricted drives' log entries: built on the drive's
// verified log, signed, checked with the same rules every computer replays,
// posted, and anchored here; and the pins written after a team entry that
// took someone's standing away.

#include <utility>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"

namespace tarnu {

DriveView TarnuTeamService::appendDriveEntry(DriveOp op, const DriveView& drive, const TeamView& view,
                                             const IdentityKey& identity, std::stop_token stop) {
    // A team view without any state has no head to refer to: refused like a
    // failed log rather than read past its end.
    if (!drive.newest() || drive.trouble || view.log.failure() || view.conflict || view.log.states().empty())
        throw TeamError::serviceTrouble(view.log.workspaceId());

    // Writing on entries by another signer vouches for them: the newest run
    // is held to the newest team state first, as every replay holds it.
    if (drive.log.lostStanding(view.log)) throw LogRefusal(LogError::Case::authorityLost);
    return postDriveEntry(std::move(op), drive, view, identity, stop);
}

DriveView TarnuTeamService::postDriveEntry(DriveOp op, const DriveView& drive, const TeamView& view,
                                           const IdentityKey& identity, std::stop_token stop) {
    const std::string& team = view.log.workspaceId();
    const DriveState* newest = drive.newest();
    const User author = signedInUser();
    const DriveLogEntry entry{team,
                              drive.access.lowercased(),
                              newest->head.seq + 1,
                              newest->head.hash,
                              TeamLogEntry::atNow(now(), newest->at),
                              author.id,
                              view.log.states().back().head,
                              std::move(op)};
    const LogObject object = entry.signedWith(identity.signingKey);

    DriveLog extended = drive.log;
    try {
        extended.append(object);
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    try {
        api_->appendDriveLog(team, extended.accessId(), object, stop);
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.isRefused(409, "log_moved")) throw LogMoved();
        throw;
    }
    anchorGate(false, stop)->verifiedDrive(extended, Anchoring::appended);
    return DriveView{drive.access, std::move(extended), false};
}

void TarnuTeamService::pinDrives(const std::vector<const DriveView*>& drives, const TeamView& before,
                                 const TeamView& after, const IdentityKey& identity, std::stop_token stop) {
    for (const DriveView* drive : drives) {
        if (!drive->newest() || drive->trouble || drive->log.failure() || drive->log.lostStanding(before.log)) continue;
        // The same entries over the team's new head: what the loss leaves
        // without a writer to vouch for it. This computer verified them on
        // the head before the loss, so it may.
        DriveLog rebased(after.log, drive->log.accessId());
        try {
            for (const auto& entry : drive->log.entries()) rebased.append(LogObject::fromBytes(entry.bytes, entry.sig));
        } catch (const LogError&) {
            continue;
        }
        if (!rebased.lostStanding(after.log)) continue;
        try {
            postDriveEntry(DriveOp{DriveOp::Pin{}}, DriveView{drive->access, std::move(rebased), false}, after,
                           identity, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            // The drive moved meanwhile, or the service refused: whoever
            // wrote since is held to the new head like everyone.
        }
    }
}

}  // namespace tarnu
