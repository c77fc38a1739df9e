/*
 * Draws named icons as vector shapes and fades widgets in. Symbol is a small fixed-size widget;
 * its paintEvent resolves the colour and hands everything to paint, which sets up a round-capped
 * pen and maps the unit square into the given box. paint handles a few names itself, then tries
 * the drive symbols, the launcher symbols and lastly the settings symbols, so coordinates in these
 * helpers are fractions of that square, with y growing downwards. A name none of them knows draws
 * nothing. fadeIn is separate: it raises a widget's opacity from 0 with a helper object driven by
 * the shared ViewClock.
 */
#include "Tarnu/Design/Symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

namespace {

// Fills a disc without an outline, so its radius is exact and does not grow with the pen. The
// radius is in unit-square terms: 0.05 in a box 20 wide, where the square is 15.2 wide, comes to
// 0.76. Saving and restoring leaves the caller's outline pen in place for what it draws next.
void dot(QPainter& painter, QPointF centre, double radius, const QColor& color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

// The symbols of the settings window's sidebar and rows, on the unit square.
void drawSettingsSymbol(QPainter& painter, const QString& name, const QColor& color) {
    // The blocks below are separate if chains with no early return, so a name is tried against all
    // of them. A name must appear in one chain only, or its drawings would be stacked. A name that
    // matches nothing leaves the painter untouched. Angles for drawArc are in sixteenths of a
    // degree, start at three o'clock and run counter-clockwise, so 0 with a span of 180 * 16 is
    // the upper half.
    auto line = [&](double x1, double y1, double x2, double y2) { painter.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    if (name == QLatin1String("magnifyingglass")) {
        painter.drawEllipse(QRectF(0.05, 0.05, 0.62, 0.62));
        line(0.6, 0.6, 0.95, 0.95);
    } else if (name == QLatin1String("person.crop.circle")) {
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        painter.drawEllipse(QRectF(0.35, 0.2, 0.3, 0.3));
        painter.drawArc(QRectF(0.2, 0.6, 0.6, 0.5), 35 * 16, 110 * 16);
    } else if (name == QLatin1String("person.fill")) {
        painter.save();
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(0.3, 0.02, 0.4, 0.4));
        painter.drawRoundedRect(QRectF(0.08, 0.52, 0.84, 0.46), 0.3, 0.3);
        painter.restore();
    } else if (name == QLatin1String("slider.horizontal.3")) {
        const double rows[3][2] = {{0.18, 0.3}, {0.5, 0.7}, {0.82, 0.45}};
        for (const auto& row : rows) {
            line(0.04, row[0], 0.96, row[0]);
            dot(painter, QPointF(row[1], row[0]), 0.1, color);
        }
    } else if (name == QLatin1String("externaldrive") || name == QLatin1String("internaldrive")) {
        painter.drawRoundedRect(QRectF(0.02, 0.28, 0.96, 0.46), 0.12, 0.12);
        dot(painter, QPointF(0.8, 0.51), 0.05, color);
        if (name == QLatin1String("internaldrive")) line(0.14, 0.51, 0.5, 0.51);
    } else if (name == QLatin1String("bell")) {
        QPainterPath bell;
        bell.moveTo(0.14, 0.76);
        bell.lineTo(0.86, 0.76);
        // The second moveTo begins a new subpath, so the rim at y 0.76 stays wider than the body,
        // which leaves it at x 0.2 and returns at 0.8.
        bell.moveTo(0.2, 0.76);
        bell.cubicTo(0.3, 0.6, 0.2, 0.12, 0.5, 0.12);
        bell.cubicTo(0.8, 0.12, 0.7, 0.6, 0.8, 0.76);
        painter.drawPath(bell);
        painter.drawArc(QRectF(0.4, 0.76, 0.2, 0.18), 180 * 16, 180 * 16);
    } else if (name == QLatin1String("square.stack.3d.up")) {
        painter.drawPolygon(
            QPolygonF({QPointF(0.5, 0.05), QPointF(0.95, 0.3), QPointF(0.5, 0.55), QPointF(0.05, 0.3)}));
        painter.drawPolyline(QPolygonF({QPointF(0.05, 0.5), QPointF(0.5, 0.75), QPointF(0.95, 0.5)}));
        painter.drawPolyline(QPolygonF({QPointF(0.05, 0.7), QPointF(0.5, 0.95), QPointF(0.95, 0.7)}));
    } else if (name == QLatin1String("person.2")) {
        painter.drawEllipse(QRectF(0.1, 0.18, 0.32, 0.32));
        painter.drawArc(QRectF(0.0, 0.6, 0.52, 0.5), 20 * 16, 140 * 16);
        painter.drawEllipse(QRectF(0.56, 0.12, 0.3, 0.3));
        // This arc stops at 130 degrees instead of 160, leaving out the shoulder that would run
        // towards the first figure.
        painter.drawArc(QRectF(0.5, 0.52, 0.48, 0.46), 20 * 16, 110 * 16);
    } else if (name == QLatin1String("icloud.and.arrow.up")) {
        QPainterPath left, top, right, base;
        left.addEllipse(QRectF(0.03, 0.44, 0.36, 0.36));
        top.addEllipse(QRectF(0.22, 0.18, 0.5, 0.5));
        right.addEllipse(QRectF(0.58, 0.4, 0.38, 0.4));
        // The rectangle runs from x 0.21 to 0.77, the centres of the two side ellipses, and ends
        // at y 0.8 where both have their lowest point, so the cloud gets a flat base.
        base.addRect(QRectF(0.21, 0.5, 0.56, 0.3));
        // Uniting the four parts before drawing removes their inner edges; drawn one by one, each
        // outline would show through the cloud.
        painter.drawPath(left.united(top).united(right).united(base));
        line(0.5, 0.72, 0.5, 0.4);
        painter.drawPolyline(QPolygonF({QPointF(0.39, 0.51), QPointF(0.5, 0.4), QPointF(0.61, 0.51)}));
    } else if (name == QLatin1String("lock")) {
        painter.drawRoundedRect(QRectF(0.15, 0.45, 0.7, 0.5), 0.1, 0.1);
        painter.drawArc(QRectF(0.28, 0.08, 0.44, 0.44), 0, 180 * 16);
        // The half circle ends at y 0.3, the middle of its rectangle, and these two lines carry it
        // down to the body at 0.45.
        line(0.28, 0.3, 0.28, 0.45);
        line(0.72, 0.3, 0.72, 0.45);
    } else if (name == QLatin1String("key.horizontal")) {
        painter.drawEllipse(QRectF(0.02, 0.3, 0.4, 0.4));
        line(0.42, 0.5, 0.96, 0.5);
        line(0.84, 0.5, 0.84, 0.7);
        line(0.7, 0.5, 0.7, 0.64);
    } else if (name == QLatin1String("hand.raised")) {
        painter.drawRoundedRect(QRectF(0.22, 0.42, 0.6, 0.54), 0.22, 0.22);
        line(0.33, 0.48, 0.33, 0.14);
        line(0.47, 0.42, 0.47, 0.05);
        line(0.61, 0.42, 0.61, 0.1);
        line(0.75, 0.52, 0.75, 0.22);
        line(0.24, 0.68, 0.08, 0.46);
    } else if (name == QLatin1String("wrench.and.screwdriver")) {
        line(0.12, 0.88, 0.6, 0.4);
        painter.drawArc(QRectF(0.54, 0.06, 0.4, 0.4), -120 * 16, 280 * 16);
        line(0.12, 0.12, 0.62, 0.62);
        painter.save();
        // The handle's width is taken from the current pen, so it stays 2.2 times the line in both
        // weights. The restore keeps the thick pen from reaching later strokes.
        QPen handle = painter.pen();
        handle.setWidthF(handle.widthF() * 2.2);
        painter.setPen(handle);
        line(0.7, 0.7, 0.9, 0.9);
        painter.restore();
    } else if (name == QLatin1String("info.circle")) {
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        line(0.5, 0.45, 0.5, 0.76);
        dot(painter, QPointF(0.5, 0.28), 0.06, color);
    } else if (name == QLatin1String("circle")) {
        // The open ring of a choice not taken.
        painter.drawEllipse(QRectF(0.02, 0.02, 0.96, 0.96));
    } else if (name == QLatin1String("person.3")) {
        // Three heads and shoulders, the middle one in front.
        for (double x : {0.0, 0.62}) {
            painter.drawEllipse(QRectF(x + 0.06, 0.22, 0.26, 0.26));
            painter.drawArc(QRectF(x, 0.62, 0.38, 0.4), 20 * 16, 140 * 16);
        }
        painter.drawEllipse(QRectF(0.33, 0.14, 0.34, 0.34));
        painter.drawArc(QRectF(0.24, 0.56, 0.52, 0.46), 15 * 16, 150 * 16);
    } else if (name == QLatin1String("pencil")) {
        // The activity rows' kinds and actions.
        painter.drawPolygon(QPolygonF(
            {QPointF(0.12, 0.88), QPointF(0.16, 0.66), QPointF(0.7, 0.12), QPointF(0.88, 0.3), QPointF(0.34, 0.84)}));
        line(0.6, 0.22, 0.78, 0.4);
    } else if (name == QLatin1String("trash")) {
        line(0.08, 0.2, 0.92, 0.2);
        painter.drawPolyline(
            QPolygonF({QPointF(0.36, 0.2), QPointF(0.4, 0.06), QPointF(0.6, 0.06), QPointF(0.64, 0.2)}));
        painter.drawPolyline(
            QPolygonF({QPointF(0.18, 0.2), QPointF(0.24, 0.94), QPointF(0.76, 0.94), QPointF(0.82, 0.2)}));
        line(0.42, 0.38, 0.42, 0.78);
        line(0.58, 0.38, 0.58, 0.78);
    } else if (name == QLatin1String("arrow.right")) {
        line(0.08, 0.5, 0.9, 0.5);
        painter.drawPolyline(QPolygonF({QPointF(0.56, 0.16), QPointF(0.9, 0.5), QPointF(0.56, 0.84)}));
    } else if (name == QLatin1String("character.cursor.ibeam")) {
        painter.drawPolyline(QPolygonF({QPointF(0.02, 0.84), QPointF(0.26, 0.16), QPointF(0.5, 0.84)}));
        line(0.11, 0.6, 0.41, 0.6);
        line(0.78, 0.08, 0.78, 0.92);
        line(0.66, 0.08, 0.9, 0.08);
        line(0.66, 0.92, 0.9, 0.92);
    } else if (name == QLatin1String("person")) {
        painter.drawEllipse(QRectF(0.3, 0.04, 0.4, 0.4));
        // The rectangle reaches down to 1.36, outside the square, but just its upper half is
        // drawn, and that ends at y 0.96.
        painter.drawArc(QRectF(0.1, 0.56, 0.8, 0.8), 0, 180 * 16);
    } else if (name == QLatin1String("bubble.left")) {
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(0.04, 0.08, 0.92, 0.66), 0.3, 0.3);
        QPainterPath tail;
        tail.moveTo(0.2, 0.6);
        tail.lineTo(0.14, 0.94);
        tail.lineTo(0.46, 0.7);
        tail.closeSubpath();
        painter.drawPath(bubble.united(tail));
    } else if (name == QLatin1String("arrow.clockwise")) {
        // The arc covers 300 degrees from 70 round to 10, leaving a gap at the upper right. The
        // head's tip at (0.68, 0.12) sits beside the 70-degree end, about (0.64, 0.13), and points
        // clockwise.
        painter.drawArc(QRectF(0.08, 0.1, 0.84, 0.84), 70 * 16, 300 * 16);
        painter.drawPolyline(QPolygonF({QPointF(0.5, 0.0), QPointF(0.68, 0.12), QPointF(0.52, 0.28)}));
    } else if (name == QLatin1String("arrow.up.right")) {
        line(0.18, 0.82, 0.8, 0.2);
        painter.drawPolyline(QPolygonF({QPointF(0.34, 0.2), QPointF(0.8, 0.2), QPointF(0.8, 0.66)}));
    }
    // The workspace switcher, the join sheet and the waiting joins.
    auto person = [&](double x, double scale) {
        // x is the figure's left edge and scale narrows it. The head shrinks both ways, while the
        // shoulders keep their height and end at y 0.92, so figures of different scale share a
        // baseline. At scale 0.9 the shoulders are 0.684 wide, which leaves room on the right for
        // a badge.
        painter.drawEllipse(QRectF(x + 0.2 * scale, 0.08, 0.36 * scale, 0.36 * scale));
        painter.drawArc(QRectF(x, 0.52, 0.76 * scale, 0.8), 0, 180 * 16);
    };
    auto shield = [&](QRectF box) {
        // Traces a shield that fills the box: from the top centre to the right edge 18% down, in a
        // curve to the bottom centre, then the mirrored left side. For the box (0.12, 0.02, 0.76,
        // 0.96) that is (0.5, 0.02), then about (0.88, 0.19), then (0.5, 0.98). Because it scales
        // with the box, the same path serves as a full symbol and as a small badge.
        QPainterPath path;
        path.moveTo(box.center().x(), box.top());
        path.lineTo(box.right(), box.top() + box.height() * 0.18);
        path.cubicTo(box.right(), box.top() + box.height() * 0.7, box.center().x() + box.width() * 0.2, box.bottom(),
                     box.center().x(), box.bottom());
        path.cubicTo(box.center().x() - box.width() * 0.2, box.bottom(), box.left(), box.top() + box.height() * 0.7,
                     box.left(), box.top() + box.height() * 0.18);
        path.closeSubpath();
        painter.drawPath(path);
    };
    if (name == QLatin1String("chevron.up.chevron.down")) {
        painter.drawPolyline(QPolygonF({QPointF(0.25, 0.38), QPointF(0.5, 0.12), QPointF(0.75, 0.38)}));
        painter.drawPolyline(QPolygonF({QPointF(0.25, 0.62), QPointF(0.5, 0.88), QPointF(0.75, 0.62)}));
    } else if (name == QLatin1String("plus")) {
        line(0.5, 0.1, 0.5, 0.9);
        line(0.1, 0.5, 0.9, 0.5);
    } else if (name == QLatin1String("person.badge.plus")) {
        person(0.0, 0.9);
        line(0.82, 0.2, 0.82, 0.56);
        line(0.64, 0.38, 1.0, 0.38);
    } else if (name == QLatin1String("checkmark.circle.fill")) {
        // The disc is drawn in the symbol's colour first and the tick goes over it in white,
        // whatever that colour is. The brush is still set by then, but a polyline is not filled.
        painter.save();
        painter.setBrush(color);
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        QPen white = painter.pen();
        white.setColor(Qt::white);
        painter.setPen(white);
        painter.drawPolyline(QPolygonF({QPointF(0.28, 0.52), QPointF(0.44, 0.68), QPointF(0.73, 0.34)}));
        painter.restore();
    } else if (name == QLatin1String("checkmark.shield")) {
        shield(QRectF(0.12, 0.02, 0.76, 0.96));
        painter.drawPolyline(QPolygonF({QPointF(0.33, 0.5), QPointF(0.46, 0.63), QPointF(0.68, 0.37)}));
    } else if (name == QLatin1String("person.badge.shield.checkmark")) {
        person(0.0, 0.8);
        shield(QRectF(0.6, 0.4, 0.4, 0.56));
    }
    // The Encryption and Permissions panes and the recovery key's Copy.
    if (name == QLatin1String("shield")) {
        shield(QRectF(0.12, 0.02, 0.76, 0.96));
    } else if (name == QLatin1String("doc.on.doc")) {
        painter.drawRoundedRect(QRectF(0.08, 0.02, 0.58, 0.7), 0.1, 0.1);
        painter.drawRoundedRect(QRectF(0.34, 0.28, 0.58, 0.7), 0.1, 0.1);
    } else if (name == QLatin1String("puzzlepiece.extension")) {
        QPainterPath piece;
        piece.addRoundedRect(QRectF(0.08, 0.3, 0.62, 0.62), 0.08, 0.08);
        piece.addEllipse(QRectF(0.27, 0.1, 0.24, 0.24));
        piece.addEllipse(QRectF(0.6, 0.49, 0.24, 0.24));
        // The two knobs overlap the body, so simplified() merges the three subpaths before the
        // outline is stroked; otherwise their crossing edges would be visible inside the piece.
        painter.drawPath(piece.simplified());
    } else if (name == QLatin1String("sidebar.left")) {
        painter.drawRoundedRect(QRectF(0.04, 0.14, 0.92, 0.72), 0.12, 0.12);
        line(0.36, 0.14, 0.36, 0.86);
        line(0.13, 0.32, 0.26, 0.32);
        line(0.13, 0.46, 0.26, 0.46);
    } else if (name == QLatin1String("checkmark.circle.badge.questionmark")) {
        // The ring leaves 80 degrees open, from -20 to 60, to make room for the question mark at
        // the upper right.
        painter.drawArc(QRectF(0.02, 0.08, 0.8, 0.8), 60 * 16, 280 * 16);
        painter.drawPolyline(QPolygonF({QPointF(0.22, 0.5), QPointF(0.38, 0.64), QPointF(0.62, 0.36)}));
        // From the bottom round the right side and the top to the left, 270 degrees in all. It
        // starts at (0.82, 0.22), where the stem drawn next begins.
        painter.drawArc(QRectF(0.7, 0.0, 0.24, 0.22), -90 * 16, 270 * 16);
        line(0.82, 0.22, 0.82, 0.3);
        dot(painter, QPointF(0.82, 0.4), 0.035, color);
    } else if (name == QLatin1String("power")) {
        painter.drawArc(QRectF(0.1, 0.12, 0.8, 0.8), 120 * 16, -240 * 16);
        line(0.5, 0.04, 0.5, 0.46);
    }
    // The trust screens' status, split and upgrade cards.
    if (name == QLatin1String("signature")) {
        QPainterPath pen;
        pen.moveTo(0.04, 0.7);
        pen.cubicTo(0.2, 0.1, 0.36, 0.1, 0.3, 0.6);
        pen.cubicTo(0.28, 0.86, 0.5, 0.3, 0.6, 0.55);
        pen.cubicTo(0.66, 0.7, 0.8, 0.45, 0.96, 0.5);
        painter.drawPath(pen);
        line(0.04, 0.9, 0.96, 0.9);
    } else if (name == QLatin1String("key")) {
        painter.drawEllipse(QRectF(0.04, 0.04, 0.4, 0.4));
        line(0.38, 0.38, 0.94, 0.94);
        line(0.7, 0.7, 0.84, 0.56);
        line(0.82, 0.82, 0.94, 0.7);
    } else if (name == QLatin1String("checkmark.seal")) {
        QPolygonF seal;
        // Twenty-four points 15 degrees apart, the first at the top, alternate between radius 0.48
        // and 0.4 and so make twelve teeth. Point 0 is (0.5, 0.02) and point 1 about (0.60, 0.11).
        // drawPolygon joins the last one to the first.
        for (int i = 0; i < 24; ++i) {
            const double angle = i * M_PI / 12 - M_PI / 2;
            const double r = i % 2 ? 0.4 : 0.48;
            seal << QPointF(0.5 + r * std::cos(angle), 0.5 + r * std::sin(angle));
        }
        painter.drawPolygon(seal);
        painter.drawPolyline(QPolygonF({QPointF(0.32, 0.52), QPointF(0.45, 0.65), QPointF(0.7, 0.38)}));
    } else if (name == QLatin1String("hourglass")) {
        line(0.14, 0.04, 0.86, 0.04);
        line(0.14, 0.96, 0.86, 0.96);
        painter.drawPolygon(QPolygonF({QPointF(0.22, 0.04), QPointF(0.78, 0.04), QPointF(0.5, 0.5)}));
        painter.drawPolygon(QPolygonF({QPointF(0.5, 0.5), QPointF(0.78, 0.96), QPointF(0.22, 0.96)}));
    } else if (name == QLatin1String("clock.badge.checkmark")) {
        // The missing quarter, from 270 to 360 degrees, is the lower right, where the tick is
        // placed. The hands start from the arc's centre at (0.41, 0.41).
        painter.drawArc(QRectF(0.02, 0.02, 0.78, 0.78), 0, 270 * 16);
        line(0.41, 0.41, 0.41, 0.18);
        line(0.41, 0.41, 0.56, 0.5);
        painter.drawPolyline(QPolygonF({QPointF(0.6, 0.82), QPointF(0.73, 0.95), QPointF(0.98, 0.66)}));
    } else if (name == QLatin1String("arrow.down.circle")) {
        painter.drawEllipse(QRectF(0.0, 0.0, 1.0, 1.0));
        line(0.5, 0.22, 0.5, 0.76);
        painter.drawPolyline(QPolygonF({QPointF(0.3, 0.56), QPointF(0.5, 0.76), QPointF(0.7, 0.56)}));
    } else if (name == QLatin1String("exclamationmark.triangle")) {
        painter.drawPolygon(QPolygonF({QPointF(0.5, 0.04), QPointF(0.98, 0.92), QPointF(0.02, 0.92)}));
        line(0.5, 0.36, 0.5, 0.62);
        dot(painter, QPointF(0.5, 0.76), 0.05, color);
    }
    // The comments panel: its close cross, a comment's doubtful author, and
    // the reactions menu.
    if (name == QLatin1String("xmark")) {
        line(0.14, 0.14, 0.86, 0.86);
        line(0.86, 0.14, 0.14, 0.86);
    } else if (name == QLatin1String("exclamationmark.shield")) {
        shield(QRectF(0.12, 0.02, 0.76, 0.96));
        line(0.5, 0.26, 0.5, 0.56);
        dot(painter, QPointF(0.5, 0.72), 0.05, color);
    } else if (name == QLatin1String("face.smiling")) {
        painter.drawEllipse(QRectF(0.02, 0.02, 0.96, 0.96));
        dot(painter, QPointF(0.36, 0.4), 0.06, color);
        dot(painter, QPointF(0.64, 0.4), 0.06, color);
        painter.drawArc(QRectF(0.28, 0.4, 0.44, 0.34), 200 * 16, 140 * 16);
    }
}

// ---- Drive looks: the icons a drive can be given, and the lock and branch
// of a private or forked drive's tile. The ".fill" ones are solid shapes
// with their details cut out, so they read on any tile colour.
void fillPath(QPainter& painter, const QPainterPath& path, const QColor& color) {
    // Fills without a pen, which keeps cut-outs at the size given; a stroke would eat into them
    // from the edge. Restoring brings back the outline pen, which symbols such as the music note
    // need for the strokes they add after the fill.
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path);
    painter.restore();
}

