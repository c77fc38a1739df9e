#pragma once

// The two screens of handing a team to an admin: the owner's sheet that
// sends the signed offer, and the card the offered admin sees in the team
// pane, to accept or decline it. Both run their one call through the team
// model's action runner; an answer that arrives after the screen closed
// writes nothing into it.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;

namespace tarnu {

class BusyLabel;
class TeamScreensHost;

// "Make <name or address> the owner?", with "Send offer". Opening it clears
// the model's last error, so an earlier message does not show in it.
class MakeOwnerSheet : public TeamActionSheet {
  public:
    MakeOwnerSheet(TeamScreensHost& host, TeamWorkspace ws, TeamMember member, std::function<void()> onDone,
                   QWidget* parent = nullptr);
    void send();

  protected:
    QString titleMarkup() const override { return "Make %1 the owner?"; }
    QStringList titleArguments() const override;
    QString detail() const override;
    QAbstractButton* makeAction(QWidget* label) override;
    QString actionLabel() const override { return "Send offer"; }
    bool dangerous() const override { return false; }

  private:
    TeamWorkspace ws_;
    TeamMember member_;
};

// The offer of a team's ownership to me: the crown, who offers which team,
// and Decline and Accept until I accepted.
class HandoverCard : public QWidget {
  public:
    HandoverCard(TeamScreensHost& host, TeamWorkspace ws, TeamHandover handover, QWidget* parent = nullptr);

    static QString titleFor(const TeamWorkspace& ws);
    static QString detailFor(const TeamWorkspace& ws, const TeamHandover& handover);

    void accept();
    void decline();

    bool working() const { return working_; }
    StyledText* title() const { return title_; }
    StyledText* detailLine() const { return detail_; }
    QWidget* crown() const { return crown_; }
    // None once the offer is accepted.
    QAbstractButton* acceptButton() const { return accept_; }
    QAbstractButton* declineButton() const { return decline_; }
    BusyLabel* acceptLabel() const { return busy_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void answer(bool accepting);
    void setWorking(bool value);

    TeamScreensHost& host_;
    TeamWorkspace ws_;
    TeamHandover handover_;
    bool working_ = false;
    StyledText* title_ = nullptr;
    StyledText* detail_ = nullptr;
    QWidget* crown_ = nullptr;
    QAbstractButton* accept_ = nullptr;
    QAbstractButton* decline_ = nullptr;
    BusyLabel* busy_ = nullptr;
};

}  // namespace tarnu
