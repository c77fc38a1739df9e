/*
 * Turns calls made through the TeamService interface into calls on the production service. A
 * virtual call lands in an override here, self() views the same object as a TarnuTeamService, and
 * the service's method of the same name runs with an empty stop token added. No state is kept and
 * nothing is caught on the way, so an exception reaches the caller as the service threw it.
 */
#include "TarnuCore/TeamService/TeamServiceProtocol.h"

#include <stdexcept>

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

// The cast is unchecked: it holds only while this object is the base part of a live
// TarnuTeamService, so no other class may derive from this one, and no override may run from its
// constructor or destructor. It also needs the service's full definition, which the header only
// forward-declares.
TarnuTeamService& ProductionTeamService::self() { return static_cast<TarnuTeamService&>(*this); }

// A default-built stop token has no stop source, so it never reports a stop: a caller who wants to
// cancel must call the service directly with its own token.
std::vector<TeamWorkspace> ProductionTeamService::workspaces() { return self().workspaces(std::stop_token()); }
TeamWorkspace ProductionTeamService::create(const std::string& name) { return self().create(name, std::stop_token()); }
void ProductionTeamService::rename(const TeamWorkspace& team, const std::string& name) {
    self().rename(team, name, std::stop_token());
}
void ProductionTeamService::deleteTeam(const TeamWorkspace& team) { self().deleteTeam(team, std::stop_token()); }
std::vector<TeamMember> ProductionTeamService::members(const TeamWorkspace& team) {
    return self().members(team, std::stop_token());
}
std::vector<TeamInvite> ProductionTeamService::invites(const TeamWorkspace& team) {
    return self().invites(team, std::stop_token());
}
SentInvite ProductionTeamService::invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                                         InviteKind kind) {
    // TeamService::inviteLink also arrives here, with the kind set to link, because it calls the
    // virtual invite.
    return self().invite(email, role, team, kind, std::stop_token());
}
TeamInvite ProductionTeamService::resend(const TeamInvite& invite, const TeamWorkspace& team) {
    return self().resend(invite, team, std::stop_token());
}
void ProductionTeamService::revoke(const TeamInvite& invite, const TeamWorkspace& team) {
    self().revoke(invite, team, std::stop_token());
}
TeamService::InviteInfo ProductionTeamService::inviteInfo(const std::string& link) {
    return self().inviteInfo(link, std::stop_token());
}
TeamJoin ProductionTeamService::accept(const std::string& link) { return self().accept(link, std::stop_token()); }
std::vector<TeamApproval> ProductionTeamService::approvals(const TeamWorkspace& team) {
    return self().approvals(team, std::stop_token());
}
TeamMember ProductionTeamService::approve(const TeamApproval& approval, const TeamWorkspace& team) {
    return self().approve(approval, team, std::stop_token());
}
EmailCodeStep ProductionTeamService::emailCode(const std::string& link) {
    return self().emailCode(link, std::stop_token());
}
EmailCodeStep ProductionTeamService::codeStep(const TeamApproval& approval, const TeamWorkspace& team) {
    return self().codeStep(approval, team, std::stop_token());
}
TeamMember ProductionTeamService::approveWithCode(const TeamApproval& approval, const std::string& code,
                                                  const TeamWorkspace& team) {
    // The code is handed on unread; comparing it is left to the service.
    return self().approveWithCode(approval, code, team, std::stop_token());
}
TeamMember ProductionTeamService::approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                                         const TeamWorkspace& team) {
    // Replaces the base default, so this forward skips the fingerprint comparison in TeamService
    // and relies on the service's own overload for it.
    return self().approveWithFingerprint(approval, fingerprint, team, std::stop_token());
}
void ProductionTeamService::decline(const TeamApproval& approval, const TeamWorkspace& team) {
    self().decline(approval, team, std::stop_token());
}
void ProductionTeamService::setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team) {
    self().setRole(role, member, team, std::stop_token());
}
void ProductionTeamService::remove(const TeamMember& member, const TeamWorkspace& team) {
    self().remove(member, team, std::stop_token());
}
void ProductionTeamService::leave(const TeamWorkspace& team) { self().leave(team, std::stop_token()); }
void ProductionTeamService::offerOwnership(const TeamMember& member, const TeamWorkspace& team) {
    self().offerOwnership(member, team, std::stop_token());
}
void ProductionTeamService::acceptOwnership(const TeamWorkspace& team) {
    self().acceptOwnership(team, std::stop_token());
}
void ProductionTeamService::cancelOwnership(const TeamWorkspace& team) {
    self().cancelOwnership(team, std::stop_token());
}
Workspace ProductionTeamService::open(const TeamWorkspace& team) { return self().open(team, std::stop_token()); }

}  // namespace tarnu
