// The comments panel: its rows and view drawn off screen in light and dark
// over a thread model loaded from stand-in services, keys sent through the
// real widgets, its placement over recorded window lists and a window of a
// private X server, and the one panel of its controller.

#include <xcb/xcb.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <cstring>

#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentRow.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Collaboration/Screens/FileManagerWindows.h"
#include "Tarnu/Collaboration/Screens/MentionList.h"
#include "Tarnu/Collaboration/Screens/PersonAvatar.h"
#include "Tarnu/Design/Compositing.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Design/Environment.h"
#include "Tarnu/Design/Progress.h"
#include "Tarnu/Design/Surfaces.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuDesign/DesignTest.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Failure = ThreadService::Failure;

// fileA is the file the fixture gives a catalog entry. fileB has none there and serves only where
// a test needs a second file to push out the open panel.
const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID fileB = *UUID::parse("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
// The fixture's catalog names version2 as the current content, so a comment carrying version2 gets
// no version link, while one carrying version1 counts as made on an earlier version.
const UUID version1 = *UUID::parse("44444444-4444-4444-8444-444444444444");
const UUID version2 = *UUID::parse("55555555-5555-4555-8555-555555555555");
// One fixed moment, used as "now" by the fixture's app and controller and as the creation time of
// the comments, so that stamps do not depend on when the tests run.
const Date start = Date(std::chrono::seconds(1'736'942'400));
constexpr auto patience = std::chrono::seconds(60);

TeamMember person(std::string id, std::string email, std::optional<std::string> name = std::nullopt) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// Every comment starts on fileA with the same creation time and no version. A test that cares
// about order has to set created itself, and one that wants a version link has to set version.
Comment comment(std::string id, std::string author, std::string text, Trust trust = Trust::verified) {
    Comment c;
    c.id = std::move(id);
    c.driveId = DriveInfo::mainId;
    c.itemId = fileA;
    c.author = std::move(author);
    c.created = start;
    c.text = std::move(text);
    c.trust = trust;
    return c;
}

// The scope is derived from team "t1", which has to stay the id the fixture gives its team and the
// key it stores the members under. The fixture's constructor saves the catalog under this same
// drive.
DriveFile teamFile(UUID file = fileA) { return {DriveScope{TeamRules::driveScopeID("t1", DriveInfo::mainId)}, file}; }

// Lays a grabbed image over the window background, so that pixel checks and saved pictures show
// what a person would see through the clear parts. The canvas colour may itself be translucent, so
// its alpha is forced to 255 first. Without that the result would keep holes and the colours
// compared would be off.
QImage onCanvas(const QImage& image, ColorScheme scheme) {
    QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
    QColor canvas = Palette::canvas.resolve(toAppearance(scheme));
    canvas.setAlpha(255);
    shown.fill(canvas);
    QPainter painter(&shown);
    painter.drawImage(0, 0, image);
    return shown;
}

// Gives the widget's rectangle in the coordinates of top, ready to index a grabbed image of top.
// mapTo needs top to be an ancestor of the widget.
QRect inside(const QWidget* widget, const QWidget* top) {
    return QRect(widget->mapTo(top, QPoint(0, 0)), widget->size());
}

// Delivers the press and the release straight to the widget, so neither keyboard focus nor a
// window system is involved. A text field inserts the event's text rather than its key, which is
// why callers pass "\r" with Return and "\t" with Tab. The events processed at the end let the
// model and view catch up before the test looks.
void press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &up);
    QApplication::processEvents();
}

// Sends one key at a time, so suggestions are worked out after each character as they are for a
// person typing. The key is counted from the letter: 'b' becomes 'B', 'B' - 'A' is 1, and Key_A +
// 1 is Key_B. Only letters and @ map to their proper keys this way.
void type(QWidget* widget, const QString& text) {
    for (QChar c : text) press(widget, c == '@' ? Qt::Key_At : Qt::Key_A + (c.toUpper().unicode() - 'A'), {}, c);
}

class CommentsPanelTest : public DesignTest {
  protected:
    CommentsPanelTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()), mounter(folder.path() / "source") {
        // Both folders have to exist before the catalog is saved at the end of the constructor.
        // Their paths were already handed to the environment variable and the mounter in the
        // initializers.
        for (const char* made : {"container", "source"}) fs::create_directories(folder.path() / made);
        // The role is a plain member on purpose: the thread test expects no Delete on another
        // person's comment.
        team.id = "t1";
        team.name = "Design";
        team.role = TeamWorkspace::Role::member;
        // u-me is the id makeApp() passes as the signed-in person. The other three are what the
        // mention list offers, in order of name: Cat, Dan, Vaz. The key and banner tests count on
        // three suggestions with Cat first.
        members = {person("u-me", "me@example.com", "Mia Park"), person("u-bee", "bee@example.com", "Vaz Ortega"),
                   person("u-cat", "cat@example.com", "Cat Lee"), person("u-dan", "dan@example.com", "Dan Moss")};
        // The file's current version is version2.
        DriveEntry entry = DriveEntry::newFile(fileA, "Plan.txt", std::nullopt, {});
        // The model reads its current version from this entry, and the row's version link is
        // decided against it.
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = version2;
        DriveCatalog{{entry}}.save(teamFile().drive);
    }
    // Drops the controller first and lets the events it posted run while the app, the services and
    // the folder still exist. Left to the members' own destruction, those events would come after
    // everything they might touch was gone.
    ~CommentsPanelTest() override {
        controller.reset();
        QApplication::processEvents();
    }

    // Builds the app once; later calls return at once. Team and members are copied into the people
    // service here, so changing the fixture's fields afterwards has no effect on a running test.
    void makeApp() {
        if (app) return;
        people->teams = {team};
        people->people["t1"] = members;
        app = std::make_unique<ThreadApp>(folder.path(), folder.path() / "container", mounter, people,
                                          std::make_shared<FolderMounts>(folder.path()),
                                          TeamsModel::Me{"u-me", "me@example.com"}, [] { return start; });
        app->collab->setOverride(CollabService::of(service));
    }
    // Makes the app if needed and hands back a model that has already loaded: callers build a view
    // on it and count its rows with no further wait.
    std::shared_ptr<CommentsModel> load(DriveFile file = teamFile()) {
        makeApp();
        return app->load(file);
    }
    // Builds a view over a model, shows it off screen and lets its opening animations finish. The
    // callbacks capture the fixture, and the view works on a bare model pointer, so a test keeps
    // its model in a variable declared before the view and the view goes first.
    std::unique_ptr<CommentsView> viewOf(CommentsModel* model,
                                         CommentsView::Surface surface = CommentsView::Surface::glass) {
        CommentsView::Options options;
        options.photos = &photos;
        options.surface = surface;
        // Records the file instead of opening anything, so that a test can check what a click on a
        // version link asked for.
        options.showVersions = [this](const DriveFile& file) { versionsShown.push_back(file); };
        auto view = std::make_unique<CommentsView>(
            model, [this] { ++closes; }, options);
        showOffscreen(view.get());
        settle();
        return view;
    }
    // Brings every finite animation to its end by moving the view clock six seconds in three
    // steps. One step is not enough, because handling events can start a further fade that then
    // needs the clock to move again. An animation that repeats, such as the breathing stamp, is
    // left at some other phase.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            clock().advance(2);
            QApplication::processEvents();
        }
    }
    // Switches the view to the scheme, settles it and returns the raw grab with its transparency
    // intact. The flattened picture is saved only when TARNU_RENDER_OUT names a folder, as
    // comments-edit-dark.png for example, so ordinary runs write nothing. Since it settles, it
    // cannot be used in the middle of an animation.
    QImage draw(QWidget* view, ColorScheme scheme, const std::string& name) {
        setAppearance(view, toAppearance(scheme));
        settle();
        QImage image = grabAlone(view);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            onCanvas(image, scheme)
                .save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) +
                      (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        return image;
    }
    // A controller of the test's own over the app, off the desktop, with no
    // window list (the corner).
    CommentsController& control() {
        // The app comes first because its host is handed to the controller below. The controller
        // is then made once per test, and its options are set before the host, so that the host
        // never meets default options.
        makeApp();
        if (!controller) {
            controller = std::make_unique<CommentsController>();
            CommentsController::Options options;
            options.model.thumbnailer = nullptr;
            options.model.now = [] { return start; };
            options.windows = std::shared_ptr<WindowList>();
            options.offscreen = true;
            options.surface = CommentsView::Surface::flat;
            controller->setOptions(options);
            controller->setHost(app->host);
        }
        return *controller;
    }
    // Waits for the load in real time and then settles the animations it started. A failed
    // assertion leaves only this helper, not the test that called it.
    void waitLoaded(CommentsModel* model) {
        ASSERT_TRUE(runUntil([&] { return !model->loading(); }, patience));
        settle();
    }
    // Counts the thread fetches among the recorded calls. Searching backwards from position 0 can
    // match only at the very start, so this is a prefix test, and each match adds 1.
    std::size_t loads() {
        std::size_t count = 0;
        for (const auto& call : service->calls()) count += call.rfind("comments:", 0) == 0;
        return count;
    }

    // The order of these members matters. The folder is built first because the next two take
    // their paths from it. The app and the controller come after the services and the mounter, so
    // they are destroyed before what they use.
    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    PhotoStore photos{std::nullopt};
    TeamWorkspace team;
    std::vector<TeamMember> members;
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ThreadService> service = std::make_shared<ThreadService>();
    std::unique_ptr<ThreadApp> app;
    std::unique_ptr<CommentsController> controller;
    std::vector<DriveFile> versionsShown;
    int closes = 0;
};

