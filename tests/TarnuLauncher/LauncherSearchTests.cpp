/*
 * Checks how the launcher turns a query into rows, from merging the indexes to building each row.
 * The first tests call the static findMatches on small hand-made indexes and compare only document
 * ids, so they pin order, cuts and the collection filter. The fixture tests build a launcher over
 * a fake host, change that host's state and read rows back, some by id alone and some from a found
 * file or a collection. Where a test counts or searches catalog files, the catalog is saved before
 * the launcher is made, and prepareForShow and waitForIndex run before the first query.
 */
#include "LauncherTest.h"

namespace tarnu::test {
namespace {

// Only the id and name are required. A test that cares about rank or about matches through a term
// sets boost or terms, and the rest stay neutral.
SearchDocument document(std::string id, std::string name, int boost = 0, std::vector<std::string> terms = {}) {
    SearchDocument made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.boost = boost;
    made.terms = std::move(terms);
    return made;
}

// Keeps the order of the matches, so comparing the result with a list checks the ranking as well
// as the membership.
std::vector<std::string> matchIds(const std::vector<SearchMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.document.id);
    return out;
}

TEST(LauncherFindMatches, EqualScoresRankApplicationsThenDriveThenLocal) {
    SearchIndex drive({document("F1", "beach")});
    SearchIndex apps({document("app:/a", "beach")});
    SearchIndex local({document("local:/l", "beach")});
    // The indexes go in as drive, applications, local, but the expected order puts the application
    // first, so the tie is not settled by argument order. The null pointer means the search is not
    // inside a collection.
    EXPECT_EQ(matchIds(LauncherModel::findMatches("beach", nullptr, drive, apps, local)),
              (std::vector<std::string>{"app:/a", "F1", "local:/l"}));
}

TEST(LauncherFindMatches, TermMatchedDriveFilesOutsideTheCutAreAppendedUpToEight) {
    std::vector<SearchDocument> driveDocs, localDocs;
    // Ten drive files found through a term, and one by name, all below the local files.
    for (int i = 0; i < 10; ++i)
        driveDocs.push_back(document("T" + std::to_string(i), "photo " + std::to_string(i), 0, {"sunset"}));
    // Matches by name only, so it tells the two kinds of drive match apart: it falls below the cut
    // like the T files but must not be appended with them.
    driveDocs.push_back(document("N", "sunset"));
    // The boost of 500 lifts these forty above the drive files, so they take up the whole cut.
    for (int i = 0; i < 40; ++i)
        localDocs.push_back(document("local:/" + std::to_string(i), "sunset " + std::to_string(i), 500));
    SearchIndex drive(driveDocs), apps, local(localDocs);
    auto merged = LauncherModel::findMatches("sunset", nullptr, drive, apps, local);
    // 40 local files from the cut plus 8 of the 10 term matches make 48. The size is asserted
    // because the loops below index up to 47.
    ASSERT_EQ(merged.size(), 48u);
    // rfind with position 0 can only match at the start, so a result of 0 means the id begins with
    // "local:".
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(merged[i].document.id.rfind("local:", 0), 0u) << i;
    for (std::size_t i = 40; i < 48; ++i) {
        // The first letter rules out N, and the terms must be filled in so that a row can say why
        // the file was found.
        EXPECT_EQ(merged[i].document.id[0], 'T') << i;
        EXPECT_FALSE(merged[i].terms.empty());
    }

    // A term match already in the cut is not appended again.
    SearchIndex few({document("T", "x", 0, {"sunset"}), document("N", "sunset")});
    // The index named apps is empty and stands in for both the applications and the local files.
    // Two results mean T came once from the cut and was not added a second time.
    EXPECT_EQ(matchIds(LauncherModel::findMatches("sunset", nullptr, few, apps, apps)).size(), 2u);

    // Applications are cut at eight; a collection sees only files, up to 200.
    std::vector<SearchDocument> appDocs, mixed;
    for (int i = 0; i < 12; ++i) appDocs.push_back(document("app:/" + std::to_string(i), "notes " + std::to_string(i)));
    for (int i = 0; i < 250; ++i) mixed.push_back(document("F" + std::to_string(i), "notes " + std::to_string(i)));
    mixed.push_back(document("cmd:quit", "notes"));
    SearchIndex manyApps(appDocs), manyFiles(mixed);
    EXPECT_EQ(LauncherModel::findMatches("notes", nullptr, apps, manyApps, apps).size(), 8u);
    Collections::Item collection;
    // The applications index is passed in full here too, yet none of its twelve matches may come
    // through once a collection is given.
    auto inside = LauncherModel::findMatches("notes", &collection, manyFiles, manyApps, apps);
    // The command counted among the 200 the index gave and was dropped.
    EXPECT_EQ(inside.size(), 199u);
    // Commands, applications and local files carry a colon in their ids and these drive files do
    // not, so a colon would betray a row that is no drive file.
    for (const auto& m : inside) EXPECT_EQ(m.document.id.find(':'), std::string::npos);
}

// Adds a second drive beside the main one, with a fixed id so that expected row ids can be written
// out. Its match holds nothing but an id, so row() has to find everything else from that id and
// the host's present state.
class LauncherRowsTest : public LauncherTest {
  protected:
    const DriveInfo work{uuid("2F000000-0000-4000-8000-000000000002"), "Work", std::nullopt, {}};
    SearchMatch match(std::string id) {
        SearchMatch m;
        m.document.id = std::move(id);
        return m;
    }
};

TEST_F(LauncherRowsTest, IdentifierPrefixesLeadToRowsOnlyWhenTheThingIsOffered) {
    host.personal.list = {DriveInfo::main("Tarnu"), work};
    host.mainMounted = true;
    auto& launcher = make();
    // Drive ids stand in row ids in upper case, so the cases are built from the same spelling.
    auto mainId = DriveScope::main.id.uppercased(), workId = work.id.uppercased();
    struct Case {
        std::string id;
        std::optional<std::string> title;
    } cases[] = {
        {"cmd:openDrive", "Open Tarnu drive"},
        {"cmd:connect", std::nullopt},  // the main drive is mounted
        {"cmd:checkForUpdates", std::nullopt},
        {"cmd:nothing", std::nullopt},
        {"drive:open:" + workId, "Open drive Work"},
        {"drive:eject:" + workId, std::nullopt},  // not mounted
        {"drive:fork:" + mainId, "Fork drive Tarnu"},
        {"drive:open:" + mainId, std::nullopt},
        {"drive:fork", std::nullopt},
        {"drive:fork:" + workId + ":x", std::nullopt},
        {"drive:fork:3B000000-0000-4000-8000-000000000009", std::nullopt},  // no longer listed
        {"settings:sharedLinks", "Shared links"},
        {"settings:Account", std::nullopt},
        {"local:/nowhere", std::nullopt},
        {"app:/nowhere", std::nullopt},
        {"6A3C1B9E-0000-4000-8000-000000000001", std::nullopt},  // gone from the lookup
    };
    // Reducing the row to an optional title lets one comparison cover both outcomes: the right
    // title, or no row at all.
    for (const auto& c : cases) {
        auto row = launcher.row(match(c.id));
        EXPECT_EQ(row ? std::optional<std::string>(row->title) : std::nullopt, c.title) << c.id;
        if (row) EXPECT_EQ(row->id, c.id);
    }
    // The drive is mounted after the launcher was made, and the eject row refused above now
    // appears. What is offered is decided at the time of the call.
    host.personal.mounted.insert(work.id);
    EXPECT_TRUE(launcher.row(match("drive:eject:" + workId)));
    // The main drive offers only fork here, since opening it has its own command, cmd:openDrive.
    // That is also why drive:open with the main id gave no row.
    EXPECT_EQ(launcher.driveCommands(DriveInfo::main("Tarnu")), std::vector<DriveCommand>{DriveCommand::fork});
}

TEST_F(LauncherRowsTest, TheOfferedCommandsFollowTheMainDriveAndTheUpdater) {
    auto& launcher = make();
    using C = LauncherCommand;
    EXPECT_EQ(launcher.availableCommands(),
              (std::vector<C>{C::connect, C::moveBigFiles, C::uploadActivity, C::showOnboarding, C::quit}));
    host.mainMounted = true;
    host.canCheck = true;
    // Mounting swaps connect for openDrive and disconnect at the head of the list. The update
    // check slips in just before quit, which stays last.
    EXPECT_EQ(launcher.availableCommands(),
              (std::vector<C>{C::openDrive, C::disconnect, C::moveBigFiles, C::uploadActivity, C::showOnboarding,
                              C::checkForUpdates, C::quit}));
    EXPECT_EQ(launcher.commandRow(C::moveBigFiles).title, "Move big files to Tarnu");
}

TEST_F(LauncherRowsTest, FileRowsCarryTheirDriveTermsCommentsAndState) {
    auto& launcher = make();
    auto file = entry("6A3C1B9E-0000-4000-8000-000000000001", "beach.jpg", DriveEntry::State::uploaded);
    // Comments are counted per drive and file together. The same file id is used in both drives
    // below, so the count of 3 must show on the Work row and not on the main one.
    host.comments[{work.id, file.fileId}] = 3;
    DriveSearch::Found mainFound{file, "Photos/beach.jpg", DriveScope::main, "Tarnu"};
    DriveSearch::Found workFound{file, "beach.jpg", DriveScope{work.id}, "Work"};

    auto mainRow = launcher.fileRow(mainFound, {"sea", "sand"}, Badge::cloud);
    // A file on the main drive is known by its bare file id. On another drive the drive's id and a
    // slash come first, which keeps two rows with the same file id distinct.
    EXPECT_EQ(mainRow.id, "6A3C1B9E-0000-4000-8000-000000000001");
    EXPECT_EQ(mainRow.detail, "Photo · sea, sand");
    EXPECT_EQ(mainRow.trailing, std::nullopt);
    EXPECT_EQ(mainRow.state, Badge::cloud);
    // The location is the drive's name and the folder: "Photos/beach.jpg" on Tarnu loses its last
    // part and becomes "Tarnu/Photos".
    EXPECT_EQ(mainRow.location(), "Tarnu/Photos");

    auto workRow = launcher.fileRow(workFound, {}, std::nullopt);
    EXPECT_EQ(workRow.id, "2F000000-0000-4000-8000-000000000002/6A3C1B9E-0000-4000-8000-000000000001");
    EXPECT_EQ(workRow.detail, std::nullopt);
    EXPECT_EQ(workRow.trailing, "3 comments");
    host.comments[{work.id, file.fileId}] = 1;
    EXPECT_EQ(launcher.fileRow(workFound, {}, std::nullopt).trailing, "1 comment");
    // A stored count of zero reads like no count: the trailing text is absent, not "0 comments".
    host.comments[{work.id, file.fileId}] = 0;
    EXPECT_EQ(launcher.fileRow(workFound, {}, std::nullopt).trailing, std::nullopt);

    struct StateCase {
        DriveEntry::State state;
        std::optional<Badge> badge;
    } states[] = {{DriveEntry::State::writing, Badge::uploading},
                  {DriveEntry::State::pending, Badge::uploading},
                  {DriveEntry::State::uploaded, Badge::cloud},  // nothing in the chunk cache
                  {DriveEntry::State::folder, std::nullopt},
                  {DriveEntry::State::localOnly, std::nullopt}};
    for (const auto& c : states) {
        file.state = c.state;
        EXPECT_EQ(LauncherModel::state(file), c.badge) << rawValue(c.state);
    }
}

TEST_F(LauncherRowsTest, CollectionRowsCountTheirFilesAndShowTheNote) {
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "beach.jpg", DriveEntry::State::pending),
                 entry("6A3C1B9E-0000-4000-8000-000000000002", "beach house.pdf", DriveEntry::State::pending)});
    auto& launcher = make();
    launcher.prepareForShow();
    waitForIndex();
    struct Case {
        std::string query, note, detail, trailing;
    } cases[] = {
        {"beach house", "", "\u201Cbeach house\u201D", "1 file"},
        {"beach", "\n\n  first\nsecond", "  first", "2 files"},
        {"mountain", "", "\u201Cmountain\u201D", "0 files"},
        // Commands and panes are no files of a collection.
        {"quit", "", "\u201Cquit\u201D", "0 files"},
    };
    for (const auto& c : cases) {
        Collections::Item item;
        item.id = UUID::random();
        item.title = "T";
        item.query = c.query;
        item.note = c.note;
        auto row = launcher.collectionRow(item);
        EXPECT_EQ(row.detail, c.detail) << c.query;
        EXPECT_EQ(row.trailing, c.trailing) << c.query;
        EXPECT_EQ(row.id, "collection:" + item.id.uppercased());
    }
}

TEST_F(LauncherRowsTest, ASearchListsPagesAndTeamCommandsBeforeTheMatches) {
    host.teamList = {{"t1", "Acme", TeamWorkspace::Role::owner, 1, 3}};
    host.teams["t1"].list = {DriveInfo::main("Tarnu")};
    saveCatalog(DriveScope::main,
                {entry("6A3C1B9E-0000-4000-8000-000000000001", "acme invoice.pdf", DriveEntry::State::pending)});
    auto& launcher = make();
    launcher.prepareForShow();
    waitForIndex();
    // The surrounding spaces must not count as part of the query: it still finds both the team
    // Acme and the file "acme invoice.pdf".
    launcher.setQuery("  acme ");
    // Results do not replace the default list at once, so the test waits for the change and lets
    // things settle before reading rows.
    ASSERT_TRUE(runUntil([&] { return !launcher.showingDefaults(); }));
    settle();
    EXPECT_EQ(ids(launcher.results()),
              (std::vector<std::string>{"page:team:t1", "6A3C1B9E-0000-4000-8000-000000000001"}));
    EXPECT_EQ(launcher.results()[1].state, Badge::uploading);
}

}  // namespace
}  // namespace tarnu::test
