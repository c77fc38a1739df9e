/*
 * Swaps between a members' pane and an activity pane according to the team model. Its signals all
 * lead to one method, which compares the wanted state with the widgets that exist and creates or
 * deletes the difference, so calling it again without a change is harmless.
 */
#include "Tarnu/Collaboration/Screens/TeamOrActivityPane.h"

#include <QVBoxLayout>

#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Design/SegmentedPicker.h"
#include "Tarnu/Teams/TeamsModel.h"

namespace tarnu {

TeamOrActivityPane::TeamOrActivityPane(CollabModel& model, std::function<QWidget*()> teamPane, QWidget* parent)
    : QWidget(parent), model_(model), makeTeamPane_(std::move(teamPane)) {
    setObjectName("teamOrActivityPane");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(18);
    TeamsModel& teams = model_.teams();
    connect(&teams, &TeamsModel::selectedWorkspaceChanged, this, &TeamOrActivityPane::follow);
    connect(&teams, &TeamsModel::workspacesChanged, this, &TeamOrActivityPane::follow);
    connect(&teams, &TeamsModel::showingActivityChanged, this, &TeamOrActivityPane::follow);
    follow();
}

void TeamOrActivityPane::follow() {
    TeamsModel& teams = model_.teams();
    const std::optional<TeamWorkspace> team = teams.selectedTeam();
    const bool activity = team && teams.showingActivity();

    if (team && !segments_) {
        segments_ = new SegmentedPicker({"Members", "Activity"}, activity ? 1 : 0);
        segments_->setObjectName("membersOrActivity");
        // A click just writes to the model; the pane is swapped when the model's signal comes back
        // to follow.
        connect(segments_, &SegmentedPicker::chosen, this,
                [this](int index) { model_.teams().setShowingActivity(index == 1); });
        column_->insertWidget(0, segments_, 0, Qt::AlignLeft);
    } else if (!team && segments_) {
        delete segments_;
        segments_ = nullptr;
    }
    if (segments_) segments_->setCurrent(activity ? 1 : 0);

    if (activity) {
        // The QPointer turns null on deletion, which is how the other branch knows to make a new
        // pane.
        delete teamPane_;
        if (activity_) {
            activity_->setTeam(*team);
        } else {
            activity_ = new ActivityPane(model_, *team);
            column_->addWidget(activity_, 1);
        }
    } else {
        delete activity_;
        // The factory may be empty or return null; then nothing is added and the next call tries
        // again.
        if (!teamPane_ && makeTeamPane_) {
            teamPane_ = makeTeamPane_();
            if (teamPane_) column_->addWidget(teamPane_, 1);
        }
    }
}

}  // namespace tarnu
