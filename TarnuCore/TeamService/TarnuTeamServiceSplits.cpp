// What the team log's loading and the trust screens ask of history splits
// and records. This computer keeps no copy of a team's log and no keys of a
// losing history yet, so every question here answers the way that holds
// writes back: a history that does not reach the anchor cannot be shown from
// a kept copy. Upgrades to signed history are Migration.cpp's.

#include <variant>

#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

// The e-mail address the state records for a user, or the user id itself.
std::string emailIn(const TeamState* state, const std::string& userId) {
    if (!state) return userId;
    const auto* member = state->members.find(userId);
    return member && !member->email.empty() ? member->email : userId;
}

// A plain sentence for one change of the log, naming people by the e-mail
// addresses the state after it records.
std::string summaryOf(const TeamOp& op, const TeamState* state) {
    return std::visit(
        [&](const auto& payload) -> std::string {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, TeamOp::Genesis>)
                return "created the team";
            else if constexpr (std::is_same_v<T, TeamOp::Invite>)
                return "invited " + payload.email;
            else if constexpr (std::is_same_v<T, TeamOp::Join>)
                return "joined";
            else if constexpr (std::is_same_v<T, TeamOp::Add>)
                return "added " + payload.person.email;
            else if constexpr (std::is_same_v<T, TeamOp::Role>)
                return "changed the role of " + emailIn(state, payload.userId);
            else if constexpr (std::is_same_v<T, TeamOp::Remove>)
                return "took out " + payload.userId;
            else if constexpr (std::is_same_v<T, TeamOp::Identity>)
                return "changed the keys of " + emailIn(state, payload.userId);
            else if constexpr (std::is_same_v<T, KeyPendingOp>)
                return "announced a new team key";
            else if constexpr (std::is_same_v<T, TeamOp::Key>)
                return "made a new team key";
            else if constexpr (std::is_same_v<T, TeamOp::Resolve>)
                return "kept one history";
            else if constexpr (std::is_same_v<T, TeamOp::Confirm>)
                return "confirmed the upgrade";
            else
                return "handed over the team";
        },
        op.payload);
}

}  // namespace

TeamForkStatus TarnuTeamService::forkStatus(const TeamWorkspace&, std::stop_token) { return {}; }

std::vector<TeamHistoryEntry> TarnuTeamService::history(const TeamWorkspace& team, std::stop_token stop) {
    auto view = teamLog(team, stop);
    if (!view) throw TeamError::notSigned(team.name);
    const auto& entries = view->log.entries();
    std::vector<TeamHistoryEntry> lines;
    lines.reserve(entries.size());
    for (std::size_t i = entries.size(); i-- > 0;) {
        const auto& entry = entries[i].content;
        const TeamState* after = view->log.stateRef(static_cast<std::int64_t>(i + 1));
        const TeamState* before = i > 0 ? view->log.stateRef(static_cast<std::int64_t>(i)) : nullptr;
        // Someone taken out is named by the state before, where they still are.
        const TeamState* names = std::holds_alternative<TeamOp::Remove>(entry.op.payload) ? before : after;
        std::string summary = summaryOf(entry.op, after);
        if (const auto* remove = std::get_if<TeamOp::Remove>(&entry.op.payload))
            summary = "took out " + emailIn(names, remove->userId);
        lines.push_back({entry.seq, Date(std::chrono::seconds(entry.at)), entry.by, emailIn(after, entry.by),
                         std::move(summary), std::string(entry.op.name())});
    }
    return lines;
}

RecordsState TarnuTeamService::recordsState(std::stop_token stop) {
    try {
        anchorGate(false, stop);
        return RecordsState::ok;
    } catch (const TeamError& error) {
        switch (error.kind()) {
            case TeamError::Case::recordsMissing:
                return RecordsState::missing;
            case TeamError::Case::keysOnAnotherMac:
                return RecordsState::elsewhere;
            case TeamError::Case::teamsNotSetUp:
                return RecordsState::notSetUp;
            default:
                throw;
        }
    }
}

ResolveOutcome TarnuTeamService::resolve(const TeamWorkspace& team, const LogHead&, const std::string&,
                                         std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
ResolveRequest TarnuTeamService::approveResolve(const TeamWorkspace& team, const std::string&, std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
std::vector<RedoItem> TarnuTeamService::switchHistory(const TeamWorkspace& team, std::stop_token) {
    throw TeamError::serviceTrouble(team.name);
}
void TarnuTeamService::clearRedoList(const TeamWorkspace&) {}
void TarnuTeamService::bannerShown(const TrustBanner&, const TeamWorkspace&) {}

// The records file is not offered yet.
namespace {
const std::string recordsName = "your records";
}
Bytes TarnuTeamService::exportRecords(std::stop_token) { throw TeamError::serviceTrouble(recordsName); }
void TarnuTeamService::restoreRecords(const Bytes&, std::stop_token) { throw TeamError::serviceTrouble(recordsName); }
void TarnuTeamService::startOverWithNewKeys(std::stop_token) { throw TeamError::serviceTrouble(recordsName); }

TeamView TarnuTeamService::teamView(TeamLog log, const TrustRules::Conflicts& conflicts, bool forked) const {
    const bool conflict = forked || !conflicts.forks.empty();
    return TeamView{std::move(log), conflict};
}

TeamView TarnuTeamService::servedView(const TeamWorkspace& team, const std::vector<LogObject>&,
                                      const std::vector<api::HeadRow>&, const LogHead&) {
    throw TeamError::serviceTrouble(team.name);
}

std::vector<std::pair<std::int64_t, Bytes>> TarnuTeamService::losingKeys(const std::string&,
                                                                         const std::map<std::int64_t, Bytes>&) const {
    return {};
}

}  // namespace tarnu
