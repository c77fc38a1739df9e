/*
 * Drives a VersionsView over a real VersionsModel and inspects the widgets it builds: texts,
 * enabled buttons, the progress bar and finally rendered pixels. panel() lays the catalogues and
 * then builds the model. The view gets a raw pointer to that model, so the tests declare the model
 * first and it outlives the view. After starting a job a test either calls rebuild() itself or
 * runs the event loop until the view has caught up. The delay before closing is tested by
 * advancing clock() by hand.
 */
#include <QAbstractButton>
#include <QImageReader>
#include <QScrollArea>
#include <cstdlib>

#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Versions/VersionsView.h"
#include "TarnuDesign/DesignTest.h"
#include "VersionsTest.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;

class VersionsViewTest : public test::DesignTest, public test::PanelFiles {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        // Cleared before panel() writes the history, so one row has no device name and its detail
        // line is the size alone.
        oldest.deviceName = "";
    }

    std::unique_ptr<VersionsModel> panel(std::optional<DriveEntry::State> state, std::vector<SyncVersion> history) {
        test::layFile(fileId, state, history);
        return model();
    }

    static std::vector<QString> buttons(QWidget* view, bool enabledOnly = false) {
        std::vector<QString> texts;
        // isVisibleTo() asks whether the button would show if `view` did. The accessible name
        // comes first, so a button without text can still be told apart.
        for (auto* button : view->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(view) && (!enabledOnly || button->isEnabled()))
                texts.push_back(button->accessibleName().isEmpty() ? button->text() : button->accessibleName());
        return texts;
    }
    // Found by dynamic_cast: not every design widget has its own meta-object.
    template <typename W>
    static std::vector<W*> visible(QWidget* view) {
        std::vector<W*> found;
        // A cast also matches subclasses, so asking for QAbstractButton finds buttons of any kind.
        // The view itself is not among its children and is not counted.
        for (auto* widget : view->findChildren<QWidget*>())
            if (auto* match = dynamic_cast<W*>(widget); match && widget->isVisibleTo(view)) found.push_back(match);
        return found;
    }
    template <typename W>
    static int count(QWidget* view) {
        return static_cast<int>(visible<W>(view).size());
    }
    // Compares whole strings, first accessible names and then the text of labels, so part of a
    // longer label does not match.
    static bool shows(QWidget* view, const QString& text) {
        for (auto* widget : view->findChildren<QWidget*>())
            if (widget->isVisibleTo(view) && widget->accessibleName() == text) return true;
        for (auto* label : view->findChildren<Text*>())
            if (label->isVisibleTo(view) && label->text() == text) return true;
        return false;
    }

    // Five full chunks take 1,310,720 bytes and a sixth holds the remaining 189,280. The other
    // version is empty, for the "0 bytes" row.
    SyncVersion older = store.add(test::counting(1'500'000), 262'144);
    SyncVersion oldest = store.add({}, 10);
};

TEST(VersionsViewTexts, CountsAndDetailLines) {
    EXPECT_EQ(VersionsView::countLine(0), "Previous versions");
    EXPECT_EQ(VersionsView::countLine(1), "1 earlier version");
    EXPECT_EQ(VersionsView::countLine(12), "12 earlier versions");
    EXPECT_EQ(VersionsView::detailLine("", 0), "0 bytes");
    // Sizes are in decimal units: 1,500,000 / 1,000,000 is 1.5, where units of 1,048,576 would
    // give 1.4. With no device name the separator goes too.
    EXPECT_EQ(VersionsView::detailLine("Studio", 1'500'000), QString::fromUtf8("Studio · 1.5 MB"));
}

TEST_F(VersionsViewTest, TheListShowsCurrentAndEachVersionUnlessRefused) {
    {
        auto versions = panel(DriveEntry::State::uploaded, {older, oldest});
        // The fixed locale and time zone keep the expected date text independent of the machine.
        VersionsView view(versions.get(), {}, {"en_US", "UTC"});
        test::showOffscreen(&view);
        EXPECT_TRUE(shows(&view, "report.pdf"));
        EXPECT_TRUE(shows(&view, "2 earlier versions"));
        EXPECT_TRUE(shows(&view, "Current"));
        EXPECT_TRUE(shows(&view, "Mar 4, 2025, 3:04 PM"));
        EXPECT_TRUE(shows(&view, "0 bytes"));  // no device name: the size alone
        EXPECT_EQ(count<QScrollArea>(&view), 1);
        EXPECT_EQ(count<QAbstractButton>(&view), 5);  // two per version and Done
    }
    {
        auto none = panel(DriveEntry::State::uploaded, {});
        // An uploaded file without history is not refused: the current row stays, and Done is the
        // only button.
        VersionsView view(none.get(), {});
        test::showOffscreen(&view);
        EXPECT_TRUE(shows(&view, "Previous versions"));
        EXPECT_TRUE(shows(&view, "Current"));
        EXPECT_EQ(count<QAbstractButton>(&view), 1);
    }
    {
        // A refusal takes the list's place, current row included.
        auto pending = panel(DriveEntry::State::pending, {older, oldest});
        VersionsView view(pending.get(), {});
        test::showOffscreen(&view);
        EXPECT_EQ(count<QScrollArea>(&view), 0);
        EXPECT_FALSE(shows(&view, "Current"));
        EXPECT_EQ(count<QAbstractButton>(&view), 1);
    }
}

