/*
 * Creates, looks up, renames and removes items, and checks that the tree in memory and the saved
 * catalogue change together or not at all. One table runs the refusals and compares the state
 * before and after each. The other tests follow the allowed changes, where the state of an entry
 * decides what happens: a pending file's entry goes at once on removal, while an uploaded file or
 * a folder stays as deleting.
 */
#include <cerrno>
#include <filesystem>
#include <functional>

#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

class VolumeNamespaceTest : public VolumeOperationsTest {};

// Every refusal answers its errno and leaves catalog.json, the tree and the
// identifier counter exactly as they were.
TEST_F(VolumeNamespaceTest, RefusalsAnswerTheirErrnoAndChangeNothing) {
    auto stored = uploadedEntry("stored.bin", 5);
    seed({stored});
    load();
    auto folderA = create("A", ItemType::directory);
    // The tree is A with B and inner.txt in it, and B is empty. That is enough for a folder that
    // holds items, a move into itself, and a file and a folder that each stand in the other's way.
    auto folderB = create("B", ItemType::directory, folderA);
    auto file = writeFile("notes.txt", "hello");
    auto inA = writeFile("inner.txt", "x", folderA);
    auto storedItem = find("stored.bin");
    ASSERT_TRUE(storedItem);

    // The step returns the errno of its call, so calls with different result types fit into one
    // table.
    struct Case {
        const char* what;
        int expected;
        std::function<int()> step;
    };
    auto errorOf = [](const auto& result) { return result.error(); };
    // The steps run later, in the loop, and may use items by reference because no case is meant to
    // change the tree. The last argument of renameItem is the item the caller saw under the target
    // name, or nullptr if it saw none; the volume must check the name itself, as the case with
    // inner.txt shows.
    std::vector<Case> cases = {
        {"lookup of a missing name", ENOENT, [&] { return errorOf(volume->lookup(volume->root, "missing")); }},
        {"lookup in a file", ENOENT, [&] { return errorOf(volume->lookup(file, "x")); }},
        {"create over an existing name", EEXIST,
         [&] { return errorOf(volume->createItem("notes.txt", ItemType::file, volume->root)); }},
        {"create inside a file", ENOTDIR, [&] { return errorOf(volume->createItem("x", ItemType::file, file)); }},
        {"create a refused folder name", EPERM,
         [&] { return errorOf(volume->createItem(".Trashes", ItemType::directory, volume->root)); }},
        {"remove a folder that holds items", ENOTEMPTY,
         [&] { return errorOf(volume->removeItem(folderA, "A", volume->root)); }},
        {"remove the demo file", EPERM,
         [&] { return errorOf(volume->removeItem(find("hello.txt"), "hello.txt", volume->root)); }},
        {"move a folder into itself", EINVAL,
         [&] { return errorOf(volume->renameItem(folderA, "A", "A", folderA, nullptr)); }},
        {"move a folder below itself, over a file there", EINVAL,
         [&] { return errorOf(volume->renameItem(folderA, "A", "inner.txt", folderA, inA)); }},
        {"rename a file over a folder", EISDIR,
         [&] { return errorOf(volume->renameItem(file, "notes.txt", "B", folderA, folderB)); }},
        {"rename a folder over a file", ENOTDIR,
         [&] { return errorOf(volume->renameItem(folderB, "B", "notes.txt", volume->root, file)); }},
        {"rename a folder over a folder that holds items", ENOTEMPTY,
         [&] { return errorOf(volume->renameItem(folderB, "B", "A", volume->root, folderA)); }},
        {"rename the demo file", EPERM,
         [&] { return errorOf(volume->renameItem(find("hello.txt"), "hello.txt", "x", volume->root, nullptr)); }},
        {"rename onto a name another item took after the caller looked", EEXIST,
         [&] { return errorOf(volume->renameItem(file, "notes.txt", "inner.txt", folderA, nullptr)); }},
        {"lookup of a name longer than 255 bytes", ENAMETOOLONG,
         [&] { return errorOf(volume->lookup(volume->root, std::string(256, 'n'))); }},
        {"create a name longer than 255 bytes", ENAMETOOLONG,
         [&] { return errorOf(volume->createItem(std::string(256, 'n'), ItemType::directory, volume->root)); }},
        {"rename to a name longer than 255 bytes", ENAMETOOLONG,
         [&] { return errorOf(volume->renameItem(file, "notes.txt", std::string(256, 'n'), volume->root, nullptr)); }},
        {"read a folder", EISDIR, [&] { return errorOf(read(folderA, 0, 10)); }},
        {"read a stored file that cannot be reached", EACCES, [&] { return errorOf(read(storedItem, 0, 5)); }},
        {"write the demo file", EPERM, [&] { return errorOf(write(find("hello.txt"), "x")); }},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so a case that does change something is reported under its own
        // name and does not fail the ones after it.
        auto before = saved();
        // A refused create must not use up an identifier either.
        auto nextID = volume->nextID;
        auto count = volume->items.size();
        EXPECT_EQ(c.step(), c.expected) << c.what;
        EXPECT_EQ(saved(), before) << c.what;
        EXPECT_EQ(volume->nextID, nextID) << c.what;
        EXPECT_EQ(volume->items.size(), count) << c.what;
    }
    EXPECT_TRUE(find("inner.txt", folderA)) << "the file a refused rename would have replaced is still there";
}

