// A team's split state for the trust screens in one call, the requests of its
// resolve thread, and the one banner the screen shows: it comes back at once
// when the situation it names changes, otherwise a day after it was last
// shown. Banner times are the team service's clock, so tests set them.

#include <algorithm>
#include <chrono>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// Keyed by team and kind together, so each kind of banner has its own last showing: a rejoin
// banner shown today does not hold back a historiesDiffer banner of the same team.
std::string bannerKey(const std::string& team, TrustBanner::Kind kind) {
    return team + "|" + std::string(rawValue(kind));
}

std::int64_t secondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// A TeamError becomes an empty id, so resolveRequests can still list the requests, where
// forkStatus lets the same error through.
std::string signedInOrEmpty(const TarnuTeamService& service) {
    try {
        return service.signedInUser().id;
    } catch (const TeamError&) {
        return {};
    }
}

// One request per distinct draft of the thread, in thread order.
std::vector<ResolveRequest> requestsOf(const std::vector<TarnuTeamService::ResolveThreadEntry>& thread,
                                       const TeamLog& mine, const TeamLog* served,
                                       const std::vector<ResolveOption>& options, const std::string& me) {
    // Drafts are compared by value and the first appearance fixes the order: entries carrying
    // drafts A, B, A give two requests, A then B. Entries that fail draftSigned contribute no
    // draft.
    std::vector<ResolveDraft> drafts;
    for (const auto& entry : thread) {
        if (!TarnuTeamService::draftSigned(entry, mine, served)) continue;
        if (std::find(drafts.begin(), drafts.end(), entry.message.draft) == drafts.end())
            drafts.push_back(entry.message.draft);
    }
    std::vector<ResolveRequest> requests;
    requests.reserve(drafts.size());
    // The whole thread goes along with each draft, not just the entry that introduced it, so later
    // messages about the same draft can count too.
    for (const auto& draft : drafts)
        requests.push_back(TarnuTeamService::resolveRequest(draft, mine, served, options, thread, me));
    return requests;
}

}  // namespace

TeamForkStatus TarnuTeamService::forkStatus(const TeamWorkspace& team, std::stop_token stop) {
    const std::string me = signedInUser().id;
    const ForkStore store = forkStore();
    TeamForkStatus status;
    {
        auto record = store.record();
        // Moves out of a local copy of the record, so the stored redo list is untouched. It is
        // read before the log so that it is reported even when there is no view.
        if (auto redo = record.redo.find(team.id); redo != record.redo.end()) status.redo = std::move(redo->second);
    }

    const auto view = teamLog(team, stop);
    if (!view) return status;
    status.stillOnOther = view->stillOnOther;
    const TeamState& last = view->headState(team.name);
    status.resolved = last.resolved.toVector();

    const IdentityKey identity = identityKey(false, stop);
    // Someone who is not a member in the last state has no keys to compare, so rejoin keeps its
    // default. One differing key of the two is enough to set it.
    if (const TeamState::Member* member = last.members.find(me))
        status.rejoin = member->x25519 != identity.publicKey() || member->ed25519 != identity.signingPublicKey();

    // No offer can be set on this path, so the banner here is either the rejoin one or nothing.
    if (!view->finding) {
        status.banner = banner(status, team, store);
        return status;
    }
    status.finding = view->finding;
    Forked analysed = forked(*view, team, stop);
    status.options = analysed.options;
    status.servedResolvedAway = analysed.servedResolvedAway;
    // An offer nobody has confirmed goes to pendingSwitch, which banner() does not read: the
    // screen then falls through to the rejoin or finding banner instead of asking to switch.
    if (analysed.offer) {
        if (analysed.offer->confirmedBy)
            status.offer = std::move(analysed.offer);
        else
            status.pendingSwitch = std::move(analysed.offer);
    }
    // The analysis already replayed the served objects: the requests are
    // judged against that replay rather than a second one.
    if (view->finding->kind == ForkFinding::Kind::fork) {
        // Points into `analysed`, which must therefore outlive the requestsOf call. It is null
        // when the service's side was not replayed.
        const TeamLog* served = analysed.served ? &*analysed.served : nullptr;
        status.requests = requestsOf(resolveThread(team, view->log, stop), view->log, served, status.options, me);
    }
    // Has to come last: banner() chooses from the offer, rejoin and finding set above.
    status.banner = banner(status, team, store);
    return status;
}

