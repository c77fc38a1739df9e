/*
 * Runs a sign-in by Apple, Google or an approved code, and repeats it with an invite when the
 * service asks for one. Each press handler hands run() an operation, and run() turns its result
 * into the view's state. working_ marks a sign-in in progress, and pending_ holds the attempt to
 * repeat and switches the view from the provider buttons to the invite field. Handlers change
 * these members and then call update(), which redraws from them. Callbacks hold the view through a
 * QPointer, since a sign-in can end after the view is gone.
 */
#include "Tarnu/Account/SignInView.h"

#include <QBoxLayout>
#include <QLineEdit>
#include <QPointer>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Account/GoogleAppSignIn.h"
#include "Tarnu/Account/SignInPlatform.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "TarnuCore/Service/GoogleSignIn.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCore/Teams/TeamInviteLink.h"

namespace tarnu {

namespace {

// Strips spaces and tabs at both ends and leaves those inside alone: for "  ab " start stops at 2
// and end at 4, which gives "ab". In blank text start runs up to end and the result is empty,
// which keeps the join button disabled.
QString trimmedCode(const QString& text) {
    qsizetype start = 0, end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start])) ++start;
    while (end > start && blank(text[end - 1])) --end;
    return text.mid(start, end - start);
}

}  // namespace

// Builds both states at once, the provider buttons and the invite form; update() shows one of them
// according to pending_. The host is kept as a reference and has to outlive the view and its
// running sign-ins.
SignInView::SignInView(SignInHost& host, Options options, QWidget* parent)
    : QWidget(parent), host_(host), options_(std::move(options)) {
    setObjectName("signInView");
    setMaximumWidth(320);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    providers_ = new QWidget;
    auto* buttons = new QVBoxLayout(providers_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    auto* apple = new ProviderButton(ProviderButton::Icon::apple, "Sign in with Apple");
    apple->setObjectName("signInWithApple");
    auto* google = new ProviderButton(ProviderButton::Icon::google, "Sign in with Google");
    google->setObjectName("signInWithGoogle");
    apple_ = apple;
    google_ = google;
    buttons->addWidget(apple_);
    buttons->addWidget(google_);
    codeText_ = makeText("Sign in with a code", 13, QFont::Medium);
    code_ = new PillButton(codeText_, PillButton::Options{});
    code_->setObjectName("signInWithCode");
    code_->setAccessibleName("Sign in with a code");
    // Centred under the provider buttons it is narrower than.
    buttons->addWidget(code_, 0, Qt::AlignHCenter);
    connect(code_, &QAbstractButton::clicked, this, [this] { pressCode(); });
    codeLabel_ = new PlainLabel({}, 12, Palette::inkSecondary);
    codeLabel_->setObjectName("signInCode");
    codeLabel_->setWordWrap(true);
    codeLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons->addWidget(codeLabel_);
    connect(apple_, &QAbstractButton::clicked, this, [this] { pressApple(); });
    connect(google_, &QAbstractButton::clicked, this, [this] { pressGoogle(); });
    stack->addWidget(providers_);

    inviteState_ = new QWidget;
    auto* invite = new QVBoxLayout(inviteState_);
    invite->setContentsMargins(0, 0, 0, 0);
    invite->setSpacing(12);
    auto* field = new Field("Invite code");
    field_ = field->edit();
    field_->setObjectName("inviteCode");
    field_->setAccessibleName("Invite code");
    field_->setFont(designFont(13, QFont::Normal, FontDesign::monospaced));
    invite->addWidget(field);
    joinText_ = makeText("Join Tarnu", 13, QFont::Medium);
    join_ = new PillButton(joinText_, PillButton::Options{QStringLiteral("\u21b5"), false});
    join_->setObjectName("joinTarnu");
    invite->addWidget(join_);
    invite->addWidget(new PlainLabel("Tarnu is invite-only for now. Your invite came with your beta email.", 12,
                                     Palette::inkSecondary));
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // update() writes invite_ back into the field, which emits textChanged again; this test
        // ends that round.
        if (text == invite_) return;
        invite_ = text;
        update();
    });
    // Return joins only while the join button would.
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (joinEnabled()) pressJoin();
    });
    connect(join_, &QAbstractButton::clicked, this, [this] {
        if (joinEnabled()) pressJoin();
    });
    stack->addWidget(inviteState_);

    errorLabel_ = new PlainLabel({}, 12, Palette::warn);
    errorLabel_->setObjectName("signInError");
    stack->addWidget(errorLabel_);
    // This is the view's own update(), which hides QWidget::update() and sets titles, visibility
    // and enabled states.
    update();
}

