/*
 * Checks how drive paths are split, matched against a tree of synced items, and turned into errors
 * a person can read. The tests build a manifest from hand-made items, wrap it in a snapshot and
 * query that by path, parent or id. Lookups go through the items that are not deleted, while the
 * full manifest stays reachable beside them. Names are compared in a way that treats equivalent
 * Unicode spellings as one, and the tree walks have to end even when the parent links form a loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Drive/DrivePath.h"

namespace tarnu {
namespace {

using ::testing::ElementsAre;
using Components = std::vector<std::string>;

// Builds one manifest entry. A folder gets no content id, which is what makes objectKey fall back
// to the item's own id; a file gets a fresh one at each call, so two files never share content by
// accident.
SyncItem item(const UUID& id, std::optional<UUID> parent, std::string name, bool folder, bool deleted = false) {
    SyncItem made;
    made.id = id;
    made.parentId = parent;
    made.name = std::move(name);
    made.folder = folder;
    made.deleted = deleted;
    made.device = "d";
    if (!folder) made.contentId = UUID::random();
    return made;
}

// The rest of the id stays random, but the first byte decides how two such ids sort as text: one
// made with 0x01 comes before one made with 0xF0. The duplicate name cases depend on that order.
UUID fixed(std::uint8_t first) {
    UUID id = UUID::random();
    id.bytes[0] = first;
    return id;
}

std::vector<std::string> names(const std::vector<SyncItem>& items) {
    std::vector<std::string> result;
    for (const auto& each : items) result.push_back(each.name);
    return result;
}

// x/ holds a.txt and sub/ (which holds deep.txt); a deleted "gone" at the top;
// two live items with equivalent names "é" in dup/, the precomposed one with
// the larger id.
struct Tree {
    UUID x = UUID::random(), a = UUID::random(), sub = UUID::random(), deep = UUID::random();
    UUID gone = UUID::random(), dup = UUID::random(), small = fixed(0x01), large = fixed(0xF0);
    DriveSnapshot snapshot;

    Tree() {
        SyncManifest manifest;
        // The twin with the larger id is listed before the one with the smaller id, so a lookup
        // that just took the first one listed would give the wrong answer.
        for (auto each : {item(x, std::nullopt, "x", true), item(a, x, "a.txt", false), item(sub, x, "sub", true),
                          item(deep, sub, "deep.txt", false), item(gone, std::nullopt, "gone", false, true),
                          item(dup, std::nullopt, "dup", true), item(large, dup, "\xC3\xA9", false),
                          item(small, dup, "e\xCC\x81", false)}) {
            manifest.items.emplace(each.id, each);
        }
        snapshot = DriveSnapshot(manifest);
    }
};

TEST(DrivePath, ComponentsDropEmptyAndDotPieces) {
    struct Case {
        std::string path;
        Components expected;
    };
    // Empty pieces and single dots vanish, so "a//b/./c/" gives a, b, c. Spaces are part of a name
    // and are kept, and three dots are an ordinary name.
    for (const auto& c : std::vector<Case>{{"", {}},
                                           {"/", {}},
                                           {"//", {}},
                                           {"a//b/./c/", {"a", "b", "c"}},
                                           {"./a/.", {"a"}},
                                           {"/a b/ c ", {"a b", " c "}},
                                           {"...", {"..."}}}) {
        EXPECT_EQ(DrivePath::components(c.path), c.expected) << c.path;
    }
    // A ".." piece is refused wherever it stands, even where it would stay inside the drive as in
    // "a/../b". The error carries the whole path as given, not just the offending piece.
    for (std::string climbing : {"..", "a/../b", "/a/..", "../", "a/./../b"}) {
        try {
            DrivePath::components(climbing);
            ADD_FAILURE() << climbing << " was accepted";
        } catch (const DriveClientError& error) {
            EXPECT_EQ(error, DriveClientError::badPath(climbing));
        }
    }
}

TEST(DrivePath, NamesForNewItems) {
    // A name is a single piece, so what components would drop or split is refused here: an empty
    // name, one or two dots, and anything with a slash. Unlike a path, "." is an error and not
    // skipped.
    for (std::string bad : {"", ".", "..", "a/b", "/"}) {
        try {
            DrivePath::validateName(bad);
            ADD_FAILURE() << "'" << bad << "' was accepted";
        } catch (const DriveClientError& error) {
            EXPECT_EQ(error, DriveClientError::badPath(bad));
        }
    }
    for (std::string good : {"a", "...", ".hidden", "a b", "\xC3\xA9"}) EXPECT_NO_THROW(DrivePath::validateName(good));
}

TEST(DriveSnapshot, LiveHoldsOnlyItemsNotDeleted) {
    Tree tree;
    // Eight items went in and one is marked deleted, which leaves seven live. The manifest still
    // holds the deleted one, so its path can be worked out for an item that no lookup by path
    // would find.
    EXPECT_EQ(tree.snapshot.manifest.items.size(), 8u);
    EXPECT_EQ(tree.snapshot.live.size(), 7u);
    EXPECT_FALSE(tree.snapshot.live.count(tree.gone));
    EXPECT_EQ(tree.snapshot.path(tree.snapshot.manifest.items.at(tree.gone)), "gone");
    EXPECT_EQ(tree.snapshot.path(tree.snapshot.manifest.items.at(tree.deep)), "x/sub/deep.txt");
}

TEST(DriveSnapshot, ResolvesPaths) {
    Tree tree;
    // With both found and error empty, the case stands for the top of the drive: resolve returns
    // nothing and does not throw. A missing item is therefore told apart from the top by the
    // exception.
    struct Case {
        std::string path;
        std::optional<UUID> found;
        std::optional<DriveClientError> error;
    };
    // An error names the path up to the piece that failed, not the whole request: "x/missing/y"
    // reports "x/missing", and "x/a.txt/y" reports the file that was used as a folder. A bad path
    // is the exception and is reported whole.
    const std::vector<Case> cases{
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"./x/.", tree.x, std::nullopt},
        {"x/a.txt", tree.a, std::nullopt},
        {"/x/sub/deep.txt/", tree.deep, std::nullopt},
        {"x/a.txt/y", std::nullopt, DriveClientError::notAFolder("x/a.txt")},
        {"x/missing/y", std::nullopt, DriveClientError::notFound("x/missing")},
        {"gone", std::nullopt, DriveClientError::notFound("gone")},
        {"x/../x", std::nullopt, DriveClientError::badPath("x/../x")},
        // Either spelling of é finds the one with the smaller id text.
        {"dup/\xC3\xA9", tree.small, std::nullopt},
        {"dup/e\xCC\x81", tree.small, std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            auto found = tree.snapshot.resolve(c.path);
            // Reached only if resolve did not throw, so this catches a case that should have
            // failed.
            EXPECT_FALSE(c.error) << c.path;
            EXPECT_EQ(found ? std::optional<UUID>(found->id) : std::nullopt, c.found) << c.path;
        } catch (const DriveClientError& error) {
            // Has to be an ASSERT, since the next line dereferences the expected error and an
            // unexpected throw would leave it empty.
            ASSERT_TRUE(c.error) << c.path << ": " << error.what();
            EXPECT_EQ(error, *c.error) << c.path;
        }
    }
}

TEST(DriveSnapshot, ChildrenInFileManagerOrderAndDescendantsDepthFirst) {
    SyncManifest manifest;
    UUID zeta = UUID::random(), inner = UUID::random(), alpha = UUID::random();
    for (auto each : {item(UUID::random(), std::nullopt, "File 10", false),
                      item(UUID::random(), std::nullopt, "file 9", false), item(zeta, std::nullopt, "Zeta", true),
                      item(alpha, std::nullopt, "alpha", true), item(inner, zeta, "z2", false),
                      item(UUID::random(), zeta, "Z10", false), item(UUID::random(), alpha, "b", false)}) {
        manifest.items.emplace(each.id, each);
    }
    DriveSnapshot snapshot(manifest);
    // Folders come before files, then names are ordered without regard to case and with digit runs
    // compared as numbers. That puts "file 9" before "File 10", where plain text order would put
    // the 1 first.
    EXPECT_THAT(names(snapshot.children(std::nullopt)), ElementsAre("alpha", "Zeta", "file 9", "File 10"));
    EXPECT_THAT(names(snapshot.children(zeta)), ElementsAre("z2", "Z10"));
    // Each folder is followed at once by its own contents, in the same order children uses, before
    // the walk goes on to the next sibling.
    EXPECT_THAT(names(snapshot.descendants(std::nullopt)),
                ElementsAre("alpha", "b", "Zeta", "z2", "Z10", "file 9", "File 10"));
    // The starting folder is not part of its own descendants, whereas subtree does include the
    // item it starts from.
    EXPECT_THAT(names(snapshot.descendants(zeta)), ElementsAre("z2", "Z10"));
    // Asking for the children of a file is allowed and gives an empty list, not an error.
    EXPECT_TRUE(snapshot.children(inner).empty());
}

TEST(DriveSnapshot, SubtreesAndLoopsFromOtherComputers) {
    Tree tree;
    const auto& live = tree.snapshot.live;
    EXPECT_EQ(DriveSnapshot::subtree(tree.a, live), std::set<UUID>{tree.a});
    EXPECT_EQ(DriveSnapshot::subtree(tree.x, live), (std::set<UUID>{tree.x, tree.a, tree.sub, tree.deep}));

    // Two folders that name each other as parent: the walks end.
    SyncManifest looping;
    // Since p lies in q and q lies in p, a walk that did not remember where it had been would go
    // round forever.
    UUID p = UUID::random(), q = UUID::random();
    looping.items.emplace(p, item(p, q, "p", true));
    looping.items.emplace(q, item(q, p, "q", true));
    DriveSnapshot snapshot(looping);
    EXPECT_EQ(DriveSnapshot::subtree(p, snapshot.live), (std::set<UUID>{p, q}));
    // The walk meets p again below q and stops there, so the start is not listed as its own
    // descendant.
    EXPECT_THAT(names(snapshot.descendants(p)), ElementsAre("q"));
    // Neither folder has an empty parent, so a walk from the top never reaches the loop.
    EXPECT_TRUE(snapshot.children(std::nullopt).empty());
}

TEST(DriveSnapshot, ObjectKeyOfAnItem) {
    Tree tree;
    const auto& file = tree.snapshot.live.at(tree.a);
    // A file is stored under its content id, so new content means a new key while the item keeps
    // its id. A folder has no content id and uses its own id; both are written in lower case.
    EXPECT_EQ(objectKey(file), "v/" + file.contentId->lowercased());
    EXPECT_EQ(objectKey(tree.snapshot.live.at(tree.x)), "v/" + tree.x.lowercased());
}

TEST(DriveClientError, MessagesAndEquality) {
    struct Case {
        DriveClientError error;
        std::string text;
    };
    // These texts are compared word for word, so a change of wording must be made here too. Where
    // an error has a path, the text starts with it.
    for (const auto& c : std::vector<Case>{
             {DriveClientError::notFound("a/b"), "a/b: no such file or folder"},
             {DriveClientError::notAFolder("x"), "x: not a folder"},
             {DriveClientError::isAFolder("v"), "v: is a folder"},
             {DriveClientError::exists("b/y"), "b/y: already exists"},
             {DriveClientError::notEmpty("Photos"), "Photos: folder isn't empty (use --recursive)"},
             {DriveClientError::badPath("a/../b"), "a/../b: not a usable path"},
             {DriveClientError::intoItself("a"), "a: can't move a folder into itself"},
             {DriveClientError::noKey(4),
              "This file was saved with key version 4, which you don't have. Ask an "
              "admin of the team to add you again."},
             {DriveClientError::otherVault(), "manifest.enc was made with a different vault; not touching it."},
             {DriveClientError::legacyManifest(),
              "Your file list is still in the old format. Open Tarnu on this computer "
              "once to update it, then try again."},
         }) {
        EXPECT_EQ(c.error.what(), c.text);
    }
    // Equality looks at both the kind and its argument: the same path under another kind differs,
    // and so does the same kind with another path or key version.
    EXPECT_NE(DriveClientError::notFound("a"), DriveClientError::badPath("a"));
    EXPECT_NE(DriveClientError::notFound("a"), DriveClientError::notFound("b"));
    EXPECT_NE(DriveClientError::noKey(3), DriveClientError::noKey(4));
    EXPECT_EQ(DriveClientError::notFound("a"), DriveClientError::notFound("a"));
}

}  // namespace
}  // namespace tarnu
