#include "Tarnu/Design/Symbol.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu {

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
