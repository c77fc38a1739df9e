#include <gtest/gtest.h>

#include <filesystem>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/DriveCopy.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using Phase = ReencryptionProgress::Phase;
constexpr std::int64_t chunk = 4096;

// A team drive under the team key and a fork of it that gets keys of its
// own, both in memory; this computer holds the fork's key.
class DriveCopyTest : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::shared_ptr<test::FaultyObjectStore> store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<test::InMemoryObjectStore>());
    Workspace team = Workspace::shared("team-c", store, {{1, Bytes(32, 7)}});
    Workspace::Date now = std::chrono::system_clock::now();
    DriveInfo source = team.create("Plans", now);
    fs::path stateDirectory = folder.path() / "Reencrypt";
    std::vector<ReencryptionProgress> reports;

    // A target drive made private with a key this view holds.
    std::pair<DriveInfo, Workspace> privateTarget(const std::string& name) {
        DriveInfo target = DriveCopy::copyTarget(team, source, name, now);
        team.updateList([&](DriveList& list) {
            for (auto& listed : list.drives)
                if (listed.id == target.id) listed.access = target.id;
        });
        Workspace view = team.adding(SymmetricKey(Bytes(32, 11)), 1, target.id);
        return {view.current(target), view};
    }
    SyncItem storeFile(std::uint64_t size, std::uint8_t seed) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "file-" + std::to_string(seed);
        item.contentId = UUID::random();
        item.size = size;
        item.chunkSize = chunk;
        item.device = "device-1";
        const Bytes plain = test::pattern(size, seed);
        const ChunkLayout layout(size, chunk);
        DriveKeys keys{source, team};
        const ChunkCipher cipher(keys.vault(item.contentKey())->fileKey(*item.contentId), *item.contentId, layout);
        store->putObject(team.objectKey(*item.contentId), test::encrypt(cipher, plain));
        return item;
    }
    void writeSource(const std::vector<SyncItem>& items) {
        SyncManifest manifest;
        for (const auto& item : items) manifest.items.emplace(item.id, item);
        store->putObject(team.manifestKey(source.id), Manifest::seal(manifest.encode(), team.vault));
    }
    void copy(const Workspace& view, const DriveInfo& target,
              std::function<void(const ReencryptionProgress&)> also = {}) {
        DriveCopy::copy(view, source, target, stateDirectory, std::nullopt, [&](const ReencryptionProgress& each) {
            reports.push_back(each);
            if (also) also(each);
        });
    }
    Bytes opened(const Workspace& view, const DriveInfo& target, const UUID& id, std::uint64_t size) const {
        DriveKeys keys{target, view};
        const auto newKey = *keys.newContent();
        const auto path = folder.path() / "check.plain";
        view.downloadPlaintext({id, newKey.key, size, chunk}, newKey.vault, keys.objectKey(id, newKey.key), path);
        std::error_code error;
        return readFile(path, error).value_or(Bytes{});
    }
};

