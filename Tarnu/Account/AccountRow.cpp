/*
 * Keeps one row in step with the host's account: the widgets are built anew when signed-in turns
 * to signed-out or back, and only their texts are refilled otherwise. Service calls block, so they
 * run through `runAccountTask`, and their completions ask the host to refresh on the main thread.
 * News then comes back through the account observer rather than from the task itself. Completions
 * hold the host by plain pointer, so the host must outlive them; the row need not. A second
 * constructor makes a fixed row that has no host and observes nothing.
 */
#include "Tarnu/Account/AccountRow.h"

#include <QBoxLayout>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Store/LabelBackfill.h"

namespace tarnu {

namespace {

// The clamp has to come before the cast: -1 cast straight to an unsigned 64-bit count would read
// as 18446744073709551615 bytes.
std::string bytesText(std::int64_t bytes) {
    // The service has no meaning for a negative count: shown as nothing used.
    return LabelBackfill::formatBytes(bytes < 0 ? 0 : static_cast<std::uint64_t>(bytes));
}

}  // namespace

// Both amounts go through the same clamp and format, and a quota of 0 gets no wording of its own.
// The result must be UTF-8, because `fillSignedIn` reads it with `QString::fromStdString`.
std::string AccountRow::detailText(std::int64_t usedBytes, std::int64_t quotaBytes, bool storeKeys) {
    std::string text = bytesText(usedBytes) + " of " + bytesText(quotaBytes) + " used";
    if (storeKeys) text += " \u00b7 this computer still uploads with its R2 keys";
    return text;
}

// The fallback is for an absent e-mail only; one that is present but empty is shown as it is,
// leaving the title blank.
std::string AccountRow::titleText(const Account& account) { return account.email.value_or("Signed in with Apple"); }

// The layout must exist before the first `rebuild`, which adds its content to it. The options are
// kept in the row because every change to signed-out makes a new sign-in screen from them.
AccountRow::AccountRow(AccountHost& host, SignInView::Options signIn, QWidget* parent)
    : QWidget(parent), host_(&host), signInOptions_(std::move(signIn)) {
    setObjectName("accountRow");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    rebuild();
    QPointer<AccountRow> self(this);
    host.observeAccount(this, [self] {
        if (self) self->rebuild();
    });
}

// Empty while signed out and in a row made by the other constructor, since neither has a title
// label.
QString AccountRow::title() const { return title_ ? title_->text() : QString(); }
QString AccountRow::detail() const { return detail_ ? detail_->text() : QString(); }

// Runs once from the constructor and again on each account change. `showing_` starts empty, which
// equals neither true nor false, so the first call always builds.
void AccountRow::rebuild() {
    const bool signedIn = host_->account().has_value();
    if (showing_ == signedIn) {
        // Usage must not be fetched on this path: the fetch ends in a host refresh, and a refresh
        // that reports a change would lead back here and fetch again without end.
        if (signedIn) fillSignedIn();
        return;
    }
    showing_ = signedIn;
    if (content_) {
        // Hidden at once because `deleteLater` leaves the old content in the layout until the
        // event loop runs, and both versions would show together. Deferring the deletion also lets
        // a rebuild started from one of the old widgets' own handlers return into a live object.
        content_->hide();
        content_->deleteLater();
    }
    // Cleared before building, since these point into the content about to be deleted. Each branch
    // sets only its own, so a null pointer tells the accessors and `fillSignedIn` which form is
    // shown.
    signOut_ = nullptr;
    title_ = detail_ = nullptr;
    signInView_ = nullptr;
    content_ = new QWidget;
    layout()->addWidget(content_);
    if (signedIn) {
        auto* row = new QHBoxLayout(content_);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        auto* tile = new FilledShape(Palette::fill, FilledShape::Shape::rounded, 9);
        tile->setFixedSize(32, 32);
        auto* tileLayout = new QHBoxLayout(tile);
        tileLayout->setContentsMargins(0, 0, 0, 0);
        tileLayout->addWidget(new Symbol("person.crop.circle", 15, false, Palette::inkSecondary), 0, Qt::AlignCenter);
        row->addWidget(tile, 0, Qt::AlignVCenter);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(2);
        title_ = makeText({}, 14, QFont::Medium, Palette::ink);
        title_->setObjectName("accountTitle");
        detail_ = makeText({}, 12, QFont::Normal, Palette::inkSecondary);
        detail_->setObjectName("accountDetail");
        lines->addWidget(title_);
        lines->addWidget(detail_);
        row->addLayout(lines, 1);
        row->addSpacing(12);
        signOut_ = new QuietButton("Sign out");
        signOut_->setObjectName("signOut");
        connect(signOut_, &QAbstractButton::clicked, this, [this] { signOut(); });
        row->addWidget(signOut_, 0, Qt::AlignVCenter);
        fillSignedIn();
        // The usage is fetched again each time the signed-in row appears.
        fetchUsage();
    } else {
        auto* stack = new QVBoxLayout(content_);
        stack->setContentsMargins(16, 12, 16, 12);
        stack->setSpacing(10);
        auto* note = new PlainLabel(
            "Sign in to store your files with Tarnu. They're encrypted on this computer first; Tarnu never sees them.",
            12, Palette::inkSecondary);
        note->setObjectName("signInNote");
        stack->addWidget(note);
        signInView_ = new SignInView(*host_, signInOptions_);
        // As wide as the row allows, up to the screen's own limit, at the leading edge.
        signInView_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        stack->addWidget(signInView_);
    }
}

// Expects the signed-in widgets to be built and does nothing without an account or a title. A
// sign-out's completion can therefore call it even after the refresh has turned the row to its
// signed-out form.
void AccountRow::fillSignedIn() {
    const auto& account = host_->account();
    if (!account || !title_) return;
    title_->setText(QString::fromStdString(titleText(*account)));
    detail_->setText(
        QString::fromStdString(detailText(account->usedBytes, account->quotaBytes, host_->hasStoreKeys())));
    // Disabled while a sign-out runs: a second press would start another.
    signOut_->setEnabled(!signingOut_);
    // The static cast holds because `rebuild` assigns `signOut_` nothing but a `QuietButton`;
    // another kind of button there would need this changed too.
    auto* quiet = static_cast<QuietButton*>(signOut_);
    if (auto* label = dynamic_cast<Text*>(quiet->label()))
        label->setText(signingOut_ ? QStringLiteral("Signing out\u2026") : QStringLiteral("Sign out"));
    // Set apart from the visible label, so assistive tools hear of the running sign-out even if
    // the label is no `Text`.
    signOut_->setAccessibleName(signingOut_ ? QStringLiteral("Signing out\u2026") : QStringLiteral("Sign out"));
}

// Captures the host but not the row, so the refresh still happens if the row has closed meanwhile.
// `api()` is called here, on the calling thread, and the worker gets only its result.
void AccountRow::fetchUsage() {
    AccountHost* host = host_;
    runAccountTask(
        [api = host->api()] {
            if (api) api->me();
        },
        // Whatever `me()` did, the refresh carries the stored user on.
        [host](std::exception_ptr) { host->refresh(); });
}

void AccountRow::signOut() {
    // Backs up the disabled button: the flag is set before the task starts and cleared only in its
    // completion, so one row never runs two sign-outs at once.
    if (signingOut_) return;
    signingOut_ = true;
    fillSignedIn();
    QPointer<AccountRow> self(this);
    AccountHost* host = host_;
    runAccountTask(
        [api = host->api()] {
            if (api) api->signOut();
        },
        [self, host](std::exception_ptr) {
            // Done before the row is checked, because the application must learn of the sign-out
            // even when the row is gone. The refresh may itself rebuild or destroy the row, so
            // `self` is tested after it.
            host->refresh();
            if (!self) return;
            // Reached whether the call succeeded or threw. If the account is still there, the
            // button is enabled and reads "Sign out" again.
            self->signingOut_ = false;
            self->fillSignedIn();
        });
}

// Shows the account as it was passed in and never updates. `host_` stays null here, so `rebuild`,
// `signOut` and `fetchUsage` must not be called on such a row.
AccountRow::AccountRow(std::optional<Account> account, std::function<void()> signIn, QWidget* parent)
    : QWidget(parent) {
    setObjectName("accountRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    if (!account) {
        lines->addWidget(makeText("Not signed in", 13, QFont::Medium, Palette::ink));
        lines->addWidget(makeText("Sign in to use your drives and teams.", 12, QFont::Normal, Palette::inkSecondary));
    } else {
        // The e-mail wins, then the name, then the general text: an account with no e-mail and the
        // name "Ana" shows "Ana", and one with neither shows "Tarnu account".
        const auto& shown = account->email ? account->email : account->name;
        lines->addWidget(
            makeText(QString::fromStdString(shown.value_or("Tarnu account")), 13, QFont::Medium, Palette::ink));
    }
    row->addLayout(lines, 1);
    if (!account) {
        signIn_ = new PillButton("Sign in", PillButton::Options{std::nullopt, true});
        signIn_->setObjectName("signIn");
        signIn_->setAccessibleName("Sign in");
        // The handler keeps its own copy of `signIn`, which may be empty; the button then does
        // nothing.
        connect(signIn_, &QAbstractButton::clicked, this, [signIn] {
            if (signIn) signIn();
        });
        row->addWidget(signIn_, 0, Qt::AlignVCenter);
    }
}

}  // namespace tarnu
