/*
 * Sends each TeamService operation overridden here through one shared helper that throws
 * std::logic_error. The class holds no state and needs no order of calls: a virtual call enters an
 * override, reaches the helper and leaves as an exception, unless a derived class has replaced
 * that operation. Because each one is marked override, a signature changed in the base stops
 * compiling here instead of leaving a stray overload.
 */
#pragma once

#include <stdexcept>

#include "TarnuCore/TeamService/TeamService.h"

namespace tarnu::test {

// A team service that answers nothing: every operation throws "not asked".
// A test's scripted service derives from it and overrides only what the
// test expects to be asked, so an unexpected call fails the test loudly.
class UnaskedTeamService : public TeamService {
  public:
    // [[noreturn]] lets overrides with a result type end here without a return statement, so no
    // placeholder TeamWorkspace or SentInvite has to be built.
    [[noreturn]] static void unused() { throw std::logic_error("not asked"); }

    // An empty list would pass for a real answer, so this throws as well.
    std::vector<TeamWorkspace> workspaces() override { unused(); }
    TeamWorkspace create(const std::string&) override { unused(); }
    void rename(const TeamWorkspace&, const std::string&) override { unused(); }
    // With no result to inspect, a quiet return would look like a finished deletion.
    void deleteTeam(const TeamWorkspace&) override { unused(); }
    std::vector<TeamMember> members(const TeamWorkspace&) override { unused(); }
    std::vector<TeamInvite> invites(const TeamWorkspace&) override { unused(); }
    SentInvite invite(const std::string&, TeamWorkspace::Role, const TeamWorkspace&, InviteKind) override { unused(); }
    TeamInvite resend(const TeamInvite&, const TeamWorkspace&) override { unused(); }
    void revoke(const TeamInvite&, const TeamWorkspace&) override { unused(); }
    InviteInfo inviteInfo(const std::string&) override { unused(); }
    TeamJoin accept(const std::string&) override { unused(); }
    std::vector<TeamApproval> approvals(const TeamWorkspace&) override { unused(); }
    TeamMember approve(const TeamApproval&, const TeamWorkspace&) override { unused(); }
    TeamMember approveWithCode(const TeamApproval&, const std::string&, const TeamWorkspace&) override { unused(); }
    void decline(const TeamApproval&, const TeamWorkspace&) override { unused(); }
    void setRole(TeamWorkspace::Role, const TeamMember&, const TeamWorkspace&) override { unused(); }
    void remove(const TeamMember&, const TeamWorkspace&) override { unused(); }
    void leave(const TeamWorkspace&) override { unused(); }
    void offerOwnership(const TeamMember&, const TeamWorkspace&) override { unused(); }
    void acceptOwnership(const TeamWorkspace&) override { unused(); }
    void cancelOwnership(const TeamWorkspace&) override { unused(); }
    Workspace open(const TeamWorkspace&) override { unused(); }
};

}  // namespace tarnu::test
