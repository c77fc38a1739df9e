/*
 * Exercises the picture-drawing helpers with plain widgets of known size. Scenes go through
 * drawPass, which writes into a folder and records the results in a RenderReport, and finish()
 * then turns that report into a status and two streams of text. Other tests call the renderers for
 * single widgets directly and compare the picture with the frame's arithmetic. Expected sizes are
 * multiplied by the picture's device pixel ratio, so the checks don't depend on the scale.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <cstdio>
#include <fstream>

#include "Tarnu/Design/Palette.h"
#include "Tarnu/Render/RenderFrame.h"
#include "support/TemporaryFolder.h"

namespace tarnu::render {
namespace {

namespace fs = std::filesystem;

// The size is fixed so that no layout can stretch the box, which keeps the expected frame heights
// exact.
std::unique_ptr<QWidget> box(int width, int height) {
    auto widget = std::make_unique<QWidget>();
    widget->setFixedSize(width, height);
    return widget;
}

// What a report said on its two streams.
struct Said {
    int status;
    std::string out;
    std::string errors;
};

// Closes the file as well as reading it, so each file can be passed only once. The rewind is
// needed because writing left the position at the end.
std::string readAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
    std::fclose(file);
    return text;
}

Said finish(const RenderReport& report) {
    std::FILE* out = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    // The report has to be written before the streams are read, so the status is kept first and
    // the result put together afterwards.
    const int status = report.finish(out, errors);
    return {status, readAll(out), readAll(errors)};
}

// The test family: two plain widgets, recording the order they are built in.
std::vector<Scene> twoWidgets(std::vector<std::string>& built, bool secondFails = false) {
    // The scenes hold a reference to built, so that vector has to outlive them; it also keeps
    // growing over both schemes.
    return {
        {"first",
         [&built] {
             built.push_back("first");
             return box(120, 40);
         }},
        {"second",
         [&built, secondFails]() -> std::unique_ptr<QWidget> {
             // Recorded before the possible failure, so a scene that gives no widget still counts
             // as built.
             built.push_back("second");
             if (secondFails) return nullptr;
             return box(80, 30);
         }},
    };
}

TEST(RenderFrame, SchemesAndFileNames) {
    ASSERT_EQ(schemes.size(), 2u);
    EXPECT_EQ(schemes[0].name, "light");
    EXPECT_EQ(schemes[1].name, "dark");
    EXPECT_EQ(sceneFileName("settings-team-window", schemes[0]), "settings-team-window-light.png");
    EXPECT_EQ(sceneFileName("settings-team-window", schemes[1]), "settings-team-window-dark.png");
}

TEST(RenderFrame, DrawsEveryLightSceneBeforeTheFirstDarkOneIntoAFolderThreeDeep) {
    test::TemporaryFolder temporary;
    const auto folder = temporary.path() / "a" / "b" / "c";
    std::vector<std::string> built;
    // None of the three nested folders exists at this point; drawing has to create them.
    RenderReport report("render-test", folder);
    drawPass(twoWidgets(built), folder, report);
    // Each scene is built afresh for each scheme, so both names appear twice, with the whole light
    // round first.
    EXPECT_EQ(built, (std::vector<std::string>{"first", "second", "first", "second"}));
    for (const char* name : {"first-light.png", "second-light.png", "first-dark.png", "second-dark.png"})
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    const auto said = finish(report);
    EXPECT_EQ(said.status, 0);
    EXPECT_EQ(said.errors, "");
    // The last line: the family, the files and the seconds.
    EXPECT_EQ(said.out.rfind("render-test: 4 of 4 files in ", 0), 0u) << said.out;
    EXPECT_NE(said.out.find(" s\n"), std::string::npos) << said.out;
}

TEST(RenderFrame, AFileWhereTheFolderShouldBeFailsNamingEveryFile) {
    test::TemporaryFolder temporary;
    const auto folder = temporary.path() / "taken";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // drawing starts.
    std::ofstream(folder) << "not a folder";
    std::vector<std::string> built;
    RenderReport report("render-test", folder);
    drawPass(twoWidgets(built), folder, report);
    const auto said = finish(report);
    EXPECT_EQ(said.status, 1);
    // Two scenes in two schemes: each of the four files counts as missing, not just the first that
    // failed.
    EXPECT_EQ(report.missing().size(), 4u);
    EXPECT_NE(said.errors.find("could not write " + (folder / "second-dark.png").string()), std::string::npos)
        << said.errors;
    EXPECT_EQ(said.out.rfind("render-test: 0 of 4 files", 0), 0u) << said.out;
    std::ifstream kept(folder);
    // The file in the way must be neither replaced nor emptied.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
}

TEST(RenderFrame, AFileLeftFromAnEarlierRunDoesNotCount) {
    test::TemporaryFolder temporary;
    const auto folder = temporary.path();
    // This file stands where the failing scene would write. If existence alone counted, the old
    // content would pass for a finished picture.
    std::ofstream(folder / "second-light.png") << "stale";
    std::ofstream(folder / "first-light.png") << "stale";
    std::vector<std::string> built;
    RenderReport report("render-test", folder);
    drawPass(twoWidgets(built, /*secondFails=*/true), folder, report);
    // Bare file names in drawing order, light before dark. The first scene's files are absent from
    // the list because they were drawn.
    EXPECT_EQ(report.missing(), (std::vector<std::string>{"second-light.png", "second-dark.png"}));
    const auto said = finish(report);
    EXPECT_EQ(said.status, 1);
    EXPECT_NE(said.errors.find("second-light.png"), std::string::npos);
    // A scene that was drawn replaces the old file.
    EXPECT_FALSE(QImage(QString::fromStdString((folder / "first-light.png").string())).isNull());
}

