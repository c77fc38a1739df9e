// The joining side of the team service: what an invite link offers, and
// accepting it. The service is trusted with neither the team's keys nor its
// history: the keys come only from the bundle the inviter sealed under the
// invite secret, the served log is held against the history anchors that
// bundle carries and against this computer's own anchor, and only key
// versions the verified log vouches for are kept.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCore/TeamService/EmailCodes.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/MemberList.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

namespace {

// The bundle opened with the link's secret for `team`; badLink for anything
// that is not a bundle of that invite and team.
InviteKey::Sealed openBundle(const std::optional<std::string>& sealed, const InviteKey& key, const std::string& team) {
    if (!sealed) throw TeamError::badLink();
    auto bytes = base64Decode(*sealed);
    if (!bytes) throw TeamError::badLink();
    try {
        return key.openSealed(*bytes, team);
    } catch (const std::exception&) {
        throw TeamError::badLink();
    }
}

std::vector<api::WrappedKey> wrappedFor(const std::map<std::int64_t, SymmetricKey>& keys, const std::string& team,
                                        const TeamUser& me, const IdentityKey& identity) {
    std::vector<api::WrappedKey> out;
    for (const auto& [version, key] : keys)
        out.push_back({me.id, version, base64Encode(WorkspaceKey::wrap(key, team, version, identity.publicKey()))});
    return out;
}

// The history the accept answered with, read on to its head: the accept
// carries one page, and a long history's rest comes from the log's own
// pages after it. The reading stops at a page that does not move on.
std::vector<LogObject> acceptedHistory(TarnuAPI& api, const std::string& team, const api::LogPage& first,
                                       std::stop_token stop) {
    std::vector<LogObject> objects = first.objects();
    if (first.entries.empty()) return objects;
    std::int64_t after = first.entries.back().seq;
    std::int64_t head = first.head.seq;
    while (after < head) {
        throwIfCancelled(stop);
        const api::LogPage page = api.teamLog(team, after, stop);
        if (page.entries.empty() || page.entries.back().seq <= after) break;
        for (const auto& row : page.entries) objects.push_back(LogObject{row.entry, row.sig});
        after = page.entries.back().seq;
        head = page.head.seq;
    }
    return objects;
}

// The service's answers for an invite that is over (used by someone else,
// withdrawn, expired) become the sentence a person can act on; the link
// itself was whole. The service's answer stays nested in it, for a caller
// that tells a declined wait from an expired one.
template <class Call>
auto unlessGone(Call&& call) {
    try {
        return call();
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.isRefused(409, "invite_used") || error.isRefused(404, "not_found") || error.isRefused(410, "expired"))
            std::throw_with_nested(TeamError::inviteGone());
        throw;
    }
}

}  // namespace

TeamService::InviteInfo TarnuTeamService::inviteInfo(const std::string& url, std::stop_token stop) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    const api::InviteInfo info = unlessGone([&] { return api_->inviteInfo(link.id, stop); });
    return {info.workspace, info.invitedBy.value_or(""), ServiceJSON::dateFromSeconds(info.expiresAt), info.email};
}

TeamJoin TarnuTeamService::accept(const std::string& url, std::stop_token stop) {
    const TeamInviteLink link = TeamInviteLink::parse(url);
    const IdentityKey identity = identityKey(true, stop);
    const User me = signedInUser();
    if (!link.key) return acceptEmailed(link, identity, stop);

    for (int attempt = 1;; ++attempt) {
        const api::Accepted reply =
            unlessGone([&] { return api_->acceptInvite(link.id, link.key->access(), std::nullopt, stop); });
        if (reply.waiting)
            return TeamJoin{TeamJoin::Waiting{reply.waiting->workspace, reply.waiting->invitedBy.value_or("")}};
        if (reply.team) {
            try {
                return joinSignedTeam(reply, link, identity, stop);
            } catch (const LogMoved&) {
                if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(link.id);
                continue;
            }
        }
        if (reply.workspace) {
            joinLegacyTeam(reply, link, identity, stop);
            return TeamJoin{TeamJoin::Joined{reply.workspace->workspace()}};
        }
        throw TeamError::badLink();
    }
}

