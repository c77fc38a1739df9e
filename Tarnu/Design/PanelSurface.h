#pragma once

#include <QPainter>
#include <QRectF>
#include <QStringList>
#include <QWidget>
#include <optional>

namespace tarnu {

// The surface the floating panels lie on (the proxy offer, the drop panel,
// the launcher's cards, the share sheet, the comments panel). Compositors
// here blur nothing behind a window, so on screen the glass is its tint over
// the translucent panel colour of a translucent window, with no edge and the
// deep shadow (60 %, blur 24, 14 down). The off-screen renders of the panel
// flags draw the opaque panel colour instead, with a 0.5 edge and the lighter
// shadow (50 %, blur 20, 10 down), so a picture does not depend on what
// happened to be behind the window.
enum class PanelLook { glass, opaque };

// The look of this process: opaque when the command line asks for a panel
// render (`panelSnapshotMode`), decided once; glass otherwise.
PanelLook panelLook();
// The rule itself, for any argument list.
PanelLook panelLook(const QStringList& arguments);

struct PanelShadow {
    double opacity;
    double blur;
    double offset;
};
PanelShadow panelShadow(PanelLook look);
// The shadow drawn in the process's look.
PanelShadow panelShadow();

// The opaque look, painted: the panel colour at full opacity with the 0.5
// edge inside `rect` and, when `shadow` is on, the shadow of the process's
// look around it (it reaches outside `rect`). For panels that choose their
// flat form by a flag of their own.
void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget);
// Either look, painted the same way.
void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget,
                       PanelLook look);

// A panel's content on the surface: children are laid out inside the
// `radius`-rounded shape by whoever fills it (the surface adds no padding).
// The shadow is drawn outside the widget's frame, following the painted
// shape, so its parent leaves room for it. The window holding it needs a
// translucent background for the glass look's corners and tint.
class PanelSurface : public QWidget {
  public:
    PanelSurface(double radius, bool shadow, QWidget* parent = nullptr, std::optional<PanelLook> look = {});
    double radius() const { return radius_; }
    PanelLook look() const { return look_; }
    bool shadow() const { return shadow_; }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    double radius_;
    bool shadow_;
    PanelLook look_;
};

}  // namespace tarnu
