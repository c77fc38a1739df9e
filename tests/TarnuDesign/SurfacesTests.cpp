/*
 * Draws surfaces and chips offscreen and checks their geometry and colours, along with the fonts,
 * sizes and opacity of smaller parts. Colour tests render in both schemes and compare single
 * pixels with palette colours. The pulse test shows a chip first, then moves the test clock by
 * hand, so the opacity is read at an exact moment. The reduce-motion override outlives the chip it
 * was set for, so its order matters.
 */
#include <QVBoxLayout>

#include "DesignTest.h"
#include "Tarnu/Design/Surfaces.h"

namespace tarnu::test {
namespace {

class SurfacesTest : public DesignTest {};

constexpr ColorScheme kSchemes[] = {ColorScheme::light, ColorScheme::dark};

QWidget* block(int width, int height) {
    auto* content = new QWidget();
    content->setFixedSize(width, height);
    return content;
}

// `surface` inside a screen that sets the settings look or not.
std::unique_ptr<QWidget> screen(QWidget* surface, bool settings) {
    auto screen = std::make_unique<QWidget>();
    setSettingsLook(screen.get(), settings);
    auto* layout = new QVBoxLayout(screen.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding to an installed layout makes the screen the parent, so freeing the screen frees the
    // surface too.
    layout->addWidget(surface);
    return screen;
}

TEST_F(SurfacesTest, GroupSurfaceRadiusFollowsTheSettingsLook) {
    struct Case {
        double radius;
        bool settings;
        double drawn;
    };
    // The settings look acts as a cap of 10: 16 comes down to 10 while 8 stays 8.
    for (auto [radius, settings, drawn] : {Case{16, false, 16}, Case{16, true, 10}, Case{8, true, 8}}) {
        auto* surface = groupSurface(block(100, 60), radius);
        auto host = screen(surface, settings);
        EXPECT_EQ(surface->effectiveRadius(), drawn) << radius << settings;
    }
}

TEST_F(SurfacesTest, GroupSurfaceFillsWithTheSurfaceColourInsideItsCorners) {
    for (ColorScheme scheme : kSchemes) {
        const Appearance look = toAppearance(scheme);
        for (bool settings : {false, true}) {
            const QImage image = renderImage(screen(groupSurface(block(100, 60), 16), settings), scheme);
            ASSERT_EQ(image.size(), QSize(100, 60));
            EXPECT_TRUE(near(image.pixelColor(50, 30), onCanvas(Palette::surface, look), settings ? 6 : 3));
            // (3, 3) lies outside a corner of radius 16; (5, 5) inside one of radius 10.
            if (!settings) {
                // That pixel's centre is 12.5 from the corner circle's centre on both axes, about
                // 17.7 away and so past the radius of 16.
                EXPECT_TRUE(near(image.pixelColor(3, 3), Palette::canvas.resolve(look)));
            } else if (look == Appearance::light) {
                EXPECT_TRUE(near(image.pixelColor(5, 5), onCanvas(Palette::surface, look)));
            }
        }
    }
}

TEST_F(SurfacesTest, ChipTonesFillTheirCapsuleAndOnlyTheOutlineHasABorder) {
    using Tone = Chip::Tone;
    for (ColorScheme scheme : kSchemes) {
        const Appearance look = toAppearance(scheme);
        for (Tone tone : {Tone::neutral, Tone::good, Tone::warn, Tone::accent, Tone::outline}) {
            const QImage image = renderImage(std::make_unique<Chip>(QStringLiteral("Ready"), tone), scheme);
            ASSERT_EQ(image.height(), 22);
            // At height 22 the capsule's ends have a radius of 11. The first point is in the left
            // end at mid-height; the second is on the top row, where a border would show.
            const QColor inside = image.pixelColor(4, 11), top = image.pixelColor(image.width() / 2, 0);
            // A tone with no fill shows the canvas inside and the hairline on top; a filled one
            // must have the same colour at both points.
            if (auto fill = Chip::fillOf(tone)) {
                EXPECT_TRUE(near(inside, onCanvas(*fill, look))) << static_cast<int>(tone);
                EXPECT_TRUE(near(top, onCanvas(*fill, look))) << static_cast<int>(tone);
            } else {
                EXPECT_TRUE(near(inside, Palette::canvas.resolve(look)));
                EXPECT_TRUE(near(top, onCanvas(Palette::hairline, look)));
            }
        }
    }
    EXPECT_EQ(Chip::inkOf(Tone::accent), Palette::accentInk);
    EXPECT_EQ(Chip::inkOf(Tone::outline), Palette::inkSecondary);
}

TEST_F(SurfacesTest, ChipDotTakesTheToneColourAndPulsesOnlyWhenAsked) {
    Chip noDot(QStringLiteral("Waiting"), Chip::Tone::warn, false, true);
    EXPECT_EQ(noDot.dot(), nullptr);

    for (bool reduce : {false, true}) {
        overrideReduceMotion(reduce);
        Chip chip(QStringLiteral("Waiting"), Chip::Tone::warn, true, true);
        // With this set, show() still makes the widget count as visible, but no window appears.
        chip.setAttribute(Qt::WA_DontShowOnScreen);
        chip.show();
        clock().advance(0.7);
        // 0.7 seconds is a quarter of the 2.8 second cycle, so the pulse is halfway from 1 to
        // 0.35, at 0.675.
        const double opacity = designOpacity(chip.dot());
        if (reduce)
            EXPECT_EQ(opacity, 1);
        else
            EXPECT_NEAR(opacity, (1 + 0.35) / 2, 1e-6);
    }

    // The loop ends with reduced motion on, which would hold even a pulsing dot at 1 and make the
    // next check prove nothing.
    overrideReduceMotion(false);
    Chip steady(QStringLiteral("On"), Chip::Tone::good, true, false);
    steady.setAttribute(Qt::WA_DontShowOnScreen);
    steady.show();
    clock().advance(0.7);
    EXPECT_EQ(designOpacity(steady.dot()), 1);
    // The dot is drawn in the tone's ink.
    const QImage image = grabAlone(&steady);
    const QPoint centre = steady.dot()->geometry().center();
    EXPECT_TRUE(near(image.pixelColor(centre), over(Palette::good.resolve(appearanceOf(&steady)),
                                                    Palette::goodSoft.resolve(appearanceOf(&steady)))));
}

TEST_F(SurfacesTest, BreathingCyclesBetweenFullAndLowOpacity) {
    struct Case {
        double elapsed, opacity;
    };
    // The low end is 0.55, so the midpoint is (1 + 0.55) / 2 = 0.775, passed on the way down and
    // again on the way up; 2.8 closes the cycle.
    for (auto [elapsed, opacity] : {Case{0, 1}, Case{0.7, 0.775}, Case{1.4, 0.55}, Case{2.1, 0.775}, Case{2.8, 1}}) {
        EXPECT_NEAR(Breathing::opacityAt(elapsed, 0.55), opacity, 1e-9) << elapsed;
    }
}

TEST_F(SurfacesTest, KeyChipIsASquareCapThatGrowsInWidthOnly) {
    KeyChip single(QStringLiteral("K"));
    single.adjustSize();
    EXPECT_EQ(single.size(), QSize(24, 24));
    KeyChip longer(QStringLiteral("⌘⇧Return"));
    longer.adjustSize();
    EXPECT_EQ(longer.height(), 24);
    EXPECT_GT(longer.width(), 24);
}

TEST_F(SurfacesTest, HeadlineUsesOneFontForBothLines) {
    Headline sans(QStringLiteral("Welcome"), QStringLiteral("Your drive is ready"), 20, false);
    const auto lines = sans.findChildren<Text*>();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0]->font(), lines[1]->font());
    // Qt keeps letter spacing in 64ths of a pixel.
    EXPECT_NEAR(lines[0]->font().letterSpacing(), 20 * -0.045, 1.0 / 64);
    EXPECT_EQ(lines[0]->font().weight(), QFont::Medium);
    Headline serif(QStringLiteral("Welcome"), QStringLiteral("Your drive is ready"), 20, true);
    // 20 * -0.012 is -0.24, against -0.9 for the sans headline.
    EXPECT_NEAR(serif.findChild<Text*>()->font().letterSpacing(), 20 * -0.012, 1.0 / 64);
}

}  // namespace
}  // namespace tarnu::test
