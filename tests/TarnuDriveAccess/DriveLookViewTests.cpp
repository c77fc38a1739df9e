/*
 * Draws drive tiles and the look picker offscreen, then checks them by sampling pixels and by
 * finding child widgets through their object or accessible names. A drive with a given look goes
 * into the widget, the widget is grabbed in a light or dark appearance, and the expected colours
 * are resolved for that same appearance. Picker clicks are read back through the callback it was
 * built with, because its marks come from the drive record it was given. Renders are saved as a
 * side product, and only when TARNU_RENDER_OUT is set.
 */
#include <QAbstractButton>
#include <cstdlib>

#include "Tarnu/DriveAccess/DriveLook.h"
#include "Tarnu/DriveAccess/Views/DriveLookPicker.h"
#include "Tarnu/DriveAccess/Views/DriveTile.h"
#include "TarnuDesign/DesignTest.h"
#include "TarnuDriveAccess/RecordingAccessService.h"

namespace tarnu::test {
namespace {

const QColor white(255, 255, 255);

// The ids go into the record unchecked, so a test can also pass one that no list knows, such as
// "rocket"; nullopt means that nothing was chosen.
DriveInfo looked(std::optional<std::string> icon, std::optional<std::string> color) {
    auto drive = numberedDrive(3, "Plans");
    drive.icon = std::move(icon);
    drive.color = std::move(color);
    return drive;
}

// What the widget draws by itself in that appearance.
QImage drawn(QWidget* widget, Appearance appearance) {
    // The appearance is set before the widget is shown and grabbed, so the pixels and the colours
    // resolved by the caller belong to the same one.
    setAppearance(widget, appearance);
    showOffscreen(widget);
    // Pixels the widget leaves unpainted must stay transparent here: the checks for a missing
    // badge or ring expect an alpha of 0.
    return grabAlone(widget);
}

// Whether any pixel of the square around the middle of `side` is `color`.
bool shows(const QImage& image, double side, const QColor& color) {
    // For a side of 48 this scans pixels 14 to 33 both ways. One match within the tolerance is
    // enough, so it proves the glyph's colour; which glyph it is must be checked by object name.
    for (int y = static_cast<int>(side * 0.3); y < side * 0.7; ++y)
        for (int x = static_cast<int>(side * 0.3); x < side * 0.7; ++x)
            if (near(image.pixelColor(x, y), color, 8)) return true;
    return false;
}

// Takes the view over, so callers pass a newly built widget and not the one they are still
// checking. "drive-tile-lock" in dark becomes drive-tile-lock-dark.png; without the variable the
// view is simply destroyed.
void saveRender(std::unique_ptr<QWidget> view, const QString& name, Appearance appearance) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT"))
        renderImage(std::move(view), appearance == Appearance::dark ? ColorScheme::dark : ColorScheme::light)
            .save(QString::fromUtf8(out) + "/" + name + (appearance == Appearance::dark ? "-dark" : "-light") + ".png");
}

class DriveLookViewTest : public DesignTest {};

// Runs six looks at two sizes in two appearances, 24 tiles in all, with the same checks for each.
TEST_F(DriveLookViewTest, TilesShowTheirColourGlyphAndBadge) {
    // Only forkedFrom sets this drive apart from the default one, so the branch glyph must come
    // from that field.
    auto fork = looked(std::nullopt, std::nullopt);
    fork.forkedFrom = numberedDrive(2, "Source").id;
    // `glyph` is the object name of the child that draws it, and `fill` is the tile's background,
    // not the glyph's colour.
    struct Case {
        const char* name;
        DriveInfo drive;
        bool isPrivate;
        const char* glyph;
        std::optional<QColor> fill;  // none: the ink fill
        bool badge;
    };
    // The "lock" and "icon-badge" rows belong together: a private drive without an icon shows the
    // lock as its glyph and needs no badge, while one with its own icon keeps that glyph and shows
    // its privacy in the badge.
    const std::vector<Case> cases{
        {"default", looked(std::nullopt, std::nullopt), false, "BracketMark", std::nullopt, false},
        {"lock", looked(std::nullopt, std::nullopt), true, "lock.fill", std::nullopt, false},
        {"icon-badge", looked("plane", "blue"), true, "airplane", QColor(0x3B, 0x5B, 0xFF), true},
        {"fork", fork, false, "arrow.triangle.branch", std::nullopt, false},
        {"green", looked(std::nullopt, "green"), false, "BracketMark", QColor(0x23, 0xA5, 0x5A), false},
        // Ids from another computer that are in neither list draw the default.
        {"unknown", looked("rocket", "teal"), false, "BracketMark", std::nullopt, false},
    };
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        for (double size : {40.0, 48.0}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(int(size)) +
                             (appearance == Appearance::dark ? " dark" : " light"));
                DriveTile tile(c.drive, c.isPrivate, size);
                const auto image = drawn(&tile, appearance);
                EXPECT_TRUE(tile.findChild<QWidget*>(QString::fromLatin1(c.glyph)));
                // A chosen colour is the same in light and dark; only the default fill has to be
                // resolved for the appearance.
                const QColor fill = c.fill.value_or(Palette::solid.resolve(appearance));
                // For size 48 this is pixel (3, 24), near the left edge at half height and outside
                // the square that is searched for the glyph.
                EXPECT_TRUE(near(image.pixelColor(int(size * 0.08), int(size * 0.5)), fill));
                // The glyph: white on a colour, the inverse text on the ink fill.
                EXPECT_TRUE(shows(image, size, c.fill ? white : Palette::onSolid.resolve(appearance)));
                EXPECT_EQ(tile.badge() != nullptr, c.badge);
                // The badge reaches 4 points past the tile's corner; its
                // disc is the sheet's background over the tile.
                const QColor corner = image.pixelColor(int(size + 2), int(size - 4));
                // For size 48 the corner is pixel (50, 44), to the right of the tile itself, so
                // paint there can only come from the badge.
                if (c.badge) {
                    EXPECT_EQ(tile.badge()->accessibleName(), "Private");
                    // This point, (38, 44) for size 48, lies on the disc inside the tile, so the
                    // expected colour is the canvas laid over the tile's fill.
                    EXPECT_TRUE(near(image.pixelColor(int(size - 10), int(size - 4)),
                                     over(Palette::canvas.resolve(appearance), fill), 8));
                    EXPECT_GT(corner.alpha(), 0);
                } else {
                    EXPECT_EQ(corner.alpha(), 0);
                }
            }
        }
        for (const auto& c : cases)
            saveRender(std::make_unique<DriveTile>(c.drive, c.isPrivate, 48),
                       QString::fromLatin1("drive-tile-") + c.name, appearance);
    }
}

