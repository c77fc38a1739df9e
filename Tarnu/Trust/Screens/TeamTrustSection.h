#pragma once

// One team's trust views as the team pane places them: the top part (the
// records card while this computer lacks the person's records; otherwise the
// team's status card, the history split section, the upgrade section and the
// note about members on older applications) and the codes part (the team and
// history codes to compare, trusting the service and saving the records).
// Each part follows the team model's trust state and records and keeps only
// its own view state: the hex details, the open sheet, and what its split
// and upgrade sections remember while they exist.

#include <QPointer>
#include <QWidget>

#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Trust/TeamTrust.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QVBoxLayout;

namespace tarnu {

class ForkSection;
class InkSwitch;
class TeamScreensHost;
class TrustSheetSlot;
class TrustStatusCard;
class UpgradeSection;

class TeamTrustSection : public QWidget {
  public:
    using Part = TeamTrustPart;
    TeamTrustSection(TeamScreensHost& host, TeamWorkspace ws, Part part, QWidget* parent = nullptr);

    // "At change 12. Changes when people join or leave."
    static QString historyDetail(std::int64_t seq);
    static QString trustsServiceTitle(const std::string& team);
    static QString trustsServiceDetail(bool on);

    bool details() const { return details_; }
    // What the part draws now; none when it draws nothing.
    QWidget* content() const { return content_; }
    QWidget* recordsCard() const { return records_; }
    // What the top part shows, while shown.
    TrustStatusCard* statusCard() const;
    ForkSection* forkSection() const;
    UpgradeSection* upgradeSection() const;
    QWidget* olderAppsNotice() const { return olderApps_; }
    // The codes part's controls, while shown.
    QAbstractButton* checkButton() const { return check_; }
    QAbstractButton* historyButton() const { return history_; }
    QAbstractButton* detailsButton() const { return detailsButton_; }
    InkSwitch* trustsServiceSwitch() const { return trustsService_; }
    QAbstractButton* saveButton() const { return save_; }
    QWidget* footnote() const { return footnote_; }
    TrustSheetSlot& sheet() const { return *sheet_; }

  private:
    void rebuild();
    void drawTop();
    QWidget* makeCodes();
    TeamTrustState state() const;

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    Part part_;
    bool details_ = false;
    TrustSheetSlot* sheet_;
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    QWidget* records_ = nullptr;
    // The top part's card and sections live as long as the section, so
    // what they remember survives the redraws.
    QWidget* top_ = nullptr;
    QWidget* statusBox_ = nullptr;
    QPointer<TrustStatusCard> status_;
    QPointer<ForkSection> fork_;
    QPointer<UpgradeSection> upgrade_;
    QWidget* olderApps_ = nullptr;
    QAbstractButton* check_ = nullptr;
    QAbstractButton* history_ = nullptr;
    QAbstractButton* detailsButton_ = nullptr;
    InkSwitch* trustsService_ = nullptr;
    QAbstractButton* save_ = nullptr;
    QWidget* footnote_ = nullptr;
};

// The trust views the team pane places, built here.
TeamPaneTrustViews teamPaneTrustViews(TeamScreensHost& host);

}  // namespace tarnu
