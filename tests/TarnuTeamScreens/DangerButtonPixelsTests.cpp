#include <QAbstractButton>
#include <QApplication>
#include <QPainter>
#include <cmath>

#include "Tarnu/Design/DangerButton.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

// `above` (with its own alpha) drawn at `opacity` over the opaque `below`.
QColor over(QColor below, QColor above, double opacity) {
    const double a = above.alphaF() * opacity;
    auto mix = [&](int b, int c) { return static_cast<int>(std::lround(b + (c - b) * a)); };
    return QColor(mix(below.red(), above.red()), mix(below.green(), above.green()), mix(below.blue(), above.blue()));
}

// The danger button of the leave and delete sheets as drawn: a 30-point
// capsule filled with the raised colour (its corners show what is behind
// it) in both appearances, at 0.4 while it is off and 0.7 while it is
// pressed.
TEST_F(TeamScreensTest, TheSheetsDangerButtonIsARaisedCapsuleDimmedWhenOffOrPressed) {
    const TeamWorkspace ws = sampleTeam(TeamWorkspace::Role::member);
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Appearance look = toAppearance(scheme);
        // The fill above the label, the page 12 points above the button, and
        // the capsule's top-left corner, as drawn in `sheet`.
        struct Drawn {
            QColor fill, page, corner;
        };
        auto draw = [&](TeamActionSheet& sheet) {
            setAppearance(&sheet, look);
            showOffscreen(&sheet);
            QApplication::processEvents();
            // The sheet is drawn over its window's canvas, as a dialog shows it.
            QImage image(grabAlone(&sheet).size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Palette::canvas.resolve(look).rgb());
            {
                QPainter painter(&image);
                painter.drawImage(0, 0, grabAlone(&sheet));
            }
            QAbstractButton* button = sheet.actionButton();
            EXPECT_EQ(button->height(), 30);
            const QPoint at = button->mapTo(&sheet, QPoint(0, 0));
            return Drawn{image.pixelColor(at + QPoint(button->width() / 2, 4)),
                         image.pixelColor(at + QPoint(button->width() / 2, -12)), image.pixelColor(at + QPoint(1, 1))};
        };
        const QColor raised = Palette::raised.resolve(look);

        LeaveTeamSheet leave(*this, ws, [] {});
        const Drawn on = draw(leave);
        EXPECT_TRUE(near(on.fill, over(on.page, raised, 1))) << on.fill.name().toStdString();
        EXPECT_TRUE(near(on.corner, on.page, 12)) << on.corner.name().toStdString();

        // The dimmed states are read in the dark appearance, where the fill
        // stands well off the page; in the light one the two differ by a few
        // levels and the shadow under a dimmed fill outweighs that.
        if (scheme == ColorScheme::light) continue;
        leave.actionButton()->setDown(true);
        emit leave.actionButton()->pressed();
        const Drawn pressed = draw(leave);
        EXPECT_TRUE(near(pressed.fill, over(pressed.page, raised, DangerButton::pressedOpacity)))
            << pressed.fill.name().toStdString();

        DeleteWorkspaceSheet del(*this, ws, [] {});
        ASSERT_FALSE(del.actionButton()->isEnabled());
        const Drawn off = draw(del);
        EXPECT_TRUE(near(off.fill, over(off.page, raised, DangerButton::disabledOpacity)))
            << off.fill.name().toStdString();
    }
}

}  // namespace
}  // namespace tarnu::test
