/*
 * Exercises probing, loading and unloading of a source folder, and what a load leaves behind: the
 * volume, the held source, the served drive and the pool. Each test writes the records it needs
 * into the source, loads it and checks the results, partly through captured log lines. The
 * container path and the current drive are process-wide, so the fixture sets the path before each
 * test and resets both afterwards. Captured lines add up over a test, so a check that something
 * was not logged has to come before the step that logs it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "FileSystemExtension/FileSystemModule.h"
#include "support/LogCapture.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

class FileSystemModuleTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    LogCapture logs;
    std::filesystem::path source = folder.path() / "source";

    void SetUp() override {
        ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
        std::filesystem::create_directories(source);
    }
    void TearDown() override {
        // A load with a drive record changes the current drive for the whole process, and without
        // this the next test would start on that drive.
        DriveScope::setCurrent(DriveScope::main);
        ::unsetenv("TARNU_CONTAINER");
    }
    void writeSource(const std::string& name, const std::string& text) { std::ofstream(source / name) << text; }
    // Matches any part of a line, so callers can leave out prefixes and varying endings.
    bool logged(std::string_view text) const {
        for (const auto& line : logs.lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(FileSystemModuleTest, FolderWithoutRecordsLoadsTheMainDrive) {
    TarnuFileSystem fileSystem;
    auto loaded = fileSystem.loadResource(source, {});
    ASSERT_TRUE(loaded);
    auto& volume = **loaded;
    EXPECT_EQ(volume.volumeIdentity.name, "Tarnu");
    EXPECT_EQ(volume.lookup(volume.root, "hello.txt").value()->identifier, ItemIDs::demo);
    EXPECT_TRUE(logged("loadResource: source=" + source.string() + " scoped=true drive=main"));
    EXPECT_EQ(DriveScope::current(), DriveScope::main);
    EXPECT_TRUE(std::filesystem::exists(source / "ranges.log"));
    EXPECT_EQ(fileSystem.heldSource(), source);

    // Unloading twice is allowed: the second call has no source to let go of but still logs its
    // line, hence the count of 2.
    fileSystem.unloadResource();
    fileSystem.unloadResource();
    EXPECT_FALSE(fileSystem.heldSource());
    EXPECT_EQ(std::ranges::count(logs.lines(), std::string("[filesystem] unloadResource")), 2);
}

TEST_F(FileSystemModuleTest, LoadRefusalsComeBeforeAnythingStarts) {
    struct Case {
        std::filesystem::path source;
        std::vector<std::string> options;
        int expected;
    };
    // Options are checked beyond the first, and "-f" counts inside a word too, as "x-f" shows.
    // Case matters: "-F" loads normally. A source folder that doesn't exist gives EINVAL.
    for (const auto& c : std::vector<Case>{{source, {"-fsck"}, ENOTSUP},
                                           {source, {"ro", "x-f"}, ENOTSUP},
                                           {source, {"-F"}, 0},
                                           {folder.path() / "missing", {}, EINVAL}}) {
        TarnuFileSystem fileSystem;
        auto loaded = fileSystem.loadResource(c.source, c.options);
        EXPECT_EQ(loaded.error(), c.expected) << c.source << " " << c.options.front();
        // A refused load must not keep hold of the source.
        if (c.expected != 0) {
            EXPECT_FALSE(fileSystem.heldSource());
        }
    }
}

TEST_F(FileSystemModuleTest, DriveRecordSetsTheServedDrive) {
    auto id = *UUID::parse("0A4E9B12-3C5D-4E6F-8A7B-9C0D1E2F3A4B");
    auto driveId = *UUID::parse("1B2C3D4E-5F60-4172-8394-A5B6C7D8E9F0");
    // The two IDs differ on purpose, so the checks below can tell which is used where: "id"
    // selects the drive scope, while "driveId" is the one used for keys.
    writeSource("drive.json", R"({"id":")" + id.lowercased() + R"(","name":"Photos","workspaceId":"ws1","driveId":")" +
                                  driveId.lowercased() + R"("})");
    TarnuFileSystem fileSystem;
    auto probe = fileSystem.probeResource(source);
    EXPECT_TRUE(probe.usable);
    EXPECT_EQ(probe.name, "Photos");
    EXPECT_TRUE(logged("probeResource: usable (Photos)"));

    auto loaded = fileSystem.loadResource(source, {});
    ASSERT_TRUE(loaded);
    // Probe and load arrive at the same identity for one source.
    EXPECT_EQ((*loaded)->volumeIdentity.uuid, probe.containerID);
    EXPECT_EQ(DriveScope::current(), DriveScope{id});
    EXPECT_EQ(ServedDrive::workspaceId(), "ws1");
    EXPECT_EQ(ServedDrive::keyDriveId(), driveId) << "no keyDriveId: the drive's own id";
    EXPECT_TRUE(logged("drive=Photos"));
}

TEST_F(FileSystemModuleTest, ConfigurationIsCheckedAndOnlyAValidOneProbes) {
    // Valid JSON but without "files". The load still succeeds and reports the problem in the log,
    // and the app group probe is not run.
    writeSource("config.json", R"({"cacheLimitMB": 8192})");
    TarnuFileSystem fileSystem;
    ASSERT_TRUE(fileSystem.loadResource(source, {}));
    EXPECT_TRUE(logged("loadResource: bad config.json: missing key \"files\""));
    EXPECT_FALSE(logged("probe app group"));

    // The local path is relative to the source folder, where the next line puts the 5 bytes that
    // "size" announces.
    writeSource("config.json", R"({"files": [{"name": "Notes.txt", "size": 5, "localPath": "notes.bin"}]})");
    writeSource("notes.bin", "hello");
    auto loaded = fileSystem.loadResource(source, {});
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(logged("probe app group: container "));
    // The keychain probe fails here, yet the load has succeeded: probe results are only logged.
    EXPECT_TRUE(logged("probe keychain: FAILED "));
    auto& volume = **loaded;
    EXPECT_EQ(volume.lookup(volume.root, "Notes.txt").value()->identifier, ItemIDs::firstConfigured);
}

TEST_F(FileSystemModuleTest, TheLoadedVolumeHoldsAStartedPoolUntilUnload) {
    TarnuFileSystem fileSystem;
    EXPECT_FALSE(fileSystem.pool());
    ASSERT_TRUE(fileSystem.loadResource(source, {}));
    auto first = fileSystem.pool();
    ASSERT_TRUE(first);
    // Lets the first pool finish warming before the next load replaces it.
    first->waitForWarming();
    // A second load without an unload in between gives a new pool instead of reusing the first.
    ASSERT_TRUE(fileSystem.loadResource(source, {}));
    EXPECT_NE(fileSystem.pool(), first);
    fileSystem.unloadResource();
    EXPECT_FALSE(fileSystem.pool());
}

}  // namespace
}  // namespace tarnu::test
