// The Search pane over a stand-in for the root model, drawn off screen.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "SettingsTest.h"
#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/AppSearch.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Kit/SettingsWidgets.h"
#include "Tarnu/Settings/Window/SearchPane.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"
#include "tests/TarnuApp/AppTest.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::Drawn;

// Answers from plain fields and counts the requests. It never emits backfillChanged itself, so a
// test that changes state has to raise the signal for the pane to notice.
struct Source : SearchSource {
    Backfill state;
    CatalogStats stats;
    int refreshes = 0, labels = 0, stops = 0;
    Backfill backfill() const override { return state; }
    void refreshBackfill() override { ++refreshes; }
    void labelNow() override { ++labels; }
    void stopLabelling() override { ++stops; }
    CatalogStatsReader::Load statsLoad() const override {
        // The loader carries its own copy of the figures, so it stays valid whenever it is run. A
        // later change to stats is seen only by a loader asked for after it.
        return [stats = stats] { return stats; };
    }
};

// Gives null if there is no such child. Some checks rely on that to show that a line is absent;
// the others dereference the result and so expect it to exist.
Text* named(QWidget* root, const QString& name) { return root->findChild<Text*>(name); }
// The title is the first Text in the row. Without a row the result is an empty string, so a
// comparison fails instead of crashing.
QString rowTitle(QWidget* pane) {
    auto* row = pane->findChild<QWidget*>("backfillRow");
    return row ? row->findChildren<Text*>().front()->text() : QString();
}
// Unlike rowTitle this needs the row and a label in it to exist, so it is called after the title
// has been checked.
QString rowDetail(QWidget* pane) { return pane->findChild<QWidget*>("backfillRow")->findChild<QLabel*>()->text(); }
// Saves only when TARNU_RENDER_OUT names a folder.
void keep(const QImage& image, const QString& name) {
    if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + name);
}

TEST(SearchPane, FiguresAndTheLabelledBar) {
    struct Case {
        int indexed, labelled;
        double fraction;
        const char* label;
    };
    // The share is labelled over indexed: 1 of 2 gives 0.5. Nothing indexed gives 0 and not a
    // division by zero, and 5 of 2 is capped at 1. Only a count of exactly 1 takes the singular
    // label; 0 takes the plural.
    for (const Case& c : {Case{0, 0, 0, "items indexed"}, Case{1, 0, 0, "item indexed"},
                          Case{2, 1, 0.5, "items indexed"}, Case{2, 5, 1, "items indexed"}}) {
        CatalogStats stats;
        stats.indexed = c.indexed;
        stats.labelled = c.labelled;
        EXPECT_DOUBLE_EQ(SearchPane::labelledFraction(stats), c.fraction);
        Source source;
        source.stats = stats;
        SearchPane pane(source);
        // The figures arrive through the reader and not from the constructor, so the test starts a
        // read and waits until one has completed before it looks at the labels.
        pane.statsReader()->appear();
        ASSERT_TRUE(test::runUntil([&] { return pane.statsReader()->completedReads() > 0; }));
        EXPECT_EQ(named(&pane, "indexedLabel")->text(), c.label);
        EXPECT_EQ(named(&pane, "labelledLabel")->text(), "labelled by content");
        EXPECT_FALSE(named(&pane, "updated")) << "no catalogue time and no rebuild";
    }
}

TEST(SearchPane, DrawsInBothLooksAndRebuildSaysJustNow) {
    Source source;
    source.stats.indexed = 0;
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* pane = new SearchPane(source);
        Drawn drawn(pane, scheme, 560);
        EXPECT_EQ(named(pane, "indexed")->text(), "0");
        EXPECT_EQ(named(pane, "searchFootnote")->text(), "The index stays on this computer.");
        // Nothing indexed: the bar is all track.
        auto* bar = pane->findChild<QWidget*>("labelledBar");
        const auto appearance = test::toAppearance(scheme);
        // The sample lies 4 pixels from the left end, where even a small filled part would begin,
        // so a colour far from the accent means that nothing is filled.
        EXPECT_FALSE(test::near(drawn.at(bar, {4, 2}), Palette::accent.resolve(appearance), 30));
        keep(drawn.image, scheme == ColorScheme::dark ? "search-empty-dark.png" : "search-empty-light.png");
    }

    // More labelled than indexed fills the bar; Rebuild reads "just now".
    source.stats.indexed = 1;
    // 3 of 1 would run past the end of the bar without the cap on the share.
    source.stats.labelled = 3;
    // The catalogue time is three days old, so "just now" can come only from the rebuild and not
    // from this stamp.
    source.stats.updated = std::chrono::system_clock::now() - 72h;
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* pane = new SearchPane(source);
        pane->rebuild();
        // Waits for the new figures before drawing; otherwise the picture could still show the
        // empty state.
        ASSERT_TRUE(test::runUntil([&] { return pane->stats().indexed == 1; }));
        Drawn drawn(pane, scheme, 560);
        EXPECT_EQ(named(pane, "updated")->text(), "Updated just now");
        EXPECT_EQ(named(pane, "indexedLabel")->text(), "item indexed");
        auto* bar = pane->findChild<QWidget*>("labelledBar");
        const auto appearance = test::toAppearance(scheme);
        // The sample lies 4 pixels from the right end, which the accent reaches only if the bar is
        // full.
        EXPECT_TRUE(test::near(drawn.at(bar, {bar->width() - 4, 2}), Palette::accent.resolve(appearance), 12));
        keep(drawn.image, scheme == ColorScheme::dark ? "search-full-dark.png" : "search-full-light.png");
    }
}

