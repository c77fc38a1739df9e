/*
 * Runs the launcher against a real tarnu-fs mount, from copying files in to finding them. Files
 * written through the mount point enter the drive's catalogue, the next opening indexes them, and
 * a search returns them by name or by a stored content label. Where mounting is not possible the
 * test is skipped.
 */
#include <QObject>

#include "LauncherTest.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/DriveLabels.h"
#include "support/TestMounts.h"
#include "tests/TarnuMounter/RealMounterSettings.h"

namespace tarnu::test {
namespace {

class LauncherMountTest : public LauncherTest {};

// Files copied into a drive that tarnu-fs serves are found by name at the
// next opening, and by their content label once one is stored.
TEST_F(LauncherMountTest, FilesCopiedIntoAMountedDriveAreFoundByNameAndLabel) {
    if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
    const auto home = folder.path() / "home";
    QObject owner;
    auto mounter = std::make_unique<SystemMounter>(&owner, realMounterSettings(TARNU_FS_PROGRAM, folder.path(), home));
    const auto point = home / "Tarnu";
    // A failed ASSERT returns from the test at once, so the unmounting sits in a destructor, which
    // runs on that path too.
    struct Cleanup {
        std::filesystem::path point;
        ~Cleanup() { unmountAndWait({point}); }
    } cleanup{point};
    bool connected = false;
    mounter->connect([&] { connected = true; });
    ASSERT_TRUE(runUntil([&] { return connected; }, std::chrono::seconds(60)));
    ASSERT_EQ(mounter->state().mountedAt(), point) << mounter->state().lastOutput();

    std::filesystem::create_directories(point / "Trips");
    std::ofstream(point / "holiday notes.txt") << "pack light";
    std::ofstream(point / "Trips" / "paris.jpg") << "not really a picture";
    host.mainMounted = true;
    auto& launcher = make();

    // Each search opens the launcher anew, so files or labels added since the last call are in the
    // index before the query is set.
    auto search = [&](const std::string& query) -> std::optional<LauncherRow> {
        launcher.prepareForShow();
        waitForIndex();
        launcher.setQuery(query);
        std::optional<LauncherRow> hit;
        // The return value is not needed: on a timeout hit stays empty and the caller's ASSERT
        // reports it.
        runUntil(
            [&] {
                for (const auto& row : launcher.results())
                    if (row.kind == LauncherRow::Kind::file) hit = row;
                return hit.has_value();
            },
            std::chrono::seconds(30));
        return hit;
    };
    auto byName = search("holiday");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->title, "holiday notes.txt");
    EXPECT_EQ(byName->location(), "Tarnu");
    EXPECT_EQ(byName->state, Badge::uploading);

    // What the labeller stores for the picture's content, as it does after reading it.
    const DriveEntry* picture = nullptr;
    // The pointer leads into the index's own entry, so it is used up before the next search() can
    // swap that index out.
    for (const auto& [id, found] : *launcher.lookup())
        if (found.entry.name == "paris.jpg") picture = &found.entry;
    ASSERT_TRUE(picture);
    EXPECT_EQ(launcher.lookup()->at(picture->fileId.uppercased()).path, "Trips/paris.jpg");
    DriveLabels::setEntry(DriveLabels::key(*picture), {{"eiffel tower"}, std::nullopt});
    // Neither the name nor the folder contains this word, so the hit must come from the label. The
    // opening has to pick it up although no file has changed.
    auto byLabel = search("eiffel");
    ASSERT_TRUE(byLabel);
    EXPECT_EQ(byLabel->title, "paris.jpg");
    EXPECT_EQ(byLabel->detail, "Photo · eiffel tower");
    EXPECT_EQ(byLabel->location(), "Tarnu/Trips");

    // The model goes before the mounter, and queued calls are drained while the mounter's owner
    // still exists.
    model.reset();
    mounter.reset();
    drain();
}

}  // namespace
}  // namespace tarnu::test
