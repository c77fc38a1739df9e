#pragma once

// What a render family needs of the root model: the agents model, the
// signed-in account it shows, the settings window's pane and host, and the
// clipboard. The render program's own root implements it (`RenderRoot`), so
// nothing here reaches the shell.

#include <QObject>
#include <functional>
#include <optional>

#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

class AgentsModel;
class Clipboard;
class SettingsHost;

class RenderHost {
  public:
    using Account = TarnuAPI::Session::User;
    virtual ~RenderHost() = default;

    virtual AgentsModel& agents() = 0;
    virtual std::optional<Account> account() const = 0;
    // Notifies observers only when the account differs from the one held.
    virtual void setAccount(std::optional<Account> account) = 0;
    virtual SettingsPane settingsPane() const = 0;
    virtual void setSettingsPane(SettingsPane pane) = 0;
    // The settings window's host over the same account and pane.
    virtual SettingsHost& settingsHost() = 0;
    virtual Clipboard& clipboard() = 0;
    // `changed` runs after each change of the account, while `context` lives.
    virtual void observeAccount(QObject* context, std::function<void()> changed) = 0;
};

}  // namespace tarnu
