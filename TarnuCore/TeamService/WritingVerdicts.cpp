#include "TarnuCore/TeamService/WritingVerdicts.h"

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

}  // namespace

WritingVerdicts WritingVerdicts::of(const TeamWorkspace& team, const TeamView& view,
                                    const std::map<UUID, DriveView>& drives, const std::map<UUID, std::string>& names,
                                    const std::string& me, const std::set<std::int64_t>& versions, TrustGate& gate) {
    const TeamState& head = view.headState(team.name);
    const bool teamInDoubt = view.log.failure().has_value() || view.conflict;
    // Heads withheld by the service leave a fork unseen; once nobody has
    // confirmed this view for longer than the freshness rule allows, new
    // content would be sealed under keys a member removed on another branch
    // may still hold. It waits here until someone compares the history code.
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
        if (!newest || drive.trouble || teamInDoubt) {
            hold(TeamError::serviceTrouble(name));
            continue;
        }
        if (newest->waitsForNewKey(head)) {
            hold(TeamError::waitingForNewKey(name));
            continue;
        }
        if (quiet) {
            hold(TeamError::notFresh(team.name));
            continue;
        }
        const std::int64_t version = newest->d.empty() ? 1 : newest->d.last()->first;
        switch (gate.maySeal(drive.log, version, me)) {
            case SealVerdict::ok:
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
    } else if (quiet) {
        verdicts.team = TeamError::notFresh(team.name);
    } else {
        const std::int64_t newest = head.k.empty() ? 0 : head.k.last()->first;
        if (!versions.count(newest)) {
            verdicts.team = TeamError::waitingForNewestKey(team.name);
        } else {
            switch (gate.maySeal(view.log, newest, me)) {
                case SealVerdict::ok:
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
    return WritingVerdicts::of(team, view, drives, names, me, versions, *gate);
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
