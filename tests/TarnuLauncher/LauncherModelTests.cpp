/*
 * Drives a LauncherModel through its screens, queries and selection and checks what it publishes.
 * Searches run on worker threads and announce themselves through searchStarting, which tests
 * replace in order to count searches or hold one back at a chosen moment. Their results come back
 * through the event loop, so a test changes something, lets settle() or runUntil() turn the loop,
 * and then compares. The races between an old search and a newer query, an opened page or the end
 * of the model are made repeatable by blocking the worker on a condition variable and releasing it
 * later.
 */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "LauncherTest.h"

namespace tarnu::test {
namespace {

using Screen = LauncherScreen;

class LauncherModelTest : public LauncherTest {};

TEST_F(LauncherModelTest, OpeningAgainLandsOnTheHomeRowsWhereverItWasLeft) {
    auto& launcher = make();
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "report.pdf", DriveEntry::State::uploaded)});
    launcher.prepareForShow();
    waitForIndex();
    // Each case leaves the home rows in its own way. The opening that follows puts the model back,
    // so a case does not inherit the screen of the one before.
    struct Case {
        const char* name;
        std::function<void()> leave;
    } cases[] = {
        {"typed query", [&] { launcher.setQuery("report"); }},
        {"collection screen", [&] { launcher.openPage(LauncherPage::drives()); }},
        {"activity screen", [&] { launcher.showActivity(); }},
        {"move screen", [&] { launcher.showMove(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        settle();
        // Read after leaving the home rows and before opening, so the difference of one below
        // belongs to prepareForShow() alone.
        int opened = launcher.openCount();
        launcher.prepareForShow();
        settle();
        EXPECT_EQ(launcher.screen(), Screen::search());
        EXPECT_EQ(launcher.query(), "");
        EXPECT_EQ(launcher.fieldText(), "");
        EXPECT_TRUE(launcher.showingDefaults());
        EXPECT_EQ(launcher.results(), launcher.defaultRows());
        EXPECT_EQ(launcher.openCount(), opened + 1);
        EXPECT_FALSE(host.hinting);
    }
}

TEST_F(LauncherModelTest, BlankQueriesShowTheHomeRowsAndOnlyChangedTextSearches) {
    auto& launcher = make();
    // Atomic because the hook runs on a search's worker thread while the test thread reads the
    // count.
    std::atomic<int> started{0};
    launcher.searchStarting = [&](std::uint64_t) { ++started; };
    launcher.prepareForShow();
    // The mover's walk of the home folder ends with a new local-file index,
    // which searches again; it is let finish first.
    ASSERT_TRUE(runUntil([&] { return !launcher.mover().scanning(); }));
    settle();
    // Blank includes tabs and the full-width space U+3000, not just the ASCII space. None of these
    // starts a search.
    for (const char* blank : {"   ", "\t \t", " \u3000 "}) {
        SCOPED_TRACE(blank);
        launcher.setQuery(blank);
        EXPECT_TRUE(launcher.showingDefaults());
        EXPECT_EQ(launcher.results(), launcher.defaultRows());
    }
    settle();
    EXPECT_EQ(started.load(), 0);

    // Connected after the blank queries, so it counts from "quit" on. Setting the same text again,
    // by either method, must neither emit the signal nor start a search.
    int queries = 0;
    QObject::connect(&launcher, &LauncherModel::queryChanged, [&] { ++queries; });
    launcher.setQuery("quit");
    settle();
    EXPECT_EQ(started.load(), 1);
    EXPECT_FALSE(launcher.showingDefaults());
    EXPECT_EQ(titles(launcher.results()), std::vector<std::string>{"Quit Tarnu"});
    launcher.setQuery("quit");
    launcher.applyQuery("quit");
    settle();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(queries, 1);
    launcher.setQuery("quit t");
    settle();
    EXPECT_EQ(started.load(), 2);
}

TEST_F(LauncherModelTest, AnOlderSearchHeldBackNeverReplacesANewerOne) {
    auto& launcher = make();
    launcher.prepareForShow();
    settle();
    // Guards hold. The worker waits with it and the test thread changes hold under it.
    std::mutex lock;
    std::condition_variable released;
    bool hold = true;
    std::atomic<bool> firstWaiting{false};
    std::atomic<std::uint64_t> first{0};
    // The first search to arrive stores its generation in first and waits; others pass straight
    // through. With generations 5 and 6, say, 5 replaces the 0 and waits, while for 6 the exchange
    // fails, 6 differs from 5 and the hook returns.
    launcher.searchStarting = [&](std::uint64_t generation) {
        std::unique_lock guard(lock);
        std::uint64_t none = 0;
        if (!first.compare_exchange_strong(none, generation) && first != generation) return;
        firstWaiting = true;
        // Waiting gives up the mutex, so the newer search can enter the hook while this one is
        // held.
        released.wait(guard, [&] { return !hold; });
    };
    // Records each published list, since a stale result that is soon replaced would not show in
    // the final state.
    std::vector<std::vector<std::string>> published;
    QObject::connect(&launcher, &LauncherModel::resultsChanged,
                     [&] { published.push_back(titles(launcher.results())); });
    launcher.setQuery("quit");
    // The second query must wait until the first search is really held. Set earlier, it could
    // replace the first before that search began, and there would be no late result to test.
    ASSERT_TRUE(runUntil([&] { return firstWaiting.load(); }));
    launcher.setQuery("upload");
    {
        // Changing hold under the mutex keeps the change from slipping between the worker's check
        // and its sleep, where the notification would be lost.
        std::lock_guard guard(lock);
        hold = false;
    }
    released.notify_all();
    ASSERT_TRUE(runUntil([&] { return !launcher.results().empty() && !launcher.showingDefaults(); }));
    settle();
    EXPECT_EQ(titles(launcher.results()), (std::vector<std::string>{"Upload activity", "Uploads"}));
    for (const auto& list : published) EXPECT_NE(list, std::vector<std::string>{"Quit Tarnu"});
}

// Holds every search at its start until released.
struct SearchGate {
    std::mutex lock;
    std::condition_variable released;
    bool hold = true;
    // Counts the searches that have reached the gate. It is raised before the wait, so a test can
    // see that a search is inside and held.
    std::atomic<int> waiting{0};

    // The returned function keeps a pointer to this gate, so the gate must outlive each search
    // that may still call it.
    std::function<void(std::uint64_t)> starting() {
        return [this](std::uint64_t) {
            std::unique_lock guard(lock);
            ++waiting;
            released.wait(guard, [&] { return !hold; });
        };
    }
    // The gate stays open afterwards: hold remains false, so later searches pass without waiting.
    void release() {
        {
            std::lock_guard guard(lock);
            hold = false;
        }
        released.notify_all();
    }
};

TEST_F(LauncherModelTest, ASearchStillRunningWhenAPageOpensLeavesTheResultsAlone) {
    auto& launcher = make();
    launcher.prepareForShow();
    settle();
    auto home = launcher.results();
    SearchGate gate;
    launcher.searchStarting = gate.starting();
    launcher.setQuery("quit");
    ASSERT_TRUE(runUntil([&] { return gate.waiting.load() == 1; }));
    launcher.openPage(LauncherPage::drives());
    gate.release();
    settle();
    // Neither opening the page nor the search that ends late may touch the results; both leave the
    // home rows as they were.
    EXPECT_EQ(launcher.results(), home);
    EXPECT_TRUE(launcher.showingDefaults());
}

TEST_F(LauncherModelTest, DestroyingTheModelWhileItsWorkersRunIsSafe) {
    std::vector<DriveEntry> entries;
    // The counter fills the last twelve digits of the id, so 7 gives ...-000000000007 and each id
    // is valid and different. The text takes 36 characters and a terminator, which fits in 40.
    for (int i = 0; i < 2000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "6A3C1B9E-0000-4000-8000-%012d", i);
        entries.push_back(entry(id, "report " + std::to_string(i) + ".pdf", DriveEntry::State::uploaded));
    }
    saveCatalog(DriveScope::main, std::move(entries));
    auto& launcher = make();
    SearchGate gate;
    launcher.searchStarting = gate.starting();
    launcher.prepareForShow();  // starts the index build
    launcher.setQuery("report");
    ASSERT_TRUE(runUntil([&] { return gate.waiting.load() == 1; }));
    // The search is let go only once the model is being torn down.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.release();
    });
    // The launcher reference dangles from here on and must not be used again.
    model.reset();
    // Joined before the gate and the thread leave scope; destroying a thread that is still
    // joinable ends the program.
    releaser.join();
    // Workers may have queued calls for the model before it went. Several rounds with pauses also
    // deliver those that arrive late, so a call into the destroyed model would show up here.
    for (int i = 0; i < 5; ++i) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain();
}

