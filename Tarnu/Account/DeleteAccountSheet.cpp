/*
 * Shows what deleting the account costs and runs the deletion. The teams are loaded as the sheet
 * opens, and the delete button stays disabled until they are in and the confirmation word matches.
 * present() redraws the list, the error and the buttons from the teams, the working flag and the
 * error, so a change to any of these is followed by a call to it. deleteAccount() checks the
 * conditions again, hands the request to a task and returns through finish(), which calls the
 * owner's callback or shows the failure and allows another try.
 */
#include "Tarnu/Account/DeleteAccountSheet.h"

#include <unicode/listformatter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <memory>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AccountWidgets.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"

namespace tarnu {

namespace {

// The sheet's own background, the panel fill of the light or dark look.
class SheetBackground : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    // The colour is resolved at each paint instead of being stored, so a repaint after a change of
    // look uses the new fill.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::canvas.resolve(this));
    }
};

}  // namespace

std::string joinedWithAnd(const std::vector<std::string>& names) {
    // Must start as a success value: ICU functions do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::ListFormatter> formatter(
        icu::ListFormatter::createInstance(icu::Locale::getDefault(), ULISTFMT_TYPE_AND, ULISTFMT_WIDTH_WIDE, status));
    std::vector<icu::UnicodeString> items;
    for (const auto& name : names) items.push_back(icu::UnicodeString::fromUTF8(name));
    icu::UnicodeString joined;
    if (formatter && U_SUCCESS(status))
        formatter->format(items.data(), static_cast<int32_t>(items.size()), joined, status);
    // Covers both a formatter that could not be made and a format call that failed. The text is
    // emptied first because format() appends, so a partial result could otherwise remain in front
    // of the plain list.
    if (!formatter || U_FAILURE(status)) {
        // Without the locale's data: plain commas.
        joined.remove();
        // The first item gets no separator, so three names give "A, B, C" and one name stands
        // alone. No names give an empty string.
        for (std::size_t i = 0; i < items.size(); ++i)
            joined.append(i ? icu::UnicodeString(", ") : "").append(items[i]);
    }
    std::string text;
    joined.toUTF8String(text);
    return text;
}

DeleteAccountSheet::DeleteAccountSheet(AccountPaneHost& host, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), host_(host), onDone_(std::move(onDone)) {
    setObjectName("deleteAccountSheet");
    setFixedWidth(440);
    auto* background = new SheetBackground(this);
    background->lower();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(background);
    auto* column = new QVBoxLayout(background);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    column->addWidget(
        makeText(QStringLiteral("Delete your account?"), 24, QFont::Normal, Palette::ink, FontDesign::serif, -0.3));
    column->addWidget(
        new PlainLabel(QStringLiteral("This can't be undone. Straight away:"), 13, Palette::inkSecondary));
    list_ = new QVBoxLayout;
    list_->setSpacing(6);
    column->addLayout(list_);

    auto* field = new Field(QString::fromStdString("Type " + confirmWord() + " to confirm"));
    field_ = field->edit();
    field_->setObjectName("deleteConfirm");
    // Each keystroke goes through present(), since the delete button depends on whether the text
    // matches at that moment.
    connect(field_, &QLineEdit::textChanged, this, [this] { present(); });
    // Return does not pass through the button, so a disabled button would not stop it. The check
    // at the top of deleteAccount() does.
    connect(field_, &QLineEdit::returnPressed, this, [this] { deleteAccount(); });
    column->addWidget(field);

    errorLabel_ = new PlainLabel({}, 12, Palette::danger);
    errorLabel_->setObjectName("deleteError");
    column->addWidget(errorLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new TileButton(QStringLiteral("Cancel"), true);
    cancel_->setObjectName("deleteCancel");
    cancel_->setShortcut(QKeySequence(Qt::Key_Escape));
    // present() never disables Cancel, so it can be pressed during a deletion. It only calls the
    // owner's callback; the running task is not stopped.
    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        if (onDone_) onDone_();
    });
    buttons->addWidget(cancel_);
    busy_ = new BusyLabel(DangerButton::label(QStringLiteral("Delete account")), false, ControlSize::small);
    delete_ = new DangerButton(busy_);
    delete_->setObjectName("deleteAccount");
    delete_->setAccessibleName(QStringLiteral("Delete account"));
    connect(delete_, &QAbstractButton::clicked, this, [this] { deleteAccount(); });
    buttons->addWidget(delete_);
    column->addLayout(buttons);

    // Needs the list, field, error label and buttons made above. Drawing before the load means the
    // sheet opens with the "Checking your teams…" row instead of a gap.
    present();
    loadTeams();
}

// Read from the host at each call, so the button's state and the check before deletion both
// compare with the account as it is then.
std::string DeleteAccountSheet::confirmWord() const {
    const auto& account = host_.account();
    if (account && account->email) return *account->email;
    return "delete";
}