// Finds a row by the id of its comment, or gives null when the view has no such row. The view owns
// the row. Tests compare the pointer before and after a change to see whether the same row was
// kept.
CommentRow* rowOf(CommentsView& view, const std::string& id) {
    for (CommentRow* row : view.rows())
        if (row->comment().id == id) return row;
    return nullptr;
}

// ---- Placement -------------------------------------------------------------------

ListedWindow window(std::string instance, QRect frame, bool normal = true) {
    // The one string fills both the instance and the class part, so the case matches whichever of
    // them is looked at. A false normal stands for a dialog or a window that is not shown.
    return {instance, instance, normal, frame};
}

// The list runs from front to back and the first window that qualifies wins. To qualify it has to
// be a normal window, carry a name from the list of file managers and be more than 200 wide.
TEST(CommentsPlacement, FrontFileManagerWindowOverARecordedList) {
    const QStringList managers = FileManagerPlacement::defaultFileManagers();
    struct Case {
        const char* what;
        std::vector<ListedWindow> windows;
        std::optional<QRect> front;
    };
    const Case cases[] = {
        {"nothing listed", {}, std::nullopt},
        {"exactly 200 wide is skipped", {window("org.gnome.Nautilus", {10, 10, 200, 300})}, std::nullopt},
        {"201 wide counts", {window("org.gnome.Nautilus", {10, 10, 201, 300})}, QRect(10, 10, 201, 300)},
        {"the front-most of two",
         {window("org.gnome.Nautilus", {500, 0, 300, 300}), window("org.gnome.Nautilus", {0, 0, 300, 300})},
         QRect(500, 0, 300, 300)},
        {"another program in front is passed over",
         {window("xterm", {0, 0, 900, 900}), window("org.gnome.Nautilus", {40, 50, 600, 400})},
         QRect(40, 50, 600, 400)},
        {"a dialog of the file manager is not its window",
         {window("org.gnome.Nautilus", {0, 0, 400, 200}, false), window("nautilus", {5, 6, 700, 500})},
         QRect(5, 6, 700, 500)},
        {"the class part in any case",
         {{"files", "Org.Gnome.Nautilus", true, {1, 2, 300, 400}}},
         QRect(1, 2, 300, 400)},
        {"a name not in the list", {window("konsole", {0, 0, 900, 900})}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are optionals, so "no window" and a particular frame are checked by the same
        // comparison.
        EXPECT_EQ(FileManagerPlacement::frontWindow(c.windows, managers), c.front);
    }
    // The list is a setting.
    EXPECT_EQ(FileManagerPlacement::frontWindow({window("thunar", {0, 0, 300, 300})}, {"org.gnome.Nautilus"}),
              std::nullopt);
}

TEST(CommentsPlacement, PanelBesideTheWindowInDownwardCoordinates) {
    // The panel is 30 points larger than its visible surface on each side, which leaves a surface
    // of 400 × 600. Beside a window the margin overlaps the window, so the panel needs 460 - 30 =
    // 430 points of room, the number the cases turn on.
    const QSize panel(460, 660);
    // The usable area of a 1440 × 900 screen under a 32-point top bar.
    const QRect v(0, 32, 1440, 868);
    struct Case {
        const char* what;
        std::optional<QRect> window;
        QPoint origin;
    };
    // For the first case the window ends at 100 + 910 = 1010, which leaves 430 points. The panel
    // starts at 1010 - 30 = 980 and ends exactly at 1440, with its top at 132 - 30 = 102. On the
    // left, a window at 450 gives 450 + 30 - 460 = 20, and one at 430 gives 0. At 429 neither side
    // has room and the corner is used.
    const Case cases[] = {
        // 430 points of room on the right: the surface's left edge on the
        // window's right edge, its top level with the window's.
        {"right with 430 points of room", QRect(100, 132, 910, 500), {980, 102}},
        {"429 on the right goes left", QRect(450, 132, 561, 500), {20, 102}},
        {"430 on the left", QRect(430, 132, 581, 500), {0, 102}},
        {"429 on both sides: the corner", QRect(429, 132, 582, 500), {980, 62}},
        // Its top 100 below the area's: the panel's top 70 below it.
        {"a top 100 below", QRect(0, 132, 700, 300), {670, 102}},
        {"reaching the top: the margin above it", QRect(0, 32, 700, 300), {670, 2}},
        {"above the top: held at the top", QRect(0, 0, 700, 300), {670, 2}},
        {"tall and low: raised to the bottom", QRect(0, 500, 700, 400), {670, 900 - 660}},
        {"no window: the corner", std::nullopt, {1440 - 460, 32 + 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The height is held between two bounds. A window top of 0 would give -30 but is held at
        // 32 - 30 = 2. A top of 500 would give 470, but a panel 660 high has to end by 900, so it
        // is raised to 240.
        EXPECT_EQ(FileManagerPlacement::panelOrigin(panel, c.window, v), c.origin);
    }
}

// A window of the test's own on a private X server, carrying Nautilus's
// WM_CLASS, listed as a window manager lists it.
TEST(CommentsPlacement, RealWindowOfTheFileManagerUnderXvfb) {
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << x.output();
    int screenNumber = 0;
    // xcb_connect hands back a connection object even when it fails, so the error has to be asked
    // for separately before anything else is sent.
    xcb_connection_t* c = xcb_connect(x.display().c_str(), &screenNumber);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    // The screen belongs to the connection's setup data. It is not freed here and is valid only
    // until the disconnect.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Creates and maps a window with the given WM_CLASS and returns its id. The calls only queue
    // requests; nothing here waits for the server to carry them out.
    auto make = [&](QRect at, std::string_view wmClass) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, std::int16_t(at.x()), std::int16_t(at.y()),
                          std::uint16_t(at.width()), std::uint16_t(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(wmClass.size()), wmClass.data());
        xcb_map_window(c, id);
        return id;
    };
    using namespace std::string_view_literals;
    // WM_CLASS is two strings, instance and class, each ended by a NUL. The sv suffix keeps the
    // embedded NULs in the length; made from a plain C string, the view would stop at the first
    // one and lose the class part.
    const xcb_window_t files = make({100, 120, 500, 400}, "org.gnome.Nautilus\0org.gnome.Nautilus\0"sv);
    const xcb_window_t terminal = make({300, 200, 400, 300}, "xterm\0XTerm\0"sv);
    const xcb_window_t hidden = make({0, 0, 900, 700}, "nautilus\0Nautilus\0"sv);
    // This window has a file manager's name and is the largest of the three, but it is not on
    // screen. It has to come out of the list as not normal, so that it is never taken for the
    // window to sit beside.
    xcb_unmap_window(c, hidden);
    // Looks up an atom by name. The 0 asks the server to create the name if it does not know it,
    // as on this server no window manager has done so yet. The reply is allocated by xcb and has
    // to be freed here.
    auto atom = [&](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    };
    // Bottom to top, as the window manager keeps it.
    const xcb_window_t stacking[] = {hidden, files, terminal};
    // The property is an array of three 32-bit window ids, ordered from the bottom up. The window
    // list has to turn it round, which the checks on its front and back below confirm.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 32,
                        3, stacking);
    // Waits for a reply, which can come only after the server has dealt with every earlier request
    // on this connection. Without the round trip the list below, on a connection of its own, might
    // read the root window before the property is there.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto list = std::make_shared<XcbWindowList>(x.display());
    const auto windows = list->frontToBack();
    ASSERT_TRUE(windows);
    // All three windows are listed, the unmapped one included: it is marked rather than left out.
    ASSERT_EQ(windows->size(), 3u);
    EXPECT_EQ(windows->front().instance, "xterm");
    EXPECT_FALSE(windows->back().normal);
    // The terminal is in front but is no file manager, and the file window is 500 wide, so the
    // file window behind it is chosen.
    const auto frame = FileManagerPlacement::frontWindow(*windows, FileManagerPlacement::defaultFileManagers());
    ASSERT_EQ(frame, QRect(100, 120, 500, 400));

    // The controller is given the same list and has to reach the same frame by its own route. It
    // needs no host for this, since no file is opened.
    CommentsController controller;
    CommentsController::Options options;
    options.windows = list;
    controller.setOptions(options);
    ASSERT_EQ(controller.fileManagerFrame(), frame);
    // The window ends at 100 + 500 = 600, which leaves 680 points on a screen 1280 wide, so the
    // panel goes to its right at 600 - 30 = 570, with its top at 120 - 30 = 90.
    const QPoint origin = FileManagerPlacement::panelOrigin(CommentsView::panelSize, frame, QRect(0, 0, 1280, 800));
    // The surface, 30 points inside the panel, touches the window's right edge.
    EXPECT_EQ(origin.x() + CommentsView::margin, frame->x() + frame->width());
    EXPECT_EQ(origin.y() + CommentsView::margin, 120);
    // Closing the connection also removes its windows from the server, so it comes after the last
    // read of the list.
    xcb_disconnect(c);
}

// ---- Rows --------------------------------------------------------------------------

TEST(CommentRowText, MentionRunsKeepTheTextAndPickOutMembersAndTheTeam) {
    // Vaz is mentioned by the first word of the name. The second person has no name, so the
    // address supplies the word "al".
    const std::vector<TeamMember> people = {person("u-vaz", "v@example.com", "Vaz Ortega"),
                                            person("u-al", "al@example.com")};
    struct Case {
        const char* what;
        QString text;
        QStringList mentions;
    };
    // The text is cut at spaces and each piece keeps the one space that follows it. "@vaz, " is
    // therefore bold with its comma and space, and of the two spaces after "@al" only the first
    // is. A line break does not cut, so "see\n@vaz" is one piece that begins with "see" and is no
    // mention. Letter case does not matter.
    const Case cases[] = {
        {"a first name with a comma, the team with a full stop", "Thanks @vaz, and @Team. see", {"@vaz, ", "@Team. "}},
        {"a two-word name: only its first word", "ask @Vaz Ortega now", {"@Vaz "}},
        {"two spaces survive", "a  @al  b", {"@al "}},
        {"a mention after a line break is one piece with the word before", "see\n@vaz", {}},
        {"someone who left stays plain", "@gone please", {}},
        {"a name from the address", "@Al", {"@Al"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TextRuns runs = CommentRow::mentionRuns(c.text, people);
        // The runs joined together have to give back the text exactly, so that styling a mention
        // can never drop or change a character someone wrote.
        EXPECT_EQ(plainText(runs), c.text);
        QStringList picked;
        for (const auto& run : runs)
            if (run.bold) picked << run.text;
        EXPECT_EQ(picked, c.mentions);
    }
}

TEST_F(CommentsPanelTest, ThreadRendersEveryLookInLightAndDark) {
    app.reset();
    makeApp();
    // The former member is registered before the thread loads. The id is not among the members, so
    // the row has only this address to build a name from.
    app->collab->setFormer({{"u-gone", "ella.fitz@example.com"}}, "t1");
    // The reactions are stored out of order, and one of them has nobody in it. The row has to sort
    // them and leave the empty one out, which gives two chips from three entries.
    Comment earlier = comment("c5", "u-me", "On the old one", Trust::verified);
    earlier.version = version1;
    earlier.reactions = {{Reaction::love, {"u-bee"}}, {Reaction::thumbsUp, {"u-me", "u-bee"}}, {Reaction::done, {}}};
    // A deleted comment that was also a reply: its own text is gone, but the quote of c1 stays.
    Comment removed = comment("c4", "u-dan", "", Trust::verified);
    removed.deleted = true;
    removed.replyTo = "c1";
    // Checks two absences at once: trust by way of the service puts no warning on the row, and a
    // comment on the current version gets no link.
    Comment current = comment("c7", "u-cat", "Fine", Trust::service);
    current.version = version2;
    service->thread = {comment("c1", "u-bee", "Looks good @team. Thanks @vaz,"),
                       comment("c2", "u-cat", "Who wrote me?", Trust::unconfirmed),
                       comment("c3", "u-me", "", Trust::unreadable),
                       removed,
                       earlier,
                       comment("c6", "u-gone", "Bye"),
                       current};
    auto model = load();
    ASSERT_EQ(model->currentVersion(), version2);
    auto view = viewOf(model.get());
    ASSERT_EQ(view->rows().size(), 7u);

    const auto& c1 = rowOf(*view, "c1")->parts();
    const auto& c2 = rowOf(*view, "c2")->parts();
    const auto& c3 = rowOf(*view, "c3")->parts();
    const auto& c4 = rowOf(*view, "c4")->parts();
    const auto& c5 = rowOf(*view, "c5")->parts();
    const auto& c6 = rowOf(*view, "c6")->parts();
    const auto& c7 = rowOf(*view, "c7")->parts();
    // Another member's comment, seen by a plain member: Reply only.
    EXPECT_TRUE(c1.reply && !c1.edit && !c1.remove && !c1.trustMark && !c1.versionLink);
    // The runs join to the original text, so picking out the mentions changed only their look.
    EXPECT_EQ(plainText(c1.text->runs()), "Looks good @team. Thanks @vaz,");
    EXPECT_FALSE(c7.trustMark);
    EXPECT_FALSE(c7.versionLink);  // made on the current version
    ASSERT_TRUE(c2.trustMark);
    ASSERT_TRUE(c3.trustMark);
    // My unreadable comment: Delete, never Edit.
    EXPECT_TRUE(c3.remove && !c3.edit);
    // Deleted: the note and the quote, nothing else.
    EXPECT_TRUE(c4.deletedNote && c4.quote);
    EXPECT_TRUE(!c4.text && !c4.trustMark && !c4.reply && c4.chips.empty());
    // Mine on an earlier version, with reactions in the fixed order, mine tinted.
    ASSERT_TRUE(c5.versionLink);
    ASSERT_EQ(c5.chips.size(), 2u);
    // Stored as love and then thumbs up, drawn the other way round: the fixed order of the
    // reactions decides, not the order in the comment.
    EXPECT_EQ(c5.chips[0]->accessibleName().toStdString(), rawValue(Reaction::thumbsUp));
    EXPECT_EQ(c5.chips[1]->accessibleName().toStdString(), rawValue(Reaction::love));
    // The reader is shown as "You" and the others by name.
    EXPECT_EQ(c5.chips[0]->toolTip(), "You, Vaz Ortega");
    EXPECT_TRUE(c5.edit && c5.remove);
    // Someone who left: the faded avatar and the note.
    ASSERT_TRUE(c6.goneNote);
    // The avatar is held as a plain widget, so it is cast to reach its look. The "E" comes from
    // ella.fitz in the address, as does the name "Ella Fitz" looked for below.
    EXPECT_EQ(static_cast<PersonAvatar*>(c6.avatar)->look().initial, "E");
    EXPECT_EQ(static_cast<PersonAvatar*>(c6.avatar)->look().ink, Palette::inkTertiary);

    // contains compares whole strings, so each of these has to be a complete piece of text in the
    // view. The last one is the quote in the deleted reply, made of the author's name and the text
    // of c1.
    const QStringList texts = view->shownTexts();
    for (const char* shown : {"Plan.txt", "Couldn't confirm who wrote this", "Couldn't open this", "Comment deleted",
                              "On an earlier version", "(no longer in Design)", "You", "Ella Fitz",
                              "Vaz Ortega: Looks good @team. Thanks @vaz,"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(shown))) << shown;

    // The click runs its handler before it returns, so the recorded file can be checked at once.
    c5.versionLink->click();
    ASSERT_EQ(versionsShown.size(), 1u);
    EXPECT_EQ(versionsShown[0], teamFile());

    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        // The rows that show fit in the thread; the first ones are at the top.
        view->thread()->verticalScrollBar()->setValue(0);
        QApplication::processEvents();
        const QImage image = onCanvas(draw(view.get(), scheme, "comments-thread"), scheme);
        const QRect mark = inside(c2.trustMark, view.get());
        ASSERT_TRUE(image.rect().contains(mark));
        // The warning fill at the capsule's straight edge, beside no text.
        const QColor fill = image.pixelColor(mark.center().x(), mark.top() + 1);
        const QColor beside = image.pixelColor(mark.right() + 6, mark.top() + 1);
        // Red minus blue measures how warm a colour is. Comparing the mark with a point just to
        // its right makes one check serve both schemes: the fill has to be warmer than its
        // surroundings by more than 6 levels, whatever the surface colour is.
        EXPECT_GT(fill.red() - fill.blue(), beside.red() - beside.blue() + 6);
        // Outside the surface the panel is transparent over the canvas.
        const QColor margin = image.pixelColor(4, 4);
        QColor canvas = Palette::canvas.resolve(toAppearance(scheme));
        // The comparison is exact, so neither the surface nor a shadow may tint a pixel this close
        // to the panel's corner.
        EXPECT_EQ(margin.rgb(), QColor(canvas.red(), canvas.green(), canvas.blue()).rgb());
    }
    // The reactions are further down.
    view->thread()->verticalScrollBar()->setValue(view->thread()->verticalScrollBar()->maximum());
    QApplication::processEvents();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = onCanvas(draw(view.get(), scheme, "comments-thread-end"), scheme);
        // The first chip is the thumbs up that includes u-me; the second is the love from u-bee
        // alone. Only the first should carry the tint, so blue minus red has to be clearly higher
        // there.
        const QRect mine = inside(c5.chips[0], view.get()), theirs = inside(c5.chips[1], view.get());
        ASSERT_TRUE(image.rect().contains(mine));
        const QColor tinted = image.pixelColor(mine.center().x(), mine.top() + 2);
        const QColor plain = image.pixelColor(theirs.center().x(), theirs.top() + 2);
        EXPECT_GT(tinted.blue() - tinted.red(), plain.blue() - plain.red() + 6);
    }
}

TEST_F(CommentsPanelTest, WrappedCommentsShowEveryLine) {
    // Long enough to wrap at the panel's width, one with a reaction and a
    // mention (the row's own parts below the text), and one short beside them.
    Comment reacted = comment("c2", "u-cat",
                              "@Vaz can you check the March numbers? Row 14 looks high next to last year's, and the "
                              "travel line is still open.");
    reacted.reactions = {{Reaction::thumbsUp, {"u-bee"}}};
    service->thread = {comment("c1", "u-bee",
                               "First pass of the March budget is in. Travel is still an estimate until the venue "
                               "confirms the deposit, so treat that line as a guess for now."),
                       reacted, comment("c3", "u-me", "Short")};
    auto model = load();
    auto view = viewOf(model.get());
    ASSERT_EQ(view->rows().size(), 3u);
    for (const char* id : {"c1", "c2", "c3"}) {
        SCOPED_TRACE(id);
        CommentRow* row = rowOf(*view, id);
        const auto& parts = row->parts();
        ASSERT_TRUE(parts.text && parts.reply);
        // The height of one line, used to tell wrapped text from a single line whatever font the
        // machine has.
        const int line = QFontMetrics(parts.text->font()).lineSpacing();
        const QRect text = inside(parts.text, row);
        // The text has the height its lines need at the width it was given...
        EXPECT_GE(text.height(), parts.text->heightForWidth(text.width()));
        // The long comments have to be at least two lines high. The short one has to stay under
        // two, which shows that the height comes from the text and not from stretching every row
        // alike.
        if (std::string(id) != "c3") {
            EXPECT_GE(text.height(), 2 * line);
        } else {
            EXPECT_LT(text.height(), 2 * line);
        }
        // ...and nothing of the row covers or cuts it.
        EXPECT_LE(text.bottom(), inside(parts.reply, row).top());
        EXPECT_LE(text.bottom(), row->height());
        // The row as a whole also has to get the height it asks for at its width, or its lower
        // parts would be cut off even with the text intact.
        EXPECT_GE(row->height(), row->heightForWidth(row->width()));
    }
}

TEST_F(CommentsPanelTest, LoadingEmptyRefusalAndErrorStates) {
    makeApp();
    // Not loaded yet: three placeholder rows once the short wait is over.
    CommentsModel::Options unloaded;
    unloaded.thumbnailer = nullptr;
    // Made directly and not through load(), so no request has been started and the view stays in
    // its waiting state. Settling inside viewOf() then carries the clock past the short wait
    // before the placeholders.
    auto waiting = CommentsModel::make(teamFile(), app->host, unloaded);
    auto loadingView = viewOf(waiting.get());
    auto* placeholders = loadingView->findChild<PlaceholderRows*>();
    ASSERT_TRUE(placeholders);
    // isVisibleTo asks whether the widget would show if the view did, so the answer does not
    // depend on the view being on a real screen.
    EXPECT_TRUE(placeholders->isVisibleTo(loadingView.get()));
    EXPECT_TRUE(placeholders->shown());
    EXPECT_FALSE(loadingView->shownTexts().contains("No comments yet. Start one below; type @ to bring someone in."));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(loadingView.get(), scheme, "comments-loading");

    // It loads empty: the placeholders give way to the empty text, which
    // fades in on the spring.
    service->thread.clear();
    bool loaded = false;
    waiting->load([&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }, patience));
    // Only events are processed here, not settle(): the view clock has to stand still, so that the
    // empty text is caught at the start of its fade, before settle() takes it to full opacity.
    QApplication::processEvents();
    auto* emptyText = loadingView->findChild<QWidget*>(QStringLiteral("emptyThread"));
    ASSERT_TRUE(emptyText);
    EXPECT_TRUE(emptyText->isVisibleTo(loadingView.get()));
    EXPECT_FALSE(placeholders->isVisibleTo(loadingView.get()));
    EXPECT_LT(designOpacity(emptyText), 0.5);
    settle();
    EXPECT_EQ(designOpacity(emptyText), 1.0);

    // Loaded and empty.
    service->thread.clear();
    auto empty = load();
    auto emptyView = viewOf(empty.get());
    EXPECT_FALSE(emptyView->findChild<PlaceholderRows*>()->isVisibleTo(emptyView.get()));
    EXPECT_TRUE(emptyView->shownTexts().contains("No comments yet. Start one below; type @ to bring someone in."));
    EXPECT_TRUE(emptyView->field()->isVisibleTo(emptyView.get()));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(emptyView.get(), scheme, "comments-empty");

    // The error line of a refused send, in the warning colour.
    service->writeFailure = Failure::refuse;
    empty->setDraft("Hello");
    bool sent = false;
    empty->send([&] { sent = true; });
    ASSERT_TRUE(runUntil([&] { return sent; }, patience));
    settle();
    ASSERT_TRUE(empty->error());
    auto* errorLine = emptyView->findChild<QWidget*>("errorLine");
    EXPECT_TRUE(errorLine->isVisibleTo(emptyView.get()));
    EXPECT_TRUE(emptyView->shownTexts().contains(QString::fromStdString(*empty->error())));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(emptyView.get(), scheme, "comments-error");

    // A personal drive's file: the refusal, and no thread or composer.
    const DriveFile mine{DriveScope::main, fileA};
    DriveCatalog{{DriveEntry::newFile(fileA, "Taxes.pdf", std::nullopt, {})}}.save(mine.drive);
    auto refused = load(mine);
    auto refusedView = viewOf(refused.get());
    EXPECT_TRUE(refusedView->shownTexts().contains(CommentsModel::personalDriveText));
    EXPECT_FALSE(refusedView->field()->isVisibleTo(refusedView.get()));
    EXPECT_FALSE(refusedView->thread()->isVisibleTo(refusedView.get()));
    // The refusal is a state of its own and not an error, so the error line stays hidden.
    EXPECT_FALSE(refusedView->findChild<QWidget*>("errorLine")->isVisibleTo(refusedView.get()));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(refusedView.get(), scheme, "comments-refusal");
}

