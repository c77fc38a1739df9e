// The team changes a person makes from the team screens. Each body calls one
// team-service operation on a worker; what follows a success (reloads, the
// selection, the clipboard) runs on the main thread before the runner calls
// the action a success.

#include <algorithm>

#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {
namespace {

// Spaces and tabs at either end; a line break typed into the field stays, so
// the service refuses the address rather than another one being invited.
std::string trimmedEmail(const std::string& email) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto first = std::find_if_not(email.begin(), email.end(), blank);
    auto last = std::find_if_not(email.rbegin(), std::make_reverse_iterator(first), blank).base();
    return std::string(first, last);
}

}  // namespace

void TeamsModel::create(const std::string& name, Result<TeamWorkspace> done) {
    act<TeamWorkspace>([name](TeamService& service) { return service.create(name); },
                       [this](const TeamWorkspace& made, Completion then) {
                           refresh([this, id = made.id, then] {
                               setSelectedWorkspace(id);
                               then();
                           });
                       },
                       std::move(done));
}

void TeamsModel::rename(const TeamWorkspace& team, const std::string& name, ActionDone done) {
    act<bool>(
        [team, name](TeamService& service) {
            service.rename(team, name);
            return true;
        },
        [this](const bool&, Completion then) { refresh(then); }, std::move(done));
}

void TeamsModel::inviteByLink(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                              Result<std::string> done) {
    act<std::string>(
        // A link invite without its link fails there, as a bad link.
        [email = trimmedEmail(email), role, team](TeamService& service) {
            return service.inviteLink(email, role, team);
        },
        [this, team](const std::string& link, Completion then) {
            if (places_.clipboard) places_.clipboard->setText(link, true);
            loadPeople(team, then);
        },
        std::move(done));
}

void TeamsModel::inviteByEmail(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                               Result<TeamInvite> done) {
    act<TeamInvite>([email = trimmedEmail(email), role, team](
                        TeamService& service) { return service.invite(email, role, team, InviteKind::email).invite; },
                    [this, team](const TeamInvite&, Completion then) { loadPeople(team, then); }, std::move(done));
}

void TeamsModel::resend(const TeamInvite& invite, const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [invite, team](TeamService& service) {
            service.resend(invite, team);
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, then); }, std::move(done));
}

void TeamsModel::revoke(const TeamInvite& invite, const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [invite, team](TeamService& service) {
            service.revoke(invite, team);
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, then); }, std::move(done));
}

void TeamsModel::codeStep(const TeamApproval& approval, const TeamWorkspace& team, Result<EmailCodeStep> done) {
    act<EmailCodeStep>([approval, team](TeamService& service) { return service.codeStep(approval, team); },
                       [](const EmailCodeStep&, Completion then) { then(); }, std::move(done));
}

void TeamsModel::approveWithCode(const TeamApproval& approval, const std::string& code, const TeamWorkspace& team,
                                 ActionDone done) {
    act<bool>(
        [approval, code, team](TeamService& service) {
            service.approveWithCode(approval, code, team);
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, [this, then] { refresh(then); }); },
        std::move(done));
}

void TeamsModel::approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                        const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [approval, fingerprint, team](TeamService& service) {
            service.approveWithFingerprint(approval, fingerprint, team);
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, [this, then] { refresh(then); }); },
        std::move(done));
}

void TeamsModel::decline(const TeamApproval& approval, const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [approval, team](TeamService& service) {
            service.decline(approval, team);
            // The invitation ends with the decline: while it stays open, the
            // joiner's computer accepts it again on its next try and the
            // person waits anew. Withdrawn already (or never listed), nothing
            // is left to end.
            TeamInvite invite;
            invite.id = approval.inviteId;
            try {
                service.revoke(invite, team);
            } catch (const TarnuAPI::ServiceError& refusal) {
                if (!refusal.isRefused(404, "not_found")) throw;
            }
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, then); }, std::move(done));
}

void TeamsModel::setRole(TeamWorkspace::Role role, const TeamMember& member, const TeamWorkspace& team,
                         ActionDone done) {
    act<bool>(
        [role, member, team](TeamService& service) {
            service.setRole(role, member, team);
            return true;
        },
        [this, team](const bool&, Completion then) { loadPeople(team, then); }, std::move(done));
}

void TeamsModel::remove(const TeamMember& member, const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [member, team](TeamService& service) {
            service.remove(member, team);
            return true;
        },
        [this, team](const bool&, Completion then) {
            loadPeople(team, [this, team, then] {
                refresh([this, team, then] {
                    // The removal rotated the team key: a team this computer
                    // opened is opened again with the new one.
                    if (auto opened = openedVersion_.find(team.id); opened != openedVersion_.end()) {
                        opened->second = 0;
                        emit openedChanged();
                        open(team.id);
                    }
                    then();
                });
            });
        },
        std::move(done));
}

void TeamsModel::offerOwnership(const TeamMember& member, const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [member, team](TeamService& service) {
            service.offerOwnership(member, team);
            return true;
        },
        [this](const bool&, Completion then) { refresh(then); }, std::move(done));
}

void TeamsModel::acceptOwnership(const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [team](TeamService& service) {
            service.acceptOwnership(team);
            return true;
        },
        [this](const bool&, Completion then) { refresh(then); }, std::move(done));
}

void TeamsModel::cancelOwnership(const TeamWorkspace& team, ActionDone done) {
    act<bool>(
        [team](TeamService& service) {
            service.cancelOwnership(team);
            return true;
        },
        [this](const bool&, Completion then) { refresh(then); }, std::move(done));
}

void TeamsModel::forget(const TeamWorkspace& team) {
    // A copy: `team` may be the listed one this removes.
    const std::string id = team.id;
    auto opened = openedVersion_.find(id);
    const std::int64_t versions =
        std::max(team.keyVersion, opened != openedVersion_.end() ? opened->second : std::int64_t(1));
    auto drives = openedDrives_.find(id);
    forgetWorkspaceKeys(id, versions, drives != openedDrives_.end() ? drives->second : std::map<UUID, std::int64_t>(),
                        places_.keychain);
    // What this computer no longer remembers it opened (after a restart the
    // opened versions and drives are empty) goes too: every item of the
    // team the key store lists.
    forgetAllWorkspaceKeys(id, places_.keychain);

    const bool hadOpened = openedVersion_.erase(id) + openedDrives_.erase(id) > 0;
    if (hadOpened) emit openedChanged();
    if (onForget) onForget(id);
    if (teamDrives_.erase(id)) emit teamDrivesChanged();
    if (members_.erase(id)) emit membersChanged();
    if (invites_.erase(id)) emit invitesChanged();
    if (approvals_.erase(id)) emit approvalsChanged();
    if (selectedWorkspace() == id) setSelectedWorkspace(std::nullopt);
    // Gone from the lists now, so the refresh that follows a leave does not
    // take it for a team the person was removed from.
    forgetKnown(id);
    if (std::erase_if(workspaces_, [&](const TeamWorkspace& each) { return each.id == id; })) emit workspacesChanged();
}

}  // namespace tarnu
