// The per-team upkeep the listing runs for every team: this computer's share
// of the team's keys and held-back files brought up to date on a clean
// verified history. Only the context's own errors reach the caller; every
// step after it is best effort, so one team's trouble never stops the listing
// or the steps that follow.

#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

namespace {

// Runs a best-effort step; its failure counts as `otherwise`. A cancelled
// pass still ends at once.
template <class Step, class Result = std::invoke_result_t<Step>>
Result dropping(Step&& step, Result otherwise = {}) {
    try {
        return step();
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return otherwise;
    }
}

bool manages(TeamWorkspace::Role role) {
    return role == TeamWorkspace::Role::owner || role == TeamWorkspace::Role::admin;
}

}  // namespace

std::optional<TeamState> TarnuTeamService::refresh(const TeamWorkspace& team, std::stop_token stop) {
    TeamContext context = this->context(team, stop);
    if (!context.view || context.view->log.failure() || context.view->conflict) {
        if (context.view && context.view->finding && context.view->finding->kind == ForkFinding::Kind::fork)
            dropping([&] { return autoResolve(context, stop); });
        return std::nullopt;
    }
    // A view without any verified state gives nothing to read or act on.
    if (context.view->log.states().empty()) return std::nullopt;
    // The key change is decided on the state as first loaded, even when the
    // context is built again before it.
    const TeamState first = context.view->log.states().back();

    if (dropping([&] { return sendKeptDriveKeys(context, stop); })) context = this->context(team, stop);

    if (manages(context.role)) {
        if (first.rotationDue || first.pending) {
            const auto rotation = dropping([&] { return finishRotation(team, stop); });
            if (rotation) context = this->context(team, stop);
        }
        dropping([&] { return grantTeamKeys(context, false, stop); });
        // Lists a key change left under an older version (its re-seal failed
        // after the key entry) are brought under the newest. Only a team that
        // holds more than one version can have any, and a computer that may
        // not hand out keys writes nothing here either.
        if (context.view && context.workspace.vaults.size() > 1) {
            dropping([&] {
                if (TrustRules::mayGrant(anchorGate(false, stop)
                                             ->freshness(context.view->log, context.me.id, context.serviceKeyVersion)))
                    resealLists(context, stop);
                return 0;
            });
        }
    }

    if (dropping([&] { return finishDriveRotations(context, stop); })) context = this->context(team, stop);

    dropping([&] { return sendWaiting(team, context, stop); });

    if (!context.view || context.view->log.states().empty()) return std::nullopt;
    return context.view->log.states().back();
}

}  // namespace tarnu
