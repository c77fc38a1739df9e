/*
 * Checks when opening the launcher rebuilds its index and what the index then holds. A test sets
 * up catalogues, drives and mounts through the fixture, makes the model, opens it with open() and
 * reads the outcome back through fileNames(), the model's sources or the index itself. A rebuild
 * shows in two ways: the count of decoded catalogues grows, or index() hands out a different
 * object. Building goes on after the call that starts it, so results are read after
 * waitForIndex(), except where a test looks at the time in between.
 */
#include "LauncherTest.h"

namespace tarnu::test {
namespace {

class LauncherIndexTest : public LauncherTest {
  protected:
    // This id sorts after the archive's, 2F against 1A, which lets the ordering test tell id order
    // from the order of mounting.
    const DriveScope work{uuid("2F000000-0000-4000-8000-000000000002")};
    const DriveScope archive{uuid("1A000000-0000-4000-8000-000000000003")};

    // The names of the file documents, in index order.
    std::set<std::string> fileNames() const {
        std::set<std::string> names;
        // The set sorts the names and drops repeats, so a comparison depends neither on the order
        // of the lookup nor on how often a name occurs.
        for (const auto& [id, found] : *model->lookup()) names.insert(found.driveName + ":" + found.entry.name);
        return names;
    }
    // Opening starts the build without finishing it; reading fileNames() before the wait could
    // still show the previous index.
    void open() {
        model->prepareForShow();
        waitForIndex();
    }
};

TEST_F(LauncherIndexTest, ASecondOpeningWithNothingChangedDecodesNothing) {
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "report.pdf", DriveEntry::State::pending)});
    make();
    open();
    EXPECT_EQ(fileNames(), std::set<std::string>{"Tarnu:report.pdf"});
    // The counter belongs to the class, not to a model, so earlier tests in the same process may
    // have raised it. Compare differences, not absolute values.
    auto decoded = LauncherIndex::decodedCatalogues().load();
    auto index = model->index();
    open();
    EXPECT_EQ(LauncherIndex::decodedCatalogues().load(), decoded);
    EXPECT_EQ(model->index(), index);

    // A forced rebuild decodes again.
    model->clearCatalogStamp();
    open();
    EXPECT_EQ(LauncherIndex::decodedCatalogues().load(), decoded + 1);
}

TEST_F(LauncherIndexTest, ChangesToWhatTheIndexIsMadeFromRebuildIt) {
    DriveInfo workInfo(work.id, "Work", std::nullopt, {});
    host.personal.list = {DriveInfo::main("Tarnu"), workInfo};
    host.mounts[work.id] = "/media/tarnu/Work";
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "main.txt", DriveEntry::State::pending)});
    saveCatalog(work, {entry("6A3C1B9E-0000-4000-8000-000000000002", "plan.txt", DriveEntry::State::pending)});
    make();
    open();
    EXPECT_EQ(fileNames(), (std::set<std::string>{"Tarnu:main.txt", "Work:plan.txt"}));

    // A saved file: the catalogue's date moves.
    saveCatalog(work,
                {entry("6A3C1B9E-0000-4000-8000-000000000002", "plan.txt", DriveEntry::State::pending),
                 entry("6A3C1B9E-0000-4000-8000-000000000003", "budget.txt", DriveEntry::State::pending)},
                50);
    open();
    EXPECT_EQ(fileNames(), (std::set<std::string>{"Tarnu:main.txt", "Work:plan.txt", "Work:budget.txt"}));

    // A renamed drive: no catalogue changed, yet the drive's documents carry the new name.
    host.personal.list[1].name = "Projects";
    open();
    EXPECT_EQ(fileNames(), (std::set<std::string>{"Tarnu:main.txt", "Projects:plan.txt", "Projects:budget.txt"}));
    // The rename must also reach the drive's command document, not just its files: "Open drive
    // Work" has become "Open drive Projects".
    EXPECT_FALSE(model->index()->search("open drive projects", 5).empty());

    // An ejected drive leaves the index; the main drive stays although not mounted.
    host.mounts.clear();
    open();
    EXPECT_EQ(fileNames(), std::set<std::string>{"Tarnu:main.txt"});
}