TEST_F(VolumeNamespaceTest, ReadOnlyDriveRefusesAllButLocalOnlyNames) {
    auto stored = uploadedEntry("report.pdf", 3);
    seed({stored});
    load(true);
    auto report = find("report.pdf");
    EXPECT_EQ(volume->createItem("notes.txt", ItemType::file, volume->root).error(), EROFS);
    EXPECT_EQ(volume->removeItem(report, "report.pdf", volume->root).error(), EROFS);
    // A local-only target name does not help here: the item being renamed is an uploaded one, and
    // the rename would change the drive.
    EXPECT_EQ(volume->renameItem(report, "report.pdf", "._report.pdf", volume->root, nullptr).error(), EROFS);
    EXPECT_EQ(write(report, "x").error(), EROFS);
    EXPECT_EQ(volume->openItem(report, TarnuVolume::OpenMode::write).error(), EROFS);

    // This name is local-only, so creating it is allowed on a read-only drive. The entry is saved,
    // but the log does not announce a new file.
    auto clutter = create(".DS_Store");
    ASSERT_TRUE(clutter);
    EXPECT_EQ(savedEntry(".DS_Store")->state, State::localOnly);
    EXPECT_FALSE(logged("drive: new file .DS_Store"));
    // The seeded report.pdf and .DS_Store; the refused notes.txt left no entry.
    EXPECT_EQ(saved().size(), 2u);
}