TEST(RenderFrame, ASetUpThatEndsEarlyFailsWithItsReason) {
    RenderReport report("render-test", "/nowhere");
    report.fail("the demo team is missing");
    const auto said = finish(report);
    EXPECT_EQ(said.status, 1);
    // Compared in full: with no scene drawn, the reason is the only thing on the error stream.
    EXPECT_EQ(said.errors, "render-test: the demo team is missing\n");
}

TEST(RenderFrame, PaneAndCardFramesHaveTheirWidthsAndTheSchemesCanvasInTheCorner) {
    test::TemporaryFolder temporary;
    struct Case {
        const char* name;
        std::unique_ptr<QWidget> (*frame)(std::unique_ptr<QWidget>);
        int width;
        int height;
    };
    // The height is the box's 50 plus the padding above and below: 106 for the pane and 90 for the
    // card. The width is the frame's own and doesn't follow the box's 100.
    const Case cases[] = {{"pane", paneFrame, paneFrameWidth, 50 + 2 * 28},
                          {"card", cardFrame, cardFrameWidth, 50 + 2 * 20}};
    for (const auto& c : cases) {
        for (const auto& scheme : schemes) {
            const auto file = temporary.path() / sceneFileName(c.name, scheme);
            // A new box for each picture, because the frame takes ownership of the widget it is
            // given.
            ASSERT_TRUE(renderWidgetPNG(c.frame(box(100, 50)), scheme.colors, file)) << c.name;
            const QImage image(QString::fromStdString(file.string()));
            ASSERT_FALSE(image.isNull());
            const double scale = image.devicePixelRatio();
            EXPECT_EQ(image.width(), qRound(c.width * scale)) << c.name;
            EXPECT_EQ(image.height(), qRound(c.height * scale)) << c.name;
            const QColor expected =
                Palette::canvas.resolve(scheme.colors == ColorScheme::dark ? Appearance::dark : Appearance::light);
            // The corner lies in the padding, outside the box, so its colour is the frame's
            // background.
            const QColor corner = image.pixelColor(0, 0);
            // One step of tolerance per channel leaves room for rounding when colours are
            // converted.
            EXPECT_NEAR(corner.red(), expected.red(), 1) << c.name << " " << scheme.name;
            EXPECT_NEAR(corner.green(), expected.green(), 1) << c.name << " " << scheme.name;
            EXPECT_NEAR(corner.blue(), expected.blue(), 1) << c.name << " " << scheme.name;
            EXPECT_NEAR(corner.alpha(), expected.alpha(), 1) << c.name << " " << scheme.name;
        }
    }
}

