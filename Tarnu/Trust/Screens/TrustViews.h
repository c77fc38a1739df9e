#pragma once

// The small views the trust screens are built from: a code as a row with a
// copy button, a notice, a code shown large as words, and one side of a
// history split. They read nothing but their fields; names and codes are
// always plain text.

#include <QAbstractButton>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <optional>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/SelectableText.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCrypto/TrustCode.h"

namespace tarnu {

class Clipboard;
class Text;

// One trust code: title and explanation, then the copy button (seen only
// while the pointer is over the row or just after a copy) and the code's
// words, with its hexadecimal form when `details`.
class CodeRow : public QWidget {
  public:
    CodeRow(const QString& title, const QString& detail, const TrustCode& code, bool details, Clipboard& clipboard,
            QWidget* parent = nullptr);

    static constexpr double copiedSeconds = 1.5;
    bool hovering() const { return hovering_; }
    bool copied() const { return copied_; }
    QAbstractButton* copyButton() const { return copy_; }
    // What the copy button reads now: "Copy" or "Copied".
    QString copyTitle() const;
    // The code's lines as shown, the hex line last when shown.
    QStringList codeLines() const;
    // The selectable texts of the code column, in order.
    const std::vector<SelectableText*>& codeTexts() const { return selectable_; }

  protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    void copyCode();
    void setCopied(bool copied);
    void applyButtonLook();

    TrustCode code_;
    Clipboard& clipboard_;
    bool hovering_ = false;
    bool copied_ = false;
    QAbstractButton* copy_;
    Text* copyText_;
    QWidget* copyMark_;
    QStringList lines_;
    std::vector<SelectableText*> selectable_;
    // Every press starts its own wait; whichever ends first resets.
    std::vector<Delay> resets_;
};

// A symbol beside a title and an optional wrapping detail, on a group
// surface.
class NoticeRow : public QWidget {
  public:
    NoticeRow(const QString& symbol, const QString& title, const std::optional<QString>& detail,
              QWidget* parent = nullptr);
    bool hasDetail() const { return hasDetail_; }

  private:
    bool hasDetail_;
};

// A labelled code as words in large serif type, and its hexadecimal form in
// groups of four when `details`.
class CodeBlock : public QWidget {
  public:
    CodeBlock(const QString& label, const TrustCode& code, bool details, QWidget* parent = nullptr);
    QString label() const { return label_; }
    QStringList lines() const { return lines_; }
    // The grouped hex line; nothing when details are off.
    std::optional<QString> hexLine() const { return hex_; }
    // The hex line's selectable text; none when details are off.
    SelectableText* hexText() const { return hexText_; }

    // "History code, at change 7".
    static QString historyLabel(std::int64_t seq);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString label_;
    QStringList lines_;
    std::optional<QString> hex_;
    SelectableText* hexText_ = nullptr;
};

// One side of a history split, as a code row: "At change 12", with ", split
// at change 9" when the split is known.
class HeadRow : public CodeRow {
  public:
    HeadRow(const QString& title, std::optional<std::int64_t> split, const TeamTrustState::Fork::Head& head,
            Clipboard& clipboard, QWidget* parent = nullptr);
    static QString detailFor(std::optional<std::int64_t> split, const LogHead& head);
};

}  // namespace tarnu
