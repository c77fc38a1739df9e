/*
 * Draws a single line of text and shortens it at paint time to the width it was given. The full
 * text is kept, so the line grows back when the widget widens.
 */
#include "Tarnu/Design/ElidedLine.h"

#include <QPainter>

#include "Tarnu/Design/Drawing.h"

namespace tarnu {

ElidedLine::ElidedLine(const QString& text, double size, QFont::Weight weight, AdaptiveColor color,
                       Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), mode_(mode) {
    setFont(designFont(size, weight));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLine::setText(const QString& text, AdaptiveColor color) {
    if (text == text_ && color == color_) return;
    text_ = text;
    color_ = color;
    // The new text may have another width, so the layout asks for the hint again before the
    // repaint.
    updateGeometry();
    update();
}

QSize ElidedLine::sizeHint() const {
    const QFontMetrics metrics(font());
    // One pixel more than the measured text, so a line given its full hint has room to spare
    // before it is shortened.
    return {metrics.horizontalAdvance(text_) + 1, metrics.height()};
}

// A minimum width of 0 lets a layout squeeze the line, while the height stays that of the font.
QSize ElidedLine::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.setPen(color_.resolve(this));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, mode_, width()));
}

}  // namespace tarnu