// Stands for wrapped text: it hints at one 10-high line `hintWidth` wide, as
// a label measured wider does, and needs `area / width` of height at any
// width it is drawn at.
class Wrapping final : public QWidget {
  public:
    Wrapping(int hintWidth, int area) : hintWidth_(hintWidth), area_(area) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return {hintWidth_, 10}; }
    QSize minimumSizeHint() const override { return {10, 10}; }
    bool hasHeightForWidth() const override { return true; }
    // Integer division rounded up, so the last partial row still gets its height: 27000 at a width
    // of 700 is 38.57 and gives 39. The width must be above zero.
    int heightForWidth(int width) const override { return (area_ + width - 1) / width; }

  private:
    int hintWidth_, area_;
};

// A view with wrapped text gets the whole height for the width it is drawn
// at: centred at its hinted width in a card, a pane always at the frame's
// whole content width (narrower or wider hints alike), and the picture
// holds it all.
TEST(RenderFrame, WrappedTextGetsItsHeightForTheWidthItIsDrawnAt) {
    test::TemporaryFolder temporary;
    struct Case {
        const char* name;
        std::unique_ptr<QWidget> (*frame)(std::unique_ptr<QWidget>);
        int hintWidth;
        int drawnWidth;
        int padding;
    };
    // A hint of 300 fits in a card and is kept, while 900 is cut to the card's content width. The
    // pane uses its content width for both.
    const Case cases[] = {{"card", cardFrame, 300, 300, 20},
                          {"card-wide", cardFrame, 900, cardFrameWidth - 2 * 20, 20},
                          {"pane", paneFrame, 300, paneFrameWidth - 2 * 28, 28},
                          {"pane-wide", paneFrame, 900, paneFrameWidth - 2 * 28, 28}};
    constexpr int area = 300 * 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = std::make_unique<Wrapping>(c.hintWidth, area);
        auto frame = c.frame(std::move(view));
        // The frame's own height for its width: what the picture is drawn at.
        frame->ensurePolished();
        // The same rounding up as in heightForWidth(). For the first card, 27000 over 300 is 90,
        // and twice the padding of 20 makes a frame 130 high.
        const int needed = (area + c.drawnWidth - 1) / c.drawnWidth;
        ASSERT_TRUE(frame->hasHeightForWidth());
        EXPECT_EQ(frame->heightForWidth(frame->width()), needed + 2 * c.padding);
        const auto file = temporary.path() / (std::string(c.name) + ".png");
        // Gives the frame away, so the checks on it have to come before this call.
        ASSERT_TRUE(renderWidgetPNG(std::move(frame), ColorScheme::light, file));
        const QImage image(QString::fromStdString(file.string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.height(), qRound((needed + 2 * c.padding) * image.devicePixelRatio()));
    }
}

TEST(RenderFrame, TheWindowRendererDrawsItsFixedSize) {
    test::TemporaryFolder temporary;
    const auto file = temporary.path() / "window.png";
    // The box asks for 300 x 200, yet the picture must have the renderer's own window size.
    ASSERT_TRUE(renderWindowPNG(box(300, 200), ColorScheme::light, file));
    const QImage image(QString::fromStdString(file.string()));
    EXPECT_EQ(image.width(), qRound(windowRenderWidth * image.devicePixelRatio()));
    EXPECT_EQ(image.height(), qRound(windowRenderHeight * image.devicePixelRatio()));
}

TEST(RenderFrame, AWaitThatNeverCompletesEndsAtItsLimit) {
    EXPECT_FALSE(waitUntil([] { return false; }, std::chrono::milliseconds(60)));
    int turns = 0;
    // The condition is true on its third evaluation alone, so the wait has to act on that answer
    // instead of asking once more.
    EXPECT_TRUE(waitUntil([&turns] { return ++turns == 3; }, std::chrono::milliseconds(5000)));
}

}  // namespace
}  // namespace tarnu::render
