#pragma once

#include <QPainter>
#include <QRectF>

class QWidget;

namespace tarnu {

// The floating-panel surface: the panel colour of the appearance, opaque,
// with a 0.5 hairline edge and, when `shadow` is on, the palette's shadow
// below it. Compositors here give a panel no glass to see through, so the
// solid form is the one drawn everywhere. Off-screen renders for the panel
// flags use the lighter shadow (50 %, blur 20, 10 down), screens the deeper
// one (60 %, blur 24, 14 down). The rect is the panel itself; the shadow
// reaches outside it.
void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget);

struct PanelShadow {
    double opacity;
    double blur;
    double offset;
};
// The shadow drawn in the current mode.
PanelShadow panelShadow();

}  // namespace tarnu