TEST_F(CommentsPanelTest, SendingBreathesAtHalfOpacityAndIsSteadyWithReduceMotion) {
    service->thread = {comment("c1", "u-bee", "First")};
    auto model = load();
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduce motion" : "motion");
        // Set before the view is built, so the whole view works under one setting.
        overrideReduceMotion(reduced);
        auto view = viewOf(model.get());
        {
            // The service may be working on another thread, so the flag is changed under its lock.
            // The braces release the lock before the send, which would otherwise find it still
            // held.
            std::lock_guard guard(service->lock);
            service->holdWrites = true;
        }
        model->setDraft(reduced ? "Second" : "Third");
        bool sent = false;
        model->send([&] { sent = true; });
        // The model lists the pending comment as soon as send() is called. The view adds its row
        // only when events are processed, so the two are checked one after the other.
        ASSERT_EQ(model->pending().size(), 1u);
        // The new row comes on screen on the next turn of the loop.
        QApplication::processEvents();
        CommentRow* row = view->rows().back();
        EXPECT_EQ(row->stampText(), QString::fromUtf8("Sending\u2026"));
        EXPECT_FALSE(row->parts().reply);
        EXPECT_FALSE(view->sendButton()->isEnabled());
        // Half way through the first breath out.
        clock().advance(1.4);
        QApplication::processEvents();
        EXPECT_NEAR(designOpacity(row->parts().stamp), reduced ? 1.0 : 0.5, 0.02);
        if (!reduced)
            for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
                // Drawn by hand and not with draw(), which would settle first, move the clock on
                // by six seconds and lose the moment at half opacity.
                setAppearance(view.get(), toAppearance(scheme));
                QApplication::processEvents();
                const QImage image = grabAlone(view.get());
                if (const char* out = std::getenv("TARNU_RENDER_OUT"))
                    onCanvas(image, scheme)
                        .save(QString::fromUtf8(out) + "/comments-sending" +
                              (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
            }
        // Lets the held write finish. The last row is then asked for again and not reused, as the
        // saved comment need not keep the row of the pending one.
        service->release();
        ASSERT_TRUE(runUntil([&] { return sent; }, patience));
        settle();
        EXPECT_NE(view->rows().back()->stampText(), QString::fromUtf8("Sending\u2026"));
        EXPECT_TRUE(view->rows().back()->parts().reply);
        EXPECT_NEAR(designOpacity(view->rows().back()->parts().stamp), 1.0, 0.02);
    }
}

