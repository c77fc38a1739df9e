// Adding and turning away the people who accepted an e-mailed invite. Such a
// person's keys reach this computer only through the service, so nobody is
// added on the service's word: the admin types the six-digit code the
// person's own computer shows (which rests on the keys it committed to), or
// the person's key fingerprint. A person whose app cannot take part in the
// code exchange is refused as an older app rather than added unchecked.

#include <chrono>
#include <string>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/TeamService/WritingVerdicts.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

namespace {

bool isAdminRole(TeamWorkspace::Role role) {
    return role == TeamWorkspace::Role::owner || role == TeamWorkspace::Role::admin;
}

void removeApproveFile(const std::filesystem::path& stateDirectory, const std::string& inviteId) {
    std::error_code ignored;
    std::filesystem::remove(codeFile(stateDirectory, "approve", inviteId), ignored);
}

}  // namespace

std::vector<TeamApproval> TarnuTeamService::approvals(const TeamWorkspace& team, std::stop_token stop) {
    if (!isAdminRole(team.role)) return {};
    std::vector<TeamApproval> listed = listedApprovals(team, stop);
    if (listed.empty()) return listed;
    // Shown with the address and role of the e-mail invite the verified
    // history holds, which are what adding the person writes, rather than
    // those the service relays. Without a verified history the rows are
    // shown as relayed: nobody is added from them until one verifies.
    std::optional<TeamView> view;
    try {
        view = teamLog(team, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return listed;
    }
    if (!view || view->log.states().empty()) return listed;
    const TeamState& state = view->log.states().back();
    for (TeamApproval& approval : listed)
        if (const TeamState::Invite* invite = state.invites.find(approval.inviteId);
            invite && invite->kind == LogInviteKind::email) {
            approval.email = invite->email;
            approval.role = workspaceRole(invite->role);
        }
    return listed;
}

TeamMember TarnuTeamService::approve(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop) {
    for (const auto& listed : listedApprovals(team, stop))
        if (listed.inviteId == approval.inviteId) {
            if (listed.code) throw TeamError::codeNeeded(approval.email);
            break;
        }
    throw TeamError::olderTarnu(approval.email);
}

bool TarnuTeamService::codeMatches(std::string_view typed, std::string_view computed) {
    std::string kept;
    for (char c : typed)
        if (c != '-' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') kept += c;
    if (kept.size() != 6 || computed.size() != 6) return false;
    return constantTimeEqual(ByteView(reinterpret_cast<const std::uint8_t*>(kept.data()), 6),
                             ByteView(reinterpret_cast<const std::uint8_t*>(computed.data()), 6));
}

TeamMember TarnuTeamService::approveWithCode(const TeamApproval& approval, const std::string& code,
                                             const TeamWorkspace& team, std::stop_token stop) {
    const CodeState state = codeState(approval, team, stop);
    switch (state.step.kind) {
        case EmailCodeStep::Kind::waitingForAdmin:
        case EmailCodeStep::Kind::waitingForJoiner:
            throw TeamError::waitingForCode(approval.email);
        case EmailCodeStep::Kind::startedElsewhere:
            throw TeamError::codeStartedElsewhere(approval.email);
        case EmailCodeStep::Kind::noCommit:
        case EmailCodeStep::Kind::code:
            throw TeamError::codeNeeded(approval.email);
        case EmailCodeStep::Kind::typeCode:
            break;
    }
    const TeamApproval& fresh = state.approval;
    if (!fresh.code || !fresh.code->nonceJ || !state.nonceA) throw TeamError::waitingForCode(approval.email);
    const TeamApproval::Code& record = *fresh.code;
    if (record.x25519 != fresh.publicKey || !fresh.signingKey || record.ed25519 != *fresh.signingKey ||
        approval.publicKey != fresh.publicKey || (approval.signingKey && approval.signingKey != fresh.signingKey))
        throw TeamError::keyChanged(approval.email);

    const std::string computed =
        TrustCodes::emailCode(fresh.inviteId, record.x25519, record.ed25519, *record.nonceJ, *state.nonceA);
    if (!codeMatches(code, computed)) throw TeamError::wrongCode(approval.email);

    TeamMember member = addApproved(fresh, record.x25519, record.ed25519,
                                    TeamOp::EmailApproval{fresh.inviteId, record.commit, computed}, team, stop);
    removeApproveFile(stateDirectory_, fresh.inviteId);
    return member;
}

TeamMember TarnuTeamService::approveWithFingerprint(const TeamApproval& approval, const std::string& fingerprint,
                                                    const TeamWorkspace& team, std::stop_token stop) {
    std::optional<TeamApproval> fresh;
    for (auto& listed : listedApprovals(team, stop))
        if (listed.inviteId == approval.inviteId && listed.id == approval.id) {
            fresh = std::move(listed);
            break;
        }
    if (!fresh || fresh->publicKey != approval.publicKey || fresh->signingKey != approval.signingKey)
        throw TeamError::keyChanged(approval.email);
    if (!fresh->code) throw TeamError::olderTarnu(approval.email);
    const auto matches = fresh->fingerprintMatches(fingerprint);
    if (!matches) throw TeamError::keyNotTyped(approval.email);
    if (!*matches) throw TeamError::keyChanged(approval.email);
    return addApproved(*fresh, fresh->publicKey, fresh->signingKey, std::nullopt, team, stop);
}

void TarnuTeamService::decline(const TeamApproval& approval, const TeamWorkspace& team, std::stop_token stop) {
    api_->declineTeamMember(approval.id, team.id, stop);
    removeApproveFile(stateDirectory_, approval.inviteId);
}

TeamMember TarnuTeamService::addApproved(const TeamApproval& approval, const Bytes& publicKey,
                                         const std::optional<Bytes>& signingKey,
                                         const std::optional<TeamOp::EmailApproval>& email, const TeamWorkspace& team,
                                         std::stop_token stop) {
    if (!signingKey) throw TeamError::keyChanged(approval.email);

    TeamWorkspace::Role role = approval.role;
    for (int attempt = 1;; ++attempt) {
        const TeamContext context = this->context(team, stop);
        if (!context.view) throw TeamError::notSigned(team.name);
        if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
        if (!isAdminRole(context.role)) throw LogRefusal(LogError::Case::notAuthorized);
        WritingVerdicts::requireFresh(
            anchorGate(false, stop)->freshness(context.view->log, context.me.id, context.serviceKeyVersion), team.name);

        const TeamState& last = context.view->headState(team.name);
        if (const TeamState::Member* listed = last.members.find(approval.id)) {
            // Already added, by an earlier attempt or another admin: only
            // the follow-up is repeated.
            role = workspaceRole(listed->role);
            if (listed->x25519 == publicKey && listed->ed25519 == *signingKey) break;
            throw TeamError::keyChanged(approval.email);
        }

        // The person joins with the address and role of the open e-mail
        // invite the history holds, never those the service relays beside
        // it: an approval that names no such invite, or one sent to another
        // address than the person's, adds nobody.
        const TeamState::Invite* invite = last.invites.find(approval.inviteId);
        if (!invite || invite->kind != LogInviteKind::email || (email && email->inviteId != approval.inviteId) ||
            !sameEmailAddress(invite->email, approval.email))
            throw TeamError::serviceTrouble(team.name);
        TeamOp::Add add{LogPerson{approval.id, invite->email, publicKey, *signingKey}, invite->role, std::nullopt};
        if (email) add.email = email;
        role = workspaceRole(invite->role);
        const User author = signedInUser();
        const TeamLogEntry entry = nextTeamEntry(TeamOp{std::move(add)}, context.view->log, author.id);
        try {
            appendTeamEntry(signEntry(entry, context.identity), *context.view, Anchoring::appended, stop);
            break;
        } catch (const LogMoved&) {
            if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }

    const TeamContext after = this->context(team, stop);
    grantTeamKeys(after, true, stop);
    const auto joinedAt = now();
    const auto entry = MemberList::Entry::make(approval.id, approval.email, publicKey, ByteView(*signingKey), joinedAt);
    after.workspace.changeMembers([&](MemberList& list) { list.put(entry); }, stop);

    TeamMember member;
    member.id = approval.id;
    member.email = approval.email;
    member.role = role;
    member.joinedAt = joinedAt;
    member.keyFingerprint = IdentityKey::fingerprint(publicKey, *signingKey);
    return member;
}

}  // namespace tarnu
