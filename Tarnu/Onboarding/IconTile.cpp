/*
 * Paints a rounded square over a layered shadow, plus a round badge when asked for, and lays the
 * mark and the check symbol on top as child widgets. The constructor places the children and
 * paintEvent draws the shapes from the same constants, so the two must change together.
 */
#include "Tarnu/Onboarding/IconTile.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"

namespace tarnu {
namespace {

constexpr double side = 104, radius = 26, margin = 20;

// The layout makes the holder the mark's parent, so both are deleted with the enclosing widget.
void centre(QWidget* parent, QWidget* mark, const QRect& area) {
    auto* holder = new QWidget(parent);
    holder->setGeometry(area);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mark, 0, Qt::AlignCenter);
}

}  // namespace

QRectF IconTile::tileRect() { return {margin, margin, side, side}; }

IconTile::IconTile(QWidget* mark, bool badge, QWidget* parent) : QWidget(parent), badge_(badge) {
    // Room around the tile for the shadow below it and the badge's overhang.
    setFixedSize(static_cast<int>(side + 2 * margin), static_cast<int>(side + 2 * margin + 12));
    centre(this, mark, tileRect().toRect());
    if (badge_) {
        const QRectF tile = tileRect();
        // The tile ends at 20 + 104 = 124, so this rectangle runs from 100 to 132 both ways, the
        // same one paintEvent fills with the badge's circle.
        centre(this, new Symbol("checkmark", 14, true, AdaptiveColor{0xFFFFFF, 1, 0xFFFFFF, 1}),
               QRect(static_cast<int>(tile.right() - 16 + 8), static_cast<int>(tile.bottom() - 16 + 8), 32, 32)
                   .translated(-16, -16));
    }
}

void IconTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Appearance appearance = appearanceOf(this);
    const QRectF tile = tileRect();
    painter.setPen(Qt::NoPen);
    // A soft shadow 12 points down: a few widening, fading layers.
    QColor shade = Palette::shadow.resolve(appearance);
    const double alpha = shade.alphaF();
    // The layers grow by 15, 12, 9, 6 and 3 and overlap, so the shade deepens towards the tile.
    // The widest ends at 124 + 12 + 15 = 151, inside the widget's height of 156.
    for (int i = 5; i >= 1; --i) {
        shade.setAlphaF(static_cast<float>(alpha * 0.09));
        painter.setBrush(shade);
        const double grow = i * 3;
        painter.drawRoundedRect(tile.translated(0, 12).adjusted(-grow, -grow, grow, grow), radius + grow,
                                radius + grow);
    }
    painter.setBrush(Palette::ink.resolve(appearance));
    painter.drawRoundedRect(tile, radius, radius);
    if (badge_) {
        painter.setBrush(Palette::good.resolve(appearance));
        // Centred on the tile's bottom-trailing corner, moved 8 right and 8 down.
        painter.drawEllipse(QRectF(tile.right() + 8 - 16 - 16, tile.bottom() + 8 - 16 - 16, 32, 32));
    }
}

}  // namespace tarnu
