#pragma once

// The four sheets that confirm or start one team operation: removing a
// member, leaving a team, deleting a team workspace and making a new one.
// Each runs its operation through the team model, shows the model's last
// error inside the frame, calls `onDone` after a success and stays open after
// a failure. An operation outlives its sheet: closed while it runs, its
// success still switches the settings pane and opens the set-up window, and
// nothing is written into the closed sheet.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "TarnuCore/Teams/TeamTypes.h"

class QAbstractButton;
class QDialog;
class QLineEdit;
class QVBoxLayout;

namespace tarnu {

class BusyLabel;
class TeamScreensHost;
class TeamSheet;

namespace TeamSheetRules {
// Whether the typed confirmation names the workspace: the same characters in
// the same case, untrimmed, canonically equivalent forms counting as equal.
// An empty text never matches.
bool deleteNameMatches(const QString& typed, const std::string& name);
// The name with tabs and Unicode space separators trimmed from both ends
// (line breaks stay).
QString trimmedHorizontally(const QString& name);
}  // namespace TeamSheetRules

// What the four sheets share: the frame rebuilt whenever the model's error
// changes, the action button with its busy label, and `working`.
class TeamActionSheet : public QWidget {
  public:
    TeamSheet* frame() const { return frame_; }
    QAbstractButton* actionButton() const { return action_; }
    // The sheet's text field, for the delete and new-team sheets.
    QLineEdit* field() const { return field_; }
    bool working() const { return working_; }

  protected:
    TeamActionSheet(TeamScreensHost& host, std::function<void()> onDone, QWidget* parent);
    // Builds the frame anew from the current texts and the model's error.
    void rebuild();
    virtual QString titleMarkup() const = 0;
    virtual QStringList titleArguments() const = 0;
    virtual QString detail() const = 0;
    virtual QAbstractButton* makeAction(QWidget* label) = 0;
    virtual QString actionLabel() const = 0;
    virtual QWidget* makeContent() { return nullptr; }
    virtual bool actionEnabled() const { return !working_; }
    virtual bool dangerous() const { return true; }
    void setWorking(bool value);
    void refreshAction();
    QLineEdit* makeField(const QString& placeholder, QString* bound);

    TeamScreensHost& host_;
    std::function<void()> onDone_;
    bool working_ = false;

  private:
    QVBoxLayout* layout_;
    TeamSheet* frame_ = nullptr;
    QAbstractButton* action_ = nullptr;
    BusyLabel* busy_ = nullptr;
    QLineEdit* field_ = nullptr;
};

class RemoveMemberSheet : public TeamActionSheet {
  public:
    RemoveMemberSheet(TeamScreensHost& host, TeamWorkspace ws, TeamMember member, std::function<void()> onDone,
                      QWidget* parent = nullptr);
    void remove();

  protected:
    QString titleMarkup() const override { return "Remove %1?"; }
    QStringList titleArguments() const override;
    QString detail() const override;
    QAbstractButton* makeAction(QWidget* label) override;
    QString actionLabel() const override { return "Remove"; }

  private:
    TeamWorkspace ws_;
    TeamMember member_;
};

class LeaveTeamSheet : public TeamActionSheet {
  public:
    LeaveTeamSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QWidget* parent = nullptr);
    void leave();

  protected:
    QString titleMarkup() const override { return "Leave %1?"; }
    QStringList titleArguments() const override;
    QString detail() const override;
    QAbstractButton* makeAction(QWidget* label) override;
    QString actionLabel() const override { return "Leave"; }

  private:
    TeamWorkspace ws_;
};

class DeleteWorkspaceSheet : public TeamActionSheet {
  public:
    DeleteWorkspaceSheet(TeamScreensHost& host, TeamWorkspace ws, std::function<void()> onDone, QString typed = {},
                         QWidget* parent = nullptr);
    void deleteWorkspace();
    const QString& typed() const { return typed_; }

  protected:
    QString titleMarkup() const override { return "Delete %1?"; }
    QStringList titleArguments() const override;
    QString detail() const override;
    QAbstractButton* makeAction(QWidget* label) override;
    QString actionLabel() const override { return "Delete workspace"; }
    QWidget* makeContent() override;
    bool actionEnabled() const override;

  private:
    TeamWorkspace ws_;
    QString typed_;
};

class NewTeamSheet : public TeamActionSheet {
  public:
    NewTeamSheet(TeamScreensHost& host, std::function<void()> onDone, QString name = {}, QWidget* parent = nullptr);
    void create();
    const QString& name() const { return name_; }

  protected:
    QString titleMarkup() const override { return "New team workspace"; }
    QStringList titleArguments() const override { return {}; }
    QString detail() const override;
    QAbstractButton* makeAction(QWidget* label) override;
    QString actionLabel() const override { return "Create"; }
    QWidget* makeContent() override;
    bool actionEnabled() const override;
    bool dangerous() const override { return false; }
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QString name_;
};

// Shows the sheet `make` builds as a window-modal dialog over `presenter`,
// named for assistive technologies; the `onDone` it is given closes the
// dialog (Escape cancels through the sheet's own frame).
QDialog* presentSheet(QWidget* presenter, const std::function<TeamActionSheet*(std::function<void()>)>& make,
                      const QString& accessibleName);

// What the panes call to open each sheet over themselves. `onDone` (which may
// be empty) runs when the sheet closes after its success or its Cancel; an
// operation that outlives its sheet may call it after the presenter is gone,
// so it reaches the pane only through a guarded pointer.
QDialog* presentRemoveMember(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                             const TeamMember& member, std::function<void()> onDone = {});
QDialog* presentLeaveTeam(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                          std::function<void()> onDone = {});
QDialog* presentDeleteWorkspace(QWidget* presenter, TeamScreensHost& host, const TeamWorkspace& ws,
                                std::function<void()> onDone = {});
QDialog* presentNewTeam(QWidget* presenter, TeamScreensHost& host, std::function<void()> onDone = {});

}  // namespace tarnu
