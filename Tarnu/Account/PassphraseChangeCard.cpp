/*
 * Builds the card's widgets once and afterwards only shows, hides and relabels them. Clicks,
 * Return and the host's answer change `open_`, `working_`, `error_` and `outcome_`, and `update`
 * lays these and the typed texts on the widgets, so a change of any of them has to be followed by
 * an `update`. A failed change keeps the form open with its error; any other outcome closes and
 * empties it and is kept for the detail line.
 */
#include "Tarnu/Account/PassphraseChangeCard.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

constexpr const char* describe =
    "Changes it in your account and signs out your other computers. Your files stay as they are.";
constexpr const char* changed = "Changed. Your other computers are signed out and unlock with the new one.";
constexpr const char* changedHereOnly = "Changed on this computer only. Your account's copy stays as it was.";
constexpr const char* changedHereFirst =
    "Changed on this computer. Your account's copy follows when Tarnu can reach it.";

// Counts what a reader sees as characters, not UTF-16 units: an "e" followed by a combining accent
// has a `size()` of 2 but counts as 1. The finder answers -1 past the end, so empty text gives 0.
int graphemes(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

Field* secureField(const QString& placeholder) {
    auto* field = new Field(placeholder);
    field->edit()->setEchoMode(QLineEdit::Password);
    return field;
}

}  // namespace

// Whether `current` is right is left to the host; here it only has to be there. Nothing is
// trimmed, so spaces count. "abcdefg" has 7 characters and is refused, "abcdefgh" has 8 and passes
// once `confirm` is equal to it, compared exactly and with regard to case.
bool PassphraseChangeCard::canSubmit(const QString& current, const QString& replacement, const QString& confirm) {
    return !current.isEmpty() && graphemes(replacement) >= minimumLength && confirm == replacement;
}

bool PassphraseChangeCard::canSubmit() const {
    return canSubmit(current_->edit()->text(), new_->edit()->text(), confirm_->edit()->text());
}

