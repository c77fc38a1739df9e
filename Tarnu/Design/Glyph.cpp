/*
 * Paints a few small icons from strokes and fills, with no image files. The constructor turns the
 * text size into a fixed square box; each paint then resolves the ink, maps a unit square onto
 * that box and picks the shape by name. The ink is resolved at paint time, so a changed appearance
 * needs a repaint and nothing else.
 */
#include "Tarnu/Design/Glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"

namespace tarnu {

Glyph::Glyph(const QString& name, double size, std::optional<AdaptiveColor> color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(color) {
    // Rounded up so the box never falls short of the scaled size: a size of 14 gives 16.8, so 17
    // pixels a side.
    const int side = static_cast<int>(std::ceil(size * 1.2));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Glyph::setColor(std::optional<AdaptiveColor> color) {
    color_ = color;
    update();
}

void Glyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QColor ink = color_.value_or(foreground(this)).resolve(this);
    // Drawn on a unit square, inset a little so strokes stay inside.
    const double s = width();
    // In a 20 pixel box the unit square covers 2 to 18 both ways. Pen widths scale with it, so
    // 0.09 becomes 1.44 pixels.
    painter.translate(s * 0.1, s * 0.1);
    painter.scale(s * 0.8, s * 0.8);
    QPen pen(ink, 0.09);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (name_ == QLatin1String("envelope")) {
        painter.drawRoundedRect(QRectF(0.02, 0.18, 0.96, 0.64), 0.1, 0.1);
        painter.drawPolyline(QPolygonF({QPointF(0.06, 0.24), QPointF(0.5, 0.56), QPointF(0.94, 0.24)}));
    } else if (name_ == QLatin1String("ellipsis")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        for (double x : {0.14, 0.5, 0.86}) painter.drawEllipse(QPointF(x, 0.5), 0.09, 0.09);
    } else if (name_ == QLatin1String("checkmark.circle.fill")) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        // The tick is cut out of the disc, so the row's background shows.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        // Clear mode erases whatever the stroke covers, so the black here is never seen. The disc
        // has to be painted first.
        QPen tick(Qt::black, 0.11);
        tick.setCapStyle(Qt::RoundCap);
        tick.setJoinStyle(Qt::RoundJoin);
        painter.setPen(tick);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(QPolygonF({QPointF(0.28, 0.52), QPointF(0.44, 0.68), QPointF(0.72, 0.34)}));
    } else if (name_ == QLatin1String("chevron.up.chevron.down")) {
        painter.drawPolyline(QPolygonF({QPointF(0.3, 0.38), QPointF(0.5, 0.18), QPointF(0.7, 0.38)}));
        painter.drawPolyline(QPolygonF({QPointF(0.3, 0.62), QPointF(0.5, 0.82), QPointF(0.7, 0.62)}));
    }
}

}  // namespace tarnu
