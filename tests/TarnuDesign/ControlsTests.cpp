/*
 * Checks the sizes, colours, opacities and motion of the design's buttons, field and switch. Sizes
 * are read after a control has been shown off screen so that its layout has run; colours are read
 * from rendered pixels and compared with palette entries resolved for the same look. The switch
 * tests move the fixture's manual clock by hand, so a slide can be caught halfway and then at its
 * exact end.
 */
#include <QHBoxLayout>
#include <QLayout>
#include <QMouseEvent>

#include "DesignTest.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Metrics.h"

namespace tarnu::test {
namespace {

class ControlsTest : public DesignTest {};

// Rendering takes a ColorScheme while palette colours resolve by Appearance; toAppearance turns
// one into the other inside the loops.
constexpr ColorScheme kSchemes[] = {ColorScheme::light, ColorScheme::dark};

void layOut(QWidget& widget) { showOffscreen(&widget); }

// Sends a press without a release, so the control stays held down and its pressed opacity can be
// read afterwards. The event is delivered before sendEvent returns; no event loop has to run.
void press(QWidget* widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    QMouseEvent event(QEvent::MouseButtonPress, centre, widget->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST_F(ControlsTest, PillIsASolidCapsuleInBothAppearancesAndFadesWhenDisabled) {
    for (ColorScheme scheme : kSchemes) {
        for (bool enabled : {true, false}) {
            auto pill = std::make_unique<PillButton>(QStringLiteral("Continue"), PillButton::Options{});
            pill->setEnabled(enabled);
            const QImage image = renderImage(std::move(pill), scheme);
            ASSERT_EQ(image.height(), 44);
            // The factor scales the fill's alpha before it is laid over the canvas: an opaque fill
            // counts at 0.35 when disabled, and the rest of the pixel is canvas.
            const double factor = enabled ? 1 : 0.35;
            // Inside the left end of the capsule, before the label.
            EXPECT_TRUE(near(image.pixelColor(8, 22), onCanvas(Palette::solid, toAppearance(scheme), factor)));
            // The rounded corner leaves the canvas.
            EXPECT_TRUE(near(image.pixelColor(0, 0), Palette::canvas.resolve(toAppearance(scheme))));
        }
    }
}

TEST_F(ControlsTest, PillKeyBadgeSizesAndPadding) {
    struct Case {
        bool compact;
        QString key;
        int height, badge, trailing;
    };
    const Case cases[] = {
        {false, "↵", 44, 28, 8},
        {true, "↵", 30, 22, 5},
    };
    for (const auto& c : cases) {
        PillButton pill(QStringLiteral("Copy link"), {.key = c.key, .compact = c.compact});
        layOut(pill);
        EXPECT_EQ(pill.height(), c.height);
        QWidget* badge = pill.keyBadge();
        ASSERT_NE(badge, nullptr);
        EXPECT_EQ(badge->size(), QSize(c.badge, c.badge));
        // QRect::right() is the last column inside the rectangle, hence the extra 1: a 28 wide
        // badge at columns 64 to 91 of a 100 wide pill leaves 100 - 91 - 1 = 8.
        EXPECT_EQ(pill.width() - badge->geometry().right() - 1, c.trailing);
    }
    // A longer key gets 9 (7 compact) points of padding on each side of its text.
    for (bool compact : {false, true}) {
        PillButton pill(QStringLiteral("Open"), {.key = QStringLiteral("⌘⏎⌫"), .compact = compact});
        layOut(pill);
        const QWidget* text = pill.keyBadge()->findChild<QWidget*>();
        const int padding = compact ? 7 : 9;
        // The regular or compact badge size is also the least width. In a compact pill, text 6
        // wide would need 6 + 14 = 20 and still gets 22, while text 20 wide gets 34.
        EXPECT_EQ(pill.keyBadge()->width(), std::max(compact ? 22 : 28, text->sizeHint().width() + 2 * padding));
    }
    // Without a key the pill is symmetric.
    PillButton plain(QStringLiteral("Continue"), {});
    layOut(plain);
    EXPECT_EQ(plain.label()->geometry().left(), 22);
    EXPECT_EQ(plain.width() - plain.label()->geometry().right() - 1, 22);
}

TEST_F(ControlsTest, PressedAndDisabledOpacities) {
    QuietButton quiet(QStringLiteral("Cancel"));
    IconButton icon(QStringLiteral("+"), 28);
    TileButton tile(QStringLiteral("Restore"), false);
    PillButton pill(QStringLiteral("Go"), {});
    for (QWidget* w : std::initializer_list<QWidget*>{&quiet, &icon, &tile, &pill}) layOut(*w);
    press(&quiet);
    press(&icon);
    press(&tile);
    EXPECT_DOUBLE_EQ(designOpacity(&quiet), 0.6);
    EXPECT_DOUBLE_EQ(designOpacity(&icon), 0.6);
    EXPECT_DOUBLE_EQ(designOpacity(&tile), 0.7);

    InkSwitch toggle(QStringLiteral("Sync"));
    struct Case {
        QWidget* control;
        double disabled;
    };
    // The tile is still held down from above, so its 0.4 shows that the disabled opacity replaces
    // the pressed 0.7, and the 1 after enabling shows that the press did not outlast being
    // disabled.
    for (auto [control, disabled] : {Case{&pill, 0.35}, Case{&tile, 0.4}, Case{&toggle, 0.4}}) {
        control->setEnabled(false);
        EXPECT_DOUBLE_EQ(designOpacity(control), disabled);
        control->setEnabled(true);
        EXPECT_DOUBLE_EQ(designOpacity(control), 1);
    }
    // The glyph is 0.42 of the button's side: 28 x 0.42 = 11.76, compared with a tolerance because
    // the product is a floating point number.
    EXPECT_NEAR(icon.glyphSize(), 11.76, 1e-9);
    EXPECT_EQ(icon.size(), QSize(28, 28));
}

TEST_F(ControlsTest, CompactTileTakesTheSettingsLookOnlyInsideIt) {
    QWidget settings;
    setSettingsLook(&settings, true);
    auto* row = new QHBoxLayout(&settings);
    auto* compactInside = new TileButton(QStringLiteral("Show"), true);
    auto* regularInside = new TileButton(QStringLiteral("Show"), false);
    // The tiles are built without a parent and join the settings widget here, so they must find
    // its look after construction. Both conditions count: compact inside gives 26, compact outside
    // 30, and regular stays 34 even inside.
    row->addWidget(compactInside);
    row->addWidget(regularInside);
    TileButton compactOutside(QStringLiteral("Show"), true);
    layOut(settings);
    layOut(compactOutside);

    EXPECT_TRUE(compactInside->settingsTile());
    EXPECT_EQ(compactInside->height(), 26);
    EXPECT_FALSE(regularInside->settingsTile());
    EXPECT_EQ(regularInside->height(), 34);
    EXPECT_FALSE(compactOutside.settingsTile());
    EXPECT_EQ(compactOutside.height(), 30);
}

TEST_F(ControlsTest, FieldDrawsItsFillInBothAppearances) {
    for (ColorScheme scheme : kSchemes) {
        const QImage image = renderImage(std::make_unique<Field>(QStringLiteral("Name")), scheme);
        ASSERT_EQ(image.height(), 40);
        EXPECT_TRUE(near(image.pixelColor(6, 20), onCanvas(Palette::fieldFill, toAppearance(scheme))));
    }
}

TEST_F(ControlsTest, SwitchSlidesToTheTrailingEndOnTheSolidTrack) {
    for (ColorScheme scheme : kSchemes) {
        const Appearance look = toAppearance(scheme);
        auto toggle = std::make_unique<InkSwitch>(QStringLiteral("Sync"));
        // The layout hands the switch to the holder, which then owns and deletes it; this plain
        // pointer stays usable for as long as the holder lives.
        InkSwitch* raw = toggle.get();
        EXPECT_EQ(raw->size(), QSize(32, 18));
        QWidget holder;
        auto* layout = new QHBoxLayout(&holder);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(toggle.release());

        // Off: knob at the leading end, on the strong fill.
        setAppearance(&holder, look);
        // Taken before the click, this picture also means the switch has been drawn once in its
        // off state, so the change that follows is one that slides.
        const QImage off = grabAlone(raw);
        EXPECT_TRUE(near(off.pixelColor(24, 9), Palette::fillStrong.resolve(look)));
        EXPECT_TRUE(near(off.pixelColor(9, 9), Palette::adaptive(0xFFFFFF, 1, 0xD9DEE8, 1).resolve(look)));

        raw->click();
        EXPECT_TRUE(raw->isChecked());
        clock().advance(0.05);
        EXPECT_GT(raw->knobPosition(), 0);
        EXPECT_LT(raw->knobPosition(), 1);
        // Well past the end of the slide. The knob must land on exactly 1, not merely near it.
        clock().advance(1);
        EXPECT_EQ(raw->knobPosition(), 1);
        const QImage on = grabAlone(raw);
        EXPECT_TRUE(near(on.pixelColor(8, 9), Palette::solid.resolve(look)));
        EXPECT_TRUE(near(on.pixelColor(23, 9), Palette::onSolid.resolve(look)));
    }
}

TEST_F(ControlsTest, SwitchCreatedOnIsDrawnOnWithoutASlide) {
    for (ColorScheme scheme : kSchemes) {
        const Appearance look = toAppearance(scheme);
        QWidget holder;
        auto* layout = new QHBoxLayout(&holder);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* toggle = new InkSwitch(QStringLiteral("Mentions"));
        // Set before the switch has ever been drawn, so there is no earlier picture to slide away
        // from.
        toggle->setChecked(true);
        layout->addWidget(toggle);
        setAppearance(&holder, look);
        showOffscreen(&holder);
        // No time has passed: the first picture is already the on one.
        EXPECT_EQ(toggle->knobPosition(), 1);
        const QImage on = grabAlone(toggle);
        EXPECT_TRUE(near(on.pixelColor(8, 9), Palette::solid.resolve(look)));
        EXPECT_TRUE(near(on.pixelColor(23, 9), Palette::onSolid.resolve(look)));

        // Turned off while hidden: shown again, it is off at once too.
        holder.hide();
        // The order matters: the change has to happen between hide and show, since one made on a
        // switch already seen would slide and leave the knob short of 0 with the clock standing
        // still.
        toggle->setChecked(false);
        showOffscreen(&holder);
        EXPECT_EQ(toggle->knobPosition(), 0);
        // Once seen, a change slides again.
        grabAlone(toggle);
        toggle->click();
        clock().advance(0.05);
        EXPECT_GT(toggle->knobPosition(), 0);
        EXPECT_LT(toggle->knobPosition(), 1);
    }
}

TEST_F(ControlsTest, SwitchChangesAtOnceWithReduceMotion) {
    overrideReduceMotion(true);
    InkSwitch toggle;
    toggle.click();
    // The clock is never advanced here, so a knob that slid would still be at its start. The
    // fixture's TearDown takes the override back for later tests.
    EXPECT_EQ(toggle.knobPosition(), 1);
}

}  // namespace
}  // namespace tarnu::test
