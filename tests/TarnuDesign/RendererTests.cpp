/*
 * Renders small widgets to an image or a PNG file and checks the pixels, sizes and files that come
 * out. The tests hand a freshly made widget to renderImage or renderPNG, then compare the result
 * with the requested scheme or size. Files go to a temporary folder made by the test that needs
 * one.
 */
#include <QFile>
#include <QImageReader>
#include <QTimer>
#include <QWidget>
#include <filesystem>

#include "DesignTest.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

class RendererTest : public DesignTest {};

std::unique_ptr<QWidget> block(int width, int height) {
    auto view = std::make_unique<QWidget>();
    view->setFixedSize(width, height);
    return view;
}

TEST_F(RendererTest, TheCanvasIsDrawnInTheRequestedScheme) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = renderImage(block(40, 30), scheme);
        ASSERT_EQ(image.size(), QSize(40, 30));
        EXPECT_TRUE(near(image.pixelColor(20, 15), Palette::canvas.resolve(toAppearance(scheme)), 1));
    }
}

// A list that fills while the renderer lets the screen settle.
class GrowingList : public QWidget {
  public:
    GrowingList() {
        setFixedSize(50, 20);
        // A zero timer fires only once the event loop runs, so the constructor leaves the height
        // at 20 and 80 comes later. Passing this as context drops the call if the widget dies
        // first.
        QTimer::singleShot(0, this, [this] { setFixedSize(50, 80); });
    }
};

TEST_F(RendererTest, AScreenThatGrowsWhileSettlingIsDrawnAtItsFinalSize) {
    const QImage image = renderImage(std::make_unique<GrowingList>(), ColorScheme::light);
    EXPECT_EQ(image.size(), QSize(50, 80));
}

TEST_F(RendererTest, WritesAPngAndOverwritesAnEarlierOne) {
    TemporaryFolder folder;
    const auto file = folder.path() / "screen.png";
    EXPECT_TRUE(renderPNG(block(10, 10), ColorScheme::light, file));
    // Size and scheme both differ from the first picture, so a stale file would fail below.
    EXPECT_TRUE(renderPNG(block(24, 12), ColorScheme::dark, file));
    QImageReader reader(QString::fromStdString(file.string()));
    EXPECT_EQ(reader.format(), "png");
    const QImage image = reader.read();
    ASSERT_EQ(image.size(), QSize(24, 12));
    EXPECT_TRUE(near(image.pixelColor(5, 5), Palette::canvas.resolve(Appearance::dark), 1));
    // Nothing else is left in the folder: the file is replaced whole.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST_F(RendererTest, AnUnwritableDestinationLeavesNoFileAndSaysSo) {
    TemporaryFolder folder;
    const auto missing = folder.path() / "no-such-folder" / "screen.png";
    // Starts true so that only a returned false passes the check below.
    bool wrote = true;
    EXPECT_NO_THROW(wrote = renderPNG(block(10, 10), ColorScheme::light, missing));
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace tarnu::test
