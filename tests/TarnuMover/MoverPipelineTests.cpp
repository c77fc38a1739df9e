/*
 * Runs a Mover through its queue, copy, check and trash steps, with a plain folder as the mounted
 * drive, a catalogue file written by the test and a store kept in memory. No upload engine is
 * passed: a test moves a file past its copy by writing a catalogue entry that says it is uploaded.
 * The usual order is to queue the file, turn the event loop until its copy shows up in the mount
 * folder, put an object in the store, write the catalogue, and wait for the final step. Polls run
 * in real milliseconds, while the timeout for an unlisted copy follows the fixture's clock, which
 * tests advance by hand.
 */
#include <sys/stat.h>

#include <QThreadPool>
#include <QUrl>
#include <fstream>

#include "Tarnu/Store/DriveCatalog.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/ObjectStore/ObjectStore.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCrypto/Vault.h"
#include "support/FaultStub.h"
#include "support/IdleMounter.h"
#include "support/InMemoryObjectStore.h"
#include "tests/TarnuMover/MoverTest.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Step = Mover::Step;

// Takes the size and modification time from the file as it is now, so a test that needs an
// outdated candidate must call this before it changes the file. Nanoseconds are cut to whole
// microseconds, so 1,999 ns counts as 1 µs. A failed stat is reported as a test failure but still
// returns a candidate of size 0.
Mover::Candidate candidateOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    const auto since =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::microseconds(info.st_mtim.tv_nsec / 1000);
    return {path, static_cast<std::uint64_t>(info.st_size), Date(std::chrono::duration_cast<Date::duration>(since))};
}

// The in-memory store whose objects are read back over HTTP, as the check
// reads a drive's: each read link is the stub's, answering the object's
// whole bytes as the one range a single-chunk file asks for.
class ServedStore final : public InMemoryObjectStore {
  public:
    // The answer is scripted from the bytes held when the link is asked for, so an object replaced
    // later needs a new link. A 38-byte object is served as 206 with "bytes 0-37/38". For a key
    // with no object nothing is scripted, yet a link is still returned.
    std::string downloadURL(const std::string& key, std::int64_t expires) override {
        if (!serving) return InMemoryObjectStore::downloadURL(key, expires);
        // Hashing turns the key into a plain decimal path segment, whatever characters the key
        // holds.
        const std::string path = "/objects/" + std::to_string(std::hash<std::string>{}(key));
        if (auto bytes = contents(key)) {
            const std::string body(bytes->begin(), bytes->end());
            stub.script(path, FaultStub::Answer{206,
                                                {{"Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" +
                                                                       std::to_string(body.size())}},
                                                body});
        }
        return stub.url(path);
    }

    FaultStub stub;
    // False: links no client can follow, as a store out of reach gives.
    bool serving = true;
};

TEST(MoverSteps, LabelsAndProgress) {
    // Progress is cut down, not rounded: 0.379 shows as 37%. A failed step has no wording of its
    // own, and its label is the message it was given.
    const std::pair<Step, const char*> labels[] = {
        {Step::copying(0.379), "Copying 37%"},
        {Step::uploading(1.0), "Uploading 100%"},
        {Step::failed("Sizes don't match"), "Sizes don't match"},
        {Step::queued(), "Waiting"},
        {Step::waitingForRoom(), "Waiting for uploads"},
        {Step::waitingForWiFi(), "Waiting for Wi-Fi"},
        {Step::checking(), "Checking"},
        {Step::moved(), "On Tarnu"},
        {Step::trashed(), "Moved"},
    };
    for (const auto& [step, label] : labels) EXPECT_EQ(step.label(), label);
}

class MoverQueue : public MoverTest {};

