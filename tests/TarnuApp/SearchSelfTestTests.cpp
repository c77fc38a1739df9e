#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/App/SearchSelfTest.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveLabels.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LauncherRow row(std::string title, std::string path, std::optional<std::string> detail = std::nullopt,
                std::optional<std::string> trailing = std::nullopt) {
    LauncherRow made;
    made.id = title;
    made.kind = LauncherRow::Kind::file;
    made.title = std::move(title);
    made.path = std::move(path);
    made.detail = std::move(detail);
    made.trailing = std::move(trailing);
    made.driveName = "Tarnu";
    return made;
}

TEST(SearchSelfTest, TheRowsSummaryNamesEachPlaceAndStopsAtEight) {
    const std::pair<LauncherRow, std::string> rows[] = {
        {row("kyoto.jpg", "Trips/Japan/kyoto.jpg"), "    kyoto.jpg \u00b7 Tarnu/Trips/Japan"},
        // A detail is the place, even beside a path.
        {row("kyoto.jpg", "Trips/kyoto.jpg", "temple, garden"), "    kyoto.jpg \u00b7 temple, garden"},
        // A file at the top of its drive: the drive's name alone.
        {row("notes.txt", "notes.txt", std::nullopt, "2 MB"), "    notes.txt \u00b7 Tarnu \u00b7 2 MB"},
    };
    for (const auto& [given, line] : rows)
        EXPECT_EQ(launcherRowsSummary({given}), std::vector<std::string>{line}) << line;

    std::vector<LauncherRow> twelve(12, row("a", "a"));
    EXPECT_EQ(launcherRowsSummary(twelve).size(), 8u);
    EXPECT_TRUE(launcherRowsSummary({}).empty());
}

// The person's own drive alone, never mounted.
class OneDrive final : public LauncherDrives {
  public:
    std::vector<DriveInfo> drives() const override { return {DriveInfo::main("Tarnu")}; }
    std::vector<DriveInfo> openable() const override { return drives(); }
    bool isMounted(const DriveInfo&) const override { return false; }
    bool isBusy(const DriveInfo&) const override { return false; }
    bool isReadOnly(const DriveInfo&) const override { return false; }
    bool isViewer() const override { return false; }
    std::string volumeName(const DriveInfo& d) const override { return d.name; }
    void open(const DriveInfo&) override {}
    void eject(const DriveInfo&) override {}
    void mount(const DriveInfo&) override {}
};

// An application with that drive and no teams, for the launcher to list.
class ListingHost final : public LauncherHost {
  public:
    OneDrive personal;
    CollabRules::Calendar zone{"UTC", "en_US"};
    LauncherDrives& personalDrives() override { return personal; }
    LauncherDrives* teamDrives(const std::string&) override { return nullptr; }
    bool isMainMounted() const override { return false; }
    std::map<UUID, std::filesystem::path> driveMounts() const override { return {}; }
    std::optional<std::filesystem::path> mounterSource() const override { return std::nullopt; }
    std::vector<TeamWorkspace> workspaces() const override { return {}; }
    std::optional<std::vector<TeamMember>> members(const std::string&) const override { return std::nullopt; }
    std::vector<TeamInvite> invites(const std::string&) const override { return {}; }
    std::optional<Me> me() const override { return std::nullopt; }
    std::vector<std::pair<std::string, TeamSetupNext>> teamSetups() const override { return {}; }
    void loadPeople(const TeamWorkspace&, std::function<void()> done) override { done(); }
    std::vector<CollabRules::ActivityLine> activityLines(const std::string&) const override { return {}; }
    void loadActivity(const TeamWorkspace&, double, std::function<void()> done) override { done(); }
    std::optional<int> commentTotal(const DriveScope&, const UUID&) const override { return std::nullopt; }
    UUID teamDriveScope(const std::string&, const UUID& drive) const override { return drive; }
    void showTeamSettings(const std::string&, TeamPaneFocus) override {}
    void openComments(const DriveScope&, const UUID&) override {}
    void openTeamSetup(const std::string&, bool) override {}
    std::vector<ChecklistItem> remainingChecklist() const override { return {}; }
    void setMovedFile(bool) override {}
    void setChecklistHinting(bool) override {}
    bool canCheckForUpdates() const override { return false; }
    const CollabRules::Calendar& calendar() const override { return zone; }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// A launcher over three files of the person's drive, one with photo labels,
// in a container of its own, with the short waits a test can afford.
class SearchSelfTestRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder.path() / "container" / "Drive");
        fs::create_directories(folder.path() / "home");
        fs::create_directories(folder.path() / "applications");
        DriveCatalog catalog;
        for (const auto& [id, name] : {std::pair{"6A3C1B9E-0000-4000-8000-000000000001", "kyoto.jpg"},
                                       std::pair{"6A3C1B9E-0000-4000-8000-000000000002", "beach.jpg"},
                                       std::pair{"6A3C1B9E-0000-4000-8000-000000000003", "beach house.pdf"}}) {
            auto entry = DriveEntry::newFile(*UUID::parse(id), name, std::nullopt, StoreDate{});
            entry.state = DriveEntry::State::pending;
            catalog.entries.push_back(entry);
        }
        DriveLabels::setEntry(DriveLabels::key(catalog.entries[0]), {{"temple", "garden"}, std::nullopt});
        catalog.save(DriveScope::main);
        // A list written just now could still be changing; the index takes a settled one.
        fs::last_write_time(*DriveScope::main.catalogURL(), fs::file_time_type::clock::now() - 100s);
    }
    void TearDown() override {
        model.reset();
        drain();
    }

    LauncherModel& make() {
        LauncherModel::Options options;
        options.applications = std::make_shared<Applications>(std::vector<fs::path>{folder.path() / "applications"});
        options.scanAtStart = false;
        LauncherPlatform platform;
        platform.open = [](const fs::path&) {};
        platform.reveal = [](const std::vector<fs::path>&) {};
        platform.launchApplication = [](const fs::path&) {};
        platform.setClipboard = [](const std::string&) {};
        platform.beep = [] {};
        platform.removeOnlyFromMounts = false;
        options.platform = platform;
        model = std::make_unique<LauncherModel>(host, options);
        model->prepareForShow();
        EXPECT_TRUE(runUntil([&] { return !model->indexBuilding(); }, 30s));
        return *model;
    }

    // Runs the main thread's work for `time`.
    static void runFor(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        runUntil([&] { return std::chrono::steady_clock::now() > end; });
    }

    // The report of a run over `words`, once it is done.
    std::optional<std::vector<std::string>> run(std::vector<std::string> words) {
        std::optional<std::vector<std::string>> report;
        runSearchSelfTest(
            *model, std::move(words), [&](std::vector<std::string> lines) { report = std::move(lines); }, quick);
        EXPECT_TRUE(runUntil([&] { return report.has_value(); }, 30s));
        return report;
    }

    TemporaryFolder folder;
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", (folder.path() / "container").string()};
    ScopedEnvironment homeVariable{"HOME", (folder.path() / "home").string()};
    ListingHost host;
    std::unique_ptr<LauncherModel> model;
    const RowsWait quick{100, 10ms, 10ms};
};

