#include <gtest/gtest.h>

#include <fstream>

#include "TarnuCore/Drive/DriveClientError.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/ReencryptionError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1 << 20;

// A restricted drive of a team in memory. The store answers no HEAD and its
// links lead nowhere, so these cases end before any transfer: each one is a
// refusal that must come before the store or the disk is touched.
class ContentMoveRefusals : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<test::FaultyObjectStore> store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<test::InMemoryObjectStore>());
    UUID driveId = UUID::random();
    DriveInfo drive = [&] {
        DriveInfo made(driveId, "Plans", std::nullopt, {}, std::nullopt, std::nullopt, "team-m");
        made.access = driveId;
        return made;
    }();
    Workspace workspace =
        Workspace::shared("team-m", store, {{1, Bytes(32, 7)}}).adding(SymmetricKey(Bytes(32, 9)), 1, driveId);
    fs::path staging = ContentMove::stagingFolder(folder.path() / "Reencrypt", workspace, drive);

    ContentMove move(ContentRef ref) const {
        DriveKeys keys{drive, workspace};
        return ContentMove{ref, *keys.newContent(), keys, staging};
    }
    std::vector<std::string> stagedFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(staging)) return names;
        for (const auto& entry : fs::directory_iterator(staging)) names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(ContentMoveRefusals, APriorStopTouchesNeitherStoreNorDisk) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(move({UUID::random(), {KeyScope::team, 1}, 10, MiB}).run(stop.get_token()), CancellationError);
    EXPECT_TRUE(store->calls().empty());
    EXPECT_FALSE(fs::exists(staging));
}

TEST_F(ContentMoveRefusals, AnOldKeyNotHeldHereIsNoKeyBeforeAnyFile) {
    try {
        move({UUID::random(), {KeyScope::team, 7}, 10, MiB}).run();
        ADD_FAILURE() << "moved without the old key";
    } catch (const DriveClientError& error) {
        EXPECT_EQ(error, DriveClientError::noKey(7));
        EXPECT_STREQ(error.what(),
                     "This file was saved with key version 7, which you don't have. Ask an admin of the team to add "
                     "you again.");
    }
    EXPECT_TRUE(stagedFiles().empty());
    for (const auto& call : store->calls()) EXPECT_TRUE(call.starts_with("head ")) << call;
}

TEST_F(ContentMoveRefusals, ALayoutFromAnotherComputerThatIsNoFileIsRefusedNamingTheDrive) {
    for (auto [size, chunkSize] :
         std::vector<std::pair<std::uint64_t, std::int64_t>>{{10, 0}, {10, -1}, {UINT64_MAX - 100, 4 * MiB}}) {
        try {
            move({UUID::random(), {KeyScope::team, 1}, size, chunkSize}).run();
            ADD_FAILURE() << size << " " << chunkSize;
        } catch (const ReencryptionError& error) {
            EXPECT_EQ(error.kind(), ReencryptionError::Case::badContent);
            EXPECT_NE(std::string(error.what()).find("Plans"), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(store->calls().empty());
}

TEST_F(ContentMoveRefusals, ADownloadThatWouldNotFitIsRefusedBeforeItStarts) {
    auto tight = move({UUID::random(), {KeyScope::team, 1}, 100 * MiB, MiB});
    tight.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(100 * MiB); };
    try {
        tight.run();
        ADD_FAILURE() << "started without room";
    } catch (const ReencryptionError& error) {
        EXPECT_EQ(error, ReencryptionError::noSpace("Plans", 0, 0));
        EXPECT_NE(std::string(error.what()).find("Free some space"), std::string::npos);
    }
    EXPECT_TRUE(stagedFiles().empty());
    for (const auto& call : store->calls()) EXPECT_TRUE(call.starts_with("head ")) << call;
}

TEST_F(ContentMoveRefusals, TheStagingFolderTakesTheWorkspaceIdOnlyAsOneSafeName) {
    EXPECT_EQ(staging, folder.path() / "Reencrypt" / ("team-m-" + driveId.lowercased()));
    for (const char* id : {"", ".", "..", "a/b", "../x"}) {
        Workspace other = workspace;
        other.id.id = id;
        try {
            ContentMove::stagingFolder(folder.path(), other, drive);
            ADD_FAILURE() << "took \"" << id << "\"";
        } catch (const ReencryptionError& error) {
            EXPECT_EQ(error, ReencryptionError::badWorkspaceId("Plans"));
        }
    }
}

TEST_F(ContentMoveRefusals, ADriveGoneFromTheListTakesItsStagedPlaintextWithIt) {
    fs::create_directories(staging);
    { std::ofstream(staging / "x.plain") << "secret"; }
    const auto stateDirectory = folder.path() / "Reencrypt";
    // Listed (the list is the initial one here, with the main drive): kept.
    DriveInfo main = DriveInfo::main("Tarnu");
    EXPECT_EQ(ContentMove::currentDrive(workspace, main, stateDirectory).id, main.id);
    EXPECT_TRUE(fs::exists(staging / "x.plain"));
    try {
        ContentMove::currentDrive(workspace, drive, stateDirectory);
        ADD_FAILURE() << "an unlisted drive was found";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error, WorkspaceError::noSuchDrive("Plans"));
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(stateDirectory));
}

TEST(ContentMove, PartsHoldEightMebibytesOfWholeChunksAndNeverLessThanOne) {
    const std::vector<std::pair<std::int64_t, int>> cases{{1 * MiB, 8}, {3 * MiB, 2}, {4 * MiB, 2},
                                                          {8 * MiB, 1}, {9 * MiB, 1}, {16 * MiB, 1}};
    for (auto [chunkSize, parts] : cases) EXPECT_EQ(ContentMove::chunksPerPart(chunkSize), parts) << chunkSize;
}

}  // namespace
}  // namespace tarnu
