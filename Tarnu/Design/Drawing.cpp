/*
 * Supplies the drawing helpers and small widgets that the design is built from. The free functions
 * make fonts and paths, and the widgets combine them in their paint events. Colours are kept as
 * AdaptiveColor and resolved against the widget at each draw, so a changed appearance shows at the
 * next repaint without new values being pushed in. Opacity comes from effectiveOpacity(), which
 * takes in the ancestors. Overlays and fills keep to another widget's size through event filters.
 */
#include "Tarnu/Design/Drawing.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Environment.h"

namespace tarnu {

QFont designFont(double size, QFont::Weight weight, FontDesign design, double tracking) {
    QFont font;
    switch (design) {
        case FontDesign::standard:
            font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
            break;
        case FontDesign::serif:
            font = QFont(QStringLiteral("serif"));
            font.setStyleHint(QFont::Serif);
            break;
        case FontDesign::monospaced:
            font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            break;
    }
    // Sizes are in points of the design, which are logical pixels.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen 96 dots per inch are assumed. Points are 1/72 inch, so size 13 at 96
    // becomes 9.75 points, which is 13 logical pixels again.
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    font.setPointSizeF(size * 72.0 / dpi);
    font.setWeight(weight);
    if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

QPainterPath continuousRect(const QRectF& rect, double radius) {
    QPainterPath path;
    // Limits the radius to half the shorter side: 20 asked for in a 30 by 10 rectangle becomes 5.
    // The rectangle must not have a negative side, as std::clamp needs its upper bound to be no
    // less than 0.
    const double r = std::clamp(radius, 0.0, std::min(rect.width(), rect.height()) / 2);
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect) { return continuousRect(rect, std::min(rect.width(), rect.height()) / 2); }

// The ellipse fills the rectangle, so it is a true circle only when the rectangle is square.
QPainterPath circle(const QRectF& rect) {
    QPainterPath path;
    path.addEllipse(rect);
    return path;
}

void prepare(QPainter& painter, const QWidget* widget) {
    painter.setRenderHint(QPainter::Antialiasing);
    // Sets the painter's opacity outright, so a further factor such as a press has to be
    // multiplied in after this call.
    painter.setOpacity(effectiveOpacity(widget));
}

FilledShape::FilledShape(AdaptiveColor color, Shape shape, double radius, QWidget* parent)
    : QWidget(parent), color_(color), shape_(shape), radius_(radius) {}

void FilledShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF r = rect();
    // radius_ counts only for the rounded shape; the others take their form from the rectangle
    // alone.
    const QColor color = color_.resolve(this);
    switch (shape_) {
        case Shape::rectangle:
            painter.fillRect(r, color);
            break;
        case Shape::rounded:
            painter.fillPath(continuousRect(r, radius_), color);
            break;
        case Shape::capsule:
            painter.fillPath(capsule(r), color);
            break;
        case Shape::circle:
            painter.fillPath(circle(r), color);
            break;
    }
}

void strokeInside(QPainter& painter, const QRectF& rect, double radius, double width, const QBrush& brush) {
    const double half = width / 2;
    // A pen is centred on its path, so the path moves in by half the width. With width 2 and
    // radius 8 it runs 1 inside the edge at radius 7, and the outer side of the stroke meets the
    // original outline.
    const QRectF inset = rect.adjusted(half, half, -half, -half);
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(brush, width));
    painter.drawPath(continuousRect(inset, std::max(0.0, radius - half)));
    painter.restore();
}

// Scales the alpha the colour already has: 0.5 at factor 0.4 gives 0.2.
QColor withAlpha(QColor color, double factor) {
    color.setAlphaF(static_cast<float>(color.alphaF() * factor));
    return color;
}

