#pragma once

// What the Account pane, its profile card and its delete-account sheet need
// of the application beyond the account row; the shell implements it over
// its root model and team model. Used on the main thread only: a worker
// thread may outlive it, so what a worker needs is taken from it by value.

#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Account/AccountRow.h"

namespace tarnu {

class AccountPaneHost : public AccountHost {
  public:
    // The name of the team selected in the team model; nothing for Personal.
    virtual std::optional<std::string> selectedTeamName() = 0;
    // The team model's refresh; `done` runs on the main thread once it ended.
    virtual void refreshTeams(std::function<void()> done) = 0;
    // The removal of this computer's vault master key item from the shared
    // key store, holding what it needs by value: it may run on a worker after
    // the host is gone. Best effort, whatever the store answers.
    virtual std::function<void()> vaultKeyRemoval() = 0;
    // Forgets the account this computer was set up with (in memory and the
    // "setupAccount" default).
    virtual void forgetSetupAccount() = 0;
};

}  // namespace tarnu
