#pragma once

// The account line. Signed out, it says so and offers signing in; the
// sign-in flow itself is the welcome window's, which `signIn` opens.
// Signed in, it names the account.

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>

#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

class AccountRow : public QWidget {
  public:
    using Account = TarnuAPI::Session::User;
    AccountRow(std::optional<Account> account, std::function<void()> signIn, QWidget* parent = nullptr);

    // The sign-in button, shown only while signed out.
    QAbstractButton* signInButton() const { return signIn_; }
    bool signingOut() const { return signingOut_; }

  private:
    QAbstractButton* signIn_ = nullptr;
    bool signingOut_ = false;
};

}  // namespace tarnu
