/*
 * Checks how drive catalogs and labels are turned into search documents, and that an index built
 * from them finds the right file. Each test builds a small catalog in memory, passes it with its
 * scope and drive name to DriveSearch::documents, and looks at the ids, boosts, terms and kinds
 * that come out. The last test goes on to put the documents into a SearchIndex and run queries on
 * it.
 */
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "Tarnu/Store/DriveSearch.h"
#include "TarnuCore/Drive/ProxyRules.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

// A fixed time keeps the age limit for the boost independent of the clock.
const StoreDate now = date("2024-06-10T12:00:00Z");

// Makes an uploaded file at the top level unless told otherwise, dated months before now, so a
// test that needs a recent file sets the modified time itself.
DriveEntry entry(const char* id, std::string name, std::optional<UUID> parent = std::nullopt,
                 State state = State::uploaded) {
    auto e = DriveEntry::newFile(uuid(id), std::move(name), parent, date("2024-01-01T00:00:00Z"));
    e.state = state;
    return e;
}

// The pointer refers into docs, so it is valid only as long as docs lives, and it is null when no
// document has the name.
const SearchDocument* byName(const DriveSearch::Documents& docs, std::string_view name) {
    for (auto& d : docs.documents)
        if (d.name == name) return &d;
    return nullptr;
}

TEST(DriveSearchTest, IdentifiersAreFileIdsOnTheMainDriveAndPairsElsewhere) {
    auto team = DriveScope{uuid("bbbbbbbb-0000-4000-8000-000000000001")};
    DriveCatalog catalog{{entry("aaaaaaaa-0000-4000-8000-000000000001", "a.txt")}};
    // Three drives go in but two documents come out, because the second listing of the team drive
    // adds nothing and the first name, "Team", is kept. The main and team files share one file id,
    // and the drive id in front keeps them apart.
    auto docs = DriveSearch::documents(
        {{DriveScope::main, "My Drive", catalog}, {team, "Team", catalog}, {team, "Team again", catalog}}, {}, now);
    ASSERT_EQ(docs.documents.size(), 2u);
    EXPECT_EQ(docs.documents[0].id, "AAAAAAAA-0000-4000-8000-000000000001");
    EXPECT_EQ(docs.documents[1].id, "BBBBBBBB-0000-4000-8000-000000000001/AAAAAAAA-0000-4000-8000-000000000001");
    auto& found = docs.found.at(docs.documents[1].id);
    EXPECT_EQ(found.driveName, "Team");
    EXPECT_EQ(found.path, "a.txt");
    EXPECT_EQ(found.drive, team);
}