JoinerCode TarnuTeamService::joinerCode(const std::string& inviteId, const IdentityKey& identity) {
    const auto file = codeFile(stateDirectory_, "join", inviteId);
    // A record of this identity's made for this invite is used again; one an
    // older Tarnu made names no invite, and its nonce may be out already.
    if (auto saved = JoinerCode::read(file); saved && saved->x25519 == identity.publicKey() &&
                                             saved->ed25519 == identity.signingPublicKey() &&
                                             saved->inviteId == inviteId)
        return *saved;
    const SymmetricKey nonce = SymmetricKey::generate();
    JoinerCode made{Bytes(nonce.bytes().begin(), nonce.bytes().end()), identity.publicKey(),
                    identity.signingPublicKey(), std::nullopt, inviteId};
    made.save(file);
    return made;
}

TeamJoin TarnuTeamService::acceptEmailed(const TeamInviteLink& link, const IdentityKey& identity,
                                         std::stop_token stop) {
    const JoinerCode code = joinerCode(link.id, identity);
    const auto commit = TrustCodes::emailCommit(link.id, code.x25519, code.ed25519, code.nonceJ);
    const api::Accepted reply = unlessGone([&] {
        return api_->acceptInvite(link.id, std::nullopt,
                                  api::InviteCommitment{Bytes(commit.begin(), commit.end()), code.x25519, code.ed25519},
                                  stop);
    });
    if (reply.waiting)
        return TeamJoin{TeamJoin::Waiting{reply.waiting->workspace, reply.waiting->invitedBy.value_or("")}};
    // Signed history is joined only with the secret of a link invite.
    if (reply.team || !reply.workspace) throw TeamError::badLink();

    std::error_code ignored;
    std::filesystem::remove(codeFile(stateDirectory_, "join", link.id), ignored);
    const TeamWorkspace team = reply.workspace->workspace();
    try {
        context(team, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Only the anchor it leaves matters here; the join stands.
    }
    return TeamJoin{TeamJoin::Joined{team}};
}

TeamJoin TarnuTeamService::joinSignedTeam(const api::Accepted& reply, const TeamInviteLink& link,
                                          const IdentityKey& identity, std::stop_token stop) {
    const auto& team = *reply.team;
    const InviteKey::Sealed bundle = openBundle(reply.sealedKeys, *link.key, team.id);
    if (!reply.log || !bundle.genesis || !bundle.head) throw TeamError::badLink();

    auto gate = anchorGate(false, stop);
    const std::optional<LogHead> anchor = gate->anchoredTeam(team.id);
    // The replay holds the log against this computer's anchor: short of it
    // is anchorMissing, beside it anchorFork.
    TeamLog log = TeamLog::check(acceptedHistory(*api_, team.id, *reply.log, stop), team.id, {}, anchor);
    if (log.failure() || log.states().empty()) throw TeamError::serviceTrouble(team.name);

    TeamView view{log, false, std::nullopt, {}, {}};
    const User me = signedInUser();
    const TeamState* state = &log.states().back();
    const bool member = state->members.find(me.id) != nullptr;
    if (!member) {
        const TeamState::Invite* invite = state->invites.find(link.id);
        // An invite the history made and then closed (someone joined by it,
        // or it was withdrawn) was whole; one it never made was not.
        if (!invite && state->usedInvites.contains(link.id)) throw TeamError::inviteGone();
        if (!invite || invite->kind != LogInviteKind::link || invite->joinKey != link.key->joinKey())
            throw TeamError::badLink();
        // Expired once the newest head this computer verified or heard of
        // was seen, whatever this computer's clock says.
        const std::optional<Anchor::Team> held = gate->team(team.id);
        if (TrustRules::lastSeenWithout(log, static_cast<std::int64_t>(log.entries().size()) + 1, gate->heard(team.id),
                                        held ? held->check : std::nullopt) >= invite->expires)
            throw LogRefusal(LogError::Case::inviteExpired);
    }

    // The history the inviter vouched for: the sealed genesis and head.
    const auto genesis = LogSignature::hash(log.entries().front().bytes);
    if (Bytes(genesis.begin(), genesis.end()) != *bundle.genesis ||
        !TeamLog::contains(bundle.head->seq, bundle.head->hash, log.entries()))
        throw TeamError::serviceTrouble(team.name);
    gate->verifiedTeam(log.prefix(bundle.head->seq), Anchoring::joined);

    if (member) {
        gate->verifiedTeam(log, Anchoring::read);
    } else {
        TeamOp::Join join{link.id, LogPerson{me.id, me.email, identity.publicKey(), identity.signingPublicKey()},
                          Bytes(64, 0)};
        TeamLogEntry entry = nextTeamEntry(TeamOp{join}, log, me.id);
        // The invite's key signs the entry as it stands with an empty
        // countersignature; every member's replay checks exactly that.
        const Bytes message = JCS::encode(entry.json().setting("inviteSig", JSONValue("")));
        join.inviteSig = LogSignature::sign(message, LogPurpose::entry, link.key->signingKey());
        join.person.email = signedInUser().email;
        entry.op = TeamOp{std::move(join)};
        view = appendTeamEntry(signEntry(entry, identity), view, Anchoring::appended, stop);
        state = &view.log.states().back();
    }

    std::map<std::int64_t, SymmetricKey> kept;
    for (const auto& [version, key] : bundle.keys)
        if (teamKeyVouched(version, key, *state)) kept.emplace(version, key);
    if (kept.empty()) throw TeamError::noKey(team.name);
    api_->putTeamKeys(wrappedFor(kept, team.id, me, identity), team.id, stop);
    addToMemberList(team.id, kept, me, identity, stop);

    try {
        for (const auto& row : api_->teams(stop))
            if (row.id == team.id) return TeamJoin{TeamJoin::Joined{row.workspace()}};
    } catch (const std::exception&) {
        // The team as the reply and the verified history describe it.
    }
    TeamWorkspace built;
    built.id = team.id;
    built.name = team.name;
    built.role = team.role;
    built.keyVersion = kept.rbegin()->first;
    built.memberCount = static_cast<std::int64_t>(state->members.size());
    if (const auto* owner = state->members.find(state->owner)) built.ownerEmail = owner->email;
    return TeamJoin{TeamJoin::Joined{built}};
}

void TarnuTeamService::joinLegacyTeam(const api::Accepted& reply, const TeamInviteLink& link,
                                      const IdentityKey& identity, std::stop_token stop) {
    const TeamWorkspace row = reply.workspace->workspace();
    const InviteKey::Sealed bundle = openBundle(reply.sealedKeys, *link.key, row.id);
    // A bundle bound to signed history must come with that history.
    if (bundle.genesis) throw TeamError::serviceTrouble(row.name);

    std::optional<std::size_t> served;
    try {
        std::size_t count = 0;
        for (std::int64_t after = 0;;) {
            const api::LogPage page = api_->teamLog(row.id, after, stop);
            count += page.entries.size();
            if (page.entries.empty()) break;
            const std::int64_t last = page.entries.back().seq;
            if (last <= after || last >= page.head.seq) break;
            after = last;
        }
        served = count;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    std::vector<api::HeadRow> heads;
    try {
        heads = api_->heads(row.id, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
    }
    if (served && *served == 0 && heads.empty()) anchorGate(false, stop)->noteLegacy({row.id});

    const User me = signedInUser();
    api_->putTeamKeys(wrappedFor(bundle.keys, row.id, me, identity), row.id, stop);
    addToMemberList(row.id, bundle.keys, me, identity, stop);
}

void TarnuTeamService::addToMemberList(const std::string& team, const std::map<std::int64_t, SymmetricKey>& keys,
                                       const User& me, const IdentityKey& identity, std::stop_token stop) {
    try {
        std::map<std::int64_t, Bytes> raw;
        for (const auto& [version, key] : keys) raw.emplace(version, Bytes(key.bytes().begin(), key.bytes().end()));
        Workspace workspace = Workspace::shared(team, store_, raw);
        const auto entry = MemberList::Entry::make(me.id, me.email, identity, now());
        workspace.changeMembers([&](MemberList& list) { list.put(entry); }, stop);
    } catch (const std::exception&) {
        // The list is written again by whoever next changes the members.
    }
}

}  // namespace tarnu