TEST_F(VersionsViewTest, ACopyDisablesEveryButtonAndShowsItsBarAtOnce) {
    auto versions = panel(DriveEntry::State::uploaded, {older, oldest});
    VersionsView view(versions.get(), {});
    test::showOffscreen(&view);
    versions->openCopy(older);
    // Called directly because no events run between openCopy() and the checks below.
    view.rebuild();
    ASSERT_EQ(count<FileBar>(&view), 1);
    EXPECT_EQ(visible<FileBar>(&view).front()->fraction(), 0.0);
    EXPECT_EQ(buttons(&view, true), std::vector<QString>{"Done"});

    // Waits for the bar to go as well, since the model can be idle before the view has been
    // rebuilt.
    ASSERT_TRUE(test::runUntil([&] { return !versions->working() && count<FileBar>(&view) == 0; }));
    EXPECT_EQ(buttons(&view, true).size(), 5u);

    // A failed job shows its text under the list, which stays.
    store.store->deleteObject(store.objectKey(oldest));
    versions->openCopy(oldest);
    ASSERT_TRUE(test::runUntil([&] { return versions->error().has_value(); }));
    // The wait ends as soon as the model has its error; this lets updates still queued for the
    // view run before it is inspected.
    QCoreApplication::processEvents();
    EXPECT_EQ(count<QScrollArea>(&view), 1);
}

TEST_F(VersionsViewTest, ARestoredVersionIsMarkedAndThePanelClosesAfterAWhile) {
    auto versions = panel(DriveEntry::State::uploaded, {older, oldest});
    int done = 0;
    VersionsView view(versions.get(), [&] { ++done; });
    test::showOffscreen(&view);
    versions->restore(older);
    view.rebuild();
    EXPECT_TRUE(shows(&view, QString::fromUtf8("Restoring…")));
    ASSERT_TRUE(test::runUntil([&] { return versions->restored().has_value(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(&view, "Restored"));
    EXPECT_EQ(buttons(&view, true), std::vector<QString>{"Done"});

    // Brackets the delay without real waiting: at 1.1 seconds the panel must still be open, and at
    // 1.1 + 0.2 = 1.3 it must have closed. Counting the calls also catches a callback that runs
    // twice.
    clock().advance(1.1);
    EXPECT_EQ(done, 0);
    clock().advance(0.2);
    EXPECT_EQ(done, 1);
}

TEST_F(VersionsViewTest, ThePanelRendersToPngInBothAppearances) {
    test::TemporaryFolder folder;
    auto versions = panel(DriveEntry::State::uploaded, {older, oldest});
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const auto file = folder.path() / (scheme == ColorScheme::dark ? "versions-dark.png" : "versions-light.png");
        // Each appearance gets a new view, which is handed over to the renderer, while the model
        // is shared by both.
        renderPNG(std::make_unique<VersionsView>(versions.get(), std::function<void()>{}), scheme, file);
        const QImage image = QImageReader(QString::fromStdString(file.string())).read();
        // Stops here if the file could not be read, because the pixel checks below need a real
        // image.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(520, 560));
        const auto appearance = test::toAppearance(scheme);
        // The margin around the card is the renderer's canvas; the card's
        // padding is the raised surface laid over it.
        const QColor canvas = Palette::canvas.resolve(appearance);
        EXPECT_TRUE(test::near(image.pixelColor(10, 10), canvas));
        // The raised colour can be translucent, so the expected pixel is that colour blended over
        // the canvas.
        EXPECT_TRUE(test::near(image.pixelColor(50, 100), test::over(Palette::raised.resolve(appearance), canvas)));
        // Copies the image out while the temporary folder still exists. The target folder must
        // already be there, because copy_file() does not create it and throws on failure.
        if (const char* keep = std::getenv("TARNU_KEEP_RENDERS"))
            fs::copy_file(file, fs::path(keep) / file.filename(), fs::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace tarnu
