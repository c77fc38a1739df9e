#include "TarnuCore/TeamService/WritingVerdicts.h"

#include <chrono>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/MigrationRules.h"

namespace tarnu {
namespace {

// The check a waitingForCheck answer stands for: the upgrade check when the
// user was already a member right after an upgrade's block of members.
TeamError checkReason(const TeamView& view, const TeamState& head, const std::string& me, const std::string& name) {
    if (head.migrated) {
        const std::int64_t end = MigrationRules::addsEnd(view.log);
        const TeamState* after = view.log.stateRef(end);
        if (end >= 1 && after && after->members.contains(me)) return TeamError::waitingForUpgradeCheck(name);
    }
    return TeamError::waitingForCheck(name);
}

// The gate as the writing verdicts ask it. A view whose history changed in
// the last day has not been quiet past the freshness rule's limit yet: a team
// changed today is as new as anything a fork could hide, and its new content
// is not held back for quiet alone.
class RecentHistoryGate final : public TrustGate {
  public:
    RecentHistoryGate(TrustGate& gate, std::int64_t now) : gate_(gate), now_(now) {}

    std::optional<LogHead> anchoredTeam(const std::string& team) override { return gate_.anchoredTeam(team); }
    std::optional<LogHead> anchoredDrive(const std::string& team, const std::string& access) override {
        return gate_.anchoredDrive(team, access);
    }
    std::vector<std::string> anchoredDrives(const std::string& team) override { return gate_.anchoredDrives(team); }
    void verifiedTeam(const TeamLog& log, Anchoring how) override { gate_.verifiedTeam(log, how); }
    void verifiedDrive(const DriveLog& log, Anchoring how) override { gate_.verifiedDrive(log, how); }
    void heard(const std::string& team, const std::vector<HeardHead>& heads) override { gate_.heard(team, heads); }
    std::vector<HeardHead> heard(const std::string& team) override { return gate_.heard(team); }
    TrustRules::Freshness freshness(const TeamLog& log, const std::string& me,
                                    std::optional<std::int64_t> serviceKeyVersion) override {
        const auto freshness = gate_.freshness(log, me, serviceKeyVersion);
        if (freshness == TrustRules::Freshness::quiet && !log.states().empty() &&
            log.states().back().at >= now_ - TrustRules::day)
            return TrustRules::Freshness::fresh;
        return freshness;
    }
    SealVerdict maySeal(const TeamLog& log, std::int64_t version, const std::string& me) override {
        return gate_.maySeal(log, version, me);
    }
    SealVerdict maySeal(const DriveLog& log, std::int64_t version, const std::string& me) override {
        return gate_.maySeal(log, version, me);
    }

  private:
    TrustGate& gate_;
    const std::int64_t now_;
};

}  // namespace

WritingVerdicts WritingVerdicts::of(const TeamWorkspace& team, const TeamView& view,
                                    const std::map<UUID, DriveView>& drives, const std::map<UUID, std::string>& names,
                                    const std::string& me, const std::set<std::int64_t>& versions, TrustGate& gate) {
    const TeamState& head = view.headState(team.name);
    const bool teamInDoubt = view.log.failure().has_value() || view.conflict;
    // Heads withheld by the service leave a fork unseen; once nobody has
    // confirmed this view for longer than the freshness rule allows, new
    // content would be sealed under keys a member removed on another branch
    // may still hold. It waits here until someone compares the history code;
    // what else holds it back is said first.
    const bool quiet = !teamInDoubt && gate.freshness(view.log, me, std::nullopt) == TrustRules::Freshness::quiet;
    WritingVerdicts verdicts;

    for (const auto& [access, drive] : drives) {
        const auto named = names.find(access);
        const std::string& name = named != names.end() ? named->second : team.name;
        const DriveState* newest = drive.newest();
        auto hold = [&verdicts, access = access](TeamError why) {
            verdicts.floors[access] = noFloor;
            verdicts.waits.insert_or_assign(access, std::move(why));
        };
        if (newest && !newest->people.contains(me)) {
            // Nothing is sealed for a drive one isn't on, so nothing of it
            // waits: its key is for its own people to confirm.
            verdicts.floors[access] = noFloor;
            continue;
        }
        if (!newest || drive.trouble || teamInDoubt) {
            hold(TeamError::serviceTrouble(name));
            continue;
        }
        if (newest->waitsForNewKey(head)) {
            hold(TeamError::waitingForNewKey(name));
            continue;
        }
        const std::int64_t version = newest->d.empty() ? 1 : newest->d.last()->first;
        switch (gate.maySeal(drive.log, version, me)) {
            case SealVerdict::ok:
                if (quiet)
                    hold(TeamError::notFresh(team.name));
                else
                    verdicts.floors[access] = version;
                break;
            case SealVerdict::waitingForCheck:
                hold(checkReason(view, head, me, team.name));
                break;
            case SealVerdict::waitingForConfirmation:
            case SealVerdict::paused:
                hold(TeamError::waitingForConfirmation(name));
                break;
        }
    }

    if (teamInDoubt) {
        const bool fork = view.finding && view.finding->kind == ForkFinding::Kind::fork;
        verdicts.team = fork ? TeamError::historiesDiffer(team.name) : TeamError::serviceTrouble(team.name);
    } else if (head.rotationDue) {
        verdicts.team = TeamError::waitingForNewKey(team.name);
    } else {
        const std::int64_t newest = head.k.empty() ? 0 : head.k.last()->first;
        if (!versions.count(newest)) {
            verdicts.team = TeamError::waitingForNewestKey(team.name);
        } else {
            switch (gate.maySeal(view.log, newest, me)) {
                case SealVerdict::ok:
                    if (quiet) verdicts.team = TeamError::notFresh(team.name);
                    break;
                case SealVerdict::waitingForCheck:
                    verdicts.team = checkReason(view, head, me, team.name);
                    break;
                case SealVerdict::waitingForConfirmation:
                case SealVerdict::paused:
                    verdicts.team = TeamError::waitingForConfirmation(team.name);
                    break;
            }
        }
    }
    return verdicts;
}

WritingVerdicts TarnuTeamService::blocking(const TeamWorkspace& team, const TeamView& view,
                                           const std::map<UUID, DriveView>& drives,
                                           const std::map<UUID, std::string>& names, const std::string& me,
                                           const std::set<std::int64_t>& versions) {
    view.headState(team.name);
    auto gate = loadedGate();
    if (!gate) {
        // Without the gate nothing can be judged: hold everything back.
        WritingVerdicts held;
        held.team = TeamError::serviceTrouble(team.name);
        for (const auto& [access, drive] : drives) {
            held.floors[access] = WritingVerdicts::noFloor;
            held.waits.insert_or_assign(access, TeamError::serviceTrouble(team.name));
        }
        return held;
    }
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    RecentHistoryGate asked(*gate, seconds);
    return WritingVerdicts::of(team, view, drives, names, me, versions, asked);
}

void WritingVerdicts::requireFresh(TrustRules::Freshness freshness, const std::string& teamName) {
    switch (freshness) {
        case TrustRules::Freshness::fresh:
        case TrustRules::Freshness::alone:
            return;
        case TrustRules::Freshness::quiet:
            throw TeamError::notFresh(teamName);
        case TrustRules::Freshness::behind:
        case TrustRules::Freshness::keyMismatch:
            throw TeamError::serviceTrouble(teamName);
    }
    throw TeamError::serviceTrouble(teamName);
}

}  // namespace tarnu
