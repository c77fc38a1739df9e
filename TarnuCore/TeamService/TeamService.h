#pragma once

#include <string>
#include <vector>

#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Teams/TeamTypes.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {

// The team operations the screens call, answered by the service-backed team
// service and by the demo one. Every operation blocks the calling thread
// (call it from a worker) and throws: TeamError with the sentence to show,
// the service client's errors, or the cancellation error. Implementations
// are safe to call from several threads at once.
class TeamService {
  public:
    // What an invite link says before it is accepted.
    struct InviteInfo {
        std::string workspace;  // the team's name
        std::string invitedBy;
        Date expiresAt;
        // The address the invite was made for, as the service says; a link
        // is a bearer secret, so whoever opens it is told whose it is.
        std::optional<std::string> madeFor;
        bool operator==(const InviteInfo&) const = default;
    };

    virtual ~TeamService() = default;

    virtual std::vector<TeamWorkspace> workspaces() = 0;
    virtual TeamWorkspace create(const std::string& name) = 0;
    virtual void rename(const TeamWorkspace& team, const std::string& name) = 0;
    virtual void deleteTeam(const TeamWorkspace& team) = 0;
    virtual std::vector<TeamMember> members(const TeamWorkspace& team) = 0;
    virtual std::vector<TeamInvite> invites(const TeamWorkspace& team) = 0;
    virtual SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                              InviteKind kind) = 0;
    virtual TeamInvite resend(const TeamInvite& invite, const TeamWorkspace& team) = 0;
    virtual void revoke(const TeamInvite& invite, const TeamWorkspace& team) = 0;
    virtual InviteInfo inviteInfo(const std::string& link) = 0;
    virtual TeamJoin accept(const std::string& link) = 0;
    virtual std::vector<TeamApproval> approvals(const TeamWorkspace& team) = 0;
    virtual TeamMember approve(const TeamApproval& approval, const TeamWorkspace& team) = 0;
    // The joiner's side of the six-digit code exchange. Default: there is no
    // exchange, so no admin has started one.
    virtual EmailCodeStep emailCode(const std::string& link);
    // An admin's side of the exchange. Default: no commitment to check.
    virtual EmailCodeStep codeStep(const TeamApproval& approval, const TeamWorkspace& team);
    // Adds the person once the code they read out is the one the exchange
    // gives. No default: adding someone without checking the code would let
    // whoever accepted an e-mailed invite in, so every service checks it.
    virtual TeamMember approveWithCode(const TeamApproval& approval, const std::string& code,
                                       const TeamWorkspace& team) = 0;
    // Adds the person once the typed key is their fingerprint. Default: the
    // check happens here, before the service is asked: keyNotTyped unless 16
    // hexadecimal digits were typed, keyChanged when they differ (both with
    // the approval's e-mail), otherwise approve(approval, team).
    virtual TeamMember approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                              const TeamWorkspace& team);
    virtual void decline(const TeamApproval& approval, const TeamWorkspace& team) = 0;
    virtual void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team) = 0;
    virtual void remove(const TeamMember& member, const TeamWorkspace& team) = 0;
    virtual void leave(const TeamWorkspace& team) = 0;
    virtual void offerOwnership(const TeamMember& member, const TeamWorkspace& team) = 0;
    virtual void acceptOwnership(const TeamWorkspace& team) = 0;
    virtual void cancelOwnership(const TeamWorkspace& team) = 0;
    // The team's keyed workspace for the drive code.
    virtual Workspace open(const TeamWorkspace& team) = 0;

    // A link invite's link; TeamError::badLink when the service gave none.
    std::string inviteLink(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team);
};

}  // namespace tarnu
