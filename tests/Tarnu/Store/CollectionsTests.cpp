/*
 * Checks saved collections: loading both forms of collections.json, saving edits and deletions,
 * merging two saved states and suggesting titles. The model tests go through a real file in the
 * test's drive folder, while the merge and title tests work on plain values. Deleted ids are saved
 * next to the items, which lets a merge keep an item deleted when the other side still has it.
 */
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "Tarnu/Store/Collections.h"

namespace tarnu::test {
namespace {

using Item = Collections::Item;

// Without a modified date the item counts as unchanged since it was created, and merge then
// compares its created date.
Item item(const char* id, const char* created, std::optional<const char*> modified = std::nullopt,
          std::string title = "t") {
    Item i{uuid(id), std::move(title), "", "beach photos", date(created), std::nullopt};
    if (modified) i.modified = date(*modified);
    return i;
}

const char* const A = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const B = "bbbbbbbb-0000-4000-8000-000000000001";

class CollectionsTest : public StoreTest {
  protected:
    std::filesystem::path file() const { return driveFolder() / "collections.json"; }
};

TEST_F(CollectionsTest, MissingFilesAndOlderFormsLoad) {
    Collections fresh;
    EXPECT_TRUE(fresh.items().empty());
    EXPECT_FALSE(fresh.loadedStamp());
    EXPECT_TRUE(Collections::load().items.empty());

    // The older form is a bare array with no list of deletions. The first item also lacks a
    // modified date, which stays empty after loading and is not filled in from created.
    writeText(
        file(),
        R"([{"id":"AAAAAAAA-0000-4000-8000-000000000001","title":"a","note":"","query":"q","created":"2024-01-01T10:00:00Z"},
                  {"id":"bbbbbbbb-0000-4000-8000-000000000001","title":"b","note":"n","query":"q","created":"2024-01-02T10:00:00Z","modified":"2024-01-03T10:00:00Z"}])");
    auto loaded = Collections::load();
    ASSERT_EQ(loaded.items.size(), 2u);
    EXPECT_FALSE(loaded.items[0].modified);
    EXPECT_TRUE(loaded.deleted.empty());

    Collections model;
    EXPECT_EQ(model.items().size(), 2u);
    // Saving without any edit is enough to turn the old array into the newer form with its
    // "deleted" list, and the items come through unchanged.
    model.save();
    auto text = readText(file());
    EXPECT_NE(text.find("\"deleted\" : []"), std::string::npos);
    EXPECT_EQ(Collections::load().items, loaded.items);

    // A missing "note" makes the whole file unreadable.
    writeText(
        file(),
        R"([{"id":"AAAAAAAA-0000-4000-8000-000000000001","title":"a","query":"q","created":"2024-01-01T10:00:00Z"}])");
    EXPECT_TRUE(Collections::load().items.empty());
}

TEST_F(CollectionsTest, UpdateAndRemoveSaveAndTrackTheStamp) {
    auto clock = date("2024-05-05T05:05:05Z");
    // The injected clock makes the modified date that update sets predictable.
    Collections model([&] { return clock; });
    int changes = 0;
    model.onChange([&] { ++changes; });
    // Inserted through the list itself, because update ignores an id it does not know, as the step
    // with B shows.
    model.mutableItems().insert(model.mutableItems().begin(), item(A, "2024-01-01T00:00:00Z"));
    model.save();
    EXPECT_TRUE(model.loadedStamp());
    auto stamp = model.loadedStamp();
    model.reloadIfChanged();  // its own write is no change
    EXPECT_EQ(changes, 0);

    // An unchanged inode shows that no new file was put in place of the old one.
    auto before = inode(file());
    model.update(item(B, "2024-01-01T00:00:00Z"));
    EXPECT_EQ(inode(file()), before);

    // The item passed in has no modified date. The model stamps it from the clock, so both the
    // copy in memory and the saved one read 2024-05-05.
    model.update(item(A, "2024-01-01T00:00:00Z"));
    EXPECT_EQ(model.item(uuid(A))->modified, clock);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Collections::load().items[0].modified, clock);

    // B was never in this list, yet its deletion is recorded, so that a merge with a copy still
    // holding B drops it there too.
    model.remove(uuid(B));
    EXPECT_TRUE(Collections::load().deleted.contains(uuid(B)));
    model.remove(uuid(A));
    EXPECT_TRUE(model.items().empty());
    EXPECT_EQ(Collections::load().deleted, (std::set<UUID>{uuid(A), uuid(B)}));
    EXPECT_NE(model.loadedStamp(), std::nullopt);
    (void)stamp;
}

TEST(CollectionsMergeTest, LaterChangesWinAndDeletionsStick) {
    using Saved = Collections::Saved;
    auto mine = item(A, "2024-01-01T09:00:00Z", "2024-01-01T10:00:00Z", "mine");
    auto theirsLater = item(A, "2024-01-01T09:00:00Z", "2024-01-01T11:00:00Z", "theirs");
    auto theirsSame = item(A, "2024-01-01T09:00:00Z", "2024-01-01T10:00:00Z", "theirs");
    // A change at 11:00 beats one at 10:00. On equal times, as in the next check, the item from
    // the second argument is kept.
    EXPECT_EQ(Collections::merge(Saved{{theirsLater}, {}}, Saved{{mine}, {}}).items[0].title, "theirs");
    EXPECT_EQ(Collections::merge(Saved{{theirsSame}, {}}, Saved{{mine}, {}}).items[0].title, "mine");

    auto mineLate = item(A, "2024-01-01T09:00:00Z", "2030-01-01T00:00:00Z", "mine");
    // The deletion carries no date to compare, so it wins even over a change dated 2030.
    auto merged = Collections::merge(Saved{{}, {uuid(A)}}, Saved{{mineLate}, {}});
    EXPECT_TRUE(merged.items.empty());
    EXPECT_TRUE(merged.deleted.contains(uuid(A)));

    // No "modified": competes with "created".
    auto created = item(A, "2024-01-01T12:00:00Z", std::nullopt, "created");
    // The created date of 12:00 is compared with the other item's modified date of 10:00, not with
    // its created date of 09:00.
    EXPECT_EQ(Collections::merge(Saved{{created}, {}}, Saved{{mine}, {}}).items[0].title, "created");

    // The item created in 2024 comes before the one from 2023 whichever argument holds it, so the
    // order of the result does not depend on the order of the arguments.
    auto older = item(B, "2023-01-01T00:00:00Z");
    auto ordered = Collections::merge(Saved{{older}, {}}, Saved{{mine}, {}});
    ASSERT_EQ(ordered.items.size(), 2u);
    EXPECT_EQ(ordered.items[0].id, uuid(A));
    ordered = Collections::merge(Saved{{mine}, {}}, Saved{{older}, {}});
    EXPECT_EQ(ordered.items[0].id, uuid(A));
}

TEST(CollectionsTitleTest, SuggestedTitles) {
    EXPECT_EQ(Collections::suggestedTitle("  beach photos "), "Beach photos");
    // Tabs are trimmed like spaces, and the first letter is raised even outside ASCII, where it
    // takes more than one byte in UTF-8.
    EXPECT_EQ(Collections::suggestedTitle("\tétés"), "Étés");
    EXPECT_EQ(Collections::suggestedTitle(""), "");
    EXPECT_EQ(Collections::suggestedTitle("   "), "");
}

}  // namespace
}  // namespace tarnu::test
