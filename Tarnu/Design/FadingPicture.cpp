/*
 * Paints a stored pixmap at the top left corner, unscaled, at its own opacity times that of the
 * widget tree. Whoever runs the fade calls setShown() for each step, which schedules the repaint.
 */
#include "Tarnu/Design/FadingPicture.h"

#include <QPainter>

#include "Tarnu/Design/Environment.h"

namespace tarnu {

FadingPicture::FadingPicture(QPixmap picture, QWidget* parent) : QWidget(parent), picture_(std::move(picture)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FadingPicture::setShown(double opacity) {
    opacity_ = opacity;
    update();
}

void FadingPicture::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setOpacity(opacity_ * effectiveOpacity(this));
    painter.drawPixmap(0, 0, picture_);
}

}  // namespace tarnu
