/*
 * Checks how DriveRoots orders its mounts and candidate folders, and how locate turns an absolute
 * path into a drive and a path relative to that drive. The first test covers nested and look-alike
 * folders, the second roots that are dropped or share a folder. The candidate folders stand for
 * the main drive, so a path below one is expected to answer DriveScope::main.
 */
#include <gtest/gtest.h>

#include "TarnuFinderSync/DriveRoots.h"

namespace tarnu {
namespace {

const DriveScope team{*UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0")};
const DriveScope inner{*UUID::parse("AE984725-C51C-4BF4-9960-E1C80E27ABA0")};

DriveMounts::Mount mount(const DriveScope& scope, std::string path) { return {scope.id, "name", std::move(path), {}}; }

TEST(DriveRoots, NestedDrivesTheDeeperFirst) {
    // Team comes first and ends in a slash, and neither may matter. Inner lies one level deeper
    // and has to be tried first, or Team would claim the first path as Inner/a/b.txt.
    DriveRoots roots({mount(team, "/media/tarnu/Team/"), mount(inner, "/media/tarnu/Team/Inner")},
                     {"/media/tarnu/Tarnu", "/home/me/Tarnu"});
    struct Case {
        const char* path;
        std::optional<std::pair<DriveScope, std::string>> expected;
    };
    const Case cases[] = {
        {"/media/tarnu/Team/Inner/a/b.txt", std::pair{inner, std::string("a/b.txt")}},
        {"/media/tarnu/Team/Innerish/b.txt", std::pair{team, std::string("Innerish/b.txt")}},
        {"/media/tarnu/Team/Inner", std::pair{team, std::string("Inner")}},
        {"/media/tarnu/Team/x/../y.txt/", std::pair{team, std::string("y.txt")}},
        {"/home/me/Tarnu/Ünïcode name.txt", std::pair{DriveScope::main, std::string("Ünïcode name.txt")}},
        {"/media/tarnu/Team", std::nullopt},
        {"/home/me/Tarnu/", std::nullopt},
        {"/home/me/Tarnuish/a", std::nullopt},
        {"/elsewhere/a", std::nullopt},
        {"relative/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(roots.locate(c.path), c.expected) << c.path;
    EXPECT_EQ(roots.roots.front().scope, inner);
}

TEST(DriveRoots, TheFileSystemRootIsNeverARootAndTheFirstDriveAtAFolderWins) {
    DriveRoots roots(
        {mount(team, "/"), mount(DriveScope::main, "/media/tarnu/Tarnu"), mount(team, "/media/tarnu/Tarnu")},
        {"/media/tarnu/Tarnu", "/home/me/Tarnu"});
    // Of the five folders given, "/" is dropped and /media/tarnu/Tarnu, which comes three times,
    // is kept once, leaving two.
    ASSERT_EQ(roots.roots.size(), 2u);
    EXPECT_EQ(roots.paths(), (std::set<std::filesystem::path>{"/media/tarnu/Tarnu", "/home/me/Tarnu"}));
    EXPECT_EQ(roots.locate("/etc/passwd"), std::nullopt);
    EXPECT_EQ(roots.locate("/media/tarnu/Tarnu/a")->first, DriveScope::main);

    // Equal depths keep the order they were added in.
    DriveRoots added;
    // Three path components go before two, so the root added last ends up first.
    added.add(team, "/a/b");
    added.add(inner, "/c/d");
    added.add(DriveScope::main, "/e/f/g");
    ASSERT_EQ(added.roots.size(), 3u);
    EXPECT_EQ(added.roots[0].scope, DriveScope::main);
    EXPECT_EQ(added.roots[1].scope, team);
    EXPECT_EQ(added.roots[2].scope, inner);
}

}  // namespace
}  // namespace tarnu
