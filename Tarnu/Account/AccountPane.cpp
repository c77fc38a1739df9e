/*
 * Builds the account page and keeps it in step with the host's account. A host notification leads
 * to follow(), which rebuilds the page when the user signs in or out and reloads when the account
 * id changes. load() fetches the computers and sign-in methods in a background task, buildLists()
 * turns them into rows, and present() applies the sign-out and error state to whatever widgets
 * exist. Completions may arrive after the pane is gone, so they test a QPointer before touching
 * it.
 */
#include "Tarnu/Account/AccountPane.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <algorithm>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Account/DeleteAccountSheet.h"
#include "Tarnu/Account/ProfileCard.h"
#include "Tarnu/Account/SignInApproval.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

// The error has to be rethrown to learn its type, so it must not be null; signOutDevice() tests
// for that first. Only a refused ServiceError with status 404 counts, and anything else gives
// false.
bool refusedWith404(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TarnuAPI::ServiceError& failure) {
        return failure.errorCase() == TarnuAPI::ServiceError::Case::refused && failure.status() == 404;
    } catch (...) {
        return false;
    }
}

// Accepts either the text itself or a widget that holds one. The label must not be null, but the
// result can be, so callers check it.
Text* textOf(QWidget* label) {
    if (auto* text = dynamic_cast<Text*>(label)) return text;
    return label->findChild<Text*>();
}

}  // namespace

QString AccountPane::methodTitle(const std::string& provider) {
    if (provider == "apple") return QStringLiteral("Apple");
    if (provider == "google") return QStringLiteral("Google");
    if (provider == "code") return QStringLiteral("Sign-in code");
    // Any provider other than the three above ends up here, so a new one needs its own branch to
    // get its own title.
    return QStringLiteral("Email and password");
}

AccountPane::AccountPane(AccountPaneHost& host, PhotoStore* photos, QWidget* parent)
    : QWidget(parent), host_(host), photos_(photos) {
    setObjectName("accountPane");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QPointer<AccountPane> self(this);
    host_.observeAccount(this, [self] {
        if (self) self->follow();
    });
    // Fills the pane at once instead of waiting for the first notification.
    follow();
}

AccountPane::~AccountPane() {
    if (loadStop_) loadStop_->request_stop();
    // The sheet's dialog is not the pane's child; the deletion it may have
    // started goes on without it.
    if (dialog_) dialog_->deleteLater();
}

void AccountPane::follow() {
    const auto& account = host_.account();
    const bool signedIn = account.has_value();
    // An empty shownSignedIn_ differs from both true and false, so the first call builds.
    // Switching from one account straight to another keeps the widgets and only reloads.
    if (shownSignedIn_ != signedIn) {
        shownSignedIn_ = signedIn;
        build();
    }
    std::optional<std::string> identity = account ? std::optional(account->id) : std::nullopt;
    // Runs after build(), so that the lists are filled into the new content and not into widgets
    // about to be deleted.
    if (loadedFor_ != identity) {
        loadedFor_ = identity;
        load();
    }
}

void AccountPane::load() {
    if (loadStop_) loadStop_->request_stop();
    loadStop_.reset();
    // Stopping a task does not guarantee that its reply stays away, so each load also takes a
    // number. If run 3 starts while run 2 is under way, the completion of run 2 sees 3 and leaves.
    // The number rises before the signed-out check, so a late reply can't refill lists that were
    // just cleared.
    const unsigned run = ++loadRun_;
    if (!host_.account()) {
        devices_.clear();
        methods_.clear();
        buildLists();
        return;
    }
    auto stop = std::make_shared<std::stop_source>();
    loadStop_ = stop;
    // Shared by the task, which writes it, and the completion, which reads it, so it lives as long
    // as either needs it.
    auto reply = std::make_shared<TarnuAPI::Me>();
    QPointer<AccountPane> self(this);
    AccountPaneHost* host = &host_;
    runAccountTask(
        [api = host_.api(), stop, reply](std::stop_token programEnd) {
            // The request watches one token but has two reasons to stop: a newer load or the
            // pane's end through loadStop_, and the end of the program through this callback.
            std::stop_callback ending(programEnd, [stop] { stop->request_stop(); });
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            *reply = api->me(stop->get_token());
        },
        [self, host, run, reply](std::exception_ptr error) {
            if (!self || self->loadRun_ != run) return;
            self->loadStop_.reset();
            if (error) {
                self->devices_.clear();
                self->methods_.clear();
            } else {
                self->devices_ = reply->devices;
                self->methods_ = reply->signInMethods;
            }
            self->buildLists();
            // After an approval the list is polled until it grows. With 2 computers before it, a
            // reply with 3 ends the polling. Failed loads use up a try as well. Starting from 15
            // there are at most 15 waits of two seconds, about 30 seconds plus the time of the
            // requests.
            if (self->reloadsLeft_ > 0) {
                if (!error && self->devices_.size() > self->awaitingAbove_) {
                    self->reloadsLeft_ = 0;
                } else {
                    --self->reloadsLeft_;
                    QTimer::singleShot(std::chrono::seconds(2), self, [self] {
                        if (self) self->load();
                    });
                }
            }
            // Picks up the user record the reply wrote into the session.
            if (!error) host->refresh();
        });
}

