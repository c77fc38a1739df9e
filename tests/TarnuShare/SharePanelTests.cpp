/*
 * Drives the share panel offscreen with synthetic key events and reads back its texts, pixels and
 * model state. The tests of the panel itself put files into `built`, wrap a sheet over them with
 * panelFor, then show or render it. Making a link ends only after events have run, so a test pumps
 * them with runUntil or drain before it looks at the result. The last test goes through the shared
 * ShareSheetController instead and gives it back its standard services at the end.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <cstdlib>

#include "SheetTest.h"
#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Share/ShareSheetController.h"
#include "TarnuDesign/DesignTest.h"

namespace tarnu::test {
namespace {

// sendEvent delivers at once and does not take the event over, so it may live on the stack, and
// its handlers have run when press returns.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(target, &event);
}

class SharePanelTest : public SheetTest {
  protected:
    void SetUp() override {
        clock_ = std::make_unique<ManualViewClock>();
        ViewClock::setShared(clock_.get());
    }
    // ViewClock was given a bare pointer to clock_, which dies with the fixture after this;
    // clearing it here keeps it from dangling.
    void TearDown() override { ViewClock::setShared(nullptr); }

    // `cancelled` is written through when the panel cancels, so the flag must outlive the panel;
    // null means the test does not watch for it.
    std::unique_ptr<SharePanel> panelFor(const std::vector<std::string>& names, bool* cancelled = nullptr,
                                         std::function<bool(const DriveScope&)> isTeamDrive = {}) {
        auto panel = std::make_unique<SharePanel>(sheet(names, std::move(isTeamDrive)), [cancelled] {
            if (cancelled) *cancelled = true;
        });
        return panel;
    }

    std::unique_ptr<ManualViewClock> clock_;
};

// Without a compositor the clear corners would show black: the panel fills
// its own surface instead.
TEST_F(SharePanelTest, ThePanelIsOpaqueWhereNoCompositorRuns) {
    built.file("a.txt");
    for (bool translucent : {true, false}) {
        SCOPED_TRACE(translucent);
        overrideTranslucentWindows(translucent);
        auto panel = panelFor({"a.txt"});
        showOffscreen(panel.get());
        // Clear corners where translucent, the filled surface elsewhere.
        EXPECT_EQ(cornerAlpha(panel.get()) == 255, !translucent);
    }
    // Drops the override, which belongs to no fixture and would otherwise carry over into later
    // tests.
    overrideTranslucentWindows(std::nullopt);
}

TEST_F(SharePanelTest, ReturnMakesTheLinkAndEscapeCancels) {
    built.file("a.txt");
    bool cancelled = false;
    auto panel = panelFor({"a.txt"}, &cancelled);
    showOffscreen(panel.get());

    // With a modifier the keys are left to the panel's fields.
    press(panel.get(), Qt::Key_Return, Qt::ShiftModifier);
    press(panel.get(), Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_FALSE(panel->model().working());
    EXPECT_FALSE(cancelled);

    // Return from inside the password field; with the switch on and no text
    // it does nothing, but is still taken.
    panel->model().setUsePassword(true);
    press(panel->view().findChild<QLineEdit*>(), Qt::Key_Return);
    EXPECT_FALSE(panel->model().working());
    panel->model().setUsePassword(false);

    press(panel.get(), Qt::Key_Return);
    // No events have been pumped since the key press, so the model must count as working as soon
    // as Return is handled, and the button is already disabled against a second press.
    EXPECT_TRUE(panel->model().working());
    EXPECT_EQ(panel->view().primaryText(), QStringLiteral("Making link\u2026"));
    EXPECT_FALSE(panel->view().primaryEnabled());
    ASSERT_TRUE(runUntil([&] { return !panel->model().working(); }));
    EXPECT_EQ(panel->view().primaryText(), QStringLiteral("Link copied"));
    EXPECT_EQ(shares.created(), 1u);
    // The keypad's Enter is Return too; the same options copy the same link.
    press(panel.get(), Qt::Key_Enter, Qt::KeypadModifier);
    drain();
    // One copy came from the first Return and one from Enter, while the service was asked to
    // create a share only once.
    EXPECT_EQ(copies().size(), 2u);
    EXPECT_EQ(shares.created(), 1u);

    press(panel.get(), Qt::Key_Escape);
    EXPECT_TRUE(cancelled);
}

TEST_F(SharePanelTest, ARefusalShowsOnlyItsSentence) {
    built.file("a.txt");
    // The predicate calls every drive a team drive, so the main drive's file is refused and the
    // sheet has no link to offer.
    auto panel = panelFor({"a.txt"}, nullptr, [](const DriveScope&) { return true; });
    showOffscreen(panel.get());
    EXPECT_EQ(panel->view().titleText(), QStringLiteral("Share link"));
    EXPECT_EQ(panel->view().summaryText(), QString());
    EXPECT_EQ(panel->view().closeText(), QStringLiteral("Done"));
    EXPECT_FALSE(panel->view().primaryShown());
}

TEST_F(SharePanelTest, TheSummaryCountsFilesAndBytes) {
    const DriveScope drive = DriveScope::main;
    // A new entry whose size is left alone counts as 0 bytes, and a single file takes the singular
    // "file".
    ShareBuilder::Selection one{"a", {{"a", DriveEntry::newFile(UUID::random(), "a", std::nullopt, {}), drive}}};
    EXPECT_EQ(ShareSheetView::summary(one), QStringLiteral("1 file \u00B7 0 bytes"));
    ShareBuilder::Selection many{"m", {}};
    for (int i = 0; i < 1234; ++i) {
        auto entry = DriveEntry::newFile(UUID::random(), "f", std::nullopt, {});
        entry.size = 1000;
        many.files.push_back({"f", entry, drive});
    }
    // The default locale holds for the whole process; fixing it keeps the comma in 1,234 and the
    // point in 1.2 independent of the machine. 1,234 files of 1,000 bytes are 1,234,000 bytes,
    // shown as 1.2 MB.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(ShareSheetView::summary(many), QStringLiteral("1,234 files \u00B7 1.2 MB"));
    EXPECT_EQ(ShareSheetView::limitText(1), QStringLiteral("1 download"));
    EXPECT_EQ(ShareSheetView::limitText(2), QStringLiteral("2 downloads"));
}

TEST_F(SharePanelTest, RendersInBothAppearances) {
    const auto trip = built.folder("Trip");
    built.file("a.jpg", trip, DriveEntry::State::uploaded, 2'400'000);
    built.file("b.jpg", trip, DriveEntry::State::uploaded, 1'100'000);
    // Optional: when the variable names a folder, both renderings are also saved there as PNG
    // files; the checks run either way.
    const char* out = std::getenv("TARNU_RENDER_OUT");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto panel = panelFor({"Trip"});
        panel->model().setUsePassword(true);
        panel->model().setUseLimit(true);
        // The shared clock is the manual one, so view time moves only by this step and the picture
        // does not depend on how fast the test runs.
        clock_->advance(1);
        const QImage image = renderImage(std::move(panel), scheme);
        // The image is measured in device pixels: at a ratio of 2, one 960 pixels wide counts as
        // 480.
        EXPECT_EQ(image.width() / image.devicePixelRatio(), SharePanel::width);
        // The card's middle is the panel colour of the appearance.
        const double scale = image.devicePixelRatio();
        // The point (50, 200) is in the panel's own units and is scaled to device pixels, so at a
        // ratio of 2 it reads pixel (100, 400).
        const QColor middle = image.pixelColor(static_cast<int>(50 * scale), static_cast<int>(200 * scale));
        if (scheme == ColorScheme::light)
            EXPECT_GT(middle.lightness(), 200);
        else
            EXPECT_LT(middle.lightness(), 60);
        if (out)
            image.save(QString::fromStdString(std::string(out) + "/share-sheet-" +
                                              (scheme == ColorScheme::light ? "light" : "dark") + ".png"));
    }
}

TEST_F(SharePanelTest, TheControllerPlacesOneSheetAndClosesItWhenLeft) {
    // The sheet is centred across the given area: (1000 - 480) / 2 = 260. On the second area the
    // offset counts from its own left edge, 1920 + (1280 - 480) / 2 = 2320, and the top likewise
    // from 25.
    EXPECT_EQ(ShareSheetController::placement(QRect(0, 0, 1000, 800)), QRect(260, 104, 480, 520));
    EXPECT_EQ(ShareSheetController::placement(QRect(1920, 25, 1280, 775)), QRect(2320, 125, 480, 520));

    built.file("a.txt");
    setCatalog(DriveScope::main, built.catalog);
    auto& controller = ShareSheetController::shared();
    controller.services = services();
    controller.show({{DriveScope::main, built.named("a.txt").fileId}});
    // A QPointer turns null when its widget is deleted, which lets the test watch a panel that the
    // controller owns.
    QPointer<SharePanel> first = controller.panel();
    ASSERT_TRUE(first);
    controller.show({{DriveScope::main, built.named("a.txt").fileId}}, "Again");
    EXPECT_NE(controller.panel(), first.data());
    // The replaced panel is deleted through a posted DeferredDelete event; sending those events by
    // hand carries it out now, without returning to an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    ASSERT_TRUE(controller.panel());
    EXPECT_EQ(controller.panel()->model().title(), "Again");
    // Called directly in place of a real loss of activation; the controller must let go of its
    // panel before this returns, since no events run before the check.
    controller.panel()->onDeactivate();
    EXPECT_FALSE(controller.panel());
    // The controller is shared and outlives this test, while its services came from the fixture,
    // so they are replaced before the fixture goes.
    controller.services = ShareSheetModel::Services::standard();
}

}  // namespace
}  // namespace tarnu::test
