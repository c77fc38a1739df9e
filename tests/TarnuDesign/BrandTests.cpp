/*
 * Checks the brand artwork by reading pixels from drawn pictures. Widgets are drawn through
 * grabAlone on a transparent background, so any alpha above zero is ink of the mark itself, while
 * tray images come straight from renderBrandImage in a given size and colour.
 */
#include "DesignTest.h"
#include "Tarnu/Design/Brand.h"

namespace tarnu::test {
namespace {

class BrandTest : public DesignTest {};

TEST_F(BrandTest, WordmarkKeepsTheFrameAspectAndIsNeverCropped) {
    Wordmark mark(120);
    EXPECT_EQ(mark.width(), 120);
    EXPECT_EQ(mark.height(), 53);  // 120 x 1160 / 2627
    EXPECT_EQ(mark.accessibleName(), QStringLiteral("tarnu"));
    mark.setAttribute(Qt::WA_DontShowOnScreen);
    const QImage image = grabAlone(&mark);
    // Drawn, and clear of every edge.
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool ink = image.pixelColor(x, y).alpha() > 0;
            drawn += ink ? 1 : 0;
            if (x == 0 || y == 0 || x == image.width() - 1 || y == image.height() - 1) {
                EXPECT_FALSE(ink) << x << "," << y;
            }
        }
    // Keeps the edge check from passing on a blank picture: with no ink at all, every border pixel
    // would be clear as well.
    EXPECT_GT(drawn, 200);
}

TEST_F(BrandTest, BracketMarkTakesTheForegroundColourInBothAppearances) {
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        QWidget holder;
        setAppearance(&holder, look);
        // The colour is set on the parent and read off the child's pixels, so the mark has to pick
        // up both the look and the foreground from its holder.
        setForeground(&holder, Palette::accent);
        auto* mark = new BracketMark(36, &holder);
        EXPECT_EQ(mark->size(), QSize(36, 36));
        const QImage image = grabAlone(mark);
        // The dot at the centre and the left bracket's stem are the artwork.
        EXPECT_TRUE(near(image.pixelColor(18, 18), Palette::accent.resolve(look)));
        EXPECT_TRUE(near(image.pixelColor(6, 18), Palette::accent.resolve(look)));
        // The gap between stem and dot stays transparent, which a filled square in the right
        // colour would fail.
        EXPECT_EQ(image.pixelColor(12, 18).alpha(), 0);
    }
}

TEST_F(BrandTest, NamedImagesForTheTrayAndNothingForAMissingName) {
    const QImage online = renderBrandImage(QStringLiteral("MenuBarIcon"), {36, 36}, Qt::black);
    const QImage offline = renderBrandImage(QStringLiteral("MenuBarIcon-offline"), {36, 36}, Qt::black);
    ASSERT_FALSE(online.isNull());
    ASSERT_FALSE(offline.isNull());
    EXPECT_NE(online, offline);
    EXPECT_EQ(online.pixelColor(18, 18), QColor(Qt::black));
    EXPECT_TRUE(renderBrandImage(QStringLiteral("NoSuchImage"), {36, 36}, Qt::black).isNull());
    EXPECT_FALSE(brandImage(QStringLiteral("NoSuchImage")));
    EXPECT_TRUE(brandImage(QStringLiteral("MenuBarIcon"))->isTemplate);
    EXPECT_FALSE(brandImage(QStringLiteral("Wordmark"))->isTemplate);
}

}  // namespace
}  // namespace tarnu::test
