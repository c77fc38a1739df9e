#include <gtest/gtest.h>
#include <stdlib.h>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/DriveCopy.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
#include "TarnuCore/Workspace/DriveKeys.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::S3TestServer;
constexpr std::int64_t chunk = 4096;

// A team of its own on the S3 test server, whose links serve the check that
// an object already moved opens under its new key. Every call is logged.
class DriveReencryptionServer : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    std::string teamId = "team-" + UUID::random().lowercased();
    std::shared_ptr<test::FaultyObjectStore> store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<R2Client>(S3TestServer::get().presignCredentials()));
    Workspace team = Workspace::shared(teamId, store, {{1, Bytes(32, 7)}});
    DriveInfo source = team.create("Plans", std::chrono::system_clock::now());
    fs::path stateDirectory = folder.path() / "Reencrypt";
    DriveListSightings sightings{std::make_shared<SharedDefaults>(folder.path())};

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
        const ChunkCipher cipher(team.vault.fileKey(*item.contentId), *item.contentId, layout);
        store->putObject(team.objectKey(*item.contentId), test::encrypt(cipher, plain));
        return item;
    }
    static SyncManifest catalogueOf(const std::vector<SyncItem>& items) {
        SyncManifest manifest;
        for (const auto& item : items) manifest.items.emplace(item.id, item);
        return manifest;
    }
    // How often this exact call ("operation key") reached the store.
    std::size_t count(const std::string& call, std::size_t from = 0) const {
        auto calls = store->calls();
        std::size_t n = 0;
        for (std::size_t i = from; i < calls.size(); ++i) n += calls[i] == call;
        return n;
    }
};

TEST_F(DriveReencryptionServer, AnObjectUploadedButNotRecordedIsRecordedWithoutTransferOnTheNextCall) {
    const Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, source.id);
    const DriveInfo drive = withKey.beginRestricting(source);
    const std::vector<SyncItem> items{storeFile(9000, 1), storeFile(10, 2)};
    store->putObject(team.manifestKey(drive.id),
                     Manifest::seal(catalogueOf(items).encode(), *DriveKeys{drive, withKey}.sealing()));
    // An earlier call moved the first object and stopped before its batch
    // was recorded.
    const DriveKeys keys{drive, withKey};
    ContentMove{ContentRef::all(catalogueOf(items)).at(*items[0].contentId), *keys.newContent(), keys,
                ContentMove::stagingFolder(stateDirectory, withKey, drive)}
        .run();

    const auto from = store->calls().size();
    std::vector<ReencryptionProgress> reports;
    EXPECT_TRUE(DriveReencryption::reencrypt(withKey, drive, stateDirectory, std::nullopt, {}, {}, sightings,
                                             [&](const ReencryptionProgress& each) { reports.push_back(each); }));
    // Only the second object is fetched and sent; both count as moved.
    auto calls = store->calls();
    for (std::size_t i = from; i < calls.size(); ++i) {
        EXPECT_NE(calls[i], "get " + team.objectKey(*items[0].contentId));
        EXPECT_FALSE(calls[i].starts_with("put ") && calls[i].ends_with(items[0].contentId->lowercased())) << calls[i];
    }
    EXPECT_EQ(count("get " + team.objectKey(*items[1].contentId), from), 1u);
    EXPECT_EQ(reports.back(), (ReencryptionProgress{ReencryptionProgress::Phase::done, 2, 2, 9010, 9010}));
    EXPECT_FALSE(store->headObject(team.objectKey(*items[0].contentId)).has_value());
    const SyncManifest stored = *withKey.manifest(drive);
    for (const auto& [_, item] : stored.items) EXPECT_EQ(item.keyScope, KeyScope::restricted);
}

TEST_F(DriveReencryptionServer, AResumedCopyAsksOnceForEachFinishedObjectAndSendsOnlyTheRest) {
    std::vector<SyncItem> items;
    for (int i = 0; i < 4; ++i) items.push_back(storeFile(5000 + static_cast<std::uint64_t>(i), i));
    store->putObject(team.manifestKey(source.id), Manifest::seal(catalogueOf(items).encode(), team.vault));
    DriveInfo target = DriveCopy::copyTarget(team, source, "Plans copy", std::chrono::system_clock::now());
    team.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == target.id) listed.access = target.id;
    });
    const Workspace view = team.adding(SymmetricKey(Bytes(32, 11)), 1, target.id);
    target = view.current(target);

    // The first run is stopped after its second object.
    const auto walked = ContentRef::walkingOrder(ContentRef::all(catalogueOf(items)));
    std::stop_source stop;
    EXPECT_THROW(DriveCopy::copy(
                     view, source, target, stateDirectory, std::nullopt,
                     [&](const ReencryptionProgress& each) {
                         if (each.filesDone == 2) stop.request_stop();
                     },
                     stop.get_token()),
                 CancellationError);

    const auto from = store->calls().size();
    DriveCopy::copy(view, source, target, stateDirectory, std::nullopt, {});
    const DriveKeys keys{target, view};
    const auto newKey = keys.newContent()->key;
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const std::string copied = keys.objectKey(DriveCopy::copyId(target.id, walked[i].id), newKey);
        std::size_t heads = 0, sends = 0, fetches = 0;
        auto calls = store->calls();
        for (std::size_t k = from; k < calls.size(); ++k) {
            heads += calls[k] == "head " + copied;
            sends += calls[k] == "put " + copied || calls[k] == "create " + copied;
            fetches += calls[k] == "get " + team.objectKey(walked[i].id);
        }
        SCOPED_TRACE(i);
        EXPECT_EQ(heads, 1u);
        EXPECT_EQ(sends, i < 2 ? 0u : 1u);
        EXPECT_EQ(fetches, i < 2 ? 0u : 1u);
    }
    SyncManifest written = *view.manifest(target);
    EXPECT_EQ(written.items.size(), items.size());
}

}  // namespace
}  // namespace tarnu
