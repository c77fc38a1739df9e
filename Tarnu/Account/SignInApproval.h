#pragma once

// The card through which a signed-in person approves, by its short code, a
// sign-in that the command-line tool started on another computer: the code
// is looked up first, the person sees which computer asked, from where, and
// which account (their own, this computer's) it would join, and only then
// approves or declines. Return in the code field only looks up; approving
// always takes the button.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "TarnuCore/Service/TarnuAPI.h"

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace tarnu {

class SignInHost;
class Text;

// The typed code upper-cased (full case mapping, so "ß" is "SS"), kept to
// its ASCII letters, as XXXX-XXXX when exactly eight remain; else nothing.
std::optional<std::string> normalizedSignInCode(const QString& typed);

class SignInComputerCard : public QWidget {
  public:
    using Request = TarnuAPI::DeviceSignInRequest;

    // `approved` runs after a successful approval.
    SignInComputerCard(SignInHost& host, std::function<void()> approved, QWidget* parent = nullptr);

    std::optional<std::string> normalizedCode() const;
    void lookUp();
    void decide(bool approve);

    const std::optional<Request>& found() const { return found_; }
    bool working() const { return working_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& done() const { return done_; }

    QLineEdit* codeField() const { return field_; }
    QAbstractButton* lookUpButton() const { return lookUp_; }
    QAbstractButton* approveButton() const { return approve_; }
    QAbstractButton* declineButton() const { return decline_; }
    // The row's detail line, as shown.
    QString detailText() const;
    // The request panel's second line ("code · from place"), while shown.
    QString requestLine() const;
    // The panel's line naming the account the computer would join.
    QString accountLine() const;
    // That line for a computer's name and the account's address.
    static std::string joinsAccount(const std::string& deviceName, const std::string& account);

    // What to run on the computer to sign in: Tarnu started there with the
    // address of this computer's service, which then shows a code.
    static std::string instructionFor(const std::string& serviceAddress);
    // That line for the host's service, as the row shows it.
    std::string instruction() const;
    static constexpr const char* warning =
        "Only approve a code you started yourself, on a computer of your own: whoever's code you approve is "
        "signed in as you. A computer you sign in still needs your passphrase to open files.";

  private:
    void present();
    void buildPanel();

    SignInHost& host_;
    std::function<void()> approved_;
    std::optional<Request> found_;
    bool working_ = false;
    std::optional<std::string> error_;
    std::optional<std::string> done_;

    QLabel* detail_ = nullptr;
    QWidget* entry_ = nullptr;
    QLineEdit* field_ = nullptr;
    QAbstractButton* lookUp_ = nullptr;
    Text* lookUpText_ = nullptr;
    QWidget* panel_ = nullptr;
    QLabel* requestLine_ = nullptr;
    QLabel* accountLine_ = nullptr;
    QAbstractButton* approve_ = nullptr;
    Text* approveText_ = nullptr;
    QAbstractButton* decline_ = nullptr;
    QLabel* errorLabel_ = nullptr;
};

}  // namespace tarnu
