#pragma once

// The onboarding pages' icon tile: a 104-point ink square with corners of
// radius 26 and a soft shadow, holding a mark in the contrasting colour; on
// pages that confirm something, the green check badge at its bottom-trailing
// corner, 8 points out to the right and below.

#include <QWidget>

namespace tarnu {

class IconTile : public QWidget {
  public:
    // `mark` is drawn centred in the tile (its colour is the caller's: the
    // palette's onSolid).
    IconTile(QWidget* mark, bool badge, QWidget* parent = nullptr);
    bool hasBadge() const { return badge_; }
    // The tile's square inside the widget (room is left for shadow and badge).
    static QRectF tileRect();

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool badge_;
};

}  // namespace tarnu