// The defaulted comparison lets a whole list of picks be checked at once, order included.
struct Picked {
    std::optional<std::string> icon, color;
    bool operator==(const Picked&) const = default;
};

// Two cells are called "Default": index 0 is the colour's and index 1 the icon's, which relies on
// the colours being created first. `seen` only grows on a matching label. Null means there is no
// such cell, which the tests use to show that the reset button is absent.
QAbstractButton* cell(QWidget& picker, const QString& label, int index = 0) {
    int seen = 0;
    for (auto* button : picker.findChildren<QAbstractButton*>())
        if (button->accessibleName() == label && seen++ == index) return button;
    return nullptr;
}

// The colour cell's disc, and the two rings a selected one carries.
void expectRings(const QImage& image, QAbstractButton* colour, bool selected, QColor disc, Appearance appearance) {
    // The picker has no parent and is its own window, so a point mapped to the window is also a
    // point in the grabbed image.
    const QPoint middle = colour->mapTo(colour->window(), QPoint(16, 16));
    EXPECT_TRUE(near(image.pixelColor(middle), disc));
    // Going right from the middle, 12 points lands in the gap between disc and ring, and 15 points
    // lands on the ring.
    const QColor gap = image.pixelColor(middle + QPoint(12, 0)), ring = image.pixelColor(middle + QPoint(15, 0));
    if (selected) {
        EXPECT_TRUE(near(gap, Palette::canvas.resolve(appearance), 16));  // anti-aliased edges
        EXPECT_TRUE(near(ring, Palette::ink.resolve(appearance), 16));
    } else {
        EXPECT_EQ(gap.alpha(), 0);
        EXPECT_EQ(ring.alpha(), 0);
    }
}