void AccountPane::build() {
    // Deletion is deferred because a rebuild may begin inside a handler of one of these widgets.
    // Hiding keeps the old content from showing beside the new until then.
    if (content_) {
        content_->hide();
        content_->deleteLater();
    }
    content_ = new QWidget;
    // These all point into the old content. Null means "not on the page" to buildLists() and
    // present(), so they are cleared before either can run.
    lists_ = nullptr;
    methodsGroup_ = devicesGroup_ = nullptr;
    deviceErrorLabel_ = nullptr;
    deviceButtons_.clear();
    signOut_ = delete_ = nullptr;
    signOutText_ = nullptr;
    profile_ = nullptr;
    approval_ = nullptr;
    accountRow_ = nullptr;
    layout()->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(20);

    // Signed out, the page is a single row and lists_ stays null. follow() must have set
    // shownSignedIn_ before this is read.
    if (!*shownSignedIn_) {
        auto* group = new RowGroup;
        auto* row = new AccountRow(host_);
        accountRow_ = row;
        group->add(row);
        column->addWidget(group);
        column->addStretch(1);
        return;
    }

    auto* top = new QVBoxLayout;
    top->setSpacing(8);
    profile_ = new ProfileCard(host_, photos_);
    top->addWidget(profile_);
    top->addWidget(new Footnote(QStringLiteral("Your teams see your name and photo next to your email.")));
    column->addLayout(top);

    lists_ = new QVBoxLayout;
    lists_->setContentsMargins(0, 0, 0, 0);
    lists_->setSpacing(20);
    column->addLayout(lists_);

    QPointer<AccountPane> self(this);
    approval_ = new SignInComputerCard(host_, [self] {
        // The computer just approved shows up in the list once it has
        // signed in.
        if (!self) return;
        // The count is taken before load(), since a failed load empties devices_.
        self->awaitingAbove_ = self->devices_.size();
        self->reloadsLeft_ = 15;
        self->load();
    });
    column->addWidget(approval_);

    auto* account = new RowGroup(QStringLiteral("Account"));
    auto* signOutLabel = DangerButton::label(QStringLiteral("Sign out"));
    signOutText_ = textOf(signOutLabel);
    signOut_ = new DangerButton(signOutLabel);
    signOut_->setObjectName("signOutThisComputer");
    connect(signOut_, &QAbstractButton::clicked, this, [this] { signOutThisComputer(); });
    account->add(new Row(QStringLiteral("Sign out of this computer"),
                         QStringLiteral("Your files stay in your account and on your other computers."), signOut_));
    delete_ = new TileButton(QStringLiteral("Delete account\u2026"), true);
    delete_->setObjectName("deleteAccountButton");
    connect(delete_, &QAbstractButton::clicked, this, [this] { presentDelete(); });
    account->add(new Row(QStringLiteral("Delete account"),
                         QStringLiteral("Deleting your account removes your files, the teams you own and the account "
                                        "itself."),
                         delete_));
    column->addWidget(account);
    column->addWidget(new Footnote(
        QStringLiteral("Files are encrypted on this computer before they upload. Your account can't open them.")));
    column->addStretch(1);
    buildLists();
}