// The wait ends a pause after the rows differ from those given, or once its
// polls run out; it never calls back after the launcher went.
TEST_F(SearchSelfTestRun, TheWaitEndsOnceTheRowsChangeOrThePollsRunOut) {
    LauncherModel& launcher = make();
    bool done = false;
    // Rows other than those given from the start: a poll every hour would
    // never end within the test.
    waitForLauncherRows(
        {row("gone.txt", "gone.txt")}, launcher, [&] { done = true; }, RowsWait{200, 1h, 10ms});
    EXPECT_TRUE(runUntil([&] { return done; }, 5s));

    done = false;
    const auto start = std::chrono::steady_clock::now();
    waitForLauncherRows(
        launcher.rows(), launcher, [&] { done = true; }, RowsWait{4, 25ms, 25ms});
    ASSERT_TRUE(runUntil([&] { return done; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 125ms);

    done = false;
    waitForLauncherRows(
        launcher.rows(), launcher, [&] { done = true; }, RowsWait{2, 10ms, 10ms});
    model.reset();
    runFor(100ms);
    EXPECT_FALSE(done);
}

// Every word is searched in turn, the last search is saved as a collection
// with the note, opened, seen on the home list and deleted again.
TEST_F(SearchSelfTestRun, TheReportFollowsTheSearchesAndTheSavedCollection) {
    make();
    const auto report = run({"temple", "beach"});
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (std::vector<std::string>{
                           "search:",
                           "  \"temple\": 1 rows, drive content matches first-listed:",
                           "    kyoto.jpg \u00b7 Photo \u00b7 temple",
                           "  \"beach\": 2 rows, drive content matches first-listed:",
                           "  save: screen naming, title \"Beach\"",
                           "  opened \"Beach\" note \"Self-test note\": 2 rows",
                           "    beach.jpg \u00b7 Tarnu",
                           "    beach house.pdf \u00b7 Tarnu",
                           "  home:    Beach \u00b7 Self-test note \u00b7 2 files",
                           "  deleted; collections left: 0",
                       }));
    EXPECT_TRUE(model->collections().items().empty());
}

// A last search with no files to save: the report says no collection opened,
// on which screen, and nothing is saved.
TEST_F(SearchSelfTestRun, NothingToSaveMeansNoCollectionOpened) {
    make();
    for (const auto& words : {std::vector<std::string>{}, std::vector<std::string>{"zzzz"}}) {
        const auto report = run(words);
        ASSERT_TRUE(report);
        ASSERT_FALSE(report->empty());
        EXPECT_EQ(report->back(), "  no collection opened (screen search)") << words.size();
        EXPECT_TRUE(model->collections().items().empty());
    }
}

// A launcher that goes during the run ends it without a report.
TEST_F(SearchSelfTestRun, ALauncherThatGoesEndsTheRunWithoutAReport) {
    make();
    bool reported = false;
    runSearchSelfTest(
        *model, {"beach"}, [&](std::vector<std::string>) { reported = true; }, quick);
    runFor(100ms);
    model.reset();
    runFor(300ms);
    EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace tarnu::test
