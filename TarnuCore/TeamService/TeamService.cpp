/*
 * Supplies the answers a team service gives unless it overrides them: no code exchange under way,
 * and a typed fingerprint compared before the virtual approve is called.
 */
#include "TarnuCore/TeamService/TeamService.h"

#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {

EmailCodeStep TeamService::emailCode(const std::string&) { return EmailCodeStep::waitingForAdmin(); }

EmailCodeStep TeamService::codeStep(const TeamApproval&, const TeamWorkspace&) { return EmailCodeStep::noCommit(); }

TeamMember TeamService::approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                               const TeamWorkspace& team) {
    // Empty means the typed text could not be compared at all, so that case must be ruled out
    // before the value is read.
    auto matches = approval.fingerprintMatches(fingerprint);
    if (!matches) throw TeamError::keyNotTyped(approval.email);
    if (!*matches) throw TeamError::keyChanged(approval.email);
    return approve(approval, team);
}

std::string TeamService::inviteLink(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team) {
    SentInvite sent = invite(email, role, team, InviteKind::link);
    if (!sent.link) throw TeamError::badLink();
    return *sent.link;
}

}  // namespace tarnu
