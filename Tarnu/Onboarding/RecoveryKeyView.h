#pragma once

// The recovery key on screen, in groups of four on a raised card, with its
// three ways out of the computer: the clipboard (marked secret, taken back
// after a minute), a file only this user can read, and the printer. The key
// is never logged.

#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

class DesignButton;
class Text;

// The clipboard as the recovery key uses it. Every program and clipboard
// manager can read what is put there, so the key goes marked as a secret
// (clipboard managers leave such entries out of their history) and is taken
// back later, but only while the clipboard still holds it.
class SecretClipboard {
  public:
    virtual ~SecretClipboard() = default;
    // Empties the clipboard, then puts `text` on it as plain text marked secret.
    virtual void putSecret(const QString& text) = 0;
    // Whether it still holds `text` as putSecret left it.
    virtual bool holdsSecret(const QString& text) const = 0;
    virtual void clear() = 0;
    // The application's QClipboard; it does nothing without a GUI application.
    static std::shared_ptr<SecretClipboard> system();
};

class RecoveryKeyView : public QWidget {
  public:
    // Where the key goes; tests replace the dialogs and the clipboard.
    struct Platform {
        // The file the person picks to save into; nothing when cancelled.
        std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& proposedName)> chooseFile;
        // Prints the text in a monospaced font (after the print dialog).
        std::function<void(QWidget* parent, const QString& text)> print;
        // The system's when null.
        std::shared_ptr<SecretClipboard> clipboard;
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
    // Where the save dialog opens: the home folder.
    static QString proposedFolder();
    // Writes that text to `path` atomically with mode 0600.
    static std::error_code writeKeyFile(const std::filesystem::path& path, const QString& key);

    DesignButton* copyButton() const { return copyButton_; }
    DesignButton* saveButton() const { return saveButton_; }
    DesignButton* printButton() const { return printButton_; }
    // The last save failure; empty when none.
    QString saveError() const;
    // What the last copy or save did, shown under the buttons; empty before
    // either and after a failed save.
    QString notice() const;
    // The notice's sentences: for a copy, and for a save into `path` (home
    // written as ~).
    static QString copiedNotice();
    static QString savedNotice(const std::filesystem::path& path);

    // Clears the clipboard when it still holds `key` as this view put it there.
    static void clearClipboardIfHolding(const QString& key,
                                        const std::shared_ptr<SecretClipboard>& clipboard = nullptr);

    // The key's groups of four after the prefix, in order; repeated groups
    // are all kept. Empty when the key has no dash-separated groups.
    static QStringList groups(const QString& key);
    static constexpr int gridColumns = 7;
    // The grid's cells, in order.
    const std::vector<QWidget*>& cells() const { return cells_; }

  private:
    QString key_;
    Platform platform_;
    bool copied_ = false;
    DesignButton* copyButton_;
    DesignButton* saveButton_;
    DesignButton* printButton_;
    Text* error_;
    Text* notice_;
    std::vector<QWidget*> cells_;
};

}  // namespace tarnu
