/*
 * Builds a DriveIndex from small catalogues and checks the views derived from it: entries by path,
 * children by parent id and the files below a folder. A second group writes chunk files to disk
 * and asks whether a file's content is completely cached. The last test covers the text form of
 * badges.
 */
#include <gtest/gtest.h>

#include "StoreFixture.h"
#include "Tarnu/Store/DriveIndex.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Reader/DiskChunkCache.h"

namespace tarnu::test {
namespace {

DriveEntry entry(const char* id, std::string name, std::optional<UUID> parent = std::nullopt,
                 DriveEntry::State state = DriveEntry::State::uploaded) {
    // The state is set afterwards because newFile chooses one itself. Folders made this way differ
    // from files only in their state.
    auto e = DriveEntry::newFile(uuid(id), std::move(name), parent, date("2024-01-01T00:00:00Z"));
    e.state = state;
    return e;
}

const char* const A = "00000000-0000-4000-8000-00000000000a";
const char* const B = "00000000-0000-4000-8000-00000000000b";
const char* const C = "00000000-0000-4000-8000-00000000000c";
const char* const D = "00000000-0000-4000-8000-00000000000d";
const char* const E = "00000000-0000-4000-8000-00000000000e";

// Keeps the order in which byPath is walked. The expected lists are in byte order, so capitals
// come before small letters.
std::vector<std::string> paths(const DriveIndex& index) {
    std::vector<std::string> out;
    for (auto& [path, e] : index.byPath) out.push_back(path);
    return out;
}

TEST(DriveIndexTest, PathsSurviveBrokenAndLoopingParentLinks) {
    EXPECT_TRUE(DriveIndex(DriveCatalog{}).byPath.empty());
    EXPECT_TRUE(DriveIndex(DriveCatalog{}).children.empty());

    DriveCatalog catalog{{
        entry(A, "Trips", std::nullopt, DriveEntry::State::folder),
        entry(B, "a.txt", uuid(A)),
        entry(C, "orphan.txt", uuid("00000000-0000-4000-8000-0000000000ff")),
        entry(D, "Parent", uuid("00000000-0000-4000-8000-0000000000fe"), DriveEntry::State::folder),
        entry(E, "name", uuid(D)),
    }};
    DriveIndex index(catalog);
    // Entries whose parent is unknown move to the top level instead of vanishing, and a folder
    // among them still gives its name to what it contains.
    EXPECT_EQ(paths(index), (std::vector<std::string>{"Parent", "Parent/name", "Trips", "Trips/a.txt", "orphan.txt"}));
    EXPECT_EQ(index.children.at(uuid(A)).size(), 1u);

    DriveCatalog loop{{entry(A, "x", uuid(B)), entry(B, "y", uuid(A))}};
    // Each entry is the other's parent. From x the walk goes to y and stops on meeting x again,
    // giving "y/x"; from y it gives "x/y".
    EXPECT_EQ(paths(DriveIndex(loop)), (std::vector<std::string>{"x/y", "y/x"}));
}

TEST(DriveIndexTest, DeletingEntriesLendTheirNamesButAreNotListed) {
    DriveCatalog catalog{{
        entry(A, "Old", std::nullopt, DriveEntry::State::deleting),
        entry(B, "kept.txt", uuid(A)),
        entry(C, "gone.txt", uuid(A), DriveEntry::State::deleting),
        entry(D, "same", std::nullopt),
        entry(E, "same", std::nullopt),
    }};
    DriveIndex index(catalog);
    // The deleting folder is not listed, but its name stays in the path of the file inside. Two
    // entries share the path "same", and the later one, E, takes it.
    EXPECT_EQ(paths(index), (std::vector<std::string>{"Old/kept.txt", "same"}));
    EXPECT_EQ(index.byPath.at("same").fileId, uuid(E));
    // Asserted, not just expected, because the next line reads element 0 and must not run on an
    // empty list.
    ASSERT_EQ(index.children.at(uuid(A)).size(), 1u);
    EXPECT_EQ(index.children.at(uuid(A))[0].fileId, uuid(B));
}

TEST(DriveIndexTest, DescendantsWalkSubfoldersDepthFirstFromTheLast) {
    auto folder = DriveEntry::State::folder;
    DriveCatalog catalog{{
        entry(A, "Top", std::nullopt, folder),
        entry(B, "Sub1", uuid(A), folder),
        entry(C, "Sub2", uuid(A), folder),
        entry(D, "in1.txt", uuid(B)),
        entry(E, "in2.txt", uuid(C)),
        entry("00000000-0000-4000-8000-000000000001", "top.txt", uuid(A)),
    }};
    DriveIndex index(catalog);
    std::vector<std::string> names;
    for (auto& e : index.descendants(uuid(A))) names.push_back(e.name);
    // Only the files are returned, not the folders passed through. Children are taken from the
    // last one back: top.txt, then Sub2 with in2.txt, then Sub1 with in1.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"top.txt", "in2.txt", "in1.txt"}));
    EXPECT_TRUE(index.descendants(uuid(D)).empty());

    DriveCatalog empty{{entry(A, "Top", std::nullopt, folder), entry(B, "Empty", uuid(A), folder)}};
    EXPECT_TRUE(DriveIndex(empty).descendants(uuid(A)).empty());
}

class FullyCachedTest : public StoreTest {};

TEST_F(FullyCachedTest, NeedsEveryChunkOfTheContent) {
    auto file = entry(A, "movie.mov");
    // Two chunks of 4,194,304 bytes cover 8,388,608, so the rest needs a third: chunks 0, 1 and 2
    // must be present.
    file.size = 10'000'001;
    file.chunkSize = 4'194'304;
    auto folder = *chunkFolder(file.cacheName());
    EXPECT_EQ(folder, DiskChunkCache::folderIn(container()) /
                          DiskChunkCache::folderName(ObjectID(std::string(uuid(A).lowercased()))));
    EXPECT_FALSE(isFullyCached(file));  // no folder yet

    std::filesystem::create_directories(folder);
    // The number before the dot names the chunk; the files count whether they end in normal, index
    // or pinned. "junk" has no number and adds nothing, so chunk 1 is still missing.
    writeText(folder / "0.normal", "x");
    writeText(folder / "2.index", "x");
    writeText(folder / "junk", "x");
    EXPECT_FALSE(isFullyCached(file));
    writeText(folder / "1.pinned", "x");
    EXPECT_TRUE(isFullyCached(file));
    // A chunk beyond the end does no harm: the needed ones decide, not the number of files.
    writeText(folder / "3.normal", "x");
    EXPECT_TRUE(isFullyCached(file));

    auto empty = file;
    // An empty file is reported as not cached, even with the chunk files still in the folder.
    empty.size = 0;
    EXPECT_FALSE(isFullyCached(empty));
}

TEST(BadgeTest, RawValuesAreExact) {
    // Covers each badge in allBadges, so two badges sharing a text would fail. Parsing is
    // case-sensitive and gives nullopt for a text it does not know.
    for (auto badge : allBadges) EXPECT_EQ(parseBadge(rawValue(badge)), badge);
    EXPECT_EQ(parseBadge("mention"), Badge::mention);
    EXPECT_EQ(parseBadge("Mention"), std::nullopt);
}

}  // namespace
}  // namespace tarnu::test