TEST_F(MoverQueue, MoveQueuesEachFileOnceAndCountsWhatIsDone) {
    Mover mover(nullptr, nullptr, environment());
    EXPECT_EQ(mover.progressTitle(), "Moving files · 0 of 0");
    const Mover::Candidate a{home / "a.mov", 10, {}}, b{home / "b.mov", 20, {}}, c{home / "c.mov", 30, {}};
    mover.setCandidates({a, b, c});
    mover.move({a, b, c});
    // A file already in the queue is ignored on the second call, so the count below stays at 3 and
    // not 4.
    mover.move({a});
    ASSERT_EQ(mover.items().size(), 3u);
    EXPECT_TRUE(mover.candidates().empty());
    EXPECT_TRUE(mover.isMoving());
    // The title counts the file being worked on, so it reads 1 of 3 before any file has finished.
    EXPECT_EQ(mover.progressTitle(), "Moving files · 1 of 3");
    EXPECT_TRUE(mover.hasWorker());

    // Without a mounter every file fails, and a failed file is not queued again.
    ASSERT_TRUE(runUntil([&] { return !mover.hasWorker(); }));
    for (const auto& item : mover.items()) EXPECT_EQ(item.step, Step::failed("Drive isn't connected"));
    EXPECT_FALSE(mover.isMoving());
    // Failed files count as done here, though they add nothing to movedBytes().
    EXPECT_EQ(mover.progressTitle(), "Moving files · 3 of 3");
    mover.move({a});
    EXPECT_EQ(mover.items().size(), 3u);
    EXPECT_EQ(mover.movedBytes(), 0u);
}

