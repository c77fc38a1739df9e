// The comments panel installed in the application: the collaboration engine
// the root model makes hands the panel its host, and a team file's comments
// opened as a person opens them (the file manager's request file, the tray's
// item) come up in one panel beside the file manager's front window, where a
// reply is sent with Return and Escape closes, drawn off screen and, typed
// into through a private X server, on a display. Over the stand-in services
// of the thread model's own tests.

#include <xcb/xcb.h>

#include <QApplication>
#include <cstring>

#include "Tarnu/Account/PersonPhoto.h"
#include "Tarnu/Account/PhotoStore.h"
#include "Tarnu/Collaboration/CommentsModel.h"
#include "Tarnu/Collaboration/Screens/CommentRow.h"
#include "Tarnu/Collaboration/Screens/CommentsController.h"
#include "Tarnu/Collaboration/Screens/CommentsView.h"
#include "Tarnu/Collaboration/Screens/FileManagerWindows.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Versions/VersionsController.h"
#include "TarnuAppWidgets/AppWidgetsTest.h"
#include "TarnuCollaboration/CommentThreadFakes.h"
#include "TarnuDesign/DesignTest.h"
#include "support/ChildProcess.h"
#include "support/IdleMounter.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "support/XvfbDisplay.h"

#ifndef TARNU_TEST_COMMENTS
#define TARNU_TEST_COMMENTS ""
#endif

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

const UUID fileA = *UUID::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
const UUID fileB = *UUID::parse("BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB");
const UUID version1 = *UUID::parse("44444444-4444-4444-8444-444444444444");
const UUID version2 = *UUID::parse("55555555-5555-4555-8555-555555555555");
const Date start = Date(std::chrono::seconds(1'736'942'400));
constexpr auto patience = std::chrono::seconds(60);
// The team drive as this computer mounts it.
const UUID teamDrive = TeamRules::driveScopeID("t1", DriveInfo::mainId);

TeamMember person(std::string id, std::string email, std::string name) {
    TeamMember m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.name = std::move(name);
    return m;
}

// The versions panel opens only with an upload engine behind it.
class NoVersionUploads final : public VersionsUploader {
  public:
    bool hasLiveSync(const DriveScope&) override { return false; }
    void changeRequests(const DriveScope&, const std::function<void(SyncRequests&)>&) override {}
    std::optional<DriveKeys> keys(const UUID&) override { return std::nullopt; }
    void setDriveDirty(const DriveScope&) override {}
    void tick() override {}
};

// A window list as a window manager keeps it, recorded.
class RecordedWindows final : public WindowList {
  public:
    explicit RecordedWindows(std::vector<ListedWindow> windows) : windows_(std::move(windows)) {}
    std::optional<std::vector<ListedWindow>> frontToBack() override { return windows_; }

  private:
    std::vector<ListedWindow> windows_;
};

class AppCommentsTest : public DesignTest {
  protected:
    AppCommentsTest()
        : container("TARNU_CONTAINER", (folder.path() / "container").string()), mounter(folder.path() / "source") {
        for (const char* made : {"container", "source"}) fs::create_directories(folder.path() / made);
        team.id = "t1";
        team.name = "Design";
        team.role = TeamWorkspace::Role::member;
        people->teams = {team};
        people->people["t1"] = {person("u-me", "me@example.com", "Mia Park"),
                                person("u-bee", "bee@example.com", "Vaz Ortega")};
        mountTeamDrive(mounter, teamDrive, "t1", DriveInfo::mainId, folder.path() / "Design");
        // Plan.txt's current version is version2.
        DriveEntry entry = DriveEntry::newFile(fileA, "Plan.txt", std::nullopt, {});
        entry.state = DriveEntry::State::uploaded;
        entry.contentId = version2;
        DriveCatalog{{entry}}.save(DriveScope{teamDrive});
    }

    void startApp(std::shared_ptr<WindowList> windows) {
        app = std::make_unique<CommentsApp>(folder.path(), folder.path() / "container", mounter, people,
                                            TeamsModel::Me{"u-me", "me@example.com"});
        app->start(std::move(windows), CollabService::of(service), [] { return start; });
    }
    void requestComments(const UUID& file) { app->requestComments({DriveScope{teamDrive}, file}); }
    CommentsModel* loadedModel() {
        CommentsModel* model = CommentsApp::loadedModel();
        for (int i = 0; i < 3; ++i) {
            clock().advance(2);
            QApplication::processEvents();
        }
        return model;
    }
    std::size_t loads() {
        std::size_t count = 0;
        for (const auto& call : service->calls()) count += call.rfind("comments:", 0) == 0;
        return count;
    }
    static Comment byBee(std::string id, std::string text) {
        Comment c;
        c.id = std::move(id);
        c.driveId = DriveInfo::mainId;
        c.itemId = fileA;
        c.author = "u-bee";
        c.created = start;
        c.text = std::move(text);
        c.trust = Trust::verified;
        return c;
    }

    TemporaryFolder folder;
    ScopedEnvironment container;
    IdleMounter mounter;
    TeamWorkspace team;
    std::shared_ptr<PeopleService> people = std::make_shared<PeopleService>();
    std::shared_ptr<ThreadService> service = std::make_shared<ThreadService>();
    std::unique_ptr<CommentsApp> app;
};

TEST_F(AppCommentsTest, RequestFileOpensOnePanelBesideTheFileManagerAndAReplyGoesOutWithReturn) {
    service->thread = {byBee("c1", "Can you check the totals?")};
    // Nautilus behind a terminal, with 430 points of room on its right.
    const QRect v = FileManagerPlacement::visibleArea();
    const QRect files(v.x(), v.y() + 40, v.width() - 430, 300);
    startApp(std::make_shared<RecordedWindows>(
        std::vector<ListedWindow>{{"xterm", "XTerm", true, QRect(v.x(), v.y(), 300, 200)},
                                  {"org.gnome.Nautilus", "org.gnome.Nautilus", true, files}}));

    requestComments(fileA);
    ASSERT_TRUE(fs::is_empty(*requestsFolder()));
    CommentsWindow* panel = CommentsController::shared().panel();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->size(), CommentsView::panelSize);
    // The surface, 30 points inside the panel, touches the window's right edge.
    EXPECT_EQ(panel->pos().x() + CommentsView::margin, files.x() + files.width());
    EXPECT_EQ(panel->pos(), FileManagerPlacement::panelOrigin(CommentsView::panelSize, files, v));
    CommentsModel* model = loadedModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->file(), (DriveFile{DriveScope{teamDrive}, fileA}));
    EXPECT_EQ(model->name(), "Plan.txt");
    ASSERT_EQ(model->ws(), team);
    EXPECT_FALSE(model->refusal());

    // A second request and the tray's item for the same file: the same
    // panel, loaded once.
    requestComments(fileA);
    app->collab->model()->onOpenComments(DriveFile{DriveScope{teamDrive}, fileA});
    EXPECT_EQ(CommentsController::shared().panel(), panel);
    EXPECT_EQ(CommentsController::shared().model(), model);
    EXPECT_EQ(loads(), 1u);

    // Reply to Vaz, typed into the real field; Return sends.
    CommentsView* view = CommentsController::shared().view();
    ASSERT_EQ(view->rows().size(), 1u);
    view->rows().front()->parts().reply->click();
    ASSERT_TRUE(model->replyingTo());
    QWidget* field = view->field();
    type(field, "Done");
    press(field, Qt::Key_Return, {}, "\r");
    ASSERT_TRUE(runUntil([&] { return service->called("post:reply") && !model->sending(); }, patience));
    QApplication::processEvents();
    ASSERT_EQ(model->comments().size(), 2u);
    EXPECT_EQ(model->comments().back().text, "Done");
    EXPECT_EQ(model->comments().back().replyTo, "c1");
    ASSERT_EQ(view->rows().size(), 2u);
    EXPECT_EQ(view->rows().back()->parts().text->text(), "Done");
    EXPECT_EQ(model->draft(), "");

    // Escape closes; the next request opens a fresh panel and loads again.
    press(field, Qt::Key_Escape);
    EXPECT_FALSE(CommentsController::shared().panel());
    requestComments(fileA);
    ASSERT_TRUE(CommentsController::shared().panel());
    ASSERT_TRUE(runUntil([&] { return loads() == 2; }, patience));
}