// A comment saved after an edit keeps its row: its stamp cross-fades from
// "Sending…" to the time on the quick ease-out, each way, and only when
// sending changes.
TEST_F(CommentsPanelTest, StampCrossFadesBetweenSendingAndTheTime) {
    const QString sendingText = QString::fromUtf8("Sending\u2026");
    service->thread = {comment("c1", "u-me", "Mine")};
    auto model = load();
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduce motion" : "motion");
        overrideReduceMotion(reduced);
        auto view = viewOf(model.get());
        CommentRow* row = view->rows().front();
        // The stamp text before the edit. It is compared with what fades out, and its first
        // characters with the stamp after saving.
        const QString time = row->stampText();
        ASSERT_NE(time, sendingText);
        // The first look of a row fades nothing.
        EXPECT_TRUE(row->stampFade().leaving.isEmpty());
        {
            std::lock_guard guard(service->lock);
            service->holdWrites = true;
        }
        // Saving an edit goes through the same composer as a new comment: edit() loads the
        // comment, the draft is replaced, send() saves it. The model is shared by both passes, so
        // the two drafts differ and each pass really changes the text.
        model->edit(model->comments().front());
        model->setDraft(reduced ? "Mine, changed" : "Mine, changed again");
        bool saved = false;
        model->send([&] { saved = true; });
        QApplication::processEvents();
        // The row has to be the same object as before. A new one would have no earlier stamp to
        // fade from.
        ASSERT_EQ(view->rows().front(), row);
        ASSERT_EQ(row->stampText(), sendingText);
        // Into sending: the time goes as "Sending…" comes.
        if (reduced) {
            EXPECT_TRUE(row->stampFade().leaving.isEmpty());
        } else {
            EXPECT_EQ(row->stampFade().leaving, time);
            clock().advance(0.05);
            QApplication::processEvents();
            const auto midway = row->stampFade();
            EXPECT_EQ(midway.leaving, time);
            // Past half way already: the curve starts fast.
            EXPECT_GT(midway.shown, 0.5);
            EXPECT_LT(midway.shown, 0.95);
            // With the 0.05 above this makes 0.25 seconds, by which time the fade has to be over
            // and the old text gone.
            clock().advance(0.2);
            QApplication::processEvents();
            EXPECT_TRUE(row->stampFade().leaving.isEmpty());
        }

        service->release();
        ASSERT_TRUE(runUntil([&] { return saved; }, patience));
        QApplication::processEvents();
        ASSERT_EQ(view->rows().front(), row);
        // The time, now marked as edited.
        const QString stamp = row->stampText();
        // Only the first two characters are compared, since the saved stamp also carries the mark
        // for an edited comment.
        EXPECT_TRUE(stamp.startsWith(time.left(2))) << stamp.toStdString();
        EXPECT_NE(stamp, sendingText);
        if (reduced) {
            EXPECT_TRUE(row->stampFade().leaving.isEmpty());
        } else {
            // Out of sending: both texts drawn, the stamp as wide as the
            // wider of them.
            EXPECT_EQ(row->stampFade().leaving, sendingText);
            // No time has passed on the view clock since the save, so the new text is exactly at
            // the start of its fade.
            EXPECT_EQ(row->stampFade().shown, 0);
            clock().advance(0.12);
            QApplication::processEvents();
            const auto midway = row->stampFade();
            EXPECT_EQ(midway.leaving, sendingText);
            EXPECT_GT(midway.shown, 0.5);
            EXPECT_LT(midway.shown, 1.0);
            const QFontMetricsF metrics(row->parts().stamp->font());
            EXPECT_GE(row->parts().stamp->sizeHint().width(), int(metrics.horizontalAdvance(sendingText)));
        }
        settle();
        EXPECT_TRUE(row->stampFade().leaving.isEmpty());
        EXPECT_EQ(row->stampFade().shown, 1);
        // Once the fade is over the stamp gives up the extra room and is exactly as wide as its
        // own text, rounded up to a whole pixel.
        EXPECT_EQ(row->parts().stamp->sizeHint().width(),
                  int(std::ceil(QFontMetricsF(row->parts().stamp->font()).horizontalAdvance(stamp))));
        // A reaction rebuilds the row and fades nothing.
        bool reacted = false;
        // A copy: the answer replaces the model's comment while the call runs.
        model->react(Reaction::done, Comment(model->comments().front()), [&] { reacted = true; });
        ASSERT_TRUE(runUntil([&] { return reacted; }, patience));
        QApplication::processEvents();
        EXPECT_TRUE(row->stampFade().leaving.isEmpty());
    }
}

