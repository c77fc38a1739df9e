#pragma once

// Writing a team's upgrade again. The owner redoes it alone; an admin asks
// for a request to abandon the bad upgrade, hands it to the other admins by
// hand, approves the requests they send (the approval goes to the clipboard)
// and redoes it with the approvals pasted back. Also the compact list of
// people, roles and key fingerprints the upgrade sheets show.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <optional>

#include "Tarnu/Trust/Screens/TrustKit.h"
#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

// A long text without spaces (a request, an approval) broken anywhere over
// at most three lines, selectable for copying, in the palette's secondary
// colour for the appearance it is drawn in.
class MadeText : public QPlainTextEdit {
  public:
    explicit MadeText(const QString& text, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class PeopleList : public QWidget {
  public:
    explicit PeopleList(std::vector<UpgradePlan::Person> people, QWidget* parent = nullptr);
    // The separators drawn (one fewer than the people).
    int separators() const { return separators_; }

  private:
    int separators_ = 0;
};

class RedoUpgradeSheet : public FramedSheet {
  public:
    RedoUpgradeSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);

    static constexpr const char* sendCaption =
        "Send this request to the other admins. Each pastes it under Approve a request, and sends you back their "
        "approval.";

    bool isOwner() const { return ws_.role == TeamWorkspace::Role::owner; }
    const std::optional<QString>& made() const { return made_; }
    // The fields of the sheet now; the admin's are none for the owner.
    QLineEdit* keyHashesField() const { return keyHashesField_; }
    QLineEdit* reasonField() const { return reasonField_; }
    QLineEdit* tokenField() const { return tokenField_; }
    QLineEdit* approvalsField() const { return approvalsField_; }
    QAbstractButton* askButton() const { return ask_; }
    QAbstractButton* approveButton() const { return approve_; }
    QAbstractButton* redoButton() const { return redo_; }

  protected:
    TextRuns title() const override;
    QString detail() const override;
    QWidget* makeContent() override;
    QWidget* makeAction() override;

  private:
    QLineEdit* field(QLayout* column, const QString& prompt, QString& value);
    void ask();
    void approve();
    void redo();

    TeamWorkspace ws_;
    QString token_;
    QString approvals_;
    QString keyHashes_;
    QString reason_;
    std::optional<QString> made_;
    QLineEdit* keyHashesField_ = nullptr;
    QLineEdit* reasonField_ = nullptr;
    QLineEdit* tokenField_ = nullptr;
    QLineEdit* approvalsField_ = nullptr;
    QAbstractButton* ask_ = nullptr;
    QAbstractButton* approve_ = nullptr;
    QAbstractButton* redo_ = nullptr;
};

}  // namespace tarnu
