#pragma once

// The team screens inside the settings window. The window's library sits
// below the team screens, so the shell places them: the header at the head
// of the sidebar, the workspace pane of the selected workspace, the Drives
// pane with the joins that wait at its top, and the join sheet while the
// team model's `showingJoin` is true.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <optional>
#include <string>

#include "Tarnu/Teams/Screens/JoinTeamSheet.h"

namespace tarnu {

class AppModel;
class SettingsView;
class SettingsWindow;
class WorkspaceSource;

class SettingsTeamScreens : public QObject {
  public:
    // `personal` backs the workspace pane while no team is selected.
    SettingsTeamScreens(AppModel& model, SettingsWindow& window, WorkspaceSource& personal, QObject* parent = nullptr);

    // The presented join sheet's dialog and sheet; nothing while none is shown.
    QDialog* joinDialog() const { return joinDialog_; }
    JoinTeamSheet* joinSheet() const { return joinSheet_; }

  private:
    void followShowingJoin();
    void presentJoin(SettingsView& view);

    AppModel& model_;
    SettingsWindow& window_;
    std::optional<std::string> selection_;
    QPointer<QDialog> joinDialog_;
    QPointer<JoinTeamSheet> joinSheet_;
};

}  // namespace tarnu