std::vector<DeleteAccountSheet::Consequence> DeleteAccountSheet::consequences() const {
    std::vector<Consequence> rows{
        {QStringLiteral("Every file in your drives is deleted, on every computer."), false},
        {QStringLiteral("Your vault, share links and sign-ins are deleted."), false},
    };
    // An unset list is not an empty one: unset gives the checking row and ends here, while an
    // empty list simply adds no team rows.
    if (!teams_) {
        rows.push_back({QStringLiteral("Checking your teams\u2026"), false});
        return rows;
    }
    std::vector<std::string> joined;
    for (const auto& team : *teams_) {
        if (team.role != TeamWorkspace::Role::owner) {
            joined.push_back(team.name);
            continue;
        }
        // With 1 member the row is plain; with 5 it reads "for all 5 people in it" and is strong.
        // The limit must agree with the one in deleteAccount(), or shared teams could be deleted
        // without this warning.
        if (team.members < 2)
            rows.push_back({QString::fromStdString(team.name + " and its files are deleted."), false});
        else
            rows.push_back({QString::fromStdString(team.name + " and its files are deleted for all " +
                                                   std::to_string(team.members) + " people in it."),
                            true});
    }
    if (!joined.empty())
        rows.push_back(
            {QString::fromStdString("You leave " + joinedWithAnd(joined) + ". Your comments there stay."), false});
    return rows;
}

void DeleteAccountSheet::loadTeams(std::function<void()> then) {
    QPointer<DeleteAccountSheet> self(this);
    // Shared by the worker, which fills it, and the ending, which moves it into the sheet. The
    // worker thus never touches the sheet, which may be closed by then.
    auto result = std::make_shared<std::vector<TeamRow>>();
    runAccountTask(
        [api = host_.api(), result](std::stop_token stop) {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            *result = api->teams(stop);
        },
        [self, result, then = std::move(then)](std::exception_ptr error) {
            // A failed load keeps the list held before. A successful one leaves the error alone,
            // so the service's sentence set in finish() stays visible above the new rows.
            if (self) {
                if (error)
                    self->error_ = describeFailure(error);
                else
                    self->teams_ = std::move(*result);
                self->present();
            }
            // Runs even when the sheet is gone, so a callback that uses the sheet needs its own
            // guard, as the one in finish() has.
            if (then) then();
        });
}

void DeleteAccountSheet::deleteAccount() {
    // The comparison is exact: "Delete" does not match "delete". The working flag turns away a
    // second press while a request runs, and without loaded teams the flag below could not be
    // worked out.
    if (working_ || !teams_ || field_->text().toStdString() != confirmWord()) return;
    working_ = true;
    error_.reset();
    present();
    // Becomes true only if the list showed a strong row: owning a team of 3 sets it, while owning
    // a team of 1 or belonging to someone else's team of 10 does not.
    bool deleteTeams = false;
    for (const auto& team : *teams_)
        if (team.role == TeamWorkspace::Role::owner && team.members > 1) deleteTeams = true;
    // The worker may outlive the host (the application quitting mid-way), so
    // it holds only what it took by value. The ending runs on the main thread
    // while the application's event loop does, so it may use the host; it
    // reaches the sheet only while that is open.
    AccountPaneHost* host = &host_;
    QPointer<DeleteAccountSheet> self(this);
    runAccountTask(
        [api = host->api(), removeKey = host->vaultKeyRemoval(), deleteTeams] {
            if (!api) throw TarnuAPI::ServiceError::signedOut();
            api->deleteAccount(deleteTeams);
            // Comes after the service call, which throws on failure: an account that was not
            // deleted keeps its vault key on this computer.
            if (removeKey) removeKey();
        },
        [self, host](std::exception_ptr error) {
            // The host is brought up to date whether or not the sheet is still open, and before
            // finish() can call the owner's callback.
            if (!error) {
                host->refresh();
                host->forgetSetupAccount();
            }
            if (self) self->finish(error);
        });
}

void DeleteAccountSheet::finish(std::exception_ptr error) {
    if (!error) {
        if (onDone_) onDone_();
        working_ = false;
        present();
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const TarnuAPI::ServiceError& failure) {
        // The working flag stays set until the reload ends, so nothing can be sent on the old
        // list. If a team loaded with 1 member comes back with 2, its row turns strong and the
        // next press asks for shared teams to be deleted too.
        if (failure.isRefused(409, "owns_shared_teams")) {
            // The service's own sentence; the list it speaks of is loaded anew.
            error_ = failure.message();
            present();
            QPointer<DeleteAccountSheet> self(this);
            loadTeams([self] {
                if (!self) return;
                self->working_ = false;
                self->present();
            });
            return;
        }
        error_ = failure.what();
    } catch (const std::exception& failure) {
        error_ = failure.what();
    } catch (...) {
        error_ = "Something went wrong.";
    }
    working_ = false;
    present();
}

void DeleteAccountSheet::present() {
    // takeAt() hands over the layout item, but deleting that does not delete the widget it refers
    // to, so the two are released separately.
    while (auto* item = list_->takeAt(0)) {
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const auto& row : consequences()) {
        auto* line = new QWidget;
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* bullet = new PlainLabel(QStringLiteral("\u2022"), 13, Palette::inkTertiary);
        bullet->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        layout->addWidget(bullet, 0, Qt::AlignTop);
        // Team names are the service's: plain text.
        auto* text = new PlainLabel(row.text, 13, row.strong ? Palette::danger : Palette::inkSecondary);
        text->setObjectName(row.strong ? "strongConsequence" : "consequence");
        layout->addWidget(text, 1);
        list_->addWidget(line);
    }
    errorLabel_->setText(error_ ? QString::fromStdString(*error_) : QString());
    errorLabel_->setVisible(error_.has_value());
    busy_->setBusy(working_);
    // The same three conditions as at the top of deleteAccount(); keep them in step, or an enabled
    // button could do nothing.
    delete_->setEnabled(!working_ && teams_ && field_->text().toStdString() == confirmWord());
}

}  // namespace tarnu
