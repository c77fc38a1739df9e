#include <QApplication>
#include <QKeyEvent>

#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Glyph.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

using SheetTest = DesignTest;

// Escape runs the cancel action like the button; an error line exists only
// when there is an error, and a long one makes the sheet taller, never wider.
TEST_F(SheetTest, EscapeCancelsAndTheErrorLineGrowsTheSheetDownwards) {
    int cancelled = 0;
    auto make = [&](std::optional<QString> error) {
        auto sheet = std::make_unique<TeamSheet>(
            templateRuns("Waiting to join **%1**", {"A**B**"}), "Detail.", error, "Close", [&] { ++cancelled; },
            nullptr, nullptr);
        showOffscreen(sheet.get());
        QApplication::processEvents();
        return sheet;
    };
    auto quiet = make(std::nullopt);
    EXPECT_FALSE(quiet->error());
    EXPECT_EQ(quiet->title()->runs(), (TextRuns{{"Waiting to join ", false}, {"A**B**", true}}));
    quiet->setFocus();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(quiet.get(), &escape);
    QApplication::processEvents();
    quiet->cancelButton()->click();
    EXPECT_EQ(cancelled, 2);

    QString longText;
    for (int i = 0; i < 12; ++i) longText += "The service could not be reached this time around. ";
    auto loud = make(longText);
    ASSERT_TRUE(loud->error());
    EXPECT_EQ(loud->error()->text(), longText);
    EXPECT_EQ(loud->width(), 440);
    EXPECT_EQ(quiet->width(), 440);
    EXPECT_GT(loud->heightForWidth(440), quiet->heightForWidth(440) + 30);
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) {
        auto shown = std::make_unique<TeamSheet>(
            templateRuns("Waiting to join **%1**", {"A**B**"}), "Detail.", longText, "Close", [] {}, nullptr,
            new PillButton("Join", {}));
        renderImage(std::move(shown), ColorScheme::dark).save(QString::fromUtf8(out) + "/sheet-dark.png");
    }
}

// Lighting animates over 0.24 s on the standard curve; a press dims the
// button, label included, at once.
TEST_F(SheetTest, TheSendButtonLightsOverTheStandardTimeAndDimsWhilePressed) {
    SendButton button(new Glyph("envelope", 12));
    showOffscreen(&button);
    button.setLit(true);
    EXPECT_DOUBLE_EQ(button.litAmount(), 0);
    clock().advance(0.12);
    EXPECT_GT(button.litAmount(), 0.5);  // the curve is fast early on
    EXPECT_LT(button.litAmount(), 1);
    clock().advance(0.13);
    EXPECT_DOUBLE_EQ(button.litAmount(), 1);
    EXPECT_EQ(foreground(&button), Palette::onSolid);
    button.setDown(true);
    emit button.pressed();
    EXPECT_DOUBLE_EQ(effectiveOpacity(button.label()), 0.7);
    button.setDown(false);
    emit button.released();
    EXPECT_DOUBLE_EQ(effectiveOpacity(button.label()), 1.0);
    button.setLit(false);
    EXPECT_EQ(foreground(&button), Palette::inkTertiary);
}

}  // namespace
}  // namespace tarnu::test
