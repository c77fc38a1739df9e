// Handing a team's ownership to an admin: the owner offers, the admin signs
// an acceptance with their own identity key, and one of the owner's computers
// writes the owner entry carrying that acceptance, which every member's
// replay checks against the new owner's key. The service only relays the
// offer and the acceptance; nothing it says changes the owner by itself.

#include <chrono>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// The last verified state a hand-over step may act on.
const TeamState& handoverState(const TeamContext& context, const TeamWorkspace& team) {
    if (!context.view) throw TeamError::notSigned(team.name);
    if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(team.name);
    return context.view->headState(team.name);
}

}  // namespace

void TarnuTeamService::offerOwnership(const TeamMember& member, const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const TeamState& state = handoverState(context, team);
    if (state.owner != context.me.id) throw LogRefusal(LogError::Case::notAuthorized);
    const TeamState::Member* offered = state.members.find(member.id);
    if (!offered) throw LogRefusal(LogError::Case::notMember);
    if (offered->role != TeamRole::admin || state.provisional.contains(member.id))
        throw LogRefusal(LogError::Case::badRole);
    api_->offerTransfer(team.id, member.id, stop);
}

void TarnuTeamService::acceptOwnership(const TeamWorkspace& team, std::stop_token stop) {
    const TeamContext context = this->context(team, stop);
    const TeamState& state = handoverState(context, team);
    const auto offer = api_->transferOffer(team.id, stop);
    if (!offer || offer->to != context.me.id) throw TeamError::notFound(team.name);
    const TeamState::Member* me = state.members.find(context.me.id);
    if (offer->from != state.owner || !me || me->role != TeamRole::admin)
        throw LogRefusal(LogError::Case::notAuthorized);

    const std::int64_t expires =
        std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count() + acceptanceLifetime;
    const Bytes acceptance = TeamOp::ownerAcceptance(team.id, offer->from, context.me.id, expires);
    const Bytes sig = LogSignature::sign(acceptance, LogPurpose::owner, context.identity.signingKey);
    api_->acceptTransfer(team.id, expires, sig, stop);
}

void TarnuTeamService::cancelOwnership(const TeamWorkspace& team, std::stop_token stop) {
    // Whether the caller may withdraw the offer is the service's decision.
    api_->cancelTransfer(team.id, stop);
}

bool TarnuTeamService::finishHandover(const TeamWorkspace& team, std::stop_token stop) {
    const auto offer = api_->transferOffer(team.id, stop);
    if (!offer || !offer->accepted || !offer->accept) return false;
    const auto sig = base64Decode(offer->accept->sig);
    if (!sig) return false;

    for (int attempt = 1;; ++attempt) {
        try {
            const TeamContext context = this->context(team, stop);
            const TeamState& state = handoverState(context, team);
            // Another computer of the owner may have written it already: then
            // the user is no longer the owner and nothing is written twice.
            if (offer->from != context.me.id || state.owner != context.me.id) return false;
            TeamOp op{TeamOp::Owner{offer->to, TeamOp::OwnerAccept{offer->accept->expires, *sig}}};
            // The append replays the entry first: an acceptance that is not
            // the new owner's signature, or has expired, is refused there.
            const TeamLogEntry entry = nextTeamEntry(std::move(op), context.view->log, signedInUser().id);
            appendTeamEntry(signEntry(entry, context.identity), *context.view, Anchoring::appended, stop);
            return true;
        } catch (const LogMoved&) {
            if (attempt >= teamWriteAttempts) throw TeamError::serviceTrouble(team.name);
        }
    }
}

}  // namespace tarnu
