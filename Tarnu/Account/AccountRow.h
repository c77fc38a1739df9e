#pragma once

// The one-line account summary. Signed in: the account's e-mail (or
// "Signed in with Apple"), the storage used against the quota, a note when
// this computer still uploads with its own object-store keys, and "Sign
// out". Signed out: what signing in is for, and the sign-in screen.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Account/SignInView.h"
#include "TarnuCore/Service/TarnuAPI.h"

namespace tarnu {

class Text;

// What the row needs of the application beyond signing in.
class AccountHost : public SignInHost {
  public:
    using Account = TarnuAPI::Session::User;
    virtual const std::optional<Account>& account() const = 0;
    // Whether this computer holds object-store keys of its own.
    virtual bool hasStoreKeys() = 0;
    // Calls `changed` on the main thread whenever the account changes, while
    // `context` lives.
    virtual void observeAccount(QObject* context, std::function<void()> changed) = 0;
};

class AccountRow : public QWidget {
  public:
    using Account = TarnuAPI::Session::User;

    // The whole row over the application.
    explicit AccountRow(AccountHost& host, SignInView::Options signIn = {}, QWidget* parent = nullptr);

    // A row that only names the account and, signed out, offers a "Sign in"
    // button calling `signIn`; for places that sign in elsewhere.
    AccountRow(std::optional<Account> account, std::function<void()> signIn, QWidget* parent = nullptr);

    // The legacy row's sign-in button, shown only while signed out.
    QAbstractButton* signInButton() const { return signIn_; }
    bool signingOut() const { return signingOut_; }

    // The signed-in row's parts (null while signed out).
    QAbstractButton* signOutButton() const { return signOut_; }
    QString title() const;
    QString detail() const;
    // The embedded sign-in screen (null while signed in).
    SignInView* signInView() const { return signInView_; }

    // "<used> of <quota> used", with the note on the object-store keys.
    static std::string detailText(std::int64_t usedBytes, std::int64_t quotaBytes, bool storeKeys);
    static std::string titleText(const Account& account);

  private:
    void rebuild();
    void fillSignedIn();
    void signOut();
    void fetchUsage();

    AccountHost* host_ = nullptr;
    SignInView::Options signInOptions_;
    QAbstractButton* signIn_ = nullptr;
    bool signingOut_ = false;
    std::optional<bool> showing_;  // signed in or out, as built
    QWidget* content_ = nullptr;
    QAbstractButton* signOut_ = nullptr;
    Text* title_ = nullptr;
    Text* detail_ = nullptr;
    SignInView* signInView_ = nullptr;
};

}  // namespace tarnu