// Ends a running wait for a code's approval, which would otherwise go on without the view. The
// other callbacks find their QPointer null.
SignInView::~SignInView() { codeWait_.request_stop(); }

std::string SignInView::codeInstruction(const std::string& code) {
    // Approved on a signed-in computer, the code joins that computer's
    // account: offered only for one's own. A new account is the owner's to
    // make, with the command as it runs on the service's host.
    return "to add this computer to your own account, approve it on a computer of yours that is signed in "
           "(Settings → Account); for a new account, the service's owner runs on its host: tarnu-service approve " +
           code +
           " --email YOUR-ADDRESS --data ~/.local/share/tarnu-service (or --database URL for a service that keeps "
           "its data in PostgreSQL)";
}

// via_ keeps its value after an attempt ends, so working_ has to be tested with it; otherwise the
// waiting title would stay.
QString SignInView::appleTitle() const {
    return working_ && via_ == "Apple" ? QStringLiteral("Waiting for Apple\u2026")
                                       : QStringLiteral("Sign in with Apple");
}

QString SignInView::googleTitle() const {
    return working_ && via_ == "Google" ? QStringLiteral("Waiting for Google\u2026")
                                        : QStringLiteral("Sign in with Google");
}

QString SignInView::joinTitle() const {
    if (working_) return QStringLiteral("Joining\u2026");
    return pending_ && std::holds_alternative<GoogleAttempt>(*pending_) ? QStringLiteral("Join with Google")
                                                                        : QStringLiteral("Join Tarnu");
}

// The one condition for joining, shared by the button's enabled state, its click and Return in the
// field.
bool SignInView::joinEnabled() const { return pending_ && !working_ && !trimmedCode(invite_).isEmpty(); }

// Copies the members into the widgets and can be called at any time. Code that changes pending_,
// working_, error_, invite_ or shownCode_ has to call it for the change to show.
void SignInView::update() {
    providers_->setVisible(!pending_);
    inviteState_->setVisible(pending_.has_value());
    static_cast<ProviderButton*>(apple_)->setTitle(appleTitle());
    static_cast<ProviderButton*>(google_)->setTitle(googleTitle());
    // Apple's button stays enabled while its answer is awaited, so that a second press can start
    // over. Once the token has arrived and the service is being asked, awaitingApple_ is false and
    // the button is disabled like the others.
    apple_->setEnabled(!working_ || awaitingApple_);
    google_->setEnabled(!working_);
    code_->setEnabled(!working_);
    codeText_->setText(working_ && via_ == "code" ? QStringLiteral("Waiting for approval\u2026")
                                                  : QStringLiteral("Sign in with a code"));
    codeLabel_->setVisible(shownCode_.has_value());
    codeLabel_->setText(shownCode_ ? QString::fromStdString("Your sign-in code is " + *shownCode_ + ": " +
                                                            codeInstruction(*shownCode_) + ".")
                                   : QString());
    joinText_->setText(joinTitle());
    join_->setAccessibleName(joinTitle());
    join_->setEnabled(joinEnabled());
    field_->setEnabled(!working_);
    // Set only when different, because setText() moves the cursor to the end and would disturb
    // typing in the middle of the code.
    if (field_->text() != invite_) field_->setText(invite_);
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(error_ ? QString::fromStdString(*error_) : QString());
    QWidget::update();
}

// Once the service has asked for an invite, the typed code is what counts. Before that, a join
// link held by the host serves as the invite: a link with id "t1" gives "team:t1", and one with a
// key adds ":" and the key's access part in base64url. A link that does not parse counts as no
// invite, so the sign-in goes ahead without one.
std::optional<std::string> SignInView::inviteCode() const {
    if (pending_) return trimmedCode(invite_).toStdString();
    const auto url = host_.pendingJoinURL();
    if (!url) return std::nullopt;
    try {
        const auto link = TeamInviteLink::parse(*url);
        std::string code = "team:" + link.id;
        if (link.key) code += ":" + GoogleSignIn::base64URL(link.key->access());
        return code;
    } catch (const TeamError&) {
        return std::nullopt;
    }
}

