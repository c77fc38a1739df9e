#pragma once

#include <QWidget>
#include <string>

#include "Tarnu/Design/Palette.h"

namespace tarnu {

// A thin bar showing what share of the available storage is used: as wide as
// it is given, 6 points high.
class UsageBar : public QWidget {
  public:
    explicit UsageBar(double fraction, QWidget* parent = nullptr);

    static constexpr double height = 6;
    // Below 0 or not a number counts as 0, above 1 as 1.
    static double clamped(double fraction);
    // At least 6 points for any used space, so a sliver stays visible.
    static double fillWidth(double width, double fraction);
    // Amber above 90 %, else ink.
    static AdaptiveColor fillColor(double fraction);
    // "N percent", N truncated toward zero.
    static std::string accessibleValue(double fraction);

    double fraction() const { return fraction_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double fraction_;
};

}  // namespace tarnu
