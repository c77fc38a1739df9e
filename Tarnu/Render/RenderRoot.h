#pragma once

// The root a render child draws with: demo state only. Its agents model has
// no services, so it never opens a workspace, reaches the service or writes
// a file; the account and settings pane live in memory; the clipboard keeps
// nothing. Nothing runs on a timer: what a scene shows is what it set.

#include "Tarnu/Agents/AgentsModel.h"
#include "Tarnu/Render/RenderHost.h"
#include "Tarnu/Settings/Window/SettingsHost.h"
#include "Tarnu/Teams/Clipboard.h"

namespace tarnu {

class RenderRoot final : public SettingsHost, public RenderHost {
  public:
    using Account = RenderHost::Account;
    RenderRoot();

    AgentsModel& agents() override { return agents_; }
    std::optional<Account> account() const override { return account_; }
    void setAccount(std::optional<Account> account) override;
    SettingsPane settingsPane() const override { return pane_; }
    void setSettingsPane(SettingsPane pane) override;
    SettingsHost& settingsHost() override { return *this; }
    Clipboard& clipboard() override { return clipboard_; }
    void observeAccount(QObject* context, std::function<void()> changed) override;

    bool isOtherAccount() const override { return false; }
    std::string appVersion() const override { return "0.1.0 (1)"; }
    void openWelcome() override {}

  private:
    AgentsModel agents_;
    std::optional<Account> account_;
    SettingsPane pane_ = SettingsPane::general;
    NoClipboard clipboard_;
};

}  // namespace tarnu
