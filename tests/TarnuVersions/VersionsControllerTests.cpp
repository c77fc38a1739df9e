#include <QKeyEvent>
#include <cstdlib>

#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Versions/VersionsController.h"
#include "TarnuDesign/DesignTest.h"
#include "VersionsTest.h"

namespace tarnu {
namespace {

class VersionsControllerTest : public test::DesignTest, public test::PanelFiles {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        test::layFile(first, DriveEntry::State::uploaded, {version});
        controller().setCopyEnvironment(store.environment(container.path() / "Tarnu Versions"));
    }
    void TearDown() override {
        releaseDownloads();
        controller().close();
        controller().setUploader({});
        controller().setCopyEnvironment({});
        QCoreApplication::processEvents();
        DesignTest::TearDown();
    }

    static VersionsController& controller() { return VersionsController::shared(); }
    static void press(QWidget* panel, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, Qt::Key_Escape, modifiers);
        QCoreApplication::sendEvent(panel, &event);
    }
    static void deactivate(QWidget* panel) {
        QEvent event(QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(panel, &event);
        QCoreApplication::processEvents();
    }

    UUID first = UUID::random();
    UUID second = UUID::random();
    SyncVersion version = store.add(test::counting(50), 10);
};

// Without a compositor the clear corners would show black: the panel fills
// its own surface instead.
TEST_F(VersionsControllerTest, ThePanelIsOpaqueWhereNoCompositorRuns) {
    controller().setUploader(uploader);
    for (bool translucent : {true, false}) {
        SCOPED_TRACE(translucent);
        overrideTranslucentWindows(translucent);
        controller().show({DriveScope::main, translucent ? first : second});
        QCoreApplication::processEvents();
        ASSERT_TRUE(controller().panel());
        // Clear corners where translucent, the filled surface elsewhere.
        EXPECT_EQ(test::cornerAlpha(controller().panel()) == 255, !translucent);
    }
    overrideTranslucentWindows(std::nullopt);
}

TEST_F(VersionsControllerTest, OnePanelAtATimeAndNoneWithoutAnUploader) {
    controller().show({DriveScope::main, first});
    EXPECT_EQ(controller().panel(), nullptr);

    controller().setUploader(uploader);
    controller().show({DriveScope::main, first});
    QPointer<VersionsWindow> one = controller().panel();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), QSize(520, 560));
    EXPECT_EQ(controller().model()->name(), "report.pdf");

    controller().show({DriveScope::main, second});
    QCoreApplication::processEvents();
    EXPECT_FALSE(one);
    ASSERT_TRUE(controller().panel());
    EXPECT_EQ(controller().model()->file().fileId, second);
    EXPECT_EQ(controller().model()->name(), "This file");

    // Once the uploader is gone, a new request only closes the open panel.
    uploader.reset();
    controller().setUploader({});
    QPointer<VersionsWindow> two = controller().panel();
    controller().show({DriveScope::main, first});
    QCoreApplication::processEvents();
    EXPECT_FALSE(two);
    EXPECT_EQ(controller().panel(), nullptr);
}

TEST_F(VersionsControllerTest, PlainEscapeClosesThePanel) {
    controller().setUploader(uploader);
    controller().show({DriveScope::main, first});
    auto* panel = controller().panel();
    press(panel, Qt::ControlModifier);
    press(panel, Qt::MetaModifier);
    EXPECT_EQ(controller().panel(), panel);
    press(panel, Qt::NoModifier);
    EXPECT_EQ(controller().panel(), nullptr);
}

TEST_F(VersionsControllerTest, LosingFocusClosesThePanelOnlyWhileNoJobRuns) {
    controller().setUploader(uploader);
    holdDownloads();
    controller().show({DriveScope::main, first});
    auto* panel = controller().panel();
    auto* model = controller().model();
    model->openCopy(version);
    deactivate(panel);
    EXPECT_EQ(controller().panel(), panel);

    releaseDownloads();
    ASSERT_TRUE(test::runUntil([&] { return !model->working(); }));
    EXPECT_EQ(store.opened.size(), 1u);
    deactivate(panel);
    EXPECT_EQ(controller().panel(), nullptr);
}

TEST_F(VersionsControllerTest, ACopyGoesOnAfterItsPanelCloses) {
    controller().setUploader(uploader);
    holdDownloads();
    controller().show({DriveScope::main, first});
    QPointer<VersionsModel> model = controller().model();
    model->openCopy(version);
    controller().close();
    ASSERT_TRUE(model);
    releaseDownloads();
    ASSERT_TRUE(test::runUntil([&] { return store.opened.size() == 1 && !model; }));
}

}  // namespace
}  // namespace tarnu