// May be pressed again while Apple's answer is awaited, which starts a new attempt, but not while
// another step runs.
void SignInView::pressApple() {
    if (working_ && !awaitingApple_) return;
    via_ = "Apple";
    error_.reset();
    working_ = true;
    awaitingApple_ = true;
    // Tells answers apart: after a second press the count is 2, so the answer to attempt 1 no
    // longer matches and is dropped.
    const unsigned attemptNumber = ++appleAttempt_;
    update();
    // Apple is given the hashed nonce, while the raw one stays here and goes to the service with
    // the token. Both must come from the same attempt, which is why AppleAttempt keeps them
    // together.
    const std::string nonce = AppleSignIn::randomNonce();
    QPointer<SignInView> self(this);
    const auto open = options_.open ? options_.open : AppleSignIn::OpenURL(&SignInPlatform::openInBrowser);
    AppleSignIn::identityToken(
        AppleSignIn::hashedNonce(nonce),
        [self, nonce, attemptNumber](AppleSignIn::Outcome outcome) {
            // An attempt a later press replaced, or one whose answer comes
            // while another sign-in runs, ends here without a word.
            if (!self || !self->awaitingApple_ || self->appleAttempt_ != attemptNumber) return;
            // The wait for Apple is over before run() starts the service call and sets working_
            // again. From here a late answer or a further press is turned away by the cleared
            // flag.
            self->awaitingApple_ = false;
            self->working_ = false;
            if (auto* token = std::get_if<std::string>(&outcome)) {
                AppleAttempt attempt{*token, nonce};
                // run() calls the operation before it returns, so self, checked above, is still
                // valid inside it.
                self->run(attempt, [self, attempt](auto done) { self->appleOperation(attempt, std::move(done)); });
                return;
            }
            try {
                std::rethrow_exception(std::get<std::exception_ptr>(outcome));
            } catch (const AppleSignIn::Cancelled&) {
                // Stopped by the person, or given up: nothing to say.
            } catch (const std::exception& error) {
                self->error_ = error.what();
            }
            self->update();
        },
        open, options_.clock);
}

// Also serves pressJoin(): a GoogleAttempt carries nothing to reuse, so joining goes through
// Google again, this time with the typed invite.
void SignInView::pressGoogle() {
    via_ = "Google";
    QPointer<SignInView> self(this);
    run(GoogleAttempt{}, [self](auto done) { self->googleOperation(std::move(done)); });
}

void SignInView::pressCode() {
    if (working_) return;
    via_ = "code";
    codeWait_.request_stop();
    // A stop source stays stopped once a stop is requested, so each wait needs a new one. The old
    // one is stopped first, which ends any wait still tied to it.
    codeWait_ = std::stop_source();
    const std::string device = options_.deviceName.empty() ? SignInPlatform::deviceName() : options_.deviceName;
    QPointer<SignInView> self(this);
    // The task holds a token of this source, not the view, so the destructor's stop request
    // reaches the wait while the task runs on its own copies.
    run(GoogleAttempt{}, [self, device, api = host_.api(), stop = codeWait_.get_token()](auto done) {
        if (!api) return done(std::make_exception_ptr(TarnuAPI::ServiceError::signedOut()));
        // The code is asked for first, and shown while the wait for its
        // approval runs on.
        auto started = std::make_shared<TarnuAPI::DeviceSignIn>();
        runAccountTask([api, device, started] { *started = api->startDeviceSignIn(device); },
                       [self, api, started, stop, done = std::move(done)](std::exception_ptr failure) mutable {
                           if (failure) return done(failure);
                           // With the view gone there is nowhere to show the code, but the second
                           // task still starts. Its token is already stopped by then, and done()
                           // is reached the usual way.
                           if (self) {
                               self->shownCode_ = started->userCode;
                               self->update();
                           }
                           runAccountTask(
                               [api, started, stop](std::stop_token programEnd) {
                                   // The wait ends with the view or the program.
                                   std::stop_source either;
                                   // Joins two stop signals into one token. A signal that came
                                   // earlier fires as soon as its callback is constructed, so it
                                   // isn't missed. `either` is declared first and so destroyed
                                   // last, after both callbacks that refer to it.
                                   std::stop_callback viewGone(stop, [&either] { either.request_stop(); });
                                   std::stop_callback ended(programEnd, [&either] { either.request_stop(); });
                                   api->finishDeviceSignIn(*started, either.get_token());
                               },
                               [self, done = std::move(done)](std::exception_ptr failure) {
                                   // Cleared before done(), whose update() then hides the code,
                                   // whether the sign-in succeeded or failed.
                                   if (self) self->shownCode_.reset();
                                   done(failure);
                               });
                       });
    });
}