PassphraseChangeCard::PassphraseChangeCard(EncryptionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeText(QStringLiteral("Passphrase"), 14, QFont::Medium, Palette::ink));
    // Two labels, grey and green, share one place in the column; `update` shows exactly one of
    // them.
    detail_ = new WrappedText(QString::fromUtf8(describe), 12, Palette::inkSecondary);
    confirmation_ = new WrappedText(QString::fromUtf8(changed), 12, Palette::good);
    texts->addWidget(detail_);
    texts->addWidget(confirmation_);
    header->addLayout(texts, 1);
    openButton_ = new TileButton(QStringLiteral("Change…"), true);
    header->addWidget(openButton_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // An upload refused after the local change stays in sight, closed or open.
    errorText_ = new WrappedText({}, 12, Palette::warn);
    column->addWidget(errorText_);

    form_ = new QWidget;
    auto* formColumn = new QVBoxLayout(form_);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(10);
    current_ = secureField(QStringLiteral("Current passphrase"));
    new_ = secureField(QStringLiteral("New passphrase (8+ characters)"));
    confirm_ = secureField(QStringLiteral("Confirm new passphrase"));
    formColumn->addWidget(current_);
    formColumn->addWidget(new_);
    formColumn->addWidget(confirm_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch();
    cancelButton_ = new QuietButton(QStringLiteral("Cancel"));
    changeTitle_ = new Text(QStringLiteral("Change"));
    changeButton_ = new PillButton(changeTitle_, PillButton::Options{std::nullopt, true});
    buttons->addWidget(cancelButton_);
    buttons->addWidget(changeButton_);
    formColumn->addLayout(buttons);
    column->addWidget(form_);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(groupSurface(content, 16));

    connect(openButton_, &QAbstractButton::clicked, this, [this] { openCard(); });
    connect(cancelButton_, &QAbstractButton::clicked, this, [this] { reset(); });
    connect(changeButton_, &QAbstractButton::clicked, this, [this] { submit(); });
    // Return submits only from the confirmation field.
    connect(confirm_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
    for (auto* field : {current_, new_, confirm_})
        connect(field->edit(), &QLineEdit::textChanged, this, [this] { update(); });
    // The first `update` has to wait until here: it reads the fields and sets the labels and
    // buttons, and those pointers have no value before they are assigned above.
    update();
}

// `isVisibleTo` asks about the label's own state within the card, so the answer holds even while
// the card or its window is not on screen.
QString PassphraseChangeCard::detailText() const {
    return confirmation_->isVisibleTo(this) ? confirmation_->text() : detail_->text();
}

bool PassphraseChangeCard::detailIsSuccess() const { return confirmation_->isVisibleTo(this); }

// Forgetting the last outcome brings the plain description back. The focus is set after `update`,
// once the form is shown.
void PassphraseChangeCard::openCard() {
    open_ = true;
    outcome_.reset();
    update();
    current_->setFocus();
}

// Clearing a field that holds text runs `update` through `textChanged`, so `open_` is lowered
// first. Empty fields send no signal, hence the `update` at the end. `outcome_` and `working_` are
// left alone.
void PassphraseChangeCard::reset() {
    open_ = false;
    for (auto* field : {current_, new_, confirm_}) field->edit()->clear();
    error_.reset();
    update();
}

void PassphraseChangeCard::submit() {
    // The disabled button does not cover Return in the confirmation field, which comes here
    // directly, so both conditions are tested again.
    if (!canSubmit() || working_) return;
    working_ = true;
    error_.reset();
    update();
    // The answer comes later, when the card may be gone; the guarded pointer is then null and the
    // answer is ignored.
    QPointer<PassphraseChangeCard> self(this);
    host_.changePassphrase(current_->edit()->text().toStdString(), new_->edit()->text().toStdString(),
                           [self](const EncryptionHost::Change& change) {
                               if (!self) return;
                               self->working_ = false;
                               // On failure the typed texts stay, so the person can correct one
                               // and try again.
                               if (change.outcome == EncryptionHost::Change::Outcome::failed) {
                                   self->error_ = QString::fromStdString(change.error.value_or(""));
                                   self->update();
                                   return;
                               }
                               // Closing also wipes the three passphrases from the fields. The
                               // outcome is stored after it and needs its own `update` to be seen.
                               self->reset();
                               self->outcome_ = change;
                               self->update();
                           });
}

// Hides `QWidget::update()`: a bare `update()` in this class refreshes the labels, buttons and
// form from the state.
void PassphraseChangeCard::update() {
    using Outcome = EncryptionHost::Change::Outcome;
    // No outcome is read as `failed`, which selects the plain description. A real failure never
    // gets into `outcome_`, so the two cannot be confused.
    const Outcome outcome = outcome_ ? outcome_->outcome : Outcome::failed;
    confirmation_->setVisible(outcome == Outcome::replaced);
    detail_->setVisible(outcome != Outcome::replaced);
    detail_->setText(QString::fromUtf8(outcome == Outcome::localOnly      ? changedHereOnly
                                       : outcome == Outcome::uploadFailed ? changedHereFirst
                                                                          : describe));
    // The failed attempt's error while open; the owed upload's error beside
    // the local success.
    std::optional<QString> warning;
    // The form's own error comes first. With the form closed and an upload that failed with
    // "offline", the line reads "Couldn't replace your account's copy: offline".
    if (open_ && error_)
        warning = *error_;
    else if (outcome == Outcome::uploadFailed)
        warning = QStringLiteral("Couldn't replace your account's copy: ") +
                  QString::fromStdString(outcome_->error.value_or(""));
    errorText_->setText(warning.value_or(QString()));
    errorText_->setVisible(warning.has_value());
    openButton_->setVisible(!open_);
    form_->setVisible(open_);
    changeTitle_->setText(working_ ? QStringLiteral("…") : QStringLiteral("Change"));
    changeButton_->setEnabled(canSubmit() && !working_);
}

}  // namespace tarnu
