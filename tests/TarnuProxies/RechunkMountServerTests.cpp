// Re-chunking as a user meets it: the main drive mounted at ~/Tarnu with the
// real tarnu-fs, the upload engine running its passes with re-chunking asked
// for (TARNU_RECHUNK=1, rechunkIdleSeconds 1) against the S3 test server.
// Files copied into the volume already get 1 MiB chunks, so the files here
// come as another client leaves them: sealed in 4 MiB chunks in the store
// and listed as uploaded in the drive's catalogue before the mount. A few
// MiB each (the steps are the same as for a big file), but for the killed
// process's file, which needs three segments of old chunks.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <fstream>

#include "Tarnu/Proxies/Rechunker.h"
#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/RechunkLedgerFile.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "TarnuCore/Catalog/SyncManifest.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "support/SavedCatalog.h"
#include "support/TestApplication.h"

extern char** environ;

#ifdef TARNU_FS_PROGRAM
#include "tests/TarnuUploads/RealMainDrive.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1'048'576;

Bytes pattern(std::uint64_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4093 + seed);
    return bytes;
}

std::optional<Bytes> readThrough(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::optional<DriveEntry> catalogEntry(const UUID& fileId) {
    auto catalog = tarnu::test::savedCatalog(DriveScope::main);
    if (!catalog) return std::nullopt;
    for (const auto& entry : catalog->entries)
        if (entry.fileId == fileId) return entry;
    return std::nullopt;
}

std::optional<SyncItem> syncedItem(const UUID& fileId) {
    std::error_code error;
    auto data = readFile(*DriveScope::main.syncBaseURL(), error);
    if (!data) return std::nullopt;
    try {
        auto manifest = SyncManifest::decode(*data);
        auto found = manifest.items.find(fileId);
        if (found == manifest.items.end()) return std::nullopt;
        return found->second;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// `length` bytes at `offset` of a file, read through its own descriptor.
std::optional<Bytes> readAt(const fs::path& path, std::uint64_t offset, std::size_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes bytes(length);
    const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    ::close(fd);
    if (got != static_cast<ssize_t>(length)) return std::nullopt;
    return bytes;
}

// Set for the computer the killed-process flow starts and kills: the file it
// makes once its job has a segment recorded.
constexpr const char* childVariable = "TARNU_RECHUNK_MOUNT_CHILD";

// The lines of `log` that hold `word`, for a failure's message.
std::string linesWith(const fs::path& log, std::string_view word) {
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.find(word) != std::string::npos) text += line + "\n";
    return text;
}

class RechunkMount : public test::RealMainDrive {
  protected:
    // Seals `plain` in 4 MiB chunks under the main drive's key, stores it
    // where the drive keeps a file's first content, and lists it as uploaded.
    // With `altered`, one byte of that chunk's stored form is changed.
    DriveEntry storeInFourMiBChunks(const std::string& name, const Bytes& plain,
                                    std::optional<std::uint64_t> altered = std::nullopt) {
        const auto master = SharedKeychain(container).read(personalKeyAccount).data;
        EXPECT_TRUE(master);
        const Vault vault{SymmetricKey(*master)};
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, std::chrono::system_clock::now());
        entry.state = DriveEntry::State::uploaded;
        entry.size = plain.size();
        entry.chunkSize = 4 * MiB;
        const ChunkCipher cipher = vault.cipher(entry.fileId, entry.size, entry.chunkSize);
        Bytes stored;
        for (std::uint64_t k = 0; k < cipher.layout().chunkCount(); ++k) {
            auto chunk = cipher.seal(ByteView(plain).subspan(k * 4 * MiB, cipher.layout().plaintextLength(k)), k);
            if (k == altered) chunk[chunk.size() / 2] ^= 0x20;
            stored.insert(stored.end(), chunk.begin(), chunk.end());
        }
        store().putObject("v/" + entry.fileId.lowercased(), stored);
        return entry;
    }

    // Runs the engine's passes (each once the last one's workers are done)
    // and the main thread's queued work until `done` holds.
    bool runPassesUntil(UploadEngine& engine, const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // Another computer of the same person: the drive's catalogue as the
    // bucket holds it, and ranged reads of the drive's files from there.
    DriveClient otherComputer() {
        const auto master = SharedKeychain(container).read(personalKeyAccount).data;
        EXPECT_TRUE(master);
        return DriveClient(std::make_shared<R2Client>(credentials), Vault{SymmetricKey(*master)},
                           SyncDevice{"other", "Other computer", std::nullopt}, std::nullopt,
                           std::string(DriveClient::mainManifestKey));
    }
    static std::optional<Bytes> readWith(const DriveClient& client, const SyncItem& item) {
        Bytes out;
        try {
            client.read(item, 0, std::nullopt, 4, 3,
                        [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the other computer's read of " << item.name << " failed: " << error.what();
            return std::nullopt;
        }
        return out;
    }
    // The file as a computer that has not seen the new copy lists it: its
    // first content, in 4 MiB chunks.
    static SyncItem oldListing(const DriveEntry& entry) {
        SyncItem item;
        item.id = entry.fileId;
        item.name = entry.name;
        item.contentId = entry.fileId;
        item.size = entry.size;
        item.chunkSize = entry.chunkSize;
        return item;
    }

    // The drive's own bucket, reached directly.
    R2Client& store() {
        if (!store_) store_.emplace(credentials);
        return *store_;
    }
    std::optional<R2Client> store_;
};

TEST_F(RechunkMount, AStoredFileIsRewrittenInOneMiBChunksAndAnEditMidJobWins) {
    // Two old chunks each; the smaller file is rewritten to the end, the
    // bigger one is held open at the hand-over and edited there.
    const Bytes small = pattern(5 * MiB + 3, 1);
    const Bytes big = pattern(6 * MiB + 5, 2);
    const DriveEntry kept = storeInFourMiBChunks("kept.mov", small);
    const DriveEntry edited = storeInFourMiBChunks("edited.mov", big);
    DriveScope::main.makeFolders();
    DriveCatalog{{kept, edited}}.save(DriveScope::main);
    SharedDefaults(container).setInteger("rechunkIdleSeconds", 1);
    test::ScopedEnvironment asked("TARNU_RECHUNK", "1");

    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    ASSERT_EQ(readThrough(mountPoint / "kept.mov"), small);
    ASSERT_EQ(readThrough(mountPoint / "edited.mov"), big);
    // Open, the file keeps its content however far its job gets.
    const int held = ::open((mountPoint / "edited.mov").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    const auto& ledger = engine.rechunker()->ledger();

    // Whichever file comes first, the edit goes in once its job has handed
    // the new copy to the drive.
    std::optional<UUID> editedNewContent;
    // While the smaller file's job runs, another computer reading the drive
    // reads the old copy intact; the bucket's catalogue may not list the file
    // yet (its sync can come after the job starts), and where it does, it
    // names the old content.
    const DriveClient other = otherComputer();
    bool otherReadDuringJob = false;
    Bytes edit = big;
    const std::string word = "edited at the hand-over";
    std::copy(word.begin(), word.end(), edit.begin());
    ASSERT_TRUE(runPassesUntil(
        engine,
        [&] {
            if (!otherReadDuringJob && ledger.job && ledger.job->fileId == kept.fileId &&
                ledger.job->phase < RechunkJob::Phase::handedOver) {
                // The worker waits on this thread for its next step, so the
                // new copy cannot be handed over meanwhile.
                otherReadDuringJob = true;
                const auto listed = other.snapshot().manifest.items;
                if (auto found = listed.find(kept.fileId); found != listed.end()) {
                    EXPECT_EQ(found->second.contentId, kept.fileId) << "listed before the swap";
                }
                EXPECT_EQ(readWith(other, oldListing(kept)), small);
            }
            if (!editedNewContent && ledger.job && ledger.job->fileId == edited.fileId &&
                ledger.job->phase == RechunkJob::Phase::handedOver) {
                editedNewContent = ledger.job->newContentId;
                const int writer = ::open((mountPoint / "edited.mov").c_str(), O_WRONLY);
                EXPECT_EQ(::pwrite(writer, word.data(), word.size(), 0), static_cast<ssize_t>(word.size()));
                EXPECT_EQ(::close(writer), 0);
                ::close(held);
            }
            // A counted failure is a fault here: stop and show it.
            return !ledger.failures.empty() || (editedNewContent && ledger.done.contains(kept.fileId) && !ledger.job);
        },
        300s))
        << "job " << (ledger.job ? ledger.job->path + " " + std::string(rawValue(ledger.job->phase)) : "none") << "\n"
        << linesWith(*sharedDriveFolder() / "uploader.log", "")
        << linesWith(folder.path() / "tarnu-volume" / "ranges.log", "");
    ASSERT_TRUE(ledger.failures.empty()) << linesWith(*sharedDriveFolder() / "uploader.log", "rechunk: ")
                                         << linesWith(folder.path() / "tarnu-volume" / "ranges.log", ".mov");
    if (!editedNewContent) ::close(held);

    // The rewritten file: listed in 1 MiB chunks of its new content, the same
    // bytes through the mount, and the old content kept in the synced
    // catalogue for other computers that still list it.
    const auto& done = ledger.done.at(kept.fileId);
    EXPECT_EQ(done.oldContentId, kept.fileId);
    const auto listed = catalogEntry(kept.fileId);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->chunkSize, static_cast<std::int64_t>(MiB));
    EXPECT_EQ(listed->contentIdentifier(), done.newContentId);
    EXPECT_EQ(store().headObject("v/" + done.newContentId.lowercased()),
              ChunkLayout(small.size(), MiB).ciphertextSize());
    EXPECT_EQ(readThrough(mountPoint / "kept.mov"), small);
    const auto synced = syncedItem(kept.fileId);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->contentId, done.newContentId);
    EXPECT_TRUE(std::any_of(synced->rechunked.begin(), synced->rechunked.end(), [&](const SyncRechunk& old) {
        return old.contentId == kept.fileId && old.keep;
    })) << "the old content is not kept in the synced catalogue";
    // The other computer: one that reads the bucket's catalogue now gets the
    // new copy; one still listing the old copy reads that, intact.
    EXPECT_TRUE(otherReadDuringJob);
    const auto listedNow = other.snapshot().manifest.items;
    ASSERT_TRUE(listedNow.count(kept.fileId));
    const SyncItem& item = listedNow.at(kept.fileId);
    EXPECT_EQ(item.contentId, done.newContentId);
    EXPECT_EQ(item.chunkSize, static_cast<std::int64_t>(MiB));
    EXPECT_EQ(readWith(other, item), small);
    EXPECT_EQ(readWith(other, oldListing(kept)), small);

    // The edited file: the job gave up without counting it, the new copy was
    // never swapped in, and the edit is what the mount reads.
    EXPECT_FALSE(ledger.done.contains(edited.fileId));
    EXPECT_FALSE(ledger.failures.contains(edited.fileId));
    const auto now = catalogEntry(edited.fileId);
    ASSERT_TRUE(now);
    EXPECT_NE(now->contentIdentifier(), *editedNewContent);
    EXPECT_GT(now->version, edited.version);
    EXPECT_EQ(readThrough(mountPoint / "edited.mov"), edit);

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

// The computer that is killed: the upload engine over the flow's container
// (inherited), re-chunking asked for, run until its job has recorded a
// segment of the download. Then this thread takes no more work, so the
// worker waits for it with its next segment unrecorded, and the flow kills
// the process where it stands.
TEST(RechunkMountChild, RunsTheEngineUntilItsJobHasASegment) {
    const char* ready = std::getenv(childVariable);
    if (!ready) GTEST_SKIP() << "runs as the killed computer of the re-chunk mount flow";
    UploadEngine::Environment environment;
    environment.container = std::getenv("TARNU_CONTAINER");
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    const auto& ledger = engine.rechunker()->ledger();
    while (!(ledger.job && ledger.job->phase == RechunkJob::Phase::downloading && !ledger.job->digests.empty())) {
        if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    std::ofstream(ready) << "ready";
    for (;;) ::pause();
}

TEST_F(RechunkMount, AKilledJobResumesWhereItsLedgerStoodReadsPauseItAndAnAlteredChunkCounts) {
    // The smaller file's second chunk was altered in the store, so it comes
    // first and fails; the bigger one has three segments of old chunks.
    const Bytes damaged = pattern(5 * MiB + 3, 3);
    const Bytes big = pattern(40 * MiB + 5, 4);
    const DriveEntry altered = storeInFourMiBChunks("altered.mov", damaged, 1);
    const DriveEntry whole = storeInFourMiBChunks("big.mov", big);
    DriveScope::main.makeFolders();
    DriveCatalog{{altered, whole}}.save(DriveScope::main);
    SharedDefaults(container).setInteger("rechunkIdleSeconds", 1);
    test::ScopedEnvironment asked("TARNU_RECHUNK", "1");
    ASSERT_TRUE(connect()) << mounter->state().lastOutput();
    const auto log = *sharedDriveFolder() / "uploader.log";

    // Another process of this computer runs the pass and is killed mid-download.
    const auto ready = folder.path() / "child-ready";
    const auto childErr = folder.path() / "child-err";
    std::vector<std::string> variables{std::string(childVariable) + "=" + ready.string()};
    for (char** each = environ; *each; ++each) variables.emplace_back(*each);
    std::vector<char*> envp;
    for (auto& each : variables) envp.push_back(each.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe", filter = "--gtest_filter=RechunkMountChild.*";
    char* argv[] = {program.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, childErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    bool exited = false;
    ASSERT_TRUE(test::runUntil(
        [&] {
            exited = ::waitpid(child, nullptr, WNOHANG) == child;
            return exited || fs::exists(ready);
        },
        300s))
        << linesWith(log, "rechunk: ");
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_FALSE(exited) << "the re-chunking process ended by itself\n"
                         << linesWith(childErr, "") << linesWith(log, "");

    // What the killed process left: the altered file counted once, its
    // catalogue entry as it was; the job downloading with what it recorded.
    const RechunkLedger left = loadRechunkLedger();
    ASSERT_TRUE(left.failures.contains(altered.fileId)) << linesWith(log, "rechunk: ");
    EXPECT_EQ(left.failures.at(altered.fileId).attempts, 1);
    EXPECT_EQ(left.failures.at(altered.fileId).reason, "chunk 1 of the old copy didn't authenticate");
    ASSERT_TRUE(left.job);
    ASSERT_EQ(left.job->fileId, whole.fileId);
    ASSERT_EQ(left.job->phase, RechunkJob::Phase::downloading);
    const std::size_t recorded = left.job->digests.size();
    ASSERT_TRUE(recorded == 1 || recorded == 2) << recorded;

    // This computer's next run resumes at the first segment without a digest;
    // a read of the file through the mount pauses it, and it goes on once
    // the drive is idle again.
    UploadEngine::Environment environment;
    environment.container = container;
    environment.clocks = false;
    UploadEngine engine(std::move(environment));
    // The engine owns its pass and shows it read-only; the flow polls the
    // pass's watcher itself, as its 0.5 s timer would.
    auto& rechunker = const_cast<Rechunker&>(*engine.rechunker());
    const auto& ledger = rechunker.ledger();
    bool paused = false;
    std::optional<std::size_t> digestsAtUpload;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!(ledger.done.contains(whole.fileId) && !ledger.job) && ledger.failures.size() == 1) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << linesWith(log, "rechunk: ");
        if (!engine.busyWorkers() && engine.runningCount() == 0) engine.tick();
        // Nothing has reached this thread since the pass that started the
        // work, so the worker is still downloading: its next digest waits
        // for this thread.
        if (!paused && rechunker.working()) {
            paused = true;
            ASSERT_EQ(ledger.job->phase, RechunkJob::Phase::downloading);
            EXPECT_EQ(readAt(mountPoint / "big.mov", 20 * MiB, 4096),
                      Bytes(big.begin() + 20 * MiB, big.begin() + 20 * MiB + 4096));
            rechunker.watch();
        }
        if (ledger.job && ledger.job->phase == RechunkJob::Phase::uploading && !digestsAtUpload)
            digestsAtUpload = ledger.job->digests.size();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_EQ(ledger.failures.size(), 1u) << linesWith(log, "rechunk: ");
    const std::string lines = linesWith(log, "rechunk: ");
    const auto has = [&](const std::string& text) { return lines.find(text) != std::string::npos; };
    EXPECT_TRUE(has(fmt::format("rechunk: resuming big.mov (downloading, {} of 40 MB downloaded)", 16 * recorded)))
        << lines;
    EXPECT_TRUE(has("rechunk: big.mov: pausing: drive used 0 s ago")) << lines;
    EXPECT_TRUE(has("rechunk: big.mov: paused (downloading, ")) << lines;
    // No segment was downloaded twice: one digest for each of the three.
    EXPECT_EQ(digestsAtUpload, 3u) << lines;

    const auto listed = catalogEntry(whole.fileId);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->chunkSize, static_cast<std::int64_t>(MiB));
    EXPECT_EQ(listed->contentIdentifier(), ledger.done.at(whole.fileId).newContentId);
    EXPECT_EQ(readThrough(mountPoint / "big.mov"), big);

    // The altered file is as it was: its stored copy and its chunk size.
    const auto kept = catalogEntry(altered.fileId);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->contentIdentifier(), altered.fileId);
    EXPECT_EQ(kept->chunkSize, static_cast<std::int64_t>(4 * MiB));
    EXPECT_FALSE(ledger.done.contains(altered.fileId));
    EXPECT_EQ(ledger.failures.at(altered.fileId).attempts, 1);

    ASSERT_TRUE(eject()) << mounter->state().lastOutput();
}

[[maybe_unused]] ::testing::Environment* const application =
    test::addTestApplication<QCoreApplication>("TarnuProxiesServerTests");

}  // namespace
}  // namespace tarnu
#endif
