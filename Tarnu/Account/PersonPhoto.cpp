/*
 * Shows a person as a circle, either their photo or a coloured disc with an initial. Each paint
 * asks the store again, and that question may itself start a fetch, so the widget keeps no picture
 * of its own. When the store's pictures change, it calls back and the widget repaints, which is
 * how a fetched photo replaces the initial.
 */
#include "Tarnu/Account/PersonPhoto.h"

#include <QPainter>
#include <QPointer>
#include <cmath>

#include "Tarnu/Account/PhotoPaint.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Design/Drawing.h"

namespace tarnu {

PersonPhoto::PersonPhoto(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    const int side = static_cast<int>(std::lround(look_.size));
    setFixedSize(side, side);
    setAccessibleName(look_.initial);
    QPointer<PersonPhoto> self(this);
    store().observe(this, [self] {
        if (self) self->update();
    });
}

void paintPersonPhoto(QPainter& painter, const QRectF& frame, const QImage& image, const QWidget* look) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(circle(frame));
    // Filling the frame, its aspect kept: the longer side is cut.
    const double scale = std::max(frame.width() / image.width(), frame.height() / image.height());
    // A 100 × 50 photo in a 56-point frame gets the scale 1.12, the larger of 0.56 and 1.12. It is
    // drawn 112 × 56, and the clip cuts 28 from each side.
    const QSizeF drawn(image.width() * scale, image.height() * scale);
    painter.drawImage(QRectF(frame.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), image);
    painter.setClipping(false);
    QPen outline(Palette::panelEdge.resolve(look), 0.5);
    painter.setPen(outline);
    painter.setBrush(Qt::NoBrush);
    // The 0.5-wide pen is centred on its path, so an inset of 0.25 keeps the whole stroke inside
    // the frame.
    painter.drawEllipse(frame.adjusted(0.25, 0.25, -0.25, -0.25));
    painter.restore();
}

PhotoStore& PersonPhoto::store() const { return look_.store ? *look_.store : PhotoStore::shared(); }

std::optional<QImage> PersonPhoto::picture() const {
    if (!look_.userID || !look_.photo) return std::nullopt;
    return store().image(*look_.userID, *look_.photo);
}

void PersonPhoto::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF frame = rect();
    if (auto image = picture(); image && !image->isNull()) {
        paintPersonPhoto(painter, frame, *image, this);
        return;
    }
    painter.fillPath(circle(frame), look_.fill.resolve(this));
    painter.setFont(look_.font.value_or(designFont(look_.size * 0.45, QFont::DemiBold)));
    painter.setPen(look_.ink.resolve(this));
    // Drawn as plain text: an initial is one character of someone's name.
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, look_.initial);
}

}  // namespace tarnu
