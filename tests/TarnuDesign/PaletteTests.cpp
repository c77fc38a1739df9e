/*
 * Pins down the values and lookup rules that the design widgets rely on. Colours are resolved
 * either for a given Appearance or for a widget, and the widget path is followed from its own
 * setting, through its ancestors, to the application palette. The settings look is inherited in
 * the same nearest-first way. The animation tests pass times in as plain seconds, so they need no
 * running clock. One test swaps the application-wide palette and has to put it back, since other
 * tests in the process share it.
 */
#include <QPalette>
#include <QWidget>

#include "DesignTest.h"
#include "Tarnu/Design/Animation.h"

namespace tarnu::test {
namespace {

class PaletteTest : public DesignTest {};

TEST_F(PaletteTest, MembersResolveToTheirLightAndDarkValues) {
    struct Case {
        const char* name;
        AdaptiveColor color;
        QColor light, dark;
    };
    // fromRgb() ignores any alpha bits in the number and gives an opaque colour, so the alpha is
    // set separately: 0x0B1220 with 1 is solid, 0x101828 with 0.05 a faint tint.
    auto rgba = [](unsigned rgb, double alpha) {
        QColor c = QColor::fromRgb(static_cast<QRgb>(rgb));
        c.setAlphaF(static_cast<float>(alpha));
        return c;
    };
    const Case cases[] = {
        {"ink", Palette::ink, rgba(0x0B1220, 1), rgba(0xEDF0F7, 1)},
        {"surface", Palette::surface, rgba(0xFFFFFF, 1), rgba(0xFFFFFF, 0.05)},
        {"fill", Palette::fill, rgba(0x101828, 0.05), rgba(0xFFFFFF, 0.07)},
        {"goodSoft", Palette::goodSoft, rgba(0x14A05A, 0.12), rgba(0x5FD49A, 0.14)},
        {"warnSoft", Palette::warnSoft, rgba(0xE6961E, 0.16), rgba(0xE9BE66, 0.15)},
        {"accentSoft", Palette::accentSoft, rgba(0x3B5BFF, 0.10), rgba(0x6680FF, 0.18)},
        {"canvas", Palette::canvas, rgba(0xF8FAFD, 0.86), rgba(0x0C101A, 0.84)},
        {"onSolid", Palette::onSolid, rgba(0xFFFFFF, 1), rgba(0x0B1220, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.color.resolve(Appearance::light), c.light) << c.name;
        EXPECT_EQ(c.color.resolve(Appearance::dark), c.dark) << c.name;
    }
    // Same values, separate members: controls fill with solid, text uses ink.
    EXPECT_EQ(Palette::solid, Palette::ink);
}

TEST_F(PaletteTest, WidgetsDrawInTheAppearanceOfTheirWindowOrElseThePlatformsOne) {
    // A failed EXPECT does not leave the test, so the restore at the end is reached even then.
    const QPalette saved = QApplication::palette();
    QWidget window;
    auto* child = new QWidget(&window);

    QPalette darkPlatform = saved;
    darkPlatform.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    QApplication::setPalette(darkPlatform);
    EXPECT_EQ(appearanceOf(child), Appearance::dark);
    EXPECT_EQ(Palette::ink.resolve(child), QColor(0xED, 0xF0, 0xF7));

    QPalette lightPlatform = saved;
    lightPlatform.setColor(QPalette::Window, QColor(0xEF, 0xEF, 0xEF));
    QApplication::setPalette(lightPlatform);
    EXPECT_EQ(appearanceOf(child), Appearance::light);

    // A forced look wins over the platform's, and can be let go again.
    setAppearance(&window, Appearance::dark);
    EXPECT_EQ(Palette::ink.resolve(child), QColor(0xED, 0xF0, 0xF7));
    // The child's own setting beats the one on its window, which still says dark here.
    setAppearance(child, Appearance::light);
    EXPECT_EQ(Palette::ink.resolve(child), QColor(0x0B, 0x12, 0x20));
    // Both settings have to go: with the window's dark left in place the child would inherit it.
    // After that the light platform palette set above decides again.
    setAppearance(child, std::nullopt);
    setAppearance(&window, std::nullopt);
    EXPECT_EQ(appearanceOf(child), Appearance::light);
    QApplication::setPalette(saved);
}

TEST_F(PaletteTest, SettingsLookIsInheritedAndOffByDefault) {
    QWidget screen;
    auto* group = new QWidget(&screen);
    auto* inner = new QWidget(group);
    EXPECT_FALSE(settingsLook(inner));
    setSettingsLook(&screen, true);
    EXPECT_TRUE(settingsLook(inner));
    // The nearest setting wins: false on the group hides the screen's true from inner.
    setSettingsLook(group, false);
    EXPECT_FALSE(settingsLook(inner));
}

TEST_F(PaletteTest, PanelSnapshotModeNeedsAWholeArgument) {
    struct Case {
        QStringList arguments;
        bool snapshot;
    };
    const Case cases[] = {
        {{"tarnu"}, false},
        {{"tarnu", "--render-launcher"}, true},
        {{"tarnu", "--dark", "--render-proxy-offer"}, true},
        {{"tarnu", "--render-launcher-now"}, false},
        {{"tarnu", "--render"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(panelSnapshotMode(c.arguments), c.snapshot) << c.arguments.join(' ').toStdString();
    EXPECT_FALSE(panelSnapshotMode());  // this test program's own command line
}

TEST_F(PaletteTest, SharedAnimationsStartAtZeroAndSettleAtOneWithoutOvershoot) {
    for (const Animation* animation : {&Animation::quick, &Animation::snap}) {
        EXPECT_EQ(animation->progress(0), 0);
        double last = 0;
        for (double t = 0.01; t < 1.5; t += 0.01) {
            const double p = animation->progress(t);
            // The allowance of 1e-12 lets rounding noise through but no real step back; the upper
            // bound has none.
            EXPECT_GE(p, last - 1e-12);
            EXPECT_LE(p, 1.0);
            last = p;
        }
        EXPECT_EQ(animation->progress(1.5), 1);
    }
    EXPECT_DOUBLE_EQ(Animation::quick.settleTime(), 0.24);
    // The timing curve is fast early: (0.2, 0.7) pulls the first half well past half way.
    EXPECT_GT(Animation::quick.progress(0.12), 0.8);
    EXPECT_GT(Animation::snap.settleTime(), 0.25);
    EXPECT_LT(Animation::snap.settleTime(), 0.5);
    EXPECT_EQ(Animation::immediate.progress(0), 1);
}

TEST_F(PaletteTest, AnAnimatedValueRetargetsFromWhereItIs) {
    AnimatedValue value(0);
    value.animateTo(1, 10, Animation::quick);
    const double midway = value.value(10.1);
    EXPECT_GT(midway, 0);
    EXPECT_LT(midway, 1);
    // quick settles in 0.24 s, so 0.1 s after the start the value is still on its way. Turning
    // back at that moment must not make it jump; by 11, 0.9 s later, the new run is over.
    value.animateTo(0, 10.1, Animation::quick);
    EXPECT_NEAR(value.value(10.1), midway, 1e-9);
    EXPECT_EQ(value.value(11), 0);
    EXPECT_FALSE(value.moving(11));
}

}  // namespace
}  // namespace tarnu::test
