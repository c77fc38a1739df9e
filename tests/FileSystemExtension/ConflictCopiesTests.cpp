/*
 * Checks how a volume keeps another computer's version of a file as an entry beside the original,
 * along with the naming and nesting helpers, the table that holds items, and the log of reads. The
 * ConflictTest cases share one small catalogue, loaded afresh for each test, and hold the volume's
 * lock while they call into it. A copy goes from the entry passed in, through a derived id and a
 * free name, to an item in the tree and an entry in the catalogue, and the tests look at both
 * ends. The last two tests need no volume.
 */
#include "TarnuCore/Catalog/CatalogLabels.h"
#include "tests/FileSystemExtension/VolumeFixture.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

const char* folderId = "0A000000-0000-4000-8000-00000000000A";
const char* reportId = "0B000000-0000-4000-8000-00000000000B";

class ConflictTest : public VolumeTest {
  protected:
    void SetUp() override {
        VolumeTest::SetUp();
        auto folder = entry(folderId, "Docs", State::folder);
        // The folder's file id as parent puts the report inside Docs, which is where the "Docs/"
        // in the logged paths comes from.
        report = entry(reportId, "report.pdf", State::uploaded, folder.fileId);
        report.contentId = *UUID::parse("0C000000-0000-4000-8000-00000000000C");
        report.size = 1234;
        report.url = "https://files.example/v/x";
        report.version = 7;
        // The catalogue must be on disk before load() reads it. Docs then answers as item 1001 and
        // report.pdf as 1002, numbers the tests use directly.
        writeCatalog({folder, report});
        volume = load();
    }
    // The report as written to the catalogue. Tests change copies of it, so the loaded volume
    // still holds the first state.
    DriveEntry report;
    std::shared_ptr<TarnuVolume> volume;
};

TEST_F(ConflictTest, CopyHasAStableIdentityAndAFreeName) {
    std::lock_guard guard(volume->lock);
    auto copy = volume->keepConflictCopy(report, "Studio Mac");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name(), "report (Studio Mac).pdf");
    EXPECT_EQ(copy->parentIdentifier(), 1001u);
    EXPECT_EQ(copy->identifier, 1003u);
    // The id depends on the file id and the content id, not on the device. That is how the same
    // conflict is recognised when it comes up again, and why the second call below gives null.
    auto id = UUID::derived(std::string(conflictCopyLabel) + report.fileId.uppercased() + ":" +
                            report.contentId->uppercased());
    EXPECT_EQ(copy->entryID, id);
    auto kept = *volume->entry(id);
    EXPECT_EQ(kept.state, State::uploaded);
    // The copy is a file with a history of its own: it starts at version 1, not at the report's 7,
    // and takes over the content id but not the link.
    EXPECT_EQ(kept.version, 1);
    EXPECT_EQ(kept.contentId, report.contentId);
    EXPECT_FALSE(kept.url);
    EXPECT_EQ(kept.parentId, report.parentId);
    EXPECT_EQ(copy->source()->size(), 1234u);
    EXPECT_TRUE(logged("drive: kept Studio Mac's version as Docs/report (Studio Mac).pdf"));

    // The same conflict again: nothing new.
    EXPECT_FALSE(volume->keepConflictCopy(report, "Studio Mac"));
    // New content: a second copy, whose usual name is taken now.
    auto changed = report;
    // Another content id gives another copy id, so this is no repeat. The usual name is taken, so
    // the device is added to that name once more; when that is taken too, the next copy gets a
    // number.
    changed.contentId = *UUID::parse("0D000000-0000-4000-8000-00000000000D");
    EXPECT_EQ(volume->keepConflictCopy(changed, "Studio Mac")->name(), "report (Studio Mac) (Studio Mac).pdf");
    changed.contentId = *UUID::parse("0E000000-0000-4000-8000-00000000000E");
    EXPECT_EQ(volume->keepConflictCopy(changed, "Studio Mac")->name(), "report (Studio Mac) (Studio Mac) 2.pdf");
}

TEST_F(ConflictTest, CopyNamesFollowTheMergesRules) {
    std::lock_guard guard(volume->lock);
    struct Case {
        const char* name;
        const char* device;
        const char* copy;
    };
    int n = 0;
    // The device goes before the last extension only, and a dot that begins or ends the name
    // starts no extension. A slash in the device's name becomes a hyphen, as it can't stand in a
    // file name, and an empty device gets a general wording.
    for (auto c :
         {Case{"archive.tar.gz", "Studio Mac", "archive.tar (Studio Mac).gz"},
          Case{".profile", "Studio Mac", ".profile (Studio Mac)"}, Case{"notes.", "Studio Mac", "notes. (Studio Mac)"},
          Case{"a.txt", "Vaz/Ben", "a (Vaz-Ben).txt"}, Case{"b.txt", "", "b (another computer).txt"}}) {
        auto of = report;
        of.name = c.name;
        // With the content id cleared, only the file id tells the cases apart. Without a new one
        // for each, the second case would pass for a repeat and give no copy.
        of.fileId = UUID::derived(std::to_string(n++));
        of.contentId.reset();
        auto copy = volume->keepConflictCopy(of, c.device);
        ASSERT_TRUE(copy) << c.name;
        EXPECT_EQ(copy->name(), c.copy);
        // Without a content id, the file id stands for it.
        EXPECT_EQ(volume->entry(copy->entryID)->contentId, of.fileId);
    }
    // The log keeps the device's name as given, slash included; only the file name has the hyphen.
    EXPECT_TRUE(logged("drive: kept Vaz/Ben's version as Docs/a (Vaz-Ben).txt"));
}

