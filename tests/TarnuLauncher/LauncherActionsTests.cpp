/*
 * Builds rows by hand, asks a launcher made by the fixture which actions it offers for them, then
 * runs actions and looks at what reached the recording host and desktop objects. Drive rows depend
 * on a drive.json written under host.source, so a test writes its records before it asks for the
 * actions. Results show up in three places: the recorded calls, the launcher's own state (open
 * list, confirmation, staysOpen) and flags kept in the shared defaults.
 */
#include "LauncherTest.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu::test {
namespace {

using Action = LauncherAction;
using Kind = LauncherRow::Kind;

// The ids contain letters, so their lowercase and uppercase forms differ; writeRecord uses the
// first for the folder name and the second inside the record.
const UUID teamDrive = uuid("5A0B7C39-0000-4000-8000-00000000000A");
const UUID otherDrive = uuid("5A0B7C39-0000-4000-8000-00000000000B");

class LauncherActionsTest : public LauncherTest {
  protected:
    // writeRecord dereferences host.source, so it has to be set before a test body runs. Setting
    // the path creates no folder; the tests that need one create it.
    void SetUp() override {
        LauncherTest::SetUp();
        host.source = folder.path() / "volume";
    }

    // An empty optional leaves its key out of the record instead of writing null or false. With
    // two empty optionals the file holds just the id and the name, which is how the tests describe
    // a plain, writable drive.
    void writeRecord(const UUID& drive, std::optional<std::string> workspace, std::optional<bool> readOnly) {
        auto dir = *host.source / "Drives" / drive.lowercased();
        std::filesystem::create_directories(dir);
        nlohmann::json record{{"id", drive.uppercased()}, {"name", "Shared"}};
        if (workspace) record["workspaceId"] = *workspace;
        if (readOnly) record["readOnly"] = *readOnly;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the launcher can read it.
        std::ofstream(dir / "drive.json") << record.dump();
    }

    // Every row made here carries the same file id, so tests tell rows apart by kind, drive, state
    // and path. A folder needs both Kind::folder and State::folder, as neither is derived from the
    // other.
    static LauncherRow driveRow(Kind kind, const UUID& drive, DriveEntry::State state, std::string path = "a.txt") {
        LauncherRow row;
        row.kind = kind;
        auto made = entry("11111111-0000-4000-8000-000000000001", path, state);
        row.payload = made;
        row.id = made.fileId.uppercased();
        row.title = path;
        row.path = path;
        row.drive = DriveScope{drive};
        return row;
    }

    // Keeps the order of the actions, so comparing the result checks the order as well as the
    // content.
    static std::vector<std::string> named(const std::vector<Action>& list) {
        std::vector<std::string> out;
        for (auto action : list) out.emplace_back(title(action));
        return out;
    }

