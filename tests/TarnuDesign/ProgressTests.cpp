/*
 * Takes the busy label, arc spinner, placeholder rows and shimmer through their timed states by
 * advancing the fixture's clock by hand. Where time matters, the widget is first shown without a
 * window on screen, then the clock is moved to one side of a threshold and flags, opacities or
 * pixels are read. The order of the setBusy(), show(), hide() and advance() calls is therefore
 * part of what is tested. Reduced motion is switched on before the widget under test is created.
 */
#include <QPainter>
#include <cmath>

#include "DesignTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"

namespace tarnu::test {
namespace {

class ProgressTest : public DesignTest {
  protected:
    // A busy label on screen (off screen, for the offscreen platform).
    std::unique_ptr<BusyLabel> shownLabel(bool busy, ControlSize size = ControlSize::regular) {
        auto label = std::make_unique<BusyLabel>(new Text(QStringLiteral("Connect")), busy, size);
        // Qt then treats the label as visible and delivers its show event without putting a window
        // up, so this has to be set before show().
        label->setAttribute(Qt::WA_DontShowOnScreen);
        label->show();
        return label;
    }
};

TEST_F(ProgressTest, WorkShorterThanTheDelayNeverShowsTheSpinner) {
    auto label = shownLabel(false);
    label->setBusy(true);
    clock().advance(0.1);
    EXPECT_FALSE(label->spinning());
    label->setBusy(false);
    // A wait left running after setBusy(false) would have ended within this second.
    clock().advance(1);
    EXPECT_FALSE(label->spinning());
    EXPECT_EQ(designOpacity(label->label()), 1);
    EXPECT_FALSE(label->spinner()->isVisibleTo(label.get()));
}

TEST_F(ProgressTest, LongWorkSwapsTheLabelForTheSpinnerAfterTheDelayAndBackAtOnce) {
    auto label = shownLabel(false);
    const QSize before = label->sizeHint();
    label->setBusy(true);
    clock().advance(0.149);
    EXPECT_FALSE(label->spinning());
    clock().advance(0.002);
    EXPECT_TRUE(label->spinning());
    // Half a second lets the fade finish, so the opacities can be compared with exact end values.
    clock().advance(0.5);
    EXPECT_EQ(designOpacity(label->label()), 0);
    EXPECT_EQ(designOpacity(label->spinner()), 1);
    EXPECT_TRUE(label->spinner()->isVisibleTo(label.get()));
    // The label keeps its place, so a button around it keeps its width.
    EXPECT_EQ(label->sizeHint(), before);

    label->setBusy(false);
    EXPECT_FALSE(label->spinning());
}

TEST_F(ProgressTest, ARenewedBusyRestartsTheWait) {
    auto label = shownLabel(false);
    label->setBusy(true);
    clock().advance(0.1);
    label->setBusy(false);
    clock().advance(0.02);
    // On at 0, off at 0.1, on again at 0.12. A wait counted from the first change would end at
    // 0.15; counted from the last it ends at 0.27, where the final step lands.
    label->setBusy(true);
    clock().advance(0.1);
    EXPECT_FALSE(label->spinning());  // 0.22 s after the first change, 0.1 s after the last
    clock().advance(0.05);
    EXPECT_TRUE(label->spinning());
}

TEST_F(ProgressTest, ALabelBusyWhenItAppearsWaitsToo) {
    auto label = shownLabel(true);
    EXPECT_FALSE(label->spinning());
    clock().advance(0.15);
    EXPECT_TRUE(label->spinning());
}

TEST_F(ProgressTest, HidingTheLabelCancelsItsWait) {
    auto label = shownLabel(true);
    label->hide();
    clock().advance(1);
    EXPECT_FALSE(label->spinning());
}

TEST_F(ProgressTest, WithReduceMotionTheSwapHasNoAnimation) {
    overrideReduceMotion(true);
    auto label = shownLabel(true);
    // The clock stops right at the end of the delay, which leaves no time for a fade: the
    // opacities must already be at their end values.
    clock().advance(0.15);
    EXPECT_EQ(designOpacity(label->label()), 0);
    EXPECT_EQ(designOpacity(label->spinner()), 1);
}

TEST_F(ProgressTest, SpinnerSizeFollowsTheControlSize) {
    struct Case {
        ControlSize size;
        int side;
    };
    for (auto [size, side] : {Case{ControlSize::mini, 10}, Case{ControlSize::small, 13}, Case{ControlSize::regular, 13},
                              Case{ControlSize::large, 13}}) {
        BusyLabel label(new Text(QStringLiteral("Go")), false, size);
        EXPECT_EQ(label.spinner()->size(), QSize(side, side));
    }
}

TEST_F(ProgressTest, SpinnerTurnsOnceEvery0_8SecondsEvenWithReduceMotion) {
    overrideReduceMotion(true);
    ArcSpinner spinner(13);
    spinner.setAttribute(Qt::WA_DontShowOnScreen);
    spinner.show();
    EXPECT_EQ(spinner.accessibleName(), QStringLiteral("Working"));
    // 0.2 of 0.8 s is a quarter turn, 90 degrees; 0.6 s more completes it.
    clock().advance(0.2);
    EXPECT_NEAR(spinner.angle(), 90, 1e-6);
    clock().advance(0.6);
    EXPECT_NEAR(std::fmod(spinner.angle(), 360), 0, 1e-6);
}

TEST_F(ProgressTest, SpinnerDrawsInTheForegroundColour) {
    QWidget holder;
    // Both settings sit on the parent, so the spinner has to pick them up by inheritance.
    setForeground(&holder, Palette::accent);
    setAppearance(&holder, Appearance::dark);
    auto* spinner = new ArcSpinner(26, &holder);
    const QImage image = grabAlone(spinner);
    // At rest the arc starts at three o'clock and runs clockwise; six o'clock lies on it.
    EXPECT_TRUE(near(image.pixelColor(13, 25), Palette::accent.resolve(Appearance::dark), 90));
    EXPECT_EQ(image.pixelColor(13, 13).alpha(), 0);
}

TEST_F(ProgressTest, PlaceholdersAppearAQuarterSecondAfterTheyAreShown) {
    PlaceholderRows rows(3, 58, true, true);
    rows.setAttribute(Qt::WA_DontShowOnScreen);
    rows.show();
    EXPECT_EQ(rows.accessibleName(), QStringLiteral("Loading"));
    clock().advance(0.24);
    EXPECT_FALSE(rows.shown());
    EXPECT_EQ(designOpacity(&rows), 0);
    clock().advance(0.02);
    EXPECT_TRUE(rows.shown());
    clock().advance(0.5);
    EXPECT_EQ(designOpacity(&rows), 1);
    // Three rows of 58 and two dividers.
    EXPECT_EQ(rows.sizeHint().height(), 3 * 58 + 2);
}

TEST_F(ProgressTest, PlaceholderRowsFollowTheListGeometry) {
    struct Case {
        int index;
        double first, second;
    };
    // A row beyond the third still needs widths: index 5 gets the same pair as index 2.
    for (auto [index, first, second] : {Case{0, 150, 96}, Case{1, 118, 132}, Case{2, 170, 80}, Case{5, 170, 80}}) {
        EXPECT_EQ(PlaceholderRows::lineWidths(index)[0], first);
        EXPECT_EQ(PlaceholderRows::lineWidths(index)[1], second);
    }
    // Drawn: the second row's tile and first line, and a divider inset by 60.
    overrideReduceMotion(true);
    auto rows = std::make_unique<PlaceholderRows>(3, 58, true, false);
    rows->setFixedWidth(300);
    PlaceholderRows* raw = rows.get();
    raw->setAttribute(Qt::WA_DontShowOnScreen);
    raw->show();
    // Past the wait of 0.25 s. With reduced motion no fade follows, so the colours read below are
    // not weakened by a partial opacity.
    clock().advance(0.3);
    raw->hide();
    const QImage image = grabAlone(raw);
    const Appearance look = appearanceOf(raw);
    // A divider takes one row of pixels, so it lies at y = 58 and the second row starts at 59.
    // That row's first line starts at x = 60 and is 118 wide, ending at 178; the probe at 190 is
    // beyond it.
    const int row1 = 58 + 1;
    EXPECT_TRUE(near(image.pixelColor(16 + 16, row1 + 29), Palette::fill.resolve(look)));            // tile
    EXPECT_TRUE(near(image.pixelColor(60 + 60, row1 + 29 - 7), Palette::fillStrong.resolve(look)));  // first line
    EXPECT_EQ(image.pixelColor(60 + 130, row1 + 29 - 7).alpha(), 0);               // past its 118 points
    EXPECT_TRUE(near(image.pixelColor(80, 58), Palette::hairline.resolve(look)));  // divider
    EXPECT_EQ(image.pixelColor(40, 58).alpha(), 0);                                // before its inset
}

TEST_F(ProgressTest, NoPlaceholderRowsStillAnnounceLoading) {
    PlaceholderRows rows(0, 58, false, false);
    EXPECT_EQ(rows.sizeHint().height(), 0);
    EXPECT_EQ(rows.accessibleName(), QStringLiteral("Loading"));
}

TEST_F(ProgressTest, PlaceholdersWithReduceMotionAppearWithoutFadingOrBreathing) {
    overrideReduceMotion(true);
    PlaceholderRows rows(2, 44, false, false);
    rows.setAttribute(Qt::WA_DontShowOnScreen);
    rows.show();
    clock().advance(0.25);
    EXPECT_EQ(designOpacity(&rows), 1);
    // Time for a pulse, if one were running, to move the opacity off 1.
    clock().advance(0.7);
    for (auto* child : rows.findChildren<QWidget*>()) EXPECT_EQ(designOpacity(child), 1);
}

TEST_F(ProgressTest, ShimmerBandSweepsAt75PointsASecondThenRests) {
    // The band is 28 wide and starts just outside the left edge, so it travels 122 + 28 = 150
    // points, which takes 2 s at 75 a second; the remaining 0.15 s is the rest.
    EXPECT_NEAR(Shimmer::period(122), 2.15, 1e-9);
    struct Case {
        double seconds, leading;
    };
    // At 1 s the edge is at -28 + 75 = 47. It holds at 122 during the rest, and 2.15 s starts over
    // at -28.
    for (auto [seconds, leading] :
         {Case{0, -28}, Case{1, 47}, Case{2, 122}, Case{2.1, 122}, Case{2.15, -28}, Case{2.15 + 1, 47}}) {
        EXPECT_NEAR(Shimmer::bandLeading(122, seconds), leading, 1e-6) << seconds;
    }
}

// Content drawn only on its left half, in white.
class HalfBlock : public QWidget {
  public:
    // The width has to be the 122 handed to Shimmer::period() and bandLeading() below, or the
    // clock would be set for a band on another path.
    HalfBlock() { setFixedSize(122, 20); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(0, 0, 61, 20), Qt::white);
    }
};

TEST_F(ProgressTest, ShimmerShowsOnlyOnTheContentAndNotWithReduceMotion) {
    for (bool reduce : {false, true}) {
        overrideReduceMotion(reduce);
        Shimmer shimmer(new HalfBlock(), true);
        setAppearance(&shimmer, Appearance::light);
        shimmer.adjustSize();
        shimmer.setAttribute(Qt::WA_DontShowOnScreen);
        shimmer.show();
        // Move the clock until the band's centre is at x = 30 (its leading edge at 16).
        const double wanted = (16.0 + 28) / 75, now = std::fmod(clock().now(), Shimmer::period(122));
        // The sweep follows the clock's own time, so the phase may already be past the wanted 44 /
        // 75 = 0.587 s. Then the step runs on into the next period: from phase 1 it is 0.587 - 1 +
        // 2.15 = 1.737 s.
        clock().advance(wanted >= now ? wanted - now : wanted - now + Shimmer::period(122));
        ASSERT_NEAR(Shimmer::bandLeading(122, clock().now()), 16, 1e-6);
        const QImage image = grabAlone(&shimmer);
        const QColor onContent = image.pixelColor(30, 10);
        if (reduce) {
            // With reduced motion the content keeps its own white, although the clock puts the
            // band right here.
            EXPECT_EQ(onContent, QColor(Qt::white));
        } else {
            EXPECT_TRUE(near(onContent, Palette::ink.resolve(Appearance::light), 12));
        }
        // Where the content is not drawn, neither is the band.
        const double later = std::fmod(clock().now(), Shimmer::period(122));
        clock().advance((90.0 - 16 + 28) / 75 - (later - wanted));
        EXPECT_EQ(grabAlone(&shimmer).pixelColor(90, 10).alpha(), 0);
    }
}

}  // namespace
}  // namespace tarnu::test
