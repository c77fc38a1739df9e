#pragma once

#include <QWidget>

namespace tarnu {

// The surface a floating panel's cards are drawn on. Compositors here give a
// window nothing to blur, so the glass stands in as its tint laid over the
// panel colour, with a 0.5 hairline edge and, when `shadow` is on, the deeper
// screen shadow below it. When an off-screen render of a panel is asked for
// (`panelSnapshotMode`), the card takes the opaque look of `paintPanelSurface`
// with the lighter render shadow, so pictures do not depend on what is behind.
// Children are laid out inside `radius`-rounded corners by whoever fills it;
// the panel adds no padding.
class GlassPanel : public QWidget {
  public:
    GlassPanel(double radius, bool shadow, QWidget* parent = nullptr);
    double radius() const { return radius_; }

    // The surface alone, for widgets that paint it as their own background.
    static void paint(QPainter& painter, const QRectF& rect, double radius, const QWidget* widget);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
};

}  // namespace tarnu
