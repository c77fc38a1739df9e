/*
 * Runs a Rechunker tick by tick over a temporary container, a ServedStore, a hand-moved clock and
 * a host that keeps the log lines. Each tick gets a fresh context of entries, keys, upload count
 * and sync manifest; it picks a file or moves the current job on, while transfers run in the
 * background until working() turns false. The ledger on disk carries a job from one Rechunker to
 * the next, so tests plant one there or call make() again to act out a restart. Drive use, the
 * volume and the sync are played by touching marker files, moving hand-over records and editing
 * the entries.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <condition_variable>
#include <fstream>

#include "Tarnu/Proxies/Rechunker.h"
#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "Tarnu/Store/RechunkLedgerFile.h"
#include "TarnuProxies/ServedStore.h"
#include "support/MainThread.h"
#include "support/RecordingClock.h"
#include "support/TemporaryFolder.h"
#include "support/TestApplication.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::ServedStore;

constexpr std::int64_t MiB = 1'048'576;

// Keeps what the re-chunker reports, so tests can check the wording and number of log lines and
// which objects were given up for the sweep.
class FakeHost final : public RechunkHost {
  public:
    void log(const std::string& line) override { lines.push_back(line); }
    Live live() override { return current; }
    void noteUnreferenced(const std::vector<UUID>& ids, const DriveScope& drive) override {
        // Keeps the drive with each content ID, because an ID alone doesn't say whose object it
        // is.
        for (const auto& id : ids) noted.emplace_back(id, drive.id);
    }
    std::string message(const std::exception& error) override { return error.what(); }

    // Lines that contain `text`.
    std::size_t count(const std::string& text) const {
        // Counts lines, not occurrences, and matches anywhere in them. Tests can thus leave out
        // the prefix or a changing end such as a duration.
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::vector<std::string> lines;
    Live current;
    std::vector<std::pair<UUID, UUID>> noted;
};

Bytes pattern(std::uint64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    // Depends on the index alone, so a file of a given size has the same content in each test; the
    // team key below is made from it too.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    return bytes;
}

class RechunkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TARNU_CONTAINER", container.path().c_str(), 1);
        // Comes after the variable is set, so that the folders are made in this test's container.
        DriveScope::main.makeFolders();
        // add() hands out references into it.
        entries.reserve(64);
    }
    void TearDown() override {
        // Destroyed while the variable still points at the container, so no work is left running
        // when it goes.
        rechunker.reset();
        ::unsetenv("TARNU_CONTAINER");
    }

    // Replaces the re-chunker as a restart would: the new one knows only what the container holds.
    // Ledgers, defaults and pins therefore have to be written before the call that should see
    // them.
    void make(std::optional<std::string> requested) {
        // The old one goes first, so that two never work on the same ledger.
        rechunker.reset();
        Rechunker::Environment environment;
        environment.container = container.path();
        environment.clock = clock;
        environment.uploaderClock = clock;
        environment.requested = std::move(requested);
        // A fixed 100 GiB, so that the machine's real free space doesn't decide whether a file
        // fits the staging area.
        environment.freeDisk = [] { return std::optional<std::int64_t>(std::int64_t{100} << 30); };
        // Nothing happens on its own: tests call tick() and watch() themselves, which makes the
        // number of log lines exact.
        environment.timers = false;
        rechunker = std::make_unique<Rechunker>(host, std::move(environment));
    }

    // An uploaded file whose content lies sealed in the store.
    DriveEntry& add(const std::string& name, std::uint64_t size, std::int64_t chunkSize) {
        DriveEntry entry = DriveEntry::newFile(UUID::random(), name, std::nullopt, clock->date());
        entry.state = DriveEntry::State::uploaded;
        entry.size = size;
        entry.chunkSize = chunkSize;
        entry.contentId = UUID::random();
        const Bytes plain = pattern(size);
        const ChunkCipher cipher = vault.cipher(*entry.contentId, size, chunkSize);
        Bytes stored;
        for (std::uint64_t k = 0; k < cipher.layout().chunkCount(); ++k) {
            auto chunk = cipher.seal(
                ByteView(plain).subspan(static_cast<std::size_t>(k * chunkSize), cipher.layout().plaintextLength(k)),
                k);
            stored.insert(stored.end(), chunk.begin(), chunk.end());
        }
        // Stored under the key the drive's own DriveKeys give, which is where the re-chunker will
        // look for the old copy.
        served->putObject(keys.objectKey(*entry.contentId, ContentKey{}), stored);
        entries.push_back(entry);
        return entries.back();
    }

    // Built anew for each tick, so changes a test makes to `entries`, `keys` or `uploads` are seen
    // by the next one. The manifest goes through a callback and is read when asked for.
    Rechunker::Context context() {
        Rechunker::Context context;
        context.client = served;
        context.uploads = uploads;
        context.drives.push_back({DriveScope::main, entries, keys, [this] { return synced; }});
        return context;
    }
    void tick() { rechunker->tick(context()); }
    // Ticks, then waits for the work the tick started.
    void tickAndWait() {
        tick();
        // A failed ASSERT leaves only this helper, not the calling test, so later expectations may
        // still run after a timeout.
        ASSERT_TRUE(test::runUntil([&] { return !rechunker->working(); }, std::chrono::seconds(120)));
    }

    // Makes the drive look used `ago` before the test clock's present. Writing the marker would
    // stamp it with the real time, which has nothing to do with that clock, so the time is set by
    // hand afterwards.
    void touchActivity(std::chrono::seconds ago) {
        auto marker = *DriveScope::main.activityURL();
        std::ofstream(marker).put('x');
        const auto when = (clock->date() - ago).time_since_epoch();
        // timespec wants whole seconds and the nanoseconds left over: 12.5 s becomes 12 and
        // 500,000,000.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when);
        // The first element is the access time and the second the modification time; both get the
        // same value.
        const timespec times[2] = {
            {seconds.count(), static_cast<long>(std::chrono::nanoseconds(when - seconds).count())},
            {seconds.count(), static_cast<long>(std::chrono::nanoseconds(when - seconds).count())}};
        ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, 0), 0);
    }

    // The pointer leads into `entries`, so writing through it changes what the next tick sees. It
    // is null for an unknown ID and valid only until the vector moves.
    DriveEntry* find(const UUID& id) {
        for (auto& entry : entries)
            if (entry.fileId == id) return &entry;
        return nullptr;
    }

    test::TemporaryFolder container;
    std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();
    std::shared_ptr<ServedStore> served = std::make_shared<ServedStore>();
    Vault vault{SymmetricKey::generate()};
    // Members are initialised in order of declaration, so `served` and `vault` have to stand above
    // this.
    DriveKeys keys{DriveInfo::main("Tarnu"), Workspace(served, vault)};
    std::vector<DriveEntry> entries;
    // Empty means that no sync has listed anything yet.
    std::optional<SyncManifest> synced;
    std::int64_t uploads = 0;
    FakeHost host;
    // Declared last and so destroyed first, ahead of the host it logs to.
    std::unique_ptr<Rechunker> rechunker;
};

// The first argument is the program's name and is skipped, even if it reads --rechunk. After that
// the first --rechunk wins, a bare one means "1", and an argument beats the variable. An empty
// variable counts as unset, but an empty "--rechunk=" is a request in its own right.
TEST(RechunkRequest, forms) {
    struct Case {
        std::vector<std::string> arguments;
        const char* variable;
        std::optional<std::string> request;
    };
    const std::vector<Case> cases = {
        {{"tarnu"}, nullptr, std::nullopt},
        {{"tarnu"}, "", std::nullopt},
        {{"tarnu"}, "yes", "yes"},
        {{"tarnu", "--rechunk"}, nullptr, "1"},
        {{"tarnu", "--rechunk=YES"}, "Other", "YES"},
        {{"tarnu", "--rechunk=Videos/a.mov", "--rechunk"}, nullptr, "Videos/a.mov"},
        {{"tarnu", "--rechunk="}, nullptr, ""},
        {{"--rechunk"}, nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Rechunker::requestFrom(c.arguments, c.variable), c.request);
}

// Words such as YES and on switch it on for all files; other text switches it on for the one path
// it names. The empty request is such a path too, one that no file has, and must not be taken for
// "all files".
TEST_F(RechunkerTest, switches) {
    struct Case {
        std::optional<std::string> request;
        bool enabled;
        std::optional<std::string> only;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, false, std::nullopt},
                                           {"YES", true, std::nullopt},
                                           {"on", true, std::nullopt},
                                           {"Videos/a.mov", true, "Videos/a.mov"},
                                           {"", true, ""}}) {
        make(c.request);
        EXPECT_EQ(rechunker->enabled(), c.enabled);
        EXPECT_EQ(rechunker->only(), c.only);
    }
    SharedDefaults defaults(container.path());
    // The stored setting switches it on when neither argument nor variable asks.
    defaults.setBool("rechunkEnabled", true);
    make(std::nullopt);
    EXPECT_TRUE(rechunker->enabled());
    defaults.setString("rechunkOnly", "b.mov");
    // "1" names no file, so the stored filter applies.
    make("1");
    EXPECT_EQ(rechunker->only(), "b.mov");
}

// The file would be chosen if re-chunking were on. Off, not even an empty ledger may appear in the
// container.
TEST_F(RechunkerTest, offDoesNothingAndWritesNothing) {
    add("a.mov", 5 * MiB, 4 * MiB);
    make(std::nullopt);
    tick();
    tick();
    EXPECT_TRUE(host.lines.empty());
    EXPECT_FALSE(rechunker->ledger().job);
    EXPECT_FALSE(fs::exists(container.path() / "Drive" / "rechunk.json"));
}

// Most entries break one rule: chunks already small, no content, pinned, a folder, not uploaded,
// or one content shared by two files. That leaves a.mov and two.mov. The filter picks the first by
// its full path, and without a filter two.mov is expected.
TEST_F(RechunkerTest, chosenFilesAndTheFilter) {
    add("small.mov", 3 * MiB, MiB);
    add("empty.mov", 0, 4 * MiB);
    add("pinned.mov", MiB, 4 * MiB);
    PinnedFiles{{entries.back().fileId}}.write(DriveScope::main);
    entries.push_back(DriveEntry::newFolder(UUID::random(), "Videos", std::nullopt, clock->date()));
    const UUID folder = entries.back().fileId;
    auto& local = add("._a", 2 * MiB, 4 * MiB);
    local.state = DriveEntry::State::localOnly;
    const auto sharedContent = add("shared.mov", 2 * MiB, 4 * MiB).contentId;
    // Two entries now point at one object, so neither may be given a new copy by itself.
    add("copy.mov", 2 * MiB, 4 * MiB).contentId = sharedContent;
    auto& big = add("a.mov", 9 * MiB, 4 * MiB);
    // Still a valid reference, as entries has room reserved. The filter must match the path built
    // from the parent folder, not the bare name.
    big.parentId = folder;
    const UUID aMov = big.fileId;
    const UUID twoMiB = add("two.mov", 8 * MiB, 2 * MiB).fileId;

    // The filter names the one file; nothing matches the empty one.
    make("Videos/a.mov");
    synced.reset();
    // Hold the work back: only the choice is looked at.
    touchActivity(std::chrono::seconds(0));
    uploads = 0;
    tick();
    EXPECT_FALSE(rechunker->ledger().job);
    // The same file, now with the drive idle for 1000 seconds: this time the job starts.
    touchActivity(std::chrono::seconds(1000));
    tickAndWait();
    ASSERT_TRUE(rechunker->ledger().job);
    EXPECT_EQ(rechunker->ledger().job->fileId, aMov);
    EXPECT_EQ(host.count("start Videos/a.mov (9 MiB, 4096 KiB \u2192 1024 KiB chunks)"), 1u);

    // Without this the next re-chunker would resume the job for a.mov instead of choosing afresh.
    fs::remove(container.path() / "Drive" / "rechunk.json");
    make("1");
    tickAndWait();
    ASSERT_TRUE(rechunker->ledger().job);
    EXPECT_EQ(rechunker->ledger().job->fileId, twoMiB);
}

// The line for nothing to do is logged once and not on each tick. A different waiting line in
// between, here for an upload, makes it news again, so it comes a second time. The gaps in the
// texts are where the empty filter stands.
TEST_F(RechunkerTest, emptyFilterLineOnceUntilAnotherWaitingLine) {
    add("a.mov", 5 * MiB, 4 * MiB);
    make("");
    tick();
    tick();
    EXPECT_EQ(host.count("rechunk: on for  only: files in bigger chunks get 1024 KiB ones while the drive is idle"),
              1u);
    const std::string nothing =
        "rechunk: nothing to do for : not found, already small, pinned, not uploaded, done, or too big for staging";
    EXPECT_EQ(host.count(nothing), 1u);
    uploads = 1;
    tick();
    EXPECT_EQ(host.count("rechunk: waiting: 1 upload(s) in progress"), 1u);
    uploads = 0;
    tick();
    EXPECT_EQ(host.count(nothing), 2u);
}

TEST_F(RechunkerTest, waitingLinesAreThrottledByKind) {
    make("1");
    touchActivity(std::chrono::seconds(3));
    tick();
    clock->advance(std::chrono::seconds(5));
    // The text would now say 9 s and not 3, but it is the same kind of line, only 5 seconds later,
    // so it is held back.
    touchActivity(std::chrono::seconds(9));
    tick();
    EXPECT_EQ(host.count("waiting: drive used "), 1u);
    EXPECT_EQ(host.count("rechunk: waiting: drive used 3 s ago"), 1u);
    // Another reason to wait is logged at once, whatever was said just before.
    uploads = 2;
    tick();
    EXPECT_EQ(host.count("rechunk: waiting: 2 upload(s) in progress"), 1u);
    uploads = 0;
    // 601 seconds on, the drive-use line is due again; the second of the two ticks adds nothing.
    clock->advance(std::chrono::seconds(601));
    touchActivity(std::chrono::seconds(1));
    tick();
    tick();
    EXPECT_EQ(host.count("waiting: drive used "), 2u);
}

TEST_F(RechunkerTest, drivesThatDoNotSealUnderTheTeamKeyAreNotChosen) {
    add("a.mov", 5 * MiB, 4 * MiB);
    // Replaced after add(), so the object stays sealed under `vault` while the drive now has a
    // team workspace.
    keys = DriveKeys{DriveInfo(UUID::random(), "Team drive", std::nullopt, {}),
                     Workspace::shared("team", served, {{1, pattern(32)}})};
    make("1");
    // Three tries spread over hours, so that a start merely put off would show. The file is passed
    // over without a failure being counted against it.
    for (int i = 0; i < 3; ++i) {
        tick();
        clock->advance(std::chrono::hours(3));
    }
    EXPECT_FALSE(rechunker->ledger().job);
    EXPECT_TRUE(rechunker->ledger().failures.empty());
}

// The whole road of one file: download, check, upload, read back, hand over;
// the drive takes it, the sync lists it, the job is done.
TEST_F(RechunkerTest, aJobFromStartToDone) {
    // A name longer than a short string holds, so that a line built from a
    // job already gone from the ledger reads freed memory.
    const UUID id = add("holiday-in-the-mountains-2026.mov", 9 * MiB + 3, 4 * MiB).fileId;
    make("1");
    tickAndWait();
    const auto& ledger = rechunker->ledger();
    ASSERT_TRUE(ledger.job);
    // A copy, because the ledger drops its job at the end while the IDs are still needed.
    const RechunkJob job = *ledger.job;
    EXPECT_EQ(job.phase, RechunkJob::Phase::handedOver);
    // 9 MiB + 3 bytes in 4 MiB chunks are three chunks, which fit one segment of 16 MiB.
    EXPECT_EQ(job.digests.size(), 1u);
    // What is on disk must equal what is in memory, or a restart now would repeat work or lose the
    // hand-over.
    EXPECT_EQ(loadRechunkLedger(), ledger);
    for (const char* line :
         {"rechunk: on: files in bigger chunks get 1024 KiB ones while the drive is idle",
          "rechunk: holiday-in-the-mountains-2026.mov: downloaded and verified each segment as it came",
          "rechunk: holiday-in-the-mountains-2026.mov: staged copy checked (9437187 bytes, 1 segments match); "
          "uploading the new copy",
          "rechunk: holiday-in-the-mountains-2026.mov: new copy uploaded (1024 KiB chunks); reading some of it back",
          "rechunk: holiday-in-the-mountains-2026.mov: new copy uploaded and checked (3 chunks read back) in "})
        EXPECT_EQ(host.count(line), 1u) << line;
    // The link is a bearer secret: only the record holds it.
    EXPECT_EQ(host.count("http"), 0u);

    std::ifstream in(*DriveScope::main.rechunkResultURL(id));
    DriveResult record = nlohmann::json::parse(in).get<DriveResult>();
    EXPECT_EQ(record.kind, DriveResult::Kind::rechunked);
    EXPECT_EQ(record.contentId, job.newContentId);
    EXPECT_EQ(record.previousContentId, job.oldContentId);
    EXPECT_EQ(record.chunkSize, MiB);
    // The record carries the entry's present version along with both content IDs.
    EXPECT_EQ(record.version, find(id)->version);
    EXPECT_FALSE(record.keyScope);
    // The clock's date is cut to whole seconds before the comparison.
    EXPECT_EQ(record.urlExpires,
              std::chrono::time_point_cast<std::chrono::seconds>(clock->date()) + std::chrono::seconds(604'740));

    // Open file: the record stays and the job waits, quietly for an hour.
    clock->advance(std::chrono::minutes(30));
    tick();
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::handedOver);
    // 61 minutes after the hand-over the hour of quiet is over; the second tick shows that the
    // line isn't repeated.
    clock->advance(std::chrono::minutes(31));
    tick();
    tick();
    EXPECT_EQ(
        host.count("holiday-in-the-mountains-2026.mov: waiting for the drive to take the new copy (is the file open?)"),
        1u);

    // The volume takes it: it claims the record while it applies it...
    const auto recordFile = *DriveScope::main.rechunkResultURL(id);
    const auto claimed = recordFile.parent_path() / ("." + recordFile.filename().string() + ".claimed");
    // The record is gone under its own name, but the claimed one beside it says the volume is
    // still at work. Taking this for a refusal would end a job that is about to succeed.
    fs::rename(recordFile, claimed);
    tick();
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::handedOver);
    // ...and lets it go once the catalogue is saved, which the pass may have
    // read just before.
    DriveCatalog saved{entries};
    saved.entries.back().contentId = job.newContentId;
    saved.entries.back().chunkSize = MiB;
    saved.save(DriveScope::main);
    // Removed after the save, in the volume's own order: once the claim is gone, the catalogue
    // already tells the outcome.
    fs::remove(claimed);
    fs::remove(*DriveScope::main.rechunkFile(id));
    tick();
    ASSERT_TRUE(rechunker->ledger().job);
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::swapped);
    find(id)->contentId = job.newContentId;
    find(id)->chunkSize = MiB;
    EXPECT_EQ(
        host.count(
            "holiday-in-the-mountains-2026.mov: the drive switched to the new copy; waiting for the file list to sync"),
        1u);
    // The entry is switched, but no manifest lists the new content yet, so the job can't be done.
    tick();
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::swapped);

    SyncManifest manifest;
    SyncItem item;
    item.id = id;
    // The new content ID under this file's ID is what ends the job.
    item.contentId = job.newContentId;
    manifest.items[id] = item;
    synced = manifest;
    tick();
    EXPECT_FALSE(rechunker->ledger().job);
    ASSERT_TRUE(rechunker->ledger().done.count(id));
    EXPECT_EQ(rechunker->ledger().done.at(id).newContentId, job.newContentId);
    EXPECT_EQ(host.count("holiday-in-the-mountains-2026.mov: done. The old 4 MiB-chunk object is kept for a day for "
                         "other computers, then swept"),
              1u);
    // Never chosen again.
    find(id)->contentId = job.oldContentId;
    find(id)->chunkSize = 4 * MiB;
    tick();
    EXPECT_FALSE(rechunker->ledger().job);
}

// A job already in the ledger is looked at every tick even while re-chunking
// is off; a refused hand-over counts and leaves the new object to the sweep.
TEST_F(RechunkerTest, stepsOfAJobLeftInTheLedger) {
    auto& entry = add("a.mov", 5 * MiB, 4 * MiB);
    // Filled by position, so the order has to follow the struct: ID, path, size, chunk size,
    // content, state, four flags, version.
    RechunkFile file{entry.fileId, "a.mov", entry.size, entry.chunkSize, *entry.contentId, RechunkFile::State::uploaded,
                     false,        false,   false,      false,           entry.version};
    RechunkLedger ledger;
    ledger.start(RechunkJob::make(DriveScope::main.id, file, UUID::random(), MiB, clock->date()));
    // Handed over, but with neither a record nor a claim on disk and the entry unchanged: that is
    // how a refusal looks.
    ledger.advance(RechunkJob::Phase::handedOver, clock->date());
    // Saved before make(), which is when the re-chunker loads it.
    saveRechunkLedger(ledger);
    make(std::nullopt);
    tick();
    // No digests were recorded, so the progress reads 0 of 5 MB in spite of the late phase.
    EXPECT_EQ(host.count("rechunk: resuming a.mov (handedOver, 0 of 5 MB downloaded)"), 1u);
    EXPECT_FALSE(rechunker->ledger().job);
    EXPECT_EQ(host.count("a.mov: stopped, file unchanged: the drive didn't take the new copy (see ranges.log) (tries "
                         "again later)"),
              1u);
    ASSERT_EQ(host.noted.size(), 1u);
    // The local ledger is a separate object and still has its job after the re-chunker dropped its
    // own.
    EXPECT_EQ(host.noted[0].first, ledger.job->newContentId);
    EXPECT_EQ(rechunker->ledger().failures.at(entry.fileId).attempts, 1);
}

TEST_F(RechunkerTest, anEditMidJobAbandonsItUncountedAndKeepsTheEdit) {
    auto& entry = add("a.mov", 5 * MiB, 4 * MiB);
    RechunkFile file{entry.fileId, "a.mov", entry.size, entry.chunkSize, *entry.contentId, RechunkFile::State::uploaded,
                     false,        false,   false,      false,           entry.version};
    RechunkLedger ledger;
    ledger.start(RechunkJob::make(DriveScope::main.id, file, UUID::random(), MiB, clock->date()));
    saveRechunkLedger(ledger);
    fs::create_directories(DriveScope::main.rechunkFile(entry.fileId)->parent_path());
    // Stands for a download cut short, to show that ending the job clears the staged file away.
    std::ofstream(*DriveScope::main.rechunkFile(entry.fileId)) << "partial plaintext";
    // Edited since: new content and size.
    entry.contentId = UUID::random();
    entry.size = 6 * MiB;
    entry.version += 1;
    const UUID edited = *entry.contentId;
    make("1");
    tick();
    EXPECT_EQ(host.count("a.mov: stopped, file unchanged: the file changed"), 1u);
    EXPECT_EQ(host.count("tries again later"), 0u);
    // An edit is no fault of the file's, so it costs no attempt and brings no waiting time. No new
    // object was uploaded in this phase either, so none is noted for the sweep.
    EXPECT_TRUE(rechunker->ledger().failures.empty());
    EXPECT_TRUE(host.noted.empty());
    EXPECT_FALSE(fs::exists(*DriveScope::main.rechunkFile(entry.fileId)));
    EXPECT_EQ(find(entry.fileId)->contentId, edited);
    // Chosen again at once, as it is now.
    tick();
    ASSERT_TRUE(rechunker->ledger().job);
    // The new job starts from the edited content, not from the one the dropped job knew.
    EXPECT_EQ(rechunker->ledger().job->oldContentId, edited);
}

// Edited while the new copy waits at the hand-over: the volume declines the
// copy and the job ends uncounted.
TEST_F(RechunkerTest, anEditAtTheHandOverAbandonsItUncounted) {
    auto& entry = add("a.mov", 5 * MiB, 4 * MiB);
    RechunkFile file{entry.fileId, "a.mov", entry.size, entry.chunkSize, *entry.contentId, RechunkFile::State::uploaded,
                     false,        false,   false,      false,           entry.version};
    RechunkLedger ledger;
    ledger.start(RechunkJob::make(DriveScope::main.id, file, UUID::random(), MiB, clock->date()));
    ledger.advance(RechunkJob::Phase::handedOver, clock->date());
    saveRechunkLedger(ledger);
    // As in the refusal above, no record is left, but here the entry has changed as well. The edit
    // has to be checked first, or the job would end as a counted failure.
    entry.contentId = UUID::random();
    entry.version += 1;
    entry.state = DriveEntry::State::pending;
    make("1");
    tick();
    EXPECT_FALSE(rechunker->ledger().job);
    EXPECT_EQ(host.count("a.mov: stopped, file unchanged: the file changed"), 1u);
    EXPECT_TRUE(rechunker->ledger().failures.empty());
}

TEST_F(RechunkerTest, aTemporaryErrorWaitsThirtySecondsAndCountsNothing) {
    add("a.mov", 5 * MiB, 4 * MiB);
    make("1");
    // Only the first request is answered with 503; later ones are served normally.
    served->force({.status = 503, .body = "<Error/>"});
    tickAndWait();
    EXPECT_EQ(host.count("a.mov: stopped for now ("), 1u);
    EXPECT_EQ(host.count("); carries on later"), 1u);
    EXPECT_TRUE(rechunker->ledger().failures.empty());
    // 29 seconds are too few and 31 in all are enough. The job stays in the ledger meanwhile, in
    // the phase it had reached.
    clock->advance(std::chrono::seconds(29));
    tick();
    EXPECT_FALSE(rechunker->working());
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::downloading);
    clock->advance(std::chrono::seconds(2));
    tickAndWait();
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::handedOver);
}

// Drive use pauses the work between segments; a new re-chunker (a restart)
// resumes at the first segment without a digest.
TEST_F(RechunkerTest, pausedByDriveUseAndResumedAfterARestart) {
    // Nine old chunks make three segments, of 16, 16 and 1 MiB.
    add("a.mov", 33 * MiB, 4 * MiB);
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    // Holds back the answer to the second GET, so the pause falls at a known point: one segment
    // recorded and the next under way.
    served->beforeAnswer([&](int request) {
        if (request != 2) return;
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return release; });
    });
    make("1");
    tick();
    // Waits for the first digest; touching the marker earlier could pause the job with nothing
    // recorded.
    ASSERT_TRUE(test::runUntil([&] { return rechunker->ledger().job && !rechunker->ledger().job->digests.empty(); },
                               std::chrono::seconds(120)));
    touchActivity(std::chrono::seconds(0));
    rechunker->watch();
    // The second answer is still held back here, so the work has to stop without waiting for the
    // server.
    ASSERT_TRUE(test::runUntil([&] { return !rechunker->working(); }, std::chrono::seconds(120)));
    {
        std::lock_guard guard(lock);
        // Lets the blocked answer go, so its thread isn't left waiting on locals of this test.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(host.count("a.mov: pausing: drive used 0 s ago"), 1u);
    EXPECT_EQ(host.count("a.mov: paused (downloading, 16 of 33 MB downloaded)"), 1u);
    EXPECT_EQ(rechunker->ledger().job->digests.size(), 1u);

    // The hook refers to locals and would count new requests, so it is taken out before the
    // restart.
    served->beforeAnswer({});
    served->clearRecords();
    make("1");
    // Moves the last drive use 200 seconds into the past, which is idle enough to resume.
    clock->advance(std::chrono::seconds(200));
    tickAndWait();
    EXPECT_EQ(host.count("rechunk: resuming a.mov (downloading, 16 of 33 MB downloaded)"), 1u);
    // Four stored chunks of 4 MiB + 28 are 16,777,328 bytes, so the first GET after the restart is
    // bytes 16777328-33554655, the second segment.
    const std::uint64_t segment = 4 * (4 * MiB + 28);
    ASSERT_GE(served->ranges().size(), 2u);
    EXPECT_EQ(served->ranges()[0], "bytes=" + std::to_string(segment) + "-" + std::to_string(2 * segment - 1));
    EXPECT_EQ(rechunker->ledger().job->phase, RechunkJob::Phase::handedOver);
    // One digest from before the pause and two from after it; segment 0 wasn't fetched again.
    EXPECT_EQ(rechunker->ledger().job->digests.size(), 3u);
}

}  // namespace
}  // namespace tarnu

namespace tarnu::test {
namespace {
// Initialised before main() runs, which is what registers the application for the tests above. The
// pointer itself is not read afterwards, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const application = addTestApplication<QCoreApplication>("TarnuProxiesTests");
}  // namespace
}  // namespace tarnu::test
