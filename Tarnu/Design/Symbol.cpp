#include "Tarnu/Design/Symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

namespace {

void dot(QPainter& painter, QPointF centre, double radius, const QColor& color) {
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

// The symbols of the settings window's sidebar and rows, on the unit square.
void drawSettingsSymbol(QPainter& painter, const QString& name, const QColor& color) {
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
        painter.drawArc(QRectF(0.5, 0.52, 0.48, 0.46), 20 * 16, 110 * 16);
    } else if (name == QLatin1String("icloud.and.arrow.up")) {
        QPainterPath left, top, right, base;
        left.addEllipse(QRectF(0.03, 0.44, 0.36, 0.36));
        top.addEllipse(QRectF(0.22, 0.18, 0.5, 0.5));
        right.addEllipse(QRectF(0.58, 0.4, 0.38, 0.4));
        base.addRect(QRectF(0.21, 0.5, 0.56, 0.3));
        painter.drawPath(left.united(top).united(right).united(base));
        line(0.5, 0.72, 0.5, 0.4);
        painter.drawPolyline(QPolygonF({QPointF(0.39, 0.51), QPointF(0.5, 0.4), QPointF(0.61, 0.51)}));
    } else if (name == QLatin1String("lock")) {
        painter.drawRoundedRect(QRectF(0.15, 0.45, 0.7, 0.5), 0.1, 0.1);
        painter.drawArc(QRectF(0.28, 0.08, 0.44, 0.44), 0, 180 * 16);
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
        QPen handle = painter.pen();
        handle.setWidthF(handle.widthF() * 2.2);
        painter.setPen(handle);
        line(0.7, 0.7, 0.9, 0.9);
        painter.restore();
    } else if (name == QLatin1String("info.circle")) {
        painter.drawEllipse(QRectF(0, 0, 1, 1));
        line(0.5, 0.45, 0.5, 0.76);
        dot(painter, QPointF(0.5, 0.28), 0.06, color);
    } else if (name == QLatin1String("arrow.up.right")) {
        line(0.18, 0.82, 0.8, 0.2);
        painter.drawPolyline(QPolygonF({QPointF(0.34, 0.2), QPointF(0.8, 0.2), QPointF(0.8, 0.66)}));
    }
}

}  // namespace

Symbol::Symbol(const QString& name, double size, bool medium, std::optional<AdaptiveColor> color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), medium_(medium), color_(color) {
    const int side = static_cast<int>(std::ceil(size * 1.2));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Symbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    QPen pen(color_.value_or(foreground(this)).resolve(this), size_ * (medium_ ? 0.12 : 0.09));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Drawn on a unit square, inset a little so strokes stay inside.
    const double s = width();
    painter.translate(s * 0.12, s * 0.12);
    painter.scale(s * 0.76, s * 0.76);
    pen.setWidthF(pen.widthF() / (s * 0.76));
    painter.setPen(pen);
    if (name_ == QLatin1String("arrow.up")) {
        painter.drawLine(QPointF(0.5, 0.95), QPointF(0.5, 0.08));
        painter.drawPolyline(QPolygonF({QPointF(0.15, 0.42), QPointF(0.5, 0.06), QPointF(0.85, 0.42)}));
    } else if (name_ == QLatin1String("checkmark")) {
        painter.drawPolyline(QPolygonF({QPointF(0.08, 0.55), QPointF(0.38, 0.85), QPointF(0.92, 0.15)}));
    } else if (name_ == QLatin1String("link")) {
        // Two chain links crossing on the diagonal.
        painter.translate(0.5, 0.5);
        painter.rotate(-45);
        painter.drawRoundedRect(QRectF(-0.58, -0.17, 0.62, 0.34), 0.17, 0.17);
        painter.drawRoundedRect(QRectF(-0.04, -0.17, 0.62, 0.34), 0.17, 0.17);
    } else if (name_ == QLatin1String("clock.arrow.circlepath")) {
        // A circle open at the upper left with an arrow head turning back
        // against the clock, and the hands inside.
        painter.drawArc(QRectF(0.05, 0.05, 0.9, 0.9), 150 * 16, -300 * 16);
        painter.drawPolyline(QPolygonF({QPointF(0.02, 0.12), QPointF(0.11, 0.28), QPointF(0.28, 0.2)}));
        painter.drawPolyline(QPolygonF({QPointF(0.5, 0.27), QPointF(0.5, 0.52), QPointF(0.68, 0.62)}));
    } else {
        drawSettingsSymbol(painter, name_, pen.color());
    }
}

namespace {
class Fade : public QObject {
  public:
    Fade(QWidget* widget, const Animation& animation) : QObject(widget), widget_(widget) {
        auto* clock = ViewClock::shared();
        value_.animateTo(1, clock->now(), animation);
        setDesignOpacity(widget_, value_.value(clock->now()));
        if (value_.moving(clock->now())) connect(clock, &ViewClock::frame, this, &Fade::tick);
    }

  private:
    void tick() {
        const double now = ViewClock::shared()->now();
        setDesignOpacity(widget_, value_.value(now));
        if (!value_.moving(now)) deleteLater();
    }
    QWidget* widget_;
    AnimatedValue value_{0};
};
}  // namespace

void fadeIn(QWidget* widget, const Animation& animation) {
    new Fade(widget, Animation::unlessReduced(animation, reduceMotion()));
}

}  // namespace tarnu
