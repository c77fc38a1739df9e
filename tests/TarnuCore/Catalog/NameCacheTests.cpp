/*
 * Checks how a list of catalogue changes becomes old paths and folder paths, and how stale names
 * are then taken off a directory tree without reaching anything else. The first two tests need no
 * disk: they hand Change lists and an id-to-path lookup to oldNames and folders. The
 * NameCacheVolume tests build a volume and a sibling folder under the temporary directory, run
 * forgetRemovedNames and forgetMissingNames on the volume, and look at what is left in both. A
 * lister that reports nothing stands in for a stale name cache there, because an ordinary file
 * system lists the names it resolves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "TarnuCore/Catalog/NameCache.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using NameCache::Change;
using NameCache::Entry;
using NameCache::OldName;
using Kind = Change::Kind;

UUID id(std::uint8_t n) {
    UUID u;
    u.bytes[15] = n;
    return u;
}

// A tiny catalogue: folder a (1), folder b (2), folder a/c (3).
struct Catalogue {
    std::map<UUID, std::string> paths = {{id(1), "a"}, {id(2), "b"}, {id(3), "a/c"}};
    // The returned function keeps a pointer to this catalogue, so the catalogue must outlive it.
    // An id that is not in the map gives an empty path, which is why a file z under id(99) comes
    // out as plain z.
    NameCache::PathOf pathOf() const {
        return [this](const UUID& u) {
            auto it = paths.find(u);
            return it == paths.end() ? std::string() : it->second;
        };
    }
};

Entry file(std::uint8_t n, std::optional<UUID> parent, std::string name) { return {id(n), parent, name, false}; }
// The last member marks a folder and comes back as the second member of OldName: removing folder a
// gives {"a", true}.
Entry folder(std::uint8_t n, std::optional<UUID> parent, std::string name) { return {id(n), parent, name, true}; }

TEST(NameCacheOldNames, FromChanges) {
    const Catalogue catalogue;
    struct Row {
        const char* name;
        std::vector<Change> changes;
        std::vector<OldName> oldNames;
        std::vector<std::string> folders;
    };
    // Each change holds its kind, the entry and, where there is one, the expected entry. Old names
    // come deepest first, so a/x.txt goes before folder a and the folder can be empty by its turn.
    // The expected entry's folder is listed for an update but not for an add or a removal: the
    // move gives a and b, while the removal that expected a file under a gives b alone.
    const Row rows[] = {
        {"rename within a folder",
         {{Kind::update, file(10, id(1), "y.txt"), file(10, id(1), "x.txt")}},
         {{"a/x.txt", false}},
         {"a"}},
        {"move to another folder",
         {{Kind::update, file(10, id(2), "x.txt"), file(10, id(1), "x.txt")}},
         {{"a/x.txt", false}},
         {"a", "b"}},
        {"folder removed with its file, folder first",
         {{Kind::remove, folder(1, std::nullopt, "a"), std::nullopt},
          {Kind::remove, file(10, id(1), "x.txt"), std::nullopt}},
         {{"a/x.txt", false}, {"a", true}},
         {""}},
        {"content change keeps the name", {{Kind::update, file(10, id(1), "x"), file(10, id(1), "x")}}, {}, {"a"}},
        {"same name decomposed is the same name",
         {{Kind::update, file(10, id(1), "caf\u00e9"), file(10, id(1), "cafe\u0301")}},
         {},
         {"a"}},
        {"update without expected", {{Kind::update, file(10, id(1), "x"), std::nullopt}}, {}, {"a"}},
        {"add whose expected differs",
         {{Kind::add, file(10, std::nullopt, "new"), file(10, id(3), "old")}},
         {{"a/c/old", false}},
         {""}},
        {"removal uses expected when present",
         {{Kind::remove, file(10, id(2), "now"), file(10, id(1), "before")}},
         {{"a/before", false}},
         {"b"}},
        {"equal depths keep change order; parent unknown gives bare name",
         {{Kind::remove, file(10, id(99), "z"), std::nullopt},
          {Kind::remove, file(11, id(1), "deep"), std::nullopt},
          {Kind::remove, file(12, std::nullopt, "y"), std::nullopt}},
         {{"a/deep", false}, {"z", false}, {"y", false}},
         {"", "a"}},
        {"names that are not one entry never become paths",
         {{Kind::remove, file(10, id(1), ".."), std::nullopt},
          {Kind::remove, file(11, id(1), "x/../../etc"), std::nullopt},
          {Kind::remove, file(12, id(1), ""), std::nullopt},
          {Kind::remove, file(13, id(1), std::string("n\0ul", 4)), std::nullopt}},
         {},
         {"a"}},
        {"empty", {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NameCache::oldNames(row.changes, catalogue.pathOf()), row.oldNames);
        EXPECT_EQ(NameCache::folders(row.changes, catalogue.pathOf()), row.folders);
    }
}

TEST(NameCacheFolders, DistinctAndSorted) {
    Catalogue catalogue;
    catalogue.paths[id(4)] = "\u00c5";   // precomposed
    catalogue.paths[id(5)] = "A\u030a";  // the same name decomposed
    std::vector<Change> changes = {
        {Kind::add, file(10, id(2), "x"), std::nullopt},        {Kind::add, file(11, id(1), "x"), std::nullopt},
        {Kind::add, file(12, id(2), "y"), std::nullopt},        {Kind::add, file(13, id(4), "x"), std::nullopt},
        {Kind::add, file(14, id(5), "x"), std::nullopt},        {Kind::add, file(15, id(3), "x"), std::nullopt},
        {Kind::add, file(16, std::nullopt, "x"), std::nullopt},
    };
    auto folders = NameCache::folders(changes, catalogue.pathOf());
    // Seven changes give five folders: b is named twice, and the two spellings of the accented
    // name count as one.
    ASSERT_EQ(folders.size(), 5u);
    // The fifth folder is left out of this comparison, so the test does not fix which of the two
    // spellings is kept.
    EXPECT_EQ(std::vector<std::string>(folders.begin(), folders.begin() + 4),
              (std::vector<std::string>{"", "a", "a/c", "b"}));
}

class NameCacheVolume : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folders.
        base = fs::temp_directory_path() / ("tarnu-names-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        root = base / "volume";
        // A sibling of the volume, so "../outside" from the root really leads here and an escape
        // would be seen.
        outside = base / "outside";
        fs::create_directories(root / "a");
        fs::create_directories(outside);
    }
    void TearDown() override {
        // Deleting entries needs write permission on the folder that holds them, so the owner's
        // rights come back before the tree is removed.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(base);
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

    // Stands in a volume whose kernel still resolves names the volume no
    // longer lists: every folder lists as empty.
    static std::optional<std::vector<std::string>> listsNothing(int) { return std::vector<std::string>{}; }

    fs::path base, root, outside;
};

TEST_F(NameCacheVolume, RemovesOnlyNamesTheFolderNoLongerLists) {
    touch(root / "a" / "gone.txt");
    fs::create_directory(root / "a" / "gonedir");
    touch(root / "a" / "caf\u0065\u0301");  // listed decomposed
    // The last two names do not exist, one of them not even its folder; the calls below must pass
    // over them without failing.
    std::vector<OldName> names = {
        {"a/gone.txt", false}, {"a/gonedir", true}, {"a/caf\u00e9", false}, {"a/never", false}, {"missing/x", false}};

    // A real listing holds every name that resolves: nothing is removed.
    NameCache::forgetRemovedNames(names, root);
    EXPECT_TRUE(fs::exists(root / "a" / "gone.txt"));
    EXPECT_TRUE(fs::exists(root / "a" / "gonedir"));
    EXPECT_TRUE(fs::exists(root / "a" / "caf\u0065\u0301"));

    // Names resolving without being listed go: rmdir for folders, unlink for files.
    NameCache::forgetRemovedNames(names, root, listsNothing);
    EXPECT_FALSE(fs::exists(root / "a" / "gone.txt"));
    EXPECT_FALSE(fs::exists(root / "a" / "gonedir"));
    // This file system keeps names as bytes: the precomposed old name does
    // not resolve (lstat fails), so the decomposed entry stays.
    EXPECT_TRUE(fs::exists(root / "a" / "caf\u0065\u0301"));
}

TEST_F(NameCacheVolume, RemovalKindFollowsTheOldName) {
    touch(root / "a" / "file");
    // The folder is empty, so a removal that ignored the kind would succeed and be noticed below.
    fs::create_directory(root / "a" / "dir");
    // A folder name that is now a file (and the reverse) is not removed.
    NameCache::forgetRemovedNames({{"a/file", true}, {"a/dir", false}}, root, listsNothing);
    EXPECT_TRUE(fs::exists(root / "a" / "file"));
    EXPECT_TRUE(fs::exists(root / "a" / "dir"));
}

TEST_F(NameCacheVolume, NeverReachesOutsideTheRoot) {
    touch(outside / "victim");
    fs::create_directory(outside / "dir");
    touch(outside / "dir" / "victim");
    fs::create_directory_symlink(outside / "dir", root / "link");
    fs::create_symlink(outside / "victim", root / "a" / "filelink");
    // The paths try a leading "..", one in the middle, an absolute path, a linked folder, a "."
    // part, a doubled slash and an empty name. "a//filelink" would resolve to an existing link,
    // yet it must be refused for its form, as the check on filelink shows.
    NameCache::forgetRemovedNames({{"../outside/victim", false},
                                   {"a/../../outside/victim", false},
                                   {"/" + (outside / "victim").string(), false},
                                   {"link/victim", false},
                                   {"./a/x", false},
                                   {"a//filelink", false},
                                   {"", true}},
                                  root, listsNothing);
    EXPECT_TRUE(fs::exists(outside / "victim"));
    EXPECT_TRUE(fs::exists(outside / "dir" / "victim"));
    // Uses is_symlink because exists would follow the link and report on the target instead.
    EXPECT_TRUE(fs::is_symlink(root / "a" / "filelink"));

    // A stale name that is a link is removed itself, not what it points to.
    NameCache::forgetRemovedNames({{"a/filelink", false}, {"link", true}}, root, listsNothing);
    EXPECT_FALSE(fs::is_symlink(root / "a" / "filelink"));
    EXPECT_TRUE(fs::exists(outside / "victim"));
    EXPECT_TRUE(fs::is_symlink(root / "link"));  // rmdir refuses a link
    EXPECT_TRUE(fs::exists(outside / "dir" / "victim"));
}

TEST_F(NameCacheVolume, ProbeFolders) {
    touch(root / "a" / std::string(NameCache::probeName));  // left by an interrupted run
    // A leftover probe must not make the call fail, and the call must leave no probe of its own
    // behind.
    EXPECT_TRUE(NameCache::forgetMissingNames(root, "a"));
    EXPECT_FALSE(fs::exists(root / "a" / std::string(NameCache::probeName)));
    // The empty path stands for the root itself.
    EXPECT_TRUE(NameCache::forgetMissingNames(root, ""));
    EXPECT_TRUE(fs::is_empty(root / "a"));

    fs::create_directory_symlink(outside, root / "link");
    // Some of these resolve to real folders: "a/../a" and "a/" lead to a, "link" and "../outside"
    // lead outside. They are refused all the same, and the check after the loop shows that nothing
    // was left in the outside folder.
    for (const char* path : {"missing", "a/missing", "link", "..", "../outside", "a/../a", "/a", "a/"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(NameCache::forgetMissingNames(root, path));
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(NameCacheVolume, ProbeInReadOnlyFolderFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    // Without the write bit the folder can still be entered and listed, but no file can be created
    // in it.
    fs::permissions(root / "a", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(NameCache::forgetMissingNames(root, "a"));
    // TearDown widens the root alone, so the test restores this folder itself.
    fs::permissions(root / "a", fs::perms::owner_all);
}

}  // namespace
}  // namespace tarnu
