#pragma once

// The one screen through which a person signs in: "Sign in with Apple",
// "Sign in with Google" and "Sign in with a code" (a service run by the
// person or their team offers neither provider: the computer shows a code
// that a computer already signed in, or the service's owner, approves). When the service refuses an attempt for want of
// an invite, the buttons give way to an invite-code field and a join button, and the join repeats the attempt with the
// code (an Apple join sends the same token and nonce again, without a second visit to Apple's page). A team invite link
// opened earlier goes with a first attempt as its invite. An embeddable view, at most 320 points wide, on the main
// thread.

#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "Tarnu/Account/AppleSignIn.h"
#include "TarnuCore/Service/TarnuAPI.h"

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace tarnu {

class Text;
class ViewClock;

// What the screen needs of the application; the shell implements it over
// its root model. Lives as long as the application.
class SignInHost {
  public:
    virtual ~SignInHost() = default;
    // The application's one service client.
    virtual std::shared_ptr<TarnuAPI> api() = 0;
    // The root model's refresh: loads the stored session into the account.
    virtual void refresh() = 0;
    // The team invite link last opened (its canonical https form), if any.
    virtual std::optional<std::string> pendingJoinURL() const = 0;
};

// How a sign-in screen reaches the browser and the clock.
struct SignInOptions {
    std::function<void()> onSignedIn;
    // The browser; SignInPlatform::openInBrowser when null.
    AppleSignIn::OpenURL open;
    // Brings the application forward after Google's page; by default
    // SignInPlatform::bringForward.
    std::function<void()> bringForward;
    // The device name the service lists; the host name when empty.
    std::string deviceName;
    // Times the Apple attempt's wait; the shared view clock when null.
    ViewClock* clock = nullptr;
};

class SignInView : public QWidget {
  public:
    using Options = SignInOptions;

    // The attempt refused for want of an invite.
    struct AppleAttempt {
        std::string token;
        std::string nonce;  // raw, never its digest
        bool operator==(const AppleAttempt&) const = default;
    };
    struct GoogleAttempt {
        bool operator==(const GoogleAttempt&) const = default;
    };
    using Pending = std::variant<AppleAttempt, GoogleAttempt>;

    explicit SignInView(SignInHost& host, Options options = {}, QWidget* parent = nullptr);
    ~SignInView() override;

    // What a person is told to do with the code this computer shows: approve
    // it on a computer of their own, or have the service's owner make the
    // account with the host's command, which names its e-mail address and
    // the service's data.
    static std::string codeInstruction(const std::string& code);

    // The invite of a service call: while an invite is asked for, the typed
    // code trimmed of spaces and tabs; otherwise the pending team link as
    // "team:<id>[:<access secret>]", or nothing.
    std::optional<std::string> inviteCode() const;

    const std::optional<Pending>& pending() const { return pending_; }
    bool working() const { return working_; }
    const std::optional<std::string>& error() const { return error_; }

    QAbstractButton* appleButton() const { return apple_; }
    QAbstractButton* googleButton() const { return google_; }
    QAbstractButton* joinButton() const { return join_; }
    QAbstractButton* codeButton() const { return code_; }
    // The code shown while a code sign-in waits for its approval, if any.
    const std::optional<std::string>& shownCode() const { return shownCode_; }
    QLabel* codeLabel() const { return codeLabel_; }
    QLineEdit* inviteField() const { return field_; }
    QLabel* errorLabel() const { return errorLabel_; }
    QString appleTitle() const;
    QString googleTitle() const;
    QString joinTitle() const;

  private:
    void pressApple();
    void pressGoogle();
    void pressJoin();
    bool joinEnabled() const;
    void run(Pending pending, std::function<void(std::function<void(std::exception_ptr)>)> operation);
    void appleOperation(AppleAttempt attempt, std::function<void(std::exception_ptr)> done);
    void googleOperation(std::function<void(std::exception_ptr)> done);
    void pressCode();
    void update();

    SignInHost& host_;
    Options options_;
    std::optional<Pending> pending_;
    QString invite_;
    bool working_ = false;
    // Apple's page is open in the browser: working, but a new Apple press
    // may still end that attempt and start another.
    bool awaitingApple_ = false;
    unsigned appleAttempt_ = 0;  // the attempt whose answer is still wanted
    QString via_;
    std::optional<std::string> error_;

    QWidget* providers_ = nullptr;
    QWidget* inviteState_ = nullptr;
    QAbstractButton* apple_ = nullptr;
    QAbstractButton* google_ = nullptr;
    Text* appleText_ = nullptr;
    Text* googleText_ = nullptr;
    QAbstractButton* join_ = nullptr;
    Text* joinText_ = nullptr;
    QLineEdit* field_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QAbstractButton* code_ = nullptr;
    Text* codeText_ = nullptr;
    QLabel* codeLabel_ = nullptr;
    std::optional<std::string> shownCode_;
    // Ends a code sign-in's wait when the view goes.
    std::stop_source codeWait_;
};

}  // namespace tarnu
