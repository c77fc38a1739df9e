#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "FileSystemExtension/CoreSource.h"
#include "FileSystemExtension/DriveSetup.h"
#include "TarnuCore/Reader/LineLimit.h"
#include "TarnuCrypto/Vault.h"
#include "tests/FileSystemExtension/DriveSetupFixture.h"

namespace tarnu::test {
namespace {

using DriveSetupTest = DriveSetupFixture;

TEST_F(DriveSetupTest, CatalogueReadersTurnByteBudgetsIntoChunks) {
    struct Case {
        std::int64_t chunkSize;
        int coalesced, readAhead, head, tail, slack;
    };
    for (const auto& c : std::vector<Case>{{4 * MiB, 4, 8, 1, 1, 2}, {MiB, 16, 32, 4, 4, 8}}) {
        auto config = DriveSetup::catalogueReaderConfig(c.chunkSize, nullptr);
        EXPECT_EQ(config.maxCoalescedChunks, c.coalesced) << c.chunkSize;
        EXPECT_EQ(config.readAheadMaxChunks, c.readAhead) << c.chunkSize;
        EXPECT_EQ(config.headChunks, c.head) << c.chunkSize;
        EXPECT_EQ(config.tailIndexChunks, c.tail) << c.chunkSize;
        EXPECT_EQ(config.streamSlackChunks, c.slack) << c.chunkSize;
    }
    auto configured = DriveSetup::configuredFileReaderConfig();
    EXPECT_EQ(configured.maxCoalescedChunks, 4);
    EXPECT_EQ(configured.readAheadMaxChunks, 8);
    EXPECT_EQ(configured.tailIndexChunks, 4);
    EXPECT_EQ(configured.playbackProbeSlots, 0);
}

TEST_F(DriveSetupTest, DeveloperDefaultsTuneReadersAndTheLine) {
    SharedDefaults defaults(container);
    auto plain = DriveSetup::catalogueReaderConfig(MiB, &defaults);
    EXPECT_EQ(plain, DriveSetup::catalogueReaderConfig(MiB, nullptr));
    EXPECT_FALSE(DriveSetup::lineRate(&defaults));

    // Probe slots and the read-ahead target count only as numbers; the log
    // switch and the line limit also take text.
    defaults.setString("debugPlaybackProbeSlots", "3");
    defaults.setString("debugLogStreams", "YES");
    defaults.setDouble("debugReadAheadTargetSeconds", 1.25);
    auto tuned = DriveSetup::catalogueReaderConfig(MiB, &defaults);
    EXPECT_EQ(tuned.playbackProbeSlots, plain.playbackProbeSlots);
    EXPECT_TRUE(tuned.logStreams);
    EXPECT_EQ(tuned.readAheadTargetSeconds, 1.25);
    defaults.setInteger("debugPlaybackProbeSlots", 2);
    EXPECT_EQ(DriveSetup::catalogueReaderConfig(MiB, &defaults).playbackProbeSlots, 2);

    struct Case {
        nlohmann::json value;
        std::optional<double> rate;
    };
    for (const auto& c : std::vector<Case>{
             {500, 500'000.0}, {"750", 750'000.0}, {0, std::nullopt}, {-5, std::nullopt}, {"fast", std::nullopt}}) {
        defaults.setValue("debugLineLimitKBps", c.value);
        EXPECT_EQ(DriveSetup::lineRate(&defaults), c.rate) << c.value;
    }
}

TEST_F(DriveSetupTest, LineLimitFollowsTheDefaultWithoutReloading) {
    SharedDefaults defaults(container);
    defaults.setInteger("debugLineLimitKBps", 500);
    auto made = setup();
    EXPECT_EQ(logLines(), std::vector<std::string>{"debug: line limited to 500 kB/s (debugLineLimitKBps)"});
    // A paced fetch books line time only while a rate is set.
    LineLimit::shared().pace(500'000, ContinuousClock::now());
    EXPECT_TRUE(LineLimit::shared().bookedUntil());
    defaults.setInteger("debugLineLimitKBps", 0);
    LineLimit::shared().pace(500'000, ContinuousClock::now());
    EXPECT_FALSE(LineLimit::shared().bookedUntil());
}

TEST_F(DriveSetupTest, LinksComeFromCredentialsThenTheSessionThenTheStoredLink) {
    auto expired = uploaded("a.bin", 10, MiB);
    expired.url = "https://store.example/v/a?sig=old";
    expired.urlExpires = std::chrono::system_clock::now() - std::chrono::hours(1);
    auto withoutLink = uploaded("b.bin", 10, MiB);
    auto badLink = uploaded("c.bin", 10, MiB);
    badLink.url = "not a link";

    auto made = setup();
    EXPECT_EQ(made->linkSource(expired), DriveSetup::LinkSource::storedLink);
    EXPECT_EQ(made->linkSource(withoutLink), DriveSetup::LinkSource::none);
    EXPECT_EQ(made->linkSource(badLink), DriveSetup::LinkSource::none);

    signIn();
    EXPECT_EQ(setup()->linkSource(withoutLink), DriveSetup::LinkSource::signer);
    TarnuService::KeychainSession(container).save(std::nullopt);
    storeCredentials();
    auto withCredentials = setup();
    EXPECT_EQ(withCredentials->linkSource(expired), DriveSetup::LinkSource::signer);
    EXPECT_EQ(withCredentials->linkSource(withoutLink), DriveSetup::LinkSource::signer);
}

TEST_F(DriveSetupTest, RemoteSourceNeedsALinkAKeyAndAChunkSize) {
    auto entry = uploaded("a.bin", 10 * MiB, MiB);
    entry.url = "https://store.example/v/a";
    auto made = setup();
    EXPECT_FALSE(made->makeRemote(entry)) << "no key";

    storeMasterKey();
    auto source = made->makeRemote(entry);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->size(), 10 * MiB);
    auto core = std::dynamic_pointer_cast<CoreSource>(source);
    ASSERT_TRUE(core);
    EXPECT_EQ(core->readers().current().candidate->descriptor().id, ObjectID(entry.cacheName()));

    auto broken = entry;
    broken.chunkSize = 0;
    EXPECT_FALSE(made->makeRemote(broken));
    auto unreachable = entry;
    unreachable.url.reset();
    EXPECT_FALSE(made->makeRemote(unreachable));
}

TEST_F(DriveSetupTest, SeedingKeepsTheHeadAndIndexChunks) {
    struct Case {
        std::uint64_t size;
        std::int64_t chunkSize;
        std::vector<std::uint64_t> chunks;
    };
    for (const auto& c : std::vector<Case>{{10 * MiB, 4 * MiB, {0, 2}},
                                           {3 * MiB, MiB, {0, 1, 2}},
                                           {100 * MiB, 4 * MiB, {0, 24}},
                                           {20 * MiB, MiB, {0, 1, 2, 3, 16, 17, 18, 19}}}) {
        ChunkLayout layout(c.size, c.chunkSize);
        EXPECT_EQ(
            DriveSetup::seededChunks(layout.chunkCount(), DriveSetup::catalogueReaderConfig(c.chunkSize, nullptr)),
            c.chunks)
            << c.size;
    }
}

TEST_F(DriveSetupTest, SeedingSealsMediaChunksUnderTheEntrysIdentity) {
    storeMasterKey();
    auto made = setup();
    Bytes content(10 * MiB);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    auto copy = folder.path() / "copy";
    std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());

    auto video = uploaded("Clip.MOV", content.size(), 4 * MiB);
    made->seedCache(video, copy);
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"drive: kept chunks [0, 2] of Clip.MOV locally for a fast first open"});
    ChunkLayout layout(video.size, video.chunkSize);
    ChunkCipher cipher(Vault(master).fileKey(*video.contentId), *video.contentId, layout);
    for (std::uint64_t chunk : {0, 2}) {
        auto sealed = cache->get(ObjectID(video.cacheName()), chunk);
        ASSERT_TRUE(sealed) << chunk;
        auto start = content.begin() + static_cast<std::ptrdiff_t>(chunk * 4 * MiB);
        EXPECT_EQ(cipher.open(*sealed, chunk), Bytes(start, start + layout.plaintextLength(chunk)));
    }
    EXPECT_FALSE(cache->contains(ObjectID(video.cacheName()), 1));

