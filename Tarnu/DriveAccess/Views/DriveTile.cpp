/*
 * Paints a rounded square in the drive's colour and lays child widgets over it for the glyph and
 * the optional lock. The constructor settles the glyph, its size and the badge once, from the
 * drive and the private flag, so a changed drive needs a new tile. paintEvent looks the background
 * up at each repaint, from the same stored colour that decided the glyph's colour. Both must agree
 * on whether a swatch exists, or the glyph may not stand out from its background.
 */
#include "Tarnu/DriveAccess/Views/DriveTile.h"

#include <QPainter>
#include <cmath>

#include "Tarnu/Design/Brand.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/DriveAccess/DriveLook.h"

namespace tarnu {

namespace {

constexpr double badgeReach = 4;
constexpr double badgeSide = 16;

AdaptiveColor opaque(std::uint32_t rgb) { return Palette::adaptive(rgb, 1, rgb, 1); }

// Works from the child's present width and height, so the child needs its final size first. A
// child 10 wide in a frame of 40 goes to (40 - 10) / 2 = 15.
void centre(QWidget* child, double frame) {
    child->move(static_cast<int>(std::lround((frame - child->width()) / 2)),
                static_cast<int>(std::lround((frame - child->height()) / 2)));
}

// The lock beside an icon: a disc of the sheet's background, ringed by a
// hairline.
class PrivateBadge : public QWidget {
  public:
    explicit PrivateBadge(QWidget* parent) : QWidget(parent) {
        setFixedSize(static_cast<int>(badgeSide), static_cast<int>(badgeSide));
        setAccessibleName(QStringLiteral("Private"));
        auto* lock = new Symbol(QStringLiteral("lock.fill"), 8, /*medium=*/true, Palette::ink, this);
        centre(lock, badgeSide);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        prepare(painter, this);
        painter.setBrush(Palette::canvas.resolve(this));
        painter.setPen(QPen(Palette::hairline.resolve(this), 1));
        // The pen is 1 wide and straddles the outline, so the half-unit inset keeps the whole ring
        // inside the widget.
        painter.drawEllipse(QRectF(0.5, 0.5, badgeSide - 1, badgeSide - 1));
    }
};

}  // namespace

DriveTile::DriveTile(DriveInfo drive, bool isPrivate, double size, QWidget* parent)
    : QWidget(parent), drive_(std::move(drive)), size_(size) {
    const int side = static_cast<int>(std::lround(size + badgeReach));
    setFixedSize(side, side);
    // Clicks pass through to the widget that holds the tile.
    setAttribute(Qt::WA_TransparentForMouseEvents);

    const auto swatch = DriveLook::color(drive_.color);
    const auto symbol = DriveLook::symbol(drive_.icon);
    const AdaptiveColor glyphColor = swatch ? opaque(0xFFFFFF) : Palette::onSolid;
    // The first that applies: the icon, the lock of a private drive, the
    // branch of a fork, the bracket mark. Named after what it draws.
    QString name;
    double glyphSize = 0.42 * size;
    if (symbol) {
        name = QString::fromUtf8(symbol->data(), static_cast<int>(symbol->size()));
    } else if (isPrivate) {
        name = QStringLiteral("lock.fill");
        glyphSize = 0.4 * size;
    } else if (drive_.forkedFrom) {
        name = QStringLiteral("arrow.triangle.branch");
    }
    QWidget* glyph;
    if (!name.isEmpty()) {
        glyph = new Symbol(name, glyphSize, /*medium=*/true, glyphColor, this);
    } else {
        glyph = new BracketMark(0.5 * size, this);
        setForeground(glyph, glyphColor);
        name = QStringLiteral("BracketMark");
    }
    glyph->setObjectName(name);
    centre(glyph, size);

    if (symbol && isPrivate) {
        badge_ = new PrivateBadge(this);
        // For a tile of 40 this is 40 + 4 - 16 = 28, so the badge covers 28 to 44 and ends flush
        // with the widget's edge.
        badge_->move(static_cast<int>(std::lround(size + badgeReach - badgeSide)),
                     static_cast<int>(std::lround(size + badgeReach - badgeSide)));
    }
}

void DriveTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const auto swatch = DriveLook::color(drive_.color);
    const QColor fill = swatch ? QColor::fromRgb(static_cast<QRgb>(*swatch)) : Palette::solid.resolve(this);
    painter.fillPath(continuousRect(QRectF(0, 0, size_, size_), 0.275 * size_), fill);
}

}  // namespace tarnu