TEST_F(ConflictTest, CopyOfAnEntryInAFolderWithoutItemShowsAtTheTop) {
    std::lock_guard guard(volume->lock);
    auto of = report;
    // No item has this id. The copy is shown under the root so that it can be found, while its
    // entry keeps the parent id it came with.
    of.parentId = *UUID::parse("0F000000-0000-4000-8000-00000000000F");
    auto copy = volume->keepConflictCopy(of, "X");
    EXPECT_EQ(copy->parentIdentifier(), ItemIDs::root);
    EXPECT_EQ(volume->entry(copy->entryID)->parentId, of.parentId);
}

TEST_F(ConflictTest, FreeNamesAndTheInsideTest) {
    std::lock_guard guard(volume->lock);
    auto docs = volume->item(1001);
    auto file = volume->item(1002);
    // Passing the item itself leaves it out of the search for clashes, so a file may keep its own
    // name. With null, the same name counts as taken.
    EXPECT_EQ(volume->freeName("report.pdf", 1001, "X", false, file.get()), "report.pdf");
    EXPECT_EQ(volume->freeName("report.pdf", 1001, "X", false, nullptr), "report (X).pdf");
    EXPECT_EQ(volume->freeName("Docs", ItemIDs::root, "X", true, nullptr), "Docs (X)");
    EXPECT_EQ(volume->freeName("new.pdf", 1001, "X", false, nullptr), "new.pdf");
    // An item counts as inside itself. The root is not counted as a container here, though Docs,
    // which holds 1002, lies directly under it.
    EXPECT_TRUE(volume->isInside(1001, *docs));
    EXPECT_TRUE(volume->isInside(1002, *docs));
    EXPECT_FALSE(volume->isInside(1001, *file));
    EXPECT_FALSE(volume->isInside(1002, *volume->root));
    EXPECT_EQ(volume->folderIdentifier(docs->entryID), 1001u);
    // The id of a file is no folder, so the answer falls back to the root.
    EXPECT_EQ(volume->folderIdentifier(file->entryID), ItemIDs::root);
}

TEST_F(ConflictTest, OnlyLocalOnlyFilesAreDiscarded) {
    std::lock_guard guard(volume->lock);
    auto file = volume->item(1002);
    // The report is uploaded, so the call must leave both its item and its entry alone.
    volume->discardLocalOnly(*file);
    EXPECT_TRUE(volume->item(1002));
    EXPECT_TRUE(volume->entry(file->entryID));
}

TEST(ItemTable, FindsByFolderAndCanonicalNameAndKeepsTheOrder) {
    auto make = [](ItemID id, ItemID parent, std::string name) {
        return std::make_shared<TarnuItem>(std::move(name), ItemType::file, id, parent, nullptr, std::nullopt, Date{},
                                           Date{});
    };
    ItemTable table;
    auto composed = make(1001, 2, "caf\xC3\xA9");
    auto other = make(1002, 2, "b");
    // Shares the name "b" with an item of folder 2, so a lookup that ignored the folder could
    // return the wrong one.
    auto nested = make(1003, 1001, "b");
    table.append(composed);
    table.append(other);
    table.append(nested);
    // The name was stored with a single é and is asked for as e plus a combining accent; both are
    // the same name. Case still counts, as the next check shows.
    EXPECT_EQ(table.child(2, "cafe\xCC\x81"), composed);
    EXPECT_FALSE(table.child(2, "CAF\xC3\x89"));
    EXPECT_EQ(table.child(1001, "b"), nested);
    EXPECT_EQ(table.children(2), (std::vector<ItemPtr>{composed, other}));

    // A move keeps the item's place in the order of its new folder.
    table.move(*composed, 1001, "z");
    // The moved item was appended before the nested one, so it comes first here although it
    // entered this folder later.
    EXPECT_EQ(table.children(1001), (std::vector<ItemPtr>{composed, nested}));
    EXPECT_FALSE(table.child(2, "caf\xC3\xA9"));
    EXPECT_EQ(table.child(1001, "z"), composed);
    EXPECT_TRUE(table.remove(*nested));
    EXPECT_FALSE(table.remove(*nested));
    EXPECT_FALSE(table.find(1003));
    EXPECT_EQ(table.size(), 2u);
}

TEST(RangeLog, LinesCarryLocalTimeAndEachLoadStartsAfresh) {
    TemporaryFolder folder;
    auto file = folder.path() / "ranges.log";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 32,703 seconds and 7 milliseconds after the epoch; the zone set above makes local time equal
    // to UTC.
    EXPECT_EQ(RangeLog::timeStamp(std::chrono::system_clock::time_point(
                  std::chrono::milliseconds((9 * 3600 + 5 * 60 + 3) * 1000LL + 7))),
              "09:05:03.007");
    RangeLog(file).write("first");
    {
        RangeLog log(file);
        // Declared after the log, so the threads are joined before the log goes away, and the
        // block ends before the file is read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) log.write(std::string(50, char('a' + t)));
            });
    }
    std::istringstream in(readText(file));
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        // Twelve characters of time, two spaces and fifty letters. The line "first" would fail
        // here had the second log not emptied the file, and a line mixed from two threads would
        // fail the check for equal letters.
        ASSERT_EQ(line.size(), 64u) << line;
        EXPECT_EQ(line.substr(12, 2), "  ");
        EXPECT_EQ(line.substr(14), std::string(50, line[14]));
    }
    EXPECT_EQ(lines, 800);
    // An unwritable place: nothing to the file, and no failure.
    RangeLog nowhere(folder.path() / "missing" / "ranges.log");
    EXPECT_FALSE(nowhere.hasFile());
    nowhere.write("still fine");
}

}  // namespace
}  // namespace tarnu::test