    // Opens the defaults anew on each call, so it sees what was stored. A missing key reads as
    // false.
    bool sharedFlag(const std::string& key) {
        return SharedDefaults(folder.path() / "container").getBool(key).value_or(false);
    }
};

// What each drive row offers, by drive record and state, in order.
TEST_F(LauncherActionsTest, FileAndFolderRowsOfferTheirActionsByDriveAndState) {
    writeRecord(teamDrive, "team-1", true);
    writeRecord(otherDrive, std::nullopt, std::nullopt);
    auto& launcher = make();
    using State = DriveEntry::State;
    // Each case changes the drive or the state. An uploaded file has share link, keep and free up,
    // which pending and writing files lack. The read-only team drive drops "Remove from cloud" and
    // adds the copy action, even for a file still being written; "Comments" is there for its
    // uploaded file and its folder, but not for the writing one.
    struct Case {
        const char* name;
        LauncherRow row;
        std::vector<std::string> offered;
    } cases[] = {
        {"uploaded file, main drive",
         driveRow(Kind::file, DriveScope::main.id, State::uploaded),
         {"Open", "Show in file manager", "Copy path", "Copy share link", "Keep on this computer", "Free up space",
          "Remove from cloud"}},
        {"uploaded file, read-only team drive",
         driveRow(Kind::file, teamDrive, State::uploaded),
         {"Open", "Show in file manager", "Copy path", "Comments", "Make a copy in my drive", "Copy share link",
          "Keep on this computer", "Free up space"}},
        {"pending file, own drive",
         driveRow(Kind::file, otherDrive, State::pending),
         {"Open", "Show in file manager", "Copy path", "Remove from cloud"}},
        {"writing file, read-only team drive",
         driveRow(Kind::file, teamDrive, State::writing),
         {"Open", "Show in file manager", "Copy path", "Make a copy in my drive"}},
        {"folder, main drive",
         driveRow(Kind::folder, DriveScope::main.id, State::folder),
         {"Open", "Copy path", "Copy share link", "Keep on this computer", "Free up space", "Remove from cloud"}},
        {"folder, read-only team drive",
         driveRow(Kind::folder, teamDrive, State::folder),
         {"Open", "Copy path", "Comments", "Make a copy in my drive", "Copy share link", "Keep on this computer",
          "Free up space"}},
    };
    for (const auto& c : cases) EXPECT_EQ(named(launcher.actions(c.row)), c.offered) << c.name;

    // Other kinds, and the hints the panel's keys match.
    LauncherRow local;
    local.kind = Kind::local;
    local.payload = Mover::Candidate{"/home/x/big.mov", 1, {}};
    EXPECT_EQ(named(launcher.actions(local)),
              (std::vector<std::string>{"Open", "Move to Tarnu", "Show in file manager", "Copy path"}));
    // This row has no payload, id or title, so the kind has to be enough to build the list.
    LauncherRow collection;
    collection.kind = Kind::collection;
    EXPECT_EQ(named(launcher.actions(collection)),
              (std::vector<std::string>{"Open", "Edit note", "Share collection", "Delete collection"}));
    EXPECT_EQ(shortcutHint(Action::reveal), "Ctrl+↵");
    EXPECT_EQ(shortcutHint(Action::removeFromCloud), "Ctrl+⌫");
    EXPECT_EQ(shortcutHint(Action::copyPath), "Ctrl+Shift+C");
    EXPECT_EQ(shortcutHint(Action::keep), "");
}

// A record that cannot be read counts as writable and not a team drive.
TEST_F(LauncherActionsTest, AnUnreadableDriveRecordCountsAsWritable) {
    // The folder and the file both exist, so the failure tested is the parsing of the record and
    // not a missing file.
    std::filesystem::create_directories(*host.source / "Drives" / teamDrive.lowercased());
    std::ofstream(*host.source / "Drives" / teamDrive.lowercased() / "drive.json") << "{not json";
    auto& launcher = make();
    auto row = driveRow(Kind::file, teamDrive, DriveEntry::State::uploaded);
    EXPECT_FALSE(launcher.isReadOnly(row));
    EXPECT_EQ(named(launcher.actions(row)).back(), "Remove from cloud");
}

// Return runs the first action, or the highlighted one while the list is
// open; a highlight left past a list that shrank runs nothing.
TEST_F(LauncherActionsTest, RunSelectionRunsTheHighlightedActionAndNothingPastTheList) {
    host.mainMounted = true;
    host.mainPoint = folder.path() / "mnt";
    auto& launcher = make();
    DriveSearch::Found found{entry("11111111-0000-4000-8000-000000000001", "a.txt", DriveEntry::State::pending),
                             "a.txt", DriveScope::main, "Tarnu"};
    launcher.showPreview(LauncherScreen::search(), "a", {{found, std::nullopt}}, {});
    ASSERT_TRUE(launcher.selectedRow());
    launcher.runSelection();
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"open " + (folder.path() / "mnt" / "a.txt").string()});

    launcher.toggleActions();
    ASSERT_TRUE(launcher.showingActions());
    // The index counts from zero: Open is 0, Show in file manager 1, Copy path 2.
    launcher.setActionSelection(2);  // Copy path
    launcher.runSelection();
    EXPECT_EQ(desktop.clipboard, (folder.path() / "mnt" / "a.txt").string());

    // The pending file offers four actions; a highlight on the tenth runs none.
    desktop.calls.clear();
    desktop.clipboard.clear();
    launcher.setActionSelection(9);
    launcher.runSelection();
    EXPECT_TRUE(desktop.calls.empty());
    EXPECT_TRUE(desktop.clipboard.empty());
    // The run that did nothing also moved the stale highlight from 9 back to the first action.
    EXPECT_EQ(launcher.actionSelection(), 0);

    // Ctrl+K twice: closed again with the first action highlighted.
    launcher.toggleActions();
    // The list was still open after the run that did nothing, so the first toggle closes it and
    // this one opens it again.
    launcher.toggleActions();
    EXPECT_TRUE(launcher.showingActions());
    EXPECT_EQ(launcher.actionSelection(), 0);
}