// A comment that arrives between others, or leaves, moves the rows after it
// to their new places on the thread's spring while it fades in or out; with
// reduce motion everything is in place at once.
TEST_F(CommentsPanelTest, RowsThatStayMoveToTheirNewPlaces) {
    Comment first = comment("c1", "u-bee", "First");
    Comment middle = comment("c2", "u-cat", "One that arrives in between, long enough to wrap onto a second line");
    // The times are a minute apart, so the middle comment belongs between the others. With equal
    // times its place would not be settled by time.
    middle.created = start + std::chrono::minutes(1);
    Comment last = comment("c3", "u-bee", "Last");
    last.created = start + std::chrono::minutes(2);
    service->thread = {first, last};
    auto model = load();
    // Swaps the service's thread under its lock, releases the lock, loads again and lets the view
    // lay itself out. The clock is not advanced, so the caller sees the rows at the very first
    // moment of their move.
    auto reload = [&](std::vector<Comment> thread) {
        {
            std::lock_guard guard(service->lock);
            service->thread = std::move(thread);
        }
        bool done = false;
        model->load([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }, patience));
        // The new layout, with no time gone on the view clock.
        QApplication::processEvents();
    };
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduce motion" : "motion");
        overrideReduceMotion(reduced);
        auto view = viewOf(model.get());
        CommentRow* lastRow = rowOf(*view, "c3");
        ASSERT_TRUE(lastRow);
        // Where the last row sits with two comments. Each pass ends with the same two, so the
        // second one starts from the same layout.
        const int before = lastRow->y();

        reload({first, middle, last});
        CommentRow* middleRow = rowOf(*view, "c2");
        ASSERT_TRUE(middleRow);
        ASSERT_EQ(rowOf(*view, "c3"), lastRow);
        // The new row appears where it belongs; the one after it has further to go.
        const int after = middleRow->y() + middleRow->height() + 16;
        ASSERT_GT(after, before + 16);
        if (reduced) {
            EXPECT_EQ(lastRow->y(), after);
            EXPECT_EQ(designOpacity(middleRow), 1.0);
        } else {
            // At this first moment the row is still drawn at its old place and the new row is
            // wholly clear, although the layout already has three rows.
            EXPECT_EQ(lastRow->y(), before);
            EXPECT_EQ(designOpacity(middleRow), 0.0);
            clock().advance(0.06);
            QApplication::processEvents();
            // The spring of 0.25 s is 44 % of the way there by now (the
            // quick ease-out would be past 70 %).
            const double moved = double(lastRow->y() - before) / (after - before);
            EXPECT_GT(moved, 0.3);
            EXPECT_LT(moved, 0.6);
            EXPECT_GT(designOpacity(middleRow), 0.05);
            EXPECT_LT(designOpacity(middleRow), 0.95);
        }
        settle();
        EXPECT_EQ(lastRow->y(), after);
        EXPECT_EQ(designOpacity(middleRow), 1.0);

        // Taken out again: the last row comes back up as the other fades where it was.
        QPointer<CommentRow> leaving(middleRow);
        reload({first, last});
        // A leaving row is out of rows() at once, even while it is still on screen and fading.
        EXPECT_EQ(view->rows().size(), 2u);
        if (reduced) {
            EXPECT_EQ(lastRow->y(), before);
            EXPECT_TRUE(!leaving || !leaving->isVisible());
        } else {
            ASSERT_TRUE(leaving && leaving->isVisible());
            EXPECT_EQ(lastRow->y(), after);
            clock().advance(0.06);
            QApplication::processEvents();
            EXPECT_GT(lastRow->y(), before);
            EXPECT_LT(lastRow->y(), after);
            ASSERT_TRUE(leaving);
            EXPECT_GT(designOpacity(leaving), 0.05);
            EXPECT_LT(designOpacity(leaving), 0.95);
        }
        settle();
        EXPECT_EQ(lastRow->y(), before);
        EXPECT_TRUE(!leaving || !leaving->isVisible());
        // Processing events from a test body need not carry out deferred deletes, so they are sent
        // explicitly before the row is expected to be gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(leaving);
        // The row that stayed still takes its clicks.
        ASSERT_TRUE(lastRow->parts().reply);
        lastRow->parts().reply->click();
        EXPECT_EQ(model->replyingTo()->id, "c3");
        // Clears the reply, so that the next pass does not start with a banner from this one.
        model->cancelCompose();
    }
}

