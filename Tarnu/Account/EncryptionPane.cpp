/*
 * Shows the vault's state with the actions that fit it: unlocking while locked; the recovery key,
 * a passphrase change and locking while unlocked; the status card alone when no vault is set up.
 * rebuild() discards the whole body and makes it anew from the host's state and the members that
 * outlast it (the shown key, the error, the working flag), so a widget pointer is good only until
 * the next rebuild. submit(), hide() and lock() change those members and then rebuild, as does a
 * change of state reported by the host.
 */
#include "Tarnu/Account/EncryptionPane.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Tarnu/Account/PassphraseChangeCard.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/RecoveryKeyView.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"

namespace tarnu {

namespace {

using VaultState = EncryptionHost::VaultState;

// The fill follows the tile's size; the symbol sits on top, centred.
class Tile : public QWidget {
  public:
    Tile(const QString& symbol, double symbolSize, double side, double radius, bool medium, const AdaptiveColor& ink,
         const AdaptiveColor& fill)
        : fill_(new FilledShape(fill, FilledShape::Shape::rounded, radius, this)) {
        // The fixed size comes first, so rect() below is already the final square and the fill
        // needs placing only once. Fractions are cut off: a side of 44.7 gives 44.
        setFixedSize(static_cast<int>(side), static_cast<int>(side));
        fill_->setGeometry(rect());
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* glyph = new Symbol(symbol, symbolSize, medium, ink);
        glyph->setObjectName(symbol);
        layout->addWidget(glyph, 0, Qt::AlignCenter);
    }