PaletteShadow::PaletteShadow(AdaptiveColor color, double factor, double blur, QPointF offset, QWidget* widget)
    : QGraphicsDropShadowEffect(widget), color_(color), factor_(factor), widget_(widget) {
    setBlurRadius(blur * 2);  // Qt's radius spans the whole blur, the design's is one side
    setOffset(offset);
    setColor(withAlpha(color_.resolve(widget_), factor_));
    // A disabled effect lets the widget draw without the shadow pass, so a factor of 0 costs no
    // blur.
    setEnabled(factor_ > 0);
}

// Leaves the colour alone; draw() works it out from the new factor.
void PaletteShadow::setFactor(double factor) {
    factor_ = factor;
    setEnabled(factor_ > 0);
}

void PaletteShadow::draw(QPainter* painter) {
    const QColor wanted = withAlpha(color_.resolve(widget_), factor_);
    if (wanted != color()) {
        // Keeps colorChanged from being emitted in the middle of a draw. The colour must be set
        // before the base draw, which uses it.
        const QSignalBlocker block(this);
        setColor(wanted);
    }
    QGraphicsDropShadowEffect::draw(painter);
}

BorderOverlay::BorderOverlay(QWidget* parent, Look look) : QWidget(parent), look_(look) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    // The parent must not be null: it is watched for resizes and gives the first geometry.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    raise();
}

void BorderOverlay::setLook(Look look) {
    look_ = look;
    update();
}

bool BorderOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // A child added later would be stacked above the border, so the overlay raises itself again.
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::Show) raise();
    // The events are only observed, and the parent still handles them.
    return false;
}

void BorderOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(effectiveOpacity(this));
    const QRectF r = rect();
    // A capsule takes its radius from the current height, 15 at 30 tall, and ignores look_.radius.
    const double radius = look_.capsule ? r.height() / 2 : look_.radius;
    if (look_.gradientTo) {
        // The two points share their x, so the gradient runs straight down.
        QLinearGradient gradient(r.topLeft(), r.bottomLeft());
        gradient.setColorAt(0, look_.color.resolve(this));
        gradient.setColorAt(1, look_.gradientTo->resolve(this));
        strokeInside(painter, r, radius, look_.width, gradient);
    } else {
        strokeInside(painter, r, radius, look_.width, look_.color.resolve(this));
    }
}

Text::Text(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Text::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The size hint depends on the text, so the layout is told as well. A colour or alignment
    // change needs only a repaint.
    updateGeometry();
    update();
}

void Text::setColor(std::optional<AdaptiveColor> color) {
    color_ = color;
    update();
}

void Text::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

QSize Text::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Rounds up, so a text 40.2 wide gets 41 pixels and is not cut.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))),
                 static_cast<int>(std::ceil(metrics.height())));
}

void Text::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(effectiveOpacity(this));
    // The inherited foreground is looked up at each paint, so a new value on an ancestor is picked
    // up without a call to this widget.
    painter.setPen(color_.value_or(foreground(this)).resolve(this));
    painter.setFont(font());
    painter.drawText(rect(), static_cast<int>(alignment_), text_);
}

void Text::changeEvent(QEvent* event) {
    // Also reached when the font is inherited from a parent, and the hint is measured in that
    // font.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

Text* makeText(const QString& text, double size, QFont::Weight weight, std::optional<AdaptiveColor> color,
               FontDesign design, double tracking) {
    // Made without a parent: the caller owns the label until a layout or parent takes it.
    auto* label = new Text(text);
    label->setFont(designFont(size, weight, design, tracking));
    label->setColor(color);
    return label;
}

void fillFollowsSize(QWidget* owner, QWidget* fill) {
    struct Follow : QObject {
        QWidget* fill;
        Follow(QWidget* owner, QWidget* fill) : QObject(owner), fill(fill) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            // Acts on resizes only, so the fill keeps its present geometry until the owner is next
            // resized.
            if (event->type() == QEvent::Resize) fill->setGeometry(static_cast<QWidget*>(watched)->rect());
            return false;
        }
    };
    // The filter is a child of the owner and goes with it. It holds a plain pointer, so the fill
    // has to live as long as the owner can be resized.
    owner->installEventFilter(new Follow(owner, fill));
}

}  // namespace tarnu