    made->seedCache(uploaded("report.pdf", content.size(), 4 * MiB), copy);
    made->seedCache(uploaded("empty.mp4", 0, 4 * MiB), copy);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(DriveSetupTest, ProbeFindsALinkForTheFirstUploadedEntry) {
    auto made = setup();
    EXPECT_FALSE(made->probeURL()) << "no catalogue";

    ServedDrive::set(MountedDrive{UUID::random(), "Team", "ws1"});
    auto pending = uploaded("a.bin", 10, MiB);
    pending.state = DriveEntry::State::pending;
    auto stored = uploaded("b.bin", 10, MiB);
    stored.url = "https://store.example/b";
    stored.urlExpires = std::chrono::system_clock::now() + std::chrono::minutes(5);
    DriveCatalog{{pending, stored}}.save(DriveScope::current());
    EXPECT_EQ(made->probeURL(), stored.url) << "signed out and no credentials: the stored link";

    stored.urlExpires = std::chrono::system_clock::now() + std::chrono::seconds(30);
    DriveCatalog{{pending, stored}}.save(DriveScope::current());
    EXPECT_FALSE(made->probeURL()) << "a link about to expire is not used";

    storeCredentials();
    auto url = setup()->probeURL();
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("/workspaces/ws1/v/" + stored.contentId->lowercased() + "?"), std::string::npos) << *url;
    EXPECT_NE(url->find("X-Amz-Expires=900"), std::string::npos) << *url;
}

}  // namespace
}  // namespace tarnu::test
