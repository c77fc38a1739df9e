/*
 * Checks moving files to the desktop trash: the escaping of the recorded path, the choice of trash
 * folder, and what happens when a name is taken. The fixture points the data folder into a
 * temporary one, so the moves stay inside it. Each move is judged by its two results, the item
 * under `files` and the matching record under `info`.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "TarnuCore/Platform/DesktopTrash.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnvironment;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The original place an info file records, as a file manager's restore reads it.
std::string recordedPath(const fs::path& info) {
    const std::string text = readText(info);
    // The leading newline ties the key to the start of a line; it is also why 6 characters are
    // skipped below.
    const auto at = text.find("\nPath=");
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at + 1);
    // If no newline follows, `end` is npos and the large count is cut by substr to the rest of the
    // text.
    return DesktopTrash::unescapedPath(text.substr(at + 6, end - at - 6));
}

TEST(DesktopTrash, ThePathFieldHoldsEveryNameEscapedAndReadsBackAsItWas) {
    const std::pair<const char*, const char*> rows[] = {
        {"/home/sam/100%41 done.txt", "/home/sam/100%2541%20done.txt"},
        {"/home/sam/plain-name_1.2~x", "/home/sam/plain-name_1.2~x"},
        {"/home/sam/Résumé #1?.pdf", "/home/sam/R%C3%A9sum%C3%A9%20%231%3F.pdf"},
        {"/a\nb/c=d&e", "/a%0Ab/c%3Dd%26e"},
    };
    for (const auto& [path, escaped] : rows) {
        EXPECT_EQ(DesktopTrash::escapedPath(path), escaped);
        EXPECT_EQ(DesktopTrash::unescapedPath(escaped), path);
    }
    // Broken escapes from other programs stay as they are.
    EXPECT_EQ(DesktopTrash::unescapedPath("/a%4/b%zz%"), "/a%4/b%zz%");
    // Hex digits are accepted in either case, though escaping writes them in upper case.
    EXPECT_EQ(DesktopTrash::unescapedPath("/a%2f%2F"), "/a//");
}

class DesktopTrashMove : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(home); }
    fs::path make(const std::string& name, const std::string& text) {
        const fs::path file = home / name;
        std::ofstream(file) << text;
        return file;
    }

    // Must stay the first member: the paths and the variable below are initialised from it, in
    // declaration order.
    test::TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path trash = folder.path() / "data" / "Trash";
    ScopedEnvironment dataHome{"XDG_DATA_HOME", (folder.path() / "data").string()};
};

TEST_F(DesktopTrashMove, AnOriginalGoesToTheHomeTrashWithItsPlaceAndNothingIsReplaced) {
    const fs::path first = make("100%41 done.txt", "first");
    // The move returns an error code, so false means success.
    ASSERT_FALSE(DesktopTrash::moveToTrash(first));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(readText(trash / "files" / "100%41 done.txt"), "first");
    const fs::path info = trash / "info" / "100%41 done.txt.trashinfo";
    EXPECT_EQ(recordedPath(info), first.string());
    // `%2541` shows that the name's own `%41` was escaped rather than taken for the letter A. The
    // prefix pattern expects a temporary path that needs no escaping.
    EXPECT_TRUE(
        std::regex_match(readText(info), std::regex("\\[Trash Info\\]\nPath=/[^ %]*%2541%20done\\.txt\n"
                                                    "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << readText(info);
    EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);

    // The same name again, and a leftover in files/ without its info file:
    // both names stay taken.
    std::ofstream(trash / "files" / "100%41 done.txt.2") << "leftover";
    // The first move emptied this path, so the same name can be created again.
    const fs::path second = make("100%41 done.txt", "second");
    ASSERT_FALSE(DesktopTrash::moveToTrash(second));
    EXPECT_EQ(readText(trash / "files" / "100%41 done.txt"), "first");
    EXPECT_EQ(readText(trash / "files" / "100%41 done.txt.2"), "leftover");
    EXPECT_FALSE(fs::exists(trash / "info" / "100%41 done.txt.2.trashinfo"));
    // The plain name is taken by the first file and `.2` by the leftover, so the second file lands
    // on `.3` in both folders.
    EXPECT_EQ(readText(trash / "files" / "100%41 done.txt.3"), "second");
    EXPECT_EQ(recordedPath(trash / "info" / "100%41 done.txt.3.trashinfo"), second.string());

    // A folder goes whole; a missing file fails and leaves no info file.
    fs::create_directories(home / "Trip" / "day 1");
    ASSERT_FALSE(DesktopTrash::moveToTrash(home / "Trip"));
    EXPECT_TRUE(fs::is_directory(trash / "files" / "Trip" / "day 1"));
    EXPECT_EQ(DesktopTrash::moveToTrash(home / "gone.txt"), std::errc::no_such_file_or_directory);
    // A record left behind would list an item that has no file in the trash.
    EXPECT_FALSE(fs::exists(trash / "info" / "gone.txt.trashinfo"));
}

TEST_F(DesktopTrashMove, AFileOnAnotherFileSystemGoesToItsOwnTopFoldersTrash) {
    const fs::path top = folder.path() / "disk";
    // A tmpfs is a separate file system, so a plain rename from it into the home trash would fail.
    test::ScopedTmpfs disk(top, "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::create_directories(top / "Photos");
    std::ofstream(top / "Photos" / "a b.jpg") << "pixels";
    ASSERT_FALSE(DesktopTrash::moveToTrash(top / "Photos" / "a b.jpg"));
    // The folder name carries the numeric user id, which keeps users of one disk apart.
    const fs::path own = top / (".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(readText(own / "files" / "a b.jpg"), "pixels");
    // Relative to the top folder, so the disk can be mounted elsewhere.
    EXPECT_EQ(recordedPath(own / "info" / "a b.jpg.trashinfo"), "Photos/a b.jpg");
    EXPECT_FALSE(fs::exists(trash / "files" / "a b.jpg"));
}

}  // namespace
}  // namespace tarnu
