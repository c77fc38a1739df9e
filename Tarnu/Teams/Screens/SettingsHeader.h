#pragma once

// The head of the settings window's sidebar: who is signed in, which
// workspace is selected, and the switcher that picks another workspace,
// makes a team or joins one. The selection is the team model's; these views
// keep only whether the switcher or the new-team sheet is open.

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "TarnuCore/Teams/TeamTypes.h"

class QLabel;

namespace tarnu {

class StyledText;
class Text;

namespace WorkspaceRules {
// "Sign in" signed out; else the name, else the e-mail (present but empty
// still counts), else "Tarnu account".
QString headerTitle(const std::optional<TeamScreensHost::Account>& account);
// The selected team's name, or "Personal", then " workspace".
QString workspaceLine(const std::optional<TeamWorkspace>& selected);
// "Owner · 4 people": the role word and the service's member count.
QString switcherDetail(const TeamWorkspace& ws);
// The first character upper-cased, "?" for an empty name.
QString smallTileText(const QString& name);
// The drives the card counts: the loaded list's live drives, else 1.
int driveCount(TeamsModel& teams, const TeamWorkspace& ws);
// The loaded member list's size when there is an entry, else the service's count.
int peopleCount(const TeamsModel& teams, const TeamWorkspace& ws);
Chip::Tone roleTone(TeamWorkspace::Role role);
}  // namespace WorkspaceRules

// A role as a chip: Owner in the accent tone, Admin neutral, the others outlined.
Chip* roleChip(TeamWorkspace::Role role);

// The 28-point ink tile of a switcher row.
class SmallTile : public QWidget {
  public:
    explicit SmallTile(const QString& name, QWidget* parent = nullptr);
    const QString& shown() const { return text_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QString text_;
};

// A workspace's card: its tile, name and summary, and the caller's view at
// the trailing end, on the group surface.
class TeamCard : public QWidget {
  public:
    TeamCard(TeamScreensHost& host, const TeamWorkspace& ws, QWidget* trailing, QWidget* parent = nullptr);
    QString summary() const;

  private:
    StyledText* summary_;
};

// One row of the switcher: a workspace, selected or not, or an action.
class SwitcherRow : public QAbstractButton {
  public:
    SwitcherRow(const QString& title, const QString& detail, bool selected, QWidget* parent = nullptr);
    SwitcherRow(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    bool selected() const { return selected_; }
    QWidget* checkmark() const { return check_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool selected_ = false;
    QWidget* check_ = nullptr;
    int height_;
};

// The switcher's list: Personal, each team in the service's order, then
// "New team workspace…" and "Join a team…".
class WorkspaceSwitcher : public QWidget {
  public:
    WorkspaceSwitcher(TeamScreensHost& host, std::function<void()> newTeam, std::function<void()> join,
                      std::function<void()> done, QWidget* parent = nullptr);
    static constexpr int width = 272;

    // A picked row: the selection, the Team pane instead of the Account pane
    // for a team, then `done`.
    void pick(const std::optional<TeamWorkspace>& ws);
    std::vector<SwitcherRow*> workspaceRows() const { return rows_; }
    SwitcherRow* newTeamRow() const { return newTeam_; }
    SwitcherRow* joinRow() const { return join_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TeamScreensHost& host_;
    std::function<void()> done_;
    std::vector<SwitcherRow*> rows_;
    SwitcherRow* newTeam_;
    SwitcherRow* join_;
};

class SettingsHeader : public QWidget {
  public:
    SettingsHeader(TeamScreensHost& host, bool selected, QWidget* parent = nullptr);
    ~SettingsHeader() override;

    // Reads the account and the selection again (the shell calls it when
    // the account changes; the team model's changes are followed by itself).
    void refresh();
    QAbstractButton* accountButton() const { return account_; }
    QAbstractButton* switchButton() const { return switch_; }
    StyledText* titleLine() const { return title_; }
    QString workspaceText() const;
    bool selected() const { return selected_; }
    // Whether the Account pane is shown: the header's fill follows it.
    void setSelected(bool selected);
    // The open switcher, in its popup window; nothing while closed.
    WorkspaceSwitcher* switcher() const { return switcher_; }
    bool switching() const { return popup_ != nullptr; }
    bool creating() const { return creating_; }
    void setSwitching(bool on);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    TeamScreensHost& host_;
    bool selected_;
    QAbstractButton* account_;
    QAbstractButton* switch_;
    QWidget* avatarSlot_;
    StyledText* title_;
    QWidget* workspace_;
    QPointer<QWidget> popup_;
    QPointer<WorkspaceSwitcher> switcher_;
    bool creating_ = false;
};

}  // namespace tarnu
