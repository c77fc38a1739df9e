#pragma once

// The trust backend over the production team service: each operation is the
// service's, and the service's records become the trust screens' values. It
// keeps nothing between calls; every call blocks on the service.

#include <memory>

#include "Tarnu/Trust/TeamTrustBackend.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"

namespace tarnu {

class EngineTrustBackend final : public TeamTrustBackend {
  public:
    // Shared with the team model, not owned.
    explicit EngineTrustBackend(std::shared_ptr<TarnuTeamService> service);

    const std::shared_ptr<TarnuTeamService>& service() const { return service_; }

    // A fork status as the screens show it: people by the e-mail address of
    // the first member with their id (the id itself when none has it), heads
    // with their history codes, the user's own redo items as "You ...".
    static TeamTrustState::Fork forkState(const TeamForkStatus& status, const std::string& teamId,
                                          const std::vector<TeamMember>& members);

    // What a refused trust status leaves of the state: the waits and the
    // upgrade cases fill it in and give true (go on), notSigned marks it
    // unsigned and gives false; every other error is thrown again.
    static bool afterRefusal(const TeamError& error, TeamTrustState& state);

    TeamTrustState state(const TeamWorkspace& team, std::stop_token stop = {}) override;
    std::vector<TeamHistoryEntry> history(const TeamWorkspace& team, std::stop_token stop = {}) override;
    void checkTeamCode(const TeamWorkspace& team, std::stop_token stop = {}) override;
    void checkHistoryCode(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop = {}) override;
    void checkDriveCode(const TeamWorkspace& team, const UUID& drive, std::int64_t seq,
                        std::stop_token stop = {}) override;
    void checkUpgrade(const TeamWorkspace& team, std::int64_t seq, std::stop_token stop = {}) override;
    void setTrustsService(bool on, const TeamWorkspace& team, std::stop_token stop = {}) override;
    UpgradePlan upgradePlan(const TeamWorkspace& team, std::stop_token stop = {}) override;
    void upgrade(const TeamWorkspace& team, const UpgradePlan& plan, std::stop_token stop = {}) override;
    UpgradeList upgradeList(const TeamWorkspace& team, std::stop_token stop = {}) override;
    void confirmUpgrade(const TeamWorkspace& team, bool acceptingDifferences, std::stop_token stop = {}) override;
    void redoUpgrade(const TeamWorkspace& team, const std::optional<std::string>& token,
                     const std::vector<LogApproval>& approvals, const KeyHashes& keyHashes,
                     std::stop_token stop = {}) override;
    std::string proposeAbandon(const TeamWorkspace& team, const std::string& reason,
                               std::stop_token stop = {}) override;
    std::string approveAbandon(const std::string& token, const TeamWorkspace& team, std::stop_token stop = {}) override;
    void switchToRedoneUpgrade(const TeamWorkspace& team, std::stop_token stop = {}) override;
    bool resolve(const TeamWorkspace& team, const LogHead& keep, const std::string& reason,
                 std::stop_token stop = {}) override;
    void approveResolve(const TeamWorkspace& team, const std::string& request, std::stop_token stop = {}) override;
    void switchHistory(const TeamWorkspace& team, std::stop_token stop = {}) override;
    void clearRedoList(const TeamWorkspace& team) override;
    void bannerShown(const TrustBanner& banner, const TeamWorkspace& team) noexcept override;
    RecordsState recordsState(std::stop_token stop = {}) override;
    Bytes exportRecords(std::stop_token stop = {}) override;
    void restoreRecords(const Bytes& blob, std::stop_token stop = {}) override;
    void startOverWithNewKeys(std::stop_token stop = {}) override;
    std::int64_t sendWaiting(const TeamWorkspace& team, std::stop_token stop = {}) override;

  private:
    std::shared_ptr<TarnuTeamService> service_;
};

}  // namespace tarnu