TEST_F(VolumeNamespaceTest, CreateRemoveAndRenameKeepCatalogInStep) {
    load();
    auto folder = create("Photos", ItemType::directory);
    auto top = writeFile("top.txt", "abc");
    auto inner = writeFile("inner.txt", "12345", folder);

    auto folderEntry = *savedEntry("Photos");
    EXPECT_EQ(folderEntry.state, State::folder);
    // The root is not an entry of the catalogue, so an item directly in it has no parent id.
    EXPECT_EQ(folderEntry.parentId, std::nullopt);
    EXPECT_EQ(savedEntry("top.txt")->parentId, std::nullopt);
    EXPECT_EQ(savedEntry("inner.txt")->parentId, folderEntry.fileId);
    EXPECT_EQ(savedEntry("inner.txt")->state, State::pending);
    EXPECT_TRUE(logged("drive: new folder Photos"));
    EXPECT_TRUE(logged("drive: new file Photos/inner.txt"));

    // A pending file renamed to a local-only name stays here; back under an
    // ordinary name it uploads again as a new version.
    auto version = savedEntry("top.txt")->version;
    ASSERT_TRUE(volume->renameItem(top, "top.txt", "._top.txt", volume->root, nullptr));
    EXPECT_EQ(savedEntry("._top.txt")->state, State::localOnly);
    // The way back counts as a new version although no byte changed; only the first rename left
    // the version's upload behind.
    ASSERT_TRUE(volume->renameItem(top, "._top.txt", "top.txt", volume->root, nullptr));
    EXPECT_EQ(savedEntry("top.txt")->state, State::pending);
    EXPECT_EQ(savedEntry("top.txt")->version, version + 1);

    // Moving out of the folder clears the catalogue parent.
    ASSERT_TRUE(volume->renameItem(inner, "inner.txt", "moved.txt", volume->root, nullptr));
    EXPECT_EQ(savedEntry("moved.txt")->parentId, std::nullopt);
    // The line gives the bare names, although the file came out of Photos.
    EXPECT_TRUE(logged("drive: moved inner.txt \u2192 moved.txt"));
    // The rename keeps the item itself, so a caller that holds it goes on using it under the new
    // name.
    EXPECT_EQ(find("moved.txt"), inner);

    // Removing a file that never reached the store drops entry and staged copy.
    auto staged = scope.stagingFile(*top->entryID);
    ASSERT_TRUE(std::filesystem::exists(*staged));
    ASSERT_TRUE(volume->removeItem(top, "top.txt", volume->root));
    EXPECT_FALSE(savedEntry("top.txt"));
    EXPECT_FALSE(std::filesystem::exists(*staged));
    EXPECT_FALSE(find("top.txt"));

    // This works only because inner.txt was moved out above; with it inside, the answer would be
    // ENOTEMPTY. The folder's entry stays as deleting, unlike that of the pending file.
    ASSERT_TRUE(volume->removeItem(folder, "Photos", volume->root));
    EXPECT_EQ(savedEntry("Photos")->state, State::deleting);
    // A name that is not there, or an item that no longer holds it: success, no change.
    EXPECT_TRUE(volume->removeItem(inner, "nothing-here", volume->root));
    EXPECT_TRUE(find("moved.txt"));
}

TEST_F(VolumeNamespaceTest, RenameOverAFileRemovesItFirst) {
    auto stored = uploadedEntry("target.bin", 4);
    seed({stored});
    load();
    auto source = writeFile("draft.txt", "new");
    auto target = find("target.bin");
    auto pendingTarget = writeFile("pending.txt", "old");

    ASSERT_TRUE(volume->renameItem(source, "draft.txt", "target.bin", volume->root, target));
    auto entries = saved();
    // Searched by id, because the name target.bin now stands in two entries: the replaced one,
    // waiting as deleting, and the renamed draft.
    auto replaced = std::ranges::find(entries, stored.fileId, &DriveEntry::fileId);
    ASSERT_NE(replaced, entries.end());
    EXPECT_EQ(replaced->state, State::deleting) << "an uploaded file waits for the store's deletion";
    EXPECT_EQ(find("target.bin"), source);

    ASSERT_TRUE(volume->renameItem(source, "target.bin", "pending.txt", volume->root, pendingTarget));
    // The replaced file was still pending, so its entry is dropped at once and the name is left in
    // one entry only.
    EXPECT_EQ(std::ranges::count(saved(), std::string("pending.txt"), &DriveEntry::name), 1);
    EXPECT_EQ(savedEntry("pending.txt")->fileId, *source->entryID);
}

TEST_F(VolumeNamespaceTest, NamesMatchUnderCanonicalEquivalenceAndCase) {
    load();
    // The name is stored with the single character U+00E9. The lookup below uses "e" followed by
    // the combining accent U+0301, which is different in bytes but canonically equivalent, so it
    // finds the same item and blocks a second create.
    auto composed = create("caf\u00e9");
    EXPECT_EQ(find("cafe\u0301"), composed);
    EXPECT_EQ(volume->createItem("cafe\u0301", ItemType::file, volume->root).error(), EEXIST);
    // Case does count: the capital form is not found, and can be created beside the small one.
    EXPECT_FALSE(find("CAF\u00c9"));
    EXPECT_TRUE(create("CAF\u00c9"));
}

}  // namespace
}  // namespace tarnu::test
