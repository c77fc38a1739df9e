#pragma once

#include "TarnuCore/TeamService/TeamService.h"

namespace tarnu {

class TarnuTeamService;

// The team-service protocol as the production service answers it. The
// service's own calls take a stop token with a default, so declaring the
// protocol's overrides beside them would make every plain call ambiguous;
// here they sit one class up, hidden from calls made on the service itself,
// and each forwards to the service's call of the same name.
class ProductionTeamService : public TeamService {
  public:
    std::vector<TeamWorkspace> workspaces() override;
    TeamWorkspace create(const std::string& name) override;
    void rename(const TeamWorkspace& team, const std::string& name) override;
    void deleteTeam(const TeamWorkspace& team) override;
    std::vector<TeamMember> members(const TeamWorkspace& team) override;
    std::vector<TeamInvite> invites(const TeamWorkspace& team) override;
    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                      InviteKind kind) override;
    TeamInvite resend(const TeamInvite& invite, const TeamWorkspace& team) override;
    void revoke(const TeamInvite& invite, const TeamWorkspace& team) override;
    InviteInfo inviteInfo(const std::string& link) override;
    TeamJoin accept(const std::string& link) override;
    std::vector<TeamApproval> approvals(const TeamWorkspace& team) override;
    TeamMember approve(const TeamApproval& approval, const TeamWorkspace& team) override;
    EmailCodeStep emailCode(const std::string& link) override;
    EmailCodeStep codeStep(const TeamApproval& approval, const TeamWorkspace& team) override;
    TeamMember approveWithCode(const TeamApproval& approval, const std::string& code,
                               const TeamWorkspace& team) override;
    TeamMember approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                      const TeamWorkspace& team) override;
    void decline(const TeamApproval& approval, const TeamWorkspace& team) override;
    void setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team) override;
    void remove(const TeamMember& member, const TeamWorkspace& team) override;
    void leave(const TeamWorkspace& team) override;
    void offerOwnership(const TeamMember& member, const TeamWorkspace& team) override;
    void acceptOwnership(const TeamWorkspace& team) override;
    void cancelOwnership(const TeamWorkspace& team) override;
    Workspace open(const TeamWorkspace& team) override;

  private:
    TarnuTeamService& self();
};

}  // namespace tarnu
