#pragma once

// The settings window's Encryption pane: this computer's vault state, its
// fixed facts, unlocking, showing the recovery key once the passphrase has
// been typed again, the passphrase change card and locking. Every vault
// operation is the root model's, reached through `EncryptionHost`.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

class Chip;
class DesignButton;
class Field;
class PassphraseChangeCard;
class RecoveryKeyView;
class Text;

// What the Encryption pane and its change card need of the root model. The
// operations run off the main thread and answer on it; passphrases are
// handed over and never kept by the pane.
class EncryptionHost {
  public:
    enum class VaultState { none, locked, unlocked };
    virtual ~EncryptionHost() = default;

    virtual VaultState vaultState() const = 0;
    // `changed` runs on every change of the vault state while `context` lives.
    virtual void observeVaultState(QObject* context, std::function<void()> changed) = 0;

    // Nothing on success, else the sentence a person reads.
    using Done = std::function<void(std::optional<std::string> error)>;
    virtual void unlock(std::string passphrase, Done done) = 0;
    // The recovery key of the vault file opened with `passphrase`; nothing
    // is written.
    using Revealed = std::function<void(std::optional<std::string> key, std::optional<std::string> error)>;
    virtual void revealRecoveryKey(std::string passphrase, Revealed done) = 0;

    // How a passphrase change ended.
    struct Change {
        enum class Outcome {
            // Nothing changed; `error` says why.
            failed,
            // This computer's vault and the account's copy hold the new wrap.
            replaced,
            // Only this computer's vault changed: not signed in, or the
            // account holds another vault's copy.
            localOnly,
            // This computer's vault changed; the account's copy could not be
            // replaced now (`error`) and is sent again later.
            uploadFailed,
        };
        Outcome outcome = Outcome::failed;
        std::optional<std::string> error;
    };
    virtual void changePassphrase(std::string current, std::string replacement,
                                  std::function<void(const Change&)> done) = 0;

    // Removes the master key from the key store and ejects this computer's
    // drives; none connects again until the vault is unlocked. Nothing once
    // locked, else the sentence a person reads (the key is still stored).
    virtual std::optional<std::string> lock() = 0;
};

// A `symbol` of `symbolSize` points centred on a `side`-point rounded tile of
// `radius`: the status tiles of the Encryption and Permissions panes.
QWidget* iconTile(const QString& symbol, double symbolSize, double side, double radius, bool medium,
                  const AdaptiveColor& ink, const AdaptiveColor& fill);

class EncryptionPane : public QWidget {
  public:
    explicit EncryptionPane(EncryptionHost& host, QWidget* parent = nullptr);

    // The Unlock or Show action (the button and Return in the field).
    void submit();
    // Hides the shown recovery key.
    void hide();
    // The Lock action.
    void lock();

    bool canSubmit() const;
    bool working() const { return working_; }
    const std::optional<QString>& revealed() const { return revealed_; }
    const std::optional<QString>& error() const { return error_; }

    // What is drawn now, for tests.
    Chip* chip() const { return chip_; }
    QString chipText() const { return chipText_; }
    QString shieldSymbol() const;
    Text* cardTitle() const { return cardTitle_; }
    Field* passphraseField() const { return field_; }
    DesignButton* submitButton() const { return submitButton_; }
    DesignButton* hideButton() const { return hideButton_; }
    DesignButton* lockButton() const { return lockButton_; }
    RecoveryKeyView* keyView() const { return keyView_; }
    PassphraseChangeCard* changeCard() const { return changeCard_; }
    QWidget* secondCard() const { return secondCard_; }
    Text* errorText() const { return errorText_; }

  private:
    void rebuild();
    void updateButton();

    EncryptionHost& host_;
    std::optional<QString> revealed_;
    std::optional<QString> error_;
    bool working_ = false;

    QWidget* body_ = nullptr;
    Chip* chip_ = nullptr;
    QString chipText_;
    QString shield_;
    QWidget* secondCard_ = nullptr;
    Text* cardTitle_ = nullptr;
    Field* field_ = nullptr;
    DesignButton* submitButton_ = nullptr;
    DesignButton* hideButton_ = nullptr;
    DesignButton* lockButton_ = nullptr;
    RecoveryKeyView* keyView_ = nullptr;
    PassphraseChangeCard* changeCard_ = nullptr;
    Text* errorText_ = nullptr;
};

}  // namespace tarnu
