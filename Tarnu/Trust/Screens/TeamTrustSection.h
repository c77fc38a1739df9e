#pragma once

// One team's trust views as the team pane places them: the top part (the
// records card while this computer lacks the person's records, otherwise the
// team's status card and the note about members on older applications) and
// the codes part (the team and history codes to compare, with the check
// sheet). Each part follows the team model's trust state and records and
// keeps only its own view state: the hex details and the open sheet.

#include <QPointer>
#include <QWidget>

#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QDialog;
class QVBoxLayout;

namespace tarnu {

class TeamScreensHost;

class TeamTrustSection : public QWidget {
  public:
    using Part = TeamTrustPart;
    TeamTrustSection(TeamScreensHost& host, TeamWorkspace ws, Part part, QWidget* parent = nullptr);

    // The label of the status card's button for a check of `mode`.
    static QString checkTitle(const TeamTrust::CheckMode& mode);
    // "At change 12. Changes when people join or leave."
    static QString historyDetail(std::int64_t seq);

    bool details() const { return details_; }
    // What the part draws now; none when it draws nothing.
    QWidget* content() const { return content_; }
    QWidget* recordsCard() const { return records_; }
    QAbstractButton* checkButton() const { return check_; }
    QAbstractButton* detailsButton() const { return detailsButton_; }
    QDialog* sheet() const { return sheet_; }

  private:
    void rebuild();
    QWidget* makeTop();
    QWidget* makeCodes();
    void openCheck(const TeamTrust::CheckMode& mode);

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    Part part_;
    bool details_ = false;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QWidget* records_ = nullptr;
    QAbstractButton* check_ = nullptr;
    QAbstractButton* detailsButton_ = nullptr;
    QPointer<QDialog> sheet_;
};

// The trust views the team pane places, built here.
TeamPaneTrustViews teamPaneTrustViews(TeamScreensHost& host);

}  // namespace tarnu
