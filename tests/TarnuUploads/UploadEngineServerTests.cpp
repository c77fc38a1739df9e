/*
 * Runs the upload engine against an S3 test server: a staged file, a file sent while it is still
 * being written, and an upload resumed after its process was killed. engineFor() puts the keys
 * into a temporary container and builds an engine without clocks, so the tests start its passes
 * with tick(). stage() supplies the file and its catalogue entry, waitFor() runs the Qt event loop
 * until something has happened, result() reads the record the engine leaves, and opened() decrypts
 * the stored object for comparison.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/ObjectStore/EncryptedUploader.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/ChunkCipher.h"
#include "TarnuCrypto/Vault.h"
#include "support/RecordingObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Initialised at program start, so the application is registered before the tests run; nothing
// reads the variable itself.
[[maybe_unused]] ::testing::Environment* const application =
    test::addTestApplication<QCoreApplication>("TarnuAppServerTests");

const Bytes master(32, 3);
constexpr const char* childContainer = "TARNU_UPLOAD_CHILD_CONTAINER";

// The engine of a drive folder in `container`, over the moto server.
std::unique_ptr<UploadEngine> engineFor(const fs::path& container,
                                        std::function<std::shared_ptr<ObjectStore>(const R2Credentials&)> wrap = {}) {
    ::setenv("TARNU_CONTAINER", container.c_str(), 1);
    // The keys must be in the keychain before the engine is asked to work. `master` is also what
    // opened() decrypts with, so the two have to stay the same.
    SharedKeychain keychain(container);
    keychain.write(master, personalKeyAccount);
    auto credentials = test::S3TestServer::get().presignCredentials();
    keychain.write(asBytes(nlohmann::json(credentials).dump()), "r2-credentials");
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    if (wrap) environment.makeStore = wrap;
    return std::make_unique<UploadEngine>(std::move(environment));
}

// The block number shifts the bytes by 31 for each KiB, so neighbouring blocks differ. With seed
// 1, byte 0 is 1 and byte 1024 is 31 + 1024 + 1 = 1056, cut to 32.
Bytes pattern(std::uint64_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i >> 10) * 31 + i + seed);
    return bytes;
}

// Writes the bytes before the catalogue, so an entry is not listed without its file. The saved
// catalogue holds this one entry and replaces what was there.
DriveEntry stage(const Bytes& bytes, const UUID& id, DriveEntry::State state) {
    DriveEntry entry =
        DriveEntry::newFile(id, "file-" + id.lowercased(), std::nullopt, std::chrono::system_clock::now());
    entry.state = state;
    entry.size = bytes.size();
    entry.chunkSize = 1'048'576;
    DriveScope::main.makeFolders();
    writeFileAtomically(*DriveScope::main.stagingFile(id), bytes, 0600);
    DriveCatalog{{entry}}.save(DriveScope::main);
    return entry;
}

// Handles Qt events between checks instead of sleeping, so work that relies on the event loop can
// go on in this thread. Returns false once `limit` has passed.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Empty as long as no record exists, so it can be polled; a record that isn't valid JSON throws.
std::optional<DriveResult> result(const UUID& file) {
    std::error_code error;
    auto bytes = readFile(*DriveScope::main.resultURL(file), error);
    if (!bytes) return std::nullopt;
    return nlohmann::json::parse(bytes->begin(), bytes->end()).get<DriveResult>();
}

// A stored chunk is 28 bytes longer than its plain text, and the last may be short. A file of 3
// MiB + 17 bytes is stored as 3,145,857 bytes: three chunks of 1,048,604, then one of 45 at offset
// 3,145,812.
Bytes opened(ObjectStore& store, const DriveEntry& entry) {
    auto stored = store.getObject("v/" + entry.fileId.lowercased(), std::nullopt);
    ChunkCipher cipher(Vault(SymmetricKey(master)).fileKey(entry.fileId), entry.fileId,
                       ChunkLayout(entry.size, entry.chunkSize));
    Bytes plain;
    const std::size_t stride = static_cast<std::size_t>(entry.chunkSize) + 28;
    for (std::size_t offset = 0, chunk = 0; offset < stored.data.size(); offset += stride, ++chunk) {
        auto part =
            cipher.open(ByteView(stored.data).subspan(offset, std::min(stride, stored.data.size() - offset)), chunk);
        plain.insert(plain.end(), part.begin(), part.end());
    }
    return plain;
}

TEST(UploadEngineServer, AStagedFileUploadsAndItsRecordAppears) {
    test::TemporaryFolder container;
    auto engine = engineFor(container.path());
    const auto bytes = pattern(3 * 1'048'576 + 17, 1);
    auto entry = stage(bytes, UUID::random(), DriveEntry::State::pending);
    engine->tick();  // tries the store's write conditions
    ASSERT_TRUE(waitFor([&] { return !engine->busyWorkers(); }));
    engine->tick();
    ASSERT_TRUE(waitFor([&] { return result(entry.fileId).has_value(); }));
    EXPECT_EQ(result(entry.fileId)->kind, DriveResult::Kind::uploaded);
    R2Client client(test::S3TestServer::get().presignCredentials());
    EXPECT_EQ(opened(client, entry), bytes);
    ::unsetenv("TARNU_CONTAINER");
}

TEST(UploadEngineServer, ABigFileUploadsWhileItIsWritten) {
    test::TemporaryFolder container;
    auto engine = engineFor(container.path());
    const std::uint64_t size = 300 * 1'048'576;
    const auto id = UUID::random();
    // The copy is still going: 40 MiB so far.
    const auto bytes = pattern(size, 2);
    auto entry = stage(Bytes(bytes.begin(), bytes.begin() + 40 * 1'048'576), id, DriveEntry::State::writing);
    // Changes this copy alone; the catalogue gets the full size when the entry is saved as pending
    // below.
    entry.size = size;
    StagingStream{40 * 1'048'576, false, false, 0}.write(id, DriveScope::main);
    engine->tick();  // the pass after the store's trial starts the stream
    ASSERT_TRUE(waitFor([&] { return engine->isStreaming(id); }));

    // The writer appends the rest slowly, a piece per step.
    const auto staged = *DriveScope::main.stagingFile(id);
    for (std::uint64_t written = 40 * 1'048'576; written < size;) {
        const std::uint64_t piece = std::min<std::uint64_t>(40 * 1'048'576, size - written);
        {
            // The inner block closes the file, and so flushes it, before the stream record is
            // raised. The record must not promise bytes that a reader can't find in the file yet.
            std::ofstream out(staged, std::ios::binary | std::ios::app);
            out.write(reinterpret_cast<const char*>(bytes.data() + written), static_cast<std::streamsize>(piece));
        }
        written += piece;
        StagingStream{written, false, false, 0}.write(id, DriveScope::main);
        engine->tick();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitFor([&] {
        auto sent = StagingStream::Sent::read(id, DriveScope::main);
        return sent && sent->bytes >= 256u * 1'048'576;
    }));
    // Read before the final stream record is written, which proves that at least 256 of the 300
    // MiB went out while the file still counted as unfinished.
    const auto sentWhileWritten = StagingStream::Sent::read(id, DriveScope::main)->bytes;

    StagingStream{size, false, true, 0}.write(id, DriveScope::main);
    ASSERT_TRUE(waitFor([&] { return !engine->isStreaming(id); }));
    entry.state = DriveEntry::State::pending;
    DriveCatalog{{entry}}.save(DriveScope::main);
    engine->tick();
    ASSERT_TRUE(waitFor([&] { return result(id).has_value(); }));
    EXPECT_EQ(result(id)->kind, DriveResult::Kind::uploaded);
    EXPECT_GE(sentWhileWritten, 256u * 1'048'576);
    R2Client client(test::S3TestServer::get().presignCredentials());
    const std::uint64_t chunks = size / 1'048'576;
    // The size is a whole number of chunks: 300 of them add 8,400 bytes, giving 314,581,200.
    EXPECT_EQ(client.headObject("v/" + id.lowercased()), size + chunks * 28);
    ::unsetenv("TARNU_CONTAINER");
}

// Run only as the child of the test below: uploads, slowly, until killed.
TEST(UploadEngineServer, ChildUploadsUntilKilled) {
    const char* folder = std::getenv(childContainer);
    if (!folder) GTEST_SKIP() << "runs as the child of KilledEngine";
    SharedDefaults(folder).setInteger("uploadSpeedLimit", 6 * 1'048'576);
    auto engine = engineFor(folder);
    engine->tick();
    waitFor([&] { return !engine->busyWorkers(); });
    engine->tick();
    // The condition is never true: this keeps the event loop running for the upload until the
    // parent kills the process.
    waitFor([] { return false; }, 600s);
}

TEST(UploadEngineServer, AKilledEngineResumesWithoutSendingStoredPartsAgain) {
    test::TemporaryFolder container;
    ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
    const auto bytes = pattern(48 * 1'048'576, 3);
    const auto id = UUID::random();
    auto entry = stage(bytes, id, DriveEntry::State::pending);
    const auto stateFile = *DriveScope::main.uploadStateFolder() / (id.lowercased() + ".json");
    // A state file that is missing or can't be decoded counts as no stored parts, so polling
    // simply goes on.
    auto storedParts = [&] {
        std::error_code error;
        auto data = readFile(stateFile, error);
        auto state = data ? EncryptedUploader::State::decode(*data) : std::nullopt;
        return state ? state->completed : std::map<int, std::string>{};
    };

    ::setenv(childContainer, container.path().c_str(), 1);
    const pid_t child = ::fork();
    // Starts this same program again for one test. If execv() fails, _exit() keeps the child from
    // running on through the parent's test.
    if (child == 0) {
        char filter[] = "--gtest_filter=UploadEngineServer.ChildUploadsUntilKilled";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::unsetenv(childContainer);
    // Has to come before the kill: a failed fork() returns -1, and kill(-1, SIGKILL) would hit
    // every process this user may signal.
    ASSERT_GT(child, 0);
    // Kept in a variable and asserted after the kill, so that a timeout doesn't leave the child
    // running.
    const bool midway = waitFor([&] { return !storedParts().empty(); }, 120s);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(midway);
    // Read after waitpid(), when the child can't add parts any more.
    const auto before = storedParts();
    ASSERT_LT(before.size(), 6u) << "the upload finished before the kill";
    EXPECT_FALSE(result(id));

    // Declared before the engine, whose store factory refers to it, so it outlives the engine.
    std::shared_ptr<test::RecordingObjectStore> recording;
    auto engine = engineFor(container.path(), [&](const R2Credentials& credentials) {
        recording = std::make_shared<test::RecordingObjectStore>(std::make_shared<R2Client>(credentials));
        return recording;
    });
    engine->tick();
    ASSERT_TRUE(waitFor([&] { return result(id).has_value(); }));
    EXPECT_EQ(result(id)->kind, DriveResult::Kind::uploaded);
    for (const auto& part : recording->parts()) EXPECT_FALSE(before.count(part.number)) << part.number;
    EXPECT_TRUE(recording->creations().empty()) << "the stored multipart upload is continued";
    R2Client client(test::S3TestServer::get().presignCredentials());
    // The parts come from two processes, so this also shows that both encrypted the file in the
    // same way.
    EXPECT_EQ(opened(client, entry), bytes);
    ::unsetenv("TARNU_CONTAINER");
}

}  // namespace
}  // namespace tarnu