// The setting is in MiB: 512 gives 512 × 1,048,576 = 536,870,912 bytes. Zero, a negative number,
// or a value whose byte count overflows 64 bits (2^62 MiB would be 2^82 bytes) falls back to the
// default of 10 GiB. The same mover sees each new value, so the limit is read on every call and
// not kept from construction.
TEST_F(MoverQueue, StagingLimitReadsTheSharedSetting) {
    Mover mover(nullptr, nullptr, environment());
    EXPECT_EQ(mover.stagingLimitBytes(), 10'737'418'240u);
    SharedDefaults defaults(container);
    for (const auto& [value, limit] : {std::pair<std::int64_t, std::uint64_t>{512, 536'870'912},
                                       {0, 10'737'418'240},
                                       {-5, 10'737'418'240},
                                       {std::int64_t(1) << 62, 10'737'418'240}}) {
        defaults.setInteger("stagingLimitMB", value);
        EXPECT_EQ(mover.stagingLimitBytes(), limit) << value;
    }
}

// The drive mounted at a plain folder, its catalogue written by the test.
class MoverPipeline : public MoverTest {
  protected:
    // The container variable is set before the drive's folder is looked up. The folder has to be
    // created here because writeCatalog() opens its file with an ofstream, which makes no missing
    // directories.
    void SetUp() override {
        MoverTest::SetUp();
        containerVariable.emplace("TARNU_CONTAINER", container.string());
        fs::create_directories(mount);
        fs::create_directories(*DriveScope::main.folder());
        mounter.state().setMountedAt(mount);
    }
    // Short polls let a few milliseconds of event loop stand for many rounds of waiting. Timeouts
    // are not shortened: those go by the fixture's clock.
    Mover::Environment fast() {
        auto environment = MoverTest::environment();
        environment.uploadPoll = 5ms;
        environment.roomPoll = 5ms;
        environment.copyPoll = 5ms;
        return environment;
    }
    // Replaces the whole catalogue, so entries from an earlier call are gone unless they are
    // passed again. An empty list means nothing is left to upload.
    void writeCatalog(const std::vector<DriveEntry>& entries) {
        DriveCatalog catalog;
        catalog.entries = entries;
        std::ofstream(*DriveScope::main.catalogURL()) << catalog.encode();
    }
    // A file copied to the drive but not yet uploaded, whose size counts against the staging
    // limit.
    static DriveEntry pendingFile(const std::string& name, std::uint64_t size) {
        auto entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, Date{});
        entry.size = size;
        entry.state = DriveEntry::State::pending;
        return entry;
    }
    // Returns a reference into the mover's own items, so read it at once and call again after the
    // event loop has run. A path the mover doesn't hold reads as queued, which means a wait for
    // any other step times out instead of passing by mistake.
    const Step& stepOf(const Mover& mover, const fs::path& path) {
        for (const auto& item : mover.items())
            if (item.candidate.url == path) return item.step;
        static const Step none = Step::queued();
        return none;
    }

    // `plaintext` as the store holds it for `entry`, sealed under the key the
    // tests store (32 bytes of 7) in one chunk.
    static Bytes sealedObject(const DriveEntry& entry, std::string_view plaintext) {
        // Must match the key a test writes to the keychain under personalKeyAccount, or the check
        // can't open the object. The entry's content identifier and chunk size also go into the
        // cipher, so set them before sealing. Ten bytes of plaintext come out as 38.
        const Vault vault{SymmetricKey(ByteView(Bytes(SymmetricKey::size, 7)))};
        return vault.cipher(entry.contentIdentifier(), plaintext.size(), entry.chunkSize)
            .seal(ByteView(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), 0);
    }

    std::optional<ScopedEnvironment> containerVariable;
    const fs::path mount = folder.path() / "mnt";
    IdleMounter mounter{folder.path() / "source"};
};

// A missing file reads as an empty string, so tests can poll this for expected bytes before the
// copy exists.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs queued work for a while of real time (the polls are milliseconds apart).
void settle() {
    // The predicate stays false until the deadline, which keeps the event loop turning for the
    // full 200 ms, about forty of the 5 ms polls. Tests use it to show that a step does not
    // change.
    const auto until = std::chrono::steady_clock::now() + 200ms;
    runUntil([&] { return std::chrono::steady_clock::now() > until; });
}

TEST_F(MoverPipeline, AFullStagingAreaWaitsForUploads) {
    const auto file = home / "clip.mov";
    std::ofstream(file) << "mine";
    SharedDefaults(container).setInteger("stagingLimitMB", 1);
    // One pending file of 1,048,576 bytes fills the 1 MiB limit exactly, so even the four bytes of
    // clip.mov have to wait.
    writeCatalog({pendingFile("other.bin", 1'048'576)});
    Mover mover(&mounter, nullptr, fast());
    mover.move({candidateOf(file)});
    ASSERT_TRUE(runUntil([&] { return stepOf(mover, file) == Step::waitingForRoom(); }));
    EXPECT_EQ(stepOf(mover, file).label(), "Waiting for uploads");
    EXPECT_TRUE(mover.isMoving());
    settle();
    EXPECT_EQ(stepOf(mover, file), Step::waitingForRoom());
    EXPECT_FALSE(fs::exists(mount / "clip.mov"));
    // Uploads done: the file goes on.
    writeCatalog({});
    EXPECT_TRUE(runUntil([&] { return contents(mount / "clip.mov") == "mine"; }));
}

TEST_F(MoverPipeline, CopiesKeepTheHomeLayoutNeverOverwriteAndFailWhenNeverListed) {
    // Takes the name that clip.mov would get at the top of the drive, so the copy has to become
    // "clip 2.mov".
    std::ofstream(mount / "clip.mov") << "someone else's";
    const auto clip = home / "clip.mov";
    std::ofstream(clip) << "mine";
    const auto trip = home / "Movies" / "Trip" / "day.mov";
    fs::create_directories(trip.parent_path());
    std::ofstream(trip) << "day";
    Mover mover(&mounter, nullptr, fast());
    mover.move({candidateOf(clip), candidateOf(trip)});

    ASSERT_TRUE(runUntil([&] { return contents(mount / "clip 2.mov") == "mine"; }));
    EXPECT_EQ(contents(mount / "clip.mov"), "someone else's");
    // Lets the first poll that misses the copy happen before the clock moves. The 30 s count from
    // that poll, so advancing too early would start them late and the 31 s below might not be
    // enough.
    settle();
    // The bytes are all there, but the step stays at copying until the catalogue lists the file.
    EXPECT_EQ(stepOf(mover, clip).kind, Step::Kind::copying);
    // The catalogue never lists the copy: the file fails once 30 s passed
    // since the first poll that missed it, and the next file goes.
    clock->advance(29s);
    settle();
    EXPECT_EQ(stepOf(mover, clip).kind, Step::Kind::copying);
    clock->advance(2s);
    ASSERT_TRUE(runUntil([&] { return stepOf(mover, clip).kind == Step::Kind::failed; }));
    EXPECT_EQ(stepOf(mover, clip).message, "Not on the drive after copying");
    EXPECT_TRUE(runUntil([&] { return contents(mount / "Movies" / "Trip" / "day.mov") == "day"; }));
    // The original is never touched by the pipeline.
    EXPECT_EQ(contents(clip), "mine");
}

TEST_F(MoverPipeline, AFileChangedSinceTheScanIsNotCopied) {
    const auto file = home / "clip.mov";
    std::ofstream(file) << "mine";
    auto candidate = candidateOf(file);
    // The file grows from 4 bytes to 13, so it differs from the candidate in size even if the
    // modification time were the same.
    std::ofstream(file, std::ios::app) << " and more";
    Mover mover(&mounter, nullptr, fast());
    mover.move({candidate});
    ASSERT_TRUE(runUntil([&] { return stepOf(mover, file).kind == Step::Kind::failed; }));
    EXPECT_EQ(stepOf(mover, file).message, "Changed since the scan");
    EXPECT_TRUE(fs::is_empty(mount));
}

TEST_F(MoverPipeline, AFailedCopyRemovesOnlyWhatItMade) {
    // A volume too small for either file: each write fails part way.
    ScopedTmpfs small(mount, "size=64k");
    if (!small.mounted) GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::create_directories(mount / "Movies");
    std::ofstream(mount / "Movies" / "keep.txt") << "keep";
    std::ofstream(mount / "clip.mov") << "someone else's";
    const std::string megabyte(1'048'576, 'x');
    const auto trip = home / "Movies" / "Trip" / "day.mov";
    fs::create_directories(trip.parent_path());
    std::ofstream(trip) << megabyte;
    const auto clip = home / "clip.mov";
    std::ofstream(clip) << megabyte;
    Mover mover(&mounter, nullptr, fast());
    mover.move({candidateOf(trip), candidateOf(clip)});

    ASSERT_TRUE(runUntil([&] { return !mover.hasWorker(); }));
    for (const auto& path : {trip, clip}) {
        EXPECT_EQ(stepOf(mover, path).kind, Step::Kind::failed) << path;
        EXPECT_TRUE(stepOf(mover, path).message.starts_with("Copy failed: ")) << stepOf(mover, path).message;
    }
    // The copy made Trip, so it goes again; Movies was there before with keep.txt in it and stays.
    // In the same way "clip 2.mov" is removed, while the clip.mov that caused that name is left
    // alone.
    EXPECT_FALSE(fs::exists(mount / "Movies" / "Trip"));
    EXPECT_FALSE(fs::exists(mount / "clip 2.mov"));
    EXPECT_EQ(contents(mount / "Movies" / "keep.txt"), "keep");
    EXPECT_EQ(contents(mount / "clip.mov"), "someone else's");
    EXPECT_EQ(contents(clip), megabyte);
}

TEST_F(MoverPipeline, AMoverGoingAwayStopsItsCopyAndRemovesIt) {
    // Sparse, so it costs no disk to make, and far too big to copy before
    // the mover is gone.
    const auto file = home / "big.mov";
    if (!makeFile(file, std::uint64_t(1) << 30, 0)) GTEST_SKIP() << "can't make a sparse file";
    auto mover = std::make_unique<Mover>(&mounter, nullptr, fast());
    mover->move({candidateOf(file)});
    // Waits for a fraction above zero, which shows that bytes are being written. Dropping the
    // mover earlier could pass without a partial file to remove.
    ASSERT_TRUE(runUntil([&] {
        const auto& step = stepOf(*mover, file);
        return step.kind == Step::Kind::copying && step.fraction > 0;
    }));
    mover.reset();
    // The copy runs on a pool thread that can outlast the mover, so the partial file may still be
    // there until the pool is idle.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_FALSE(fs::exists(mount / "big.mov"));
}

TEST_F(MoverPipeline, TheCheckRefusesWhatItCannotVouchFor) {
    // One case of the check: what the vault key, the store and the stored object look like, and
    // the message expected. Names must differ between rows, because home and the mount folder keep
    // the files of earlier rows and a repeated name would be copied as "name 2".
    struct Row {
        const char* name;
        bool store;
        std::size_t keyBytes;
        std::int64_t chunkSize;
        // Bytes of the stored object; none: no object.
        std::optional<std::size_t> stored;
        const char* failure;
        // Sealed under the vault's key in place of `stored`'s filler bytes.
        const char* sealed = nullptr;
        bool served = true;
    };
    const Row rows[] = {
        {"nostore.mov", false, 32, 4 << 20, 38, "Can't check: vault locked"},
        {"nokey.mov", true, 0, 4 << 20, 38, "Can't check: vault locked"},
        {"shortkey.mov", true, 16, 4 << 20, 38, "Can't check: the vault key has the wrong length"},
        {"nochunks.mov", true, 32, 0, 38, "Can't check: the stored copy has no valid chunk size"},
        {"missing.mov", true, 32, 4 << 20, std::nullopt, "Cloud copy is the wrong size"},
        // Ten bytes in 4 MiB chunks are stored as 38: one byte short is wrong,
        // the right size goes on to the read: out of reach, bytes that do
        // not open, or a sound copy of other bytes of the same size (the
        // mount's samples match, being this computer's copy; only the
        // digest of the whole read tells).
        {"short.mov", true, 32, 4 << 20, 37, "Cloud copy is the wrong size"},
        {"right.mov", true, 32, 4 << 20, 38, "Couldn't reach R2 to check", nullptr, false},
        {"garbled.mov", true, 32, 4 << 20, 38, "Read-back didn't match"},
        {"other.mov", true, 32, 4 << 20, 38, "Read-back didn't match", "ten bytes?"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SharedKeychain keychain(container);
        // All rows share one container, so the key of the previous row must go first; otherwise
        // the row without a key would find it.
        keychain.remove(keychain.query(personalKeyAccount));
        if (row.keyBytes > 0) {
            ASSERT_EQ(keychain.write(Bytes(row.keyBytes, 7), personalKeyAccount), 0);
        }
        auto store = std::make_shared<ServedStore>();
        store->serving = row.served;
        auto environment = fast();
        // Captures by reference, which works because the store and the row outlive the mover
        // declared below them.
        environment.makeStore = [&]() -> std::shared_ptr<ObjectStore> {
            if (row.store) return store;
            return nullptr;
        };
        const auto file = home / row.name;
        std::ofstream(file) << "ten bytes!";
        Mover mover(&mounter, nullptr, environment);
        mover.move({candidateOf(file)});
        ASSERT_TRUE(runUntil([&] { return contents(mount / row.name) == "ten bytes!"; }));
        auto entry = DriveEntry::newFile(UUID::random(), row.name, std::nullopt, Date{});
        entry.size = 10;
        // Set before sealedObject() is called, as the cipher is built from the entry's chunk size.
        entry.chunkSize = row.chunkSize;
        entry.state = DriveEntry::State::uploaded;
        if (row.sealed)
            store->putObject(entry.objectKey(std::nullopt), sealedObject(entry, row.sealed));
        else if (row.stored)
            store->putObject(entry.objectKey(std::nullopt), Bytes(*row.stored, 1));
        // Written last: once the entry says uploaded, the next poll may start the check, and the
        // object must already be in the store by then.
        writeCatalog({entry});
        ASSERT_TRUE(runUntil([&] { return stepOf(mover, file).kind == Step::Kind::failed; }));
        EXPECT_EQ(stepOf(mover, file).message, row.failure);
    }
}

TEST_F(MoverPipeline, AMovedOriginalGoesToTheTrashUnderTheNameItRestoresTo) {
    // The name holds what reads as an escape: the file manager decodes the
    // recorded place, so it must be written escaped.
    const std::string name = "100%41 done.txt";
    ScopedEnvironment dataHome("XDG_DATA_HOME", (home / ".local" / "share").string());
    SharedKeychain(container).write(Bytes(SymmetricKey::size, 7), personalKeyAccount);
    auto store = std::make_shared<ServedStore>();
    auto environment = fast();
    environment.makeStore = [store]() -> std::shared_ptr<ObjectStore> { return store; };
    const auto file = home / name;
    std::ofstream(file) << "ten bytes!";
    Mover mover(&mounter, nullptr, environment);
    mover.move({candidateOf(file)});
    ASSERT_TRUE(runUntil([&] { return contents(mount / name) == "ten bytes!"; }));
    auto entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, Date{});
    entry.size = 10;
    entry.state = DriveEntry::State::uploaded;
    store->putObject(entry.objectKey(std::nullopt), sealedObject(entry, "ten bytes!"));
    writeCatalog({entry});
    // Waits for any final step instead of moved, so a failure shows its label in the next line
    // rather than running into the timeout.
    ASSERT_TRUE(runUntil([&] { return stepOf(mover, file).finished(); }));
    ASSERT_EQ(stepOf(mover, file), Step::moved()) << stepOf(mover, file).label();

    mover.trashMovedOriginals();
    EXPECT_EQ(stepOf(mover, file), Step::trashed());
    EXPECT_FALSE(fs::exists(file));
    const fs::path trash = home / ".local" / "share" / "Trash";
    EXPECT_EQ(contents(trash / "files" / name), "ten bytes!");
    const std::string info = contents(trash / "info" / (name + ".trashinfo"));
    const auto at = info.find("\nPath=");
    ASSERT_NE(at, std::string::npos) << info;
    // "\nPath=" is six characters long, so the value starts at at + 6. The search for the end of
    // the line starts at at + 1 to step over the newline that opens the match.
    const std::string recorded = info.substr(at + 6, info.find('\n', at + 1) - at - 6);
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(recorded)).toStdString(), file.string()) << info;
}

}  // namespace
}  // namespace tarnu::test
