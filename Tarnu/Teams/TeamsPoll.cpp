// The team poll: what other people changed while this computer only
// watched. It looks whether the service still lists every team of the
// person and whether a team's row moved, following what did
// (TeamsDeparture.cpp), loads the joins that wait for this person's
// approval in every team they manage and announces each new one once, tries
// the person's own waiting joins again, and runs the trust checks that are
// due. Nothing in it reports an error; it always ends by clearing `polling`.

#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

void TeamsModel::poll() {
    // First whether the person is still in every team: a removal is learnt
    // within a poll, not at the next full listing. Then the teams as they
    // stand; the loop works on that snapshot.
    checkMembership([this] {
        checkApprovalsFrom(workspaces_, 0,
                           [this] { checkWaitingJoins([this] { checkTrustIfDue([this] { setPolling(false); }); }); });
    });
}

void TeamsModel::checkApprovalsFrom(std::vector<TeamWorkspace> teams, std::size_t index, Completion done) {
    while (index < teams.size() && !canManage(teams[index].role)) ++index;
    if (index >= teams.size()) {
        done();
        return;
    }
    const TeamWorkspace team = teams[index];
    checkApprovals(team, [this, teams = std::move(teams), index, done] { checkApprovalsFrom(teams, index + 1, done); });
}

void TeamsModel::checkApprovals(const TeamWorkspace& team, Completion done) {
    if (!done) done = [] {};
    auto service = service_;
    if (!service || !canManage(team.role)) {
        done();
        return;
    }
    onWorker(
        [service, team, this, done]() -> Then {
            auto answer = service->approvals(team);
            return [this, team, answer = std::move(answer), done] {
                approvals_[team.id] = answer;
                emit approvalsChanged();
                try {
                    defaults_.remove("autoApprove." + team.id);
                } catch (const std::exception&) {
                    // A defaults file that cannot be written keeps the entry.
                }
                for (const auto& approval : TeamRules::unnotified(answer, notices_->notified()))
                    notices_->postApproval(approval, team);
                done();
            };
        },
        // Not shown: the team's approvals stay as they were.
        [done](std::exception_ptr) { done(); });
}

}  // namespace tarnu