TEST_F(LauncherIndexTest, ACorruptCatalogueEmptiesOnlyItsDrive) {
    host.mounts[work.id] = "/media/tarnu/Work";
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "main.txt", DriveEntry::State::pending)});
    // The catalogue is written by hand here because it has to be JSON that breaks off in the
    // middle. A file stream does not create folders, so the folder comes first.
    std::filesystem::create_directories(*work.folder());
    std::ofstream(*work.catalogURL()) << "{\"entries\": [ {\"fileId\": ";
    make();
    open();
    // Named by its mount point, since the personal list does not know it.
    EXPECT_EQ(fileNames(), std::set<std::string>{"Tarnu:main.txt"});
    // The broken drive is still a source. It adds no files but does not stop the main drive's from
    // being indexed.
    EXPECT_EQ(model->indexSources(), (std::vector<LauncherIndex::Source>{{DriveScope::main, "Tarnu"}, {work, "Work"}}));
}

TEST_F(LauncherIndexTest, ConnectedDrivesFollowTheMainDriveInIdOrder) {
    // Work is mounted before Archive, yet Archive is expected first. The main drive leads without
    // being mounted, and takes its name from the personal list.
    host.mounts[work.id] = "/media/tarnu/Work";
    host.mounts[archive.id] = "/media/tarnu/Archive";
    host.personal.list = {DriveInfo::main("Home")};
    make();
    auto sources = model->indexSources();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0], (LauncherIndex::Source{DriveScope::main, "Home"}));
    EXPECT_EQ(sources[1].drive, archive);
    EXPECT_EQ(sources[2].drive, work);
}

TEST_F(LauncherIndexTest, AnIndexWithoutFilesIsBuiltAgainAndTheFirstUploadIsNoted) {
    make();
    open();
    EXPECT_TRUE(model->lookup()->empty());
    EXPECT_EQ(host.movedFile, false);
    auto decoded = LauncherIndex::decodedCatalogues().load();
    open();
    // Unlike an index with files, an empty one is not kept: the second opening decodes again
    // although nothing changed.
    EXPECT_EQ(LauncherIndex::decodedCatalogues().load(), decoded + 1);

    saveCatalog(DriveScope::main, {entry("6A3C1B9E-0000-4000-8000-000000000001", "a.txt", DriveEntry::State::pending)},
                80);
    open();
    // A pending file is indexed but does not count as moved; the same file saved as uploaded does.
    EXPECT_EQ(host.movedFile, false);
    saveCatalog(DriveScope::main, {entry("6A3C1B9E-0000-4000-8000-000000000001", "a.txt", DriveEntry::State::uploaded)},
                60);
    open();
    EXPECT_EQ(host.movedFile, true);
}

TEST_F(LauncherIndexTest, SearchesUseThePreviousIndexUntilTheRebuildIsSwappedIn) {
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "old.txt", DriveEntry::State::pending)});
    make();
    open();
    auto before = model->index();
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000002", "new.txt", DriveEntry::State::pending)}, 10);
    model->refreshIndex();
    // Checked before waitForIndex(), while the build is under way and searches still have the old
    // index to work on.
    EXPECT_TRUE(model->indexBuilding());
    EXPECT_EQ(model->index(), before);
    waitForIndex();
    EXPECT_NE(model->index(), before);
    EXPECT_EQ(fileNames(), std::set<std::string>{"Tarnu:new.txt"});
}

TEST(LauncherIndexDocuments, FixedDocumentsNameEveryCommandDriveAndPane) {
    DriveInfo work(uuid("2F000000-0000-4000-8000-000000000002"), "Work", std::nullopt, {});
    auto documents = LauncherIndex::fixedDocuments({DriveInfo::main("Tarnu"), work});
    // Eight commands come first, at 0 to 7, then three documents for each of the two drives, at 8
    // to 13, then fifteen settings panes, at 14 to 28. So 11 is 8 + 3, the first document of the
    // second drive, and 14 + 8 is the ninth pane. A new command shifts all the later positions.
    ASSERT_EQ(documents.size(), 8u + 6u + 15u);
    EXPECT_EQ(documents[0].id, "cmd:openDrive");
    EXPECT_EQ(documents[3].name, "Move big files to Tarnu");
    EXPECT_EQ(documents[11].id, "drive:open:2F000000-0000-4000-8000-000000000002");
    EXPECT_EQ(documents[11].name, "Open drive Work");
    EXPECT_EQ(documents[14 + 8].name, "Shared links settings");
    for (const auto& document : documents) {
        EXPECT_EQ(document.boost, 50);
        EXPECT_TRUE(document.terms.empty());
    }
}

}  // namespace
}  // namespace tarnu::test