TEST(DriveSearchTest, RecentFilesAreBoostedAndProxiesAndLocalFilesLeftOut) {
    auto folder = uuid("aaaaaaaa-0000-4000-8000-0000000000f0");
    auto edge = entry("aaaaaaaa-0000-4000-8000-000000000001", "week.txt");
    // 604,800 seconds are exactly seven days, which is already too old for a boost. One second
    // less gives the boost of 10.
    edge.modified = now - std::chrono::seconds(604'800);
    auto fresh = entry("aaaaaaaa-0000-4000-8000-000000000002", "fresh.txt");
    fresh.modified = now - std::chrono::seconds(604'799);
    DriveCatalog catalog{{
        edge,
        fresh,
        entry("aaaaaaaa-0000-4000-8000-0000000000f0", "pROXY", std::nullopt, State::folder),
        entry("aaaaaaaa-0000-4000-8000-000000000003", "clip.mov", folder),
        entry("aaaaaaaa-0000-4000-8000-000000000004", "Proxy", std::nullopt),  // a file, not the folder
        entry("aaaaaaaa-0000-4000-8000-000000000005", ".DS_Store", std::nullopt, State::localOnly),
        entry("aaaaaaaa-0000-4000-8000-000000000006", "w.txt", std::nullopt, State::writing),
        entry("aaaaaaaa-0000-4000-8000-000000000007", "p.txt", std::nullopt, State::pending),
        entry("aaaaaaaa-0000-4000-8000-000000000008", "Folder", std::nullopt, State::folder),
    }};
    // A top-level folder named Proxy in any letter case is left out together with the file inside
    // it, and so is the local-only file. A file of that name stays, as do files still being
    // written or pending.
    auto docs = DriveSearch::documents({{DriveScope::main, "My Drive", catalog}}, {}, now);
    std::set<std::string> names;
    for (auto& d : docs.documents) names.insert(d.name);
    EXPECT_EQ(names, (std::set<std::string>{"week.txt", "fresh.txt", "Proxy", "w.txt", "p.txt", "Folder"}));
    EXPECT_EQ(byName(docs, "week.txt")->boost, 0);
    EXPECT_EQ(byName(docs, "fresh.txt")->boost, 10);

    EXPECT_TRUE(ProxyRules::inProxyFolder("Trip/proxy/clip.mov"));
    // The proxy folder must stand above the file in the path. A path that merely ends in that name
    // is not inside it.
    EXPECT_FALSE(ProxyRules::inProxyFolder("Proxy"));
    EXPECT_FALSE(ProxyRules::inProxyFolder("Trip/Proxy"));
}

TEST(DriveSearchTest, TermsAndKindsComeFromLabelsAndNames) {
    // Labels come first, then the new words of the text. "beach" and "sunset" repeat labels in
    // another case, "at" is dropped and the punctuation is cut off, so only "2024" is added.
    EXPECT_EQ(DriveSearch::terms(DriveLabels::Entry{{"Beach", "Sunset"}, "beach at sunset, 2024!!"}),
              (std::vector<std::string>{"Beach", "Sunset", "2024"}));
    EXPECT_TRUE(DriveSearch::terms(DriveLabels::Entry{}).empty());
    EXPECT_TRUE(DriveSearch::terms(std::nullopt).empty());
    // Letter case is ignored for accented letters too, so "CAFÉ" repeats "Café" and the first
    // spelling stays. The two-character "x1" is dropped.
    EXPECT_EQ(DriveSearch::terms(DriveLabels::Entry{{}, "Café CAFÉ naïve x1 Ünïcode"}),
              (std::vector<std::string>{"Café", "naïve", "Ünïcode"}));

    auto shot = entry("aaaaaaaa-0000-4000-8000-000000000001", "Screenshot 1.png");
    shot.contentId = uuid("CCCCCCCC-0000-4000-8000-000000000001");
    DriveCatalog catalog{{shot, entry("aaaaaaaa-0000-4000-8000-000000000002", "movie.mov"),
                          entry("aaaaaaaa-0000-4000-8000-000000000003", "notes.txt")}};
    // The key is the lower-case content id, not the file id, so the label reaches the screenshot
    // through its contentId.
    std::map<std::string, DriveLabels::Entry> labels{{"cccccccc-0000-4000-8000-000000000001", {{"receipt"}, {}}}};
    auto docs = DriveSearch::documents({{DriveScope::main, "My Drive", catalog}}, labels, now);
    // A screenshot also counts as a photo, so queries for either kind can find it.
    EXPECT_EQ(byName(docs, "Screenshot 1.png")->kinds, (std::set<std::string>{"photo", "screenshot"}));
    EXPECT_EQ(byName(docs, "Screenshot 1.png")->terms, std::vector<std::string>{"receipt"});
    EXPECT_EQ(byName(docs, "movie.mov")->kinds, std::set<std::string>{"video"});
    EXPECT_TRUE(byName(docs, "notes.txt")->kinds.empty());

    SearchIndex index(docs.documents);
    // The file name does not contain "receipt", so that word can only match through the label. The
    // queries also use plurals and kind words, which must still lead to the same file.
    for (auto query : {"screenshots with receipt", "photos of receipts", "receipt"}) {
        auto matches = index.search(query, 5);
        ASSERT_FALSE(matches.empty()) << query;
        EXPECT_EQ(matches[0].document.name, "Screenshot 1.png") << query;
    }
}

}  // namespace
}  // namespace tarnu::test
