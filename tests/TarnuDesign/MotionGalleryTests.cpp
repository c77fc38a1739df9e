#include <QFontMetricsF>
#include <QGridLayout>
#include <QImageReader>
#include <filesystem>
#include <functional>
#include <vector>

#include "DesignTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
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

// Numbers read off a drawn frame (drawn alone, on a transparent background).
double alphaSum(const QImage& image, QRect region) {
    double sum = 0;
    region &= image.rect();
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) sum += qAlpha(image.pixel(x, y));
    return sum;
}

// How many rows, from the first to the last with ink in `region`.
int inkExtent(const QImage& image, QRect region) {
    int first = -1, last = -1;
    region &= image.rect();
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 60) {
                if (first < 0) first = y;
                last = y;
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

QWidget* named(MotionGalleryView& view, const char* name) {
    auto* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// The rolling count of the rows card: the rows of ink in the column of its
// last character.
double countDigit(MotionGalleryView& view) {
    QWidget* heading = named(view, "rowsHeading");
    const QFontMetricsF metrics(heading->font());
    const int x = static_cast<int>(metrics.horizontalAdvance(QStringLiteral("Uploading · ")));
    const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("3"))));
    return inkExtent(grabAlone(heading), QRect(x - 1, 0, width + 2, heading->height()));
}

// Where the copy bar's percentage begins to be drawn: the first row of ink
// above the cells, left of the "%" that stays still.
double percentTop(MotionGalleryView& view) {
    // FileBar has no meta-object of its own: found by its C++ type.
    FileBar* bar = nullptr;
    for (auto* child : view.demo(3)->findChildren<QWidget*>())
        if ((bar = dynamic_cast<FileBar*>(child))) break;
    EXPECT_NE(bar, nullptr);
    if (!bar) return -1;
    const int sign = static_cast<int>(std::ceil(QFontMetricsF(designFont(10.5, QFont::Medium)).horizontalAdvance("%")));
    const QRect digits(bar->width() - 28, 0, 28 - sign, bar->height() - 17);  // 13 of cells, 4 between
    const QImage image = grabAlone(bar);
    for (int y = digits.top(); y <= digits.bottom(); ++y)
        for (int x = digits.left(); x <= digits.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 60) return y;
    return -1;
}

// The rows card's height as drawn: its fill's rows down the middle.
double rowsCardHeight(MotionGalleryView& view) {
    QWidget* demo = view.demo(4);
    const QImage frame = grabAlone(demo);
    const int x = named(view, "rowsCard")->geometry().center().x();
    int top = -1, bottom = -1;
    for (int y = 0; y < frame.height(); ++y)
        if (qAlpha(frame.pixel(x, y)) > 128) {
            if (top < 0) top = y;
            bottom = y;
        }
    return top < 0 ? 0 : bottom - top + 1;
}

double loadingSides(MotionGalleryView& view) {
    QWidget* sides = named(view, "loadingSides");
    return alphaSum(grabAlone(view.demo(2)), sides->geometry());
}

// The checkmark of the copy button, a little beyond its own place so that a
// larger one is seen whole.
double checkmarkInk(MotionGalleryView& view) {
    QWidget* check = named(view, "copyCheckmark");
    if (!check->isVisible()) return 0;
    return alphaSum(grabAlone(check->parentWidget()), check->geometry().adjusted(-3, -3, 3, 3));
}

// Runs the layout passes a change of size set off: each level of nested
// layouts posts the pass of the level above.
void settleLayouts() {
    for (int i = 0; i < 12; ++i) QCoreApplication::processEvents();
}

TEST_F(MotionGalleryTest, EachMotionMovesAsItsCardSays) {
    // The gallery is put at `before` and left to settle, then moved to
    // `change`; each sample is read off the frame drawn that many seconds
    // after the change. The gallery's own clock runs on meanwhile; the times
    // are chosen so that the card stays in one state throughout.
    struct Motion {
        const char* what;
        double before, change;
        std::vector<double> samples;
        std::function<double(MotionGalleryView&)> measure;
        std::function<void(double rest, const std::vector<double>& seen)> expect;
        bool reduceMotion = false;
    };
    const Motion motions[] = {
        {"the count rolls from 3 to 2 and comes to rest",
         0.3,
         1.45,
         {0.05, 0.7},
         countDigit,
         [](double rest, const std::vector<double>& seen) {
             EXPECT_GE(seen[0], rest + 3);  // the leaving and the arriving digit, off the line
             EXPECT_NEAR(seen[1], rest, 1);
         }},
        {"the copy's percentage rolls down from 100% and comes to rest",
         6.0,
         5.0,
         {0.05, 1.0},
         percentTop,
         [](double rest, const std::vector<double>& seen) {
             EXPECT_GE(rest, 0);
             EXPECT_GE(std::abs(seen[0] - rest), 2);  // the arriving digits come from above
             EXPECT_EQ(seen[1], rest);                // back at 100% and still
         }},
        {"the card's height springs to a row less",
         0.3,
         1.45,
         {0.05, 0.7},
         rowsCardHeight,
         [](double rest, const std::vector<double>& seen) {
             EXPECT_NEAR(seen[1], rest - 48, 1);  // a row of 44 and its spacing
             // On the way, neither where it was nor where it goes (the
             // design's spring is critically damped: it does not overshoot).
             EXPECT_LT(seen[0], rest - 2);
             EXPECT_GT(seen[0], seen[1] + 2);
         }},
        {"with reduce motion the card takes its height at once",
         0.3,
         1.45,
         {0.05},
         rowsCardHeight,
         [](double rest, const std::vector<double>& seen) { EXPECT_NEAR(seen[0], rest - 48, 1); },
         true},
        {"the loaded list leaves by fading while the placeholders wait",
         3.0,
         5.05,
         {0.0, 0.1, 0.2},
         loadingSides,
         [](double rest, const std::vector<double>& seen) {
             EXPECT_GT(seen[0], 0.9 * rest);
             EXPECT_LT(seen[1], 0.5 * seen[0]);
             EXPECT_GT(seen[1], 0.1 * seen[0]);
             EXPECT_LT(seen[2], 0.1 * seen[0]);
         }},
        {"the checkmark grows past its size and settles",
         1.0,
         1.95,
         {0.04, 0.17, 0.9, 1.3},
         checkmarkInk,
         [](double rest, const std::vector<double>& seen) {
             EXPECT_EQ(rest, 0);
             EXPECT_LT(seen[0], 0.8 * seen[2]);
             EXPECT_GT(seen[1], 1.1 * seen[2]);
             EXPECT_NEAR(seen[3], seen[2], 0.02 * seen[2]);
         }},
    };
    const char* keep = std::getenv("TARNU_KEEP_RENDERS");
    int number = 0;
    for (const auto& motion : motions) {
        SCOPED_TRACE(motion.what);
        ++number;
        overrideReduceMotion(motion.reduceMotion);
        MotionGalleryView view;
        setAppearance(&view, Appearance::light);
        showOffscreen(&view);
        view.setTime(motion.before);
        clock().advance(0.8);
        settleLayouts();
        const double rest = motion.measure(view);
        view.setTime(motion.change);
        std::vector<double> seen;
        double elapsed = 0;
        for (double at : motion.samples) {
            clock().advance(at - elapsed);
            elapsed = at;
            settleLayouts();
            seen.push_back(motion.measure(view));
            if (keep) view.grab().save(QStringLiteral("%1/motion-%2-%3.png").arg(keep).arg(number).arg(seen.size()));
        }
        motion.expect(rest, seen);
    }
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