TEST_F(AppCommentsTest, PanelShowsMembersPhotosAndOpensTheVersionsPanel) {
    Comment earlier = byBee("c1", "On the old draft");
    earlier.version = version1;
    service->thread = {earlier};
    people->people["t1"][1].photo = "p1";
    // Vaz's photo is in the process's store: a plain red square.
    QImage red(64, 64, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    const auto keptImages = PhotoStore::shared().images();
    PhotoStore::shared().setImages({{PhotoStore::key("u-bee", "p1"), red}});
    auto uploader = std::make_shared<NoVersionUploads>();
    VersionsController::shared().setUploader(uploader);
    startApp(nullptr);

    requestComments(fileA);
    CommentsModel* model = loadedModel();
    ASSERT_TRUE(model);
    CommentsView* view = CommentsController::shared().view();
    ASSERT_EQ(view->rows().size(), 1u);
    CommentRow* row = view->rows().front();
    auto* avatar = static_cast<PersonPhoto*>(row->parts().avatar);
    const QImage drawn = grabAlone(avatar);
    EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), QColor(Qt::red));

    // "On an earlier version" opens the file's versions panel.
    ASSERT_TRUE(row->parts().versionLink);
    row->parts().versionLink->click();
    QApplication::processEvents();
    ASSERT_TRUE(VersionsController::shared().model());
    EXPECT_EQ(VersionsController::shared().model()->file(), model->file());
    VersionsController::shared().close();
    VersionsController::shared().setUploader({});
    PhotoStore::shared().setImages(keptImages);
}

TEST_F(AppCommentsTest, AnotherFileReplacesThePanelAndTheEngineTakesItAlongWhenItGoes) {
    startApp(nullptr);
    requestComments(fileA);
    QPointer<CommentsWindow> first = CommentsController::shared().panel();
    ASSERT_TRUE(first);
    requestComments(fileB);
    ASSERT_TRUE(CommentsController::shared().panel());
    EXPECT_NE(CommentsController::shared().panel(), first.data());
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_EQ(CommentsController::shared().model()->file().fileId, fileB);
    ASSERT_TRUE(loadedModel());
    // No window list: the corner of the usable area.
    const QRect v = FileManagerPlacement::visibleArea();
    EXPECT_EQ(CommentsController::shared().panel()->pos(), QPoint(v.x() + v.width() - 460, v.y() + 30));

    // The engine goes with the root model: its panel closes and no request
    // opens another.
    app->collab.reset();
    EXPECT_FALSE(CommentsController::shared().panel());
    EXPECT_FALSE(CommentsController::shared().host());
    requestComments(fileA);
    EXPECT_FALSE(CommentsController::shared().panel());
    EXPECT_EQ(loads(), 2u);
}

// A window of the test's own on a private X server, carrying Nautilus's
// WM_CLASS and listed as a window manager lists it: the request's panel
// touches its right edge.
TEST_F(AppCommentsTest, RequestPanelBesideARealFileManagerWindowUnderXvfb) {
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << x.output();
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(x.display().c_str(), &screenNumber);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Placed with room on its right in the usable area the panel is placed in.
    const QRect v = FileManagerPlacement::visibleArea();
    const QRect at(v.x(), v.y() + 20, v.width() - 430, 260);
    const xcb_window_t files = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, files, screen->root, std::int16_t(at.x()), std::int16_t(at.y()),
                      std::uint16_t(at.width()), std::uint16_t(at.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    using namespace std::string_view_literals;
    const auto wmClass = "org.gnome.Nautilus\0org.gnome.Nautilus\0"sv;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, files, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        std::uint32_t(wmClass.size()), wmClass.data());
    xcb_map_window(c, files);
    const char* name = "_NET_CLIENT_LIST_STACKING";
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    ASSERT_TRUE(reply);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, reply->atom, XCB_ATOM_WINDOW, 32, 1, &files);
    std::free(reply);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    startApp(std::make_shared<XcbWindowList>(x.display()));
    requestComments(fileA);
    CommentsWindow* panel = CommentsController::shared().panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->pos().x() + CommentsView::margin, at.x() + at.width());
    EXPECT_EQ(panel->pos(), FileManagerPlacement::panelOrigin(CommentsView::panelSize, at, v));
    ASSERT_TRUE(loadedModel());
    CommentsController::shared().close();
    xcb_disconnect(c);
}

// The panel drawn on a private X server by a program of the test's own (the
// application's engines over the same stand-ins), typed into through the
// server with xdotool: Return sends, Control-Escape leaves the panel open,
// Escape closes it.
TEST(AppCommentsOnDisplay, KeysTypedThroughTheXServer) {
    XvfbDisplay x;
    ASSERT_FALSE(x.display().empty()) << x.output();
    TemporaryFolder folder;
    fs::create_directories(folder.path() / "runtime");
    fs::permissions(folder.path() / "runtime", fs::perms::owner_all);
    Child panel(TARNU_TEST_COMMENTS, {},
                {{"TARNU_CONTAINER", (folder.path() / "container").string()},
                 {"HOME", folder.path().string()},
                 {"XDG_RUNTIME_DIR", (folder.path() / "runtime").string()},
                 {"XDG_CACHE_HOME", (folder.path() / "cache").string()},
                 {"QT_QPA_PLATFORM", "xcb"},
                 {"DISPLAY", x.display()},
                 {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_TRUE(panel.waitFor("shown\n", std::chrono::seconds(120))) << panel.output();
    auto xdotool = [&](std::vector<std::string> arguments) {
        Child run("/usr/bin/xdotool", arguments, {{"DISPLAY", x.display()}});
        return run.exitStatus(patience);
    };
    // With no window manager to hand it over, the panel is given the focus.
    ASSERT_EQ(xdotool({"search", "--sync", "--name", "^Comments$", "windowfocus", "--sync"}), 0) << panel.output();
    ASSERT_EQ(xdotool({"type", "--delay", "30", "Done"}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(panel.waitFor("sent=Done\n", patience)) << panel.output();
    // Keys come in order: a comment sent after Control-Escape shows the
    // panel stayed.
    ASSERT_EQ(xdotool({"key", "ctrl+Escape"}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "30", "Again"}), 0);
    ASSERT_EQ(xdotool({"key", "Return"}), 0);
    ASSERT_TRUE(panel.waitFor("sent=Again\n", patience)) << panel.output();
    EXPECT_EQ(panel.output().find("closed"), std::string::npos);
    ASSERT_EQ(xdotool({"key", "Escape"}), 0);
    ASSERT_TRUE(panel.waitFor("closed\n", patience)) << panel.output();
    EXPECT_EQ(panel.exitStatus(patience), 0) << panel.output();
}

}  // namespace
}  // namespace tarnu::test
