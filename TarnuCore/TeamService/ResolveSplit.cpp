// Keeping one side of a split history: asking for it (and writing the
// resolve entry at once when the approvals suffice), approving another
// person's request, and the refresh step that writes a request this person
// drafted once others approved it. Every approval comes from the thread and
// counts only when it verifies under the key the base history holds for its
// approver; the log's own replay checks the entry again before it is sent.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Collaboration/Mentions.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkError.h"
#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

namespace {

// The longest reason a resolve entry carries, in characters as people count
// them.
constexpr std::size_t maxReason = 1024;

const UnifiedLog& resolveLog() {
    static const UnifiedLog value("splits");
    return value;
}

std::int64_t secondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// The first `count` user-perceived characters: a cut never splits one, nor a
// UTF-8 sequence.
std::string firstCharacters(const std::string& text, std::size_t count) {
    const auto boundaries = graphemeBoundaries(text);
    if (boundaries.size() <= count + 1) return text;
    return text.substr(0, boundaries[count]);
}

bool isSplit(const std::optional<TeamView>& view) {
    return view && view->finding && view->finding->kind == ForkFinding::Kind::fork;
}

const ResolveOption* optionFor(const std::vector<ResolveOption>& options, const ResolveDraft& draft) {
    for (const auto& option : options)
        if (option.keep.seq == draft.seq - 1 && option.keep.hash == draft.prev && option.losing == draft.losing.log())
            return &option;
    return nullptr;
}

std::set<std::string, LogKeyLess> eligibleOf(const ResolveOption& option) {
    return {option.eligible.begin(), option.eligible.end()};
}

}  // namespace

std::optional<std::vector<LogObject>> TarnuTeamService::losingBranch(const TeamLog& other, const ResolveDraft& draft) {
    const std::int64_t n = draft.losing.seq;
    const auto hash = other.hash(n);
    if (!hash || *hash != draft.losing.hash) return std::nullopt;
    std::vector<LogObject> branch;
    const auto& entries = other.entries();
    for (auto i = static_cast<std::size_t>(n - 1); i < entries.size(); ++i)
        branch.push_back(LogObject::fromBytes(entries[i].bytes, entries[i].sig));
    return branch;
}