QPainterPath polygonPath(std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(QList<QPointF>(points)));
    path.closeSubpath();
    return path;
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath ellipsePath(const QRectF& rect) {
    QPainterPath path;
    path.addEllipse(rect);
    return path;
}

// Builds a star of points * 2 corners, alternating outer and inner radius. The first corner is
// straight above the centre, and as y grows downwards the rest follow clockwise. For five points
// around (0.5, 0.54) with radii 0.5 and 0.21 the step is 36 degrees: the first corner is (0.5,
// 0.04), the second about (0.62, 0.37). With zero points the path stays empty.
QPainterPath starPath(QPointF centre, double outer, double inner, int points) {
    QPainterPath path;
    for (int i = 0; i < points * 2; ++i) {
        const double angle = M_PI * i / points - M_PI / 2;
        const double r = i % 2 == 0 ? outer : inner;
        const QPointF at(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
        i == 0 ? path.moveTo(at) : path.lineTo(at);
    }
    path.closeSubpath();
    return path;
}

// True when the name is one of these symbols.
bool drawDriveSymbol(QPainter& painter, const QString& name, const QColor& color) {
    auto line = [&](double x1, double y1, double x2, double y2) { painter.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    // A symbol with details is built as a path, cut with subtracted() and then filled, so holes
    // show what lies behind instead of a second colour. Parts drawn with line or drawPolyline use
    // the outline pen that paint has set. The return value tells paint whether to look further,
    // and nothing is drawn when it is false.
    auto fill = [&](const QPainterPath& path) { fillPath(painter, path, color); };
    if (name == QLatin1String("folder.fill")) {
        QPainterPath folder =
            polygonPath({{0.02, 0.2}, {0.38, 0.2}, {0.48, 0.3}, {0.98, 0.3}, {0.98, 0.86}, {0.02, 0.86}});
        fill(folder.united(roundedPath(QRectF(0.02, 0.3, 0.96, 0.56), 0.08)));
    } else if (name == QLatin1String("photo.fill")) {
        QPainterPath photo = roundedPath(QRectF(0.02, 0.14, 0.96, 0.72), 0.12);
        photo = photo.subtracted(ellipsePath(QRectF(0.64, 0.26, 0.16, 0.16)));
        photo = photo.subtracted(polygonPath({{0.12, 0.76}, {0.4, 0.42}, {0.6, 0.64}, {0.7, 0.54}, {0.88, 0.76}}));
        fill(photo);
    } else if (name == QLatin1String("film.fill")) {
        QPainterPath film = roundedPath(QRectF(0.1, 0.04, 0.8, 0.92), 0.08);
        // Four rows of holes, one at each edge, run from y 0.12 to 0.88, the same span as the
        // frame cut out of the middle.
        for (double y : {0.12, 0.34, 0.56, 0.78}) {
            film = film.subtracted(roundedPath(QRectF(0.16, y, 0.1, 0.1), 0.02));
            film = film.subtracted(roundedPath(QRectF(0.74, y, 0.1, 0.1), 0.02));
        }
        fill(film.subtracted(roundedPath(QRectF(0.34, 0.12, 0.32, 0.76), 0.03)));
    } else if (name == QLatin1String("music.note")) {
        fill(ellipsePath(QRectF(0.18, 0.66, 0.32, 0.26)));
        line(0.48, 0.78, 0.48, 0.08);
        painter.drawPolyline(QPolygonF({QPointF(0.48, 0.08), QPointF(0.8, 0.2), QPointF(0.8, 0.36)}));
    } else if (name == QLatin1String("doc.text.fill")) {
        QPainterPath page = polygonPath({{0.14, 0.02}, {0.62, 0.02}, {0.86, 0.26}, {0.86, 0.98}, {0.14, 0.98}});
        for (double y : {0.46, 0.62, 0.78}) page = page.subtracted(roundedPath(QRectF(0.28, y, 0.44, 0.07), 0.03));
        fill(page);
    } else if (name == QLatin1String("briefcase.fill")) {
        fill(roundedPath(QRectF(0.02, 0.28, 0.96, 0.62), 0.1));
        painter.drawRoundedRect(QRectF(0.34, 0.1, 0.32, 0.2), 0.06, 0.06);
    } else if (name == QLatin1String("archivebox.fill")) {
        fill(roundedPath(QRectF(0.02, 0.1, 0.96, 0.22), 0.05));
        fill(roundedPath(QRectF(0.08, 0.36, 0.84, 0.56), 0.06)
                 .subtracted(roundedPath(QRectF(0.36, 0.46, 0.28, 0.08), 0.04)));
    } else if (name == QLatin1String("camera.fill")) {
        QPainterPath camera = roundedPath(QRectF(0.02, 0.26, 0.96, 0.62), 0.12);
        camera = camera.united(roundedPath(QRectF(0.32, 0.14, 0.36, 0.2), 0.05));
        // The order matters: the wide circle is cut first and the smaller one, with the same
        // centre (0.5, 0.56), is added back, leaving a clear ring 0.08 wide. Added before the cut,
        // the inner circle would be removed with it.
        camera = camera.subtracted(ellipsePath(QRectF(0.3, 0.36, 0.4, 0.4)));
        fill(camera.united(ellipsePath(QRectF(0.38, 0.44, 0.24, 0.24))));
    } else if (name == QLatin1String("gamecontroller.fill")) {
        QPainterPath pad = roundedPath(QRectF(0.02, 0.22, 0.96, 0.56), 0.28);
        // Two bars with the same centre, (0.28, 0.49), are cut one after the other and together
        // make a plus.
        pad = pad.subtracted(roundedPath(QRectF(0.16, 0.45, 0.24, 0.08), 0.02));
        pad = pad.subtracted(roundedPath(QRectF(0.24, 0.37, 0.08, 0.24), 0.02));
        pad = pad.subtracted(ellipsePath(QRectF(0.64, 0.36, 0.1, 0.1)));
        fill(pad.subtracted(ellipsePath(QRectF(0.74, 0.5, 0.1, 0.1))));
    } else if (name == QLatin1String("paintpalette.fill")) {
        QPainterPath palette = ellipsePath(QRectF(0.02, 0.08, 0.96, 0.84));
        for (QPointF at : {QPointF(0.3, 0.34), QPointF(0.52, 0.24), QPointF(0.72, 0.36)})
            palette = palette.subtracted(ellipsePath(QRectF(at.x() - 0.07, at.y() - 0.07, 0.14, 0.14)));
        fill(palette.subtracted(ellipsePath(QRectF(0.22, 0.56, 0.2, 0.2))));
    } else if (name == QLatin1String("book.fill")) {
        fill(polygonPath({{0.02, 0.14}, {0.46, 0.2}, {0.46, 0.92}, {0.02, 0.84}}));
        fill(polygonPath({{0.54, 0.2}, {0.98, 0.14}, {0.98, 0.84}, {0.54, 0.92}}));
    } else if (name == QLatin1String("chevron.left.forwardslash.chevron.right")) {
        painter.drawPolyline(QPolygonF({QPointF(0.28, 0.22), QPointF(0.02, 0.5), QPointF(0.28, 0.78)}));
        painter.drawPolyline(QPolygonF({QPointF(0.72, 0.22), QPointF(0.98, 0.5), QPointF(0.72, 0.78)}));
        line(0.58, 0.12, 0.42, 0.88);
    } else if (name == QLatin1String("heart.fill")) {
        QPainterPath heart;
        // Starts at the bottom tip, goes up the left side to the dip at (0.5, 0.28) and returns
        // down the right. The control points are mirrored about x 0.5, so a change on one side
        // needs its match on the other.
        heart.moveTo(0.5, 0.92);
        heart.cubicTo(0.1, 0.64, 0.0, 0.42, 0.04, 0.3);
        heart.cubicTo(0.1, 0.08, 0.42, 0.06, 0.5, 0.28);
        heart.cubicTo(0.58, 0.06, 0.9, 0.08, 0.96, 0.3);
        heart.cubicTo(1.0, 0.42, 0.9, 0.64, 0.5, 0.92);
        fill(heart);
    } else if (name == QLatin1String("star.fill")) {
        fill(starPath(QPointF(0.5, 0.54), 0.5, 0.21, 5));
    } else if (name == QLatin1String("sparkles")) {
        fill(starPath(QPointF(0.42, 0.58), 0.4, 0.1, 4));
        fill(starPath(QPointF(0.8, 0.2), 0.18, 0.05, 4));
    } else if (name == QLatin1String("house.fill")) {
        QPainterPath house = polygonPath(
            {{0.5, 0.04}, {0.98, 0.46}, {0.86, 0.46}, {0.86, 0.94}, {0.14, 0.94}, {0.14, 0.46}, {0.02, 0.46}});
        fill(house.subtracted(roundedPath(QRectF(0.4, 0.6, 0.2, 0.34), 0.04)));
    } else if (name == QLatin1String("airplane")) {
        // The outline runs clockwise from the nose and is mirrored about x 0.5, so wing and tail
        // points are changed in pairs.
        fill(polygonPath({{0.5, 0.02},
                          {0.56, 0.1},
                          {0.56, 0.36},
                          {0.98, 0.6},
                          {0.98, 0.68},
                          {0.56, 0.56},
                          {0.56, 0.8},
                          {0.68, 0.9},
                          {0.68, 0.96},
                          {0.5, 0.92},
                          {0.32, 0.96},
                          {0.32, 0.9},
                          {0.44, 0.8},
                          {0.44, 0.56},
                          {0.02, 0.68},
                          {0.02, 0.6},
                          {0.44, 0.36},
                          {0.44, 0.1}}));
    } else if (name == QLatin1String("leaf.fill")) {
        QPainterPath leaf;
        leaf.moveTo(0.1, 0.9);
        leaf.quadTo(0.0, 0.1, 0.94, 0.06);
        leaf.quadTo(0.96, 0.9, 0.1, 0.9);
        fill(leaf);
        line(0.04, 0.98, 0.24, 0.76);
    } else if (name == QLatin1String("waveform")) {
        // Each bar is centred on y 0.5 and the bars are 0.147 apart, the last at x 0.942. The
        // tallest, 0.84, reaches from 0.08 to 0.92. The loop count of 7 must match the number of
        // heights.
        const double heights[] = {0.2, 0.5, 0.84, 0.36, 0.66, 0.28, 0.14};
        for (int i = 0; i < 7; ++i)
            line(0.06 + i * 0.147, 0.5 - heights[i] / 2, 0.06 + i * 0.147, 0.5 + heights[i] / 2);
    } else if (name == QLatin1String("cube.fill")) {
        fill(polygonPath({{0.5, 0.04}, {0.92, 0.26}, {0.5, 0.48}, {0.08, 0.26}}));
        fill(polygonPath({{0.06, 0.33}, {0.46, 0.55}, {0.46, 0.98}, {0.06, 0.76}}));
        fill(polygonPath({{0.94, 0.33}, {0.54, 0.55}, {0.54, 0.98}, {0.94, 0.76}}));
    } else if (name == QLatin1String("hammer.fill")) {
        fill(polygonPath({{0.1, 0.22}, {0.5, 0.06}, {0.84, 0.22}, {0.84, 0.38}, {0.1, 0.38}}));
        fill(roundedPath(QRectF(0.4, 0.38, 0.16, 0.58), 0.05));
    } else if (name == QLatin1String("graduationcap.fill")) {
        fill(polygonPath({{0.5, 0.12}, {0.98, 0.36}, {0.5, 0.6}, {0.02, 0.36}}));
        fill(polygonPath({{0.22, 0.52}, {0.5, 0.66}, {0.78, 0.52}, {0.78, 0.78}, {0.5, 0.9}, {0.22, 0.78}}));
        line(0.9, 0.4, 0.9, 0.72);
    } else if (name == QLatin1String("globe.americas.fill")) {
        QPainterPath globe = ellipsePath(QRectF(0.02, 0.02, 0.96, 0.96));
        globe = globe.subtracted(
            polygonPath({{0.22, 0.2}, {0.5, 0.16}, {0.54, 0.34}, {0.36, 0.44}, {0.42, 0.6}, {0.26, 0.56}}));
        fill(globe.subtracted(polygonPath({{0.56, 0.56}, {0.76, 0.6}, {0.68, 0.88}, {0.54, 0.74}})));
    } else if (name == QLatin1String("lock.fill")) {
        fill(roundedPath(QRectF(0.14, 0.44, 0.72, 0.54), 0.1));
        painter.drawArc(QRectF(0.28, 0.06, 0.44, 0.46), 0, 180 * 16);
        line(0.28, 0.29, 0.28, 0.46);
        line(0.72, 0.29, 0.72, 0.46);
    } else if (name == QLatin1String("arrow.triangle.branch")) {
        line(0.34, 0.98, 0.34, 0.1);
        painter.drawPolyline(QPolygonF({QPointF(0.16, 0.26), QPointF(0.34, 0.06), QPointF(0.52, 0.26)}));
        QPainterPath branch;
        branch.moveTo(0.34, 0.72);
        branch.cubicTo(0.34, 0.5, 0.78, 0.5, 0.78, 0.26);
        branch.lineTo(0.78, 0.1);
        painter.drawPath(branch);
        painter.drawPolyline(QPolygonF({QPointF(0.6, 0.26), QPointF(0.78, 0.06), QPointF(0.96, 0.26)}));
    } else {
        return false;
    }
    return true;
}

// The launcher's commands, team actions and getting-started steps.
bool drawLauncherSymbol(QPainter& painter, const QString& name, const QColor& color) {
    // These are outlines in the pen set by paint, apart from the keyboard's filled keys. As with
    // the drive symbols, false means the name is unknown and nothing was drawn, and paint goes on
    // to the settings symbols.
    auto line = [&](double x1, double y1, double x2, double y2) { painter.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
    auto polyline = [&](std::initializer_list<QPointF> points) { painter.drawPolyline(QPolygonF(points)); };
    if (name == QLatin1String("eject")) {
        painter.drawPolygon(QPolygonF({QPointF(0.5, 0.1), QPointF(0.92, 0.58), QPointF(0.08, 0.58)}));
        line(0.08, 0.84, 0.92, 0.84);
    } else if (name == QLatin1String("tray.and.arrow.down")) {
        polyline({QPointF(0.04, 0.56), QPointF(0.04, 0.94), QPointF(0.96, 0.94), QPointF(0.96, 0.56)});
        polyline({QPointF(0.04, 0.66), QPointF(0.3, 0.66), QPointF(0.36, 0.78), QPointF(0.64, 0.78), QPointF(0.7, 0.66),
                  QPointF(0.96, 0.66)});
        line(0.5, 0.04, 0.5, 0.56);
        polyline({QPointF(0.3, 0.36), QPointF(0.5, 0.56), QPointF(0.7, 0.36)});
    } else if (name == QLatin1String("arrow.up.circle")) {
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        line(0.5, 0.76, 0.5, 0.26);
        polyline({QPointF(0.3, 0.46), QPointF(0.5, 0.26), QPointF(0.7, 0.46)});
    } else if (name == QLatin1String("hand.wave")) {
        // An open hand raised to wave, with two motion marks beside it.
        painter.drawRoundedRect(QRectF(0.22, 0.42, 0.5, 0.54), 0.2, 0.2);
        for (double x : {0.26, 0.4, 0.54, 0.68}) line(x, 0.5, x + 0.04, 0.16);
        line(0.84, 0.12, 0.96, 0.02);
        line(0.86, 0.28, 0.98, 0.24);
    } else if (name == QLatin1String("arrow.triangle.2.circlepath")) {
        // Two arcs of 150 degrees, from 30 and from 210, leave gaps of 30 degrees on opposite
        // sides. The arrow heads are the same shape turned half round about the centre, so (0.76,
        // 0.12) becomes (0.24, 0.88).
        painter.drawArc(QRectF(0.08, 0.08, 0.84, 0.84), 30 * 16, 150 * 16);
        painter.drawArc(QRectF(0.08, 0.08, 0.84, 0.84), 210 * 16, 150 * 16);
        polyline({QPointF(0.76, 0.12), QPointF(0.88, 0.3), QPointF(0.68, 0.34)});
        polyline({QPointF(0.24, 0.88), QPointF(0.12, 0.7), QPointF(0.32, 0.66)});
    } else if (name == QLatin1String("clock")) {
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        polyline({QPointF(0.5, 0.22), QPointF(0.5, 0.52), QPointF(0.7, 0.64)});
    } else if (name == QLatin1String("checklist")) {
        for (double y : {0.18, 0.5, 0.82}) {
            polyline({QPointF(0.02, y), QPointF(0.1, y + 0.08), QPointF(0.24, y - 0.1)});
            line(0.4, y, 0.98, y);
        }
    } else if (name == QLatin1String("square.stack")) {
        painter.drawRoundedRect(QRectF(0.08, 0.3, 0.84, 0.66), 0.12, 0.12);
        line(0.18, 0.16, 0.82, 0.16);
        line(0.3, 0.02, 0.7, 0.02);
    } else if (name == QLatin1String("tray.2")) {
        for (double top : {0.04, 0.52}) {
            painter.drawRoundedRect(QRectF(0.04, top, 0.92, 0.44), 0.08, 0.08);
            polyline({QPointF(0.04, top + 0.22), QPointF(0.32, top + 0.22), QPointF(0.38, top + 0.32),
                      QPointF(0.62, top + 0.32), QPointF(0.68, top + 0.22), QPointF(0.96, top + 0.22)});
        }
    } else if (name == QLatin1String("envelope")) {
        painter.drawRoundedRect(QRectF(0.02, 0.18, 0.96, 0.64), 0.08, 0.08);
        polyline({QPointF(0.06, 0.24), QPointF(0.5, 0.56), QPointF(0.94, 0.24)});
    } else if (name == QLatin1String("keyboard")) {
        painter.drawRoundedRect(QRectF(0.02, 0.2, 0.96, 0.6), 0.1, 0.1);
        // x takes 0.18, 0.34, 0.5, 0.66 and 0.82 before passing 0.9, which gives two rows of five
        // keys above the space bar.
        for (double y : {0.36, 0.5})
            for (double x = 0.18; x < 0.9; x += 0.16) dot(painter, QPointF(x, y), 0.035, color);
        line(0.3, 0.66, 0.7, 0.66);
    } else if (name == QLatin1String("chevron.left")) {
        polyline({QPointF(0.66, 0.08), QPointF(0.3, 0.5), QPointF(0.66, 0.92)});
    } else {
        return false;
    }
    return true;
}

}  // namespace

Symbol::Symbol(const QString& name, double size, bool medium, std::optional<AdaptiveColor> color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), medium_(medium), color_(color) {
    // The widget is a fifth larger than the nominal size and rounded up to a whole number, so a
    // size of 16 gives 19.2 and then a side of 20.
    const int side = static_cast<int>(std::ceil(size * 1.2));
    setFixedSize(side, side);
    // Clicks pass through to the widget underneath, so a symbol inside a button does not block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Symbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Without a colour of its own the symbol takes the foreground. Resolving it here, not in the
    // constructor, lets a changed foreground show on the next repaint.
    paint(painter, name_, size_, medium_, color_.value_or(foreground(this)).resolve(this), QRectF(rect()));
}

// Draws a symbol into a given box of any painter; the parameters hide the fields of the same
// names, so no widget state is used. The box is taken as square, as its width sets both scales,
// and that width must be above zero because the pen is divided by it. The painter is handed back
// as it came.
void Symbol::paint(QPainter& painter, const QString& name_, double size_, bool medium_, const QColor& color,
                   const QRectF& box) {
    painter.save();
    // The stroke is 12% of the size for medium and 9% otherwise, first in the painter's own units.
    QPen pen(color, size_ * (medium_ ? 0.12 : 0.09));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Drawn on a unit square, inset a little so strokes stay inside.
    const double s = box.width();
    painter.translate(box.x() + s * 0.12, box.y() + s * 0.12);
    painter.scale(s * 0.76, s * 0.76);
    // The scale would enlarge the pen too, so its width is divided by the same factor. At size 16
    // in a box 20 wide the stroke is 1.44, becomes about 0.095 here and is scaled back to 1.44.
    pen.setWidthF(pen.widthF() / (s * 0.76));
    painter.setPen(pen);
    if (name_ == QLatin1String("arrow.up")) {
        painter.drawLine(QPointF(0.5, 0.95), QPointF(0.5, 0.08));
        painter.drawPolyline(QPolygonF({QPointF(0.15, 0.42), QPointF(0.5, 0.06), QPointF(0.85, 0.42)}));
    } else if (name_ == QLatin1String("checkmark")) {
        painter.drawPolyline(QPolygonF({QPointF(0.08, 0.55), QPointF(0.38, 0.85), QPointF(0.92, 0.15)}));
    } else if (name_ == QLatin1String("doc")) {
        // The share sheet's page with its corner folded, and its folder.
        painter.drawPolygon(QPolygonF(
            {QPointF(0.2, 0.02), QPointF(0.6, 0.02), QPointF(0.82, 0.24), QPointF(0.82, 0.98), QPointF(0.2, 0.98)}));
        painter.drawPolyline(QPolygonF({QPointF(0.6, 0.02), QPointF(0.6, 0.24), QPointF(0.82, 0.24)}));
    } else if (name_ == QLatin1String("folder")) {
        painter.drawPolygon(QPolygonF({QPointF(0.02, 0.16), QPointF(0.38, 0.16), QPointF(0.48, 0.28),
                                       QPointF(0.98, 0.28), QPointF(0.98, 0.86), QPointF(0.02, 0.86)}));
    } else if (name_ == QLatin1String("link")) {
        // Two chain links crossing on the diagonal.
        painter.translate(0.5, 0.5);
        // The painter now turns about the symbol's centre. A negative angle turns
        // counter-clockwise, raising the right-hand link. The links are laid out along a level
        // line and overlap by 0.08 at the centre; the final restore undoes the turn.
        painter.rotate(-45);
        painter.drawRoundedRect(QRectF(-0.58, -0.17, 0.62, 0.34), 0.17, 0.17);
        painter.drawRoundedRect(QRectF(-0.04, -0.17, 0.62, 0.34), 0.17, 0.17);
    } else if (name_ == QLatin1String("clock.arrow.circlepath")) {
        // A circle open at the upper left with an arrow head turning back
        // against the clock, and the hands inside.
        painter.drawArc(QRectF(0.05, 0.05, 0.9, 0.9), 150 * 16, -300 * 16);
        painter.drawPolyline(QPolygonF({QPointF(0.02, 0.12), QPointF(0.11, 0.28), QPointF(0.28, 0.2)}));
        painter.drawPolyline(QPolygonF({QPointF(0.5, 0.27), QPointF(0.5, 0.52), QPointF(0.68, 0.62)}));
    } else if (name_ == QLatin1String("crown") || name_ == QLatin1String("exclamationmark.triangle.fill")) {
        // The team pane's two filled marks: the owner's crown and the warning
        // triangle with its mark cut out of the fill.
        const QColor color = pen.color();
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        QPainterPath shape;
        if (name_ == QLatin1String("crown")) {
            shape.moveTo(0.06, 0.28);
            shape.lineTo(0.3, 0.52);
            shape.lineTo(0.5, 0.14);
            shape.lineTo(0.7, 0.52);
            shape.lineTo(0.94, 0.28);
            shape.lineTo(0.84, 0.8);
            shape.lineTo(0.16, 0.8);
            shape.closeSubpath();
            shape.addRect(QRectF(0.16, 0.86, 0.68, 0.1));
            painter.drawPath(shape);
        } else {
            shape.moveTo(0.5, 0.04);
            shape.lineTo(0.98, 0.94);
            shape.lineTo(0.02, 0.94);
            shape.closeSubpath();
            // The bar ends at y 0.68 and the dot starts at 0.735, so the two parts of the mark
            // stay apart. Both are subtracted in one go, and the background shows through.
            QPainterPath mark;
            mark.addRoundedRect(QRectF(0.44, 0.34, 0.12, 0.34), 0.06, 0.06);
            mark.addEllipse(QPointF(0.5, 0.8), 0.065, 0.065);
            painter.drawPath(shape.subtracted(mark));
        }
    } else if (!drawDriveSymbol(painter, name_, pen.color()) && !drawLauncherSymbol(painter, name_, pen.color())) {
        drawSettingsSymbol(painter, name_, pen.color());
    }
    painter.restore();
}

namespace {
// Carries one fade. It is a child of the widget, so it is destroyed with it, and a fade that runs
// to its end deletes itself.
class Fade : public QObject {
  public:
    Fade(QWidget* widget, const Animation& animation) : QObject(widget), widget_(widget) {
        auto* clock = ViewClock::shared();
        value_.animateTo(1, clock->now(), animation);
        // The starting opacity is set at once, so the widget does not show at full strength before
        // the first frame.
        setDesignOpacity(widget_, value_.value(clock->now()));
        // An animation with no time to run has already arrived at this point, so no frames are
        // asked for.
        if (!value_.moving(clock->now())) return;
        // The fade sets the widget's opacity on frames it asks for itself:
        // nothing else may be animating.
        connect(clock, &ViewClock::frame, this, &Fade::tick);
        clock->holdFrames(this);
    }

  private:
    void tick() {
        auto* clock = ViewClock::shared();
        // One reading of the time serves both calls, so the opacity written and the test for the
        // end agree. The value is written before the test, which makes sure the last frame sets
        // the final opacity.
        const double now = clock->now();
        setDesignOpacity(widget_, value_.value(now));
        if (value_.moving(now)) return;
        // Disconnecting first means no further frame reaches this object while it waits.
        // deleteLater, not delete, is needed because tick runs inside the clock's own signal.
        disconnect(clock, &ViewClock::frame, this, &Fade::tick);
        clock->releaseFrames(this);
        deleteLater();
    }
    QWidget* widget_;
    AnimatedValue value_{0};
};
}  // namespace

void fadeIn(QWidget* widget, const Animation& animation) {
    // Reduce motion is read once, when the fade starts. The object needs no handle here, as the
    // widget owns it.
    new Fade(widget, Animation::unlessReduced(animation, reduceMotion()));
}

}  // namespace tarnu
