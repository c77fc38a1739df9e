/*
 * Paints a rounded panel: a base colour, a tint over it and a border inside the edge. paint()
 * takes its rectangle, radius and widget as arguments, and paintEvent() calls it with the panel's
 * own.
 */
#include "Tarnu/Design/GlassPanel.h"

#include <QPainter>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Metrics.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/PanelSurface.h"

namespace tarnu {

GlassPanel::GlassPanel(double radius, bool shadow, QWidget* parent) : QWidget(parent), radius_(radius) {
    // The corners outside the rounded shape are never painted, so they have to stay transparent.
    setAttribute(Qt::WA_TranslucentBackground);
    if (shadow) {
        // The blur follows the painted shape, so the shadow hugs the corners.
        const auto [opacity, blur, offset] = panelShadow();
        // The widget takes ownership of the effect. The offset is vertical only.
        setGraphicsEffect(new PaletteShadow(Palette::shadow, opacity, blur, {0, offset}, this));
    }
}

void GlassPanel::paint(QPainter& painter, const QRectF& rect, double radius, const QWidget* widget) {
    // Snapshot renders use the shared panel surface instead, and return before the painter's state
    // is saved.
    if (panelSnapshotMode()) return paintPanelSurface(painter, rect, radius, false, widget);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = continuousRect(rect, radius);
    painter.fillPath(shape, Palette::canvas.resolve(widget));
    // The tint goes on second, so that it blends with the canvas colour beneath it.
    painter.fillPath(shape, Palette::glassTint.resolve(widget));
    strokeInside(painter, rect, radius, metrics::border, Palette::panelEdge.resolve(widget));
    painter.restore();
}

void GlassPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    paint(painter, QRectF(rect()), radius_, this);
}

}  // namespace tarnu
