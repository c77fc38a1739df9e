/*
 * Follows a collection through the launcher: a search becomes a draft, the draft's title and note
 * are typed into the one text field, and committing the last step stores the item and shows its
 * screen. Editing a note uses the same draft, field and commit, while leaving drops what was
 * typed. Deletion goes through a pending confirmation, and the stored items are checked after each
 * path.
 */
#include "LauncherTest.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

class LauncherCollectionsTest : public LauncherTest {
  protected:
    // A search for `query` that lists one file.
    LauncherModel& searched(const std::string& query) {
        auto& launcher = make();
        auto item = entry("66666666-0000-4000-8000-000000000001", "trip.jpg", State::uploaded);
        launcher.showPreview(LauncherScreen::search(), query, {{{item, item.name, DriveScope::main, "Tarnu"}, {}}}, {});
        return launcher;
    }
    // Replaces the whole field, so the suggested title or the old note does not remain in front of
    // the new text.
    static void type(LauncherModel& launcher, const std::string& text) { launcher.setFieldText(text); }
};

// Saving names the search in two steps; the title and note are trimmed.
TEST_F(LauncherCollectionsTest, SavingASearchNamesItInTwoSteps) {
    auto& launcher = searched("  trip photos ");
    ASSERT_TRUE(launcher.canSaveCollection());
    launcher.startSavingCollection();
    EXPECT_EQ(launcher.screen().which, LauncherScreen::Case::naming);
    // The draft holds the query without its outer spaces, and the suggested title is that text
    // with a capital first letter.
    EXPECT_EQ(launcher.draft().query, "trip photos");
    EXPECT_EQ(launcher.fieldText(), "Trip photos");
    EXPECT_TRUE(launcher.staysOpen());

    struct Case {
        const char* typed;
        LauncherModel::Draft::Step after;
    } titles[] = {{"   ", LauncherModel::Draft::Step::title}, {"  Paris  ", LauncherModel::Draft::Step::note}};
    // Both cases act on one draft, so their order matters: the blank title is refused and leaves
    // the draft at the title step, where "  Paris  " is then accepted.
    for (const auto& c : titles) {
        type(launcher, c.typed);
        launcher.commitDraftStep();
        EXPECT_EQ(launcher.draft().step, c.after) << c.typed;
    }
    type(launcher, "For the album\n\n\n");
    launcher.commitDraftStep();
    // Stops the test here if nothing was saved, since front() on an empty list is undefined.
    ASSERT_FALSE(launcher.collections().items().empty());
    const auto& saved = launcher.collections().items().front();
    EXPECT_EQ(saved.title, "Paris");
    EXPECT_EQ(saved.note, "For the album");
    EXPECT_EQ(saved.query, "trip photos");
    EXPECT_EQ(launcher.screen(), LauncherScreen::collectionScreen(saved.id));
}

// Where a search cannot be saved, Ctrl+S does nothing; leaving a new
// collection's naming puts the search back.
TEST_F(LauncherCollectionsTest, OnlyASearchWithFilesCanBeSavedAndLeavingRestoresIt) {
    auto& home = make();
    home.showPreview(LauncherScreen::search(), "", {}, {});
    EXPECT_FALSE(home.canSaveCollection());
    home.startSavingCollection();
    EXPECT_EQ(home.screen().which, LauncherScreen::Case::search);
    // Ends the first launcher before another is made; home must not be used after this.
    model.reset();

    auto& launcher = searched("trip");
    launcher.startSavingCollection();
    launcher.leaveNaming();
    EXPECT_EQ(launcher.screen().which, LauncherScreen::Case::search);
    EXPECT_EQ(launcher.query(), "trip");
    EXPECT_TRUE(launcher.collections().items().empty());
}

// Editing a note: Escape keeps the old note; a collection deleted on another
// computer while its note was edited is saved as a new one, not lost.
TEST_F(LauncherCollectionsTest, ANoteEditedAfterItsCollectionWentIsSavedAsNew) {
    auto& launcher = make();
    Collections::Item item;
    item.id = uuid("77777777-0000-4000-8000-000000000001");
    item.title = "Taxes";
    item.note = "old";
    item.query = "tax";
    // Puts the item in directly, without the naming steps, so the test knows its id and its old
    // note.
    launcher.collections().mutableItems().push_back(item);
    launcher.collections().save();

    launcher.startEditingNote(item.id);
    EXPECT_EQ(launcher.fieldText(), "old");
    type(launcher, "new");
    // For an existing collection, leaving goes back to that collection's screen and not to a
    // search.
    launcher.leaveNaming();
    EXPECT_EQ(launcher.collections().item(item.id)->note, "old");
    EXPECT_EQ(launcher.screen(), LauncherScreen::collectionScreen(item.id));

    launcher.startEditingNote(item.id);
    type(launcher, "kept");
    // Stands for the deletion elsewhere, so it must fall between starting the edit and committing
    // it. The title "Taxes" still reaches the new item although the old one is gone by then.
    launcher.collections().remove(item.id);
    launcher.commitDraftStep();
    ASSERT_EQ(launcher.collections().items().size(), 1u);
    const auto& saved = launcher.collections().items().front();
    // A fresh id keeps the saved note apart from the collection that was deleted.
    EXPECT_NE(saved.id, item.id);
    EXPECT_EQ(saved.title, "Taxes");
    EXPECT_EQ(saved.note, "kept");
    EXPECT_EQ(launcher.screen(), LauncherScreen::collectionScreen(saved.id));
}

// Deleting asks first, with the title in curly quotes; Escape keeps it.
TEST_F(LauncherCollectionsTest, DeletingACollectionAsksFirst) {
    auto& launcher = make();
    Collections::Item item;
    item.id = uuid("77777777-0000-4000-8000-000000000002");
    item.title = "Trips";
    item.query = "trip";
    launcher.collections().mutableItems().push_back(item);
    launcher.collections().save();
    auto row = launcher.collectionRow(item);
    launcher.perform(LauncherAction::deleteCollection, row);
    ASSERT_TRUE(launcher.confirming());
    EXPECT_EQ(launcher.confirming()->title, "Delete “Trips”?");
    EXPECT_EQ(launcher.confirming()->detail,
              "The collection goes from every computer. The files in it stay on your drive.");
    EXPECT_EQ(launcher.confirming()->button, "Delete");
    // Dropping the confirmation does not run its action, so the item is still found, and the same
    // row can ask again below.
    launcher.setConfirming(std::nullopt);
    EXPECT_TRUE(launcher.collections().item(item.id));
    launcher.perform(LauncherAction::deleteCollection, row);
    launcher.confirm();
    // The deletion runs inside confirm(), and looking up an id that is gone gives an empty result.
    EXPECT_FALSE(launcher.collections().item(item.id));
}

}  // namespace
}  // namespace tarnu::test
