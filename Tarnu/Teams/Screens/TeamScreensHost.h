#pragma once

#include <optional>
#include <string>

#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

class Clipboard;
class TeamsModel;

// What the team screens need of the root model, which implements it: the
// signed-in account, the pane the settings window shows, the team model every
// list and change goes through, window opening by identifier ("settings",
// "onboarding") and the system clipboard. The screens keep no pointer into
// the shell beyond this.
class TeamScreensHost {
  public:
    using Account = TarnuAPI::Session::User;

    virtual ~TeamScreensHost() = default;
    virtual const std::optional<Account>& account() const = 0;
    virtual SettingsPane settingsPane() const = 0;
    virtual void setSettingsPane(SettingsPane pane) = 0;
    virtual TeamsModel& teamModel() = 0;
    virtual void openWindow(const std::string& id) = 0;
    virtual Clipboard& clipboard() = 0;
};

}  // namespace tarnu