TEST_F(DriveLookViewTest, ThePickerMarksTheDrivesLookAndOffersReset) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        SCOPED_TRACE(appearance == Appearance::dark ? "dark" : "light");
        {
            DriveLookPicker picker(looked(std::nullopt, std::nullopt), false, {});
            const auto image = drawn(&picker, appearance);
            auto* defaultColour = cell(picker, "Default", 0);
            auto* defaultIcon = cell(picker, "Default", 1);
            ASSERT_TRUE(defaultColour && defaultIcon);
            EXPECT_TRUE(defaultColour->isChecked());
            EXPECT_TRUE(defaultIcon->isChecked());
            EXPECT_FALSE(cell(picker, "Blue")->isChecked());
            EXPECT_FALSE(cell(picker, "Reset to default"));
            expectRings(image, defaultColour, true, Palette::solid.resolve(appearance), appearance);
            expectRings(image, cell(picker, "Blue"), false, QColor(0x3B, 0x5B, 0xFF), appearance);
            // The lists keep their order, each after its default cell.
            const auto buttons = picker.findChildren<QAbstractButton*>();
            // One default colour, seven colours, one default icon and 23 icons make 32, with no
            // reset button. So colours sit at indices 0 to 7, and the icons start with their
            // default at 8.
            ASSERT_EQ(buttons.size(), 1 + 7 + 1 + 23);
            EXPECT_EQ(buttons[1]->accessibleName(), "Blue");
            EXPECT_EQ(buttons[8]->accessibleName(), "Default");
            EXPECT_EQ(buttons[9]->accessibleName(), "folder");
            EXPECT_EQ(buttons[9]->toolTip(), "folder");
        }
        {
            // Colour and icon are marked separately: with only a colour set, the icon mark stays
            // on its default, and one of the two is enough to offer the reset.
            DriveLookPicker picker(looked(std::nullopt, "green"), false, {});
            const auto image = drawn(&picker, appearance);
            EXPECT_TRUE(cell(picker, "Green")->isChecked());
            expectRings(image, cell(picker, "Green"), true, QColor(0x23, 0xA5, 0x5A), appearance);
            expectRings(image, cell(picker, "Default", 0), false, Palette::solid.resolve(appearance), appearance);
            EXPECT_TRUE(cell(picker, "Default", 1)->isChecked());
            EXPECT_TRUE(cell(picker, "Reset to default"));
        }
        {
            // An unknown colour: no colour cell is marked, and it still
            // counts as a look of its own.
            DriveLookPicker picker(looked(std::nullopt, "teal"), false, {});
            // Indices 0 to 7 are all the colour cells, the default one included.
            for (int i = 0; i < 8; ++i) EXPECT_FALSE(picker.findChildren<QAbstractButton*>()[i]->isChecked());
            EXPECT_TRUE(cell(picker, "Reset to default"));
        }
        saveRender(
            std::make_unique<DriveLookPicker>(looked(std::nullopt, std::nullopt), false, DriveLookPicker::OnPick{}),
            "drive-look-picker-default", appearance);
        saveRender(std::make_unique<DriveLookPicker>(looked("plane", "green"), true, DriveLookPicker::OnPick{}),
                   "drive-look-picker-green", appearance);
    }
}

TEST_F(DriveLookViewTest, EveryChoiceHandsOverBothValues) {
    std::vector<Picked> picked;
    // Both pickers below append to the same list, so it holds the picks in click order across the
    // two.
    auto record = [&](std::optional<std::string> icon, std::optional<std::string> color) {
        picked.push_back({std::move(icon), std::move(color)});
    };
    DriveLookPicker red(looked(std::nullopt, "red"), false, record);
    cell(red, "plane")->click();
    // The mark follows the presenter's record, not the click.
    EXPECT_FALSE(cell(red, "plane")->isChecked());
    DriveLookPicker planeRed(looked("plane", "red"), false, record);
    // The record stays at plane and red throughout, so each click starts from those two: after
    // Blue, the default icon cell still hands over red.
    cell(planeRed, "Default", 0)->click();
    cell(planeRed, "Blue")->click();
    cell(planeRed, "Default", 1)->click();
    cell(planeRed, "Reset to default")->click();
    EXPECT_EQ(picked, (std::vector<Picked>{{"plane", "red"},
                                           {"plane", std::nullopt},
                                           {"plane", "blue"},
                                           {std::nullopt, "red"},
                                           {std::nullopt, std::nullopt}}));
}

}  // namespace
}  // namespace tarnu::test
