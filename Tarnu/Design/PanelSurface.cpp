#include "Tarnu/Design/PanelSurface.h"

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

PanelShadow panelShadow() {
    if (panelSnapshotMode()) return {0.5, 20, 10};
    return {0.6, 24, 14};
}

void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (shadow) {
        // A blur approximated by rings whose alpha falls off towards the
        // edge, so no offscreen pixmap is needed per paint.
        const auto [opacity, blur, offset] = panelShadow();
        const int rings = static_cast<int>(blur / 2);
        QColor base = Palette::shadow.resolve(widget);
        for (int ring = rings; ring >= 1; --ring) {
            const double spread = blur * ring / rings / 2;
            QColor shade = base;
            shade.setAlphaF(
                static_cast<float>(base.alphaF() * opacity * 2.0 / rings * (1.0 - double(ring - 1) / rings)));
            painter.fillPath(
                continuousRect(rect.adjusted(-spread, -spread + offset, spread, spread + offset), radius + spread),
                shade);
        }
    }
    QColor fill = Palette::canvas.resolve(widget);
    fill.setAlphaF(1);
    const QPainterPath panel = continuousRect(rect, radius);
    painter.fillPath(panel, fill);
    painter.setPen(QPen(Palette::panelEdge.resolve(widget), 0.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(continuousRect(rect.adjusted(0.25, 0.25, -0.25, -0.25), radius));
    painter.restore();
}

}  // namespace tarnu