ResolveOutcome TarnuTeamService::resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason,
                                         std::stop_token stop) {
    const User me = signedInUser();
    IdentityKey identity = identityKey(false, stop);
    const auto view = teamLog(team, stop);
    if (!isSplit(view)) throw ForkError::noFork(team.name);
    const Forked analysed = forked(*view, team, stop);

    const auto found = std::find_if(analysed.options.begin(), analysed.options.end(),
                                    [&](const ResolveOption& option) { return option.keep == keep; });
    if (found == analysed.options.end()) throw ForkError::notAHistory(team.name);
    const ResolveOption& option = *found;
    if (!option.mayI) throw ForkError::notEligible(team.name);
    const TeamLog* base = option.mine ? &analysed.mine : (analysed.served ? &*analysed.served : nullptr);
    if (!base || base->states().empty()) throw ForkError::notAHistory(team.name);
    const TeamLog* other = option.mine ? (analysed.served ? &*analysed.served : nullptr) : &analysed.mine;

    const auto requests = resolveRequests(team, *view, analysed.options, stop);
    std::optional<ResolveDraft> draft;
    for (const auto& request : requests) {
        const ResolveDraft& d = request.draft;
        if (d.by == me.id && !request.stale && d.seq == keep.seq + 1 && d.prev == keep.hash &&
            d.losing.log() == option.losing) {
            draft = d;
            break;
        }
    }
    if (!draft)
        draft = ResolveDraft::make(team.id, keep, std::max(secondsOf(now()), base->states().back().at), me.id,
                                   option.losing, firstCharacters(reason, maxReason));

    auto approvers = approvals(*draft, team, view->log, base->states(), stop);
    const LogApproval own = draft->approve(me.id, identity.signingKey);
    approvers.insert_or_assign(me.id, own.sig);

    const auto eligible = eligibleOf(option);
    std::set<std::string, LogKeyLess> counted;
    for (const auto& [by, sig] : approvers)
        if (eligible.contains(by) || (option.owner && *option.owner == by)) counted.insert(by);

    if (!ForkRules::meets(counted, option.owner, eligible)) {
        const bool posted = std::any_of(requests.begin(), requests.end(),
                                        [&](const ResolveRequest& request) { return request.draft == *draft; });
        if (!posted) {
            std::vector<std::string> mentions;
            if (option.owner) mentions.push_back(*option.owner);
            mentions.insert(mentions.end(), option.eligible.begin(), option.eligible.end());
            postResolveMessage(ResolveMessage(ResolveMessage::Kind::draft, *draft, own), team, view->log,
                               draft->losing.seq, mentions, std::nullopt, stop);
        }
        ResolveOutcome outcome;
        outcome.kind = ResolveOutcome::Kind::waiting;
        outcome.request.draft = *draft;
        outcome.request.approvals.assign(counted.begin(), counted.end());
        outcome.request.needed = option.needed;
        outcome.request.iApproved = true;
        return outcome;
    }

    identity = identityKey(false, stop);
    std::vector<LogApproval> signatures;
    for (const auto& by : counted) signatures.push_back({by, approvers.at(by)});
    const LogObject object = draft->signedWith(signatures, identity.signingKey);
    const auto branch = other ? losingBranch(*other, *draft) : std::nullopt;

    TeamLog extended = *base;
    try {
        extended.append(object, branch ? LosingBranch(*branch) : LosingBranch{});
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    try {
        api_->appendTeamLog(team.id, object, stop);
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.errorCase() == TarnuAPI::ServiceError::Case::refused && error.status() == 409)
            throw ForkError::serviceHasOther(team.name);
        throw;
    }

    if (option.mine) {
        anchorGate(false, stop)->verifiedTeam(extended, Anchoring::appended);
        keepLocalLog(extended);
        announceHead(extended, std::nullopt, stop);
    } else {
        const std::int64_t forkSeq = ForkRules::divergence(analysed.mine, extended).value_or(draft->losing.seq);
        // The resolve entry is on the service already: a switch that fails
        // (an anchor the key store refuses) leaves it offered, and the
        // resolve still reports what it wrote.
        try {
            switchTo(extended, analysed.mine, forkSeq, team, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            resolveLog().error(fmt::format(
                "team {}: the resolve was written but the switch to the kept history did not finish; it stays "
                "offered",
                team.id));
        }
    }
    ResolveOutcome outcome;
    outcome.kind = ResolveOutcome::Kind::appended;
    outcome.head = extended.states().back().head;
    return outcome;
}

ResolveRequest TarnuTeamService::approveResolve(const TeamWorkspace& team, const std::string& request,
                                                std::stop_token stop) {
    const User me = signedInUser();
    const IdentityKey identity = identityKey(false, stop);
    const auto view = teamLog(team, stop);
    if (!isSplit(view)) throw ForkError::noFork(team.name);
    const Forked analysed = forked(*view, team, stop);
    const auto requests = resolveRequests(team, *view, analysed.options, stop);

    // A prefix two requests share would have this person sign the one they
    // did not mean: it names neither.
    const std::string prefix = Mentions::lowercased(request);
    const ResolveRequest* match = nullptr;
    if (!prefix.empty()) {
        for (const auto& candidate : requests) {
            if (!candidate.id().starts_with(prefix)) continue;
            if (match) throw ForkError::noSuchRequest(team.name);
            match = &candidate;
        }
    }
    if (!match) throw ForkError::noSuchRequest(team.name);
    if (match->stale) throw ForkError::staleRequest(team.name);
    const ResolveOption* option = optionFor(analysed.options, match->draft);
    if (!option) throw ForkError::staleRequest(team.name);
    if (!option->mayI) throw ForkError::notEligible(team.name);
    if (match->iApproved) return *match;

    const ResolveDraft& draft = match->draft;
    const LogApproval approval = draft.approve(me.id, identity.signingKey);
    std::optional<std::string> replyTo;
    for (const auto& entry : resolveThread(team, view->log, stop)) {
        if (entry.message.kind == ResolveMessage::Kind::draft && entry.message.draft == draft) {
            replyTo = entry.id;
            break;
        }
    }
    postResolveMessage(ResolveMessage(ResolveMessage::Kind::approval, draft, approval), team, view->log,
                       draft.losing.seq, {draft.by}, replyTo, stop);

    std::set<std::string, LogKeyLess> approvers(match->approvals.begin(), match->approvals.end());
    approvers.insert(me.id);
    ResolveRequest updated = *match;
    updated.approvals.assign(approvers.begin(), approvers.end());
    updated.complete = ForkRules::meets(approvers, option->owner, eligibleOf(*option));
    updated.iApproved = true;
    return updated;
}

namespace {

// Writes the first complete request this person drafted over the split the
// view holds. The requests are only those whose draft message its drafter
// signed: a draft that merely names this person is not theirs to write.
bool resolveMine(TarnuTeamService& service, const TeamWorkspace& team, const std::optional<TeamView>& view,
                 std::stop_token stop) {
    if (!isSplit(view)) return false;
    const auto me = service.signedInUser();
    const auto analysed = service.forked(*view, team, stop);
    for (const auto& request : service.resolveRequests(team, *view, analysed.options, stop)) {
        if (request.draft.by != me.id || !request.complete || request.stale) continue;
        service.resolve(team, request.draft.kept(), request.draft.reason, stop);
        return true;
    }
    return false;
}

}  // namespace

bool TarnuTeamService::autoResolve(const TeamWorkspace& team, std::stop_token stop) {
    return resolveMine(*this, team, teamLog(team, stop), stop);
}

// The refresh has just read the view: it is not fetched again.
bool TarnuTeamService::autoResolve(const TeamContext& context, std::stop_token stop) {
    return resolveMine(*this, context.team, context.view, stop);
}

}  // namespace tarnu
