/*
 * Takes a person through vault setup in onboarding: making a new vault, unlocking the account's
 * with its passphrase, or restoring it with the recovery key. EncryptionForm holds what was typed,
 * the mode and the host's answers, and works out the texts and buttons from them; EncryptionStep
 * owns the form and shows it. Edits go from the widgets to the form's setters, which emit changed,
 * and the step answers with rebuild. A check of the account comes first and picks the mode, unless
 * this computer's vault is already unlocked. Submitting then asks the host, whose answer ends in
 * onCreated_, onRestored_ or fail(). Answers may come late, so they hold the form by QPointer, and
 * checks carry a generation number as well.
 */
#include "Tarnu/Onboarding/Window/EncryptionStep.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/Window/OnboardingSteps.h"
#include "Tarnu/Onboarding/Window/StepMotion.h"
#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCrypto/Primitives.h"

namespace tarnu {

namespace {

using Mode = EncryptionForm::Mode;

// Overwrites a secret's bytes before its buffer is given back.
void forget(std::string& secret) {
    // The wipe covers size() bytes, so it has to come before clear(), which sets the size to zero.
    if (!secret.empty()) wipe(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
    secret.clear();
}

// The old secret is wiped before the assignment, which may free or reuse the buffer it lies in;
// afterwards there would be nothing left to reach.
void replaceSecret(std::string& held, std::string text) {
    forget(held);
    held = std::move(text);
    forget(text);
}

}  // namespace

// The host is kept by reference and must outlive the form. Either callback may be empty, as each
// is tested before it is called. Nothing is fetched until checkAccount().
EncryptionForm::EncryptionForm(OnboardingHost& host, bool joining, std::function<void(std::string)> onCreated,
                               std::function<void()> onRestored, QObject* parent)
    : QObject(parent),
      host_(host),
      joining_(joining),
      onCreated_(std::move(onCreated)),
      onRestored_(std::move(onRestored)) {}

EncryptionForm::~EncryptionForm() {
    forget(passphrase_);
    forget(confirm_);
    forget(recovery_);
}

// Edited text is no longer the passphrase the vault refused, so the mark goes and a later
// setMode() keeps what was typed.
void EncryptionForm::setPassphrase(std::string text) {
    replaceSecret(passphrase_, std::move(text));
    passphraseRefused_ = false;
    emit changed();
}

void EncryptionForm::setConfirm(std::string text) {
    replaceSecret(confirm_, std::move(text));
    emit changed();
}

void EncryptionForm::setRecovery(std::string text) {
    replaceSecret(recovery_, std::move(text));
    emit changed();
}

void EncryptionForm::setReplaceConfirmed(bool on) {
    if (on == replaceConfirmed_) return;
    replaceConfirmed_ = on;
    emit changed();
}

void EncryptionForm::checkAccount() { runCheck({}); }

// Checks again only if the signed-in id differs from the one last checked. Staying signed out
// compares nullopt with nullopt and starts nothing.
void EncryptionForm::followAccount() {
    const auto& account = host_.account();
    const std::optional<std::string> user = account ? std::optional<std::string>(account->id) : std::nullopt;
    if (user != checkedUser_) runCheck({});
}

// Starts a check and makes all earlier ones stale by raising the generation: if check 1 is still
// out when check 2 starts, the answer to 1 is dropped. The id is noted at the start, not at the
// answer, so followAccount() doesn't start a second check for the same person meanwhile.
void EncryptionForm::runCheck(std::function<void()> then) {
    const int generation = ++checkGeneration_;
    const auto& person = host_.account();
    checkedUser_ = person ? std::optional<std::string>(person->id) : std::nullopt;
    // Signed out there is no record to fetch: the old one is dropped, the mode stays, and `then`
    // runs at once.
    if (!host_.account()) {
        account_.reset();
        checking_ = false;
        if (then) then();
        emit changed();
        return;
    }
    // Set before the host is asked, so that an answer given at once isn't overwritten by it. Until
    // it is cleared, primaryEnabled() refuses and the step shows its spinner.
    checking_ = true;
    emit changed();
    // The form may be gone when the answer comes. `then` can hold a bare pointer to the form, as
    // fail()'s do, so it is run only through the guarded `self`.
    host_.fetchAccountVault(
        [self = QPointer<EncryptionForm>(this), generation, then = std::move(then)](VaultAnswer answer) {
            if (self) self->finishCheck(answer, generation, then);
        });
}

void EncryptionForm::finishCheck(const VaultAnswer& answer, int generation, std::function<void()> then) {
    // A check started since (the signed-in person changed) decides instead.
    if (generation != checkGeneration_) return;
    // A failed read says nothing about the record, so the last known one and the mode are kept.
    if (answer.error) {
        error_ = answer.error;
    } else {
        account_ = answer.record;
        // A record on the account leads to unlock, none to create. With the vault already unlocked
        // here the mode is left alone. error_ isn't cleared by a good read, so the message from
        // fail() still shows after the check it starts.
        if (host_.vaultState() != OnboardingVault::unlocked) mode_ = account_ ? Mode::unlock : Mode::create;
    }
    // Both this and `then` come before the signal, so one rebuild shows the finished state.
    checking_ = false;
    if (then) then();
    emit changed();
}

void EncryptionForm::setMode(Mode mode) {
    // A passphrase the vault just refused is no new vault's: carried into
    // the next mode's field, it would seal the new vault with what the
    // person mistyped. What was typed and not yet tried stays.
    if (passphraseRefused_ && mode != Mode::unlock) forget(passphrase_);
    // Has to follow the test above, which reads it. The tick and the confirmation below belong to
    // the mode being left, so they are asked for anew; the recovery key stays.
    passphraseRefused_ = false;
    mode_ = mode;
    error_.reset();
    replaceConfirmed_ = false;
    forget(confirm_);
    emit changed();
}

// The length rule and the confirmation hold for a passphrase being chosen, in create and restore.
// Unlock takes any non-empty one, as the vault itself decides whether it fits. Creating over an
// account's record also needs the tick.
bool EncryptionForm::canSubmit() const {
    const bool longEnough = characterCount(passphrase_) >= minimumLength;
    switch (mode_) {
        case Mode::create:
            return longEnough && confirm_ == passphrase_ && (!account_ || replaceConfirmed_);
        case Mode::unlock:
            return !passphrase_.empty();
        case Mode::restore:
            return longEnough && confirm_ == passphrase_ && !recovery_.empty();
    }
    return false;
}

// Adds the passing states to canSubmit(). A drive with encrypted files blocks creating even if the
// box was ticked, because a new vault couldn't open those files.
bool EncryptionForm::primaryEnabled() const {
    if (!canSubmit() || working_ || checking_) return false;
    return !(mode_ == Mode::create && host_.driveHoldsEncryptedFiles());
}

void EncryptionForm::submit() {
    // Return in a field comes here without passing the button, so the conditions are tested here
    // too. They also stop a second request while one is under way.
    if (!primaryEnabled()) return;
    passphraseRefused_ = false;
    working_ = true;
    error_.reset();
    emit changed();
    // Kept for the answer: a check finishing in between can change mode_, and the answer must be
    // handled as what was asked.
    const Mode mode = mode_;
    auto done = [self = QPointer<EncryptionForm>(this), mode](VaultAnswer answer) {
        // With the form gone nobody can be shown the new recovery key, so it is wiped instead of
        // being left in the answer.
        if (!self) {
            forget(answer.recoveryKey);
            return;
        }
        if (answer.error) return self->fail(answer);
        self->working_ = false;
        emit self->changed();
        // Only creating yields a recovery key to show; unlock and restore both end in onRestored_.
        if (mode == Mode::create) {
            std::string key = std::move(answer.recoveryKey);
            forget(answer.recoveryKey);
            if (self->onCreated_) self->onCreated_(std::move(key));
            forget(key);
        } else if (self->onRestored_) {
            self->onRestored_();
        }
    };
    switch (mode) {
        case Mode::create:
            return host_.createVault(passphrase_, account_, std::move(done));
        case Mode::unlock:
            return host_.unlockVault(passphrase_, std::move(done));
        case Mode::restore:
            // As typed: the key's reader tolerates case, spaces, dashes and the prefix.
            return host_.restoreVault(recovery_, passphrase_, std::move(done));
    }
}

// Shows the error and, if the account's record turned out different from what the form knew, reads
// it again. In those cases working_ stays true until the check is back, so the button can't send a
// request based on the old record.
void EncryptionForm::fail(const VaultAnswer& answer) {
    error_ = answer.error;
    // Lets setMode() wipe this passphrase if the person goes on to another mode; typing in the
    // field takes the mark away.
    if (mode_ == Mode::unlock) passphraseRefused_ = true;
    emit changed();
    if (answer.conflict) {
        // Another computer changed the record: read it again, and ask anew
        // before replacing what is there now.
        runCheck([this] {
            replaceConfirmed_ = false;
            working_ = false;
        });
    } else if (answer.accountHasVault) {
        runCheck([this] { working_ = false; });
    } else {
        working_ = false;
        emit changed();
    }
}

// Not offered during a check, since account_ may then be out of date. With no record on the
// account, an unlocked local vault can be kept whatever its key.
bool EncryptionForm::offersKeep() const {
    if (host_.vaultState() != OnboardingVault::unlocked || checking_) return false;
    // Keeping another key than the account's would leave files saved here
    // unreadable on every other computer of the person.
    return !account_ || account_->keyID == host_.localVaultKeyID();
}

void EncryptionForm::press(Secondary action) {
    switch (action) {
        case Secondary::keep:
            // The vault's state is read from the host each time, so the offer is tested again at
            // the press. Keeping asks nothing of the host and ends the step as a restore does.
            if (offersKeep() && onRestored_) onRestored_();
            return;
        case Secondary::usePassphrase:
            return setMode(Mode::unlock);
        case Secondary::haveRecoveryKey:
        case Secondary::forgot:
            return setMode(Mode::restore);
        case Secondary::createNew:
        case Secondary::createInstead:
            return setMode(Mode::create);
    }
}

OnboardingTexts::Headline EncryptionForm::headline() const {
    // The check may still change the mode, so no headline is shown that could be swapped a moment
    // later.
    if (checking_) return {" ", " "};
    switch (mode_) {
        case Mode::create:
            return {"Your key stays here", "Only you can read your files."};
        case Mode::unlock:
            return {"Welcome back", "Unlock with your passphrase."};
        case Mode::restore:
            return {"Welcome back", "Restore with your recovery key."};
    }
    return {};
}

// The first match wins, and the order matters: with encrypted files in the drive and a record on
// the account, the result is driveInUse and no box, since ticking it wouldn't enable the button.
EncryptionForm::Notice EncryptionForm::notice() const {
    if (mode_ != Mode::create) return Notice::none;
    if (host_.driveHoldsEncryptedFiles()) return Notice::driveInUse;
    if (account_) return Notice::replaceBox;
    if (host_.vaultState() != OnboardingVault::none) return Notice::localVault;
    return Notice::none;
}

std::string EncryptionForm::noticeText() const {
    switch (notice()) {
        case Notice::none:
            return {};
        case Notice::driveInUse:
            return "Your drive already has files locked with a vault. Restore it with your recovery key; a new vault "
                   "couldn't open them.";
        case Notice::replaceBox:
            // account_ has a value here, because notice() gives replaceBox only then. With
            // updatedBy "Desk" the text starts "Your account already has a vault, from Desk.";
            // without it the name part is left out.
            return "Your account already has a vault" +
                   (account_->updatedBy ? ", from " + *account_->updatedBy : std::string()) +
                   ". A new one replaces it on every computer, and files already in your drive can't be opened "
                   "anymore.";
        case Notice::localVault:
            return host_.vaultState() == OnboardingVault::unlocked
                       ? "This computer already has a vault. Keep it, or create a new one to replace it."
                       : "This computer already has a vault. Creating a new one replaces it.";
    }
    return {};
}

std::optional<std::string> EncryptionForm::note() const {
    // An error, or the warning about replacing the account's vault, takes the place of this calmer
    // text.
    if (error_ || (mode_ == Mode::create && account_)) return std::nullopt;
    switch (mode_) {
        case Mode::create:
            return std::string("Encrypted on this computer before upload (AES-256-GCM).") +
                   (joining_ ? " Your team's key reaches you through it." : "") +
                   " We can't reset your passphrase, so you'll get a recovery key next.";
        case Mode::unlock:
            return "The passphrase you made on your other computer. It opens your vault here; it never leaves this "
                   "computer.";
        case Mode::restore:
            return "Your new passphrase works on all your computers from now on.";
    }
    return std::nullopt;
}

// Names the first thing still missing, in the order the fields stand on the screen. It mirrors
// canSubmit(), so a new condition there needs its sentence here, or the button is grey without a
// reason.
std::optional<std::string> EncryptionForm::waitingFor() const {
    if (primaryEnabled() || working_ || checking_) return std::nullopt;
    // The notice already explains this one, and nothing typed would help.
    if (mode_ == Mode::create && host_.driveHoldsEncryptedFiles()) return std::nullopt;
    // Getting here in unlock mode means canSubmit() was false, which for unlock is an empty
    // passphrase and nothing else.
    if (mode_ == Mode::unlock) return "Type your passphrase to unlock.";
    if (mode_ == Mode::restore && recovery_.empty()) return "Type your recovery key.";
    const std::string which = mode_ == Mode::restore ? "new passphrase" : "passphrase";
    if (characterCount(passphrase_) < minimumLength)
        return "Choose a " + which + " of at least " + std::to_string(minimumLength) + " characters.";
    // Tested before the comparison, since an empty confirmation also differs from the passphrase
    // and would be called a mismatch before the person had typed it.
    if (confirm_.empty()) return "Type the " + which + " again to confirm it.";
    if (confirm_ != passphrase_) return "The two passphrases don't match.";
    if (mode_ == Mode::create && account_ && !replaceConfirmed_) return "Tick the box above to replace that vault.";
    return std::nullopt;
}

std::string EncryptionForm::passphraseLabel() const {
    switch (mode_) {
        case Mode::create:
            // The number is written out here, while canSubmit() and waitingFor() go by
            // minimumLength; the two have to agree.
            return "Passphrase (8+ characters)";
        case Mode::unlock:
            return "Passphrase";
        case Mode::restore:
            return "New passphrase";
    }
    return {};
}

// What is offered turns on account_: a record can be opened with its passphrase, so that way is
// shown; without one, create offers the recovery key and restore offers a new vault.
std::vector<EncryptionForm::SecondaryButton> EncryptionForm::secondaryButtons() const {
    switch (mode_) {
        case Mode::create: {
            std::vector<SecondaryButton> row;
            if (offersKeep()) row.push_back({"Keep this vault", Secondary::keep});
            if (account_)
                row.push_back({"Use my passphrase", Secondary::usePassphrase});
            else
                row.push_back({"I have a recovery key", Secondary::haveRecoveryKey});
            return row;
        }
        case Mode::unlock:
            return {{"Forgot your passphrase?", Secondary::forgot}, {"Create a new vault", Secondary::createNew}};
        case Mode::restore:
            if (account_) return {{"Use my passphrase", Secondary::usePassphrase}};
            return {{"Create a new vault instead", Secondary::createInstead}};
    }
    return {};
}

std::string EncryptionForm::primaryTitle() const {
    if (working_) return "Working…";
    switch (mode_) {
        case Mode::create:
            return account_ ? "Replace vault" : "Create vault";
        case Mode::unlock:
            return "Unlock";
        case Mode::restore:
            return "Restore";
    }
    return {};
}

// ---- The screen ---------------------------------------------------------------------

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The replace box's tick: a small rounded square, ticked or not, and its
// sentence.
class TickBox : public DesignButton {
  public:
    explicit TickBox(const QString& text) : DesignButton(makeLabel(text)) {
        // The sentence starts right of the square: a label over it would
        // paint its text where the square is.
        row()->setContentsMargins(20, 0, 0, 0);
        // Makes a click toggle the box and send toggled, which the step passes to the form.
        setCheckable(true);
        setObjectName("replaceConfirmed");
        setAccessibleName(text);
    }

