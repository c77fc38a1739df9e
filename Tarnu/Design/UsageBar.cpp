/*
 * Paints a storage share as a full-width track with a fill on top, and gives the same share to
 * assistive technology as text. The constructor keeps the fraction as passed and sets the text
 * once; the width, colour and text helpers each go through clamped, so they agree on out-of-range
 * input.
 */
#include "Tarnu/Design/UsageBar.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Tarnu/Design/Drawing.h"

namespace tarnu {

UsageBar::UsageBar(double fraction, QWidget* parent) : QWidget(parent), fraction_(fraction) {
    setFixedHeight(static_cast<int>(height));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Space used"));
    setAccessibleDescription(QString::fromStdString(accessibleValue(fraction)));
}

double UsageBar::clamped(double fraction) {
    if (std::isnan(fraction) || fraction < 0) return 0;
    return std::min(fraction, 1.0);
}

double UsageBar::fillWidth(double width, double fraction) {
    const double f = clamped(fraction);
    if (f <= 0) return 0;
    // The floor is the bar's own height: at width 200 a fraction of 0.01 gives 2, raised to 6.
    return std::max(width * f, height);
}

AdaptiveColor UsageBar::fillColor(double fraction) { return clamped(fraction) > 0.9 ? Palette::warn : Palette::ink; }

std::string UsageBar::accessibleValue(double fraction) {
    // Clamping comes first because casting NaN to an integer is undefined.
    return std::to_string(static_cast<long long>(clamped(fraction) * 100)) + " percent";
}

QSize UsageBar::sizeHint() const { return {200, static_cast<int>(height)}; }

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    prepare(painter, this);
    const QRectF bar(0, 0, width(), height);
    painter.fillPath(capsule(bar), Palette::fill.resolve(this));
    const double fill = fillWidth(bar.width(), fraction_);
    if (fill > 0) painter.fillPath(capsule({0, 0, fill, height}), fillColor(fraction_).resolve(this));
}

}  // namespace tarnu
