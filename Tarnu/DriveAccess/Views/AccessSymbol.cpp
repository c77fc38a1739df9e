#include "Tarnu/DriveAccess/Views/AccessSymbol.h"

#include <QPainter>
#include <cmath>

#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Symbol.h"

namespace tarnu {

namespace {

class OwnSymbol : public QWidget {
  public:
    OwnSymbol(const QString& name, double size, bool medium, AdaptiveColor color)
        : name_(name), size_(size), medium_(medium), color_(color) {
        const int side = static_cast<int>(std::ceil(size * 1.2));
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    // Drawn like the design system's symbols: strokes on a unit square,
    // inset so they stay inside.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        const double s = width();
        QPen pen(color_.resolve(this), size_ * (medium_ ? 0.12 : 0.09) / (s * 0.76));
        pen.setCapStyle(Qt::RoundCap);
        painter.translate(s * 0.12, s * 0.12);
        painter.scale(s * 0.76, s * 0.76);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        if (name_ == QLatin1String("circle")) {
            painter.drawEllipse(QRectF(0.02, 0.02, 0.96, 0.96));
            return;
        }
        // Three heads and shoulders, the middle one in front.
        for (double x : {0.0, 0.62}) {
            painter.drawEllipse(QRectF(x + 0.06, 0.22, 0.26, 0.26));
            painter.drawArc(QRectF(x, 0.62, 0.38, 0.4), 20 * 16, 140 * 16);
        }
        painter.drawEllipse(QRectF(0.33, 0.14, 0.34, 0.34));
        painter.drawArc(QRectF(0.24, 0.56, 0.52, 0.46), 15 * 16, 150 * 16);
    }

  private:
    QString name_;
    double size_;
    bool medium_;
    AdaptiveColor color_;
};

}  // namespace

QWidget* accessSymbol(const QString& name, double size, bool medium, AdaptiveColor color) {
    QWidget* made;
    if (name == QLatin1String("circle") || name == QLatin1String("person.3"))
        made = new OwnSymbol(name, size, medium, color);
    else
        made = new Symbol(name, size, medium, color);
    made->setObjectName(name);
    return made;
}

}  // namespace tarnu