TEST_F(CommentsPanelTest, BannersMentionListAndTheSendButton) {
    service->thread = {comment("c1", "u-bee", "First"), comment("c2", "u-me", "Mine")};
    auto model = load();
    auto view = viewOf(model.get());
    auto* banner = view->findChild<QWidget*>("banner");
    EXPECT_FALSE(banner->isVisibleTo(view.get()));
    EXPECT_FALSE(view->mentionList()->isVisibleTo(view.get()));
    // Blank drafts, spaces and line breaks alike, keep Send off.
    for (const char* draft : {"", "   ", " \n\n \t"}) {
        model->setDraft(draft);
        EXPECT_FALSE(view->sendButton()->isEnabled()) << draft;
    }
    model->setDraft("ok");
    EXPECT_TRUE(view->sendButton()->isEnabled());

    // The click sets the reply on the model, and the banner follows after events and its
    // animation, so the view is settled before it is read.
    rowOf(*view, "c1")->parts().reply->click();
    settle();
    EXPECT_TRUE(banner->isVisibleTo(view.get()));
    EXPECT_TRUE(view->shownTexts().contains("Replying to Vaz Ortega: First"));
    EXPECT_EQ(view->sendButton()->accessibleName(), "Send");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(view.get(), scheme, "comments-reply");

    // Starting an edit takes over from the reply: the banner text and the button's name change,
    // and the draft "ok" gives way to the comment's own text.
    rowOf(*view, "c2")->parts().edit->click();
    settle();
    EXPECT_EQ(model->draft(), "Mine");
    EXPECT_TRUE(view->shownTexts().contains("Editing your comment"));
    EXPECT_EQ(view->sendButton()->accessibleName(), "Save");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(view.get(), scheme, "comments-edit");
    view->findChild<QAbstractButton*>("cancelCompose")->click();
    settle();
    EXPECT_FALSE(banner->isVisibleTo(view.get()));

    // The mention list above the composer.
    model->setDraft("Ask @");
    settle();
    ASSERT_TRUE(view->mentionList()->isVisibleTo(view.get()));
    EXPECT_LT(inside(view->mentionList(), view.get()).bottom(), inside(view->field(), view.get()).top());
    // Four members less the reader: nobody is offered their own name.
    EXPECT_EQ(view->mentionList()->rows().size(), 3u);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(view.get(), scheme, "comments-mentions");
}

