#pragma once

// The sign-in screens, the account row and the link handler over the root
// model: the shell's side of the hosts the account folder declares.

#include <QObject>
#include <functional>
#include <memory>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/Account/AccountRow.h"
#include "Tarnu/Account/JoinLinks.h"

namespace tarnu {

class AppModel;
class TeamsModel;

class AppAccountHost final : public AccountPaneHost, public JoinLinksHost {
  public:
    // `showSettings` brings the settings window forward.
    AppAccountHost(AppModel& model, std::function<void()> showSettings);

    // Clicking a team notice opens that team's pane; one for a team since
    // left does nothing. Called once on a normal launch.
    void attach();
    JoinLinks& links() { return links_; }

    // SignInHost
    std::shared_ptr<TarnuAPI> api() override;
    void refresh() override;
    std::optional<std::string> pendingJoinURL() const override;
    // AccountHost
    const std::optional<Account>& account() const override;
    bool hasStoreKeys() override;
    void observeAccount(QObject* context, std::function<void()> changed) override;
    // AccountPaneHost
    std::optional<std::string> selectedTeamName() override;
    void refreshTeams(std::function<void()> done) override;
    std::function<void()> vaultKeyRemoval() override;
    void forgetSetupAccount() override;
    // JoinLinksHost
    bool setPendingJoin(std::string_view text) override;
    void setShowingJoin(bool showing) override;
    bool onboarded() const override;
    bool needsSignIn() const override;
    void activate() override;
    void openOnboarding() override;
    void showSettings() override;
    bool selectTeam(const std::string& id) override;

  private:
    TeamsModel* teams() const;

    AppModel& model_;
    std::function<void()> showSettings_;
    JoinLinks links_{*this};
};

}  // namespace tarnu
