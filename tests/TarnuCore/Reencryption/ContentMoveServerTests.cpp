/*
 * Runs content moves, which re-encrypt a stored object under a new key, against a local S3 test
 * server, and checks that an interrupted move picks up where it stopped. Progress lives in a
 * staging folder as a plain file and an upload state file, so a later run, even in another
 * process, can continue from them. The tests interrupt runs by throwing from a store hook or by
 * killing a child process, then read the recorded store calls to prove which work was repeated and
 * which was not.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/Cancellation.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "support/RecordingObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuCore/ObjectStore/UploadTestData.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using test::S3TestServer;
namespace fs = std::filesystem;

constexpr std::int64_t MiB = 1 << 20;
// Carries the encoded MoveSetup to the child process. When it is unset, the child test skips
// itself.
constexpr const char* childSetup = "TARNU_CONTENT_MOVE_CHILD";

using test::pattern;

// Everything a computer needs to run one move, the same in the test and in
// the child processes it starts: the keys are fixed, the rest is passed on.
struct MoveSetup {
    std::string teamId = "team-" + UUID::random().lowercased().substr(0, 8);
    UUID driveId = UUID::random();
    UUID contentId = UUID::random();
    std::uint64_t size = 0;
    std::int64_t chunkSize = 0;
    fs::path stateDirectory;

    // The fields are separated by spaces and read back in the same order with >>, so neither the
    // team id nor the state directory may contain whitespace.
    std::string encoded() const {
        return teamId + " " + driveId.lowercased() + " " + contentId.lowercased() + " " + std::to_string(size) + " " +
               std::to_string(chunkSize) + " " + stateDirectory.string();
    }
    static MoveSetup decode(const std::string& text) {
        std::istringstream in(text);
        MoveSetup setup;
        std::string drive, content, folder;
        in >> setup.teamId >> drive >> content >> setup.size >> setup.chunkSize >> folder;
        setup.driveId = *UUID::parse(drive);
        setup.contentId = *UUID::parse(content);
        setup.stateDirectory = folder;
        return setup;
    }

    DriveInfo drive() const {
        DriveInfo made(driveId, "Plans", std::nullopt, {}, std::nullopt, std::nullopt, teamId);
        made.access = driveId;
        return made;
    }
    // The key bytes are constants, so a child process builds the same keys as its parent without
    // their being passed on.
    Workspace workspace(std::shared_ptr<ObjectStore> store) const {
        return Workspace::shared(teamId, std::move(store), {{1, Bytes(32, 7)}})
            .adding(SymmetricKey(Bytes(32, 9)), 1, driveId);
    }
    ContentRef ref() const { return {contentId, {KeyScope::team, 1}, size, chunkSize}; }
    // Each call builds a new move, but the staging folder follows from the setup alone. Separate
    // moves of one setup therefore find each other's files.
    ContentMove move(std::shared_ptr<ObjectStore> store) const {
        Workspace view = workspace(std::move(store));
        DriveKeys keys{drive(), view};
        return ContentMove{ref(), *keys.newContent(), keys, ContentMove::stagingFolder(stateDirectory, view, drive())};
    }
};

// Every call wraps a new client to the same server: the stored objects are shared, while the
// record of calls starts empty. Tests take a new one per run so that counts cover that run only.
std::shared_ptr<test::RecordingObjectStore> recordingStore() {
    return std::make_shared<test::RecordingObjectStore>(
        std::make_shared<R2Client>(S3TestServer::get().presignCredentials()));
}

class ContentMoveServer : public ::testing::Test {
  protected:
    test::TemporaryFolder folder;
    MoveSetup setup;
    Bytes plain;

    // The content as another computer stored it: sealed with the team key.
    void storeOriginal(std::uint64_t size, std::int64_t chunkSize) {
        setup.size = size;
        setup.chunkSize = chunkSize;
        setup.stateDirectory = folder.path() / "Reencrypt";
        plain = pattern(size, 11);
        auto move = setup.move(recordingStore());
        const ChunkLayout layout(size, chunkSize);
        // The key comes from the vault that the content's current reference names, which is the
        // old key and not move.newKey.
        const ChunkCipher cipher(move.keys.vault(setup.ref().key)->fileKey(setup.contentId), setup.contentId, layout);
        Bytes object;
        // Each chunk is sealed on its own with its index, and the results are joined without gaps.
        // A size of 0 gives no chunks and stores an empty object.
        for (std::uint64_t chunk = 0; chunk < layout.chunkCount(); ++chunk) {
            auto sealed = cipher.seal(
                ByteView(plain).subspan(chunk * static_cast<std::uint64_t>(chunkSize), layout.plaintextLength(chunk)),
                chunk);
            object.insert(object.end(), sealed.begin(), sealed.end());
        }
        move.keys.workspace.store->putObject(move.keys.objectKey(setup.contentId, setup.ref().key), object);
    }
    std::string newObjectKey() const {
        auto move = setup.move(recordingStore());
        return move.keys.objectKey(setup.contentId, move.newKey.key);
    }
    // The new object, opened under the new key.
    Bytes moved() const {
        auto move = setup.move(recordingStore());
        ContentRef ref = setup.ref();
        ref.key = move.newKey.key;
        const auto path = folder.path() / "check.plain";
        move.keys.workspace.downloadPlaintext(ref, move.newKey.vault, newObjectKey(), path);
        std::error_code error;
        // A failed read gives empty bytes, which then differ from the expected content unless that
        // is empty too.
        return readFile(path, error).value_or(Bytes{});
    }
    // Staged files are named after the content id, with .plain for the decrypted content and
    // .upload.json for the upload state.
    fs::path staged(const std::string& suffix) const {
        return setup.move(recordingStore()).staging / (setup.contentId.lowercased() + suffix);
    }
    std::map<int, std::string> storedParts() const {
        std::error_code error;
        auto bytes = readFile(staged(".upload.json"), error);
        // A state file that is absent or does not decode counts as no parts, so this can be polled
        // while another process is working.
        auto state = bytes ? EncryptedUploader::State::decode(*bytes) : std::nullopt;
        return state ? state->completed : std::map<int, std::string>{};
    }
    // How often each operation reached the store, of the keys named.
    static int count(const test::RecordingObjectStore& store, const std::string& operation) {
        int n = 0;
        // Calls are recorded as the operation, a space and the key. Matching the space too keeps
        // one operation's name from matching a longer one.
        for (const auto& call : store.calls()) n += call.starts_with(operation + " ");
        return n;
    }
    // A run that stops itself when the store is asked for `operation`.
    void runStoppedAt(const std::string& operation, const std::shared_ptr<test::RecordingObjectStore>& store) {
        std::stop_source stop;
        store->beforeCall = [&, operation](int, const std::string& called) {
            if (called != operation) return;
            // The hook requests the stop and also throws, so the operation itself never reaches
            // the server.
            stop.request_stop();
            throw CancellationError();
        };
        EXPECT_THROW(setup.move(store).run(stop.get_token()), CancellationError) << operation;
        // The hook refers to the local stop source, and the store outlives this function, so it
        // must not stay installed.
        store->beforeCall = nullptr;
    }
};

// The blocks below depend on their order: each starts from the staged files and stored objects
// that the one before it left behind.
TEST_F(ContentMoveServer, EveryStateARunCanStopInContinuesWithoutRepeatingWhatWasDone) {
    // Two parts of two 3 MiB chunks and one of 1 byte.
    storeOriginal(6 * MiB + 1, 3 * MiB);

    {
        SCOPED_TRACE("nothing, no new object: the download fails midway");
        auto store = recordingStore();
        store->beforeCall = [](int, const std::string& called) {
            if (called == "get") throw R2Error::http(500, "InternalError");
        };
        EXPECT_THROW(setup.move(store).run(), R2Error);
        // The failed download leaves its plain file in place but empty. file_size would throw if
        // the file were missing.
        EXPECT_EQ(fs::file_size(staged(".plain")), 0u);
        EXPECT_EQ(recordingStore()->headObject(newObjectKey()), std::nullopt);
    }
    {
        SCOPED_TRACE("partial plain file: downloaded again, stopped before the upload");
        auto store = recordingStore();
        runStoppedAt("create", store);
        EXPECT_EQ(count(*store, "get"), 1);
        EXPECT_EQ(fs::file_size(staged(".plain")), setup.size);
        // The run stopped before an upload was created, so there is no state to record yet.
        EXPECT_FALSE(fs::exists(staged(".upload.json")));
    }
    {
        SCOPED_TRACE("complete plain file, no upload state: reused, stopped before completing");
        auto store = recordingStore();
        runStoppedAt("complete", store);
        // Without an upload state, the run first asks whether the new object already exists. Later
        // runs that find a state skip this question.
        EXPECT_EQ(count(*store, "head"), 1);
        EXPECT_EQ(count(*store, "get"), 0);
        EXPECT_EQ(store->partNumbers(), (std::vector<int>{1, 2}));
        EXPECT_EQ(storedParts().size(), 2u);
    }
    {
        SCOPED_TRACE("upload state, torn plain file: downloaded again, no part sent again");
        // One missing byte is enough for the plain file to be rejected. The upload state is judged
        // separately, so the parts already stored still count.
        fs::resize_file(staged(".plain"), setup.size - 1);
        auto store = recordingStore();
        runStoppedAt("complete", store);
        EXPECT_EQ(count(*store, "head"), 0);
        EXPECT_EQ(count(*store, "get"), 1);
        EXPECT_TRUE(store->parts().empty());
        EXPECT_EQ(fs::file_size(staged(".plain")), setup.size);
    }
    {
        SCOPED_TRACE("complete plain file and upload state: the upload resumes");
        auto store = recordingStore();
        setup.move(store).run();
        EXPECT_EQ(count(*store, "head"), 0);
        EXPECT_EQ(count(*store, "get"), 0);
        EXPECT_TRUE(store->parts().empty());
        EXPECT_TRUE(store->creations().empty());
        EXPECT_EQ(count(*store, "complete"), 1);
        EXPECT_FALSE(fs::exists(staged(".plain")));
        EXPECT_FALSE(fs::exists(staged(".upload.json")));
        EXPECT_EQ(moved(), plain);
    }
    {
        SCOPED_TRACE("nothing, new object complete (not yet recorded): no work");
        auto store = recordingStore();
        setup.move(store).run();
        // A matching size alone is not enough: the link is asked for to check the content of the
        // new object. Comparing the whole list shows that nothing was downloaded, created or
        // uploaded.
        EXPECT_EQ(store->calls(), (std::vector<std::string>{"head " + newObjectKey(), "link " + newObjectKey()}));
        EXPECT_TRUE(fs::is_empty(staged(".plain").parent_path()));
    }
    struct Replaced {
        const char* name;
        Bytes object;
        bool verified;
    };
    // This is the size of the sealed object, which is what the store reports, not the plaintext
    // size.
    const auto expected = *setup.ref().storedSize();
    for (const auto& each : std::vector<Replaced>{{"a new object one byte short", pattern(expected - 1, 3), false},
                                                  {"garbage of the right size", pattern(expected, 4), true}}) {
        SCOPED_TRACE(each.name);
        recordingStore()->putObject(newObjectKey(), each.object);
        auto store = recordingStore();
        setup.move(store).run();
        // A wrong size is rejected after the head request, so no link is needed. Garbage of the
        // right size passes that check and is only found out by its content. Either way the
        // original is fetched once and uploaded again.
        EXPECT_EQ(count(*store, "link"), each.verified ? 1 : 0);
        EXPECT_EQ(count(*store, "get"), 1);
        EXPECT_EQ(store->creations().size(), 1u);
        EXPECT_EQ(moved(), plain);
    }
}

TEST_F(ContentMoveServer, AnEmptyObjectCountsAsMovedByItsSizeAlone) {
    storeOriginal(0, 4 * MiB);
    auto store = recordingStore();
    setup.move(store).run();
    // A size of 0 means the object exists, whereas a missing one would give nullopt.
    EXPECT_EQ(recordingStore()->headObject(newObjectKey()), 0u);
    store = recordingStore();
    setup.move(store).run();
    // No link follows the head request, as there is no content to check.
    EXPECT_EQ(store->calls(), std::vector<std::string>{"head " + newObjectKey()});
}

// Run only as the child of the test below: one move, slowed where the test
// wants to kill it, then waiting to be killed.
TEST(ContentMoveServerChild, MovesUntilKilled) {
    const char* text = std::getenv(childSetup);
    if (!text) GTEST_SKIP() << "runs as the child of AKilledMoveResumes";
    const MoveSetup setup = MoveSetup::decode(text);
    // The parent sets both variables before it starts the child, so this one is present whenever
    // the setup is.
    const std::string slow = std::getenv("TARNU_CONTENT_MOVE_SLOW");
    auto store = recordingStore();
    store->beforeCall = [slow](int, const std::string& called) {
        if (called == slow) std::this_thread::sleep_for(300ms);
    };
    setup.move(store).run();
    // The parent polls for 12,000 * 5 ms, about a minute, so ten minutes keeps the child alive
    // until it is killed.
    std::this_thread::sleep_for(600s);
}

// The one heavy flow: a computer killed while downloading, another killed
// while uploading, and the next run sends only what the killed one had not.
TEST_F(ContentMoveServer, AMoveKilledMidDownloadAndMidUploadResumesWithoutSendingStoredPartsAgain) {
    // Over 32 MiB stored: ranged reads of 4 chunks, and five parts.
    storeOriginal(33 * MiB, MiB);
    // Starts this same test binary as a child, kills it once midway() holds, and returns whether
    // that happened. The variables are set before the fork so that the child inherits them, and
    // the child is killed and reaped even when the wait runs out.
    auto runChild = [&](const char* slow, const std::function<bool()>& midway) {
        ::setenv(childSetup, setup.encoded().c_str(), 1);
        ::setenv("TARNU_CONTENT_MOVE_SLOW", slow, 1);
        const pid_t child = ::fork();
        // The child replaces itself at once. If that fails it leaves through _exit, so it never
        // goes on to run the parent's test.
        if (child == 0) {
            char filter[] = "--gtest_filter=ContentMoveServerChild.MovesUntilKilled";
            char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        ::unsetenv(childSetup);
        ::unsetenv("TARNU_CONTENT_MOVE_SLOW");
        bool reached = false;
        for (int i = 0; i < 12000 && !reached; ++i) {
            reached = midway();
            if (!reached) std::this_thread::sleep_for(5ms);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return reached;
    };
    auto plainSize = [&] {
        // Early polls can come before the file exists, and an error then reads as size 0.
        std::error_code error;
        auto size = fs::file_size(staged(".plain"), error);
        return error ? std::uintmax_t{0} : size;
    };

    ASSERT_TRUE(runChild("link", [&] { return plainSize() > 0 && plainSize() < setup.size; }));
    // The child keeps running between the last poll and the kill, so the size is checked again now
    // that it can no longer change.
    EXPECT_LT(plainSize(), setup.size) << "killed after the download";
    EXPECT_FALSE(fs::exists(staged(".upload.json")));

    // The second child finishes the download and starts uploading. Slowing each part leaves time
    // to kill it between the first stored part and the last.
    ASSERT_TRUE(runChild("part", [&] { return !storedParts().empty(); }));
    const auto before = storedParts();
    // With all five parts stored, the last run would have nothing to send and the check on
    // repeated parts would prove nothing.
    ASSERT_LT(before.size(), 5u) << "the upload finished before the kill";
    EXPECT_EQ(plainSize(), setup.size) << "the partial plain file was not downloaded again";

    auto store = recordingStore();
    setup.move(store).run();
    EXPECT_EQ(count(*store, "head"), 0);
    // Large objects are read in ranges through a link and not with get, so both are counted.
    EXPECT_EQ(count(*store, "get") + count(*store, "link"), 0) << "the complete plain file was fetched again";
    EXPECT_TRUE(store->creations().empty()) << "the stored multipart upload is continued";
    // Only parts the state file lists as completed must not be sent again. One that was in flight
    // at the kill may be.
    for (const auto& part : store->parts()) EXPECT_FALSE(before.count(part.number)) << part.number;
    EXPECT_EQ(moved(), plain);
    EXPECT_FALSE(fs::exists(staged(".plain")));
}

}  // namespace
}  // namespace tarnu
