/*
 * Checks the list the launcher shows before anything is typed, and how it is rebuilt when its
 * sources change. A test arranges the fake host, desktop files, stored collections or a saved
 * catalog, then builds the launcher with make(). Rows are read from defaultRows(), or from
 * results() after prepareForShow(). Part of that work finishes later, so tests wait with runUntil,
 * settle or waitForIndex before they compare.
 */
#include "LauncherTest.h"

namespace tarnu::test {
namespace {

class LauncherHomeTest : public LauncherTest {};

// Built from the program's own pane list, so a new pane extends the expectation by itself.
std::vector<std::string> settingsIds() {
    std::vector<std::string> out;
    for (auto pane : allSettingsPanes) out.push_back("settings:" + std::string(rawValue(pane)));
    return out;
}

TEST_F(LauncherHomeTest, TheHomeListGathersEverySourceInItsOrder) {
    DriveInfo work(uuid("2F000000-0000-4000-8000-000000000002"), "Work", std::nullopt, {});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> start;
    } cases[] = {
        {"hidden checklist, nothing else",
         [&] {},
         {"cmd:connect", "cmd:moveBigFiles", "cmd:uploadActivity", "cmd:showOnboarding", "cmd:quit"}},
        {"mounted, two drives, updater",
         [&] {
             // A mounted main drive swaps the connect command for open and disconnect, the second
             // drive brings the drives page, and canCheck adds the update command.
             host.mainMounted = true;
             host.canCheck = true;
             host.personal.list = {DriveInfo::main("Tarnu"), work};
         },
         {"cmd:openDrive", "cmd:disconnect", "cmd:moveBigFiles", "cmd:uploadActivity", "page:drives",
          "cmd:showOnboarding", "cmd:checkForUpdates", "cmd:quit"}},
        {"checklist, set-up, team",
         [&] {
             host.checklist = {ChecklistItem::vault, ChecklistItem::shortcut};
             host.teamList = {{"t1", "Acme"}};
             host.setups = {{"t1", TeamSetupNext::ready}};
         },
         {"setup:vault", "setup:shortcut", "team:setUp:t1::", "cmd:connect", "cmd:moveBigFiles", "cmd:uploadActivity",
          "page:team:t1", "cmd:showOnboarding", "cmd:quit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A blank host for each case, so a mounted drive or team can't carry over into the next.
        host = FakeHost();
        c.arrange();
        auto& launcher = make();
        auto rows = launcher.defaultRows();
        auto expected = c.start;
        auto panes = settingsIds();
        expected.insert(expected.end(), panes.begin(), panes.end());
        EXPECT_EQ(ids(rows), expected);
    }
    // model is still the launcher of the last case, so row 0 is the vault step and row 2 the
    // team's set-up.
    EXPECT_EQ(model->defaultRows()[0].title, "Create your vault");
    EXPECT_EQ(model->defaultRows()[2].trailing, "Next: Done");
}

TEST_F(LauncherHomeTest, CollectionsComeAfterSetUpAndApplicationsLastByName) {
    // Neither file names nor writing order match the expected result. Plain character order would
    // put "Editor 10" before "Editor 2" and both before "archive"; the list ignores case and
    // compares numbers by value.
    writeApplication("b.desktop", "Editor 10");
    writeApplication("a.desktop", "Editor 2");
    writeApplication("c.desktop", "archive");
    Collections::Item item{uuid("0C000000-0000-4000-8000-00000000000C"), "Beach", "", "beach", StoreDate{}, {}};
    Collections::write({item}, {});
    auto& launcher = make();
    launcher.prepareForShow();
    // One collection, five commands, fifteen settings panes and three applications: 24 rows.
    ASSERT_TRUE(runUntil([&] { return launcher.results().size() == 1 + 5 + 15 + 3; }));
    auto rows = titles(launcher.results());
    EXPECT_EQ(rows[0], "Beach");
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()),
              (std::vector<std::string>{"archive", "Editor 2", "Editor 10"}));
}

TEST_F(LauncherHomeTest, ReListingKeepsTheSelectedRowOrReturnsToTheFirst) {
    auto& launcher = make();
    launcher.prepareForShow();
    settle();
    launcher.setSelection(2);
    auto selected = launcher.selectedRow()->id;
    writeApplication("a.desktop", "Atlas");
    launcher.runSearch();  // the applications' scan comes back with one more row
    launcher.setSelection(2);
    ASSERT_TRUE(runUntil([&] { return launcher.results().size() == 5 + 15 + 1; }));
    EXPECT_EQ(launcher.selectedRow()->id, selected);

    // Connecting moves the selected row down; disconnecting takes the next one away.
    launcher.setSelection(1);
    ASSERT_EQ(launcher.selectedRow()->id, "cmd:moveBigFiles");
    // Connect gives way to two rows, so the row selected at 1 moves to 2.
    host.mainMounted = true;
    launcher.refreshDefaults();
    EXPECT_EQ(launcher.selection(), 2);
    launcher.setSelection(1);
    ASSERT_EQ(launcher.selectedRow()->id, "cmd:disconnect");
    // The selected disconnect row no longer exists after this, so the selection falls back to 0.
    host.mainMounted = false;
    launcher.refreshDefaults();
    EXPECT_EQ(launcher.selection(), 0);

    // With a typed query the search runs again instead.
    launcher.setQuery("quit");
    settle();
    launcher.refreshDefaults();
    settle();
    EXPECT_FALSE(launcher.showingDefaults());
}

TEST_F(LauncherHomeTest, TheFirstOpeningCountsACollectionsFilesOnceTheIndexArrives) {
    // Two of the three names contain the collection's query "beach", hence "2 files".
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "beach.jpg", DriveEntry::State::uploaded),
                 entry("6A3C1B9E-0000-4000-8000-000000000002", "beach day.jpg", DriveEntry::State::uploaded),
                 entry("6A3C1B9E-0000-4000-8000-000000000003", "report.pdf", DriveEntry::State::uploaded)});
    Collections::Item item{uuid("0C000000-0000-4000-8000-00000000000C"), "Beach", "", "beach", StoreDate{}, {}};
    Collections::write({item}, {});
    auto& launcher = make();
    launcher.prepareForShow();
    // The count needs the index; settling afterwards lets the re-listing that follows it finish.
    waitForIndex();
    settle();
    ASSERT_TRUE(launcher.showingDefaults());
    auto rows = launcher.results();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].title, "Beach");
    EXPECT_EQ(rows[0].trailing, "2 files");
}

TEST_F(LauncherHomeTest, OpeningReadsEachTeamsFeedThenReLists) {
    host.teamList = {{"t1", "Acme"}, {"t2", "Zen"}};
    auto& launcher = make();
    launcher.prepareForShow();
    settle();
    // The whole log is compared, so a repeated or extra call would fail too.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"activity t1 60", "activity t2 60"}));
    EXPECT_TRUE(launcher.showingDefaults());
    EXPECT_EQ(launcher.results(), launcher.defaultRows());
}

}  // namespace
}  // namespace tarnu::test
