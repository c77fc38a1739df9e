/*
 * Builds the brand artwork as vector paths and paints it into an image or onto two widgets.
 * brandImage() turns a name into a shape with its frame, and drawImage() maps that frame onto a
 * target rectangle, so all drawing here takes the same route. Each shape is built on its first
 * request and kept in a function-local static. The word is laid out with a QFont, so it needs a
 * running QGuiApplication. Colours are resolved only when something is drawn.
 */
#include "Tarnu/Design/Brand.h"

#include <QFont>
#include <QPainter>
#include <cmath>

#include "Tarnu/Design/Environment.h"

namespace tarnu {
namespace {

// The mark: two square brackets facing each other around a dot, on an 18-unit grid.
QPainterPath brackets() {
    QPainterPath path;
    // Post and arms overlap at the corners; under the default odd-even rule those squares would
    // become holes.
    path.setFillRule(Qt::WindingFill);
    const double stroke = 2.2, top = 2, bottom = 16, arm = 4.6;
    for (bool left : {true, false}) {
        // The left post covers x 2 to 4.2 and the right one 13.8 to 16. The arms reach in to 6.6
        // and 11.4, so the mark is symmetric about 9, the middle of the grid.
        const double outer = left ? 2 : 16 - stroke;
        const double armStart = left ? 2 : 16 - arm;
        path.addRect(QRectF(outer, top, stroke, bottom - top));
        path.addRect(QRectF(armStart, top, arm, stroke));
        path.addRect(QRectF(armStart, bottom - stroke, arm, stroke));
    }
    return path.simplified();
}

QPainterPath markOnline() {
    QPainterPath path = brackets();
    path.addEllipse(QPointF(9, 9), 1.9, 1.9);
    return path;
}

// Offline: the dot becomes a ring, so the icon reads as empty.
QPainterPath markOffline() {
    QPainterPath path = brackets();
    QPainterPath ring;
    ring.addEllipse(QPointF(9, 9), 2.3, 2.3);
    QPainterPath hole;
    hole.addEllipse(QPointF(9, 9), 1.2, 1.2);
    return path.united(ring.subtracted(hole));
}

// The word, set once as outlines and fitted into the 2627 x 1160 frame.
QPainterPath word() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(400);
    font.setWeight(QFont::Bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, -12);
    QPainterPath text;
    text.addText(0, 0, font, QStringLiteral("tarnu"));
    const QRectF bounds = text.boundingRect();
    const QSizeF frame(2627, 1160);
    // The smaller factor wins, so the word stays within 92 % of the frame's width and 80 % of its
    // height without distortion.
    const double scale = std::min(frame.width() * 0.92 / bounds.width(), frame.height() * 0.8 / bounds.height());
    QTransform transform;
    // Each call applies before the ones above it: points first move so the text's centre is at the
    // origin, then scale, then go to the frame's centre.
    transform.translate(frame.width() / 2, frame.height() / 2);
    transform.scale(scale, scale);
    transform.translate(-bounds.center().x(), -bounds.center().y());
    return transform.map(text);
}

void drawImage(QPainter& painter, const BrandImage& image, const QRectF& target, QColor color) {
    QTransform transform;
    transform.translate(target.left(), target.top());
    // The axes scale separately, so a target of another aspect stretches the artwork; a caller
    // that minds must fit the target first.
    transform.scale(target.width() / image.size.width(), target.height() / image.size.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(transform.map(image.shape), color);
    painter.restore();
}

}  // namespace

std::optional<BrandImage> brandImage(const QString& name) {
    if (name == QLatin1String("Wordmark")) {
        static const QPainterPath shape = word();
        return BrandImage{.size = {2627, 1160}, .shape = shape, .isTemplate = false, .color = Palette::ink};
    }
    if (name == QLatin1String("MenuBarIcon")) {
        static const QPainterPath shape = markOnline();
        // isTemplate keeps its default of true, so the caller supplies the colour.
        return BrandImage{.size = {18, 18}, .shape = shape};
    }
    if (name == QLatin1String("MenuBarIcon-offline")) {
        static const QPainterPath shape = markOffline();
        return BrandImage{.size = {18, 18}, .shape = shape};
    }
    return std::nullopt;
}

QImage renderBrandImage(const QString& name, QSize pixels, QColor tint, Appearance appearance) {
    const auto image = brandImage(name);
    if (!image || pixels.isEmpty()) return {};
    QImage out(pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the shape covers only some of them.
    out.fill(Qt::transparent);
    QPainter painter(&out);
    drawImage(painter, *image, QRectF(QPointF(0, 0), QSizeF(pixels)),
              image->isTemplate ? tint : image->color.resolve(appearance));
    return out;
}

Wordmark::Wordmark(double width, QWidget* parent) : QWidget(parent) {
    setFixedSize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(width / aspect)));
    setAccessibleName(QStringLiteral("tarnu"));
}

void Wordmark::paintEvent(QPaintEvent*) {
    const auto image = brandImage(QStringLiteral("Wordmark"));
    if (!image) return;
    QPainter painter(this);
    painter.setOpacity(effectiveOpacity(this));
    // Fit the frame's aspect, centred; the artwork is never cropped.
    QSizeF fitted = QSizeF(aspect, 1).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    // Rounding to whole pixels shifts the aspect slightly: a width of 100 gives a height of 44,
    // where the frame fits at about 99.6 wide, leaving about 0.2 on each side.
    const QRectF target(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    drawImage(painter, *image, target, image->color.resolve(this));
}

BracketMark::BracketMark(double size, QWidget* parent) : QWidget(parent) {
    const int side = static_cast<int>(std::lround(size));
    setFixedSize(side, side);
}

void BracketMark::paintEvent(QPaintEvent*) {
    const auto image = brandImage(QStringLiteral("MenuBarIcon"));
    if (!image) return;
    QPainter painter(this);
    painter.setOpacity(effectiveOpacity(this));
    drawImage(painter, *image, QRectF(rect()), foreground(this).resolve(this));
}

}  // namespace tarnu
