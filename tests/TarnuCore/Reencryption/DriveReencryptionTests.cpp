/*
 * Runs DriveReencryption::reencrypt over an in-memory store and checks what it writes, deletes and
 * reports. A test stores files under the team key, writes their catalogue, calls run and then
 * looks at the call log, the shared list and the reports. Passes move objects in batches and
 * record a batch with one catalogue write; a sweep then removes the old objects, and the drive's
 * mark stays if that sweep cannot finish. Failures and other people's changes come in through two
 * hooks, beforeCall on the store and onReport on the progress, which run inside the call under
 * test and so act between two of its steps.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/UniqueFd.h"
#include "TarnuCore/Reencryption/ContentMove.h"
#include "TarnuCore/Reencryption/DriveReencryption.h"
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
// Larger than any file stored here, so each stored object is a single chunk.
constexpr std::int64_t chunk = 4096;

// A team in memory with one drive that has just been marked private: its
// catalogue is under the drive's key, its files are still under the team's.
// Every store call is logged so the passes' writes and deletes can be
// counted.
class DriveReencryptionTest : public ::testing::Test {
  protected:
    // The members below build on each other in this order. `created` is the drive before it was
    // marked and `drive` after; `team` lacks the drive's key and `withKey` holds it, so tests use
    // `team` to act as someone without access.
    test::TemporaryFolder folder;
    std::shared_ptr<test::FaultyObjectStore> store =
        std::make_shared<test::FaultyObjectStore>(std::make_shared<test::InMemoryObjectStore>());
    Workspace team = Workspace::shared("team-r", store, {{1, Bytes(32, 7)}});
    DriveInfo created = team.create("Plans", std::chrono::system_clock::now());
    Workspace withKey = team.adding(SymmetricKey(Bytes(32, 9)), 1, created.id);
    DriveInfo drive = withKey.beginRestricting(created);
    fs::path stateDirectory = folder.path() / "Reencrypt";
    DriveListSightings sightings{std::make_shared<SharedDefaults>(folder.path())};
    std::vector<ReencryptionProgress> reports;
    // Called after the report has been added to `reports`. Empty unless a test sets it.
    std::function<void(const ReencryptionProgress&)> onReport;

    DriveKeys keys() const { return {drive, withKey}; }
    // Dereferenced without a check because withKey holds this drive's key.
    Vault driveVault() const { return *keys().sealing(); }

    // Stores one object under the team key and answers its catalogue item.
    SyncItem storeFile(std::uint64_t size, std::uint8_t seed) {
        SyncItem item;
        item.id = UUID::random();
        item.name = "file-" + item.id.lowercased();
        item.contentId = UUID::random();
        item.size = size;
        item.chunkSize = chunk;
        item.keyScope = KeyScope::team;
        item.device = "device-1";
        const Bytes plain = test::pattern(size, seed);
        const ChunkLayout layout(size, chunk);
        // The vault is looked up by the item's own content key, so keyScope must be set before
        // this line; with KeyScope::team the file key comes from the team's vault.
        const ChunkCipher cipher(keys().vault(item.contentKey())->fileKey(*item.contentId), *item.contentId, layout);
        store->putObject(team.objectKey(*item.contentId), test::encrypt(cipher, plain));
        return item;
    }
    // Replaces the whole catalogue with a plain put, sealed with the drive's key. catalogueWrites
    // looks for conditional puts, so this one does not count there.
    void writeCatalogue(const std::vector<SyncItem>& items) {
        SyncManifest manifest;
        for (const auto& item : items) manifest.items.emplace(item.id, item);
        store->putObject(team.manifestKey(drive.id), Manifest::seal(manifest.encode(), driveVault()));
    }
    // File i has 100 + i bytes and seed i, so a count of 3 gives 100, 101 and 102 bytes. Tests
    // rely on this when they pass an item's index to expectMoved as its seed.
    std::vector<SyncItem> storeFiles(int count) {
        std::vector<SyncItem> items;
        for (int i = 0; i < count; ++i) items.push_back(storeFile(100 + static_cast<std::uint64_t>(i), i));
        return items;
    }

    // Reports are appended, so a test that checks positions in a second run's reports clears them
    // first. Exceptions from the run pass through to the test.
    bool run(const std::vector<std::string>& comments = {}) {
        return DriveReencryption::reencrypt(withKey, drive, stateDirectory, std::nullopt, comments, {}, sightings,
                                            [&](const ReencryptionProgress& each) {
                                                reports.push_back(each);
                                                if (onReport) onReport(each);
                                            });
    }
    std::size_t count(const std::string& operation, const std::string& key, std::size_t from = 0) const {
        auto calls = store->calls();
        std::size_t n = 0;
        for (std::size_t i = from; i < calls.size(); ++i) n += calls[i] == operation + " " + key;
        return n;
    }
    // Counts deletes of any key, so zero means that nothing at all was removed from the store.
    std::size_t deletes(std::size_t from = 0) const {
        auto calls = store->calls();
        std::size_t n = 0;
        for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].starts_with("delete ");
        return n;
    }
    // Looks at this drive's catalogue alone; conditional writes to other keys, such as the drive
    // list, are left out.
    std::size_t catalogueWrites(std::size_t from = 0) const {
        auto calls = store->calls();
        std::size_t n = 0;
        for (std::size_t i = from; i < calls.size(); ++i)
            n += calls[i].starts_with("conditionalPut") && calls[i].ends_with(team.manifestKey(drive.id));
        return n;
    }
    bool oldObjectThere(const SyncItem& item) const {
        return store->headObject(team.objectKey(*item.contentId)).has_value();
    }
    // The moved content opens under the drive's key, whole.
    void expectMoved(const SyncItem& item, std::uint8_t seed) const {
        const auto newKey = *keys().newContent();
        ContentRef ref{*item.contentId, newKey.key, item.size, item.chunkSize};
        const auto path = folder.path() / "check.plain";
        // Reads from the key that belongs to the new content key, so an object that is still just
        // at its old place makes this fail.
        withKey.downloadPlaintext(ref, newKey.vault, keys().objectKey(*item.contentId, newKey.key), path);
        std::error_code error;
        // An unreadable file turns into empty bytes, which cannot match because the files checked
        // this way have at least 100 bytes.
        EXPECT_EQ(readFile(path, error).value_or(Bytes{}), test::pattern(item.size, seed)) << item.name;
    }
    std::optional<SyncManifest> catalogue() const { return withKey.manifest(drive); }
};

ReencryptionProgress progress(Phase phase, std::int64_t filesDone, std::int64_t files, std::uint64_t bytesDone,
                              std::uint64_t bytes) {
    return {phase, filesDone, files, bytesDone, bytes};
}

TEST_F(DriveReencryptionTest, SeventeenFilesMoveInTwoBatchesThenASecondPassFindsNothingAndTheSweepClears) {
    auto items = storeFiles(17);
    writeCatalogue(items);
    // 100 + 101 + ... + 116 = 1836 bytes for the 17 files.
    std::uint64_t bytes = 0;
    for (const auto& item : items) bytes += item.size;

    const auto before = store->calls().size();
    EXPECT_TRUE(run());

    // 16 and 1: one catalogue write per batch, then the mark is cleared.
    EXPECT_EQ(catalogueWrites(before), 2u);
    for (int i = 0; i < 17; ++i) {
        EXPECT_FALSE(oldObjectThere(items[static_cast<std::size_t>(i)]));
        expectMoved(items[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));
    }
    const SyncManifest stored = *catalogue();
    for (const auto& [_, item] : stored.items) EXPECT_EQ(item.keyScope, KeyScope::restricted);
    EXPECT_FALSE(withKey.current(drive).restricting.has_value());
    EXPECT_FALSE(fs::exists(ContentMove::stagingFolder(stateDirectory, withKey, drive)));

    // The reports, in the order of the walk: preparing, a copying report per
    // file after the pass's own, the empty second pass, the sweep, done.
    ASSERT_EQ(reports.size(), 1u + 1u + 17u + 1u + 1u + 1u);
    EXPECT_EQ(reports[0], progress(Phase::preparing, 0, 0, 0, 0));
    EXPECT_EQ(reports[1], progress(Phase::copying, 0, 17, 0, bytes));
    // Content ids are random, so the order of storing is not the order of the walk. It is taken
    // from the catalogue, and the bytes of each report are the running sum in that order.
    auto walked = ContentRef::walkingOrder(ContentRef::all(stored));
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < 17; ++i) {
        done += walked[i].size;
        EXPECT_EQ(reports[2 + i], progress(Phase::copying, static_cast<std::int64_t>(i) + 1, 17, done, bytes));
    }
    // The second pass starts with all files already counted as done, so its single report shows
    // the full figures.
    EXPECT_EQ(reports[19], progress(Phase::copying, 17, 17, bytes, bytes));
    EXPECT_EQ(reports[20], progress(Phase::cleaningUp, 17, 17, bytes, bytes));
    EXPECT_EQ(reports[21], progress(Phase::done, 17, 17, bytes, bytes));

    // Called again on a drive already private: nothing moves, nothing is
    // written to the catalogue, and it still ends done.
    const auto from = store->calls().size();
    reports.clear();
    EXPECT_TRUE(run());
    EXPECT_EQ(catalogueWrites(from), 0u);
    // The first pass now opens at 17 of 17: items already under the drive's key count as done from
    // the start.
    EXPECT_EQ(reports[1], progress(Phase::copying, 17, 17, bytes, bytes));
    EXPECT_EQ(reports.back().phase, Phase::done);
}

TEST_F(DriveReencryptionTest, ALargeCatalogueIsWrittenInLargerBatchesAndAFailedObjectLeavesItsBatchForTheNextCall) {
    // 2,048 references, 40 of them still under the team key: batches of 32.
    auto items = storeFiles(40);
    // Keeps the 40 stored files in storing order, where the index is also the seed. `walked` below
    // holds the same files in walking order and cannot be used for that.
    const auto pendingItems = items;
    for (int i = 0; i < 2008; ++i) {
        // These items have no object in the store. Their content key is already the drive's, so
        // the run has to finish without needing their objects.
        SyncItem done;
        done.id = UUID::random();
        done.name = "done-" + done.id.lowercased();
        done.contentId = UUID::random();
        done.size = 10;
        done.chunkSize = chunk;
        done.setContentKey(keys().newContent()->key);
        items.push_back(done);
    }
    writeCatalogue(items);
    // The batch size follows from the number of all references and not of those still to move:
    // 2048 give 32, so the 40 pending objects split into 32 and 8.
    ASSERT_EQ(DriveReencryption::batchFor(items.size()), 32u);
    ASSERT_EQ(DriveReencryption::batchFor(17), 16u);

    // The line is lost while the second batch's objects move side by side:
    // the first batch is recorded, the second is not.
    std::vector<ContentRef> walked;
    const SyncManifest initial = *catalogue();
    for (const auto& ref : ContentRef::walkingOrder(ContentRef::all(initial)))
        if (ref.key.scope != KeyScope::restricted) walked.push_back(ref);
    ASSERT_EQ(walked.size(), 40u);
    std::set<std::string> failing;
    // The last 8 in walking order, indices 32 to 39, which make up the second batch.
    for (std::size_t i = 32; i < walked.size(); ++i) failing.insert("get " + team.objectKey(walked[i].id));
    // `call` counts from 1, so its log entry is at call - 1. Throwing here makes the fetch fail
    // before the store answers it.
    store->beforeCall = [&](int call, const std::string& operation) {
        if (operation == "get" && failing.contains(store->calls()[static_cast<std::size_t>(call) - 1]))
            throw std::runtime_error("lost the line");
    };
    const auto before = store->calls().size();
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(catalogueWrites(before), 1u);
    // The failure ends the run before the sweep, so even the 32 objects already recorded keep
    // their old copies.
    EXPECT_EQ(deletes(before), 0u);
    std::size_t recorded = 0;
    const SyncManifest afterFailure = *catalogue();
    for (const auto& [_, item] : afterFailure.items) recorded += item.keyScope == KeyScope::restricted;
    EXPECT_EQ(recorded, 2008u + 32u);
    // The objects of the failed group are not reported.
    EXPECT_EQ(reports.back().filesDone, 2008 + 32);

    // The hook refers to `failing` and would make the second run fail in the same way.
    store->beforeCall = nullptr;
    const auto from = store->calls().size();
    reports.clear();
    EXPECT_TRUE(run());
    // The 8 objects left over fit into one batch.
    EXPECT_EQ(catalogueWrites(from), 1u);
    // Recorded objects are not fetched again, the others once.
    for (std::size_t i = 0; i < walked.size(); ++i)
        EXPECT_EQ(count("get", team.objectKey(walked[i].id), from), i < 32 ? 0u : 1u) << i;
    for (std::size_t i = 0; i < pendingItems.size(); ++i) {
        EXPECT_FALSE(oldObjectThere(pendingItems[i]));
        expectMoved(pendingItems[i], static_cast<std::uint8_t>(i));
    }
    // The total is taken from the report itself, so the check on bytes is that done equals total.
    // By the sizes above it is 2008 × 10 + 4780 = 24,860.
    EXPECT_EQ(reports.back(), progress(Phase::done, 2048, 2048, reports.back().bytes, reports.back().bytes));
}

TEST_F(DriveReencryptionTest, ADriveWithoutAccessOrKeyIsRefusedBeforeAnyReportOrWrite) {
    const DriveInfo open = team.create("Open", std::chrono::system_clock::now());
    struct Case {
        const char* what;
        Workspace workspace;
        DriveInfo drive;
        std::string name;
    };
    // Each case lacks one half: the first workspace has a key, but the drive was never marked
    // private; in the second the drive is marked, but `team` does not hold its key. run() is fixed
    // to withKey and drive, so reencrypt is called directly.
    for (const auto& each : {Case{"no access id", withKey, open, "Open"}, Case{"no drive key", team, drive, "Plans"}}) {
        SCOPED_TRACE(each.what);
        reports.clear();
        try {
            DriveReencryption::reencrypt(each.workspace, each.drive, stateDirectory, std::nullopt, {}, {}, sightings,
                                         [&](const ReencryptionProgress& p) { reports.push_back(p); });
            ADD_FAILURE() << "ran";
        } catch (const DriveAccessError& error) {
            EXPECT_EQ(error, DriveAccessError::notOnDrive(each.name));
        }
        EXPECT_TRUE(reports.empty());
        // Not even the state directory exists, so the refusal comes before any staging folder is
        // made.
        EXPECT_FALSE(fs::exists(stateDirectory));
    }
}

TEST_F(DriveReencryptionTest, CommentsThatStillDoNotOpenStopBeforeTheSweepAndKeepTheMark) {
    auto items = storeFiles(2);
    writeCatalogue(items);
    std::vector<std::string> comments;
    for (int i = 0; i < 2; ++i) {
        comments.push_back(CommentKeys::key(team.id.id, drive.id, items[0].id, CommentKeys::newId()));
        // Plain filler that no vault sealed, so neither the team's key nor the drive's opens it.
        store->putObject(comments.back(), Bytes(64, 0x5a));
    }
    try {
        run(comments);
        ADD_FAILURE() << "finished with sealed comments left";
    } catch (const ReencryptionIncomplete& error) {
        EXPECT_EQ(error, ReencryptionIncomplete("Plans", "2 comment(s)"));
        EXPECT_STREQ(error.what(),
                     "Plans isn't fully private yet: 2 comment(s) couldn't be sealed with its key. Try again.");
    }
    // Counted over the whole log, setup included.
    EXPECT_EQ(deletes(), 0u);
    EXPECT_TRUE(oldObjectThere(items[0]));
    EXPECT_EQ(withKey.current(drive).restricting, true);
    // The last phase seen is copying: the comments are checked after the files have moved and
    // before the sweep is announced.
    EXPECT_EQ(reports.back().phase, Phase::copying);
}

TEST_F(DriveReencryptionTest, AnUnreadableSharedSpaceDeletesNothingAndKeepsMarkAndStagingUntilItReads) {
    auto items = storeFiles(3);
    writeCatalogue(items);
    // At the sweep a fork appears whose catalogue is not written yet: what it
    // will name is unknown, so nothing may be called free.
    DriveInfo fork;
    onReport = [&](const ReencryptionProgress& each) {
        // The name is empty until the fork is made, so it is added once, at the first sweep. The
        // hook stays in place for the second run, where this check makes it do nothing.
        if (each.phase != Phase::cleaningUp || !fork.name.empty()) return;
        fork = DriveInfo(UUID::random(), "Fork", drive.id, std::chrono::system_clock::now(), std::nullopt, std::nullopt,
                         team.id.id);
        // Puts the fork on the shared list without writing a catalogue object for it.
        team.updateList([&](DriveList& list) { list.drives.push_back(fork); });
    };
    // A sweep that cannot decide is answered with false and not with an exception; the files have
    // moved and a later call can go on from there.
    EXPECT_FALSE(run());
    EXPECT_EQ(deletes(), 0u);
    for (const auto& item : items) EXPECT_TRUE(oldObjectThere(item));
    EXPECT_EQ(withKey.current(drive).restricting, true);
    EXPECT_TRUE(fs::exists(ContentMove::stagingFolder(stateDirectory, withKey, drive)));
    EXPECT_NE(reports.back().phase, Phase::done);

    // Once the fork has its catalogue the next call sweeps and finishes.
    store->putObject(team.manifestKey(fork.id), Manifest::seal(SyncManifest{}.encode(), team.vault));
    // The objects were moved by the first run, so what is left for this one is to sweep and clear
    // the mark.
    EXPECT_TRUE(run());
    for (const auto& item : items) EXPECT_FALSE(oldObjectThere(item));
    EXPECT_FALSE(withKey.current(drive).restricting.has_value());
}

TEST_F(DriveReencryptionTest, APrivateDriveThisComputerIsNotOnWaitsTheSweepOnlyWhileItIsBeingMadePrivate) {
    auto items = storeFiles(2);
    writeCatalogue(items);
    // Other people make another drive private; this computer gets no key of
    // it. While theirs is being made private its catalogue cannot be read
    // here: cannot tell, so nothing goes and the mark stays.
    const DriveInfo secretCreated = team.create("Secret", std::chrono::system_clock::now());
    // Held by this test alone. It is never added to `withKey`, which therefore cannot open the
    // other drive's catalogue.
    const Vault secretKey{SymmetricKey(Bytes(32, 0x33))};
    // A temporary workspace that has the key sets the mark. The mark is in the shared list, so
    // `team` sees it without having the key, as the ASSERT_EQ below confirms.
    const DriveInfo secret = team.adding(secretKey.masterKey(), 1, secretCreated.id).beginRestricting(secretCreated);
    store->putObject(team.manifestKey(secret.id), Manifest::seal(SyncManifest{}.encode(), secretKey));
    ASSERT_EQ(team.current(secret).restricting, true);

    EXPECT_FALSE(run());
    EXPECT_EQ(deletes(), 0u);
    for (const auto& item : items) EXPECT_TRUE(oldObjectThere(item));
    EXPECT_EQ(withKey.current(drive).restricting, true);
    EXPECT_NE(reports.back().phase, Phase::done);

    // Once theirs is private, everything in it is under its own key: it is
    // left out, and this drive finishes.
    team.updateList([&](DriveList& list) {
        for (auto& listed : list.drives)
            if (listed.id == secret.id) listed.restricting.reset();
    });
    EXPECT_TRUE(run());
    for (const auto& item : items) EXPECT_FALSE(oldObjectThere(item));
    EXPECT_FALSE(withKey.current(drive).restricting.has_value());
    EXPECT_EQ(reports.back().phase, Phase::done);
}

TEST_F(DriveReencryptionTest, ContentAnotherDriveNamesBetweenTheSweepsTwoReadingsIsKept) {
    auto items = storeFiles(2);
    writeCatalogue(items);
    // Another team drive starts naming the first file's content just after
    // the sweep's first reading: only the second reading may delete, and by
    // then that content is kept.
    const DriveInfo other = team.create("Other", std::chrono::system_clock::now());
    bool sweeping = false;
    int readings = 0;
    // Stays true from the first cleaningUp report on, so that readings of the drive list during
    // the copying are not counted.
    onReport = [&](const ReencryptionProgress& each) { sweeping = sweeping || each.phase == Phase::cleaningUp; };
    // Acts on fetches of the drive list after the sweep has begun. The put below goes through this
    // same store, but its operation is not "get", so it does not count as a reading.
    store->beforeCall = [&](int call, const std::string& operation) {
        if (!sweeping || operation != "get" ||
            store->calls()[static_cast<std::size_t>(call) - 1] != "get " + team.listKey())
            return;
        // The first reading passes untouched. At the second the other drive's catalogue is written
        // before the list is answered, so that reading already meets the new reference.
        if (++readings != 2) return;
        // Copied from the item as it was before the move: same content id, still under the team
        // key, so it names the old object. It gets an item id of its own.
        SyncItem copy = items[0];
        copy.id = UUID::random();
        SyncManifest manifest;
        manifest.items.emplace(copy.id, copy);
        store->putObject(team.manifestKey(other.id), Manifest::seal(manifest.encode(), team.vault));
    };
    // Content kept for another drive does not hold this one back; the run still counts as
    // finished.
    EXPECT_TRUE(run());
    // Shows that the hook did its work; without a second reading the checks below would say
    // nothing about it.
    EXPECT_GE(readings, 2);
    EXPECT_TRUE(oldObjectThere(items[0]));
    EXPECT_FALSE(oldObjectThere(items[1]));
}

TEST_F(DriveReencryptionTest, AFileAnotherComputerAddsUnderTheTeamKeyDuringTheSweepGetsAPassOfItsOwn) {
    auto items = storeFiles(2);
    writeCatalogue(items);
    // Uploaded but left out of the catalogue, so the first pass cannot know of it.
    const SyncItem late = storeFile(300, 40);
    int sweeps = 0;
    onReport = [&](const ReencryptionProgress& each) {
        // The counter goes up at each cleaningUp report, and the file is added at the first of
        // them only. Acting at every sweep would bring in new work each time.
        if (each.phase != Phase::cleaningUp || sweeps++ > 0) return;
        // A workspace built separately on the same store, with the same keys, plays the other
        // computer.
        Workspace other =
            Workspace::shared("team-r", store, {{1, Bytes(32, 7)}}).adding(SymmetricKey(Bytes(32, 9)), 1, drive.id);
        DriveClient client = other.client(other.current(drive), SyncDevice{"device-2", "Other", std::nullopt});
        // Placed with KeyScope::team although the drive is being made private, which is what
        // leaves work for another pass.
        const DriveClient::Placement placement{{}, "late.txt",    *late.contentId, late.size, chunk, KeyScope::team,
                                               1,  UUID::random()};
        client.commit([&](SyncItems& live) { DriveClient::placeFile(placement, live, CatalogClock::now()); });
    };
    EXPECT_TRUE(run());

    EXPECT_EQ(sweeps, 2);
    expectMoved(late, 40);
    EXPECT_FALSE(oldObjectThere(late));
    // The new pass reports its own figures after the first sweep.
    std::vector<Phase> phases;
    // Runs of the same phase are folded into one entry, except cleaningUp, which is kept each time
    // so that two sweeps in a row would show.
    for (const auto& each : reports)
        if (phases.empty() || phases.back() != each.phase || each.phase == Phase::cleaningUp)
            phases.push_back(each.phase);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::preparing, Phase::copying, Phase::cleaningUp, Phase::copying,
                                          Phase::cleaningUp, Phase::done}));
    // Three files with 100 + 101 + 300 = 501 bytes.
    EXPECT_EQ(reports.back(),
              progress(Phase::done, 3, 3, items[0].size + items[1].size + 300, items[0].size + items[1].size + 300));
}

TEST_F(DriveReencryptionTest, TwoCallsForOneDriveRunOneAfterTheOtherAndAnotherProcesssLockIsWaitedFor) {
    auto items = storeFiles(3);
    writeCatalogue(items);
    const auto newKey = keys().newContent()->key;
    // Counts uploads to the files' new keys; three in total means that no file was sent twice.
    auto sends = [&] {
        std::size_t n = 0;
        for (const auto& item : items) n += count("put", keys().objectKey(*item.contentId, newKey));
        return n;
    };

    // Another process holds the staging folder: no call here starts until
    // it lets go.
    const fs::path staging = ContentMove::stagingFolder(stateDirectory, withKey, drive);
    // No run has created the folder yet, and the lock is taken on the folder itself.
    fs::create_directories(staging);
    std::error_code error;
    UniqueFd other = openDirectory(staging, error);
    // A flock belongs to the open file description, so this separate opening blocks the calls
    // below just as another process would, although it is in the same process.
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

    std::atomic<int> prepared = 0;
    // Does not use run(), which appends to the shared `reports` without a lock; the two threads
    // share an atomic counter instead.
    auto call = [&] {
        return DriveReencryption::reencrypt(withKey, drive, stateDirectory, std::nullopt, {}, {}, sightings,
                                            [&](const ReencryptionProgress& each) {
                                                if (each.phase == Phase::preparing) ++prepared;
                                            });
    };
    // std::launch::async makes both calls start on threads of their own now; a deferred one would
    // not start before get().
    std::future<bool> first = std::async(std::launch::async, call);
    std::future<bool> second = std::async(std::launch::async, call);
    // Gives both calls time to reach the lock. A call that did not wait would have reported
    // preparing by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(prepared.load(), 0);
    // Closing the descriptor releases the lock.
    other.reset();

    // One moves the files; the other, let in after it, finds them moved.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(prepared.load(), 2);
    EXPECT_EQ(sends(), 3u);
    for (const auto& item : items) EXPECT_FALSE(oldObjectThere(item));
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace tarnu
