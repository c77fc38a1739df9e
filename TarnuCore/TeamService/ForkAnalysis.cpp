// A split history worked out for the trust screens and the resolve and switch
// operations: the service's side replayed from its first entry, the
// histories that may be kept with who may approve each, a served branch this
// computer's history already resolved away, and an offer to switch when the
// served history kept itself over this one. Nothing is cached: every call
// replays what it needs again, so a moved history is never judged by an old
// replay.

#include <algorithm>
#include <chrono>
#include <span>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/ForkRules.h"

namespace tarnu {

namespace {

// The hash of entry `seq`; nothing outside the entries.
std::optional<Bytes> entryHash(const TeamLog& log, std::int64_t seq) { return log.hash(seq); }

// The state after entry s-1 where there is one, else the last state.
const TeamState& stateBefore(const TeamLog& log, std::int64_t seq) {
    if (seq >= 2) {
        if (const TeamState* state = log.stateRef(seq - 1)) return *state;
    }
    return log.states().back();
}

struct Sides {
    const TeamState& forkPoint;
    const TeamState& before;
    std::int64_t losingSeq;
    TeamState::LostMap losingLost;
};

ResolveOption option(LogHead keep, LogHead losing, bool mine, const Sides& sides, const std::string& me) {
    const auto eligible =
        ForkRules::eligibleResolvers(sides.forkPoint, sides.before, sides.losingSeq, sides.losingLost);
    ResolveOption result;
    result.keep = std::move(keep);
    result.losing = std::move(losing);
    result.mine = mine;
    result.owner = ForkRules::resolvingOwner(sides.forkPoint, sides.before, sides.losingSeq, sides.losingLost);
    result.eligible.assign(eligible.begin(), eligible.end());
    result.needed = ForkRules::needed(static_cast<std::int64_t>(eligible.size()));
    result.mayI = (result.owner && *result.owner == me) || eligible.contains(me);
    return result;
}

std::vector<LogObject> branchFrom(const TeamLog& log, std::int64_t seq) {
    std::vector<LogObject> branch;
    const auto& entries = log.entries();
    for (auto i = static_cast<std::size_t>(seq - 1); i < entries.size(); ++i)
        branch.push_back(LogObject::fromBytes(entries[i].bytes, entries[i].sig));
    return branch;
}

// The replay from empty of the served objects. Where they begin with the
// very entries (bytes and signatures) of this computer's verified history,
// the replay of those is that history's own: a step's outcome depends only
// on the log before it and the object, so only the objects after the shared
// part are stepped.
TeamLog replayServed(const TeamLog& mine, std::span<const LogObject> objects) {
    const auto& entries = mine.entries();
    std::size_t shared = 0;
    for (; shared < objects.size() && shared < entries.size(); ++shared) {
        const auto decoded = objects[shared].decoded();
        if (!decoded || decoded->first != entries[shared].bytes || decoded->second != entries[shared].sig) break;
    }
    TeamLog log = mine.prefix(static_cast<std::int64_t>(shared));
    for (std::size_t i = shared; i < objects.size(); ++i) {
        try {
            log.append(objects[i]);
        } catch (const LogError&) {
            break;
        }
    }
    return log;
}

// The replay of `objects` with this computer's branch given to every step.
// The branch is read only by a resolve entry that names the branch's first
// entry as its losing head; every step before the first such entry is the
// plain replay's, so that replay's prefix is reused and only the rest is
// stepped again.
TeamLog replayWith(const TeamLog& plain, std::span<const LogObject> objects, ByteView losingHash, LosingBranch branch) {
    const auto& entries = plain.entries();
    std::size_t from = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto* resolve = std::get_if<TeamOp::Resolve>(&entries[i].content.op.payload);
        if (resolve && std::equal(resolve->losing.hash.begin(), resolve->losing.hash.end(), losingHash.begin(),
                                  losingHash.end())) {
            from = i;
            break;
        }
    }
    TeamLog log = plain.prefix(static_cast<std::int64_t>(from));
    for (std::size_t i = from; i < objects.size(); ++i) {
        try {
            log.append(objects[i], branch);
        } catch (const LogError&) {
            break;
        }
    }
    return log;
}

std::int64_t secondsOf(Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

}  // namespace

TarnuTeamService::Forked TarnuTeamService::forked(const TeamView& view, const TeamWorkspace& team,
                                                  std::stop_token stop) {
    const std::string me = signedInUser().id;
    Forked forked{view.log, std::nullopt, {}, std::nullopt, std::nullopt, false};
    if (!view.finding) return forked;
    const ForkFinding& finding = *view.finding;
    const TeamLog& mine = forked.mine;
    // Every log handed here verified at least its genesis; one that did not
    // has nothing to keep.
    if (mine.states().empty()) return forked;

    if (finding.kind == ForkFinding::Kind::fork && !view.served.empty())
        forked.served =
            mine.workspaceId() == team.id ? replayServed(mine, view.served) : TeamLog::check(view.served, team.id);
    const TeamLog* served = forked.served ? &*forked.served : nullptr;
    const bool servedHasState = served && !served->states().empty();

    std::optional<AnchorHead> theirs = finding.theirs;
    if (finding.source == ForkFinding::Source::otherMac) theirs = otherMacHead(team.id, stop);

    const auto mineCount = static_cast<std::int64_t>(mine.entries().size());
    const std::int64_t f = finding.seq.value_or(0);
    if (servedHasState && f > 0 && finding.exact && static_cast<std::int64_t>(served->entries().size()) >= f) {
        forked.options.push_back(option(*mine.head(), {f, *entryHash(*served, f)}, true,
                                        {stateBefore(mine, f), mine.states().back(), f, served->states().back().lost},
                                        me));
        if (mineCount >= f)
            forked.options.push_back(
                option(*served->head(), {f, *entryHash(mine, f)}, false,
                       {stateBefore(*served, f), served->states().back(), f, mine.states().back().lost}, me));
    } else if (theirs && theirs->seq >= 2 && mineCount >= theirs->seq &&
               *entryHash(mine, theirs->seq) != theirs->hash) {
        const std::int64_t g = theirs->seq;
        forked.options.push_back(
            option(*mine.head(), theirs->log(), true, {stateBefore(mine, g), mine.states().back(), g, {}}, me));
    }
    // The first entry can never be the losing branch: no history is left
    // below it to keep.
    std::erase_if(forked.options, [](const ResolveOption& o) { return o.losing.seq <= 1; });

    if (served) {
        for (const auto& record : mine.states().back().resolved) {
            const auto hash = entryHash(*served, record.losing.seq);
            if (hash && *hash == record.losing.hash) {
                forked.servedResolvedAway = true;
                break;
            }
        }
    }

    if (!servedHasState) return forked;
    for (const auto& record : served->states().back().resolved) {
        throwIfCancelled(stop);
        // Only a resolve that names this computer's own branch as the losing
        // one can lead to an offer.
        const auto ownHash = entryHash(mine, record.losing.seq);
        if (!ownHash || *ownHash != record.losing.hash) continue;
        const auto losingBranch = branchFrom(mine, record.losing.seq);
        TeamLog winning = replayWith(*served, view.served, record.losing.hash, losingBranch);
        if (winning.states().empty()) continue;
        bool stillKept = false;
        for (const auto& keptRecord : winning.states().back().resolved) stillKept = stillKept || keptRecord == record;
        if (!stillKept) continue;
        const auto index = logIndex(record.seq, winning.entries().size());
        if (!index) continue;
        const auto* resolve = std::get_if<TeamOp::Resolve>(&winning.entries()[*index].content.op.payload);
        if (!resolve) continue;
        const auto& resolveEntry = winning.entries()[*index].content;

        const std::int64_t forkSeq = ForkRules::divergence(mine, winning).value_or(record.losing.seq);
        std::set<std::string, LogKeyLess> signers{resolveEntry.by};
        for (const auto& approval : resolve->approvals) signers.insert(approval.by);

        const auto gate = anchorGate(false, stop);
        const TeamState* anchored = nullptr;
        if (const auto head = gate->anchoredTeam(team.id); head && head->seq > 0) anchored = mine.stateRef(head->seq);
        if (!anchored) anchored = &mine.states().back();
        const auto heard = gate->heard(team.id);

        const auto confirmation =
            ForkRules::switchConfirmation(winning, record.seq, forkSeq, signers, *anchored, heard, secondsOf(now()));
        std::optional<std::string> confirmedBy;
        switch (confirmation.kind) {
            case TrustRules::Confirmation::Kind::admin:
            case TrustRules::Confirmation::Kind::onlyAdmin:
                confirmedBy = confirmation.userId;
                break;
            case TrustRules::Confirmation::Kind::owner:
                confirmedBy = winning.states().back().owner;
                break;
            case TrustRules::Confirmation::Kind::historyCode:
            case TrustRules::Confirmation::Kind::none:
                break;
        }
        forked.offer = SwitchOffer{record.seq,
                                   *winning.head(),
                                   forkSeq,
                                   resolve->reason,
                                   resolveEntry.by,
                                   std::move(confirmedBy),
                                   team.name + "'s admins kept the other history. Switch to it?"};
        forked.winning = std::move(winning);
        break;
    }
    return forked;
}

std::optional<AnchorHead> TarnuTeamService::otherMacHead(const std::string& team, std::stop_token stop) {
    throwIfCancelled(stop);
    try {
        const auto object = store_->getObject(identityObjectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        const auto record = IdentityRecord::open(object.data, *vault_, IdentityRecord::storePurpose);
        const auto entry = record.anchor.teams.find(team);
        if (entry == record.anchor.teams.end()) return std::nullopt;
        return entry->second.head;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarnu
