// The notifications, team-or-activity and activity panes over the demo team
// and collaboration services, drawn off screen in light and dark.

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "Tarnu/Collaboration/Screens/ActivityPane.h"
#include "Tarnu/Collaboration/Screens/NotificationsPane.h"
#include "Tarnu/Collaboration/Screens/TeamOrActivityPane.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Design/DesignMenu.h"
#include "Tarnu/Design/ScrollBar.h"
#include "Tarnu/Design/SegmentedPicker.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Teams/Clipboard.h"
#include "Tarnu/Teams/Screens/TeamPane.h"
#include "Tarnu/Teams/Screens/TeamScreensHost.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuDesign/DesignTest.h"
#include "support/IdleMounter.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using Kind = ActivityEvent::Kind;
using Line = CollabRules::ActivityLine;
using namespace std::chrono_literals;

// A fixed zone and locale keep the day headings the same on machines with other settings; en_GB is
// what puts the day before the month in "9 Jan".
const CollabRules::Calendar utc{"UTC", "en_GB"};
// 2025-01-15 02:30 UTC, a Wednesday: the demo's feed falls on three days.
const Date demoNow = Date(std::chrono::seconds(1'736'908'200));
const PreviewTeamService::Me me{"u-me", "me@example.com"};

// A grabbed widget can have transparent pixels. Painting it over the canvas colour, with that
// colour's alpha forced to 255, gives opaque pixels that can be compared with expected blends.
QImage onCanvas(const QImage& image, ColorScheme scheme) {
    QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
    QColor canvas = Palette::canvas.resolve(toAppearance(scheme));
    canvas.setAlpha(255);
    shown.fill(canvas);
    QPainter painter(&shown);
    painter.drawImage(0, 0, image);
    return shown;
}

// isVisibleTo asks whether a text would show if `root` were shown, so this also works on a pane
// that has not been shown yet.
std::vector<QString> texts(QWidget* root) {
    std::vector<QString> out;
    for (auto* text : root->findChildren<Text*>())
        if (text->isVisibleTo(root)) out.push_back(text->text());
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root)) out.push_back(label->text());
    return out;
}
// Matches a whole text exactly; a part of a longer label does not count.
bool shows(QWidget* root, const QString& text) {
    auto all = texts(root);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// The fixture is also the host the real TeamPane asks for its account, team model and clipboard,
// so a test can hand it `*this`.
class CollabPanesTest : public DesignTest, public TeamScreensHost {
  protected:
    CollabPanesTest() : mounter(folder.path() / "source") {
        for (const char* made : {"shared", "source", "container"})
            std::filesystem::create_directories(folder.path() / made);
    }
    // Work still running may use the models, so it is drained first. `collab` is built on `*teams`
    // and has to go before it, and the base class tears down last.
    void TearDown() override {
        drain();
        collab.reset();
        teams.reset();
        DesignTest::TearDown();
    }
    // The demo's teams, people and feed; `withTeams` false: a person in none.
    void makeModels(bool withTeams = true, bool withService = true) {
        // Can be called again within a test to start from other data. The old models are dropped
        // in the same order as in TearDown before the service they were built on is replaced.
        collab.reset();
        teams.reset();
        demoTeams = withTeams ? std::shared_ptr<PreviewTeamService>(PreviewTeamService::sample(me))
                              : std::make_shared<PreviewTeamService>(me);
        TeamsModel::Places places;
        places.defaults = folder.path() / "shared";
        places.keychain =
            SharedKeychain(folder.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
        places.arguments = {"tarnu", "--demo"};
        teams = std::make_unique<TeamsModel>(mounter, demoTeams, std::move(places));
        teams->setMe(TeamsModel::Me{me.id, me.email});
        // The list arrives through a callback, and the code below looks the sample team up in it,
        // so the refresh has to be complete first.
        bool done = false;
        teams->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
        CollabModel::Options options;
        options.launchedWithFlags = true;  // settings in memory; the notice is the test's
        options.commentsURL = std::nullopt;
        // Reads the fixture's field at each call, so the model takes its time from `now` and not
        // from the computer's clock. The demo's clock is set to the same value a few lines down,
        // which keeps the feed's times and the headings in step.
        options.now = [this] { return now; };
        options.calendar = utc;
        collab = std::make_unique<CollabModel>(*teams, options);
        clock->setDate(now);
        demo = PreviewCollaborationService::sample(*demoTeams, clock);
        // Without the override the model has no collaboration service, the state in which the
        // panes speak of the next update.
        if (withService) collab->setOverride(CollabService::of(demo));
        collab->onOpenComments = [this](const DriveFile& file) { opened.push_back(file); };
        // The sample team is found by name, so no test may assume its place in the list; those
        // that need another team compare ids.
        for (const auto& team : teams->workspaces())
            if (team.name == PreviewSample::firstTeam) sample = team;
    }
    // Showing the pane is what starts its load, and settle() then lets the answer through. A test
    // that wants the state before the load has to build the pane itself.
    std::unique_ptr<ActivityPane> activityPane() {
        auto pane = std::make_unique<ActivityPane>(*collab, sample);
        pane->resize(640, 720);
        showOffscreen(pane.get());
        settle();
        return pane;
    }
    // Two rounds, because handling the events of the first can start new work, and that work can
    // post events of its own.
    void settle() {
        drain();
        QApplication::processEvents();
        drain();
        QApplication::processEvents();
    }
    // Returns the raw grab, without the canvas behind it; the canvas is added only to the file
    // saved when TARNU_RENDER_OUT is set. A height of 0 leaves the pane's size alone. The view
    // clock is a manual one, so it is moved on here before the grab.
    QImage draw(QWidget* pane, ColorScheme scheme, const std::string& name, int height = 0) {
        setAppearance(pane, toAppearance(scheme));
        if (height) pane->resize(640, height);
        clock_().advance(2);
        QApplication::processEvents();
        QImage image = grabAlone(pane);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            onCanvas(image, scheme)
                .save(QString::fromUtf8(out) + "/" + QString::fromStdString(name) +
                      (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        return image;
    }
    // The fixture's own member `clock`, the demo's time, hides DesignTest::clock(), the time of
    // the views. This gives the second one a name that can be reached.
    ManualViewClock& clock_() { return DesignTest::clock(); }
    // Returns a row of the list model, where day headings take up rows too, so it is not an index
    // into shownLines(). It is -1 when no line matches, which callers check where the demo's feed
    // might not hold such a line.
    int rowOf(ActivityPane& pane, const std::function<bool(const Line&)>& match) {
        auto* model = pane.listModel();
        for (int row = 0; row < model->rowCount(); ++row)
            if (!model->item(row).heading && match(model->line(model->item(row)))) return row;
        return -1;
    }
    // Scrolls first and lets the layout catch up, because the rectangle is read afterwards in
    // viewport coordinates and the point has to fall inside the visible part.
    void click(ActivityPane& pane, int row) {
        QListView* list = pane.list();
        list->scrollTo(pane.listModel()->index(row));
        QApplication::processEvents();
        const QPoint at = list->visualRect(pane.listModel()->index(row)).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &release);
    }

    // TeamScreensHost, for the real team pane under Members.
    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return SettingsPane::team; }
    // Left empty, as the tests look at the panes and not at moving between settings or opening
    // windows.
    void setSettingsPane(SettingsPane) override {}
    TeamsModel& teamModel() override { return *teams; }
    void openWindow(const std::string&) override {}
    Clipboard& clipboard() override { return noClipboard; }

    // Declared first and so destroyed last: `mounter` is initialised from its path, and the models
    // keep their files in it.
    TemporaryFolder folder;
    IdleMounter mounter;
    NoClipboard noClipboard;
    std::optional<Account> signedIn;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(demoNow);
    std::shared_ptr<PreviewTeamService> demoTeams;
    std::shared_ptr<PreviewCollaborationService> demo;
    std::unique_ptr<TeamsModel> teams;
    std::unique_ptr<CollabModel> collab;
    TeamWorkspace sample;
    std::vector<DriveFile> opened;
    Date now = demoNow;
};

// ---- Day sections ---------------------------------------------------------------------------

TEST(ActivitySections, RunsOfOneDayWordingInOnePass) {
    const Date now = demoNow;  // a Wednesday
    // Makes a bare line with nothing but a time, and an id taken from that time so that lines at
    // different times differ.
    auto at = [](Date when) {
        Line line;
        line.id = std::to_string(when.time_since_epoch().count());
        line.at = when;
        return line;
    };
    // Writes each section as its title and number of lines, such as "Today:2", and checks that the
    // sections together hold as many lines as went in, so none is lost or repeated.
    auto titles = [&](std::vector<Date> times) {
        std::vector<Line> lines;
        for (Date t : times) lines.push_back(at(t));
        std::vector<std::string> out;
        std::size_t total = 0;
        for (const auto& s : ActivityPane::sections(lines, now, utc)) {
            out.push_back(s.title + ":" + std::to_string(s.lines.size()));
            total += s.lines.size();
        }
        EXPECT_EQ(total, lines.size());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(titles({}), V{});
    // It is 02:30, so two hours back is 00:30 and still today. Three hours back, in the next
    // check, is 23:30 on Tuesday and already "Yesterday", although less than a day has passed.
    EXPECT_EQ(titles({now - 1min, now - 2h}), V{"Today:2"});
    EXPECT_EQ(titles({now - 1min, now - 3h, now - 24h * 3}), (V{"Today:1", "Yesterday:1", "Sunday:1"}));
    // Six days back exactly: day and month; a second younger: the weekday.
    EXPECT_EQ(titles({now - 518'400s}), V{"9 Jan:1"});
    // Both times fall on Thursday 9 January, at 02:30:00 and 02:30:01. The limit is therefore
    // elapsed time, 6 × 86,400 = 518,400 seconds, and not a change of calendar day.
    EXPECT_EQ(titles({now - 518'399s}), V{"Thursday:1"});
    // After now on another day: its weekday.
    EXPECT_EQ(titles({now + 24h * 2}), V{"Friday:1"});
    // Oldest first reverses them; days that alternate repeat their titles.
    EXPECT_EQ(titles({now - 24h * 3, now - 3h, now - 1min}), (V{"Sunday:1", "Yesterday:1", "Today:1"}));
    // A line joins the section before it only if that one has the same title, so a day that comes
    // back after another opens a second section. Sections are runs in the order given, with no
    // sorting or merging.
    EXPECT_EQ(titles({now - 1min, now - 3h, now - 2min}), (V{"Today:1", "Yesterday:1", "Today:1"}));
}

TEST(ActivityRows, GlyphsNotesAndWhatOpens) {
    const std::vector<std::pair<Kind, const char*>> glyphs{{Kind::add, "plus"},
                                                           {Kind::edit, "pencil"},
                                                           {Kind::move, "arrow.right"},
                                                           {Kind::rename, "character.cursor.ibeam"},
                                                           {Kind::remove, "trash"},
                                                           {Kind::restore, "clock.arrow.circlepath"},
                                                           {Kind::versionRestore, "clock.arrow.circlepath"},
                                                           {Kind::fork, "arrow.triangle.branch"},
                                                           {Kind::driveCreate, "externaldrive"},
                                                           {Kind::driveDelete, "externaldrive"},
                                                           {Kind::join, "person"},
                                                           {Kind::leave, "person"},
                                                           {Kind::role, "person"}};
    for (const auto& [kind, glyph] : glyphs) {
        EXPECT_EQ(ActivityRow::symbol(kind), glyph);
        Line line;
        line.kind = kind;
        // With both ids set, the row has to agree with CollabRules::opensItem for the kind. Taking
        // the item id away must then make it false whatever the kind.
        line.itemId = UUID::random();
        line.driveId = UUID::random();
        EXPECT_EQ(ActivityRow::opensFile(line), CollabRules::opensItem(kind)) << glyph;
        line.itemId.reset();  // a line of several files
        EXPECT_FALSE(ActivityRow::opensFile(line));
    }
    EXPECT_EQ(ActivityRow::trustNote(Trust::unconfirmed), "Couldn't confirm who did this");
    EXPECT_EQ(ActivityRow::trustNote(Trust::unreadable), "Couldn't open this");
    // A line that is verified, or comes from the service itself, gets no note.
    EXPECT_FALSE(ActivityRow::trustNote(Trust::verified));
    EXPECT_FALSE(ActivityRow::trustNote(Trust::service));
}

// ---- Notifications pane -----------------------------------------------------------------------

TEST_F(CollabPanesTest, NotificationsWithoutTeams) {
    makeModels(false);
    NotificationsPane pane(*collab);
    pane.resize(640, 200);
    showOffscreen(&pane);
    settle();
    EXPECT_TRUE(shows(&pane, NotificationsPane::noTeamsTitle));
    EXPECT_TRUE(shows(&pane, NotificationsPane::noTeamsDetail));
    // With no team there is nothing to switch and no digest to choose, so neither the picker nor
    // its placeholder is made.
    EXPECT_TRUE(pane.switches().empty());
    EXPECT_FALSE(pane.digestPicker());
    EXPECT_FALSE(pane.digestPlaceholder());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(&pane, scheme, "notifications-no-teams");
}

TEST_F(CollabPanesTest, NotificationsSwitchesAndTheDigest) {
    makeModels();
    ASSERT_GE(teams->workspaces().size(), 2u);
    const TeamWorkspace first = teams->workspaces()[0], second = teams->workspaces()[1];
    {
        NotificationsPane pane(*collab);
        pane.resize(640, 420);
        // Before the digest is read: the ellipsis.
        ASSERT_TRUE(pane.digestPlaceholder());
        EXPECT_EQ(pane.digestPlaceholder()->text(), "\u2026");
        ASSERT_EQ(pane.switches().size(), teams->workspaces().size());
        EXPECT_EQ(pane.switches()[0]->accessibleName(), "Notifications from " + QString::fromStdString(first.name));
        // Drawn before the pane is shown, while the digest is still unread, so the pictures hold
        // the ellipsis.
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(&pane, scheme, "notifications-reading");
        showOffscreen(&pane);  // showing reads it
        ASSERT_TRUE(runUntil([&] { return pane.digestPicker() != nullptr; }));
        EXPECT_EQ(pane.digestPicker()->items(), NotificationsPane::digestOptions());
        // The digest's enum values serve as the picker's indexes, so the options must stay in the
        // enum's order. The cast is used both for reading the choice and for picking one.
        EXPECT_EQ(pane.digestPicker()->current(), int(EmailDigest::all));  // the demo's choice
        EXPECT_TRUE(shows(&pane, "On this computer"));
        EXPECT_TRUE(shows(&pane, NotificationsPane::emailTitle));
        EXPECT_TRUE(pane.switches()[0]->isChecked());
        // Switches follow the order of workspaces(), so this one belongs to `first`. The second
        // team is checked as well, to see that the choice is kept per team.
        pane.switches()[0]->click();  // off
        EXPECT_FALSE(collab->mentions(first));
        EXPECT_TRUE(collab->mentions(second));
        // Picking shows the choice at once and the service gets it.
        emit pane.digestPicker()->chosen(int(EmailDigest::mentions));
        // No event loop runs between the pick and this check, so the picker has to show the choice
        // without waiting for the service. That the service got it is waited for separately.
        EXPECT_EQ(pane.digestPicker()->current(), int(EmailDigest::mentions));
        ASSERT_TRUE(runUntil([&] { return demo->emailDigest() == EmailDigest::mentions; }));
        settle();
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(&pane, scheme, "notifications-teams");
    }
    {
        // Opened again: the switch turned off stays off, the other stays on.
        NotificationsPane again(*collab);
        EXPECT_FALSE(again.switches()[0]->isChecked());
        EXPECT_TRUE(again.switches()[1]->isChecked());
        // Read without showing the pane or waiting, so the digest has to come from the model,
        // which kept the value the first pane picked.
        EXPECT_EQ(again.digestPicker()->current(), int(EmailDigest::mentions));
    }

    // Without a service the digest waits for the next update.
    makeModels(true, false);
    // Built on the models made just above without a service. The placeholder is the same label
    // that held the ellipsis, now with a text that promises no answer soon.
    NotificationsPane offline(*collab);
    ASSERT_TRUE(offline.digestPlaceholder());
    EXPECT_EQ(offline.digestPlaceholder()->text(), "With the next update");
}

// ---- The team pane's two segments --------------------------------------------------------------

TEST_F(CollabPanesTest, MembersOrActivity) {
    makeModels(false);
    auto teamPane = [this]() -> QWidget* { return new TeamPane(*this); };
    {
        // For a person in no team the pane offers no choice between segments and is just the team
        // pane.
        TeamOrActivityPane alone(*collab, teamPane);
        EXPECT_FALSE(alone.segments());
        EXPECT_TRUE(alone.teamPane());
        EXPECT_FALSE(alone.activity());
    }
    makeModels();
    // The team is selected and its people loaded before the pane is built, so the Members pictures
    // show the list and not a pane still loading.
    teams->setSelectedTeam(sample);
    bool loaded = false;
    teams->loadPeople(sample, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    TeamOrActivityPane pane(*collab, teamPane);
    pane.resize(640, 760);
    showOffscreen(&pane);
    settle();
    ASSERT_TRUE(pane.segments());
    EXPECT_EQ(pane.segments()->segments(), (QStringList{"Members", "Activity"}));
    EXPECT_EQ(pane.segments()->current(), 0);
    EXPECT_TRUE(pane.teamPane());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(&pane, scheme, "team-members");

    // A click on Activity goes through the team model.
    auto pressAt = [&](int segment) {
        // Only a release is sent, which is enough for the segments; the rows of the feed are
        // clicked with a press and a release.
        const QPoint at = pane.segments()->segmentRect(segment).center();
        QMouseEvent release(QEvent::MouseButtonRelease, at, pane.segments()->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(pane.segments(), &release);
    };
    pressAt(1);
    EXPECT_TRUE(teams->showingActivity());
    ASSERT_TRUE(pane.activity());
    // The pane holds one of its two halves at a time: going to Activity drops the team pane, and
    // going back to Members drops the activity pane.
    EXPECT_FALSE(pane.teamPane());
    ASSERT_TRUE(runUntil([&] { return collab->feeds().count(sample.id) > 0; }));
    settle();
    EXPECT_FALSE(pane.activity()->shownLines().empty());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(&pane, scheme, "team-activity");

    // Another team keeps the pane but not its filter; Members and back starts afresh.
    ActivityPane* kept = pane.activity();
    kept->setPerson(std::string(PreviewSample::admin.id));
    teams->setSelectedTeam(teams->workspaces()[1].id == sample.id ? teams->workspaces()[0] : teams->workspaces()[1]);
    // The same object is still there after the change of team, so the cleared filter below is the
    // pane's own doing and not the result of a new one.
    EXPECT_EQ(pane.activity(), kept);
    EXPECT_FALSE(kept->person());
    // Set again so that there is a filter to lose. Leaving for Members destroys this pane, and
    // `kept` must not be used after that.
    kept->setPerson(std::string(PreviewSample::admin.id));
    pressAt(0);
    EXPECT_FALSE(pane.activity());
    pressAt(1);
    ASSERT_TRUE(pane.activity());
    EXPECT_FALSE(pane.activity()->person());
}

// ---- The activity pane -----------------------------------------------------------------------

TEST_F(CollabPanesTest, ActivityDaySectionsNoticeAndRows) {
    makeModels();
    // One unreadable entry beside the demo's unconfirmed rename.
    demo->addActivity({{{.kind = Kind::remove,
                         .itemId = UUID::random(),
                         .driveId = DriveInfo::mainId,
                         .name = "Old notes.txt",
                         .path = "Old notes.txt",
                         .by = std::string(PreviewSample::member.id),
                         .at = now - 20min},
                        Trust::unreadable}},
                      sample);
    // This is what brings up the notice above the feed for this team.
    collab->setUnreported(true, sample);
    auto pane = activityPane();
    ASSERT_TRUE(runUntil([&] { return !pane->shownLines().empty(); }));
    settle();
    std::vector<std::string> headings;
    for (int row = 0; row < pane->listModel()->rowCount(); ++row)
        if (pane->listModel()->item(row).heading) headings.push_back(pane->listModel()->item(row).title.toStdString());
    // The extra entry lies 20 minutes back, at 02:10 on the same day, so it joins "Today" and adds
    // no heading. Monday is two days before the Wednesday and goes by its weekday.
    EXPECT_EQ(headings, (std::vector<std::string>{"Today", "Yesterday", "Monday"}));
    ASSERT_TRUE(pane->notice());
    EXPECT_EQ(pane->notice()->findChild<QLabel*>("activityNoticeText")->text(),
              "Some changes came from a computer that doesn't report activity yet. Update Tarnu on every computer "
              "in " +
                  QString::fromStdString(sample.name) + " to see who changed what.");
    EXPECT_FALSE(pane->emptyState());
    // Taken once the feed has settled. Drawing in both appearances below must leave the count
    // unchanged, since painting may not work the lines out again.
    const int computed = pane->computations();

    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = draw(pane.get(), scheme, "activity", 900);
        // The faint circle behind the first row's glyph, over the group surface.
        const int row = rowOf(*pane, [](const Line& l) { return l.kind == Kind::edit; });
        ASSERT_GE(row, 0);
        const QRect box = pane->list()->visualRect(pane->listModel()->index(row));
        // visualRect is in the viewport's coordinates while the image is of the whole pane, so the
        // corner is mapped before pixels are read.
        const QPoint origin = pane->list()->viewport()->mapTo(pane.get(), box.topLeft());
        const Appearance look = toAppearance(scheme);
        QColor canvas = Palette::canvas.resolve(look);
        canvas.setAlpha(255);
        // The expected colour is blended in the order the layers lie: the fill over the surface,
        // and that over the opaque canvas.
        const QColor circle = over(Palette::fill.resolve(look), over(Palette::surface.resolve(look), canvas));
        const QImage shown = onCanvas(image, scheme);
        // Looks 20 pixels in from the row's left edge and 8 above its middle, a spot on the circle
        // beside the glyph. The tolerance of 6 allows for rounding in the blends.
        EXPECT_TRUE(near(shown.pixelColor(origin + QPoint(16 + 4, box.height() / 2 - 8)), circle, 6));
        // The warning note of the unconfirmed rename: some pixel in the warning colour.
        const int renamed = rowOf(*pane, [](const Line& l) { return l.trust == Trust::unconfirmed; });
        ASSERT_GE(renamed, 0);
        const QRect noteBox = pane->list()->visualRect(pane->listModel()->index(renamed));
        const QPoint noteAt = pane->list()->viewport()->mapTo(pane.get(), noteBox.topLeft());
        // Scans the lower half of the row, where the note stands under the line's text, and stops
        // at the first match. The tolerance is a wide 40 because the edges of thin letters blend
        // with what lies behind them.
        bool warned = false;
        for (int y = noteBox.height() / 2; y < noteBox.height() && !warned; ++y)
            for (int x = 56; x < 260 && !warned; ++x)
                warned = near(shown.pixelColor(noteAt + QPoint(x, y)), over(Palette::warn.resolve(look), canvas), 40);
        EXPECT_TRUE(warned);
    }
    // Drawing again computes nothing.
    EXPECT_EQ(pane->computations(), computed);
    // Both notes are there, and the service's and verified lines have none.
    std::set<Trust> trusts;
    for (const auto& line : pane->shownLines()) trusts.insert(line.trust);
    EXPECT_TRUE(trusts.count(Trust::unconfirmed) && trusts.count(Trust::unreadable) && trusts.count(Trust::service));
}

// The feed scrolls with a bar in the design's colours: in a dark window no
// pixel of it is the platform's light strip, and its thumb is drawn.
TEST_F(CollabPanesTest, ActivityScrollBarFollowsTheAppearance) {
    makeModels();
    auto pane = activityPane();
    ASSERT_NE(dynamic_cast<DesignScrollBar*>(pane->list()->verticalScrollBar()), nullptr)
        << "the feed keeps the platform's scroll bar";
    // The bar as it shows beside a feed three times the list's height: one
    // of its own, since the feed's list sets its own bar's range whenever
    // its rows are laid out, which a loaded machine may do mid-test.
    DesignScrollBar own;
    auto* bar = &own;
    // A range of 720 plus a page of 360 is a content height of 1,080, three times the bar's 360. A
    // value of 360 is half of the range.
    bar->setRange(0, 720);
    bar->setPageStep(360);
    bar->setValue(360);
    bar->resize(DesignScrollBar::thickness, 360);
    setAppearance(bar, toAppearance(ColorScheme::dark));
    const QImage image = onCanvas(grabAlone(bar), ColorScheme::dark);
    // `light` counts pixels brighter than any the dark design should draw here. `thumb` counts
    // pixels that differ from the top left corner, which the thumb does not cover because it
    // starts 2 pixels in.
    int light = 0, thumb = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.lightness() > 200) ++light;
            if (pixel != image.pixelColor(0, 0)) ++thumb;
        }
    EXPECT_EQ(light, 0);
    EXPECT_GT(thumb, 100);
    const QRectF shown = bar->thumbRect();
    // The track is 360 less 2 at each end, so 356. The thumb can travel 356 minus its own height,
    // and half way down it has covered half of that: a thumb 120 high would start at 2 + 118 =
    // 120.
    EXPECT_NEAR(shown.top(), 2 + (356 - shown.height()) / 2, 1) << "half way down";
}

TEST_F(CollabPanesTest, ActivityFiltersEmptyStatesAndClicks) {
    makeModels();
    bool loaded = false;
    teams->loadPeople(sample, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    // Built by hand and not with activityPane(), which would show it and load the feed before the
    // first empty state could be checked.
    auto pane = std::make_unique<ActivityPane>(*collab, sample);
    // Until the first load finishes: the empty state naming the team.
    ASSERT_TRUE(pane->emptyState());
    EXPECT_TRUE(shows(pane.get(), "Nothing here yet"));
    EXPECT_TRUE(shows(pane.get(), ActivityPane::emptyDetail(sample, false)));
    pane->resize(640, 720);
    showOffscreen(pane.get());
    ASSERT_TRUE(runUntil([&] { return !pane->shownLines().empty(); }));
    EXPECT_FALSE(pane->emptyState());

    // Me first as "You", then by role.
    const QStringList people = pane->personPicker()->items();
    ASSERT_GE(people.size(), 3);
    EXPECT_EQ(people[0], "Everyone");
    EXPECT_EQ(people[1], "You");
    EXPECT_EQ(pane->personValues()[1], std::string(me.id));
    // The separator is an action of the menu but not an item of the picker, so the two count
    // differently: "You" is item 1 and action 2.
    EXPECT_TRUE(pane->personPicker()->menu()->actions()[1]->isSeparator());
    EXPECT_EQ(pane->drivePicker()->items()[0], "Every drive");

    // A filter recomputes once from the loaded feed, and never loads.
    const int computed = pane->computations();
    const std::size_t all = pane->shownLines().size();
    // The picker reports an index, so the test looks up the person's place in personValues(). The
    // id is wrapped in an optional because the entry for everyone has no value.
    emit pane->personPicker()->chosen(int(std::find(pane->personValues().begin(), pane->personValues().end(),
                                                    std::optional(std::string(PreviewSample::member.id))) -
                                          pane->personValues().begin()));
    // Checked straight after the pick, without running the event loop, so the lines must come from
    // the feed already loaded.
    EXPECT_EQ(pane->computations(), computed + 1);
    EXPECT_LT(pane->shownLines().size(), all);
    for (const auto& line : pane->shownLines()) EXPECT_EQ(line.by, PreviewSample::member.id);

    // A one-file line opens that file's comments; a line of several files does nothing.
    const int many = rowOf(*pane, [](const Line& l) { return l.count > 1; });
    ASSERT_GE(many, 0);
    click(*pane, many);
    EXPECT_TRUE(opened.empty());
    // The edit looked for next need not be by the person just filtered for, so the filter is
    // lifted first.
    pane->setPerson(std::nullopt);
    const int one = rowOf(*pane, [](const Line& l) { return l.kind == Kind::edit; });
    ASSERT_GE(one, 0);
    // Copied before the click, so the id expected of the opened file does not depend on what the
    // click does to the list.
    const Line edited = pane->listModel()->line(pane->listModel()->item(one));
    click(*pane, one);
    ASSERT_EQ(opened.size(), 1u);
    // The file is opened under the id derived from the team and the drive, not under the plain
    // main drive id that the feed's entries carry.
    EXPECT_EQ(opened[0].drive.id, TeamRules::driveScopeID(sample.id, DriveInfo::mainId));
    EXPECT_EQ(opened[0].fileId, *edited.itemId);
    const int joined = rowOf(*pane, [](const Line& l) { return l.kind == Kind::join; });
    click(*pane, joined);
    // A join has no file behind it, so the click leaves the count at the one file opened before.
    EXPECT_EQ(opened.size(), 1u);

    // Me, matched by address in another case alone, still reads "You".
    teams->setMe(TeamsModel::Me{"u-other", "ME@Example.com"});
    // The id is another one now, so only the address, compared without regard to case, can still
    // tell which member is me.
    EXPECT_EQ(pane->personPicker()->items()[1], "You");

    // A person with no activity: the filtered empty state.
    pane->setPerson(std::string(PreviewSample::viewer.id));
    pane->setDrive(DriveInfo::mainId);
    settle();
    ASSERT_TRUE(pane->emptyState());
    EXPECT_TRUE(shows(pane.get(), ActivityPane::emptyDetail(sample, true)));
    EXPECT_TRUE(ActivityPane::emptyDetail(sample, true).endsWith("in the last 14 days."));
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        draw(pane.get(), scheme, "activity-filtered-empty", 300);

    // No service: the other title.
    collab->setOverride(std::nullopt);
    pane->setDrive(std::nullopt);
    // Nobody in the feed has this id, so the pane is empty again. With the service gone, the title
    // has to say so even though a filter is set.
    pane->setPerson(std::string("u-nobody"));
    settle();
    ASSERT_TRUE(pane->emptyState());
    EXPECT_TRUE(shows(pane.get(), "Activity arrives with the next update of Tarnu's service"));
}

TEST_F(CollabPanesTest, ActivityFiltersAndNoticeFollowTheTeam) {
    makeModels();
    bool loaded = false;
    teams->loadPeople(sample, [&] { loaded = true; });
    ASSERT_TRUE(runUntil([&] { return loaded; }));
    const TeamWorkspace other =
        teams->workspaces()[1].id == sample.id ? teams->workspaces()[0] : teams->workspaces()[1];
    // Both teams get the notice, so its presence alone proves nothing after the change of team;
    // the text has to name the right one.
    collab->setUnreported(true, sample);
    collab->setUnreported(true, other);
    auto pane = activityPane();
    ASSERT_TRUE(runUntil([&] { return !pane->shownLines().empty(); }));
    // Finds the label afresh at each call, because the pane may have built a new notice since the
    // last one.
    auto noticeText = [&] { return pane->notice()->findChild<QLabel*>("activityNoticeText")->text(); };
    ASSERT_TRUE(pane->notice());
    EXPECT_EQ(noticeText(), ActivityPane::noticeText(sample));

    // A person no longer listed when the pickers are rebuilt: back to everyone.
    pane->setPerson(std::string("u-gone"));
    EXPECT_TRUE(pane->shownLines().empty());
    teams->setMe(TeamsModel::Me{"u-other", "ME@Example.com"});
    EXPECT_FALSE(pane->person());
    EXPECT_EQ(pane->personPicker()->current(), 0);
    EXPECT_FALSE(pane->shownLines().empty());

    // Another team: no filter carried over, and the notice names it.
    pane->setPerson(std::string(PreviewSample::member.id));
    // Both filters are set so that setTeam has to clear both.
    pane->setDrive(DriveInfo::mainId);
    pane->setTeam(other);
    settle();
    EXPECT_FALSE(pane->person());
    EXPECT_FALSE(pane->drive());
    ASSERT_TRUE(pane->notice());
    EXPECT_EQ(noticeText(), ActivityPane::noticeText(other));
}

TEST_F(CollabPanesTest, EveryKindWordedAndDrawn) {
    makeModels();
    std::vector<std::pair<ActivityEvent, Trust>> events;
    // One event of each kind the glyph test above lists. A new kind belongs in both places to be
    // covered.
    const std::vector<Kind> kinds{Kind::add,     Kind::edit,           Kind::move, Kind::rename,      Kind::remove,
                                  Kind::restore, Kind::versionRestore, Kind::fork, Kind::driveCreate, Kind::driveDelete,
                                  Kind::join,    Kind::leave,          Kind::role};
    int n = 0;
    for (Kind kind : kinds) {
        // The times run from 5 minutes back to 5 + 7 × 12 = 89, so the oldest is at 01:01 and the
        // whole list falls under "Today". The numbered names keep the lines apart.
        ActivityEvent e{.kind = kind,
                        .itemId = UUID::random(),
                        .driveId = DriveInfo::mainId,
                        .name = "Item " + std::to_string(n),
                        .path = "Folder/Item " + std::to_string(n),
                        .by = std::string(PreviewSample::admin.id),
                        .at = now - std::chrono::minutes(5 + 7 * n)};
        // Only these two kinds get details here: the time the restored version was saved, and the
        // new role.
        if (kind == Kind::versionRestore) e.details = ActivityEvent::Details{.versionSaved = now - 24h * 2};
        if (kind == Kind::role) e.details = ActivityEvent::Details{.role = "admin"};
        events.push_back({e, Trust::verified});
        ++n;
    }
    // The other team is used because the sample's feed already has lines of its own. The count
    // waited for below would not come out if this team had some too.
    auto other = teams->workspaces()[0].id == sample.id ? teams->workspaces()[1] : teams->workspaces()[0];
    // Added before the pane is built, so its first load already brings them.
    demo->addActivity(events, other);
    auto pane = std::make_unique<ActivityPane>(*collab, other);
    pane->resize(640, 900);
    showOffscreen(pane.get());
    ASSERT_TRUE(runUntil([&] { return pane->shownLines().size() == kinds.size(); }));
    settle();
    std::set<Kind> seen;
    for (const auto& line : pane->shownLines()) {
        seen.insert(line.kind);
        EXPECT_FALSE(line.text.empty());
    }
    // There are as many lines as kinds, so as many different kinds among them means each one
    // appears exactly once.
    EXPECT_EQ(seen.size(), kinds.size());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) draw(pane.get(), scheme, "activity-kinds", 900);
}

}  // namespace
}  // namespace tarnu::test
