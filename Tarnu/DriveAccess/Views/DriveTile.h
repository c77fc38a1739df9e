#pragma once

// A drive drawn as a small rounded tile in its colour with its icon; a
// private drive carries a lock (as its glyph, or as a badge beside an icon),
// a fork without an icon shows the branch. The widget is 4 points larger
// than the tile on the right and below, where the badge reaches out.

#include <QWidget>

#include "TarnuCore/Workspace/DriveList.h"

namespace tarnu {

class DriveTile : public QWidget {
  public:
    DriveTile(DriveInfo drive, bool isPrivate, double size, QWidget* parent = nullptr);

    // The badge's lock, when the tile shows one (its accessible name is
    // "Private").
    QWidget* badge() const { return badge_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    DriveInfo drive_;
    double size_;
    QWidget* badge_ = nullptr;
};

}  // namespace tarnu