TEST_F(CommentsPanelTest, KeysThroughTheRealField) {
    auto& ctl = control();
    ctl.open(teamFile());
    ASSERT_TRUE(ctl.model());
    waitLoaded(ctl.model());
    // The controller owns the model, and the panel's view owns the field. Both are dropped when
    // the panel closes, so after the last Escape the test asks only the controller.
    CommentsModel* model = ctl.model();
    CommentField* field = ctl.view()->field();

    // Up and Down without suggestions move the caret; Shift-Return makes
    // the line break; Alt-Return goes to the field and sends nothing.
    type(field, "a");
    press(field, Qt::Key_Return, Qt::ShiftModifier, "\r");
    type(field, "b");
    EXPECT_EQ(model->draft(), "a\nb");
    press(field, Qt::Key_Return, Qt::AltModifier, "\r");
    // The draft is "a", a line break and "b", so the end is position 3 and the second line starts
    // at 2. Up therefore has to land below 2, and Down at 2 or above.
    EXPECT_EQ(field->textCursor().position(), 3);
    press(field, Qt::Key_Up);
    EXPECT_LT(field->textCursor().position(), 2);
    press(field, Qt::Key_Down);
    EXPECT_GE(field->textCursor().position(), 2);
    // Tab with no list neither completes nor types.
    press(field, Qt::Key_Tab, {}, "\t");
    EXPECT_EQ(model->draft().find('\t'), std::string::npos);
    EXPECT_FALSE(service->called("post"));

    // With suggestions Up and Down move the highlight, wrapping.
    model->setDraft("Hey ");
    // Replacing the draft from the model need not leave the caret at the end, and the @ has to be
    // typed after "Hey " for the names to follow it.
    field->moveCursor(QTextCursor::End);
    type(field, "@");
    ASSERT_EQ(model->suggestions().size(), 3u);
    // With three names the highlight starts at 0. Down gives 1, one Up returns to 0, the next Up
    // wraps to 2, and Down from there wraps to 0 again.
    press(field, Qt::Key_Down);
    EXPECT_EQ(model->highlighted(), 1);
    press(field, Qt::Key_Up);
    press(field, Qt::Key_Up);
    EXPECT_EQ(model->highlighted(), 2);
    press(field, Qt::Key_Down);
    EXPECT_EQ(model->highlighted(), 0);
    // Tab completes the highlighted person (Cat Lee, by name).
    press(field, Qt::Key_Tab, {}, "\t");
    // The name goes in as the lower-case first name with a space after it. The space ends the
    // mention, so the list closes and typing can go on.
    EXPECT_EQ(model->draft(), "Hey @cat ");
    EXPECT_TRUE(model->suggestions().empty());
    // Return with a list completes too, and sends nothing.
    type(field, "@d");
    press(field, Qt::Key_Return, {}, "\r");
    EXPECT_EQ(model->draft(), "Hey @cat @dan ");
    EXPECT_FALSE(service->called("post"));
    // Plain Return sends.
    press(field, Qt::Key_Return, {}, "\r");
    // Waits for both conditions, since the call is recorded before its answer has come back to the
    // model.
    ASSERT_TRUE(runUntil([&] { return service->called("post") && !model->sending(); }, patience));
    EXPECT_EQ(model->comments().size(), 1u);

    // Escape hides the list first; Control-Escape never closes; Escape closes.
    type(field, "@");
    ASSERT_FALSE(model->suggestions().empty());
    press(field, Qt::Key_Escape);
    EXPECT_TRUE(model->suggestions().empty());
    // Escape hides the list by putting a space after the @, so nothing typed is lost and the panel
    // stays open.
    EXPECT_EQ(model->draft(), "@ ");
    ASSERT_TRUE(ctl.panel());
    press(field, Qt::Key_Escape, Qt::ControlModifier);
    ASSERT_TRUE(ctl.panel());
    // Caps Lock and the keypad do not matter.
    press(field, Qt::Key_Escape, Qt::KeypadModifier);
    EXPECT_FALSE(ctl.panel());
    EXPECT_FALSE(ctl.model());
}

TEST_F(CommentsPanelTest, ThreadScrollsToItsEndOnANewCommentOnly) {
    // The numbers are padded to two digits, so the ids sort in the order they were made: c00 to
    // c13. The odd ones are the reader's own.
    for (int i = 0; i < 14; ++i)
        service->thread.push_back(comment(fmt::format("c{:02}", i), i % 2 ? "u-me" : "u-bee",
                                          "A comment long enough to take a couple of lines in the thread"));
    auto model = load();
    auto view = viewOf(model.get());
    QScrollBar* bar = view->thread()->verticalScrollBar();
    // The thread has to be taller than its viewport, or the scroll checks below would pass without
    // showing anything.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    bar->setValue(0);
    // An edit and a reaction leave the thread where it is.
    const Comment mine = model->comments()[1];
    model->edit(mine);
    model->setDraft("A changed comment that now runs over quite a few more lines than it did before, to grow");
    bool done = false;
    model->send([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, patience));
    done = false;
    const Comment first = model->comments()[0];
    model->react(Reaction::love, first, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, patience));
    settle();
    EXPECT_EQ(bar->value(), 0);

    // A new comment scrolls to the last row.
    model->setDraft("The newest");
    done = false;
    model->send([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }, patience));
    settle();
    EXPECT_EQ(model->comments().size(), 15u);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Being at the end of the bar is not enough: the last row itself has to lie inside the visible
    // part of the thread.
    const QRect last = inside(view->rows().back(), view->thread()->viewport());
    EXPECT_LE(last.bottom(), view->thread()->viewport()->height());
}

// Without a compositor the clear corners would show black: the panel fills
// its own surface instead.
TEST_F(CommentsPanelTest, ThePanelIsOpaqueWhereNoCompositorRuns) {
    auto& ctl = control();
    for (bool translucent : {true, false}) {
        SCOPED_TRACE(translucent);
        overrideTranslucentWindows(translucent);
        // Each pass opens a different file. Opening the same one again would keep the panel
        // already there, built under the other setting.
        ctl.open(translucent ? teamFile() : teamFile(fileB));
        ASSERT_TRUE(ctl.panel());
        waitLoaded(ctl.model());
        settle();
        // Clear corners where translucent, the filled surface elsewhere.
        EXPECT_EQ(cornerAlpha(ctl.panel()) == 255, !translucent);
    }
    // Gives the choice back to the usual check for a compositor, so the override does not outlast
    // this test.
    overrideTranslucentWindows(std::nullopt);
}

