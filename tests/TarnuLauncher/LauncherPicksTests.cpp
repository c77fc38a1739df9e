#include "LauncherTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using Kind = LauncherRow::Kind;
using State = DriveEntry::State;

class LauncherPicksTest : public LauncherTest {
  protected:
    // Four search results: three files and a folder.
    LauncherModel& listed() {
        auto& launcher = make();
        std::vector<LauncherModel::PreviewFile> files;
        for (int i = 1; i <= 4; ++i) {
            auto id = "44444444-0000-4000-8000-00000000000" + std::to_string(i);
            auto item = entry(id.c_str(), "f" + std::to_string(i), i == 4 ? State::folder : State::uploaded);
            files.push_back({{item, item.name, DriveScope::main, "Tarnu"}, std::nullopt});
        }
        launcher.showPreview(LauncherScreen::search(), "f", files, {});
        return launcher;
    }

    static Mover::Candidate candidate(const fs::path& path, std::uint64_t size = 300'000'000) {
        return {path, size, {}};
    }
};

// Clicks with Shift or Ctrl gather files and folders; a single row is never a pick.
TEST_F(LauncherPicksTest, ClicksAndShiftArrowsMakePicksOfTwoOrMore) {
    auto& launcher = listed();
    using M = LauncherModel::Modifier;
    struct Step {
        int index;
        int modifiers;
    };
    struct Case {
        const char* name;
        std::vector<Step> clicks;
        std::size_t picked;
    } cases[] = {
        {"ctrl-click a second file", {{0, 0}, {1, M::command}}, 2},
        {"ctrl-click the first again", {{0, 0}, {1, M::command}, {0, M::command}}, 0},
        {"shift-click three below", {{0, 0}, {3, M::shift}}, 4},
        {"shift wins over ctrl", {{0, 0}, {2, M::shift | M::command}}, 3},
        {"plain click ends it", {{0, 0}, {2, M::shift}, {1, 0}}, 0},
        {"ctrl folds a range in", {{0, 0}, {1, M::shift}, {3, M::command}}, 3},
    };
    for (const auto& c : cases) {
        launcher.clearPick();
        launcher.setSelection(0);
        for (auto step : c.clicks) launcher.click(step.index, step.modifiers);
        EXPECT_EQ(launcher.pickedRows().size(), c.picked) << c.name;
    }
    launcher.clearPick();
    launcher.setSelection(0);
    launcher.click(2, M::shift);
    const auto rows = launcher.rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(launcher.actionsTitle(rows[2]), "3 items");
    EXPECT_EQ(launcher.actionsTitle(rows[3]), rows[3].title);
    // Three picked rows offer the pick's actions; Return shows all in one call.
    std::vector<std::string> offered;
    for (auto action : launcher.actions(launcher.rows()[1])) offered.emplace_back(title(action));
    EXPECT_EQ(offered, (std::vector<std::string>{"Show in file manager", "Copy path", "Keep on this computer",
                                                 "Free up space", "Remove from cloud"}));

    // Shift with the arrows extends from the selection; a plain arrow ends it.
    launcher.clearPick();
    launcher.setSelection(0);
    launcher.extendPick(1);
    EXPECT_EQ(launcher.pickedRows().size(), 2u);
    launcher.moveSelection(1);
    EXPECT_TRUE(launcher.pickedRows().empty());
}

// Picks belong to the search screen and to collections that still exist.
TEST_F(LauncherPicksTest, AScreenWithoutPicksTakesShiftClicksAsPlainOnes) {
    auto& launcher = listed();
    launcher.showPreview(LauncherScreen::collectionScreen(uuid("55555555-0000-4000-8000-000000000001")), "f", {}, {});
    EXPECT_FALSE(launcher.pickable());
    launcher.click(0, LauncherModel::Modifier::shift);
    EXPECT_FALSE(launcher.pickAnchor());
}

// The move screen: rows, checks under a filter, starting a move and the
// Trash confirmation.
TEST_F(LauncherPicksTest, TheMoveScreenChecksFiltersAndStartsMoves) {
    auto& launcher = make();
    const auto home = folder.path() / "home";
    launcher.mover().setCandidates(
        {candidate(home / "Clip.mov"), candidate(home / "clip 2.mov"), candidate(home / "Archive.zip")});
    launcher.showMove();
    EXPECT_EQ(launcher.moveRows().size(), 3u);

    // Ctrl+A under a filter checks only what is listed; a second press unchecks them.
    launcher.setQuery(" CLIP ");
    ASSERT_EQ(launcher.moveRows().size(), 2u);
    launcher.toggleAll();
    EXPECT_EQ(launcher.checkedMoves().size(), 2u);
    launcher.toggleAll();
    EXPECT_TRUE(launcher.checkedMoves().empty());
    launcher.toggleAll();
    launcher.setQuery("");
    launcher.toggleCheck((home / "Archive.zip").string());
    ASSERT_EQ(launcher.checkedMoves().size(), 3u);

    // No moved file: no confirmation.
    launcher.confirmTrashOriginals();
    EXPECT_FALSE(launcher.confirming());

    launcher.startMove();
    EXPECT_TRUE(launcher.checked().empty());
    EXPECT_TRUE(launcher.mover().candidates().empty());
    ASSERT_EQ(launcher.mover().items().size(), 3u);
    auto rows = launcher.moveRows();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
        EXPECT_TRUE(row.step);
        EXPECT_FALSE(row.checked);
    }
    // A row being moved takes no check, and Return on it moves nothing more.
    launcher.setSelection(0);
    launcher.toggleCheck();
    EXPECT_TRUE(launcher.checked().empty());
}

// Return with nothing checked moves the selected candidate alone.
TEST_F(LauncherPicksTest, ReturnWithNothingCheckedMovesTheSelectedCandidate) {
    auto& launcher = make();
    const auto home = folder.path() / "home";
    launcher.mover().setCandidates({candidate(home / "a.mov"), candidate(home / "b.mov")});
    launcher.showMove();
    launcher.moveSelection(1);
    launcher.startMove();
    ASSERT_EQ(launcher.mover().items().size(), 1u);
    EXPECT_EQ(launcher.mover().items()[0].candidate.url, home / "b.mov");
    EXPECT_EQ(launcher.selection(), 0);
}

}  // namespace
}  // namespace tarnu::test
