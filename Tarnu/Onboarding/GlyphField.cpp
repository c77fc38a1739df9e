/*
 * Runs the glyph field as a widget: a chain of one-shot delays on the shared clock ticks the model
 * and asks for a repaint, and each paint draws the model into a kept image that is then blended
 * over the parent. Showing the widget starts the chain and hiding it cancels it. The model is laid
 * out on a resize, or in the paint itself if the sizes don't agree.
 */
#include "Tarnu/Onboarding/GlyphField.h"

#include <QPainter>
#include <QResizeEvent>
#include <random>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"

namespace tarnu {
namespace {

// The window's fade between its first step and the others.
const Animation fade{Animation::Kind::timingCurve, 0.42, 0, 0.58, 1, 0.6};

std::uint64_t freshSeed() {
    // Joins two 32-bit draws into one 64-bit seed, the first in the upper half.
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

GlyphField::GlyphField(bool calm, qreal opacity, QWidget* parent, std::optional<std::uint64_t> seed)
    : QWidget(parent), model_(seed.value_or(freshSeed()), reduceMotion()), opacity_(opacity) {
    model_.calm = calm;
    // Clicks pass through to whatever lies beneath the field.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

ViewClock& GlyphField::clock() const { return *ViewClock::shared(); }

void GlyphField::setCalm(bool calm) {
    // Taken at the next frame, as every other change of the field.
    model_.calm = calm;
}

void GlyphField::setOpacity(qreal opacity, bool animated) {
    if (animated)
        opacity_.animateTo(opacity, clock().now(), Animation::unlessReduced(fade, reduceMotion()));
    else
        opacity_.jumpTo(opacity);
    // Asks for one repaint only; the further steps of a fade are painted by the running frames.
    update();
}

qreal GlyphField::opacity() const { return opacity_.value(clock().now()); }

void GlyphField::setKeepClear(std::vector<QRectF> areas) {
    // Equal areas stop here, which spares rebuilding the cell mask.
    if (areas == model_.keepClear()) return;
    model_.setKeepClear(std::move(areas));
    update();
}

void GlyphField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    model_.layout(width(), height(), devicePixelRatioF());
}

void GlyphField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event while a delay is pending must not start a second chain, which would double the
    // frame rate.
    if (!next_.pending()) scheduleFrame();
}

void GlyphField::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden or closed window costs nothing: no frame is due any more.
    next_.cancel();
}

void GlyphField::scheduleFrame() {
    next_ = clock().after(frameInterval, this, [this] { frameTick(); });
}

void GlyphField::frameTick() {
    // Returning without scheduling ends the chain; the next show event starts it again.
    if (!isVisible()) return;
    model_.tick(clock().now());
    update();
    scheduleFrame();
}

void GlyphField::paintEvent(QPaintEvent*) {
    if (model_.cols() == 0 || model_.width() != width() || model_.height() != height())
        model_.layout(width(), height(), devicePixelRatioF());
    if (model_.cols() == 0) return;
    const bool dark = appearanceOf(this) == Appearance::dark;
    model_.setColours(dark ? GlyphFieldModel::Colours::dark() : GlyphFieldModel::Colours::light());
    const double ratio = devicePixelRatioF();
    const QSize pixels(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
    // The image is kept between paints and never cleared, since the model's opaque grid covers it
    // first. At 200 by 100 and a ratio of 1.5 it has 300 by 150 pixels.
    if (frame_.size() != pixels) {
        frame_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        frame_.setDevicePixelRatio(ratio);
    }
    if (keepClearSource_)
        if (auto areas = keepClearSource_(); areas != model_.keepClear()) model_.setKeepClear(std::move(areas));
    {
        // The block ends this painter before the image is drawn to the widget below.
        QPainter painter(&frame_);
        painter.setRenderHint(QPainter::Antialiasing);
        model_.draw(painter, clock().now());
    }
    QPainter painter(this);
    painter.setOpacity(opacity());
    // Screen leaves the parent nearly unchanged under dark pixels and multiply does so under light
    // ones, so each look needs its own palette.
    painter.setCompositionMode(dark ? QPainter::CompositionMode_Screen : QPainter::CompositionMode_Multiply);
    painter.drawImage(QRectF(rect()), frame_);
}

void GlyphField::toLightForm(QImage& image) {
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The field is opaque, so the premultiplied components are the colours.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QColor turned = GlyphFieldModel::lightForm(QColor::fromRgba(line[x]));
            line[x] = qRgba(turned.red(), turned.green(), turned.blue(), qAlpha(line[x]));
        }
    }
}

}  // namespace tarnu
