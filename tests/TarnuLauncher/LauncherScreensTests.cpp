/*
 * Checks the parts that make up the launcher's screens: the move and activity screens, the actions
 * list and the file bar. Functions that turn state into items or text are compared with exact
 * values, and the widgets are given a state, laid out and then read back through accessors or
 * grabbed as images for pixel checks. Animated parts run on a ManualViewClock put in place of the
 * shared one, except the upload count, which is watched in real time. The clock and the
 * reduce-motion override are shared by the whole process, so a test that changes them has to put
 * them back.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QWindow>
#include <algorithm>

#include "LauncherTest.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Palette.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/RollingText.h"
#include "Tarnu/Design/ViewClock.h"
#include "Tarnu/Launcher/FileBar/FileBar.h"
#include "Tarnu/Launcher/LauncherFooter.h"
#include "Tarnu/Launcher/LauncherRowView.h"
#include "Tarnu/Launcher/LauncherScreens.h"
#include "Tarnu/Launcher/LauncherView.h"
#include "Tarnu/Settings/Kit/SettingsFormat.h"

namespace tarnu::test {
namespace {

using MoveRow = LauncherModel::MoveRow;
using Screen = LauncherScreen::Case;
using State = DriveEntry::State;

// Without a step the row is a candidate for moving; with one it is already on its way. Every row
// gets the same size, so tests tell rows apart by name, step and check.
MoveRow moveRow(const std::string& name, std::optional<Mover::Step> step = std::nullopt, bool checked = false) {
    return {{std::filesystem::path("/home/me/Movies") / name, 300'000'000, {}}, step, checked};
}

// Whether some pixel inside `box` is within `slack` of `color` in every channel.
bool hasColor(const QImage& image, const QRect& box, QColor color, int slack = 40) {
    // QRect's bottom() and right() are the last row and column inside the box, hence <= in both
    // loops. The box must lie within the image for pixelColor to be valid.
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // All three channels must be close at once: with a slack of 40, a red of 200 accepts
            // 160 to 240, but a green that is 41 off still rejects the pixel.
            if (std::abs(c.red() - color.red()) <= slack && std::abs(c.green() - color.green()) <= slack &&
                std::abs(c.blue() - color.blue()) <= slack)
                return true;
        }
    return false;
}

// Hands the image back unchanged, so saving can be wrapped around any grab; nothing is written
// unless the environment variable names a folder.
QImage keep(const QImage& image, const std::string& name) {
    if (const char* folder = std::getenv("TARNU_KEEP_RENDER"))
        image.save(QString(folder) + "/" + QString::fromStdString(name) + ".png");
    return image;
}

QImage drawn(QWidget& widget, Appearance appearance, const std::string& name) {
    // The appearance has to be set before the grab, since the colours are resolved while painting.
    // RGB32 then drops the alpha channel, so only the visible colours are compared.
    setAppearance(&widget, appearance);
    return keep(widget.grab().toImage().convertToFormat(QImage::Format_RGB32), name);
}

// Headers go before the first moving row and before the first candidate.
TEST(LauncherMoveItems, HeadersMarkTheTwoSections) {
    // Rows become their index and headers their id, so one list of strings shows both the order
    // and which row each item points to.
    auto ids = [](const std::vector<LauncherListItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.row ? std::to_string(*item.row) : item.id);
        return out;
    };
    const auto moving = Mover::Step::copying(0.4);
    // The second argument is the number of rows already moving, which come first; the third tells
    // whether a scan is running.
    EXPECT_EQ(ids(moveItems({moveRow("a"), moveRow("b")}, 0, false)),
              (std::vector<std::string>{"header:biggest", "0", "1"}));
    // One moving row puts the second header at index 1 of the rows, between "0" and "1".
    EXPECT_EQ(ids(moveItems({moveRow("a", moving), moveRow("b")}, 1, false)),
              (std::vector<std::string>{"header:moving", "0", "header:biggest", "1"}));
    // With no candidates after the moving row there is no second header, even during a scan.
    EXPECT_EQ(ids(moveItems({moveRow("a", moving)}, 1, true)), (std::vector<std::string>{"header:moving", "0"}));
    EXPECT_TRUE(moveItems({}, 0, true).empty());
    EXPECT_TRUE(moveItems({moveRow("a")}, 0, true)[0].spinner);
    EXPECT_FALSE(moveItems({moveRow("a")}, 0, false)[0].spinner);
    // Item 0 is the header, so the row is item 1; its id is the file's full path rather than its
    // position.
    const auto item = moveItems({moveRow("a")}, 0, false)[1];
    EXPECT_EQ(item.id, "/home/me/Movies/a");
    EXPECT_EQ(item.sizeKey, "move");
    EXPECT_EQ(item.estimate, 52);
}

// The banner for two moved files, the list's height less the banner and the
// note, and each line of the note.
TEST(LauncherMoveScreenView, TheBannerAndTheNoteTakeTheirHeightFromTheList) {
    // Host, model and screen are declared in the order they depend on each other, so they are
    // destroyed in reverse and none outlives what it refers to.
    FakeHost host;
    LauncherModel::Options options;
    options.scanAtStart = false;
    LauncherModel model(host, options);
    LauncherMoveScreen screen(model);
    screen.resize(660, 392);

    MoveScreenState state;
    state.rows = {moveRow("Wedding raw A-cam.mov"), moveRow("Wedding raw B-cam.mov", std::nullopt, true)};
    state.hasCandidates = true;
    screen.showState(state);
    EXPECT_EQ(screen.bannerText(), "");
    EXPECT_EQ(screen.noteLine(), "");
    // The screen is 392 high and the list gets 372 of it when neither banner nor note shows; the
    // later checks subtract from that 372.
    EXPECT_EQ(screen.listHeightNow(), 372);

    // Setting the moved count and bytes is what brings up the banner; the rows stay as they were.
    state.movedCount = 2;
    state.movedBytes = 2'000'000'000;
    screen.showState(state);
    const std::string banner = screen.bannerText().toStdString();
    EXPECT_EQ(banner, "2 on Tarnu and checked. Their originals still take " + byteCountText(2'000'000'000) + " here.");
    EXPECT_GT(screen.bannerHeight(), 20);
    // The banner costs the list its own height and a gap of 2: a banner of 40 would leave 330.
    EXPECT_EQ(screen.listHeightNow(), 372 - (screen.bannerHeight() + 2));
    const auto light = drawn(screen, Appearance::light, "move-banner-light");
    const auto dark = drawn(screen, Appearance::dark, "move-banner-dark");
    // The banner's green tint shows behind its text, and nowhere below it.
    const QRect bannerBox = screen.banner()->geometry().adjusted(4, 4, -4, -4);
    // Sampled 4 pixels in from the corner, clear of the banner's edge. Green has to lead red by
    // more than 8 here, while 30 pixels below the banner the two may differ by 4 at most.
    const QColor tint = light.pixelColor(bannerBox.topLeft());
    const QColor below = light.pixelColor(bannerBox.left(), screen.banner()->geometry().bottom() + 30);
    EXPECT_GT(tint.green(), tint.red() + 8);
    EXPECT_LE(std::abs(below.green() - below.red()), 4);
    EXPECT_NE(tint, dark.pixelColor(bannerBox.topLeft()));

    struct Case {
        const char* name;
        std::vector<MoveRow> rows;
        bool scanning;
        bool hasCandidates;
        bool header;
        std::string line;
    };
    const Case cases[] = {
        {"first scan", {}, true, false, true, "Looking for big files…"},
        {"moving while scanning",
         {moveRow("a", Mover::Step::copying(0.2))},
         true,
         false,
         false,
         "Looking for big files…"},
        {"query hides all", {}, false, true, true, "No big files match “zzz”."},
        {"nothing big", {}, false, false, true, "Nothing over " + byteCountText(200'000'000) + " in your home folder."},
    };
    for (const auto& c : cases) {
        // A fresh state for each case drops the moved count, so the banner is gone and only the
        // note takes height from the list.
        MoveScreenState empty;
        empty.rows = c.rows;
        empty.scanning = c.scanning;
        empty.hasCandidates = c.hasCandidates;
        // Set in every case, though only one line mentions it: a running scan, or having no
        // candidates at all, takes precedence over the query.
        empty.query = "zzz";
        screen.showState(empty);
        EXPECT_EQ(screen.noteLine().toStdString(), c.line) << c.name;
        EXPECT_EQ(screen.noteHeaderShown(), c.header) << c.name;
        EXPECT_GE(screen.noteHeight(), 64) << c.name;
        EXPECT_EQ(screen.listHeightNow(), 372 - (screen.noteHeight() + 2)) << c.name;
    }
    keep(screen.grab().toImage(), "move-note");
}

// While the mover scans, the candidates header carries the design system's
// spinner after its title (not a character in it); once the scan ends it goes.
TEST(LauncherMoveScreenView, TheCandidatesHeaderSpinsOnlyWhileScanning) {
    FakeHost host;
    LauncherModel::Options options;
    options.scanAtStart = false;
    LauncherModel model(host, options);
    LauncherMoveScreen screen(model);
    screen.resize(660, 392);
    // isVisible() is true only when the parents are shown as well, so the search for the visible
    // header needs the screen shown.
    screen.show();
    MoveScreenState state;
    state.rows = {moveRow("Wedding raw A-cam.mov")};
    state.hasCandidates = true;
    // Scanning goes first and is then switched off on the same screen, so the spinner has to
    // disappear from a header that had it.
    for (const bool scanning : {true, false}) {
        state.scanning = scanning;
        screen.showState(state);
        // Lets pending events run before the widgets are searched.
        drain();
        LauncherSectionHeader* header = nullptr;
        // The header has no meta-object of its own: find it by its C++ type.
        for (auto* widget : screen.list()->findChildren<QWidget*>())
            if (auto* candidate = dynamic_cast<LauncherSectionHeader*>(widget); candidate && candidate->isVisible())
                header = candidate;
        ASSERT_NE(header, nullptr) << scanning;
        EXPECT_FALSE(header->title().isEmpty());
        EXPECT_FALSE(header->title().contains(QString::fromUtf8("…"))) << header->title().toStdString();
        // The spinner must exist in both passes; after the scan it is hidden, not removed.
        auto* spinner = header->findChild<ArcSpinner*>("launcherMoveHeaderSpinner");
        ASSERT_NE(spinner, nullptr);
        EXPECT_EQ(spinner->isVisible(), scanning);
        // The position is only checked while the spinner shows: it starts no earlier than the 12
        // of inset plus the width of the title in the header's font.
        if (!scanning) continue;
        // Beside the title, inside the header.
        EXPECT_GE(
            spinner->x(),
            12 + QFontMetrics(designFont(15, QFont::Normal, FontDesign::serif)).horizontalAdvance(header->title()));
        EXPECT_TRUE(header->rect().contains(spinner->geometry())) << spinner->x();
    }
}

// How many recent uploads show, and the activity screen's lines.
TEST(LauncherActivityText, RecentUploadsAndLinesFollowTheUploader) {
    auto recent = [](int n) {
        std::vector<LauncherUploads::Recent> list;
        for (int i = 0; i < n; ++i) list.push_back({"R" + std::to_string(i), "file " + std::to_string(i), "", 1, {}});
        return list;
    };
    // Shares its id with the first recent upload, R0, while the other job matches none of them.
    const LauncherUploads::Job running{"R0", "file 0", 10, 5, 0};
    const LauncherUploads::Job other{"J", "other", 10, 5, 0};
    struct Case {
        const char* name;
        bool jobs, waiting, problem;
        std::size_t shown;
    };
    // Four recent uploads fit when idle, and each of the three kinds of extra content costs one
    // place, however many jobs it holds: all three together leave 4 - 3 = 1.
    for (const auto& c : std::vector<Case>{{"idle", false, false, false, 4},
                                           {"running", true, false, false, 3},
                                           {"waiting", false, true, false, 3},
                                           {"problem", false, false, true, 3},
                                           {"all three", true, true, true, 1}}) {
        LauncherUploads uploads;
        // Six entries, more than the limit of four, so the limit and not the length of the list
        // decides the count.
        uploads.recent = recent(6);
        if (c.jobs) uploads.jobs = {other};
        if (c.waiting) uploads.waitingForWiFi = {other};
        if (c.problem) uploads.keysRejected = true;
        EXPECT_EQ(recentList(uploads).size(), c.shown) << c.name;
    }
    LauncherUploads withRunning;
    withRunning.recent = recent(3);
    withRunning.jobs = {running};
    const auto shown = recentList(withRunning);
    // One running job allows three entries, but R0 is being uploaded again and is left out, so R1
    // and R2 remain.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, "R1");

    LauncherUploads problem;
    problem.keysRejected = true;
    EXPECT_EQ(problemText(problem), "R2 rejected your keys.");
    // A concrete error text wins over the general line about the keys, although that flag is still
    // set.
    problem.lastError = "The store is full.";
    EXPECT_EQ(problemText(problem), "The store is full.");

    EXPECT_EQ(wifiWaitText({{"a", "a", 30'000'000, 0, 0}}),
              "1 file, " + byteCountText(30'000'000) + " · metered network");
    // The sizes are added up, 30 + 40 = 70 million bytes, and the noun turns plural from two files
    // on.
    EXPECT_EQ(wifiWaitText({{"a", "a", 30'000'000, 0, 0}, {"b", "b", 40'000'000, 0, 0}}),
              "2 files, " + byteCountText(70'000'000) + " · metered network");
    EXPECT_EQ(idleLine(1), "Nothing uploading. 1 file is on the drive.");
    // Zero takes the plural, so only exactly 1 gives the singular.
    EXPECT_EQ(idleLine(0), "Nothing uploading. 0 files are on the drive.");
    EXPECT_EQ(idleLine(2), "Nothing uploading. 2 files are on the drive.");
    EXPECT_EQ(uploadsHeader(0), "Uploading");
    EXPECT_EQ(uploadsHeader(2), "Uploading · 2");
    EXPECT_EQ(cacheText(0, 5'000'000'000), "0 bytes of " + byteCountText(5'000'000'000) + " for cached files");
    // A limit of 0 counts as full, which also keeps the division from running on zero.
    EXPECT_EQ(cacheFraction(1, 0), 1);
    EXPECT_DOUBLE_EQ(cacheFraction(1'000, 4'000), 0.25);
}

// The activity screen drawn: the problem box, the Wi-Fi block, the rows and
// the cache line, light and dark.
TEST(LauncherActivityScreenView, TheScreenShowsEveryPartInOrder) {
    FakeHost host;
    LauncherModel::Options options;
    options.scanAtStart = false;
    LauncherModel model(host, options);
    LauncherActivityScreen screen(model, {});
    screen.resize(660, 300);

    LauncherUploads idle;
    idle.uploadedCount = 1;
    idle.recent = {{"A", "Shot list.pdf", "Video/Shot list.pdf", 2'300'000, host.now() - std::chrono::seconds(720)}};
    idle.cacheUsage = 2'100'000'000;
    idle.cacheLimit = 10'000'000'000;
    screen.showUploads(idle);
    // The box and the block are null pointers while there is nothing to report, so callers have to
    // check before using them.
    EXPECT_EQ(screen.problemBox(), nullptr);
    EXPECT_EQ(screen.wifiBlock(), nullptr);
    // The whole list is compared, so a missing, extra or misplaced text fails as well.
    EXPECT_EQ(screen.texts(), (QStringList{"Uploading", "Nothing uploading. 1 file is on the drive.",
                                           "Recently uploaded", "Shot list.pdf", "On this computer",
                                           QString::fromStdString(cacheText(2'100'000'000, 10'000'000'000))}));
    // 2.1 of 10 billion bytes.
    EXPECT_DOUBLE_EQ(screen.cacheBarFraction(), 0.21);

    // Starting from the idle state keeps its recent upload, which must still be listed once the
    // extra parts appear.
    LauncherUploads busy = idle;
    busy.keysRejected = true;
    busy.waitingForWiFi = {{"W", "held.mov", 30'000'000, 0, 0}};
    busy.jobs = {{"J", "Coastline v3.mov", 2'100'000'000, 1'281'000'000, 6'800'000}};
    screen.showUploads(busy);
    drain();
    // The natural height is asked for after the events have run, and the screen is resized to it
    // so that every part fits in the grab.
    screen.resize(660, screen.naturalHeight());
    ASSERT_NE(screen.problemBox(), nullptr);
    ASSERT_NE(screen.wifiBlock(), nullptr);
    EXPECT_EQ(screen.texts().mid(0, 5), (QStringList{"R2 rejected your keys.", "Waiting for Wi-Fi",
                                                     QString::fromStdString(wifiWaitText(busy.waitingForWiFi)),
                                                     "Uploading · 1", "Coastline v3.mov"}));
    EXPECT_EQ(screen.recentNames(), QStringList{"Shot list.pdf"});
    const auto light = drawn(screen, Appearance::light, "activity-light");
    const auto dark = drawn(screen, Appearance::dark, "activity-dark");
    const QRect problem = screen.problemBox()->geometry().adjusted(3, 3, -3, -3);
    // The warning colour is resolved for each appearance, because the same palette entry differs
    // between light and dark.
    EXPECT_TRUE(hasColor(light, problem, Palette::warn.resolve(Appearance::light).toRgb(), 30));
    EXPECT_TRUE(hasColor(dark, problem, Palette::warn.resolve(Appearance::dark).toRgb(), 30));
}

// The header's count rolls in and settles on one line, however often the
// screen is rebuilt meanwhile (each upload's progress rebuilds it).
TEST(LauncherActivityScreenView, TheUploadCountSettlesOnTheHeadersLine) {
    FakeHost host;
    LauncherModel::Options options;
    options.scanAtStart = false;
    LauncherModel model(host, options);
    QWidget window;
    window.resize(660, 400);
    // The window is this screen's parent but both live on the stack: declared later, the screen is
    // destroyed first and leaves the window's children before the window deletes them.
    LauncherActivityScreen screen(model, {}, &window);
    screen.resize(660, 300);
    // Must be set before show(): the widgets then count as visible without a window appearing on
    // the screen.
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    LauncherUploads idle;
    // Showing the idle state first gives the header a line without a count, so the count has
    // something to roll in from.
    screen.showUploads(idle);
    LauncherUploads busy = idle;
    busy.jobs = {{"J", "Coastline v3.mov", 2'100'000'000, 1'281'000'000, 6'800'000}};
    QElapsedTimer timer;
    timer.start();
    int step = 0;
    while (timer.elapsed() < 900) {
        // Progress every 50 ms for the first half, as an upload reports it.
        if (timer.elapsed() < 450 && timer.elapsed() / 50 >= step) {
            ++step;
            busy.jobs[0].done += 1'000'000;
            screen.showUploads(busy);
        }
        // Runs the timers and paints that move the animation, for at most about 10 ms a turn, so
        // the progress check above comes round often enough.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QWidget* header = nullptr;
    // Rebuilding may leave more than one widget with this name, so only a visible one counts as
    // the header on show.
    for (auto* child : screen.findChildren<QWidget*>("launcherUploadsHeader"))
        if (child->isVisible()) header = child;
    ASSERT_TRUE(header);
    const QImage shown = header->grab().toImage();
    // The same line drawn still, in the same place.
    auto* still =
        new RollingText(QStringLiteral("Uploading · 1"), header->font(), Palette::ink, header->parentWidget());
    // Same geometry, font, colour and parent as the real header, so a digit still between two
    // positions shows up as a difference in the exact comparison below. The parent owns this
    // widget.
    still->setGeometry(header->geometry());
    still->show();
    const QImage expected = still->grab().toImage();
    keep(shown, "activity-header");
    EXPECT_EQ(shown, expected);
}

// Only the highlighted line is raised; the removals are red in both appearances.
TEST(LauncherActionLines, TheHighlightAndTheDangerTitles) {
    for (auto appearance : {Appearance::light, Appearance::dark}) {
        const QColor danger = Palette::danger.resolve(appearance).toRgb();
        QWidget frame;
        frame.resize(400, 140);
        setAppearance(&frame, appearance);
        ActionLine remove(LauncherAction::removeFromCloud, true, &frame);
        ActionLine open(LauncherAction::open, false, &frame);
        ActionLine erase(LauncherAction::deleteCollection, false, &frame);
        remove.setGeometry(10, 10, 380, 40);
        open.setGeometry(10, 55, 380, 40);
        erase.setGeometry(10, 100, 380, 40);
        EXPECT_TRUE(remove.danger() && erase.danger() && !open.danger());
        const QImage image =
            drawn(frame, appearance, appearance == Appearance::dark ? "actions-lines-dark" : "actions-lines-light");
        EXPECT_TRUE(hasColor(image, remove.geometry(), danger, 24));
        EXPECT_TRUE(hasColor(image, erase.geometry(), danger, 24));
        // The same slack as for the red titles, so this also shows that the search does not match
        // ordinary text or fill.
        EXPECT_FALSE(hasColor(image, open.geometry(), danger, 24));
        // The raised card: the highlighted line's fill differs from a plain line's.
        EXPECT_NE(image.pixelColor(remove.geometry().left() + 6, remove.geometry().center().y()),
                  image.pixelColor(open.geometry().left() + 6, open.geometry().center().y()));
    }
}

// The actions list of a picked set is headed by its count; a click runs the
// action and leaves the highlight.
TEST_F(LauncherTest, TheActionsListRunsWithoutMovingTheHighlight) {
    make();
    std::vector<LauncherModel::PreviewFile> files;
    for (int i = 0; i < 3; ++i) {
        // The ids are random because nothing here looks them up; the rows are told apart by name.
        auto item = entry(UUID::random().uppercased().c_str(), "kyoto " + std::to_string(i) + ".jpg", State::uploaded);
        files.push_back({{item, "Trips/" + item.name, DriveScope::main, "Tarnu"}, std::nullopt});
    }
    model->showPreview(LauncherScreen::search(), "kyoto", files, {});
    int done = 0;
    LauncherActionsList list(*model, [&] { ++done; });
    list.resize(660, 300);
    model->toggleActions();
    // The list does not follow the model by itself in this test, so each change is followed by a
    // refresh before it is read.
    list.refresh();
    EXPECT_EQ(list.headerText(), "kyoto 0.jpg");
    model->setActionSelection(2);
    list.refresh();
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(list.lines().size(), 3u);
    EXPECT_FALSE(list.lines()[0]->highlighted());
    EXPECT_TRUE(list.lines()[2]->highlighted());
    emit list.lines()[0]->clicked();  // Open
    EXPECT_EQ(model->actionSelection(), 2);

    // Closed explicitly, because toggleActions() further down would otherwise close the list
    // instead of opening it for the pick.
    model->setShowingActions(false);
    model->clearPick();
    // Extending twice by one from row 0 picks rows 0 to 2, and the header changes from a file name
    // to the count.
    model->extendPick(1);
    model->extendPick(1);
    model->toggleActions();
    list.refresh();
    EXPECT_EQ(list.headerText(), "3 items");
}

// While the card springs open to the actions list and the keys move the
// raised card to another line, a click goes through the window's own hit
// test to the line under the pointer and runs its action once, leaving the
// highlight where the keys put it.
TEST_F(LauncherTest, AClickWhileTheActionsListMovesRunsTheLineUnderThePointerOnce) {
    // Put back even when an assertion ends the test early.
    struct HandClock {
        ManualViewClock clock;
        // Initialised before the constructor body runs, so this still holds the clock that was
        // shared before the swap.
        ViewClock* previous = ViewClock::shared();
        HandClock() {
            ViewClock::setShared(&clock);
            overrideReduceMotion(false);
        }
        // The destructor body runs before the clock member is destroyed, so the shared pointer
        // never refers to a dead clock.
        ~HandClock() {
            overrideReduceMotion(std::nullopt);
            ViewClock::setShared(previous);
        }
    } hand;
    auto& clock = hand.clock;
    host.mainMounted = true;
    host.mainPoint = folder.path() / "drive";
    make().setPresented(true);
    std::vector<LauncherModel::PreviewFile> files;
    for (int i = 0; i < 3; ++i) {
        auto item = entry(UUID::random().uppercased().c_str(), "kyoto " + std::to_string(i) + ".jpg", State::uploaded);
        files.push_back({{item, "Trips/" + item.name, DriveScope::main, "Tarnu"}, std::nullopt});
    }
    model->showPreview(LauncherScreen::search(), "kyoto", files, {});
    {
        LauncherView view(*model, [&] { host.calls.push_back("done"); });
        view.show();
        // Lets the view's opening motion run out, so that the small step after toggleActions()
        // catches only the card springing open.
        clock.advance(1);
        model->toggleActions();
        clock.advance(0.05);
        // Proves the card is still on its way, at least 10 short of its final height; otherwise
        // the click would test a list at rest.
        ASSERT_LT(*view.contentHeight() + 10, view.contentTarget());
        model->setActionSelection(2);
        const auto lines = view.actionsList()->lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_TRUE(lines[2]->highlighted());
        // Found by its action and not by its place, so the test does not depend on the order of
        // the lines.
        ActionLine* reveal = nullptr;
        for (auto* line : lines)
            if (line->action() == LauncherAction::reveal) reveal = line;
        ASSERT_NE(reveal, nullptr);
        // The clicked line must differ from the raised one, or the test could not tell pointer and
        // highlight apart.
        ASSERT_FALSE(reveal->highlighted());
        const QPoint at = reveal->mapTo(&view, reveal->rect().center());
        // Inside the part of the card drawn so far.
        auto* area = view.findChild<QWidget*>("launcherListArea");
        // The lower edge of the line has to lie within the area drawn so far, as a click beyond it
        // would miss the line.
        ASSERT_LT(reveal->mapTo(area, QPoint(0, reveal->height())).y(), area->height());
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            // On release the list of held buttons is already empty, as Qt reports the state after
            // the event.
            QMouseEvent event(type, QPointF(at), QPointF(view.mapToGlobal(at)), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            // Sent to the window handle rather than to the line, so Qt itself works out which
            // widget lies under the point.
            QCoreApplication::sendEvent(view.windowHandle(), &event);
        }
        // The card finishes its motion and pending events run before counting, so a second, late
        // run of the action would be noticed.
        clock.advance(1);
        drain();
        const auto path = folder.path() / "drive" / "Trips" / "kyoto 0.jpg";
        EXPECT_EQ(desktop.calls, std::vector<std::string>{"reveal " + path.string()});
        EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "done"), 1);
        EXPECT_EQ(model->actionSelection(), 2);
    }
}

// The cells fill with the ease on the view clock, and at once under reduce motion.
TEST(LauncherFileBar, TheCellsAndPercentageRollOnTheViewClock) {
    ManualViewClock clock;
    ViewClock* previous = ViewClock::shared();
    ViewClock::setShared(&clock);
    overrideReduceMotion(false);
    {
        FileBar bar(FileBar::Phase::uploading, 0.1, 14);
        // A started cell counts as filled: 0.1 * 14 = 1.4 gives 2.
        EXPECT_EQ(bar.filledShown(), 2);
        bar.setFraction(0.5);
        // The percentage takes its new value at once, while the cells are still on their way from
        // 2 to 0.5 * 14 = 7.
        EXPECT_EQ(bar.percentShown(), "50%");
        EXPECT_TRUE(bar.moving());
        clock.advance(0.08);
        EXPECT_GT(bar.filledShown(), 2);
        EXPECT_LT(bar.filledShown(), 7);
        clock.advance(0.3);
        EXPECT_EQ(bar.filledShown(), 7);
        EXPECT_FALSE(bar.moving());
        // The new target is a single cell, since 0.14 rounds up to 1; just after the change the
        // bar must still show more, so going down is eased too.
        bar.setFraction(0.01);
        clock.advance(0.01);
        EXPECT_GT(bar.filledShown(), 1);
    }
    overrideReduceMotion(true);
    {
        FileBar bar(FileBar::Phase::copying, 0.1, 14);
        // A fraction above 1 is held at the full bar, 14 cells and 100%, and under reduce motion
        // it gets there without the clock advancing.
        bar.setFraction(1.2);
        EXPECT_EQ(bar.filledShown(), 14);
        EXPECT_FALSE(bar.moving());
        EXPECT_EQ(bar.percentShown(), "100%");
    }
    // Clears the override and puts the old clock back before the local one goes out of scope; both
    // bars are already gone by then.
    overrideReduceMotion(std::nullopt);
    ViewClock::setShared(previous);
}

}  // namespace
}  // namespace tarnu::test
