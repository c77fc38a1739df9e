#include <QGridLayout>
#include <QImageReader>
#include <filesystem>

#include "DesignTest.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Launcher/FileBar.h"
#include "Tarnu/MotionGallery/MotionGallery.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

class MotionGalleryTest : public DesignTest {};

TEST_F(MotionGalleryTest, DemoStatesFollowTheClockModuloTheirPeriods) {
    using namespace gallery;
    EXPECT_TRUE(buttonsBusy(1.5));
    EXPECT_FALSE(buttonsBusy(3.0));
    EXPECT_TRUE(buttonsBusy(3.4 + 1.0));
    EXPECT_TRUE(listLoaded(2.5));
    EXPECT_FALSE(listLoaded(5.2));
    EXPECT_DOUBLE_EQ(digitsProgress(2.75), 0.5);
    EXPECT_DOUBLE_EQ(digitsProgress(6.0), 1);
    // At 0, row 3 is hidden: 4.8 modulo 7 is not below 4.6.
    EXPECT_TRUE(rowShown(0, 0) && rowShown(1, 0) && rowShown(2, 0));
    EXPECT_FALSE(rowShown(3, 0));
    EXPECT_EQ(rowsHeading(0), QStringLiteral("Uploading · 3"));
    struct Copy {
        double t;
        CopyState state;
    };
    for (auto [t, state] : {Copy{0.5, {}}, Copy{1.0, {.making = true}}, Copy{2.0, {.copied = true}}, Copy{3.6, {}}})
        EXPECT_EQ(copyState(t), state) << t;
    EXPECT_EQ(restoreState(0.5), RestoreState::idle);
    EXPECT_EQ(restoreState(2), RestoreState::restoring);
    EXPECT_DOUBLE_EQ(restoreFraction(2.5), 0.5);
    EXPECT_EQ(restoreState(5), RestoreState::restored);
    EXPECT_EQ(restoreState(6.2), RestoreState::idle);
    EXPECT_TRUE(connecting(3.4));
    EXPECT_FALSE(connecting(3.5));
}

TEST_F(MotionGalleryTest, CardsKeepTheirOrderAndTheSecondRowFillsTheFirstThreeColumns) {
    MotionGalleryView view;
    EXPECT_EQ(view.cardTitles(),
              QStringList({"Buttons keep their width", "Lists load into their shape", "Progress digits roll",
                           "Rows fade, the card springs", "Copy link confirms", "Restore uses the keycap bar",
                           "Waiting breathes"}));
    auto* grid = view.findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_NE(grid->itemAtPosition(1, 2), nullptr);
    EXPECT_EQ(grid->itemAtPosition(1, 3), nullptr);
}

TEST_F(MotionGalleryTest, TheClockAdvancesByTenthsWhileTheGalleryIsOnScreen) {
    MotionGalleryView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    for (int i = 0; i < 15; ++i) clock().advance(0.1);
    EXPECT_NEAR(view.time(), 1.5, 1e-9);
    view.hide();
    clock().advance(1);
    EXPECT_NEAR(view.time(), 1.5, 1e-9);
}

TEST_F(MotionGalleryTest, TheLoadingDemoShowsPlaceholdersAgainWhichAppearAfterAQuarterSecond) {
    MotionGalleryView view;
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.setTime(2.5);
    EXPECT_EQ(view.demo(2)->findChild<PlaceholderRows*>(), nullptr);
    view.setTime(5.2);
    QCoreApplication::processEvents();  // a widget added to a shown layout is shown from the event loop
    auto* rows = view.demo(2)->findChild<PlaceholderRows*>();
    ASSERT_NE(rows, nullptr);
    EXPECT_FALSE(rows->shown());
    // The gallery clock moves on to 5.4 meanwhile, still loading.
    clock().advance(0.26);
    EXPECT_TRUE(rows->shown());
}

TEST_F(MotionGalleryTest, TheFirstFrameRendersToPngInBothAppearances) {
    TemporaryFolder folder;
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const auto file = folder.path() / (scheme == ColorScheme::dark ? "gallery-dark.png" : "gallery-light.png");
        renderPNG(std::make_unique<MotionGalleryView>(), scheme, file);
        const QImage image = QImageReader(QString::fromStdString(file.string())).read();
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 1400);
        EXPECT_GE(image.height(), 640);
        // The margin above the title: the gallery's canvas on the renderer's.
        EXPECT_TRUE(near(image.pixelColor(10, 10), onCanvas(Palette::canvas, toAppearance(scheme))));
        if (const char* keep = std::getenv("TARNU_KEEP_RENDERS"))
            std::filesystem::copy_file(file, std::filesystem::path(keep) / file.filename(),
                                       std::filesystem::copy_options::overwrite_existing);
    }
}

TEST_F(MotionGalleryTest, LightWinsWhenBothLooksAreAsked) {
    struct Case {
        QStringList arguments;
        std::optional<Appearance> forced;
    };
    const Case cases[] = {
        {{"tarnu", "--motion-gallery", "--dark"}, Appearance::dark},
        {{"tarnu", "--motion-gallery", "--light"}, Appearance::light},
        {{"tarnu", "--motion-gallery", "--dark", "--light"}, Appearance::light},
        {{"tarnu", "--motion-gallery"}, std::nullopt},
    };
    for (const auto& c : cases) {
        QWidget* window = openMotionGallery(c.arguments);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->size(), QSize(1500, 720));
        auto* view = window->findChild<MotionGalleryView*>();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(appearanceOf(view), c.forced.value_or(platformAppearance()));
        window->close();
    }
}

TEST_F(MotionGalleryTest, FileBarCellsAndPercent) {
    struct Case {
        double fraction;
        int cells, filled, percent;
    };
    const Case cases[] = {{0, 14, 0, 0},       {-0.5, 14, 0, 0},   {0.01, 14, 1, 1}, {0.5, 14, 7, 50},
                          {0.999, 14, 14, 99}, {1.2, 14, 14, 100}, {0.5, 0, 0, 50}};
    for (auto [fraction, cells, filled, percent] : cases) {
        EXPECT_EQ(FileBar::filledCells(fraction, cells), filled) << fraction << " " << cells;
        EXPECT_EQ(FileBar::percent(fraction), percent) << fraction;
    }
    QString upload, copy;
    for (int i = 0; i < 5; ++i) {
        upload += FileBar::glyph(FileBar::Phase::uploading, i);
        copy += FileBar::glyph(FileBar::Phase::copying, i);
    }
    EXPECT_EQ(upload, QStringLiteral("@#8X@"));
    EXPECT_EQ(copy, QStringLiteral("S%toS"));
    EXPECT_EQ(FileBar(FileBar::Phase::uploading, 0.3, 14, QStringLiteral("Restoring")).labelText(), "Restoring");
    EXPECT_EQ(FileBar(FileBar::Phase::copying, 0.3, 14).labelText(), "Copying");
}

}  // namespace
}  // namespace tarnu::test