TEST_F(LauncherModelTest, TheWheelStepsTheListWindowByThirtyPoints) {
    auto& launcher = make();
    // The top row can move between 0 and 2, so both ends are reached below.
    launcher.setListTopLimit(2);
    // A negative delta moves the window down. Each full 30 points is one row and the rest is kept
    // for the next turn: -45 gives one row and -15, and the next -15 completes the second row.
    // Rows beyond an end are dropped but the remainder is not: 95 is three rows and 5, so from row
    // 1 the window stops at 0 with 5 left.
    struct Step {
        double delta;
        int top;
        double left;
    } steps[] = {
        {-45, 1, -15}, {-15, 2, 0}, {-60, 2, 0}, {29, 2, 29}, {1, 1, 0}, {95, 0, 5},
    };
    // The steps build on each other through the kept remainder, so their order matters.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.delta);
        launcher.scroll(step.delta);
        EXPECT_EQ(launcher.listTop(), step.top);
        EXPECT_DOUBLE_EQ(launcher.wheel(), step.left);
    }
}

TEST_F(LauncherModelTest, TheSelectionStopsAtTheEndsAndTheActionsHighlightWraps) {
    host.teamList = {{"t1", "Acme", TeamWorkspace::Role::owner, 1, 2}};
    host.memberLists["t1"] = {{"u1", "ada@example.com"}};
    // Naming the key is enough: operator[] creates a default entry, and its one drive is the main
    // drive seen in the rows below.
    host.teams["t1"];
    auto& launcher = make();
    launcher.openPage(LauncherPage::teamPage("t1"));
    auto rows = launcher.rows();
    ASSERT_EQ(ids(rows),
              (std::vector<std::string>{"item:invite:t1", "item:newDrive:t1",
                                        "item:drive:t1:" + DriveScope::main.id.uppercased(), "item:member:t1:u1"}));
    launcher.moveSelection(-1);
    EXPECT_EQ(launcher.selection(), 0);
    // Ten steps are more than the four rows allow, so the selection must stop at the last one, 3.
    for (int i = 0; i < 10; ++i) launcher.moveSelection(1);
    EXPECT_EQ(launcher.selection(), 3);

    // A member offers two actions: the highlight wraps both ways.
    launcher.setShowingActions(true);
    launcher.moveSelection(1);
    EXPECT_EQ(launcher.actionSelection(), 1);
    launcher.moveSelection(1);
    EXPECT_EQ(launcher.actionSelection(), 0);
    launcher.moveSelection(-1);
    EXPECT_EQ(launcher.actionSelection(), 1);
    // Moving the highlight has left the row selection where it was.
    EXPECT_EQ(launcher.selection(), 3);

    // With the list open the arrows move within the row's actions, never
    // to another row.
    launcher.showSearch();
    settle();
    ASSERT_TRUE(launcher.selectedRow());
    launcher.setShowingActions(true);
    launcher.setActionSelection(0);
    launcher.moveSelection(1);
    const auto offered = static_cast<int>(launcher.actions(*launcher.selectedRow()).size());
    // The number of actions depends on the row. With a single one the highlight wraps back to 0,
    // with more it stands on 1.
    EXPECT_EQ(launcher.actionSelection(), 1 % offered);
    EXPECT_EQ(launcher.selection(), 0);

    // Rows that shrank below the selection leave nothing selected.
    launcher.setSelection(100000);
    EXPECT_FALSE(launcher.selectedRow());
}

