#pragma once

#include <QObject>
#include <optional>
#include <string>

#include "Tarnu/Settings/Kit/SettingsPane.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

// What the settings window needs of the root model, which the shell
// implements: the pane shown (kept by the root model, so any screen can open
// the window at a pane), who is signed in, the version and the windows it
// hands over to. Main thread only.
class SettingsHost : public QObject {
    Q_OBJECT
  public:
    using Account = TarnuAPI::Session::User;

    virtual SettingsPane settingsPane() const = 0;
    // Does nothing, and notifies nobody, when `pane` is the one shown.
    virtual void setSettingsPane(SettingsPane pane) = 0;
    virtual std::optional<Account> account() const = 0;
    // Signed in to another account than the one this computer was set up with.
    virtual bool isOtherAccount() const = 0;
    // The short version and the build number in parentheses ("?" for a missing one).
    virtual std::string appVersion() const = 0;
    // Brings the team workspaces up to date; asked each time the window opens.
    virtual void refreshTeams() {}
    // The welcome window takes over (nobody is signed in, or someone else is).
    virtual void openWelcome() = 0;

    // The window may not stay open.
    bool needsOnboarding() const { return !account() || isOtherAccount(); }

  signals:
    void settingsPaneChanged();
    void accountChanged();
};

}  // namespace tarnu
