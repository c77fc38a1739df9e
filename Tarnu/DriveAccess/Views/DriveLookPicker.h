#pragma once

// Where a person gives a drive its colour and icon: the drive's tile and
// name, a grid of colours and one of icons (each starting with the default),
// and "Reset to default" once the drive has a look of its own. It shows the
// drive it was given and stores nothing: every choice goes to `onPick` with
// the icon and colour ids to store (none meaning the default).

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu {

// The grids' columns: how many, each this wide, this far apart (the Drives
// pane's eight of 32 points, 8 apart).
struct DriveLookColumns {
    int count = 8;
    double width = 32;
    double spacing = 8;
};

class DriveLookPicker : public QWidget {
  public:
    using OnPick = std::function<void(std::optional<std::string> icon, std::optional<std::string> color)>;
    using Columns = DriveLookColumns;

    DriveLookPicker(DriveInfo drive, bool isPrivate, OnPick onPick, Columns columns = {}, QWidget* parent = nullptr);

  private:
    DriveInfo drive_;
    OnPick onPick_;
};

}  // namespace tarnu
