// The inviting side of the team service: listing, making, sending again and
// withdrawing invites. An invite lives in two places, the service's row and
// the signed invite entry every member's computer checks a later join
// against; making one creates the row first and withdraws it again when the
// entry cannot be written, so that no row is left that no history vouches
// for.
//
// The invite secret of a link invite exists only in the returned link: it is
// never stored, logged, put into an error's text or sent to the service.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "TarnuCore/Net/URL.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Service/ServicePath.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/TeamService/WritingVerdicts.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/InviteKey.h"

namespace tarnu {

namespace {

// The largest integer every reader of the log holds exactly (a JSON number
// read as a double elsewhere): an entry with a larger expiry is unreadable.
constexpr std::int64_t largestReadableInteger = (std::int64_t{1} << 53) - 1;

// The longest a link stays open that this system offers anywhere (thirty
// days): the signed entry, not the service's row, is what every member's
// computer holds a join against, so a service answering a far expiry does
// not keep a leaked link open.
constexpr std::int64_t longestLinkLifetime = 2'592'000;

std::string trimmed(const std::string& text) {
    const auto blank = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    auto begin = std::find_if_not(text.begin(), text.end(), blank);
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), blank).base();
    return std::string(begin, end);
}

// The row's own link when it is one this computer would talk to (https, or
// http on this computer) and carries no fragment of its own, else the
// service's "i/<id>" link; then "#" and the secret.
std::string linkText(const api::InviteRow& row, const std::string& baseURL, const InviteKey& key) {
    std::string base;
    if (row.url && row.url->find('#') == std::string::npos && TarnuAPI::isAcceptableBaseURL(*row.url)) {
        base = *row.url;
    } else {
        base = baseURL;
        if (base.empty() || base.back() != '/') base += '/';
        base += "i/" + percentEncodePathSegment(row.id);
    }
    return base + "#" + key.fragment();
}

// The signed invite names the address the admin typed, which is the one a
// joiner is later held to: a row naming another is the service's mistake.
void requireTypedAddress(const api::InviteRow& row, const std::string& typed, const TeamWorkspace& team) {
    if (row.email != typed) throw TeamError::serviceTrouble(team.name);
}

}  // namespace

std::vector<TeamInvite> TarnuTeamService::invites(const TeamWorkspace& team, std::stop_token stop) {
    std::vector<TeamInvite> out;
    for (const auto& row : api_->teamInvites(team.id, stop)) out.push_back(row.invite());
    if (std::none_of(out.begin(), out.end(), [](const TeamInvite& i) { return i.kind == InviteKind::link; }))
        return out;
    std::optional<TeamState> last;
    try {
        if (auto state = readTeamLog(team.id, stop).log.state()) last = std::move(*state);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Shown as the service has them; every join is held to the history.
    }
    if (!last) return out;
    for (auto& invite : out)
        if (invite.kind == InviteKind::link && last->usedInvites.contains(invite.id) &&
            !last->invites.contains(invite.id))
            invite.state = TeamInvite::State::expired;
    return out;
}

TeamInvite TarnuTeamService::resend(const TeamInvite& invite, const TeamWorkspace& team, std::stop_token stop) {
    return api_->resendTeamInvite(invite.id, team.id, stop).invite();
}

void TarnuTeamService::revoke(const TeamInvite& invite, const TeamWorkspace& team, std::stop_token stop) {
    api_->revokeTeamInvite(invite.id, team.id, stop);
}

SentInvite TarnuTeamService::invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace& team,
                                    InviteKind kind, std::stop_token stop) {
    if (role == TeamWorkspace::Role::owner) throw TeamError::ownerRole();
    const std::string address = trimmed(email);

    const TeamContext context = this->context(team, stop);
    if (!context.view) throw TeamError::notSigned(team.name);
    if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
    if (context.role != TeamWorkspace::Role::owner && context.role != TeamWorkspace::Role::admin)
        throw LogRefusal(LogError::Case::notAuthorized);

    // Withdraws the service's invite when what follows its registration
    // fails; the failure that stopped the invite is what the caller sees.
    const auto withdrawing = [&](const api::InviteRow& row, auto&& step) {
        try {
            return step();
        } catch (...) {
            try {
                api_->revokeTeamInvite(row.id, team.id, stop);
            } catch (const std::exception&) {
            }
            throw;
        }
    };

    if (kind == InviteKind::email) {
        const api::InviteRow row = api_->createTeamEmailInvite(team.id, address, role, stop);
        withdrawing(row, [&] {
            requireTypedAddress(row, address, team);
            // Checked before the sum: a row expiry near the integer's end
            // must not wrap into a past date.
            if (row.expiresAt > largestReadableInteger - emailInviteGrace) throw TeamError::serviceTrouble(team.name);
            logInvite(row, LogInviteKind::email, std::nullopt, role, team, row.expiresAt + emailInviteGrace, stop);
        });
        return SentInvite{row.invite(), std::nullopt};
    }

    const TeamLog& log = context.view->log;
    WritingVerdicts::requireFresh(anchorGate(false, stop)->freshness(log, context.me.id, context.serviceKeyVersion),
                                  team.name);

    const InviteKey key = InviteKey::generate();
    std::map<std::int64_t, SymmetricKey> keys;
    for (const auto& [version, vault] : context.workspace.vaults) keys.emplace(version, vault.masterKey());
    if (keys.empty() || log.entries().empty()) throw TeamError::noKey(team.name);

    const auto genesisDigest = LogSignature::hash(log.entries().front().bytes);
    const LogHead head = *log.head();
    const Bytes sealed = key.seal(keys, team.id, Bytes(genesisDigest.begin(), genesisDigest.end()),
                                  InviteKey::Head{head.seq, head.hash});
    const TeamState& state = context.view->headState(team.name);
    std::int64_t keyVersion = 1;
    if (!state.k.empty()) {
        keyVersion = std::numeric_limits<std::int64_t>::min();
        for (const auto& [version, hash] : state.k) keyVersion = std::max(keyVersion, version);
    }

    const api::InviteRow row =
        api_->createTeamInvite(team.id, address, role, sealed, key.accessHash(), keyVersion, stop);
    return withdrawing(row, [&] {
        requireTypedAddress(row, address, team);
        if (row.expiresAt > largestReadableInteger) throw TeamError::serviceTrouble(team.name);
        const std::int64_t written = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
        const std::int64_t expires = std::min(row.expiresAt, written + longestLinkLifetime);
        logInvite(row, LogInviteKind::link, key.joinKey(), role, team, expires, stop);
        std::string link = linkText(row, api_->baseURL(), key);
        if (!parseURL(link)) throw TeamError::badLink();
        return SentInvite{row.invite(), std::move(link)};
    });
}

void TarnuTeamService::logInvite(const api::InviteRow& row, LogInviteKind kind, const std::optional<Bytes>& joinKey,
                                 TeamWorkspace::Role role, const TeamWorkspace& team, std::int64_t expires,
                                 std::stop_token stop) {
    for (int attempt = 1;; ++attempt) {
        const TeamContext context = this->context(team, stop);
        if (!context.view) throw TeamError::notSigned(team.name);
        if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);

        TeamOp::Invite op{row.id, row.email, logTeamRole(role), kind, joinKey, expires};
        const User author = signedInUser();
        const TeamLogEntry entry = nextTeamEntry(TeamOp{std::move(op)}, context.view->log, author.id);
        try {
            appendTeamEntry(signEntry(entry, context.identity), *context.view, Anchoring::appended, stop);
            return;
        } catch (const LogMoved&) {
            if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

}  // namespace tarnu