  private:
    FilledShape* fill_;
};

QWidget* fact(const QString& label, const QString& value) {
    auto* tile = new QWidget;
    // Made before the labels so that it lies beneath them: sibling widgets stack in the order they
    // are created.
    auto* fill = new FilledShape(Palette::fill, FilledShape::Shape::rounded, 10, tile);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(2);
    column->addWidget(makeText(label, 11, QFont::Normal, Palette::inkTertiary));
    column->addWidget(makeText(value, 11.5, QFont::Normal, Palette::ink, FontDesign::monospaced));
    // The fill spans the tile at every width.
    fillFollowsSize(tile, fill);
    return tile;
}

// Takes over `content`: setLayout() gives it, and the widgets in it, to the inner widget. Margins
// and spacing set on it by the caller are overwritten here.
QWidget* card(QLayout* content, double spacing) {
    auto* inner = new QWidget;
    content->setContentsMargins(16, 16, 16, 16);
    content->setSpacing(static_cast<int>(spacing));
    inner->setLayout(content);
    return groupSurface(inner, 16);
}

}  // namespace

QWidget* iconTile(const QString& symbol, double symbolSize, double side, double radius, bool medium,
                  const AdaptiveColor& ink, const AdaptiveColor& fill) {
    return new Tile(symbol, symbolSize, side, radius, medium, ink, fill);
}

EncryptionPane::EncryptionPane(EncryptionHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Reported changes redraw the pane; the direct call after this fills it the first time,
    // without waiting for a change.
    host_.observeVaultState(this, [this] { rebuild(); });
    rebuild();
}

QString EncryptionPane::shieldSymbol() const { return shield_; }

// There is no field while the recovery key is shown or when no vault is set up, so both cases
// count as nothing to submit.
bool EncryptionPane::canSubmit() const { return field_ && !field_->edit()->text().isEmpty() && !working_; }

void EncryptionPane::rebuild() {
    // Read once, so that all the cards below agree on one state.
    const VaultState state = host_.vaultState();
    // The typed passphrase survives a change of state, as does a shown key.
    const QString typed = field_ ? field_->edit()->text() : QString();
    if (body_) {
        // Deletion is put off because a rebuild often starts in a signal from a widget inside this
        // body, such as the submit button's click; deleting it at once would destroy the sender
        // while its signal is still running. Hiding keeps the old body from showing beside the new
        // one.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    // Cleared before building, because each state creates only some of these widgets. canSubmit()
    // and updateButton() rely on null meaning absent and would otherwise reach into the old body.
    // The typed text had to be read before this.
    field_ = nullptr;
    submitButton_ = hideButton_ = lockButton_ = nullptr;
    keyView_ = nullptr;
    changeCard_ = nullptr;
    secondCard_ = nullptr;
    cardTitle_ = nullptr;
    errorText_ = nullptr;
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    // 1. The status card.
    {
        auto* content = new QVBoxLayout;
        auto* header = new QHBoxLayout;
        header->setSpacing(14);
        // Only the unlocked state has the ticked shield. Locked and not set up share the plain one
        // and differ in colour and chip text: a locked vault gets the warning colours and
        // "Locked", a missing one the neutral colours and "Not set up".
        shield_ = state == VaultState::unlocked ? QStringLiteral("checkmark.shield") : QStringLiteral("shield");
        const AdaptiveColor ink = state == VaultState::unlocked ? Palette::good
                                  : state == VaultState::locked ? Palette::warn
                                                                : Palette::inkSecondary;
        const AdaptiveColor fill = state == VaultState::unlocked ? Palette::goodSoft
                                   : state == VaultState::locked ? Palette::warnSoft
                                                                 : Palette::fill;
        header->addWidget(iconTile(shield_, 20, 44, 13, false, ink, fill));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(makeText(QStringLiteral("End-to-end encryption"), 15, QFont::Medium, Palette::ink));
        texts->addWidget(new WrappedText(QStringLiteral("Your passphrase and master key never leave this computer. "
                                                        "Your account keeps a locked copy only your passphrase opens."),
                                         12.5, Palette::inkSecondary));
        header->addLayout(texts, 1);
        chipText_ = state == VaultState::unlocked ? QStringLiteral("Unlocked")
                    : state == VaultState::locked ? QStringLiteral("Locked")
                                                  : QStringLiteral("Not set up");
        chip_ = new Chip(chipText_,
                         state == VaultState::unlocked ? Chip::Tone::good
                         : state == VaultState::locked ? Chip::Tone::warn
                                                       : Chip::Tone::neutral,
                         true, false);
        header->addWidget(chip_, 0, Qt::AlignVCenter);
        content->addLayout(header);
        auto* facts = new QHBoxLayout;
        facts->setSpacing(8);
        facts->addWidget(fact(QStringLiteral("Cipher"), QStringLiteral("AES-256-GCM")), 1);
        facts->addWidget(fact(QStringLiteral("Chunks"), QStringLiteral("4 MiB")), 1);
        facts->addWidget(fact(QStringLiteral("Keys"), QStringLiteral("One per file")), 1);
        facts->addWidget(fact(QStringLiteral("PBKDF2"), QStringLiteral("600,000 rounds")), 1);
        content->addLayout(facts);
        column->addWidget(card(content, 14));
    }

    // 2. Unlocking, or the recovery key.
    if (state != VaultState::none) {
        auto* content = new QVBoxLayout;
        auto* titles = new QVBoxLayout;
        titles->setSpacing(2);
        cardTitle_ = makeText(
            state == VaultState::locked ? QStringLiteral("Unlock this computer") : QStringLiteral("Recovery key"), 14,
            QFont::Medium, Palette::ink);
        titles->addWidget(cardTitle_);
        titles->addWidget(makeText(state == VaultState::locked
                                       ? QStringLiteral("Enter your passphrase to open your files here.")
                                       : QStringLiteral("Enter your passphrase to show it."),
                                   12, QFont::Normal, Palette::inkSecondary));
        content->addLayout(titles);
        // A shown key takes the place of the field, the button and the error text, so nothing can
        // be submitted until hide() clears it.
        if (revealed_) {
            keyView_ = new RecoveryKeyView(*revealed_);
            content->addWidget(keyView_);
            hideButton_ = new QuietButton(QStringLiteral("Hide"));
            content->addWidget(hideButton_, 0, Qt::AlignLeft);
            connect(hideButton_, &QAbstractButton::clicked, this, [this] { hide(); });
        } else {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            field_ = new Field(QStringLiteral("Passphrase"));
            field_->edit()->setEchoMode(QLineEdit::Password);
            // Set before the signal is connected, so restoring the text triggers no update; the
            // call at the end of the rebuild sets the button once.
            field_->edit()->setText(typed);
            row->addWidget(field_, 1);
            // The label starts empty and is filled by updateButton(), which casts it to Text, so
            // the label given here must stay of that type.
            submitButton_ = new PillButton(new Text(), PillButton::Options{std::nullopt, true});
            row->addWidget(submitButton_);
            content->addLayout(row);
            connect(field_->edit(), &QLineEdit::textChanged, this, [this] { updateButton(); });
            connect(field_->edit(), &QLineEdit::returnPressed, this, [this] { submit(); });
            connect(submitButton_, &QAbstractButton::clicked, this, [this] { submit(); });
            // Also where a failure from lock() appears: the vault is then still unlocked, so the
            // message stands under the passphrase field of the recovery key card.
            if (error_) {
                errorText_ = makeText(*error_, 12, QFont::Normal, Palette::warn);
                content->addWidget(errorText_);
            }
        }
        secondCard_ = card(content, 10);
        column->addWidget(secondCard_);
    }

    // 3. Changing the passphrase and locking, while unlocked.
    if (state == VaultState::unlocked) {
        changeCard_ = new PassphraseChangeCard(host_);
        column->addWidget(changeCard_);
        auto* group = new RowGroup;
        auto* lockLabel = new QWidget;
        auto* lockRow = new QHBoxLayout(lockLabel);
        lockRow->setContentsMargins(0, 0, 0, 0);
        lockRow->setSpacing(5);
        lockRow->addWidget(new Symbol(QStringLiteral("lock"), 12, true));
        lockRow->addWidget(makeText(QStringLiteral("Lock"), 12.5, QFont::Medium));
        lockButton_ = new TileButton(lockLabel, true);
        group->add(new Row(QStringLiteral("Lock this computer"),
                           QStringLiteral("Removes the key from the key store and ejects your drives. Files won't "
                                          "open until you unlock."),
                           lockButton_));
        connect(lockButton_, &QAbstractButton::clicked, this, [this] { lock(); });
        column->addWidget(group);
    }
    column->addStretch();
    // The cast holds because the constructor gives the pane a QVBoxLayout and nothing here
    // replaces it.
    static_cast<QVBoxLayout*>(layout())->addWidget(body_);
    // Must come last: it gives the new submit button its text and its enabled state, and does
    // nothing if this state has no such button.
    updateButton();
}

void EncryptionPane::updateButton() {
    if (!submitButton_) return;
    const bool locked = host_.vaultState() == VaultState::locked;
    // Work in progress wins over the state, so the button shows "…" in both uses until the answer
    // arrives.
    static_cast<Text*>(submitButton_->label())
        ->setText(working_ ? QStringLiteral("…")
                  : locked ? QStringLiteral("Unlock")
                           : QStringLiteral("Show"));
    submitButton_->setEnabled(canSubmit());
}

void EncryptionPane::submit() {
    // Return in the field arrives here even while the button is disabled, so an empty passphrase
    // or a second attempt during the first is turned away here.
    if (!canSubmit()) return;
    working_ = true;
    error_.reset();
    // The passphrase and the state are copied before the rebuild, which replaces the field and
    // shows the button as working. The state kept here decides which request is made.
    const std::string passphrase = field_->edit()->text().toStdString();
    const VaultState state = host_.vaultState();
    rebuild();
    // The answer may come after the pane is closed; the guarded pointer is then null and the
    // answer is dropped.
    QPointer<EncryptionPane> self(this);
    // Every attempt clears the field, whatever its outcome.
    auto finished = [self](std::optional<std::string> error) {
        if (!self) return;
        self->working_ = false;
        if (error) self->error_ = QString::fromStdString(*error);
        // The field must be emptied before the rebuild, which carries typed text over into the new
        // field. The working flag and the error are likewise set first, since the rebuild draws
        // from them.
        if (self->field_) self->field_->edit()->clear();
        self->rebuild();
    };
    // Only the locked and unlocked states have a field, so past this branch the vault was unlocked
    // when the passphrase was submitted.
    if (state == VaultState::locked) {
        host_.unlock(passphrase, finished);
        return;
    }
    // The key comes from the vault file just opened with the typed
    // passphrase, never from the key held in the key store.
    host_.revealRecoveryKey(passphrase,
                            [self, finished](std::optional<std::string> key, std::optional<std::string> error) {
                                // Stored before finished() runs, because the rebuild in there
                                // decides by this value whether to show the key or the field.
                                // Without a key it stays unset and the error is shown instead.
                                if (self && key) self->revealed_ = QString::fromStdString(*key);
                                finished(std::move(error));
                            });
}

void EncryptionPane::hide() {
    // Drops the pane's copy of the key; the view showing it goes with the old body. The passphrase
    // field comes back empty, as there was none to carry text over from.
    revealed_.reset();
    rebuild();
}

void EncryptionPane::lock() {
    const auto failure = host_.lock();
    // Assigned on success too, so that a message left from an earlier attempt disappears once
    // locking works.
    error_ = failure ? std::optional(QString::fromStdString(*failure)) : std::nullopt;
    rebuild();
}

}  // namespace tarnu
