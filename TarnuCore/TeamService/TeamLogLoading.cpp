// Loading a team's signed log and writing entries to it: the only place the
// team service reads the team log or adds to it. The service is not trusted:
// a log that serves less than this computer verified, another history, or
// nothing while members report heads, is caught here.

#include "TarnuCore/TeamService/TeamLogLoading.h"

#include <limits>

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu {

// ---- Errors ------------------------------------------------------------------

WithheldHistory::WithheldHistory(std::string name)
    : std::runtime_error(TeamError::serviceTrouble(name).what()), name_(std::move(name)) {}

LogRefusal::LogRefusal(LogError::Case error) : std::runtime_error(message(error)), error_(error) {}

std::string LogRefusal::message(LogError::Case error) {
    using C = LogError::Case;
    switch (error) {
        case C::unknownSigner:
        case C::notAuthorized:
            return "Only an owner or admin can do that.";
        case C::alreadyMember:
            return "They're already in.";
        case C::notMember:
            return "They aren't in it.";
        case C::rotationDue:
        case C::pendingOpen:
            return "Someone was just taken off: the new key comes first. Try again in a moment.";
        default:
            return "That change doesn't fit the history (" + std::string(rawValue(error)) + ").";
    }
}

LogMoved::LogMoved() : std::runtime_error("log_moved") {}

// ---- Loading ------------------------------------------------------------------

namespace {

// A load waits this long for another computer to finish writing a team's
// upgrade before it calls the missing history withheld.
constexpr std::int64_t upgradeGrace = 86401;

// Every page of the log from the first entry, driven only by the rows served
// and the head the service reports: a page that does not get past `after` or
// that reaches the head ends the reading.
std::vector<LogObject> readAllPages(TarnuAPI& api, const std::string& team, std::stop_token stop) {
    std::vector<LogObject> objects;
    std::int64_t after = 0;
    while (true) {
        throwIfCancelled(stop);
        const TarnuAPI::LogPage page = api.teamLog(team, after, stop);
        for (const auto& row : page.entries) objects.push_back(LogObject{row.entry, row.sig});
        if (page.entries.empty()) return objects;
        const std::int64_t last = page.entries.back().seq;
        if (!(after < last && last < page.head.seq)) return objects;
        after = last;
    }
}

// What TeamLog::check with `anchor` would report as anchorFork or
// anchorMissing, read off the replay without it: the same replay then also
// serves the view of a history that left the anchor.
bool anchorBroken(const TeamLog& log, const std::optional<LogHead>& anchor) {
    if (!anchor) return false;
    if (anchor->seq > 0 && static_cast<std::uint64_t>(anchor->seq) > log.entries().size()) return !log.failure();
    return !TeamLog::contains(anchor->seq, anchor->hash, log.entries());
}

// `now - since` without wrapping: times come from stored records.
std::int64_t secondsSince(std::int64_t now, std::int64_t since) {
    std::int64_t elapsed = 0;
    if (__builtin_sub_overflow(now, since, &elapsed))
        return since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return elapsed;
}

}  // namespace

std::optional<TeamView> TarnuTeamService::teamLog(const TeamWorkspace& team, std::stop_token stop) {
    auto gate = anchorGate(false, stop);

    std::vector<api::HeadRow> heads;
    try {
        heads = api_->heads(team.id, stop);
    } catch (const TarnuAPI::ServiceError&) {
        // Heads only add doubt; without them the log is judged alone.
    }

    const std::vector<LogObject> served = readAllPages(*api_, team.id, stop);
    const std::optional<LogHead> anchor = gate->anchoredTeam(team.id);
    {
        std::lock_guard lock(state_);
        upgradeBeingWritten_.erase(team.id);
    }

    if (served.empty()) {
        if (anchor) {
            if (abandonment(team, stop)) throw TeamError::upgradeRedone(team.name);
            return servedView(team, served, heads, *anchor);
        }
        if (heads.empty() && gate->heard(team.id).empty()) return std::nullopt;
        throw WithheldHistory(team.name);
    }

    // Replayed without the anchor; where it holds the anchor the replay is
    // the one TeamLog::check with it gives.
    TeamLog log = TeamLog::check(served, team.id);
    if (anchorBroken(log, anchor)) {
        if (abandonment(team, stop)) throw TeamError::upgradeRedone(team.name);
        return servedView(team, served, heads, *anchor, std::move(log));
    }
    if (anchor && static_cast<std::int64_t>(log.entries().size()) < anchor->seq)
        return servedView(team, served, heads, *anchor, std::move(log));
    if (log.states().empty()) throw TeamError::serviceTrouble(team.name);

    // An upgraded team's history is held against the team it upgraded.
    MigrationCheck check = MigrationCheck::no;
    const TeamState& last = log.states().back();
    const std::optional<Anchor::Team> record = gate->team(team.id);
    const bool checked = record && record->checked;
    if (last.migrated && (!anchor || (record && last.confirmed && !checked))) {
        try {
            check = migrationDifferences(log, team.name, stop);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
            if (!anchor) throw;
            check = MigrationCheck::no;
        }
        if (check == MigrationCheck::cannotTell) {
            bool stillWriting = true;
            if (gate->legacy(team.id)) {
                const std::int64_t nowSeconds = TeamLogEntry::atNow(now());
                stillWriting = secondsSince(nowSeconds, gate->notYet(team.id)) < upgradeGrace;
            }
            if (stillWriting) {
                std::lock_guard lock(state_);
                upgradeBeingWritten_.insert(team.id);
                return std::nullopt;
            }
            if (!anchor) throw WithheldHistory(team.name);
            check = MigrationCheck::no;
        }
    }

    const auto attested = verifiedAttestations(heads, team.id, log.states());
    if (!attested.empty()) gate->heard(team.id, attested);
    auto conflicts = TrustRules::conflicts(log, gate->heard(team.id));

    // Heads ahead of the log and none against it: the service may simply
    // have been behind. One more read, taken only when it extends this one.
    if (conflicts.forks.empty() && !conflicts.ahead.empty() && !log.failure()) {
        const TeamLog again = TeamLog::check(readAllPages(*api_, team.id, stop), team.id, {}, anchor);
        const auto head = log.head();
        if (!again.failure() && again.entries().size() >= log.entries().size() && head && again.contains(*head))
            log = again;
        conflicts = TrustRules::conflicts(log, gate->heard(team.id));
    }

    gate->verifiedTeam(log, Anchoring::read);
    if (check == MigrationCheck::yes) gate->checkedTeamCode(team.id);
    return teamView(std::move(log), conflicts, gate->forks().count(team.id) > 0);
}

// ---- Writing ------------------------------------------------------------------

TeamLogEntry TarnuTeamService::nextTeamEntry(TeamOp op, const TeamLog& log, const std::string& by) const {
    if (log.states().empty()) throw TeamError::serviceTrouble(log.workspaceId());
    const TeamState& last = log.states().back();
    return TeamLogEntry{log.workspaceId(), last.head.seq + 1, last.head.hash, TeamLogEntry::atNow(now(), last.at), by,
                        std::move(op)};
}

TeamView TarnuTeamService::appendTeamEntry(const LogObject& entry, const TeamView& view, Anchoring how,
                                           std::stop_token stop) {
    if (view.log.failure() || view.conflict) throw TeamError::serviceTrouble(view.log.workspaceId());
    TeamLog extended = view.log;
    try {
        extended.append(entry);
    } catch (const LogError& error) {
        throw LogRefusal(error.code());
    }
    try {
        api_->appendTeamLog(extended.workspaceId(), entry, stop);
    } catch (const TarnuAPI::ServiceError& error) {
        if (error.isRefused(409, "log_moved")) throw LogMoved();
        throw;
    }
    auto gate = anchorGate(false, stop);
    gate->verifiedTeam(extended, how);
    keepLocalLog(extended);
    announceHead(extended, std::nullopt, stop);
    return TeamView{std::move(extended)};
}

bool TarnuTeamService::upgradeBeingWritten(const std::string& team) const {
    std::lock_guard lock(state_);
    return upgradeBeingWritten_.count(team) > 0;
}

}  // namespace tarnu
