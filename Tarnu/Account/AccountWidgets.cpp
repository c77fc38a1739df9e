/*
 * Draws the account screens' text labels and provider buttons, resolving their adaptive colours at
 * paint time so that a change of appearance needs no bookkeeping. The button paints itself
 * entirely, so the measurements in its size hint and in its painting have to agree.
 */
#include "Tarnu/Account/AccountWidgets.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tarnu/Design/Drawing.h"

namespace tarnu {

// The text format is set before the text, so a string that looks like markup is never taken for
// rich text.
PlainLabel::PlainLabel(const QString& text, double size, AdaptiveColor color, QWidget* parent)
    : QLabel(parent), color_(color) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(designFont(size, QFont::Normal));
    setText(text);
}

void PlainLabel::paintEvent(QPaintEvent* event) {
    const QColor ink = color_.resolve(this);
    // Setting a palette asks for another repaint, so it is done only when the ink differs; without
    // the test each paint would cause the next. The base class paints afterwards and uses the new
    // colour in the same pass.
    if (palette().color(QPalette::WindowText) != ink) {
        QPalette changed = palette();
        changed.setColor(QPalette::WindowText, ink);
        changed.setColor(QPalette::Text, ink);
        setPalette(changed);
    }
    QLabel::paintEvent(event);
}

namespace {

// An apple drawn from paths of our own: the body with its bite, and the leaf.
void drawApple(QPainter& painter, const QRectF& box, const QColor& color) {
    // All shapes are fractions of the box. In a 13 by 16 box the two body ellipses span 0 to 7.28
    // and 5.2 to 12.48 across, and the bite starts at 9.62 and runs past the right edge.
    const double w = box.width(), h = box.height();
    const double x = box.left(), y = box.top();
    QPainterPath body;
    body.addEllipse(QRectF(x, y + h * 0.28, w * 0.56, h * 0.72));
    QPainterPath right;
    right.addEllipse(QRectF(x + w * 0.40, y + h * 0.28, w * 0.56, h * 0.72));
    // United rather than added to one path: under the default odd-even fill, the overlap of the
    // two ellipses would be left as a hole.
    body = body.united(right);
    QPainterPath bite;
    bite.addEllipse(QRectF(x + w * 0.74, y + h * 0.38, w * 0.40, h * 0.34));
    body = body.subtracted(bite);
    QPainterPath leaf;
    leaf.moveTo(x + w * 0.48, y + h * 0.24);
    leaf.quadTo(x + w * 0.46, y, x + w * 0.74, y);
    leaf.quadTo(x + w * 0.72, y + h * 0.22, x + w * 0.48, y + h * 0.24);
    painter.fillPath(body, color);
    painter.fillPath(leaf, color);
}

}  // namespace

ProviderButton::ProviderButton(Icon icon, const QString& title, QWidget* parent)
    : QAbstractButton(parent), icon_(icon) {
    setText(title);
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Used by `sizeHint` for measuring; `paintEvent` makes the same font again, so change both
    // together.
    setFont(designFont(15, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProviderButton::setTitle(const QString& title) {
    if (title == text()) return;
    setText(title);
    setAccessibleName(title);
    // The preferred width depends on the title, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QString ProviderButton::title() const { return text(); }

QSize ProviderButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Icon 16, gap 8 and 32 of side padding: a title 100.3 wide gives 156.3, rounded up to 157.
    return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(text()) + 16 + 8 + 32)), 40);
}

// Equal to the preferred size, so a layout keeps room for the whole title.
QSize ProviderButton::minimumSizeHint() const { return sizeHint(); }

void ProviderButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

void ProviderButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    // Multiplied into the current opacity, so whatever `prepare` set is kept.
    if (!isEnabled()) painter.setOpacity(painter.opacity() * 0.5);
    const QRectF frame = QRectF(rect());
    painter.fillPath(continuousRect(frame, 6), fill.resolve(this));
    const QColor ink = content.resolve(this);

    const QFont titleFont = designFont(15, QFont::Medium);
    const QFontMetricsF titleMetrics(titleFont);
    const double titleWidth = titleMetrics.horizontalAdvance(text());
    const double iconWidth = 16;
    const double total = iconWidth + 8 + titleWidth;
    // Centres icon and title as one group: at width 300 with a title 100 wide, the group is 124,
    // the icon starts at 88 and the title at 112, leaving 88 on the right.
    double left = (frame.width() - total) / 2;
    const double middle = frame.height() / 2;

    if (icon_ == Icon::apple) {
        // Medium weight at 16 points, raised by a point.
        drawApple(painter, QRectF(left + 1.5, middle - 8.5 - 1, 13, 16), ink);
    } else {
        QFont g = designFont(15, QFont::Bold);
        painter.setFont(g);
        painter.setPen(ink);
        painter.drawText(QRectF(left, 0, iconWidth, frame.height()), Qt::AlignCenter, QStringLiteral("G"));
    }
    // Set again because the "G" branch leaves its bold font on the painter.
    painter.setFont(titleFont);
    painter.setPen(ink);
    painter.drawText(QRectF(left + iconWidth + 8, 0, titleWidth + 1, frame.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
}

}  // namespace tarnu
