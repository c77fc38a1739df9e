// The one writer of restricted drives' log entries: built on the drive's
// verified log, signed, checked with the same rules every computer replays,
// posted, and anchored here.

#include <utility>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/LogError.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"

namespace tarnu {

DriveView TarnuTeamService::appendDriveEntry(DriveOp op, const DriveView& drive, const TeamView& view,
                                             const IdentityKey& identity, std::stop_token stop) {
    const std::string& team = view.log.workspaceId();
    const DriveState* newest = drive.newest();
    // A team view without any state has no head to refer to: refused like a
    // failed log rather than read past its end.
    if (!newest || drive.trouble || view.log.failure() || view.conflict || view.log.states().empty())
        throw TeamError::serviceTrouble(team);

    // Writing on entries by another signer vouches for them: the newest run
    // is held to the newest team state first, as every replay holds it.
    if (drive.log.lostStanding(view.log)) throw LogRefusal(LogError::Case::authorityLost);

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

}  // namespace tarnu
