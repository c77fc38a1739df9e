#pragma once

// Joins that wait for an admin, as the person who waits sees them: the join
// sheet's waiting state, which asks every 5 seconds on the view clock for the
// six-digit code while it is on screen, and the Drives pane's section with
// the greeting once a join went through and one row per join that waits.
// Neither gets the person in: the team model's periodic check does.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Teams/TeamsModel.h"

class QAbstractButton;
class QVBoxLayout;

namespace tarnu {

class TeamScreensHost;
class TeamSheet;

namespace WaitingRules {
struct Texts {
    QString markup;  // the title's template, the team name as %1
    QStringList arguments;
    QString detail;
};
// The sheet's title and detail before and after the code is known.
Texts sheetTexts(const TeamsModel::WaitingJoin& join, bool codeKnown);
// The section row's two lines.
std::pair<QString, QString> rowLines(const TeamsModel::WaitingJoin& join, const std::optional<std::string>& code);
}  // namespace WaitingRules

class WaitingSheetContent : public QWidget {
  public:
    WaitingSheetContent(TeamScreensHost& host, TeamsModel::WaitingJoin waiting, std::function<void()> onDone,
                        QWidget* parent = nullptr);
    static constexpr double checkInterval = 5;

    TeamSheet* frame() const { return frame_; }
    const TeamsModel::WaitingJoin& waiting() const { return waiting_; }
    // Whether the checking loop has a pass to come.
    bool checking() const { return checking_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void rebuild();
    void pass();
    void stop();

    TeamScreensHost& host_;
    TeamsModel::WaitingJoin waiting_;
    std::function<void()> onDone_;
    QVBoxLayout* layout_;
    TeamSheet* frame_ = nullptr;
    std::optional<std::string> shownCode_;
    std::optional<std::string> shownFingerprint_;
    bool checking_ = false;
    // Each start of the loop; a pass of an earlier one does nothing.
    std::uint64_t run_ = 0;
    Delay next_;
};

class WaitingJoinsSection : public QWidget {
  public:
    explicit WaitingJoinsSection(TeamScreensHost& host, QWidget* parent = nullptr);

    QWidget* greeting() const { return greeting_; }
    QAbstractButton* okButton() const { return ok_; }
    QWidget* group() const { return group_; }
    // One Hide button per row, in list order.
    const std::vector<QAbstractButton*>& hideButtons() const { return hides_; }
    // Each row's two lines, for tests.
    const std::vector<std::pair<QString, QString>>& shownRows() const { return shownRows_; }

  private:
    void rebuild();

    TeamScreensHost& host_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QWidget* greeting_ = nullptr;
    QAbstractButton* ok_ = nullptr;
    QWidget* group_ = nullptr;
    std::vector<QAbstractButton*> hides_;
    std::vector<std::pair<QString, QString>> shownRows_;
};

}  // namespace tarnu
