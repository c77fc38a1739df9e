#include "Tarnu/App/SettingsTeamScreens.h"

#include <QDialog>
#include <QVBoxLayout>

#include "Tarnu/App/AppDrivesPane.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/MenuBarView.h"
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"
#include "Tarnu/Collaboration/Screens/TeamOrActivityPane.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Settings/Window/WorkspacePane.h"
#include "Tarnu/Teams/Screens/JoinTeamSheet.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/WaitingJoins.h"
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "Tarnu/Trust/Screens/TeamTrustSection.h"
#include "Tarnu/Trust/Screens/TrustStatusCard.h"

namespace tarnu {

SettingsTeamScreens::SettingsTeamScreens(AppModel& model, SettingsWindow& window, WorkspaceSource& personal,
                                         QObject* parent)
    : QObject(parent), model_(model), window_(window), selection_(model.teamModel().selectedWorkspace()) {
    SettingsPanes& panes = window.panes();
    panes.setHead({[&model](bool selected) -> QWidget* {
                       auto* header = new SettingsHeader(model, selected);
                       // The header follows the team model itself; the account is the shell's.
                       connect(&model, &AppModel::accountChanged, header, &SettingsHeader::refresh);
                       return header;
                   },
                   [](QWidget* head, bool selected) { static_cast<SettingsHeader*>(head)->setSelected(selected); }});

    // The selected team workspace's pane, else the personal workspace's.
    panes.add(SettingsPane::workspace, [&model, &personal]() -> QWidget* {
        if (auto team = model.teamModel().selectedTeam())
            return new TeamWorkspacePane(model, *team, [](double share) { return new UsageBar(share); });
        return new WorkspacePane(personal);
    });
    // The team model announces every write of the selection, also of the
    // same workspace: only another workspace replaces the pane (and what is
    // typed in it).
    connect(&model.teamModel(), &TeamsModel::selectedWorkspaceChanged, this, [this] {
        auto now = model_.teamModel().selectedWorkspace();
        if (now == selection_) return;
        selection_ = std::move(now);
        window_.reload(SettingsPane::workspace);
    });

    // The Drives pane: the joins that wait for an admin at its top, then
    // every workspace's section, each team's with its compact trust status.
    panes.add(SettingsPane::drives, [&model]() -> QWidget* { return makeDrivesPane(model); });

    // The notifications pane and the team pane with the team's activity, over
    // the collaboration model (made when a pane first shows).
    panes.add(SettingsPane::notifications, [&model]() -> QWidget* {
        CollabModel* collab = model.collab().model();
        return collab ? new NotificationsPane(*collab) : new QWidget;
    });
    panes.add(SettingsPane::team, [&model]() -> QWidget* {
        auto members = [&model]() -> QWidget* { return new TeamPane(model, teamPaneTrustViews(model)); };
        CollabModel* collab = model.collab().model();
        return collab ? static_cast<QWidget*>(new TeamOrActivityPane(*collab, members)) : members();
    });

    connect(&model.teamModel(), &TeamsModel::showingJoinChanged, this, &SettingsTeamScreens::followShowingJoin);
    window.setOnOpen([this](SettingsView& view) {
        if (model_.teamModel().showingJoin()) presentJoin(view);
    });
}

void SettingsTeamScreens::followShowingJoin() {
    if (!model_.teamModel().showingJoin()) {
        if (joinDialog_) joinDialog_->close();
        return;
    }
    // A closed window presents the sheet when it opens.
    if (auto* view = window_.view()) presentJoin(*view);
}

void SettingsTeamScreens::presentJoin(SettingsView& view) {
    if (joinDialog_) return;
    auto* dialog = new QDialog(&view);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName("Join a team");
    dialog->setWindowTitle("Join a team");
    TeamsModel& teams = model_.teamModel();
    JoinTeamSheet::Options options;
    options.setupNote = [this]() -> QWidget* { return new TeamsSetupNote(model_); };
    // Done, Cancel and closing the window alike lower the flag; writing the
    // value it holds notifies nobody, so the two ways cannot loop.
    auto* sheet = new JoinTeamSheet(
        model_, [&teams] { teams.setShowingJoin(false); }, std::move(options));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sheet);
    connect(dialog, &QDialog::finished, &teams, [&teams] { teams.setShowingJoin(false); });
    // Gone with the window: the guards are cleared before the flag is
    // lowered, so nothing reaches the dialog while it is destroyed.
    connect(dialog, &QObject::destroyed, this, [this] {
        joinDialog_ = nullptr;
        joinSheet_ = nullptr;
        model_.teamModel().setShowingJoin(false);
    });
    joinDialog_ = dialog;
    joinSheet_ = sheet;
    dialog->show();
}

}  // namespace tarnu