TEST_F(LauncherModelTest, OnlyListScreensCloseAfterAnAction) {
    auto& launcher = make();
    struct Case {
        std::function<void()> go;
        bool closes;
        const char* name;
    } cases[] = {
        {[&] { launcher.showSearch(); }, true, "search"},
        {[&] { launcher.openPage(LauncherPage::drives()); }, true, "page"},
        {[&] { launcher.showMove(); }, false, "move"},
        {[&] { launcher.showActivity(); }, false, "activity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.go();
        // The flag is set on both sides of the check, so what an earlier case left does not
        // matter. Closing takes both a list screen and a cleared flag.
        launcher.setStaysOpen(false);
        EXPECT_EQ(launcher.closesAfterRun(), c.closes);
        launcher.setStaysOpen(true);
        EXPECT_FALSE(launcher.closesAfterRun());
    }
}

TEST_F(LauncherModelTest, APageFiltersItsRowsWithoutTouchingTheSearchResults) {
    DriveInfo work(uuid("2F000000-0000-4000-8000-000000000002"), "Work", std::nullopt, {});
    host.personal.list = {DriveInfo::main("Tarnu"), work};
    auto& launcher = make();
    launcher.prepareForShow();
    settle();
    auto home = launcher.results();
    launcher.openPage(LauncherPage::drives());
    EXPECT_EQ(launcher.pageSubtitle(), "0 of 2 connected");
    launcher.setQuery("work");
    settle();
    // rows() is what the page shows, here without "New drive", which does not match. results()
    // still holds the home rows for the search screen.
    EXPECT_EQ(titles(launcher.rows()), std::vector<std::string>{"Work"});
    EXPECT_EQ(launcher.results(), home);
    EXPECT_EQ(launcher.fieldText(), "work");
}

TEST_F(LauncherModelTest, APreviewShowsWhatItWasGivenAndNothingRecomputesIt) {
    host.checklist = {ChecklistItem::vault};
    host.teamList = {{"t1", "Acme"}};
    host.setups = {{"t1", TeamSetupNext::invite}};
    auto& launcher = make();
    DriveSearch::Found found{entry("6A3C1B9E-0000-4000-8000-000000000001", "beach.jpg", DriveEntry::State::pending),
                             "Photos/beach.jpg", DriveScope::main, "Tarnu"};
    // The query is a space on purpose. In a preview an empty query stands for the home rows, while
    // a space shows the given hits.
    launcher.showPreview(Screen::search(), " ", {{found, std::nullopt}}, {});
    EXPECT_FALSE(launcher.showingDefaults());
    ASSERT_EQ(launcher.results().size(), 1u);
    EXPECT_EQ(launcher.results()[0].title, "beach.jpg");
    // The entry is pending and lies in a folder, yet the row gets neither a badge nor a detail,
    // since none came with the hit.
    EXPECT_EQ(launcher.results()[0].state, std::nullopt);
    EXPECT_EQ(launcher.results()[0].detail, std::nullopt);

    // Outside a preview this would start a search and replace the single row.
    launcher.setQuery("quit");
    launcher.showSearch();
    settle();
    EXPECT_EQ(launcher.results().size(), 1u);

    // With an empty query the preview builds the home rows from the host: open setup steps first,
    // then team setup, then commands, with the settings at the end.
    launcher.showPreview(Screen::search(), "", {}, {});
    auto rows = ids(launcher.results());
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "setup:vault");
    EXPECT_EQ(rows[1], "team:setUp:t1::");
    // The preview behaves as if the main drive were connected.
    EXPECT_EQ(rows[2], "cmd:openDrive");
    EXPECT_EQ(rows.back(), "settings:about");
    // The host is read again by each preview, so with the checklist empty the team's setup row
    // moves up to first place.
    host.checklist.clear();
    launcher.showPreview(Screen::search(), "", {}, {});
    EXPECT_EQ(ids(launcher.results())[0], "team:setUp:t1::");
}

TEST(LauncherRowLocation, NamesTheDriveAndTheFolder) {
    struct Case {
        // The last part of the path is the file's name and is left out; the drive's name goes in
        // front of the remaining folders. An empty path gives just the drive.
        std::string path;
        std::string location;
    } cases[] = {{"a.txt", "Work"}, {"Docs/2024/a.txt", "Work/Docs/2024"}, {"", "Work"}};
    for (const auto& c : cases) {
        LauncherRow row;
        row.kind = LauncherRow::Kind::file;
        row.path = c.path;
        row.driveName = "Work";
        EXPECT_EQ(row.location(), c.location) << c.path;
    }
    LauncherRow local;
    local.kind = LauncherRow::Kind::local;
    // A file outside any drive takes its location from the candidate's path, with the home folder
    // shortened to ~ and the file name dropped.
    local.payload = Mover::Candidate{std::filesystem::path(std::getenv("HOME")) / "Movies" / "big.mov", 1, {}};
    EXPECT_EQ(local.location(), "~/Movies");
}

}  // namespace
}  // namespace tarnu::test
