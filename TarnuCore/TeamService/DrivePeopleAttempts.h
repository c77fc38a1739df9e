#pragma once

// The shape every write to a restricted drive's signed log shares: each
// attempt starts from a freshly built, verified team context, and an attempt
// another writer overtook ("log_moved") is made again on a new context, up
// to the team's write attempts. Private to the drive people and fork code.

#include <stop_token>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu::drivepeople {

// The context's verified team view, when drive entries may be written on it:
// TeamError notSigned without signed history, serviceTrouble for a log that
// failed to verify or conflicts with what other members heard.
inline const TeamView& writableView(const TeamContext& context) {
    if (!context.view) throw TeamError::notSigned(context.team.name);
    if (context.view->log.failure() || context.view->conflict) throw TeamError::serviceTrouble(context.team.name);
    return *context.view;
}

// Runs `attempt(context)` on a new context each time, again after LogMoved;
// TeamError serviceTrouble (the team's name) once every attempt was
// overtaken. Any other error ends it at once.
template <typename Attempt>
void attempts(TarnuTeamService& service, const TeamWorkspace& team, std::stop_token stop, Attempt&& attempt) {
    for (int tries = 0; tries < teamWriteAttempts; ++tries) {
        try {
            const TeamContext context = service.context(team, stop);
            attempt(context);
            return;
        } catch (const LogMoved&) {
        }
    }
    throw TeamError::serviceTrouble(team.name);
}

}  // namespace tarnu::drivepeople