TEST_F(DriveCopyTest, EveryContentIsCopiedOnceUnderDerivedIdsAndTheTargetKeepsWhatWasAddedMeanwhile) {
    SyncItem one = storeFile(5000, 1);
    SyncItem empty = storeFile(0, 2);
    SyncItem kept = storeFile(300, 3);
    SyncItem shared = one;  // a second item naming the same content
    shared.id = UUID::random();
    shared.name = "copy of one";
    one.history.push_back({kept.contentId.value(), kept.size, chunk, {}, {}, "device-1", "", 1, KeyScope::team, {}});
    SyncItem folderItem;
    folderItem.id = UUID::random();
    folderItem.name = "Folder";
    folderItem.folder = true;
    writeSource({one, empty, shared, folderItem});
    EXPECT_EQ(DriveCopy::copySize(team, source), 5000u + 0u + 300u);

    auto [target, view] = privateTarget("Plans copy");
    // Someone puts a file into the listed fork while the copy runs.
    SyncItem added;
    added.id = UUID::random();
    added.name = "theirs.txt";
    added.folder = true;
    auto addToTarget = [&, target = target, view = view](const ReencryptionProgress& each) {
        if (each.filesDone != 1) return;
        SyncManifest now = *view.manifest(target);
        now.items.emplace(added.id, added);
        store->putObject(team.manifestKey(target.id), Manifest::seal(now.encode(), *DriveKeys{target, view}.sealing()));
    };
    copy(view, target, addToTarget);

    // One step per distinct content, then done after the catalogue.
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports.front(), (ReencryptionProgress{Phase::copying, 0, 3, 0, 5300}));
    EXPECT_EQ(reports[3], (ReencryptionProgress{Phase::copying, 3, 3, 5300, 5300}));
    EXPECT_EQ(reports[4], (ReencryptionProgress{Phase::done, 3, 3, 5300, 5300}));

    const SyncManifest written = *view.manifest(target);
    EXPECT_TRUE(written.items.contains(added.id));
    EXPECT_EQ(written.items.at(folderItem.id), folderItem);
    const UUID newOne = DriveCopy::copyId(target.id, *one.contentId);
    EXPECT_EQ(written.items.at(one.id).contentId, newOne);
    EXPECT_EQ(written.items.at(shared.id).contentId, newOne);
    EXPECT_EQ(written.items.at(one.id).keyScope, KeyScope::restricted);
    ASSERT_EQ(written.items.at(one.id).history.size(), 1u);
    EXPECT_EQ(written.items.at(one.id).history[0].contentId, DriveCopy::copyId(target.id, *kept.contentId));
    EXPECT_EQ(opened(view, target, newOne, 5000), test::pattern(5000, 1));
    EXPECT_EQ(opened(view, target, DriveCopy::copyId(target.id, *kept.contentId), 300), test::pattern(300, 3));
    EXPECT_FALSE(fs::exists(ContentMove::stagingFolder(stateDirectory, view, target)));

    // Derived ids: stable, and another per target.
    EXPECT_EQ(DriveCopy::copyId(target.id, *one.contentId), newOne);
    EXPECT_NE(DriveCopy::copyId(UUID::random(), *one.contentId), newOne);
    EXPECT_NE(DriveCopy::copyId(target.id, *kept.contentId), newOne);
}

TEST_F(DriveCopyTest, ASourceStillBeingMadePrivateOrATargetWithoutKeysIsRefusedBeforeAnyCatalogueRead) {
    writeSource({storeFile(100, 1)});
    auto [target, view] = privateTarget("Plans copy");
    {
        SCOPED_TRACE("target without a key");
        const auto from = store->calls().size();
        try {
            DriveCopy::copy(team, source, target, stateDirectory, std::nullopt, {});
            ADD_FAILURE() << "copied without the target's key";
        } catch (const DriveAccessError& error) {
            EXPECT_EQ(error, DriveAccessError::notOnDrive("Plans copy"));
        }
        for (std::size_t i = from; i < store->calls().size(); ++i)
            EXPECT_EQ(store->calls()[i].find("manifest"), std::string::npos) << store->calls()[i];
    }
    {
        SCOPED_TRACE("source still being made private");
        team.updateList([&](DriveList& list) {
            for (auto& listed : list.drives)
                if (listed.id == source.id) {
                    listed.access = source.id;
                    listed.restricting = true;
                }
        });
        const auto from = store->calls().size();
        try {
            copy(view, target);
            ADD_FAILURE() << "copied a drive being made private";
        } catch (const DriveAccessError& error) {
            EXPECT_EQ(error, DriveAccessError::stillRestricting("Plans"));
        }
        for (std::size_t i = from; i < store->calls().size(); ++i)
            EXPECT_EQ(store->calls()[i].find("manifest"), std::string::npos) << store->calls()[i];
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(DriveCopyTest, ACopyTargetIsAFreshForkOfTheSourceWithAnEmptyCatalogue) {
    const DriveInfo styled = team.restyle(source, "star", "blue", now);
    const auto later = now + std::chrono::hours(1);
    const DriveInfo target = DriveCopy::copyTarget(team, styled, "  Plans copy ", later);
    EXPECT_EQ(target.name, "Plans copy");
    EXPECT_EQ(target.forkedFrom, source.id);
    EXPECT_EQ(target.created, later);
    EXPECT_EQ(target.modified, later);
    EXPECT_FALSE(target.icon || target.color || target.access || target.deleted);
    EXPECT_EQ(team.current(target).forkedFrom, source.id);
    EXPECT_EQ(team.manifest(target), SyncManifest{});

    // A name already taken by a live drive: the list is left as it was.
    const auto drives = team.list().drives.size();
    EXPECT_THROW(DriveCopy::copyTarget(team, source, "Plans copy", later), WorkspaceError);
    EXPECT_EQ(team.list().drives.size(), drives);
}

}  // namespace
}  // namespace tarnu
