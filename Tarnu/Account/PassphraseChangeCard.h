#pragma once

// The card of the Encryption pane that wraps the same master key under a new
// passphrase; no file is encrypted again. It checks the input, runs the root
// model's change and says how far the change reached: this computer and the
// account's copy, this computer only, or this computer with the account's
// copy still owed.

#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Account/EncryptionPane.h"

namespace tarnu {

class DesignButton;
class Field;
class Text;
class WrappedText;

class PassphraseChangeCard : public QWidget {
  public:
    explicit PassphraseChangeCard(EncryptionHost& host, QWidget* parent = nullptr);

    // At least this many user-perceived characters.
    static constexpr int minimumLength = 8;
    // The input rule: a current passphrase, a new one of at least 8
    // characters and the same one typed again.
    static bool canSubmit(const QString& current, const QString& replacement, const QString& confirm);
    bool canSubmit() const;

    // "Change…".
    void openCard();
    // "Cancel": closes, clears the fields and the error.
    void reset();
    // "Change" and Return in the confirmation field.
    void submit();

    bool isOpen() const { return open_; }
    bool working() const { return working_; }
    bool done() const { return outcome_.has_value(); }
    const std::optional<QString>& error() const { return error_; }

    // What is drawn now, for tests.
    // The detail line shown now, and whether it is the green confirmation.
    QString detailText() const;
    bool detailIsSuccess() const;
    WrappedText* errorText() const { return errorText_; }
    Field* currentField() const { return current_; }
    Field* newField() const { return new_; }
    Field* confirmField() const { return confirm_; }
    DesignButton* changeButton() const { return changeButton_; }
    DesignButton* openButton() const { return openButton_; }
    DesignButton* cancelButton() const { return cancelButton_; }

  private:
    void update();

    EncryptionHost& host_;
    bool open_ = false;
    bool working_ = false;
    std::optional<QString> error_;
    // How the last change ended, when it changed this computer's vault.
    std::optional<EncryptionHost::Change> outcome_;

    WrappedText* detail_;
    WrappedText* confirmation_;
    WrappedText* errorText_;
    DesignButton* openButton_;
    QWidget* form_;
    Field* current_;
    Field* new_;
    Field* confirm_;
    DesignButton* cancelButton_;
    DesignButton* changeButton_;
    Text* changeTitle_;
};

}  // namespace tarnu
