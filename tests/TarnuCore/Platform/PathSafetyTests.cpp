/*
 * Checks the guards that keep file access inside a chosen folder, first on names alone and then on
 * a real directory tree. The text checks refuse names that could climb out or restart at the root.
 * The descriptor helpers work relative to an open directory and must not follow a symbolic link in
 * the name they are given. The last test runs as one sequence, each step using the files left by
 * the step before.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

TEST(PathSafety, SingleComponents) {
    std::string longUnicode;
    for (int i = 0; i < 60; ++i) longUnicode += "Ω";  // 120 bytes
    longUnicode += " Übersicht 📁 2024.pdf";
    // Names are std::string with an explicit length, so an embedded NUL reaches the check; as a C
    // string, `a\0b` would arrive as the harmless `a`.
    const struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/", false},
        {"a/", false},
        {"/a", false},
        {std::string("a\0b", 3), false},
        {std::string(1, '\0'), false},
        {"report.pdf", true},
        {"...", true},
        {".hidden", true},
        {"..a", true},
        {"a\\b", true},
        {" ", true},
        {longUnicode, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isSafePathComponent(c.name), c.safe) << '"' << c.name << '"';
}

TEST(PathSafety, ContainedJoinStaysUnderRoot) {
    fs::path root = "/srv/drive";
    EXPECT_EQ(containedJoin(root, "Photos", "2024", "a.jpg"), fs::path("/srv/drive/Photos/2024/a.jpg"));
    EXPECT_EQ(containedJoin(root, "..."), fs::path("/srv/drive/..."));
    // Each argument must be one component, so `a/../../etc` fails for its slashes alone. `/etc`
    // matters because joining an absolute path with std::filesystem discards the root on the left.
    for (auto bad : {"..", ".", "", "a/../../etc", "/etc"}) {
        EXPECT_FALSE(containedJoin(root, "Photos", bad)) << bad;
        EXPECT_FALSE(containedJoin(root, bad)) << bad;
    }
    EXPECT_FALSE(containedJoin(root, std::string_view("a\0b", 3)));
    // An empty root is refused, as the result would be relative to the working directory.
    EXPECT_FALSE(containedJoin(fs::path(), "a"));
    // No components at all gives the root itself, unlike an empty component, which is refused
    // above.
    EXPECT_EQ(containedJoin(root, {}), root);
}

TEST(PathSafety, ContainedJoinPathChecksEveryComponentOfADrivePath) {
    fs::path root = "/srv/drive";
    EXPECT_EQ(containedJoinPath(root, "Photos/2024/a.jpg"), fs::path("/srv/drive/Photos/2024/a.jpg"));
    EXPECT_EQ(containedJoinPath(root, "a.jpg"), fs::path("/srv/drive/a.jpg"));
    // A trailing or doubled slash leaves an empty component, so `Photos/` is refused rather than
    // tidied up.
    for (auto bad : {"", "/etc/passwd", "Photos/", "Photos//a.jpg", "Photos/../../etc", "./a", "a/.."})
        EXPECT_FALSE(containedJoinPath(root, bad)) << bad;
}

TEST(PathSafety, DescriptorHelpersNeverFollowLinks) {
    TemporaryFolder folder;
    fs::create_directory(folder.path() / "inside");
    fs::create_directory(folder.path() / "outside");
    std::ofstream(folder.path() / "outside" / "target") << "keep";
    fs::create_symlink(folder.path() / "outside" / "target", folder.path() / "inside" / "link");
    fs::create_symlink(folder.path() / "outside", folder.path() / "inside" / "dirlink");

    std::error_code error;
    // The calls below name their entries relative to this open directory, not by a full path.
    auto inside = openDirectory(folder.path() / "inside", error);
    ASSERT_TRUE(inside) << error.message();

    // Reading or opening through a link is refused.
    EXPECT_FALSE(readFileAt(inside.get(), "link", error));
    // A refused read returns no value and sets `error`. The write, remove and rename helpers
    // return the error code itself, so for them EXPECT_FALSE means success.
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(openDirectoryAt(inside.get(), "dirlink", false, 0700, error));
    EXPECT_FALSE(openDirectory(folder.path() / "inside" / "dirlink", error));

    // Writing over a link replaces the link, not its target.
    EXPECT_FALSE(writeFileAtomicallyAt(inside.get(), "link", toBytes("new"), 0600));
    EXPECT_FALSE(fs::is_symlink(folder.path() / "inside" / "link"));
    // The old target still holds its text, so the write did not pass through the link.
    EXPECT_EQ(toString(*readFile(folder.path() / "outside" / "target", error)), "keep");

    // Removing a link removes only the link.
    EXPECT_FALSE(removeAt(inside.get(), "dirlink"));
    // The folder behind the link keeps its contents; only the entry in `inside` is gone.
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "target"));

    // Unsafe names are refused before any call reaches the system.
    EXPECT_EQ(removeAt(inside.get(), ".."), std::errc::invalid_argument);
    // The source name is fine here; the destination is checked as well.
    EXPECT_EQ(renameAt(inside.get(), "link", inside.get(), "../escaped"), std::errc::invalid_argument);
    EXPECT_EQ(writeFileAtomicallyAt(inside.get(), "a/b", toBytes("x"), 0600), std::errc::invalid_argument);

    // Renames stay inside the folders given and can refuse to replace.
    std::ofstream(folder.path() / "inside" / "other") << "o";
    // The final `false` forbids replacing. The refusal must leave `link` in place, since the next
    // rename moves it.
    EXPECT_EQ(renameAt(inside.get(), "link", inside.get(), "other", false), std::errc::file_exists);
    EXPECT_FALSE(renameAt(inside.get(), "link", inside.get(), "renamed"));
    // `new` was written over the link earlier, so this shows that the regular file itself was
    // moved.
    EXPECT_EQ(toString(*readFileAt(inside.get(), "renamed", error)), "new");
}

}  // namespace
}  // namespace tarnu