TEST(SearchPane, TheThreeBackfillRows) {
    Source source;
    SearchPane pane(source);
    // A default Backfill has nothing left to label and nothing running, which gives the finished
    // row.
    EXPECT_EQ(rowTitle(&pane), "Photos and videos are labelled");

    // The first value is the number of files in the title, and the third selects the running row.
    // A count of 1 changes both noun and verb: "file isn't" against "files aren't".
    source.state = {1, 0, false, 0, 0};
    emit source.backfillChanged();
    EXPECT_EQ(rowTitle(&pane), "1 older file isn't labelled yet");
    EXPECT_EQ(rowDetail(&pane), "About 0 bytes to download. Labelling happens on this computer.");
    pane.findChild<QAbstractButton*>("labelNow")->click();
    EXPECT_EQ(source.labels, 1);

    source.state = {2, 3'000'000, false, 0, 0};
    emit source.backfillChanged();
    EXPECT_EQ(rowTitle(&pane), "2 older files aren't labelled yet");

    // Two files are still unlabelled, yet the running row wins over the waiting one.
    source.state = {2, 0, true, 1, 0};
    emit source.backfillChanged();
    EXPECT_EQ(rowTitle(&pane), "Labelling photos and videos");
    // The last two values are shown as given, so a total of 0 reads "1 of 0" and is neither hidden
    // nor corrected.
    EXPECT_EQ(rowDetail(&pane), "1 of 0. You can keep using your drive.");
    pane.findChild<QAbstractButton*>("stopLabelling")->click();
    EXPECT_EQ(source.stops, 1);
}

// Rebuild over the application's own launcher: its drive index is built
// again although every stamp says it is current.
TEST(SearchPane, RebuildStartsTheLaunchersDriveIndexAfresh) {
    // Declared first, so that the folder outlasts everything below that keeps files in it.
    test::TemporaryFolder folder;
    const auto container = folder.path();
    // Has to be set before the catalogue is saved: save is given a scope but no path, so the place
    // must come from the surroundings.
    test::ScopedEnvironment containerVariable("TARNU_CONTAINER", container.string());
    DriveCatalog{{DriveEntry::newFile(UUID::random(), "report.txt", std::nullopt, std::chrono::system_clock::now())}}
        .save(DriveScope::main);
    // The model's environment holds a pointer to the clock, and the factories below hold
    // references to the journal, so both are declared ahead of the model and outlive it.
    test::Journal journal;
    ManualViewClock clock;
    AppModel::Environment environment;
    environment.arguments = {"/usr/bin/tarnu"};
    environment.container = container;
    environment.system = std::make_shared<test::FakeSystem>(container, container / "volume");
    environment.clock = &clock;
    environment.ownDefaults = container / "own";
    // The application's engines, its launcher among them, over fakes of the system's parts.
    environment.engines = AppEngines::standard(container);
    // Replaces single factories after standard() has filled in the rest, so the launcher stays the
    // application's own while mounting and uploading are fakes.
    environment.engines.mounter = [&](QObject*) {
        return std::make_unique<test::FakeMounter>(journal, container / "volume");
    };
    environment.engines.uploader = [&] {
        auto uploader = std::make_shared<test::FakeUploader>(journal);
        uploader->ownKeys = true;
        return uploader;
    };
    auto model = std::make_unique<AppModel>(std::move(environment));
    auto search = std::make_unique<AppSearch>(*model);
    EXPECT_FALSE(search->rebuildLauncherIndex()) << "no launcher model before it is set up";

    auto* launcher = dynamic_cast<LauncherController*>(&model->launcher());
    // The cast gives null if the model runs some other launcher; stopping here keeps the calls
    // below off a null pointer.
    ASSERT_NE(launcher, nullptr);
    launcher->setUp();
    // Valid only after setUp(): before it the launcher has no model, which is also why the rebuild
    // above reported false.
    LauncherModel& index = *launcher->model();
    int builds = 0;
    QObject::connect(&index, &LauncherModel::indexChanged, [&] { ++builds; });
    index.refreshIndex();
    // Waits for the first build to be announced and finished. That gives a settled index with
    // current stamps, which the rest of the test depends on.
    ASSERT_TRUE(test::runUntil([&] { return builds == 1 && !index.indexBuilding(); }));
    // This second refresh shows that an ordinary one does not build again. Without it, the build
    // below could not be credited to the rebuild.
    index.refreshIndex();
    EXPECT_FALSE(index.indexBuilding()) << "nothing changed: the index is current";

    {
        // The inner scope destroys the pane before the search object it refers to is reset.
        SearchPane pane(*search);
        pane.rebuild();
        // Checked without waiting: the build must have been started within the rebuild() call
        // itself.
        EXPECT_TRUE(index.indexBuilding());
        ASSERT_TRUE(test::runUntil([&] { return builds == 2 && !index.indexBuilding(); }));
        // The stamp must be there again after the forced build, so that later refreshes can find
        // the index current.
        EXPECT_TRUE(index.catalogStamp());
        EXPECT_TRUE(pane.rebuilt());
    }
    // Torn down by hand, from the dependent to the owner: search is built on the model. The model
    // goes while builds still exists, because the connected lambda writes to it by reference.
    search.reset();
    model.reset();
    test::drain();
}

}  // namespace
}  // namespace tarnu
