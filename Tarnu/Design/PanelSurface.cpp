/*
 * Paints the card under a floating panel, either as translucent layers or as one opaque fill with
 * an edge. The painting functions and the widget share one shape routine, so their cards match,
 * but the shadow takes two routes: the functions paint it as rings beneath the shape, the widget
 * leaves it to a graphics effect. The widget's look is settled at construction, while colours are
 * resolved at each paint.
 */
#include "Tarnu/Design/PanelSurface.h"

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {

PanelLook panelLook(const QStringList& arguments) {
    return panelSnapshotMode(arguments) ? PanelLook::opaque : PanelLook::glass;
}

PanelLook panelLook() { return panelSnapshotMode() ? PanelLook::opaque : PanelLook::glass; }

PanelShadow panelShadow(PanelLook look) {
    if (look == PanelLook::opaque) return {0.5, 20, 10};
    return {0.6, 24, 14};
}

PanelShadow panelShadow() { return panelShadow(panelLook()); }

namespace {

// A blur approximated by rings whose alpha falls off towards the edge, so no
// offscreen pixmap is needed per paint.
void paintRings(QPainter& painter, const QRectF& rect, double radius, PanelShadow shadow, const QWidget* widget) {
    const auto [opacity, blur, offset] = shadow;
    const int rings = static_cast<int>(blur / 2);
    const QColor base = Palette::shadow.resolve(widget);
    // The widest ring goes first and the narrower ones pile up on it, so the middle ends darkest.
    // With blur 24 and opacity 0.6 there are 12 rings: the outermost spreads 12 and takes about
    // 0.008 of the base alpha, the innermost spreads 1 and takes 0.1.
    for (int ring = rings; ring >= 1; --ring) {
        const double spread = blur * ring / rings / 2;
        QColor shade = base;
        shade.setAlphaF(static_cast<float>(base.alphaF() * opacity * 2.0 / rings * (1.0 - double(ring - 1) / rings)));
        painter.fillPath(
            continuousRect(rect.adjusted(-spread, -spread + offset, spread, spread + offset), radius + spread), shade);
    }
}

void paintShape(QPainter& painter, const QRectF& rect, double radius, const QWidget* widget, PanelLook look) {
    const QPainterPath panel = continuousRect(rect, radius);
    if (look == PanelLook::glass) {
        painter.fillPath(panel, Palette::canvas.resolve(widget));
        painter.fillPath(panel, Palette::glassTint.resolve(widget));
        return;
    }
    QColor fill = Palette::canvas.resolve(widget);
    // The panel colour is translucent in both appearances, so its alpha is raised to 1 here or the
    // backdrop would show through.
    fill.setAlphaF(1);
    painter.fillPath(panel, fill);
    strokeInside(painter, rect, radius, 0.5, Palette::panelEdge.resolve(widget));
}

}  // namespace

void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget,
                       PanelLook look) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The rings also fill the area under the card, so they must come before the shape that covers
    // them.
    if (shadow) paintRings(painter, rect, radius, panelShadow(), widget);
    paintShape(painter, rect, radius, widget, look);
    painter.restore();
}

void paintPanelSurface(QPainter& painter, const QRectF& rect, double radius, bool shadow, const QWidget* widget) {
    paintPanelSurface(painter, rect, radius, shadow, widget, PanelLook::opaque);
}

PanelSurface::PanelSurface(double radius, bool shadow, QWidget* parent, std::optional<PanelLook> look)
    : QWidget(parent), radius_(radius), shadow_(shadow), look_(look.value_or(panelLook())) {
    setAttribute(Qt::WA_TranslucentBackground);
    if (shadow) {
        // The blur follows the painted shape, so the shadow hugs the corners.
        const auto [opacity, blur, offset] = panelShadow(look_);
        // Built from this widget's own look, so a look passed in brings its matching shadow. The
        // widget takes ownership of the effect.
        setGraphicsEffect(new PaletteShadow(Palette::shadow, opacity, blur, {0, offset}, this));
    }
}

void PanelSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    paintShape(painter, QRectF(rect()), radius_, this, look_);
}

}  // namespace tarnu
