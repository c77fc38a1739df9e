/*
 * Covers the proxy offer from the command line to the finished picture files. LaunchFlags turns
 * arguments into a render request, ProxyOfferCard lays out its Content as texts, buttons and a
 * clip frame, and renderProxyOffer() writes the pictures and returns the names of those missing.
 * Card tests build their content with offer(), show it with shown() and read parts by object name
 * or pixels from a grab; render tests read the written files back through render(). The probe
 * pixels rest on the card's fixed measures (width 372, padding 22, frame 64 by 40), so a layout
 * change means moving them too.
 */
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <fstream>

#include "DesignTest.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/ElidedLine.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Proxies/Offer/ProxyOfferRender.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

class ProxyOfferCardTest : public DesignTest {};

// demoOffer() fills in everything else, such as the drive name Shoots that the card's text test
// expects.
ProxyOfferCard::Content offer(QString clip = QStringLiteral("IMG_7081.MOV"), int more = 11,
                              QString app = QStringLiteral("DaVinci Resolve")) {
    ProxyOfferCard::Content content = demoOffer(std::nullopt);
    content.clipName = std::move(clip);
    content.moreClips = more;
    content.appName = std::move(app);
    return content;
}

// The card laid out on the offscreen platform, in one look, inside a window
// of its own (so a grab of the window draws the card with its shadow).
struct Shown {
    // The window owns the card through Qt's parent link, so card stays valid as long as the window
    // does; moving a Shown moves that ownership along.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    ProxyOfferCard* card = nullptr;
    ProxyOfferCard* operator->() const { return card; }
    ProxyOfferCard* get() const { return card; }
};