  protected:
    // Draws the square alone; the sentence is a child label that paints itself.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The half pixels let the 1-wide outline fill whole pixels. At a height of 20 the top is
        // (20 - 14) / 2 + 0.5 = 3.5 and the bottom 16.5; with its outline the square ends at x =
        // 14, which leaves 6 before the text at 20.
        const QRectF box(0.5, (height() - 14) / 2.0 + 0.5, 13, 13);
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Palette::accent.resolve(this));
            painter.drawRoundedRect(box, 3.5, 3.5);
            Symbol::paint(painter, "checkmark", 9, true, QColor(Qt::white), box);
        } else {
            // An outline that stands out from the step's background in both
            // looks, as a control to tick must.
            painter.setPen(QPen(Palette::inkTertiary.resolve(this), 1));
            painter.setBrush(Palette::fieldFill.resolve(this));
            painter.drawRoundedRect(box, 3.5, 3.5);
        }
    }

  private:
    static QWidget* makeLabel(const QString& text) { return makeText(text, 12, QFont::Normal, Palette::ink); }
};

// The frame and its line edit share one object name, so a lookup by name must also give the type.
Field* secretField(const char* name) {
    auto* field = new Field;
    field->setObjectName(name);
    field->edit()->setObjectName(name);
    field->edit()->setEchoMode(QLineEdit::Password);
    // No spelling help, history or suggestions for a secret.
    field->edit()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    field->setFixedWidth(400);
    return field;
}

