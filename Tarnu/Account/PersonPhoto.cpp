#include "Tarnu/Account/PersonPhoto.h"

#include <QPainter>
#include <cmath>

#include "Tarnu/Design/Drawing.h"

namespace tarnu {

PersonPhoto::PersonPhoto(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    const int side = static_cast<int>(std::lround(look_.size));
    setFixedSize(side, side);
    setAccessibleName(look_.initial);
}

void PersonPhoto::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    painter.fillPath(circle(rect()), look_.fill.resolve(this));
    painter.setFont(look_.font.value_or(designFont(look_.size * 0.45, QFont::DemiBold)));
    painter.setPen(look_.ink.resolve(this));
    // Drawn as plain text: an initial is one character of someone's name.
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, look_.initial);
}

}  // namespace tarnu
