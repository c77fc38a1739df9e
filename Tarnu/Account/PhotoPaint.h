#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QWidget>

namespace tarnu {

// A person's photo filling the circle of `frame`, its aspect kept, with the
// thin outline every person's picture has; colours as `look` resolves them.
void paintPersonPhoto(QPainter& painter, const QRectF& frame, const QImage& image, const QWidget* look);

}  // namespace tarnu
