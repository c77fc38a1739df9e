/*
 * Runs the drive client against an S3 test server: chunked uploads and ranged reads, changes to
 * the tree, reads with several keys, resumed uploads, racing commits and refusals. The fixture's
 * clients share one vault, device and catalogue key, so two of them behave like two computers on
 * the same drive. Where a test must stop an upload or slip in a rival write, it wraps the server's
 * store in one that records calls or runs a hook before them. Content is checked byte for byte
 * against a generated pattern, and a commit's result is checked through a fresh snapshot.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <cstring>
#include <fstream>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "support/RecordingObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::S3TestServer;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t MiB = 1 << 20;

// Gives the same bytes for the same size and seed, with no short repeating block, so chunks
// swapped or cut at the wrong place show in a comparison. Each round fills eight bytes; the last
// copies only what is left, such as 5 bytes for a size of 24 MiB + 5.
Bytes pattern(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// The key is one byte repeated 32 times, so Bytes(32, 3) in a key list opens what vaultOf(3)
// sealed. The tests below rely on that match.
Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(Bytes(32, fill))); }

// Takes the place of the wait between commit attempts, so a lost race is tried again at once.
bool noPause(std::chrono::milliseconds, std::stop_token) { return true; }

// Every test works under a catalogue key of its own on the server without
// auth: conditional reads go through links, which only that one serves.
class DriveClientServer : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    void SetUp() override { ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    std::string catalogue = S3TestServer::uniquePrefix() + "manifest.enc";
    Vault vault = vaultOf(3);
    SyncDevice device{"device-1", "Mac", std::nullopt};

    static std::shared_ptr<R2Client> server() {
        return std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    }
    // The default store is made anew on each call, so computers made without an argument have
    // separate connections and meet only in the stored catalogue.
    DriveClient computer(std::shared_ptr<ObjectStore> store = server()) const {
        return DriveClient(std::move(store), vault, device, std::nullopt, catalogue);
    }

    std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
        auto path = folder.path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The pieces a read hands out.
    static std::vector<Bytes> pieces(const DriveClient& client, const SyncItem& item, std::uint64_t offset,
                                     std::optional<std::uint64_t> length, int perRequest, int parallel) {
        // Each piece is copied as it comes, since the callback gets just a view. The order of
        // arrival is kept, so joining the pieces also checks that a parallel read hands them out
        // in file order.
        std::vector<Bytes> out;
        client.read(item, offset, length, perRequest, parallel,
                    [&](ByteView piece) { out.emplace_back(piece.begin(), piece.end()); });
        return out;
    }
    static Bytes joined(const std::vector<Bytes>& parts) {
        Bytes all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    static std::vector<std::size_t> sizes(const std::vector<Bytes>& parts) {
        std::vector<std::size_t> result;
        for (const auto& part : parts) result.push_back(part.size());
        return result;
    }
};

TEST_F(DriveClientServer, UploadListReadAndChangeTheTree) {
    auto client = computer();
    const Bytes bytes = pattern(9 * MiB, 1);
    // The slash at the end makes Inbox the folder to put the file in, and it is created on the
    // way. With 4 MiB chunks the 9 MiB become 4, 4 and 1.
    auto entry = client.upload(write("data.bin", bytes), "Inbox/", folder.path() / "state", 4 * MiB);
    EXPECT_EQ(entry.path, "Inbox/data.bin");
    const SyncItem& item = entry.item;

    // Whole file: two chunks per request, one in flight, three pieces.
    auto whole = pieces(client, item, 0, std::nullopt, 2, 1);
    EXPECT_THAT(sizes(whole), ElementsAre(4 * MiB, 4 * MiB, 1 * MiB));
    EXPECT_TRUE(joined(whole) == bytes);
    // Zero for both counts is accepted and still reads the whole file.
    EXPECT_TRUE(joined(pieces(client, item, 0, std::nullopt, 0, 0)) == bytes);
    // The range runs from 3 to 8 MiB + 3 and so touches all three chunks: the first without its
    // first 3 bytes, the second whole, and 3 bytes of the last.
    EXPECT_TRUE(joined(pieces(client, item, 3, 8 * MiB, 1, 3)) ==
                Bytes(bytes.begin() + 3, bytes.begin() + 3 + 8 * MiB));
    // Inside one chunk; past the end; at the end; nothing.
    auto inside = pieces(client, item, 5 * MiB + 3, 100, 2, 2);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_TRUE(inside[0] == Bytes(bytes.begin() + 5 * MiB + 3, bytes.begin() + 5 * MiB + 103));
    // Of the 100 bytes asked for only 10 exist; the range is cut at the end of the file instead of
    // failing.
    EXPECT_TRUE(joined(pieces(client, item, 9 * MiB - 10, 100, 2, 2)) == Bytes(bytes.end() - 10, bytes.end()));
    EXPECT_TRUE(pieces(client, item, 9 * MiB, std::nullopt, 2, 2).empty());
    EXPECT_TRUE(pieces(client, item, 0, 0, 2, 2).empty());

    client.makeFolder("Archive/2024");
    // The target exists as a folder, so the file goes inside and keeps its name. In the next move
    // the target does not exist, so its last part becomes the new name.
    EXPECT_EQ(client.move("Inbox/data.bin", "Archive/2024").path, "Archive/2024/data.bin");
    EXPECT_EQ(client.move("Archive/2024/data.bin", "Archive/2024/renamed.bin").path, "Archive/2024/renamed.bin");
    auto snapshot = client.snapshot();
    std::vector<std::string> listed;
    for (const auto& each : snapshot.descendants(std::nullopt)) listed.push_back(snapshot.path(each));
    // A folder comes before its contents, and Inbox stays listed although the move emptied it.
    EXPECT_THAT(listed, ElementsAre("Archive", "Archive/2024", "Archive/2024/renamed.bin", "Inbox"));

    std::vector<std::string> removed;
    for (const auto& each : client.remove("Archive", true)) removed.push_back(each.path);
    EXPECT_THAT(removed, ElementsAre("Archive", "Archive/2024", "Archive/2024/renamed.bin"));
    auto after = client.snapshot();
    ASSERT_EQ(after.live.size(), 1u);
    EXPECT_EQ(after.live.begin()->second.name, "Inbox");
    // A removed file keeps its content for the retention time.
    auto kept = after.manifest.items.at(item.id);
    EXPECT_TRUE(kept.deleted);
    EXPECT_TRUE(joined(pieces(client, kept, 0, 10, 1, 1)) == Bytes(bytes.begin(), bytes.begin() + 10));
}

TEST_F(DriveClientServer, AWrongKeyShowsOnTheFirstChunkAndTheNextVaultReads) {
    auto client = computer();
    const Bytes bytes = pattern(3000, 2);
    auto item = client.upload(write("small.bin", bytes), "", folder.path() / "state", 1024).item;

    // This computer's own key is wrong for the file; a read-only key opens it.
    auto other = client;
    // The file was sealed with fill 3. The workspace's own key, fill 9, fails on the first chunk,
    // and the read goes on with the added key under version 1.
    other.workspace = Workspace(client.store(), vaultOf(9)).readingAlso({{1, Bytes(32, 3)}});
    EXPECT_TRUE(joined(pieces(other, item, 0, std::nullopt, 1, 2)) == bytes);

    // The consumer's own failure is never retried with the next vault.
    auto both = client;
    // Here the right key comes first and a wrong one is also held. The exception thrown by the
    // callback must come out unchanged after one call; taking it for a key failure would start the
    // read over and hand out the same bytes twice.
    both.workspace = client.workspace.readingAlso({{1, Bytes(32, 9)}});
    struct Stop : std::runtime_error {
        Stop() : std::runtime_error("stop") {}
    };
    int calls = 0;
    EXPECT_THROW(both.read(item, 0, std::nullopt, 1, 1,
                           [&](ByteView) {
                               ++calls;
                               throw Stop();
                           }),
                 Stop);
    EXPECT_EQ(calls, 1);

    // Only wrong keys: the last candidate's failure.
    auto stranger = client;
    stranger.workspace = Workspace(client.store(), vaultOf(8));
    // With no candidate left the caller gets the crypto error itself, not an empty result.
    EXPECT_THROW(pieces(stranger, item, 0, std::nullopt, 1, 1), TarnuCryptoError);

    // A catalogue entry claiming a vast size in one-byte chunks: the read
    // plans its groups as it goes and fails on the first chunk.
    auto vast = item;
    // At four chunks a request this size would mean 2^48 groups, far too many to list before
    // reading.
    vast.size = std::uint64_t{1} << 50;
    vast.chunkSize = 1;
    calls = 0;
    EXPECT_THROW(client.read(vast, 0, std::nullopt, 4, 2, [&](ByteView) { ++calls; }), TarnuCryptoError);
    // The chunk is checked before its bytes are handed out, so a failing read gives the consumer
    // nothing.
    EXPECT_EQ(calls, 0);

    auto unknown = item;
    // No key of version 4 is held, so the read must fail with an error that names the missing
    // version.
    unknown.keyVersion = 4;
    try {
        pieces(client, unknown, 0, std::nullopt, 1, 1);
        ADD_FAILURE() << "an unknown key version was read";
    } catch (const DriveClientError& error) {
        EXPECT_EQ(error, DriveClientError::noKey(4));
    }
}

TEST_F(DriveClientServer, AnInterruptedUploadResumesWithTheSameContent) {
    // With 1 MiB chunks this makes 25 chunks. At eight chunks a part the upload has four parts,
    // the last holding a single chunk of 5 bytes.
    const Bytes bytes = pattern(24 * MiB + 5, 3);
    auto source = write("clip.mov", bytes);
    const auto state = folder.path() / "state";

    // Stopped once the first part is stored, as a quit would.
    auto interrupted = std::make_shared<test::RecordingObjectStore>(server());
    std::stop_source stop;
    EXPECT_THROW(computer(interrupted)
                     .upload(
                         source, "Videos/", state, 1 * MiB,
                         [&](std::uint64_t done, std::uint64_t total) {
                             // Progress above zero but below the total means some content is
                             // stored and some is not, the only state in which there is something
                             // to resume.
                             if (done > 0 && done < total) stop.request_stop();
                         },
                         stop.get_token()),
                 CancellationError);
    ASSERT_EQ(interrupted->creations().size(), 1u);
    std::optional<UUID> saved;
    for (const auto& file : std::filesystem::directory_iterator(state)) {
        auto name = file.path().filename().string();
        // Two kinds of file end in ".json" here. The one ending in ".upload.json" is passed over,
        // because the content id is in the other.
        if (!name.ends_with(".json") || name.ends_with(".upload.json")) continue;
        std::error_code error;
        auto text = readFile(file.path(), error);
        ASSERT_TRUE(text);
        saved = UUID::parse(std::string(text->begin(), text->end()));
    }
    ASSERT_TRUE(saved);

    auto resumed = std::make_shared<test::RecordingObjectStore>(server());
    auto client = computer(resumed);
    auto entry = client.upload(source, "Videos/", state, 1 * MiB);
    // No new multipart upload is begun: the second client goes on with the one the first left
    // open. Fewer than four parts sent means at least one stored part was reused.
    EXPECT_TRUE(resumed->creations().empty());
    EXPECT_LT(resumed->parts().size(), 4u);
    EXPECT_EQ(entry.item.contentId, saved);
    EXPECT_EQ(entry.path, "Videos/clip.mov");
    // Once the upload is done its saved state is removed, so a later upload of the same file
    // doesn't take up the old content id.
    EXPECT_TRUE(std::filesystem::is_empty(state));
    EXPECT_TRUE(joined(pieces(client, entry.item, 0, std::nullopt, 4, 3)) == bytes);
}

TEST_F(DriveClientServer, ConcurrentCommitsBothLand) {
    // Deterministic: the second computer writes between the first one's read
    // and its conditional write, so the first loses once and applies again.
    auto racing = std::make_shared<test::FaultyObjectStore>(server());
    auto first = computer(racing), second = computer();
    first.makeFolder("Base");
    bool raced = false;
    // The hook is set after Base is made, so that commit runs undisturbed. The exchange comes
    // after the check of the operation: reads don't use up the one race, and the second
    // conditional write goes through.
    racing->beforeCall = [&](int, const std::string& operation) {
        if (operation != "conditionalPut" || std::exchange(raced, true)) return;
        second.makeFolder("Second");
    };
    std::optional<UUID> made;
    // The change runs once per attempt, each time on the live items just read, so made is
    // overwritten by the retry. The check below shows that the last run's id is the one stored.
    first.commit([&](SyncItems& live) { made = DriveClient::ensureFolders({"First"}, live, CatalogClock::now()); }, {},
                 noPause);
    ASSERT_TRUE(raced);
    auto snapshot = second.snapshot();
    EXPECT_EQ(snapshot.resolve("First")->id, made);
    EXPECT_TRUE(snapshot.resolve("Second"));

    // Free-running: two computers, three folders each, at once.
    std::barrier start(2);
    // Each thread has its own client, and the barrier holds both until they are ready, so their
    // commits really overlap.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::string who : {"a", "b"}) {
        threads.emplace_back([&, who] {
            auto client = computer();
            start.arrive_and_wait();
            for (int i = 0; i < 3; ++i) {
                try {
                    client.commit(
                        [&](SyncItems& live) {
                            DriveClient::ensureFolders({who + std::to_string(i)}, live, CatalogClock::now());
                        },
                        {}, noPause);
                } catch (...) {
                    // An exception leaving a thread would end the whole process, so it is counted
                    // here and checked after the join.
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    std::vector<std::string> names;
    for (const auto& each : second.snapshot().children(std::nullopt)) names.push_back(each.name);
    EXPECT_THAT(names, UnorderedElementsAre("a0", "a1", "a2", "b0", "b1", "b2", "Base", "First", "Second"));
}

TEST_F(DriveClientServer, LegacyCatalogueAndRestrictedDriveRefusals) {
    auto store = server();
    // The entry has a content id but no device. Such a catalogue can still be read, as the
    // snapshot shows, but a change to it is refused.
    SyncItem old;
    old.id = UUID::random();
    old.name = "old.txt";
    old.contentId = UUID::random();
    SyncManifest legacy;
    legacy.items.emplace(old.id, old);
    store->putObject(catalogue, legacy.seal(vault));
    auto client = computer(store);
    EXPECT_EQ(client.snapshot().live.size(), 1u);
    try {
        client.makeFolder("new");
        ADD_FAILURE() << "a legacy catalogue was rewritten";
    } catch (const DriveClientError& error) {
        EXPECT_EQ(error, DriveClientError::legacyManifest());
        EXPECT_STREQ(
            error.what(),
            "Your file list is still in the old format. Open Tarnu on this computer once to update it, then try "
            "again.");
    }

    DriveInfo restricted(UUID::random(), "Board", std::nullopt, {});
    restricted.access = UUID::random();
    // The random team name keeps this catalogue apart from those of earlier runs on the same
    // server.
    auto team = Workspace::shared("team-" + UUID::random().lowercased(), store, {{1, Bytes(32, 1)}});
    auto outsider = team.client(restricted, device);
    // The catalogue is put straight into the store under a key the team does not hold, since the
    // outsider's own client could not write it.
    store->putObject(outsider.manifestKey, SyncManifest{}.seal(vaultOf(77)));
    // Reading and changing must both fail with the same message, which names the drive and not the
    // key.
    for (auto attempt :
         std::vector<std::function<void()>>{[&] { outsider.snapshot(); }, [&] { outsider.makeFolder("x"); }}) {
        try {
            attempt();
            ADD_FAILURE() << "a drive without a key was used";
        } catch (const DriveAccessError& error) {
            EXPECT_STREQ(error.what(), "You're not on Board. Ask someone on it to add you.");
        }
    }
}

}  // namespace
}  // namespace tarnu
