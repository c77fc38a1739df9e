#pragma once

// The trust backend of the render harness and flagged launches: it answers
// from demo states held in memory (no service, no log, no key store), and its
// actions change the stored state at once so the next state shows them. It
// holds built-in demo bytes and answers every check as passed, so only an
// override the harness sets reaches it; a normal launch never does.
//
// Threads: one mutex guards every stored value; no operation waits on
// anything else while holding it.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tarnu/Trust/TeamTrustBackend.h"

namespace tarnu {

class PreviewTrustBackend final : public TeamTrustBackend {
  public:
    // The signed-in person of the demo data; the abandon request and the
    // approval line name them.
    static constexpr const char* defaultDemoUser = "demo-user";
    // The fixed time of the demo abandon request.
    static constexpr std::int64_t demoAbandonTime = 1'793'000'000;

    explicit PreviewTrustBackend(std::string demoUser = defaultDemoUser);

    // Demo data, by team id; set before each scene.
    void setState(const std::string& team, TeamTrustState state);
    void setHistory(const std::string& team, std::vector<TeamHistoryEntry> history);
    void setPlan(const std::string& team, UpgradePlan plan);
    void setRecordsState(RecordsState records);
    // The stored state of a team, if any.
    std::optional<TeamTrustState> storedState(const std::string& team) const;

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
    // A demo approval line for a well-formed request of this team;
    // TrustBackendError otherwise, as the engine refuses.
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
    // Changes the team's current state (the default when none is stored) and
    // stores it.
    template <class F>
    void change(const TeamWorkspace& team, F&& f);

    const std::string demoUser_;
    mutable std::mutex mutex_;
    std::map<std::string, TeamTrustState> states_;                    // guarded by mutex_
    std::map<std::string, std::vector<TeamHistoryEntry>> histories_;  // guarded by mutex_
    std::map<std::string, UpgradePlan> plans_;                        // guarded by mutex_
    RecordsState records_ = RecordsState::ok;                         // guarded by mutex_
};

}  // namespace tarnu
