#pragma once

// A team's trust status as one card: an icon, the status line, at most one
// second line and at most one button. The full form heads the team's trust
// section; the compact form stands in the Drives pane, where its button turns
// the settings window to the Team pane for a split history. The card follows
// the team model and keeps its own sheet slot.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "Tarnu/Trust/TeamTrust.h"

namespace tarnu {

class TeamScreensHost;
class TrustSheetSlot;

class TrustStatusCard : public QWidget {
  public:
    TrustStatusCard(TeamScreensHost& host, TeamWorkspace ws, bool compact, QWidget* parent = nullptr);

    // The button's title for an action, none when the form shows no button.
    static std::optional<QString> buttonTitle(const TeamTrust::Status::Action& action, bool compact);
    // The line under the title, none when there is none.
    static std::optional<QString> secondLine(const TeamTrust::Status& status, bool compact, std::int64_t waiting);

    // The status drawn now; none: the card draws nothing.
    const std::optional<TeamTrust::Status>& status() const { return status_; }
    QAbstractButton* button() const { return button_; }
    QString titleText() const { return title_; }
    std::optional<QString> secondText() const { return second_; }
    TrustSheetSlot& sheet() const { return *sheet_; }

  private:
    void rebuild();
    void press();

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    bool compact_;
    TrustSheetSlot* sheet_;
    std::optional<TeamTrust::Status> status_;
    QWidget* body_ = nullptr;
    QAbstractButton* button_ = nullptr;
    QString title_;
    std::optional<QString> second_;
};

// The compact card of the team workspace the settings window has selected;
// nothing while the selected workspace is not a team.
class SelectedTeamStatusCard : public QWidget {
  public:
    explicit SelectedTeamStatusCard(TeamScreensHost& host, QWidget* parent = nullptr);
    TrustStatusCard* card() const { return card_; }

  private:
    void follow();
    TeamScreensHost& host_;
    std::optional<TeamWorkspace> shown_;
    QPointer<TrustStatusCard> card_;
};

}  // namespace tarnu
