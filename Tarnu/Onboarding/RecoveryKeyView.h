#pragma once

// The recovery key on screen with its three ways out of the computer: the
// clipboard (marked secret, taken back after a minute), a file only this
// user can read, and the printer. The key is never logged.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

class DesignButton;
class Text;

class RecoveryKeyView : public QWidget {
  public:
    // Where the key goes; tests replace the dialogs.
    struct Platform {
        // The file the person picks to save into; nothing when cancelled.
        std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& proposedName)> chooseFile;
        // Prints the text in a monospaced font (after the print dialog).
        std::function<void(QWidget* parent, const QString& text)> print;
        static Platform standard();
    };

    // The clipboard holds the copied key this long, unless something else
    // was copied meanwhile.
    static constexpr double clipboardSeconds = 60;
    static constexpr const char* secretHintType = "x-kde-passwordManagerHint";
    static constexpr const char* proposedFileName = "Tarnu Recovery Key.txt";

    explicit RecoveryKeyView(const QString& key, Platform platform = Platform::standard(), QWidget* parent = nullptr);
    ~RecoveryKeyView() override;

    const QString& key() const { return key_; }
    bool copied() const { return copied_; }

    // The actions of the three buttons.
    void copy();
    // Writes the key file into the chosen place, readable by this user only;
    // a failure is shown under the buttons.
    void saveToFile();
    void print();

    // "Tarnu recovery key", a blank line, the key, a blank line and the
    // warning, as saved and printed.
    static QString fileText(const QString& key);
    // Writes that text to `path` atomically with mode 0600.
    static std::error_code writeKeyFile(const std::filesystem::path& path, const QString& key);

    DesignButton* copyButton() const { return copyButton_; }
    DesignButton* saveButton() const { return saveButton_; }
    DesignButton* printButton() const { return printButton_; }
    // The last save failure; empty when none.
    QString saveError() const;

    // Clears the clipboard when it still holds `key` as this view put it there.
    static void clearClipboardIfHolding(const QString& key);

  private:
    QString key_;
    Platform platform_;
    bool copied_ = false;
    DesignButton* copyButton_;
    DesignButton* saveButton_;
    DesignButton* printButton_;
    Text* error_;
};

}  // namespace tarnu