// For a caller that already has a view and options but no analysis, so the served objects are
// replayed here from their first entry.
std::vector<ResolveRequest> TarnuTeamService::resolveRequests(const TeamWorkspace& team, const TeamView& view,
                                                              const std::vector<ResolveOption>& options,
                                                              std::stop_token stop) {
    const auto thread = resolveThread(team, view.log, stop);
    std::optional<TeamLog> served;
    if (!view.served.empty()) served = TeamLog::check(view.served, team.id);
    return requestsOf(thread, view.log, served ? &*served : nullptr, options, signedInOrEmpty(*this));
}

// Picks by urgency: a confirmed offer, then rejoin, then the finding. A banner that is not due is
// still returned, with `show` false. Nothing is recorded here; that is bannerShown's part.
std::optional<TrustBanner> TarnuTeamService::banner(const TeamForkStatus& status, const TeamWorkspace& team,
                                                    const ForkStore& store) const {
    TrustBanner banner;
    if (status.offer) {
        banner.kind = TrustBanner::Kind::switchOffered;
        banner.text = status.offer->question;
        // The kept head is part of the state, so a winning history that grows by one entry counts
        // as a new situation and shows at once.
        banner.state = std::to_string(status.offer->resolveSeq) + "|" + base64Encode(status.offer->kept.hash);
    } else if (status.rejoin) {
        banner.kind = TrustBanner::Kind::rejoin;
        banner.text = "Your keys for " + team.name + " changed on this computer. Ask an admin of " + team.name +
                      " to take you out and add you again (or to send you a new link).";
        // A fixed state never counts as changed, so after the first showing only the passing of
        // time brings this banner back.
        banner.state = "rejoin";
    } else if (status.finding) {
        const ForkFinding& finding = *status.finding;
        const bool fork = finding.kind == ForkFinding::Kind::fork;
        banner.kind = fork ? TrustBanner::Kind::historiesDiffer : TrustBanner::Kind::serviceTrouble;
        banner.text = fork ? TeamError::historiesDiffer(team.name).what() : TeamError::serviceTrouble(team.name).what();
        // Absent parts keep their place, as 0 or as empty text, so a finding without a sequence or
        // heads ends in "|0||". A change in either head alters the state.
        banner.state = std::string(rawValue(finding.kind)) + "|" + std::string(rawValue(finding.source)) + "|" +
                       std::to_string(finding.seq.value_or(0)) + "|" +
                       (finding.mine ? base64Encode(finding.mine->hash) : std::string()) + "|" +
                       (finding.theirs ? base64Encode(finding.theirs->hash) : std::string());
    } else {
        return std::nullopt;
    }

    // A missing or unreadable record reads as empty, which leaves both values below unset, as for
    // a banner never shown.
    const auto record = store.record();
    std::optional<std::int64_t> lastAt;
    std::optional<std::string> lastState;
    if (auto shown = record.banners.find(bannerKey(team.id, banner.kind)); shown != record.banners.end()) {
        lastAt = shown->second.at;
        lastState = shown->second.state;
    }
    banner.show = ForkRules::shouldShow(lastAt, lastState, banner.state, secondsOf(now()));
    return banner;
}

// To be called once the banner is on screen. It replaces the earlier time and state for this team
// and kind, which the next banner() call compares against.
void TarnuTeamService::bannerShown(const TrustBanner& banner, const TeamWorkspace& team) {
    const std::int64_t at = secondsOf(now());
    const ForkStore store = forkStore();
    store.update([&](ForkStore::Record& record) {
        record.banners.insert_or_assign(bannerKey(team.id, banner.kind), ForkStore::Shown{at, banner.state});
    });
}

}  // namespace tarnu