TEST_F(CommentsPanelTest, TwoOpensOfOneFileGiveOnePanelAndOneLoad) {
    CommentsController lonely;
    // Without a host the controller has nothing to load from, so opening a file does nothing at
    // all.
    lonely.open(teamFile());
    EXPECT_FALSE(lonely.panel());  // no root model yet

    auto& ctl = control();
    ctl.open(teamFile());
    CommentsWindow* panel = ctl.panel();
    CommentsModel* model = ctl.model();
    ASSERT_TRUE(panel && model);
    waitLoaded(model);
    ctl.open(teamFile());
    EXPECT_EQ(ctl.panel(), panel);
    EXPECT_EQ(ctl.model(), model);
    // Settles first, so that a second load wrongly started by the second open has a chance to show
    // up in the count.
    settle();
    EXPECT_EQ(loads(), 1u);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), CommentsView::panelSize);
    // No window list: the corner of the usable area.
    const QRect v = FileManagerPlacement::visibleArea();
    // The same corner as in the placement cases: against the right edge of the usable area for the
    // panel's 460 points, and 30 below its top.
    EXPECT_EQ(panel->pos(), QPoint(v.x() + v.width() - 460, v.y() + 30));

    // Another file replaces both, loading again.
    QPointer<CommentsWindow> old(panel);
    ctl.open(teamFile(fileB));
    ASSERT_TRUE(ctl.panel());
    EXPECT_NE(ctl.panel(), old.data());
    EXPECT_TRUE(!old || !old->isVisible());
    ASSERT_TRUE(runUntil([&] { return loads() == 2; }, patience));

    // Closing while a load runs drops the panel and model; the load ends on
    // the dropped model.
    ctl.close();
    // Opened and closed without a wait between, so the load is still under way when its panel and
    // model go. The third fetch has to be recorded all the same, and its answer has to arrive
    // without harm.
    ctl.open(teamFile());
    ctl.close();
    EXPECT_FALSE(ctl.panel());
    ASSERT_TRUE(runUntil([&] { return loads() == 3; }, patience));
    settle();
}

TEST_F(CommentsPanelTest, OthersTextStaysPlainInTooltipsAndTheDeleteDialog) {
    // The second member is u-bee. The names are changed before load(), as the app copies them when
    // it is made.
    members[1].name = "<b>Bo</b>";
    team.name = "<i>Design</i>";
    Comment mine = comment("c1", "u-me", "Mine");
    mine.reactions = {{Reaction::done, {"u-me", "u-bee"}}};
    service->thread = {mine};
    auto model = load();
    auto view = viewOf(model.get());
    CommentRow* row = view->rows().front();
    ASSERT_EQ(row->parts().chips.size(), 1u);
    // Qt shows a tooltip as rich text when it looks like markup, so the name has to be escaped to
    // appear as typed. The dialog below is set to plain text instead, and there the team's name is
    // left as it is.
    EXPECT_EQ(row->parts().chips[0]->toolTip(), "You, &lt;b&gt;Bo&lt;/b&gt;");

    // The dialog opens without blocking the click, so the test can go on to read it and press its
    // button.
    row->parts().remove->click();
    ASSERT_TRUE(row->confirmingDelete());
    QMessageBox* dialog = row->deleteDialog();
    EXPECT_EQ(dialog->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog->text(),
              QString::fromUtf8("Everyone on <i>Design</i> sees \u201CComment deleted\u201D in its place."));
    EXPECT_EQ(dialog->windowTitle(), "Delete this comment?");
    QAbstractButton* remove = nullptr;
    // The button is found by its role and not its label, so the wording can change without
    // breaking the test.
    for (auto* button : dialog->buttons())
        if (dialog->buttonRole(button) == QMessageBox::DestructiveRole) remove = button;
    ASSERT_TRUE(remove);
    remove->click();
    ASSERT_TRUE(runUntil([&] { return service->called("delete"); }, patience));
    ASSERT_TRUE(runUntil([&] { return !row->confirmingDelete(); }, patience));
}

TEST_F(CommentsPanelTest, ReactMenuOffersTheFourReactionsInOrderAndTogglesMine) {
    service->thread = {comment("c1", "u-bee", "First")};
    auto model = load();
    auto view = viewOf(model.get());
    CommentRow* row = view->rows().front();
    ASSERT_TRUE(row->parts().react);
    EXPECT_EQ(row->parts().react->toolTip(), "React");
    // The menu is a child of the button and is found by type, which works without popping it up.
    auto* menu = row->parts().react->findChild<QMenu*>();
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction* action : menu->actions()) items << action->text();
    EXPECT_EQ(items, (QStringList{QString::fromStdString(std::string(rawValue(Reaction::thumbsUp))),
                                  QString::fromStdString(std::string(rawValue(Reaction::done))),
                                  QString::fromStdString(std::string(rawValue(Reaction::looking))),
                                  QString::fromStdString(std::string(rawValue(Reaction::love)))}));
    // The fourth entry is love, by the order checked just above.
    menu->actions()[3]->trigger();
    ASSERT_TRUE(runUntil([&] { return service->called("react:true") && !model->comments().front().reactions.empty(); },
                         patience));
    settle();
    // The reaction may have rebuilt the row, so the row and its parts are fetched again and not
    // reused.
    row = view->rows().front();
    ASSERT_EQ(row->parts().chips.size(), 1u);
    EXPECT_EQ(row->parts().chips[0]->accessibleName().toStdString(), rawValue(Reaction::love));
    // Choosing it again takes it back.
    row->parts().react->findChild<QMenu*>()->actions()[3]->trigger();
    ASSERT_TRUE(runUntil([&] { return service->called("react:false"); }, patience));
}

TEST_F(CommentsPanelTest, RenderHarnessDrawsTheFlatSurface) {
    // The argument has to match as a whole: the same text with "-x" on the end still gives the
    // glass surface.
    EXPECT_EQ(CommentsView::surfaceFor({"tarnu", "--render-collab"}), CommentsView::Surface::flat);
    EXPECT_EQ(CommentsView::surfaceFor({"tarnu", "--render-collab-x"}), CommentsView::Surface::glass);
    service->thread = {comment("c1", "u-bee", "First")};
    auto model = load();
    // Both views stand on one model, so they show the same thread and differ only in the surface
    // behind it.
    auto flat = viewOf(model.get(), CommentsView::Surface::flat);
    auto glass = viewOf(model.get(), CommentsView::Surface::glass);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage flatImage = draw(flat.get(), scheme, "comments-flat");
        setAppearance(glass.get(), toAppearance(scheme));
        const QImage glassImage = grabAlone(glass.get());
        // Inside the surface, away from text: opaque on the flat surface, the
        // tint over the translucent canvas on glass.
        const QPoint inner(CommentsView::margin + 200, CommentsView::margin + 590);
        EXPECT_EQ(flatImage.pixelColor(inner).alpha(), 255);
        EXPECT_LT(glassImage.pixelColor(inner).alpha(), 255);
        // The flat edge: the border a hair inside the surface's left edge
        // differs from the fill further in.
        const QColor edge = flatImage.pixelColor(CommentsView::margin, CommentsView::margin + 300);
        const QColor fill = flatImage.pixelColor(CommentsView::margin + 4, CommentsView::margin + 300);
        EXPECT_NE(edge, fill);
    }
}

}  // namespace
}  // namespace tarnu::test
