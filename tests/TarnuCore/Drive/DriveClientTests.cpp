/*
 * Checks the drive client's rules for the catalogue and for uploads against a store in memory,
 * without a server. The client works through a layer that records calls and can run a hook before
 * each, while tests reach the memory store directly to plant a catalogue or look at what is
 * stored. Most refusals are checked twice over: by the exact error and by the calls that were or
 * were not made. The upload tests add a small source file and a state folder, and look at what is
 * left in both places afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Scopes/ScopeError.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "support/InMemoryObjectStore.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using test::FaultyObjectStore;
using test::InMemoryObjectStore;
using ::testing::ElementsAre;

Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(Bytes(32, fill))); }

std::vector<std::string> paths(const std::vector<DriveClient::Entry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.path);
    return result;
}

// Errors are compared by value, so the name or path inside must match as well as the kind. Another
// exception type is not caught here and fails the test by leaving it.
template <class Error, class Body>
void expectError(const Body& body, const Error& expected) {
    try {
        body();
        ADD_FAILURE() << "no error; expected: " << expected.what();
    } catch (const Error& error) {
        EXPECT_EQ(error, expected) << error.what();
    }
}

class DriveClientTest : public ::testing::Test {
  protected:
    // Content no catalogue keeps any more is swept with the help of the
    // shared defaults: keep them out of the real container.
    test::TemporaryFolder container;
    void SetUp() override { ::setenv("TARNU_CONTAINER", container.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("TARNU_CONTAINER"); }

    // Both names lead to the same objects. What goes through faulty is recorded and hooked; what
    // goes to memory directly is not, so set-up and rival writes leave writes() unchanged.
    std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
    std::shared_ptr<FaultyObjectStore> faulty = std::make_shared<FaultyObjectStore>(memory);
    Vault vault = vaultOf(1);
    SyncDevice device{"device-1", "Mac", std::nullopt};
    DriveClient client{faulty, vault, device, std::nullopt, std::string(DriveClient::mainManifestKey)};

    // Counts attempts, not successes: a conditional write that lost to another writer is recorded
    // too.
    int writes() const {
        int count = 0;
        for (const auto& call : faulty->calls()) count += call.starts_with("conditionalPut ");
        return count;
    }

    // A stored catalogue of the given items, sealed with the vault.
    void store(std::vector<SyncItem> items, const Vault& with, const std::string& key = "manifest.enc") {
        // Replaces whatever catalogue is under the key. It goes to memory directly, so it neither
        // counts as a write nor starts a hook.
        SyncManifest manifest;
        for (auto& each : items) manifest.items.emplace(each.id, each);
        memory->putObject(key, manifest.seal(with));
    }
};

TEST_F(DriveClientTest, SnapshotOfNothingAndOfDeletedItems) {
    // A catalogue that was never written reads as an empty one and is not an error.
    auto empty = client.snapshot();
    EXPECT_TRUE(empty.manifest.items.empty());
    EXPECT_TRUE(empty.live.empty());

    SyncItem gone;
    gone.id = UUID::random();
    gone.name = "gone";
    gone.deleted = true;
    gone.device = "d";
    store({gone}, vault);
    auto snapshot = client.snapshot();
    EXPECT_EQ(snapshot.manifest.items.size(), 1u);
    EXPECT_TRUE(snapshot.live.empty());
}

TEST_F(DriveClientTest, CataloguesThatDoNotOpenAreRefusedWithTheReason) {
    const UUID access = UUID::random();
    DriveInfo restricted(UUID::random(), "Secret", std::nullopt, {});
    restricted.access = access;
    auto team = [&](std::shared_ptr<ObjectStore> store, std::map<UUID, std::map<std::int64_t, Bytes>> driveKeys) {
        return Workspace::shared("T", std::move(store), {{1, Bytes(32, 1)}}, driveKeys);
    };

    // Restricted keys 1 to 3 held; sealed with 3.
    auto held = team(memory, {{access, {{1, Bytes(32, 11)}, {2, Bytes(32, 12)}, {3, Bytes(32, 13)}}}});
    auto opening = held.client(restricted, device);
    store({}, vaultOf(13), opening.manifestKey);
    EXPECT_NO_THROW(opening.snapshot());

    // No key for the access, team keys that do not open it.
    auto notHeld = team(memory, {}).client(restricted, device);
    expectError([&] { notHeld.snapshot(); }, DriveAccessError::notOnDrive("Secret"));

    // The main drive of a stranger's catalogue, whatever its real key.
    store({}, vaultOf(9));
    expectError([&] { client.snapshot(); }, DriveClientError::otherVault());

    // A read-only store waiting for a check says so; plain read-only does not.
    for (auto [reason, expected] : std::vector<std::pair<TeamError, bool>>{{TeamError::historiesDiffer("T"), true},
                                                                           {TeamError::readOnly("T"), false}}) {
        auto readOnly = std::make_shared<ReadOnlyObjectStore>(memory, reason);
        DriveClient viewer(readOnly, vault, device, std::nullopt, "manifest.enc");
        if (expected) {
            expectError([&] { viewer.snapshot(); }, reason);
        } else {
            expectError([&] { viewer.snapshot(); }, DriveClientError::otherVault());
        }
    }
}

TEST_F(DriveClientTest, CommitRefusesLegacyCataloguesBeforeTheChangeRuns) {
    SyncItem old;
    old.id = UUID::random();
    old.name = "old.txt";
    old.contentId = UUID::random();
    store({old}, vault);
    bool ran = false;
    // The refusal comes between reading and changing: the callback never runs and nothing is
    // written, so an old catalogue is left as it was.
    expectError([&] { client.commit([&](SyncItems&) { ran = true; }); }, DriveClientError::legacyManifest());
    EXPECT_FALSE(ran);
    EXPECT_EQ(writes(), 0);
}

TEST_F(DriveClientTest, CommitRefusesBeforeReadingWhenItMayNotWrite) {
    auto scoped = client;
    scoped.workspace.folderScope = FolderScope{UUID::random(), ScopeAccess::read, {}, 0};
    expectError([&] { scoped.commit([](SyncItems&) {}); }, ScopeError::readOnly());

    DriveInfo restricted(UUID::random(), "Secret", std::nullopt, {});
    restricted.access = UUID::random();
    auto stranger = Workspace::shared("T", faulty, {{1, Bytes(32, 1)}}).client(restricted, device);
    expectError([&] { stranger.commit([](SyncItems&) {}); }, DriveAccessError::notOnDrive("Secret"));
    // Both refusals are decided from what the workspace already holds, so the store has not been
    // called even to read.
    EXPECT_TRUE(faulty->calls().empty());
}

TEST_F(DriveClientTest, CommitThatChangesNothingWritesNothing) {
    client.makeFolder("a");
    EXPECT_EQ(writes(), 1);
    auto before = memory->contents("manifest.enc");
    // The callback leaves the items alone, so no write follows, and the caller still gets the
    // present manifest back.
    auto returned = client.commit([](SyncItems&) {});
    EXPECT_EQ(writes(), 1);
    EXPECT_EQ(memory->contents("manifest.enc"), before);
    EXPECT_EQ(returned, client.snapshot().manifest);
}

TEST_F(DriveClientTest, AnotherWriterWinningEveryAttemptEndsInWriteConflict) {
    client.makeFolder("a");
    faulty->beforeCall = [&](int, const std::string& operation) {
        // Each time a fresh folder, which this computer's change then removes.
        if (operation != "conditionalPut") return;
        // The rival catalogue goes in just before each conditional write, so that write's
        // condition no longer holds. The id must be new each time: without a live folder to clear,
        // the commit would change nothing and end without a write.
        SyncItem folder;
        folder.id = UUID::random();
        folder.name = folder.id.lowercased();
        folder.folder = true;
        folder.device = "other";
        SyncManifest other;
        other.items.emplace(folder.id, folder);
        memory->putObject("manifest.enc", other.seal(vault));
    };
    std::vector<std::chrono::milliseconds> pauses;
    auto sleep = [&](std::chrono::milliseconds pause, std::stop_token) {
        pauses.push_back(pause);
        return true;
    };
    EXPECT_THROW(client.commit([](SyncItems& live) { live.clear(); }, {}, sleep), WriteConflict);
    // One write is from making folder a; the rest are the commit's attempts, each of them lost.
    EXPECT_EQ(writes(), 1 + DriveClient::commitAttempts);
    ASSERT_EQ(pauses.size(), 4u);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        // Each pause has a base that grows by 200 ms and an added part under 300 ms: the first
        // lies from 200 to 499 ms, the fourth from 800 to 1099 ms.
        EXPECT_GE(pauses[i].count(), 200 * static_cast<int>(i + 1));
        EXPECT_LT(pauses[i].count(), 200 * static_cast<int>(i + 1) + 300);
    }
}

TEST_F(DriveClientTest, Remove) {
    client.makeFolder("a/b");
    client.makeFolder("a/c");
    client.makeFolder("e/f");
    // An empty folder can go without the recursive flag. Its parent e stays, and is now empty too.
    client.remove("e/f", false);
    expectError([&] { client.remove("a", false); }, DriveClientError::notEmpty("a"));
    // The result lists all that went with the folder, the folder itself first.
    EXPECT_THAT(paths(client.remove("a", true)), ElementsAre("a", "a/b", "a/c"));
    // Its only content was removed before.
    EXPECT_THAT(paths(client.remove("/e/", false)), ElementsAre("e"));
    expectError([&] { client.remove("/", true); }, DriveClientError::badPath("/"));
    expectError([&] { client.remove("a", true); }, DriveClientError::notFound("a"));
    expectError([&] { client.remove("x/../a", true); }, DriveClientError::badPath("x/../a"));
    EXPECT_TRUE(client.snapshot().live.empty());
    // Removed items stay in the catalogue for the retention time.
    EXPECT_EQ(client.snapshot().manifest.items.size(), 5u);
}

TEST_F(DriveClientTest, Move) {
    client.makeFolder("a/x");
    client.makeFolder("b");
    client.makeFolder("a/sub");
    const UUID x = client.snapshot().resolve("a/x")->id;

    // Since b is a folder, x goes into it and keeps both its name and its id. The next move goes
    // to a path that doesn't exist, so it renames; "/" then means the top level.
    auto moved = client.move("a/x", "b");
    EXPECT_EQ(moved.path, "b/x");
    EXPECT_EQ(moved.item.id, x);
    EXPECT_EQ(client.move("b/x", "b/y").path, "b/y");
    EXPECT_EQ(client.move("b/y", "/").path, "y");
    // A folder onto its own path moves into itself.
    expectError([&] { client.move("y", "y"); }, DriveClientError::intoItself("y"));

    // The slash at the end asks for a folder that is already there. Without it, c would have been
    // taken as the new name.
    expectError([&] { client.move("y", "c/"); }, DriveClientError::notFound("c/"));
    expectError([&] { client.move("a", "a/sub"); }, DriveClientError::intoItself("a"));
    expectError([&] { client.move("a", "a"); }, DriveClientError::intoItself("a"));
    expectError([&] { client.move("y", "b/../c"); }, DriveClientError::badPath("b/../c"));
    expectError([&] { client.move("/", "b"); }, DriveClientError::badPath("/"));
    expectError([&] { client.move("missing", "b"); }, DriveClientError::notFound("missing"));
    client.makeFolder("z");
    EXPECT_EQ(client.move("z", "y").path, "y/z");
    // The error gives the path only up to the first missing folder, a/sub2, and not the whole
    // target.
    expectError([&] { client.move("y", "a/sub2/..."); }, DriveClientError::notFound("a/sub2"));
}

TEST_F(DriveClientTest, MoveOntoAnotherItemOrThroughAFile) {
    test::TemporaryFolder folder;
    auto file = folder.path() / "f.txt";
    std::ofstream(file) << "hello";
    client.upload(file, "", folder.path() / "state", 4);
    client.makeFolder("d");
    // A file in the way is not replaced. As the last part of the target it gives "exists"; further
    // up the path it gives "not a folder".
    expectError([&] { client.move("d", "f.txt"); }, DriveClientError::exists("f.txt"));
    expectError([&] { client.move("d", "f.txt/inner"); }, DriveClientError::notAFolder("f.txt"));
    auto before = client.snapshot().resolve("f.txt");
    // For a file its own path is no conflict: the same item comes back with its content, unlike a
    // folder, which would go into itself.
    auto same = client.move("f.txt", "f.txt");
    EXPECT_EQ(same.item.id, before->id);
    EXPECT_EQ(same.item.contentId, before->contentId);
    EXPECT_EQ(client.move("f.txt", "d").path, "d/f.txt");
}

TEST_F(DriveClientTest, MakeFolder) {
    client.makeFolder("a");
    // Missing folders on the way are made too, and the entry returned is the last one, c.
    auto made = client.makeFolder("a/b/c");
    EXPECT_EQ(made.path, "a/b/c");
    EXPECT_TRUE(made.item.folder);
    EXPECT_EQ(made.item.device, "device-1");
    int before = writes();
    // Extra slashes are ignored, and a folder that is there already is returned as it is, without
    // a write.
    auto again = client.makeFolder("/a//b/c/");
    EXPECT_EQ(again.item, made.item);
    EXPECT_EQ(writes(), before);

    test::TemporaryFolder folder;
    auto file = folder.path() / "x";
    std::ofstream(file) << "x";
    client.upload(file, "", folder.path() / "state", 1024);
    expectError([&] { client.makeFolder("x/y"); }, DriveClientError::notAFolder("x"));
    expectError([&] { client.makeFolder("/"); }, DriveClientError::badPath("/"));
}

// The source is 3000 bytes, which at the usual chunk size of 1024 makes three chunks. The state
// folder is two levels deep and not created here, so an upload has to make it.
class DriveUploadTest : public DriveClientTest {
  protected:
    // folder must stay above state and clip, because both are built from its path and members are
    // initialised in the order they are declared.
    test::TemporaryFolder folder;
    std::filesystem::path state = folder.path() / "state" / "deeper";
    std::filesystem::path clip = folder.path() / "clip.mov";

    void SetUp() override {
        DriveClientTest::SetUp();
        std::ofstream(clip) << std::string(3000, 'c');
    }

    // Computes the name under which upload keeps its state for this clip. Path, parent, name,
    // size, modification time and chunk size all go in and must equal what upload uses; a
    // difference in one of them would give another name.
    std::string keyFor(const std::vector<std::string>& parent, const std::string& name) const {
        struct stat attributes {};
        ::stat(clip.c_str(), &attributes);
        double modified = attributes.st_mtim.tv_sec + attributes.st_mtim.tv_nsec / 1e9;
        return DriveClient::uploadKey(clip, parent, name, 3000, modified, 1024);
    }
    // Throws if the folder does not exist, so it also shows that an upload created it.
    bool stateIsEmpty() const { return std::filesystem::is_empty(state); }
};

TEST_F(DriveUploadTest, WhereTheFileGoes) {
    auto first = client.upload(clip, "Videos/", state, 1024);
    EXPECT_EQ(first.path, "Videos/clip.mov");
    EXPECT_EQ(first.item.size, 3000u);
    EXPECT_EQ(first.item.chunkSize, 1024);
    EXPECT_TRUE(memory->contents(DriveClient::mainManifestKey.data()));
    // Content is stored under "v/" and its content id, apart from the catalogue.
    EXPECT_TRUE(memory->contents("v/" + first.item.contentId->lowercased()));
    EXPECT_TRUE(stateIsEmpty());

    // Into the existing folder: the same file gets new content and keeps the old as a version.
    auto second = client.upload(clip, "Videos", state, 1024);
    EXPECT_EQ(second.path, "Videos/clip.mov");
    EXPECT_EQ(second.item.id, first.item.id);
    EXPECT_NE(second.item.contentId, first.item.contentId);
    ASSERT_EQ(second.item.history.size(), 1u);
    EXPECT_EQ(second.item.history[0].contentId, *first.item.contentId);

    // An empty target and "/" both mean the top level under the file's own name. "Notes" doesn't
    // exist and has no slash at the end, so it becomes the file's name.
    EXPECT_EQ(client.upload(clip, "", state, 1024).path, "clip.mov");
    EXPECT_EQ(client.upload(clip, "/", state, 1024).path, "clip.mov");
    EXPECT_EQ(client.upload(clip, "Notes", state, 1024).path, "Notes");
    EXPECT_EQ(client.upload(clip, "Videos/clip.mov", state, 1024).item.id, first.item.id);

    expectError([&] { client.upload(folder.path(), "", state, 1024); },
                DriveClientError::badPath(folder.path().string()));
    // The target is checked before the state folder is made, so a bad path leaves nothing on disk.
    expectError([&] { client.upload(clip, "a/../b", folder.path() / "unused", 1024); },
                DriveClientError::badPath("a/../b"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "unused"));
}

TEST_F(DriveUploadTest, AFolderInTheWayUndoesTheUpload) {
    client.makeFolder("Docs/clip.mov");
    auto objects = [&] {
        std::vector<std::string> keys;
        for (const auto& call : faulty->calls()) {
            // "put " is four characters long, so what is left is the key with its "v/".
            if (call.starts_with("put v/")) keys.push_back(call.substr(4));
        }
        return keys;
    };
    // The folder in the way is found only after the content is sent: one object was put, and the
    // checks below show that it was deleted again and the saved state cleared.
    expectError([&] { client.upload(clip, "Docs/", state, 1024); }, DriveClientError::isAFolder("Docs/clip.mov"));
    ASSERT_EQ(objects().size(), 1u);
    EXPECT_FALSE(memory->contents(objects()[0]));
    EXPECT_TRUE(stateIsEmpty());
}

TEST_F(DriveUploadTest, ContentIdFileDecidesTheObject) {
    std::filesystem::create_directories(state);
    const UUID kept = UUID::random();
    // The state key is made from the top level, as an empty list of parents, and the file's name,
    // to match the upload to "" below.
    const auto idFile = state / (keyFor({}, "clip.mov") + ".json");
    auto text = kept.lowercased();
    // The function returns an error code, so false means the file was written.
    ASSERT_FALSE(
        writeFileAtomically(idFile, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600));
    EXPECT_EQ(client.upload(clip, "", state, 1024).item.contentId, kept);

    // The same clip and target give the same state key, so the second upload finds this text. It
    // doesn't parse as an id, so a new one is used, and the file is gone afterwards.
    std::ofstream(idFile) << "not an id";
    auto fresh = client.upload(clip, "", state, 1024);
    EXPECT_NE(fresh.item.contentId, kept);
    EXPECT_FALSE(std::filesystem::exists(idFile));
}

TEST_F(DriveUploadTest, RefusalsComeBeforeAnyByteIsSent) {
    auto scoped = client;
    scoped.workspace.folderScope = FolderScope{UUID::random(), ScopeAccess::read, {}, 0};
    expectError([&] { scoped.upload(clip, "", state, 1024); }, ScopeError::readOnly());

    DriveInfo restricted(UUID::random(), "Secret", std::nullopt, {});
    restricted.access = UUID::random();
    auto waiting = Workspace::shared("T", faulty, {{1, Bytes(32, 1)}}).client(restricted, device);
    // The copy must be made before the wait is added. Neither client has a key for the drive; just
    // the one with an entry in driveWaits is told to wait, while the other is told it isn't on the
    // drive.
    auto stranger = waiting;
    waiting.workspace.driveWaits.emplace(*restricted.access, TeamError::waitingForNewKey("T"));
    expectError([&] { waiting.upload(clip, "", state, 1024); }, TeamError::waitingForNewKey("T"));
    expectError([&] { stranger.upload(clip, "", state, 1024); }, DriveAccessError::notOnDrive("Secret"));
    for (const auto& call : faulty->calls()) EXPECT_FALSE(call.starts_with("put ")) << call;
}

TEST_F(DriveUploadTest, SimultaneousUploadsOfOneKeyTakeTurns) {
    std::barrier start(2);
    std::vector<DriveClient::Entry> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Both threads use one client and the same file, target and state folder, so both have
            // the same state key. Each writes its own element of results, which needs no lock.
            start.arrive_and_wait();
            results[i] = client.upload(clip, "", state, 1024);
        });
    }
    for (auto& thread : threads) thread.join();
    // One after the other: two contents, the later keeping the earlier as a version.
    EXPECT_EQ(results[0].item.id, results[1].item.id);
    // If both had run at once they could have shared one saved content id; different ids show that
    // the second began after the first had cleared its state.
    EXPECT_NE(results[0].item.contentId, results[1].item.contentId);
    auto live = client.snapshot().resolve("clip.mov");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->history.size(), 1u);
    EXPECT_TRUE(stateIsEmpty());
}

TEST(DriveClientStatics, ChunkGroupsAndPartSizes) {
    // Both ends of a group belong to it: ten chunks by four give 0 to 3, 4 to 7 and the short 8 to
    // 9. A group size of zero counts as one.
    auto groups = DriveClient::chunkGroups(0, 9, 4);
    EXPECT_EQ(groups, (std::vector<ChunkIndexRange>{{0, 3}, {4, 7}, {8, 9}}));
    EXPECT_EQ(DriveClient::chunkGroups(5, 5, 0), (std::vector<ChunkIndexRange>{{5, 5}}));
    EXPECT_EQ(DriveClient::chunkGroups(2, 4, 1), (std::vector<ChunkIndexRange>{{2, 2}, {3, 3}, {4, 4}}));
    constexpr std::int64_t MiB = 1 << 20;
    // The cases fit as many whole chunks as go into 8 MiB, but at least one: chunks of 3 MiB give
    // two, which is 6 MiB, and a 16 MiB chunk makes a part by itself.
    EXPECT_EQ(DriveClient::chunksPerPart(4 * MiB), 2);
    EXPECT_EQ(DriveClient::chunksPerPart(3 * MiB), 2);
    EXPECT_EQ(DriveClient::chunksPerPart(1 * MiB), 8);
    EXPECT_EQ(DriveClient::chunksPerPart(16 * MiB), 1);
}

}  // namespace
}  // namespace tarnu