Shown shown(ProxyOfferCard::Content content, Appearance appearance = Appearance::light) {
    Shown shown;
    auto* layout = new QVBoxLayout(shown.window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shown.card = new ProxyOfferCard(std::move(content), nullptr, PanelLook::opaque);
    layout->addWidget(shown.card);
    // Set on the window rather than the card, so that both resolve their colours in the same look.
    setAppearance(shown.window.get(), appearance);
    showOffscreen(shown.window.get());
    return shown;
}

// Searches the whole tree below the card by object name. A part that is not there is reported
// under its name and returned as null.
template <typename T>
T* part(QWidget* card, const char* name) {
    auto* found = card->findChild<T*>(QString::fromUtf8(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// The palette's canvas is translucent, with alpha 0.86 or 0.84, while the opaque panel look paints
// it with alpha 1. Pixels of the card have to be compared with this colour.
QColor solidCanvas(Appearance appearance) {
    QColor canvas = Palette::canvas.resolve(appearance);
    canvas.setAlphaF(1);
    return canvas;
}

TEST(ProxyOfferRenderFlag, TheImageFollowsTheFolderUnlessThumbnailNamesOne) {
    struct Case {
        LaunchArguments arguments;
        std::optional<std::string> thumbnail;
    };
    // A path after the folder is taken as the image, but a flag such as --dark is not, and
    // --thumbnail wins when both are given. The folder stays the sole value in each case.
    for (const auto& [arguments, thumbnail] : {
             Case{{"tarnu", "--render-proxy-offer", "/out", "/pic.png"}, "/pic.png"},
             Case{{"tarnu", "--render-proxy-offer", "/out"}, std::nullopt},
             Case{{"tarnu", "--render-proxy-offer", "/out", "--dark"}, std::nullopt},
             Case{{"tarnu", "--render-proxy-offer", "/out", "/pic.png", "--thumbnail", "/t.png"}, "/t.png"},
         }) {
        const auto requests = LaunchFlags::initialiserRequests(arguments);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].values, std::vector<std::string>{"/out"});
        EXPECT_EQ(requests[0].thumbnail, thumbnail) << arguments.size();
    }
}

TEST(ProxyOfferTexts, TheClipLineCountsOnlyFurtherClipsAndTheExplanationShortensResolve) {
    struct Clip {
        int more;
        const char* line;
    };
    // The number counts clips beyond the named one, so 0 adds nothing and -1 is treated like 0.
    for (auto [more, line] :
         {Clip{0, "A001.mov"}, Clip{1, "A001.mov and 1 more"}, Clip{2, "A001.mov and 2 more"}, Clip{-1, "A001.mov"}})
        EXPECT_EQ(ProxyOfferCard::clipLine("A001.mov", more).toStdString(), line) << more;
    EXPECT_EQ(ProxyOfferCard::clipLine("IMG_7081.MOV", 11), QStringLiteral("IMG_7081.MOV and 11 more"));
    EXPECT_EQ(ProxyOfferCard::driveLine("Shoots", "DaVinci Resolve"),
              QStringLiteral("Shoots \u00b7 open in DaVinci Resolve"));

    struct App {
        const char* name;
        const char* edits;
    };
    // Of these names only DaVinci Resolve is shortened; the year in the last one stays. The drive
    // line keeps the full name in all three cases.
    for (auto [name, edits] : {App{"DaVinci Resolve", "Resolve edits"}, App{"Final Cut Pro", "Final Cut Pro edits"},
                               App{"Adobe Premiere Pro 2025", "Adobe Premiere Pro 2025 edits"}}) {
        EXPECT_EQ(ProxyOfferCard::explanation(name).toStdString(),
                  std::string("Tarnu keeps a light 1080p copy beside each clip. ") + edits +
                      " with it and exports from the original.");
        EXPECT_TRUE(ProxyOfferCard::driveLine("Shoots", name).endsWith(name));
    }
}

TEST_F(ProxyOfferCardTest, TheCardShowsItsTextsAsPlainTextInTheirFonts) {
    // A file name may look like markup; its tags have to survive as characters.
    auto card = shown(offer(QStringLiteral("<b>IMG</b>.MOV"), 11));
    EXPECT_EQ(card->width(), ProxyOfferCard::cardWidth);
    EXPECT_EQ(part<ElidedLine>(card.get(), "clipLine")->text(), QStringLiteral("<b>IMG</b>.MOV and 11 more"));
    EXPECT_EQ(part<ElidedLine>(card.get(), "driveLine")->text(),
              QStringLiteral("Shoots \u00b7 open in DaVinci Resolve"));
    auto* top = part<Text>(card.get(), "headlineTop");
    EXPECT_EQ(top->text(), QStringLiteral("Scrub 4K instantly,"));
    // Checks the kind of font asked for, not the family found, so the result does not depend on
    // the installed fonts.
    EXPECT_EQ(top->font().styleHint(), QFont::Serif);
    EXPECT_EQ(part<Text>(card.get(), "headlineBottom")->text(), QStringLiteral("right from the drive."));
    EXPECT_TRUE(part<StyledText>(card.get(), "explanation")->text().contains("Resolve edits with it"));
    EXPECT_FALSE(part<StyledText>(card.get(), "explanation")->text().contains("DaVinci"));
    EXPECT_EQ(part<StyledText>(card.get(), "costNote")->text(),
              QStringLiteral("Uses about 15% more space. Off any time in Settings."));
    EXPECT_EQ(card->dismissButton()->accessibleName(), QStringLiteral("Not now"));
    EXPECT_EQ(card->acceptButton()->accessibleName(), QStringLiteral("Make proxies"));
    EXPECT_EQ(card->dismissButton()->shortcut(), QKeySequence(Qt::Key_Escape));
    EXPECT_EQ(card->acceptButton()->shortcut(), QKeySequence(Qt::Key_Return));
}

TEST_F(ProxyOfferCardTest, LongNamesStayOnOneLineWhileTheExplanationGrows) {
    auto plain = shown(offer());
    const QString longName = QString(200, QChar('x')) + QStringLiteral(".MOV");
    // With no further clips the line has to equal the bare name. The 300 letters have no space
    // between them, so the explanation can show them whole only by breaking inside a word.
    auto content = offer(longName, 0, QString(300, QChar('a')));
    content.driveName = QString(200, QChar('d'));
    auto wide = shown(std::move(content));
    EXPECT_EQ(wide->width(), ProxyOfferCard::cardWidth);
    for (const char* line : {"clipLine", "driveLine"})
        EXPECT_EQ(part<ElidedLine>(wide.get(), line)->height(), part<ElidedLine>(plain.get(), line)->height()) << line;
    EXPECT_EQ(part<ElidedLine>(wide.get(), "clipLine")->text(), longName);
    // The explanation wraps over more lines instead of being cut.
    auto* explain = part<StyledText>(wide.get(), "explanation");
    EXPECT_GT(explain->height(), part<StyledText>(plain.get(), "explanation")->height());
    // The layout has to grant at least the height the text needs at its actual width; less would
    // cut off the last lines.
    EXPECT_GE(explain->height(), explain->heightForWidth(explain->width()));
    EXPECT_GT(wide->height(), plain->height());
}

TEST_F(ProxyOfferCardTest, TheReturnHintShowsOnlyWhenAsked) {
    for (bool key : {false, true}) {
        auto content = offer();
        content.showsKey = key;
        auto card = shown(std::move(content));
        QWidget* badge = card->acceptButton()->keyBadge();
        EXPECT_EQ(badge != nullptr, key);
        if (badge) EXPECT_EQ(badge->findChild<Text*>()->text(), QStringLiteral("\u21b5"));
    }
}

TEST_F(ProxyOfferCardTest, EachButtonAnswersOncePerPress) {
    int accepted = 0, dismissed = 0;
    auto content = offer();
    // The counters are captured by reference and declared before the card, so they outlive it.
    content.onAccept = [&] { ++accepted; };
    content.onDismiss = [&] { ++dismissed; };
    auto card = shown(std::move(content));
    card->dismissButton()->click();
    EXPECT_EQ(std::pair(accepted, dismissed), std::pair(0, 1));
    // The card does not disarm a button after an answer: the second click runs the callback again.
    card->acceptButton()->click();
    card->acceptButton()->click();
    EXPECT_EQ(std::pair(accepted, dismissed), std::pair(2, 1));
}

TEST_F(ProxyOfferCardTest, TheFrameIsThePictureOrThePlaceholderUnderThe4KBadge) {
    // The picture is 3:2 and the frame 8:5, so it has to be fitted. One flat colour keeps the
    // expected pixel the same however it is scaled or cropped.
    QImage red(120, 80, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    for (Appearance look : {Appearance::light, Appearance::dark}) {
        for (bool picture : {false, true}) {
            auto content = offer();
            if (picture) content.thumbnail = red;
            auto card = shown(std::move(content), look);
            QWidget* frame = part<QWidget>(card.get(), "clipFrame");
            ASSERT_EQ(frame->size(), QSize(64, 40));
            const QImage image = grabAlone(card.window.get());
            const QPoint origin = frame->mapTo(card.window.get(), QPoint(0, 0));
            // Up and to the right, clear of the badge in the bottom left corner.
            const QColor inside = image.pixelColor(origin + QPoint(40, 10));
            const QColor fill = picture ? QColor(220, 20, 20) : over(Palette::fill.resolve(look), solidCanvas(look));
            EXPECT_TRUE(near(inside, fill, 4)) << picture << int(look);
            // The badge's capsule, left of its text, darkens the frame.
            const QColor badge = image.pixelColor(origin + QPoint(6, 40 - 4 - 5));
            // 115 of 255 is about 45% black: the picture's red of 220 becomes 220 * 140 / 255 =
            // 121.
            EXPECT_TRUE(near(badge, over(QColor(0, 0, 0, 115), fill), 6)) << picture << int(look);
        }
    }
}

// What one render run writes.
struct Written {
    std::vector<std::string> missing;
    std::map<std::string, QImage> images;
};

Written render(const fs::path& folder, std::optional<fs::path> thumbnail, std::optional<fs::path> backdrop) {
    Written written;
    written.missing = renderProxyOffer(folder, thumbnail, backdrop);
    // A picture that does not exist leaves no entry, so the map's size tells how many were
    // written.
    for (const auto& name : proxyOfferFiles())
        if (fs::exists(folder / name)) written.images[name] = QImage(QString::fromStdString((folder / name).string()));
    return written;
}

TEST_F(ProxyOfferCardTest, TheRenderWritesTheFourPicturesInOrderOnTheDesktopPicture) {
    QTemporaryDir temporary;
    const fs::path root = temporary.path().toStdString();
    QImage green(300, 200, QImage::Format_RGB32);
    green.fill(QColor(30, 160, 60));
    // Without its input pictures the render could not give the colours checked below, so a failed
    // save ends the test here.
    ASSERT_TRUE(green.save(QString::fromStdString((root / "desk.png").string())));
    QImage red(96, 60, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    ASSERT_TRUE(red.save(QString::fromStdString((root / "frame.png").string())));

    // Neither folder exists yet; the render has to create both levels.
    const fs::path out = root / "a" / "b";
    const Written written = render(out, root / "frame.png", root / "desk.png");
    EXPECT_TRUE(written.missing.empty());
    ASSERT_EQ(written.images.size(), 4u);
    // Written one after the other in the documented order.
    std::vector<std::int64_t> times;
    for (const auto& name : proxyOfferFiles()) {
        struct stat info {};
        ASSERT_EQ(::stat((out / name).c_str(), &info), 0);
        // Seconds and nanoseconds are joined in one 64-bit number, so files written within the
        // same second can still be told apart. Equal times pass the sort check too, which matters
        // where the file system's time steps are coarse.
        times.push_back(std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
    }
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    const QImage light = written.images.at("proxy-offer-light.png");
    const QImage dark = written.images.at("proxy-offer-dark.png");
    ASSERT_EQ(light.size(), QSize(760, 470));
    // The bottom left corner lies clear of the card and shows the bare backdrop. The dark scene
    // lays black at 89 of 255, about 35%, over it: the green of 160 becomes 160 * 166 / 255 = 104.
    EXPECT_TRUE(near(light.pixelColor(5, 460), QColor(30, 160, 60)));
    EXPECT_TRUE(near(dark.pixelColor(5, 460), over(QColor(0, 0, 0, 89), QColor(30, 160, 60))));
    // The card at the top right: 34 down and 28 in; its frame shows the picture.
    EXPECT_TRUE(near(light.pixelColor(760 - 28 - 20, 34 + 10), solidCanvas(Appearance::light), 4));
    // The card's left edge is at 760 - 28 - 372 = 360. The padding of 22 and 40 points into the
    // frame give x = 422; 34 + 22 + 12 gives y = 68.
    EXPECT_TRUE(near(light.pixelColor(760 - 28 - 372 + 22 + 40, 34 + 22 + 12), QColor(220, 20, 20), 6));
    const QImage alone = written.images.at("proxy-offer-card-dark.png");
    // The card alone has 40 points of room on either side. The next probe is the same spot of the
    // frame, counted from there.
    EXPECT_EQ(alone.width(), 372 + 80);
    EXPECT_TRUE(near(alone.pixelColor(40 + 22 + 40, 40 + 22 + 12), QColor(220, 20, 20), 6));
}

TEST_F(ProxyOfferCardTest, WithoutADesktopPictureTheCardSitsInTheMiddleOnThePlaceholder) {
    QTemporaryDir temporary;
    const fs::path out = fs::path(temporary.path().toStdString()) / "out";
    // A thumbnail path with no file behind it counts as no picture: the four files are still
    // written, with the placeholder in the frame.
    const Written written = render(out, fs::path(temporary.path().toStdString()) / "no-such.png", std::nullopt);
    ASSERT_EQ(written.images.size(), 4u);
    const QImage scene = written.images.at("proxy-offer-light.png");
    ASSERT_EQ(scene.size(), QSize(760, 470));
    EXPECT_TRUE(near(scene.pixelColor(3, 3), Palette::canvas.resolve(Appearance::light)));
    // 380 is half of 760, and 295 is 60 below the middle, a spot where the card shows its bare
    // panel.
    EXPECT_TRUE(near(scene.pixelColor(380, 470 / 2 + 60), solidCanvas(Appearance::light), 4));
    const QImage alone = written.images.at("proxy-offer-card-light.png");
    EXPECT_TRUE(near(alone.pixelColor(40 + 22 + 40, 40 + 22 + 12),
                     over(Palette::fill.resolve(Appearance::light), solidCanvas(Appearance::light)), 4));
}

TEST_F(ProxyOfferCardTest, AFolderThatCannotBeMadeNamesEveryMissingPicture) {
    QTemporaryDir temporary;
    const fs::path file = fs::path(temporary.path().toStdString()) / "file";
    // The stream is a temporary, closed at the end of the statement, so the file exists before the
    // render starts. No folder can be created beneath a regular file, which makes the failure
    // certain whatever the user's permissions.
    std::ofstream(file) << "x";
    const Written written = render(file / "out", std::nullopt, std::nullopt);
    EXPECT_EQ(written.missing, proxyOfferFiles());
    EXPECT_TRUE(written.images.empty());
}

}  // namespace
}  // namespace tarnu::test