// The fields hold their own copy of what was typed: clear them as the step
// goes, so it does not linger in the widgets.
void clearField(Field* field) {
    if (field) field->edit()->clear();
}

}  // namespace

EncryptionStep::EncryptionStep(OnboardingHost& host, bool joining, std::function<void(std::string)> onCreated,
                               std::function<void()> onRestored, QWidget* parent)
    : QWidget(parent) {
    setObjectName("encryptionStep");
    // A child of the step, so it goes with it. It must exist before the connections below, which
    // use it as sender or context.
    form_ = new EncryptionForm(host, joining, std::move(onCreated), std::move(onRestored), this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(28);
    layout->addStretch(1);
    headlineSlot_ = new QWidget;
    new QVBoxLayout(headlineSlot_);
    headlineSlot_->layout()->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(headlineSlot_, 0, Qt::AlignHCenter);

    auto* form = new QWidget;
    form->setFixedWidth(400);
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(10);
    // While the account is checked: a small spinner in a frame 80 high.
    busy_ = new QWidget;
    busy_->setObjectName("checking");
    busy_->setAccessibleName(QStringLiteral("Checking your account"));
    busy_->setFixedHeight(80);
    auto* busyRow = new QHBoxLayout(busy_);
    busyRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new ArcSpinner(16);
    spinner->setObjectName("checkingSpinner");
    setForeground(spinner, Palette::inkSecondary);
    busyRow->addWidget(spinner, 0, Qt::AlignCenter);
    formColumn->addWidget(busy_);

    fields_ = new QWidget;
    auto* fieldsColumn = new QVBoxLayout(fields_);
    fieldsColumn->setContentsMargins(0, 0, 0, 0);
    fieldsColumn->setSpacing(10);
    noticeSlot_ = new QWidget;
    auto* noticeColumn = new QVBoxLayout(noticeSlot_);
    noticeColumn->setContentsMargins(0, 0, 0, 0);
    noticeColumn->setSpacing(8);
    // Starts empty: rebuild() finds this text and the other three by type and object name, and
    // uses the result untested, so the names must stay the same in both places.
    auto* noticeText = new CentredNote({}, 12, Palette::warn, 400);
    noticeText->setObjectName("notice");
    noticeText->setAlignment(Qt::AlignLeft);
    noticeColumn->addWidget(noticeText);
    replaceBox_ = new TickBox(QStringLiteral("Replace it. My current files become unreadable."));
    noticeColumn->addWidget(replaceBox_, 0, Qt::AlignLeft);
    fieldsColumn->addWidget(noticeSlot_);

    recovery_ = secretField("recovery");
    recovery_->edit()->setPlaceholderText(QString::fromUtf8("Recovery key (TARNU-…)"));
    QFont mono = designFont(13, QFont::Normal, FontDesign::monospaced);
    recovery_->edit()->setFont(mono);
    fieldsColumn->addWidget(recovery_);
    passphrase_ = secretField("passphrase");
    fieldsColumn->addWidget(passphrase_);
    confirm_ = secretField("confirm");
    confirm_->edit()->setPlaceholderText(QStringLiteral("Confirm passphrase"));
    fieldsColumn->addWidget(confirm_);

    noteSlot_ = new QWidget;
    auto* noteRow = new QHBoxLayout(noteSlot_);
    noteRow->setContentsMargins(0, 4, 0, 0);
    noteRow->setSpacing(10);
    auto* shield = new Symbol("shield", 12, true, Palette::inkSecondary);
    noteRow->addWidget(shield, 0, Qt::AlignTop);
    auto* noteText = new CentredNote({}, 12, Palette::inkSecondary, 370);
    noteText->setObjectName("note");
    noteText->setAlignment(Qt::AlignLeft);
    noteRow->addWidget(noteText, 1);
    fieldsColumn->addWidget(noteSlot_);
    auto* waitingText = new CentredNote({}, 12, Palette::inkSecondary, 400);
    waitingText->setObjectName("waitingFor");
    waitingText->setAlignment(Qt::AlignLeft);
    fieldsColumn->addWidget(waitingText);
    auto* errorText = new CentredNote({}, 12, Palette::warn, 400);
    errorText->setObjectName("error");
    errorText->setAlignment(Qt::AlignLeft);
    fieldsColumn->addWidget(errorText);
    formColumn->addWidget(fields_);
    layout->addWidget(form, 0, Qt::AlignHCenter);

    buttons_ = new QWidget;
    auto* buttonRow = new QHBoxLayout(buttons_);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(16);
    layout->addWidget(buttons_, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    // textEdited is sent for the person's typing only, not for clear() or setText(). rebuild() can
    // therefore empty a field without the form hearing of it as an edit.
    connect(passphrase_->edit(), &QLineEdit::textEdited, form_,
            [this](const QString& text) { form_->setPassphrase(text.toStdString()); });
    connect(confirm_->edit(), &QLineEdit::textEdited, form_,
            [this](const QString& text) { form_->setConfirm(text.toStdString()); });
    connect(recovery_->edit(), &QLineEdit::textEdited, form_,
            [this](const QString& text) { form_->setRecovery(text.toStdString()); });
    connect(passphrase_->edit(), &QLineEdit::returnPressed, this, [this] { returnPressed(false); });
    connect(confirm_->edit(), &QLineEdit::returnPressed, this, [this] { returnPressed(true); });
    connect(replaceBox_, &QAbstractButton::toggled, form_, [this](bool on) { form_->setReplaceConfirmed(on); });
    connect(form_, &EncryptionForm::changed, this, [this] { rebuild(); });

    // Nothing has emitted changed yet, so the first filling is done by hand. The check comes last,
    // once the connection is there to show its progress.
    rebuild();
    form_->checkAccount();
}

// The child widgets are still alive in this body, as QWidget deletes them afterwards. The form
// wipes its own strings in its destructor.
EncryptionStep::~EncryptionStep() {
    clearField(passphrase_);
    clearField(confirm_);
    clearField(recovery_);
}

// Unlock shows no confirmation, so the passphrase is its last field; in create and restore it is
// the confirmation. Return in the passphrase field while creating thus does nothing.
void EncryptionStep::returnPressed(bool inConfirm) {
    // Return submits from the last field of the mode, under the button's own conditions.
    const bool last = form_->mode() == EncryptionForm::Mode::unlock ? !inConfirm : inConfirm;
    if (last) form_->submit();
}

void EncryptionStep::showModeChange() {
    for (QWidget* part : {fields_, buttons_}) StepMotion::appear(part, StepMotion::modeChange());
}

// Brings the whole screen in line with the form. It runs on every changed, so on each key typed
// too, and must neither disturb the field being typed in nor report back to the form.
void EncryptionStep::rebuild() {
    const EncryptionForm& form = *form_;
    // The headline.
    if (shownHeadline_ != form.headline()) {
        // Remade only when the words differ, not at each key.
        shownHeadline_ = form.headline();
        clearLayout(headlineSlot_->layout());
        headlineSlot_->layout()->addWidget(stepHeadline(form.headline(), 42));
    }

    busy_->setVisible(form.checking());
    fields_->setVisible(!form.checking());
    if (!form.checking() && !focused_) {
        // Once the check is back, typing goes to the passphrase.
        focused_ = true;
        QTimer::singleShot(0, passphrase_->edit(), [edit = passphrase_->edit()] { edit->setFocus(); });
    }

    const auto notice = form.notice();
    noticeSlot_->setVisible(notice != EncryptionForm::Notice::none);
    noticeSlot_->findChild<CentredNote*>("notice")->setText(q(form.noticeText()));
    replaceBox_->setVisible(notice == EncryptionForm::Notice::replaceBox);
    {
        // The tick is copied from the form here; without the blocker it would be sent back as if
        // the person had made it.
        const QSignalBlocker quiet(replaceBox_);
        replaceBox_->setChecked(form.replaceConfirmed());
    }

    recovery_->setVisible(form.showsRecovery());
    confirm_->setVisible(form.showsConfirm());
    passphrase_->edit()->setPlaceholderText(q(form.passphraseLabel()));
    // setMode empties the confirm field, and a refused passphrase's; the
    // widgets follow.
    if (form.confirm().empty() && !confirm_->edit()->text().isEmpty()) confirm_->edit()->clear();
    // Text goes from a field to the form, never back: the form can only empty a field. Writing the
    // text back at each key would move the cursor.
    if (form.passphrase().empty() && !passphrase_->edit()->text().isEmpty()) passphrase_->edit()->clear();

    const auto note = form.note();
    noteSlot_->setVisible(note.has_value());
    if (note) noteSlot_->findChild<CentredNote*>("note")->setText(q(*note));
    // Why the button is grey, unless the error says what went wrong instead.
    const auto waiting = form.error() ? std::nullopt : form.waitingFor();
    auto* waitingText = fields_->findChild<CentredNote*>("waitingFor");
    waitingText->setVisible(waiting.has_value());
    waitingText->setText(waiting ? q(*waiting) : QString());
    auto* errorText = fields_->findChild<CentredNote*>("error");
    errorText->setVisible(form.error().has_value());
    errorText->setText(form.error() ? q(*form.error()) : QString());

    auto* row = buttons_->layout();
    clearLayout(row);
    // These pointers are to the buttons just taken out of the row, so they go before the new ones
    // are added.
    secondary_.clear();
    for (const auto& button : form.secondaryButtons()) {
        auto* control = new QuietButton(q(button.title));
        control->setObjectName("secondary");
        control->setAccessibleName(q(button.title));
        connect(control, &QAbstractButton::clicked, form_, [this, action = button.action] {
            // Keep leaves the mode as it was and gets no motion. When the mode does change,
            // press() has already run rebuild() through changed, so the motion starts on the new
            // mode's content.
            const auto before = form_->mode();
            form_->press(action);
            if (form_->mode() != before) showModeChange();
        });
        row->addWidget(control);
        secondary_.push_back(control);
    }
    primary_ = new PillButton(q(form.primaryTitle()), {QStringLiteral("↵")});
    primary_->setObjectName("vaultPrimary");
    primary_->setAccessibleName(q(form.primaryTitle()));
    // Set anew at each rebuild, which is how the button turns active as soon as the last condition
    // is met.
    primary_->setEnabled(form.primaryEnabled());
    connect(primary_, &QAbstractButton::clicked, form_, [this] { form_->submit(); });
    row->addWidget(primary_);
}

}  // namespace tarnu
