#pragma once

// The step in which this computer gets its vault: made new with a
// passphrase (its recovery key shown next), the account's vault unlocked
// with the passphrase made on another computer, or rebuilt from the
// recovery key. `EncryptionForm` holds the step's state and rules (QtCore
// only, driven headless); `EncryptionStep` draws it.
//
// Passphrases and recovery text are secrets: the form keeps them only while
// the step shows, hands copies to the host (which wipes them after the call)
// and wipes its own when replaced or gone. None is ever logged.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"
#include "Tarnu/Onboarding/Window/OnboardingTexts.h"

namespace tarnu {

class DesignButton;
class Field;
class Text;

class EncryptionForm : public QObject {
    Q_OBJECT
  public:
    enum class Mode { create, unlock, restore };
    enum class Notice { none, driveInUse, replaceBox, localVault };
    enum class Secondary { keep, usePassphrase, haveRecoveryKey, forgot, createNew, createInstead };
    struct SecondaryButton {
        std::string title;
        Secondary action{};
        bool operator==(const SecondaryButton&) const = default;
    };
    static constexpr std::size_t minimumLength = 8;

    EncryptionForm(OnboardingHost& host, bool joining, std::function<void(std::string recoveryKey)> onCreated,
                   std::function<void()> onRestored, QObject* parent = nullptr);
    ~EncryptionForm() override;

    Mode mode() const { return mode_; }
    bool checking() const { return checking_; }
    bool working() const { return working_; }
    const std::optional<AccountVaultRecord>& account() const { return account_; }
    const std::optional<std::string>& error() const { return error_; }
    bool replaceConfirmed() const { return replaceConfirmed_; }
    const std::string& passphrase() const { return passphrase_; }
    const std::string& confirm() const { return confirm_; }
    const std::string& recovery() const { return recovery_; }

    void setPassphrase(std::string text);
    void setConfirm(std::string text);
    void setRecovery(std::string text);
    void setReplaceConfirmed(bool on);

    // Asks the service whether the account holds a vault; a newer check
    // makes the answer of an older one count for nothing.
    void checkAccount();
    // The signed-in person may have changed: a different one (or signing
    // in or out) checks again, and the answer of a check still out for the
    // one before counts for nothing.
    void followAccount();
    // Clears the error, the confirm field and the replace tick; keeps the
    // passphrase and the recovery text, but for a passphrase the unlock
    // just refused, which no other mode starts with.
    void setMode(Mode mode);
    // What the fields allow (lengths in user-perceived characters).
    bool canSubmit() const;
    // The primary button and Return: the fields allow it and nothing is
    // under way, and a create would not strand the drive's files.
    bool primaryEnabled() const;
    void submit();
    void press(Secondary action);

    // What the screen shows.
    OnboardingTexts::Headline headline() const;
    Notice notice() const;
    std::string noticeText() const;
    // The shield note under the fields; nothing when the error or the
    // replace box stands in its place.
    std::optional<std::string> note() const;
    // Why the primary button stays grey, said under the fields; nothing while
    // it may be pressed, while a check or a request runs, or when the notice
    // already says why (files of a vault in the drive).
    std::optional<std::string> waitingFor() const;
    std::string passphraseLabel() const;
    bool showsConfirm() const { return mode_ != Mode::unlock; }
    bool showsRecovery() const { return mode_ == Mode::restore; }
    std::vector<SecondaryButton> secondaryButtons() const;
    std::string primaryTitle() const;
    // "Keep this vault": this computer's vault is unlocked and keeping it
    // leaves the person's computers on one vault (the account has none, or
    // one of the same key).
    bool offersKeep() const;

  signals:
    void changed();

  private:
    void finishCheck(const VaultAnswer& answer, int generation, std::function<void()> then);
    void runCheck(std::function<void()> then);
    void fail(const VaultAnswer& answer);

    OnboardingHost& host_;
    bool joining_;
    std::function<void(std::string)> onCreated_;
    std::function<void()> onRestored_;
    Mode mode_ = Mode::create;
    std::optional<AccountVaultRecord> account_;
    bool checking_ = true;
    bool replaceConfirmed_ = false;
    std::string passphrase_, confirm_, recovery_;
    bool working_ = false;
    // The unlock refused the passphrase held, and nothing was typed since.
    bool passphraseRefused_ = false;
    std::optional<std::string> error_;
    int checkGeneration_ = 0;
    // Whose account the last check asked about; nothing when signed out.
    std::optional<std::string> checkedUser_;
};

class EncryptionStep : public QWidget {
  public:
    EncryptionStep(OnboardingHost& host, bool joining, std::function<void(std::string)> onCreated,
                   std::function<void()> onRestored, QWidget* parent = nullptr);
    ~EncryptionStep() override;

    EncryptionForm& form() { return *form_; }
    Field* passphraseField() const { return passphrase_; }
    Field* confirmField() const { return confirm_; }
    Field* recoveryField() const { return recovery_; }
    DesignButton* primaryButton() const { return primary_; }
    // The secondary buttons as shown, left to right.
    const std::vector<DesignButton*>& secondaryButtons() const { return secondary_; }
    DesignButton* replaceBox() const { return replaceBox_; }

  private:
    void rebuild();
    void returnPressed(bool inConfirm);
    // The fields and buttons of a mode the person switched to fade in.
    void showModeChange();

    EncryptionForm* form_;
    QWidget* headlineSlot_ = nullptr;
    QWidget* noticeSlot_ = nullptr;
    QWidget* fields_ = nullptr;
    QWidget* busy_ = nullptr;
    Field* recovery_ = nullptr;
    Field* passphrase_ = nullptr;
    Field* confirm_ = nullptr;
    QWidget* noteSlot_ = nullptr;
    QWidget* buttons_ = nullptr;
    DesignButton* primary_ = nullptr;
    DesignButton* replaceBox_ = nullptr;
    std::vector<DesignButton*> secondary_;
    bool focused_ = false;
    std::optional<OnboardingTexts::Headline> shownHeadline_;
};

}  // namespace tarnu
