#pragma once

// The settings window's team pane: for a selected team a Members/Activity
// switch over the team pane or the team's activity; without one the team
// pane alone. The switch is the team model's `showingActivity`. Changing the
// selected team keeps the activity pane (and its filters) and loads the new
// team's feed; Members and back again makes a new one.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Collaboration/Screens/ActivityPane.h"

class QVBoxLayout;

namespace tarnu {

class SegmentedPicker;

class TeamOrActivityPane : public QWidget {
  public:
    // `teamPane` makes the members' pane, which the team screens provide.
    TeamOrActivityPane(CollabModel& model, std::function<QWidget*()> teamPane, QWidget* parent = nullptr);

    SegmentedPicker* segments() const { return segments_; }
    ActivityPane* activity() const { return activity_; }
    QWidget* teamPane() const { return teamPane_; }

  private:
    void follow();

    CollabModel& model_;
    std::function<QWidget*()> makeTeamPane_;
    QVBoxLayout* column_;
    SegmentedPicker* segments_ = nullptr;
    QPointer<ActivityPane> activity_;
    QPointer<QWidget> teamPane_;
};

}  // namespace tarnu