// Repeats the attempt kept in pending_. That member stays set during the repeat, so inviteCode()
// returns the typed invite.
void SignInView::pressJoin() {
    if (!pending_) return;
    if (auto* apple = std::get_if<AppleAttempt>(&*pending_)) {
        // The same token and nonce again: Apple's page is not shown twice.
        AppleAttempt attempt = *apple;
        QPointer<SignInView> self(this);
        run(attempt, [self, attempt](auto done) { self->appleOperation(attempt, std::move(done)); });
        return;
    }
    pressGoogle();
}

void SignInView::appleOperation(AppleAttempt attempt, std::function<void(std::exception_ptr)> done) {
    // Read before the task starts and passed by value, so the work touches neither the view nor
    // its widgets.
    const auto invite = inviteCode();
    const std::string device = options_.deviceName.empty() ? SignInPlatform::deviceName() : options_.deviceName;
    runAccountTask(
        [api = host_.api(), attempt = std::move(attempt), invite, device] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            api->signInWithApple(attempt.token, attempt.nonce, device, invite);
        },
        std::move(done));
}

void SignInView::googleOperation(std::function<void(std::exception_ptr)> done) {
    const auto invite = inviteCode();
    GoogleAppSignIn::Environment environment;
    environment.api = host_.api();
    environment.deviceName = options_.deviceName.empty() ? SignInPlatform::deviceName() : options_.deviceName;
    environment.open = options_.open ? options_.open : AppleSignIn::OpenURL(&SignInPlatform::openInBrowser);
    environment.returned =
        options_.bringForward ? options_.bringForward : std::function<void()>(&SignInPlatform::bringForward);
    // Reports through done() like any other failure, so run() clears working_ and shows the error.
    if (!environment.api) {
        done(std::make_exception_ptr(TarnuAPI::ServiceError::signedOut()));
        return;
    }
    GoogleAppSignIn::signIn(std::move(environment), invite, std::move(done));
}

// The operation has to call the function it is given when it ends, on success or failure; until
// then working_ stays true and the buttons stay disabled. `pending` is what a later join repeats
// if the service answers that an invite is needed.
void SignInView::run(Pending pending, std::function<void(std::function<void(std::exception_ptr)>)> operation) {
    working_ = true;
    error_.reset();
    update();
    QPointer<SignInView> self(this);
    // The host and onSignedIn are captured on their own, because the completion uses them even
    // when the view, and options_ with it, is gone.
    SignInHost* host = &host_;
    auto onSignedIn = options_.onSignedIn;
    operation([self, host, onSignedIn, pending](std::exception_ptr failure) {
        if (!failure) {
            // The host outlives the view: a sign-in that ends after the view
            // is gone still loads the account and tells whoever asked.
            if (self) self->pending_.reset();
            host->refresh();
            if (onSignedIn) onSignedIn();
            // Checked again because refresh() or onSignedIn() may have deleted the view.
            if (self) {
                self->working_ = false;
                self->update();
            }
            return;
        }
        // A failure matters only to the view, so without one it is dropped.
        if (!self) return;
        try {
            std::rethrow_exception(failure);
        } catch (const TarnuAPI::ServiceError& error) {
            const bool refused = error.errorCase() == TarnuAPI::ServiceError::Case::refused;
            if (refused && error.code() == "invite_required") {
                // Not shown as an error: setting pending_ opens the invite form, and the attempt
                // waits there for a code.
                self->pending_ = pending;
                self->error_.reset();
            } else if (refused && error.code() == "invalid_invite") {
                // pending_ is left as it is, so a person in the invite form stays there with the
                // typed code and can correct it. The failures below clear it, which brings the
                // provider buttons back with the error under them.
                self->error_ = error.message();
            } else {
                self->pending_.reset();
                self->error_ = error.what();
            }
        } catch (const std::exception& error) {
            self->pending_.reset();
            self->error_ = error.what();
        } catch (...) {
            self->pending_.reset();
            self->error_ = "Something went wrong. Try again.";
        }
        // Reached from each catch branch, so the buttons come back after any failure.
        self->working_ = false;
        self->update();
    });
}

}  // namespace tarnu