// The find-a-file step is done by opening a file a search found, not one
// picked from the home rows, and not a folder.
TEST_F(LauncherActionsTest, OnlyASearchedFileMarksTheFindAFileStep) {
    host.mainMounted = true;
    host.mainPoint = folder.path() / "mnt";
    auto& launcher = make();
    auto file = driveRow(Kind::file, DriveScope::main.id, DriveEntry::State::uploaded);
    auto folderRow = driveRow(Kind::folder, DriveScope::main.id, DriveEntry::State::folder, "Trips");
    ASSERT_TRUE(launcher.showingDefaults());
    launcher.perform(Action::open, file);
    EXPECT_FALSE(sharedFlag("checklistFoundFile"));
    // A non-empty query leaves the home rows even with no results. The file opened below is the
    // same row as before, so the search now showing is what makes the difference. The flag is not
    // reset in between, so the checks for false must come first.
    launcher.showPreview(LauncherScreen::search(), "trip", {}, {});
    ASSERT_FALSE(launcher.showingDefaults());
    launcher.perform(Action::reveal, folderRow);
    EXPECT_FALSE(sharedFlag("checklistFoundFile"));
    launcher.perform(Action::open, file);
    EXPECT_TRUE(sharedFlag("checklistFoundFile"));
}

// Confirming clears the confirmation before its run, so a run may ask again.
TEST_F(LauncherActionsTest, ConfirmClearsThePendingConfirmationBeforeItsRun) {
    auto& launcher = make();
    int runs = 0;
    launcher.setConfirming(
        LauncherModel::Confirm{"First?", "", "Go", [&] {
                                   ++runs;
                                   launcher.setConfirming(LauncherModel::Confirm{"Second?", "", "Go", [&] { ++runs; }});
                               }});
    // The first run sets runs to 1 and asks "Second?"; clearing after the run would erase that
    // question. The next confirm brings runs to 2, and the third finds nothing pending.
    launcher.confirm();
    ASSERT_TRUE(launcher.confirming());
    EXPECT_EQ(launcher.confirming()->title, "Second?");
    launcher.confirm();
    EXPECT_FALSE(launcher.confirming());
    launcher.confirm();
    EXPECT_EQ(runs, 2);
}

// Rows that hand straight to their services, and the steps that keep the panel open.
TEST_F(LauncherActionsTest, DispatchReachesTheServicesAndKeepsThePanelOpenWhereAsked) {
    writeRecord(teamDrive, "team-1", true);
    auto& launcher = make();
    auto file = driveRow(Kind::file, teamDrive, DriveEntry::State::uploaded);
    launcher.perform(Action::copyShareLink, file);
    launcher.perform(Action::copyToMine, file);
    launcher.perform(Action::comments, file);
    // Counted after all three actions, so this and the count of copies also show that Comments
    // adds neither a share nor a copy.
    ASSERT_EQ(host.shared.size(), 1u);
    EXPECT_EQ(host.shared[0].first, (std::vector<DriveFile>{{DriveScope{teamDrive}, file.as<DriveEntry>()->fileId}}));
    EXPECT_FALSE(host.shared[0].second);
    ASSERT_EQ(host.copied.size(), 1u);
    EXPECT_EQ(host.copied[0].second, DriveScope{teamDrive});

    LauncherRow step;
    step.kind = Kind::setup;
    step.payload = ChecklistItem::findFile;
    launcher.perform(Action::run, step);
    EXPECT_TRUE(launcher.staysOpen());
    EXPECT_TRUE(host.hinting);
    // The same row is reused with another step. staysOpen follows the latest action: true for
    // findFile, false for vault, true again for hiding the checklist.
    step.payload = ChecklistItem::vault;
    launcher.perform(Action::run, step);
    EXPECT_FALSE(launcher.staysOpen());
    launcher.perform(Action::hideChecklist, step);
    EXPECT_TRUE(launcher.staysOpen());
    EXPECT_TRUE(sharedFlag("checklistHidden"));
    // Still the vault call, although hiding the checklist came later.
    EXPECT_EQ(host.calls.back(), "checklist vault");
}

}  // namespace
}  // namespace tarnu::test