void AccountPane::buildLists() {
    if (!lists_) {
        present();
        return;
    }
    // takeAt() hands over the layout item but does not delete its widget, so both are disposed of
    // here.
    while (auto* item = lists_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    methodsGroup_ = devicesGroup_ = nullptr;
    deviceErrorLabel_ = nullptr;
    deviceButtons_.clear();
    if (!methods_.empty()) {
        auto* group = new RowGroup(QStringLiteral("Signs in with"));
        for (const auto& method : methods_) {
            std::optional<QString> detail;
            if (method.email) detail = QString::fromStdString(*method.email);
            group->add(new Row(methodTitle(method.provider), detail));
        }
        methodsGroup_ = group;
        lists_->addWidget(group);
    }
    if (!devices_.empty()) {
        auto* holder = new QWidget;
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        auto* group = new RowGroup(QStringLiteral("Your computers"));
        for (const auto& device : devices_) {
            QWidget* trailing = nullptr;
            // The current computer gets no button here; signOutThisComputer() handles it.
            if (!device.current) {
                auto* button = new TileButton(QStringLiteral("Sign out"), true);
                button->setObjectName("deviceSignOut");
                // The device is captured by value because devices_ is replaced by loads and
                // shortened by sign-outs while the button exists.
                connect(button, &QAbstractButton::clicked, this, [this, device] { signOutDevice(device); });
                deviceButtons_.emplace_back(device.id, button);
                trailing = button;
            }
            // Device names are the service's plain text (Row never reads markup).
            group->add(new Row(QString::fromStdString(device.name),
                               device.current ? std::optional(QStringLiteral("This computer")) : std::nullopt,
                               trailing));
        }
        devicesGroup_ = group;
        column->addWidget(group);
        auto* error = new PlainLabel({}, 12, Palette::warn);
        error->setObjectName("deviceError");
        error->setContentsMargins(4, 0, 4, 0);
        deviceErrorLabel_ = error;
        column->addWidget(error);
        lists_->addWidget(holder);
    }
    present();
}

// Gives null for an unknown id and for the current computer, which has no button in the list.
QAbstractButton* AccountPane::deviceButton(const std::string& id) const {
    for (const auto& [each, button] : deviceButtons_)
        if (each == id) return button;
    return nullptr;
}

// Copies state onto existing widgets and creates none, so it can run at any time. If signingOut_
// is "b" and the list has buttons for "a" and "b", b reads "Signing out…" and both are disabled.
void AccountPane::present() {
    for (const auto& [id, button] : deviceButtons_) {
        const bool this_ = signingOut_ == id;
        // The cast is unchecked, so deviceButtons_ may hold nothing but DesignButton objects.
        if (auto* text = textOf(static_cast<DesignButton*>(button)->label()))
            text->setText(this_ ? QStringLiteral("Signing out\u2026") : QStringLiteral("Sign out"));
        // One sign-out at a time.
        button->setEnabled(!signingOut_);
    }
    if (deviceErrorLabel_) {
        deviceErrorLabel_->setText(deviceError_ ? QString::fromStdString(*deviceError_) : QString());
        deviceErrorLabel_->setVisible(deviceError_.has_value());
    }
    if (signOut_) {
        signOut_->setEnabled(!leaving_);
        if (signOutText_)
            signOutText_->setText(leaving_ ? QStringLiteral("Signing out\u2026") : QStringLiteral("Sign out"));
    }
}

void AccountPane::signOutDevice(const Device& device) {
    if (signingOut_) return;
    signingOut_ = device.id;
    deviceError_.reset();
    // Changes captions only, so the clicked button stays in place while its handler runs.
    present();
    QPointer<AccountPane> self(this);
    runAccountTask(
        [api = host_.api(), id = device.id] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            api->signOutDevice(id);
        },
        [self, id = device.id](std::exception_ptr error) {
            if (!self) return;
            // A device the service does not know is already signed out.
            if (!error || refusedWith404(error))
                std::erase_if(self->devices_, [&](const Device& each) { return each.id == id; });
            else
                self->deviceError_ = describeFailure(error);
            // Cleared before the rebuild, because the new buttons take their caption and enabled
            // state from it.
            self->signingOut_.reset();
            self->buildLists();
        });
}

void AccountPane::signOutThisComputer() {
    if (leaving_) return;
    leaving_ = true;
    present();
    QPointer<AccountPane> self(this);
    AccountPaneHost* host = &host_;
    runAccountTask(
        [api = host_.api()] {
            if (api) api->signOut();
        },
        [self, host](std::exception_ptr) {
            // Runs whether or not the sign-out failed and even if the pane is gone, so the host
            // must outlive the task. If the account is gone, follow() rebuilds the page. The pane
            // is tested afterwards, which also covers its destruction during the refresh.
            host->refresh();
            if (!self) return;
            // Makes the button usable again if the account is still signed in; otherwise signOut_
            // is null and present() skips it.
            self->leaving_ = false;
            self->present();
        });
}

void AccountPane::presentDelete() {
    if (dialog_) return;
    deleting_ = true;
    auto* dialog = new QDialog(window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Delete account"));
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    QPointer<QDialog> guard(dialog);
    // The sheet may call back after the dialog has been destroyed, hence the guard.
    auto* sheet = new DeleteAccountSheet(host_, [guard] {
        if (guard) guard->close();
    });
    layout->addWidget(sheet);
    dialog_ = dialog;
    sheet_ = sheet;
    QPointer<AccountPane> self(this);
    connect(dialog, &QDialog::finished, this, [self] {
        if (self) self->deleting_ = false;
    });
    // Covers a dialog destroyed without finishing, for example together with its parent window.
    // Running both handlers does no harm.
    connect(dialog, &QObject::destroyed, this, [self] {
        if (self) self->deleting_ = false;
    });
    // Returns at once instead of waiting for the dialog, so deleting_ is reset by the signals
    // above.
    dialog->open();
}

}  // namespace tarnu
