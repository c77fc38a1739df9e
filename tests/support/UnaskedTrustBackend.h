/*
 * Routes the TeamTrustBackend operations here through one throwing helper, except the banner
 * notification, which returns normally. There is no state and no required order of calls; a
 * derived class replaces single operations, and those it leaves alone still end in
 * std::logic_error.
 */
#pragma once

#include <stdexcept>

#include "Tarnu/Trust/TeamTrustBackend.h"

namespace tarnu::test {

// A trust backend that answers nothing: every operation throws "not asked"
// (a shown banner is ignored). A test's scripted backend derives from it and
// overrides only what the test expects to be asked.
class UnaskedTrustBackend : public TeamTrustBackend {
  public:
    // Being static and public, this can also be called from a derived backend's own override, for
    // example on a branch the test does not expect.
    [[noreturn]] static void unused() { throw std::logic_error("not asked"); }

    // The stop token is not looked at: a call whose stop was already requested still ends in
    // std::logic_error.
    TeamTrustState state(const TeamWorkspace&, std::stop_token) override { unused(); }
    std::vector<TeamHistoryEntry> history(const TeamWorkspace&, std::stop_token) override { unused(); }
    // The check has no return value, so returning normally could be taken for a check that passed.
    void checkTeamCode(const TeamWorkspace&, std::stop_token) override { unused(); }
    void checkHistoryCode(const TeamWorkspace&, std::int64_t, std::stop_token) override { unused(); }
    void checkDriveCode(const TeamWorkspace&, const UUID&, std::int64_t, std::stop_token) override { unused(); }
    void checkUpgrade(const TeamWorkspace&, std::int64_t, std::stop_token) override { unused(); }
    void setTrustsService(bool, const TeamWorkspace&, std::stop_token) override { unused(); }
    UpgradePlan upgradePlan(const TeamWorkspace&, std::stop_token) override { unused(); }
    void upgrade(const TeamWorkspace&, const UpgradePlan&, std::stop_token) override { unused(); }
    UpgradeList upgradeList(const TeamWorkspace&, std::stop_token) override { unused(); }
    void confirmUpgrade(const TeamWorkspace&, bool, std::stop_token) override { unused(); }
    void redoUpgrade(const TeamWorkspace&, const std::optional<std::string>&, const std::vector<LogApproval>&,
                     const KeyHashes&, std::stop_token) override {
        unused();
    }
    std::string proposeAbandon(const TeamWorkspace&, const std::string&, std::stop_token) override { unused(); }
    std::string approveAbandon(const std::string&, const TeamWorkspace&, std::stop_token) override { unused(); }
    void switchToRedoneUpgrade(const TeamWorkspace&, std::stop_token) override { unused(); }
    // Either true or false would be an answer the caller could act on, so neither is given.
    bool resolve(const TeamWorkspace&, const LogHead&, const std::string&, std::stop_token) override { unused(); }
    void approveResolve(const TeamWorkspace&, const std::string&, std::stop_token) override { unused(); }
    void switchHistory(const TeamWorkspace&, std::stop_token) override { unused(); }
    void clearRedoList(const TeamWorkspace&) override { unused(); }
    // noexcept rules out unused() here: an exception leaving this body would call std::terminate
    // and end the test process. An override in a derived class must be noexcept too.
    void bannerShown(const TrustBanner&, const TeamWorkspace&) noexcept override {}
    RecordsState recordsState(std::stop_token) override { unused(); }
    Bytes exportRecords(std::stop_token) override { unused(); }
    void restoreRecords(const Bytes&, std::stop_token) override { unused(); }
    void startOverWithNewKeys(std::stop_token) override { unused(); }
    // Even 0 would be a valid-looking count, so no number is returned.
    std::int64_t sendWaiting(const TeamWorkspace&, std::stop_token) override { unused(); }
};

}  // namespace tarnu::test
