#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/ViewClock.h"

namespace tarnu::test {

// Every test of the screens draws off screen on a clock of its own: the
// application is made once, for the offscreen platform, and each test starts
// with a fresh manual clock and animations on.
class DesignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_ = std::make_unique<ManualViewClock>();
        ViewClock::setShared(clock_.get());
        overrideReduceMotion(false);
    }
    void TearDown() override {
        overrideReduceMotion(std::nullopt);
        // Widgets of the test are gone by now; anything later gets a real clock.
        ViewClock::setShared(nullptr);
    }

    ManualViewClock& clock() { return *clock_; }

  private:
    std::unique_ptr<ManualViewClock> clock_;
};

inline Appearance toAppearance(ColorScheme scheme) {
    return scheme == ColorScheme::dark ? Appearance::dark : Appearance::light;
}

// What `widget` itself draws, on a transparent background (a plain grab of a
// window would include the window's own background).
inline QImage grabAlone(QWidget* widget) {
    widget->ensurePolished();
    QImage image(widget->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The alpha of the top left corner of `window`'s picture: below 255 for a
// translucent window, whose corner lies outside its rounded panel; 255 for
// one that fills its own surface because no compositor runs (Compositing.h).
inline int cornerAlpha(QWidget* window) { return window->grab().toImage().pixelColor(0, 0).alpha(); }

// Shows `widget` for the offscreen platform, so that its layout runs and its
// tasks start as on a screen.
inline void showOffscreen(QWidget* widget) {
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
}

// `top` laid over `bottom`, as the renderer composes them.
inline QColor over(QColor top, QColor bottom) {
    const double ta = top.alphaF(), ba = bottom.alphaF();
    const double a = ta + ba * (1 - ta);
    if (a <= 0) return QColor(0, 0, 0, 0);
    auto channel = [&](double t, double b) { return (t * ta + b * ba * (1 - ta)) / a; };
    return QColor::fromRgbF(channel(top.redF(), bottom.redF()), channel(top.greenF(), bottom.greenF()),
                            channel(top.blueF(), bottom.blueF()), a);
}

// A colour laid over the canvas of `appearance`.
inline QColor onCanvas(const AdaptiveColor& color, Appearance appearance, double factor = 1) {
    QColor top = color.resolve(appearance);
    top.setAlphaF(static_cast<float>(top.alphaF() * factor));
    return over(top, Palette::canvas.resolve(appearance));
}

// Pixels differ from the exact composition by rounding of 8-bit channels.
inline ::testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 3) {
    // Compared premultiplied, as the pixels are kept: a faint colour's channels
    // carry little precision.
    auto pre = [](const QColor& c, double channel) {
        return static_cast<int>(std::lround(channel * c.alphaF() * 255));
    };
    const int d = std::max({std::abs(pre(actual, actual.redF()) - pre(expected, expected.redF())),
                            std::abs(pre(actual, actual.greenF()) - pre(expected, expected.greenF())),
                            std::abs(pre(actual, actual.blueF()) - pre(expected, expected.blueF())),
                            std::abs(actual.alpha() - expected.alpha())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << actual.name(QColor::HexArgb).toStdString() << ", expected "
                                         << expected.name(QColor::HexArgb).toStdString();
}

}  // namespace tarnu::test
