/*
 * Checks what catalogue items and manifests answer about themselves: content keys, references,
 * cache keys, paths, groups of deleted items and the bytes that superseded or deleted content
 * takes. The tests build their data in memory from the fixtures, so they share no state and need
 * no order. Items are linked to parents and contents by id alone, which lets a test point an item
 * at a parent that is deleted, missing or part of a loop. Deletion times are plain seconds, and
 * the gaps between them decide which items belong together.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TarnuCore/Catalog/SyncManifest.h"
#include "tests/TarnuCore/Catalog/CatalogFixtures.h"

namespace tarnu {
namespace {

using namespace tarnu::testing;

// Pass sorted when the test does not fix the order of the answer. Without it the order of the
// items is kept, so the comparison checks that order as well.
std::vector<UUID> idsOf(std::vector<SyncItem> items, bool sorted = false) {
    std::vector<UUID> out;
    for (auto& item : items) out.push_back(item.id);
    if (sorted) sortInTextOrder(out);
    return out;
}

// Sets the flag on a copy and leaves parent, content and time as the fixture made them, so a
// purged file has to be built without a content id.
SyncItem deletedItem(SyncItem item) {
    item.deleted = true;
    return item;
}

TEST(CatalogQueries, ContentKeysAndReferences) {
    auto bare = folderItem(1, "f");
    EXPECT_TRUE(bare.contentKeys().empty());
    EXPECT_TRUE(bare.references().empty());

    // Content A appears twice under different keys, as the current content (drive, 3) and as a
    // kept version (folder, 2), which shows whether entries are merged by content id.
    auto item = fileItem(2, "a", std::nullopt, id(0xA), 5);
    item.setContentKey({KeyScope::drive, 3});
    SyncVersion same{id(0xA), 5, 1, {}, {}, "D", "M", 2, KeyScope::folder, {}};
    SyncVersion older{id(0xB), 4, 1, {}, {}, "D", "M", 1, KeyScope::team, {}};
    item.history = {same, older};
    item.rechunked = {{id(0xC), {}, false}, {id(0xD), {}, true}};
    // Current content comes first, then the history in its stored order. A is listed once per key,
    // and the rechunked contents C and D add no pair.
    EXPECT_EQ(item.contentKeys(),
              (std::vector<std::pair<UUID, ContentKey>>{
                  {id(0xA), {KeyScope::drive, 3}}, {id(0xA), {KeyScope::folder, 2}}, {id(0xB), {KeyScope::team, 1}}}));
    // References keep duplicates, so A counts for the item and again for its version. Of the
    // rechunked contents only D, whose last value is true, is referenced; C is not.
    EXPECT_EQ(item.references(), (std::vector<UUID>{id(0xA), id(0xA), id(0xB), id(0xD)}));
    // The folder adds nothing, so the references of the whole manifest equal those of the one
    // file, repeated A included.
    EXPECT_EQ(SyncManifest::references({{bare.id, bare}, {item.id, item}}), item.references());
}

// An item is a rechunk of another when its rechunked list names the other's content and the sizes
// agree. The keep flag makes no difference.
TEST(CatalogQueries, Rechunk) {
    auto old = fileItem(1, "a", std::nullopt, id(0xA), 100);
    auto copy = fileItem(2, "a", std::nullopt, id(0xB), 100);
    copy.rechunked = {{id(0xA), {}, false}};
    EXPECT_TRUE(copy.isRechunk(old));
    copy.rechunked[0].keep = true;
    EXPECT_TRUE(copy.isRechunk(old));

    // Each variant breaks one condition: a size of 101 against 100, a folder, no content, or a
    // content id that is the same on both sides.
    auto bigger = old;
    bigger.size = 101;
    auto folder = old;
    folder.folder = true;
    auto noContent = old;
    noContent.contentId.reset();
    auto sameContent = copy;
    sameContent.contentId = id(0xA);
    EXPECT_FALSE(copy.isRechunk(bigger));
    EXPECT_FALSE(copy.isRechunk(folder));
    EXPECT_FALSE(copy.isRechunk(noContent));
    EXPECT_FALSE(sameContent.isRechunk(old));
    // The relation runs one way: old has no rechunked entry that names B.
    EXPECT_FALSE(old.isRechunk(copy));
}

TEST(CatalogQueries, CacheKeyPurgedAndLegacy) {
    // The id is parsed from upper case while the expected keys are lower case, so the key does not
    // depend on how the id was written. Only the restricted scope adds a suffix.
    auto item = fileItem(1, "a", std::nullopt, *UUID::parse("ABCDEF01-0000-4000-8000-00000000000A"));
    for (auto [scope, key] : std::vector<std::pair<KeyScope, std::string>>{
             {KeyScope::team, "abcdef01-0000-4000-8000-00000000000a"},
             {KeyScope::drive, "abcdef01-0000-4000-8000-00000000000a"},
             {KeyScope::folder, "abcdef01-0000-4000-8000-00000000000a"},
             {KeyScope::restricted, "abcdef01-0000-4000-8000-00000000000a.r"}}) {
        item.keyScope = scope;
        EXPECT_EQ(item.cacheKey(), key);
    }
    // Without content there is no cache key, but purged also needs the deleted flag. A deleted
    // folder has no content either and must not count as purged.
    item.contentId.reset();
    EXPECT_FALSE(item.cacheKey());
    EXPECT_FALSE(item.isPurged());
    EXPECT_TRUE(deletedItem(item).isPurged());
    EXPECT_FALSE(deletedItem(folderItem(2, "f")).isPurged());
    EXPECT_FALSE(item.isLegacy());
    item.device.clear();
    EXPECT_TRUE(item.isLegacy());
}

TEST(CatalogQueries, Paths) {
    // Items 2 and 3 are deleted yet still give their names to the live file 4. Item 5 has a parent
    // that is not in the manifest, and 6 and 7 are each other's parent.
    auto manifest =
        manifestOf({fileItem(1, "notes", std::nullopt, id(0xA)), deletedItem(folderItem(2, "a")),
                    deletedItem(folderItem(3, "b", id(2))), fileItem(4, "c", id(3), id(0xB)),
                    fileItem(5, "orphan", id(99), id(0xC)), folderItem(6, "x", id(7)), folderItem(7, "y", id(6))});
    EXPECT_EQ(manifest.path(id(1)), "notes");
    EXPECT_EQ(manifest.path(id(4)), "a/b/c");
    EXPECT_EQ(manifest.path(id(5)), "orphan");
    // The walk up a loop takes each name once: from x to its parent y, then it stops because y
    // leads back to x.
    EXPECT_EQ(manifest.path(id(6)), "y/x");
    EXPECT_EQ(manifest.path(id(7)), "x/y");
    EXPECT_EQ(manifest.path(id(42)), "");
    EXPECT_EQ(SyncManifest{}.path(id(1)), "");

    // The live paths agree with path() for every live item, loops and
    // missing parents included.
    auto live = manifest.livePaths();
    // The five live items are 1, 4, 5, 6 and 7; the deleted folders have no entry of their own.
    EXPECT_EQ(live.size(), 5u);
    for (const auto& [itemId, item] : manifest.items)
        if (!item.deleted) {
            EXPECT_EQ(live.at(itemId), manifest.path(itemId));
        }
}

// A path longer than PATH_MAX is left out of the live paths, with everything
// below it; the one just at the limit stays.
TEST(CatalogQueries, LivePathsStopAtPathMax) {
    SyncManifest deep;
    auto add = [](SyncManifest& manifest, SyncItem item) { manifest.items.emplace(item.id, std::move(item)); };
    const std::string name(99, 'n');  // 100 bytes a level with the slash
    for (unsigned level = 1; level <= 45; ++level)
        add(deep, folderItem(level, name, level > 1 ? std::optional(id(level - 1)) : std::nullopt));
    // 40 levels make 3999 bytes: a 96-byte name fits exactly, a 97-byte one does not.
    add(deep, fileItem(100, std::string(96, 'f'), id(40), id(0xA)));
    // The path of level 40, a slash and the name make 3999 + 1 + 96 = 4096 bytes for file 100 and
    // 4097 for file 101. Folder 41 would need 4099, so it and the levels below it drop out.
    add(deep, fileItem(101, std::string(97, 'f'), id(40), id(0xB)));
    auto live = deep.livePaths();
    EXPECT_EQ(live.count(id(40)), 1u);
    EXPECT_EQ(live.at(id(100)).size(), 4096u);
    EXPECT_EQ(live.count(id(101)), 0u);
    EXPECT_EQ(live.count(id(41)), 0u);
    EXPECT_EQ(live.count(id(45)), 0u);

    // A loop far longer than the limit ends too.
    SyncManifest loop;
    // The parent of n is n + 1, and the remainder sends 100 back to 1. One full turn would make
    // 9999 bytes, so no folder of the loop gets a path.
    for (unsigned n = 1; n <= 100; ++n) add(loop, folderItem(n, name, id(n % 100 + 1)));
    EXPECT_TRUE(loop.livePaths().empty());
}

// Folder A deleted at t, B inside A at t + 200 s, C inside B at t + 450 s.
SyncManifest nestedDeletion() {
    constexpr double t = 1000;
    return manifestOf({deletedItem(folderItem(1, "A", std::nullopt, t)),
                       deletedItem(folderItem(2, "B", id(1), t + 200)),
                       deletedItem(fileItem(3, "C", id(2), id(0xC), 1, t + 450))});
}

TEST(CatalogQueries, RecentlyDeletedAndGroupsOfOneNestedDeletion) {
    auto manifest = nestedDeletion();
    // B was deleted 200 s after A and C 250 s after B, each within 300 s of its own parent, so
    // neither is listed beside A.
    EXPECT_EQ(idsOf(manifest.recentlyDeleted()), std::vector<UUID>{id(1)});
    // C is 450 s from A and stays out of A's group, though it is only 250 s from B and joins the
    // group rooted there.
    EXPECT_EQ(idsOf(manifest.deletedGroup(id(1)), true), (std::vector<UUID>{id(1), id(2)}));
    // The window counts from the group's root, not from each parent.
    EXPECT_EQ(idsOf(manifest.deletedGroup(id(2)), true), (std::vector<UUID>{id(2), id(3)}));
}

TEST(CatalogQueries, RecentlyDeletedTops) {
    constexpr double t = 5000;
    // A deleted file without content counts as purged: it is not listed itself, and it does not
    // hide a child deleted at the same moment.
    auto purged = deletedItem(fileItem(10, "gone", std::nullopt, std::nullopt, 0, t));
    auto deletedParent = deletedItem(folderItem(20, "P", std::nullopt, t));
    struct Case {
        const char* what;
        SyncItem child;
        bool listed;
    };
    // The window is 300 s in both directions with the limit included: against a parent deleted at
    // 5000, a child at 5300 or 4700 is hidden, one at 5301 or 4699 is listed.
    std::vector<Case> cases{
        {"live parent", deletedItem(fileItem(1, "a", id(30), id(0xA), 1, t)), true},
        {"missing parent", deletedItem(fileItem(2, "b", id(99), id(0xB), 1, t)), true},
        {"purged parent", deletedItem(fileItem(3, "c", id(10), id(0xC), 1, t)), true},
        {"301 s after", deletedItem(fileItem(4, "d", id(20), id(0xD), 1, t + 301)), true},
        {"301 s before", deletedItem(fileItem(5, "e", id(20), id(0xE), 1, t - 301)), true},
        {"300 s after", deletedItem(fileItem(6, "f", id(20), id(0xF), 1, t + 300)), false},
        {"300 s before", deletedItem(fileItem(7, "g", id(20), id(0x10), 1, t - 300)), false},
    };
    for (auto& c : cases) {
        auto manifest = manifestOf({purged, deletedParent, folderItem(30, "L"), c.child});
        auto tops = idsOf(manifest.recentlyDeleted());
        // Counts the one id instead of comparing the whole list, since other deleted items share
        // the manifest. A count of 1 also rules out a child listed twice.
        EXPECT_EQ(std::count(tops.begin(), tops.end(), c.child.id), c.listed ? 1 : 0) << c.what;
        EXPECT_EQ(std::count(tops.begin(), tops.end(), purged.id), 0) << c.what;
    }
}

TEST(CatalogQueries, RecentlyDeletedOrder) {
    auto manifest = manifestOf({deletedItem(folderItem(1, "old", std::nullopt, 10)),
                                deletedItem(folderItem(3, "tie-small", std::nullopt, 50)),
                                deletedItem(folderItem(4, "tie-large", std::nullopt, 50)),
                                deletedItem(folderItem(2, "new", std::nullopt, 90))});
    // Newest deletion first; at the equal time 50 the larger id 4 comes before 3, so the order
    // does not hang on how the manifest was filled.
    EXPECT_EQ(idsOf(manifest.recentlyDeleted()), (std::vector<UUID>{id(2), id(4), id(3), id(1)}));
}

TEST(CatalogQueries, DeletedGroupEdges) {
    auto purged = deletedItem(fileItem(1, "p", std::nullopt, std::nullopt));
    auto manifest = manifestOf({purged, folderItem(2, "live"), deletedItem(fileItem(3, "under-live", id(2), id(0xA)))});
    // A purged file still forms its own group when asked for by id, although the list of recent
    // deletions leaves it out. A live or unknown root gives an empty group, even with a deleted
    // file below it.
    EXPECT_EQ(idsOf(manifest.deletedGroup(id(1))), std::vector<UUID>{id(1)});
    EXPECT_TRUE(manifest.deletedGroup(id(2)).empty());
    EXPECT_TRUE(manifest.deletedGroup(id(42)).empty());
    // Deep chains all within the window of the root join however deep.
    SyncManifest chain;
    // Item n is deleted at second n, so the deepest one is 49 s after the root and well inside the
    // window.
    for (unsigned n = 1; n <= 50; ++n)
        chain.items[id(n)] = deletedItem(folderItem(n, "d", n == 1 ? std::nullopt : std::optional(id(n - 1)), n));
    EXPECT_EQ(chain.deletedGroup(id(1)).size(), 50u);
}

TEST(CatalogQueries, KeptBytes) {
    auto live = fileItem(1, "live", std::nullopt, id(0xA), 100);
    live.history = {{id(0xB), 10, 1, {}, {}, "D", "M", 1, KeyScope::team, {}}};
    auto deleted = deletedItem(fileItem(2, "deleted", std::nullopt, id(0xC), 5));
    deleted.rechunked = {{id(0xE), {}, true}};
    auto manifest = manifestOf({live, deleted, deletedItem(folderItem(3, "folder"))});
    // Version B costs 10 and the deleted file's C costs 5. The live content A is not counted, and
    // the rechunked content E adds nothing here.
    EXPECT_EQ(manifest.keptBytes(), 15u);
    // Once the kept version is again some item's current content it costs nothing extra.
    manifest.items[id(4)] = fileItem(4, "restored", std::nullopt, id(0xB), 10);
    // B is now the current content of item 4, so its 10 bytes drop out and only the 5 of C remain.
    EXPECT_EQ(manifest.keptBytes(), 5u);
    // The same content kept twice counts once.
    manifest.items[id(5)] = deletedItem(fileItem(5, "twice", std::nullopt, id(0xC), 5));
    EXPECT_EQ(manifest.keptBytes(), 5u);
}

TEST(CatalogQueries, TextOrderOfIds) {
    // Mixed case in the input and two ids that differ only in their last digit make the sort
    // compare whole ids, whatever case they were parsed from.
    std::vector<UUID> ids{*UUID::parse("b0000000-0000-4000-8000-000000000000"),
                          *UUID::parse("A0000000-0000-4000-8000-000000000001"), id(2),
                          *UUID::parse("A0000000-0000-4000-8000-000000000000")};
    sortInTextOrder(ids);
    std::vector<std::string> texts;
    for (auto& i : ids) texts.push_back(i.uppercased());
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

}  // namespace
}  // namespace tarnu
