#pragma once

// The small views every team screen is built from: the line of one person,
// their picture or the envelope of an invite, the frame of a confirmation
// sheet and the round send button. They keep no state and call nothing;
// every value and action comes from their caller. Names, addresses and team
// names are shown as plain text wherever they appear.

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Design/Animation.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/StyledText.h"

namespace tarnu {

class Chip;

// A person's picture 32 points across: their initial on the soft disc, or on
// the ink disc for the signed-in person.
class MemberAvatar : public PersonPhoto {
  public:
    MemberAvatar(const QString& email, bool isMe, const std::optional<QString>& name,
                 const std::optional<QString>& userID, const std::optional<QString>& photo, QWidget* parent = nullptr);
    // The first character of the name when there is one (even empty), else
    // of the address, upper-cased; "?" for an empty text.
    static QString initialFor(const std::optional<QString>& name, const QString& email);
};

// The round envelope mark of someone invited who has not joined yet.
class InviteMark : public QWidget {
  public:
    explicit InviteMark(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// A box of rounded corners (12 points) filled with one design colour: the
// cards and notices the team screens set their content on.
class RoundedFill : public QWidget {
  public:
    explicit RoundedFill(AdaptiveColor fill, QWidget* parent = nullptr) : QWidget(parent), fill_(fill) {}

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    AdaptiveColor fill_;
};

// One line of a person list: picture (or envelope), title and detail, then
// the caller's controls at the right end.
class PersonLine : public QWidget {
  public:
    struct Person {
        QString email;
        QString detail;
        bool isMe = false;
        bool pending = false;
        std::optional<QString> name;
        std::optional<QString> userID;
        std::optional<QString> photo;
    };
    PersonLine(Person person, QWidget* trailing, QWidget* parent = nullptr);

    static QString titleFor(const Person& person);
    // The address, " · " and the detail when a name is known; else the detail.
    static QString detailFor(const Person& person);

    StyledText* title() const { return title_; }
    StyledText* detail() const { return detail_; }
    Chip* youChip() const { return you_; }
    QWidget* picture() const { return picture_; }
    QWidget* trailing() const { return trailing_; }

  private:
    StyledText* title_;
    StyledText* detail_;
    Chip* you_ = nullptr;
    QWidget* picture_;
    QWidget* trailing_;
};

// The frame of the team screens' sheets: a serif title (bold only where its
// template says), the explanation, the caller's content, an optional error
// line and a row of the cancel button (Escape) and the caller's action.
class TeamSheet : public QWidget {
  public:
    TeamSheet(TextRuns title, const QString& detail, const std::optional<QString>& error, const QString& cancel,
              std::function<void()> onCancel, QWidget* content, QWidget* action, QWidget* parent = nullptr);
    StyledText* title() const { return title_; }
    StyledText* error() const { return error_; }
    QAbstractButton* cancelButton() const { return cancel_; }

  protected:
    // Escape anywhere in the sheet is its cancel button.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    StyledText* title_;
    StyledText* error_ = nullptr;
    QAbstractButton* cancel_;
};

// The invite row's round send button, 28 points, lit when there is
// something to send; the change of look animates with the standard curve.
class SendButton : public QAbstractButton {
  public:
    explicit SendButton(QWidget* label, QWidget* parent = nullptr);
    void setLit(bool lit);
    bool lit() const { return lit_; }
    QWidget* label() const { return label_; }
    void setLabel(QWidget* label);
    // 0 unlit to 1 lit, as drawn now.
    double litAmount() const;
    QSize sizeHint() const override { return {28, 28}; }

  protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

  private:
    bool lit_ = false;
    QWidget* label_;
    AnimatedValue amount_{0};
};

}  // namespace tarnu
