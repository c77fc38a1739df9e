/*
 * Drives a volume through taking in result records: a test creates or seeds entries, writes a
 * record file into the results folder, calls applyResults and checks the saved entry, the files on
 * disk, the log lines or what a read returns. A record for a finished upload moves a file from its
 * staged copy to a stored object, and a cache seeder reads the staged copy on the way. The map
 * `stored` decides whether that object can be opened, so a test fills it before the records are
 * applied. Time moves by hand through `clock`, and hooks run test code in the middle of a save or
 * a seed. The last tests do the same for records that offer a re-chunked copy.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <set>

#include "Tarnu/Store/DriveResult.h"
#include "Tarnu/Store/PinnedFiles.h"
#include "tests/FileSystemExtension/VolumeFixture.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Kind = DriveResult::Kind;
using Mode = TarnuVolume::OpenMode;
constexpr std::uint64_t MiB = TarnuVolume::MiB;

// Adds a recording seeder to the volume fixture. A test calls loadSeeding first; after that
// `seeded` grows by one pair per seeder call, in call order, so comparing the whole vector also
// proves that nothing was seeded twice.
class VolumeResultsTest : public VolumeOperationsTest {
  protected:
    // What the seeder read of each copy it was given, by file id.
    std::vector<std::pair<UUID, std::string>> seeded;
    // The released range the seeder was last told of.
    std::optional<ByteRange> seededReleased;
    // Runs inside the seeder, before it reads.
    std::function<void(const DriveEntry&)> whileSeeding;

    // As `load`, with a cache seeder that records what it was given.
    std::shared_ptr<TarnuVolume> loadSeeding() {
        // Reads with pread at offset 0, so the descriptor's own position neither matters nor
        // moves. At most 64 bytes are recorded, which is enough for the short texts used here. A
        // failed read gives -1, which is clamped to 0 before the resize: otherwise the cast would
        // turn it into a huge size.
        seedCache = [this](const DriveEntry& entry, int copy, std::optional<ByteRange> released, std::stop_token) {
            seededReleased = released;
            if (whileSeeding) whileSeeding(entry);
            std::string content(64, '\0');
            auto got = ::pread(copy, content.data(), content.size(), 0);
            EXPECT_GE(got, 0) << "seeded from a copy that cannot be read";
            content.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            seeded.emplace_back(entry.fileId, content);
        };
        // Lets go of a volume from an earlier round before loading the next one; tests that loop
        // over cases come through here repeatedly.
        volume.reset();
        return load();
    }

    std::filesystem::path results() const { return *scope.resultsFolder(); }
    std::filesystem::path staged(const UUID& id) const { return *scope.stagingFile(id); }

    // Builds a record with a link and key fields but writes nothing: the caller chooses when it
    // appears by calling write(scope). The version decides whether the record is taken or dropped
    // as stale.
    DriveResult uploadedResult(const UUID& id, std::int64_t version) {
        return DriveResult{.fileId = id,
                           .kind = Kind::uploaded,
                           .version = version,
                           .url = "https://objects.example/v/" + id.lowercased(),
                           .keyVersion = 2,
                           .keyScope = "drive"};
    }
};

// A record counts for exactly the version that is pending. If version 3 is pending, a record for 2
// is logged, deleted and otherwise ignored, while one for 3 switches the file over. Both records
// go through the same file, so the second also shows that the stale one left nothing behind.
TEST_F(VolumeResultsTest, UploadAtTheWrittenVersionSwitchesToTheStoredObject) {
    loadSeeding();
    auto item = writeFile("a.txt", "hello");
    auto id = *item->entryID;
    auto version = savedEntry("a.txt")->version;
    // A stream record of an earlier attempt must not outlive the staged copy.
    StagingStream{.frozen = 5, .closed = true}.write(id, scope);
    // Must be there before the matching record is applied: without a source to open, the volume
    // keeps the local copy instead of switching.
    stored[id] = std::make_shared<InMemorySource>(bytesOf("hello"));

    uploadedResult(id, version - 1).write(scope);
    volume->applyResults();
    EXPECT_TRUE(
        logged(fmt::format("drive: ignoring stale upload of a.txt (v{}, now v{} pending)", version - 1, version)));
    EXPECT_EQ(savedEntry("a.txt")->state, State::pending);
    EXPECT_TRUE(std::filesystem::is_empty(results())) << "a stale record is deleted too";
    // While the entry is pending, the staged copy is what the file's content is read from, so a
    // stale record must not remove it.
    EXPECT_TRUE(std::filesystem::exists(staged(id)));

    uploadedResult(id, version).write(scope);
    volume->applyResults();
    auto entry = *savedEntry("a.txt");
    EXPECT_EQ(entry.state, State::uploaded);
    EXPECT_EQ(entry.url, "https://objects.example/v/" + id.lowercased());
    EXPECT_EQ(entry.keyVersion, 2);
    EXPECT_EQ(entry.keyScope, "drive");
    EXPECT_EQ(entry.version, version) << "an upload result does not raise the version";
    // Compares pointers, not bytes: the item has to hold the very source that was put in `stored`.
    EXPECT_EQ(item->source(), stored[id]);
    // One pair in all, although two records were applied: the stale one did not reach the seeder.
    EXPECT_EQ(seeded, (std::vector<std::pair<UUID, std::string>>{{id, "hello"}}));
    EXPECT_FALSE(std::filesystem::exists(staged(id)));
    EXPECT_FALSE(StagingStream::read(id, scope));
    EXPECT_TRUE(std::filesystem::is_empty(results()));
    EXPECT_TRUE(logged("drive: a.txt uploaded; now streaming from R2, local copy removed"));
    EXPECT_EQ(textOf(*read(item, 0, 10)), "hello");
}

// The intake saves without the volume lock: a file created meanwhile is in
// the next save, and a file written again meanwhile (its new version staged
// under the same name) keeps its new staged copy, while the catalogue saved
// shows it uploaded as the record said.
TEST_F(VolumeResultsTest, FilesChangedWhileAnIntakeSavesKeepTheirNewStagedCopies) {
    loadSeeding();
    volume->batchCatalogSaves();
    auto kept = writeFile("kept.txt", "old");
    auto changed = writeFile("changed.txt", "old");
    volume->flushCatalog();
    ItemPtr created;
    // Runs inside the intake's save and makes two kinds of change: a new file, and a new version
    // of one whose record is just being taken in. A failing ASSERT in here leaves the lambda, not
    // the test, so the results are checked again after applyResults.
    savingUnlocked = [&] {
        if (created) return;  // the saves these changes make
        created = writeFile("created.txt", "new file");
        ASSERT_TRUE(volume->openItem(changed, Mode::write));
        ASSERT_TRUE(write(changed, "NEW"));
        volume->closeItem(changed, 0);
    };
    // Both records carry the versions from before the hook runs, so both match when the intake
    // looks at them; changed.txt moves on afterwards.
    for (const auto& item : {kept, changed}) {
        stored[*item->entryID] = std::make_shared<InMemorySource>(bytesOf("old"));
        uploadedResult(*item->entryID, savedEntry(item->name())->version).write(scope);
    }
    volume->applyResults();
    // Proves that the hook ran. Without it the checks below would say nothing about changes made
    // during a save.
    ASSERT_TRUE(created);
    EXPECT_FALSE(std::filesystem::exists(staged(*kept->entryID)));
    // The new staged copy has the same path as the uploaded one, so removing the old copy by name
    // after the save would delete the text "NEW".
    ASSERT_TRUE(std::filesystem::exists(staged(*changed->entryID)));
    EXPECT_EQ(textOf(*read(changed, 0, 10)), "NEW");
    EXPECT_TRUE(std::filesystem::is_empty(results()));

    // Saves are batched in this test, so the flush has to come before the volume is dropped; the
    // reload then finds the states in the saved catalogue.
    volume->flushCatalog();
    volume.reset();
    load();
    EXPECT_EQ(savedEntry("kept.txt")->state, State::uploaded);
    EXPECT_EQ(savedEntry("changed.txt")->state, State::pending);
    EXPECT_EQ(savedEntry("created.txt")->state, State::pending);
    EXPECT_EQ(textOf(*read(find("changed.txt"), 0, 10)), "NEW");
    EXPECT_EQ(textOf(*read(find("created.txt"), 0, 10)), "new file");
}

// The uploader takes a version as sent once its record is written; the
// record of a file a writer opened meanwhile waits for the close, which
// either leaves the version (taken) or makes a new one (stale, sent again).
TEST_F(VolumeResultsTest, AnUploadFinishingWhileAWriterIsOpenWaitsForTheClose) {
    // The rounds use different file names, so the entry left by the first round doesn't affect the
    // second.
    for (bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "written, then closed" : "closed without a write");
        loadSeeding();
        auto name = writes ? "w.txt" : "c.txt";
        auto item = writeFile(name, "hello");
        auto id = *item->entryID;
        auto version = savedEntry(name)->version;
        stored[id] = std::make_shared<InMemorySource>(bytesOf("hello"));
        ASSERT_TRUE(volume->openItem(item, Mode::write));
        uploadedResult(id, version).write(scope);
        // The writer is still open, so this pass must leave both the entry and the record file
        // alone. The pass after the close has no other record to work from: had this one deleted
        // it, the unwritten file would stay pending.
        volume->applyResults();
        EXPECT_EQ(savedEntry(name)->state, State::pending);
        if (writes) ASSERT_TRUE(write(item, "HELLO"));
        volume->closeItem(item, 0);
        volume->applyResults();
        auto entry = *savedEntry(name);
        EXPECT_TRUE(std::filesystem::is_empty(results()));
        if (writes) {
            EXPECT_EQ(entry.state, State::pending);
            // One open, write and close raises the version by one. With version 1 sent, the file
            // is now at 2, so the waiting record for 1 is stale and is deleted without marking the
            // new text as uploaded.
            EXPECT_EQ(entry.version, version + 1) << "the uploader sends the new version";
        } else {
            EXPECT_EQ(entry.state, State::uploaded) << "a close without a write left the sent version pending";
            EXPECT_EQ(entry.version, version);
        }
    }
}

// While files are still being copied in, the seeds of those already stored
// wait, their files reading their open staged copies, until no file was
// created or written for a moment.
TEST_F(VolumeResultsTest, SeedsWaitUntilTheCopyingPauses) {
    loadSeeding();
    {
        // The flag is changed under the volume's lock, and the block ends before the next call
        // into the volume, which needs that lock itself.
        std::lock_guard guard(volume->lock);
        volume->deferSeeds_ = true;  // as start() sets it
    }
    auto item = writeFile("a.txt", "hello");
    auto id = *item->entryID;
    // Differs from the staged text in case, so that a read shows where it came from: "hello" is
    // the staged copy, "HELLO" the stored object.
    stored[id] = std::make_shared<InMemorySource>(bytesOf("HELLO"));
    uploadedResult(id, savedEntry("a.txt")->version).write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("a.txt")->state, State::uploaded);
    // The name is gone but the content still reads, because a file removed while open stays
    // readable through its descriptor.
    EXPECT_FALSE(std::filesystem::exists(staged(id))) << "the copy leaves its folder at once";
    EXPECT_TRUE(seeded.empty());
    EXPECT_EQ(textOf(*read(item, 0, 10)), "hello") << "a waiting file reads its staged copy";

    int more = 0;
    // The two waits add up to 1.25 times seedQuiet, so a timer started at the upload would have
    // run out by the second tick. Each wait is shorter than seedQuiet and ends in a new write,
    // which starts the quiet time again.
    for (auto quiet : {TarnuVolume::seedQuiet / 2, TarnuVolume::seedQuiet * 3 / 4}) {
        clock->advance(quiet);
        writeFile("more" + std::to_string(++more) + ".txt", "still copying");
        volume->tick();
        EXPECT_TRUE(seeded.empty()) << "seeded while files were still written";
    }
    // Exactly seedQuiet after the last write is enough; the limit itself counts as quiet.
    clock->advance(TarnuVolume::seedQuiet);
    volume->tick();
    EXPECT_EQ(seeded, (std::vector<std::pair<UUID, std::string>>{{id, "hello"}}));
    EXPECT_EQ(textOf(*read(item, 0, 10)), "HELLO") << "once seeded, the file reads the stored object";
}

// A backlog of seeds gives way to result records that came while it was
// seeded: the seeds left wait at the front of the queue, and none is lost or
// made twice.
TEST_F(VolumeResultsTest, SeedsGiveWayToRecordsThatCameMeanwhile) {
    loadSeeding();
    {
        std::lock_guard guard(volume->lock);
        volume->deferSeeds_ = true;
    }
    // More than one batch, so that the first pass has seeds left over. If seedsBetweenLooks were
    // 8, there would be 12 files: 8 are seeded in the first pass, and the other 4 plus late.txt in
    // the second, 13 in all.
    const std::size_t count = TarnuVolume::seedsBetweenLooks + 4;
    std::vector<ItemPtr> uploaded;
    for (std::size_t i = 0; i < count; ++i) {
        auto name = "f" + std::to_string(i) + ".txt";
        auto item = writeFile(name, "copy");
        stored[*item->entryID] = std::make_shared<InMemorySource>(bytesOf("STORED"));
        uploadedResult(*item->entryID, savedEntry(name)->version).write(scope);
        uploaded.push_back(item);
    }
    auto late = writeFile("late.txt", "late");
    auto lateId = *late->entryID;
    stored[lateId] = std::make_shared<InMemorySource>(bytesOf("STORED"));
    // Moves past the quiet time, so the deferral doesn't hold the seeds back and what stops the
    // first pass is the new record.
    clock->advance(TarnuVolume::seedQuiet * 2);
    // Writes the late record during the first seed and not again: `written` lives in the mutable
    // lambda and keeps its value between calls.
    whileSeeding = [&, written = false](const DriveEntry&) mutable {
        if (!std::exchange(written, true)) uploadedResult(lateId, savedEntry("late.txt")->version).write(scope);
    };
    volume->applyResults();
    // The pass stops after exactly one batch, when it looks for records and finds the late one. It
    // doesn't take that record in itself, so late.txt stays pending until the next call.
    EXPECT_EQ(seeded.size(), TarnuVolume::seedsBetweenLooks);
    EXPECT_EQ(savedEntry("late.txt")->state, State::pending);

    volume->applyResults();
    EXPECT_EQ(savedEntry("late.txt")->state, State::uploaded);
    ASSERT_EQ(seeded.size(), count + 1);
    // The size check alone would pass if one file was seeded twice and another lost. Together with
    // distinct ids it shows that each file was seeded once.
    std::set<UUID> once;
    for (const auto& [id, content] : seeded) EXPECT_TRUE(once.insert(id).second) << "seeded twice";
    uploaded.push_back(late);
    for (const auto& item : uploaded) EXPECT_EQ(textOf(*read(item, 0, 10)), "STORED") << item->name();
}

// Seeding can take long for a big file, so applyResults calls the seeder with the lock free. The
// item reads its open staged copy until the seeder returns and switches to the stored object after
// that.
TEST_F(VolumeResultsTest, SeedingRunsWithoutTheLockWhileTheFileStillReadsItsCopy) {
    loadSeeding();
    auto item = writeFile("a.txt", "hello");
    auto id = *item->entryID;
    stored[id] = std::make_shared<InMemorySource>(bytesOf("HELLO"));
    {
        // Part of it was given back to the disk while it streamed.
        std::lock_guard guard(volume->lock);
        // The sizes describe a large stream although the file holds 5 bytes; they matter for the
        // released range that is passed to the seeder.
        volume->growing[id] =
            TarnuVolume::Growing{.written = 5, .stream = {.frozen = 40 * MiB, .closed = true, .released = 20 * MiB}};
    }
    whileSeeding = [&](const DriveEntry&) {
        // The lock is tried from another thread because a try from this one would prove nothing:
        // if this thread already held it, that is undefined for a plain mutex and succeeds for a
        // recursive one.
        auto free = std::async(std::launch::async, [&] {
            std::unique_lock guard(volume->lock, std::try_to_lock);
            return guard.owns_lock();
        });
        EXPECT_TRUE(free.get()) << "seeding a whole file holds up every other operation";
        EXPECT_EQ(textOf(*read(item, 0, 10)), "hello") << "a read while seeding needs the store";
        // Meanwhile the file is opened for writing again: its new staged copy
        // takes the same name.
        EXPECT_FALSE(std::filesystem::exists(staged(id)));
        // Puts a file under the staged name while the seed is running. If the volume removed the
        // copy by name after seeding, instead of before, this new text would be lost.
        writeText(staged(id), "new copy");
    };
    uploadedResult(id, savedEntry("a.txt")->version).write(scope);
    volume->applyResults();
    EXPECT_EQ(seeded, (std::vector<std::pair<UUID, std::string>>{{id, "hello"}}));
    // The range starts at keptStagedHead, not at 0: the head of a staged copy is still on disk
    // after the part behind it was given back.
    EXPECT_EQ(seededReleased, (ByteRange{TarnuVolume::keptStagedHead, 20 * MiB}));
    EXPECT_EQ(readText(staged(id)), "new copy") << "seeding removed a staged copy made after the upload";
    EXPECT_EQ(textOf(*read(item, 0, 10)), "HELLO") << "once seeded, the file reads the stored object";
}

// Nothing is put in `stored`, so there is no object to open. The entry still becomes uploaded, as
// the upload did succeed, but the staged copy stays because it is the one place the content can be
// read from.
TEST_F(VolumeResultsTest, UploadWithoutKeyKeepsTheLocalCopyReadable) {
    loadSeeding();
    auto item = writeFile("a.txt", "hello");
    auto id = *item->entryID;
    uploadedResult(id, savedEntry("a.txt")->version).write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("a.txt")->state, State::uploaded);
    EXPECT_TRUE(std::filesystem::exists(staged(id)));
    EXPECT_TRUE(logged("drive: a.txt uploaded but can't stream yet (no key/URL); keeping local copy"));
    EXPECT_EQ(textOf(*read(item, 0, 10)), "hello");
}

// With its item removed, the entry has no source to switch and no reader to serve. The staged copy
// therefore goes even though `stored` has no object for it, unlike in the test above.
TEST_F(VolumeResultsTest, UploadOfAFileNoLongerShownReleasesItsStagedCopyAndStreamRecord) {
    loadSeeding();
    auto item = writeFile("a.txt", "hello");
    auto id = *item->entryID;
    StagingStream{.frozen = 5, .closed = true}.write(id, scope);
    {
        std::lock_guard guard(volume->lock);
        volume->items.remove(*item);
    }
    uploadedResult(id, savedEntry("a.txt")->version).write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("a.txt")->state, State::uploaded);
    EXPECT_FALSE(std::filesystem::exists(staged(id)));
    EXPECT_FALSE(StagingStream::read(id, scope));
    EXPECT_TRUE(std::filesystem::is_empty(results()));
}

// A deleted record removes an entry only if that entry is in the deleting state. Files in the
// folder that aren't records stay, while records that can't be decoded are removed, so they don't
// come up again on each pass.
TEST_F(VolumeResultsTest, OtherKindsAndUnreadableRecords) {
    auto kept = uploadedEntry("kept.bin", 4);
    auto going = uploadedEntry("going.bin", 4);
    going.state = State::deleting;
    seed({kept, going});
    stored[kept.fileId] = std::make_shared<InMemorySource>(bytesOf("new!"));
    loadSeeding();

    DriveResult{.fileId = kept.fileId, .kind = Kind::deleted, .version = 3}.write(scope);
    DriveResult{.fileId = going.fileId, .kind = Kind::deleted, .version = 3}.write(scope);
    writeText(results() / "notes.txt", "left alone");
    writeText(results() / "0BAD0000-0000-4000-8000-000000000000.json", "{not json");
    // Valid JSON but not a record. The content holds no id, so the file's name is what ties it to
    // the staged copy written on the next line.
    writeText(results() / "6F9619FF-8B86-D011-B42D-00C04FC964FF.rechunk.json", "[]");
    writeText(*scope.rechunkFile(*UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")), "plain copy");
    volume->applyResults();
    EXPECT_TRUE(savedEntry("kept.bin")) << "a deleted result for an uploaded entry changes nothing";
    EXPECT_FALSE(savedEntry("going.bin"));
    EXPECT_TRUE(logged("drive: going.bin deleted from R2"));
    EXPECT_TRUE(std::filesystem::exists(results() / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(results() / "0BAD0000-0000-4000-8000-000000000000.json"));
    EXPECT_FALSE(std::filesystem::exists(*scope.rechunkFile(*UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"))))
        << "an undecodable re-chunk record takes its staged copy along";

    // Carries no error text, so the log line shows "?" in its place.
    DriveResult{.fileId = kept.fileId, .kind = Kind::failed, .version = 3}.write(scope);
    volume->applyResults();
    EXPECT_TRUE(logged("drive: upload of kept.bin failed: ? (will retry)"));

    DriveResult{.fileId = kept.fileId, .kind = Kind::refreshedURL, .version = 3, .url = "https://objects.example/new"}
        .write(scope);
    volume->applyResults();
    EXPECT_EQ(savedEntry("kept.bin")->url, "https://objects.example/new");
    EXPECT_EQ(textOf(*read(find("kept.bin"), 0, 4)), "new!");
}

// Holds an uploaded file in 4 MiB chunks and a matching record that offers the same content in 1
// MiB chunks. Left unchanged, the two fit together; each test alters the one thing it is about.
class VolumeRechunkTest : public VolumeResultsTest {
  protected:
    DriveEntry file = [] {
        auto entry = uploadedEntry("movie.mp4", 8);
        entry.chunkSize = 4 * 1'048'576;
        return entry;
    }();
    UUID newContent = UUID::random();

    // Names the content the copy was made from in previousContentId and keeps the file's version,
    // since re-chunking doesn't change what the file says. The volume compares both with the entry
    // before it takes the copy.
    DriveResult record() const {
        return DriveResult{.fileId = file.fileId,
                           .kind = Kind::rechunked,
                           .version = file.version,
                           .url = "https://objects.example/v/" + newContent.lowercased(),
                           .contentId = newContent,
                           .previousContentId = file.contentIdentifier(),
                           .chunkSize = 1'048'576};
    }
    std::filesystem::path copy() const { return *scope.rechunkFile(file.fileId); }
    std::filesystem::path recordFile() const { return *scope.rechunkResultURL(file.fileId); }
};

// Each case spoils one condition of a record that would otherwise be taken. A decline is final:
// the entry keeps its old content, and both the copy and the record are deleted, so nothing is
// left to try again.
TEST_F(VolumeRechunkTest, DeclinesLeaveTheEntryAndRemoveTheStagedCopy) {
    struct Case {
        const char* what;
        std::function<void(DriveEntry&, DriveResult&)> change;
        std::string reason;
    };
    std::vector<Case> cases{
        {"pending here", [](DriveEntry& e, DriveResult&) { e.state = State::pending; }, "changed since it started"},
        {"other content", [](DriveEntry&, DriveResult& r) { r.previousContentId = UUID::random(); },
         "changed since it started"},
        {"other version", [](DriveEntry&, DriveResult& r) { r.version += 1; }, "changed since it started"},
        {"chunk size 0", [](DriveEntry&, DriveResult& r) { r.chunkSize = 0; }, "changed since it started"},
        {"no new key", [this](DriveEntry&, DriveResult&) { stored.erase(file.fileId); },
         "can't open the new copy yet (no key or link)"},
        {"pinned", [this](DriveEntry&, DriveResult&) { PinnedFiles{{file.fileId}}.write(scope); },
         "kept on this computer"},
    };
    // Counts lines instead of looking for one, because the log runs on through all cases and the
    // first four share a reason. By the fourth the line is already there three times, so the test
    // asks for one more than before.
    auto count = [&](const std::string& line) {
        auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& logged) { return logged.find(line) != std::string::npos; });
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = "drive: movie.mp4: not taking the re-chunked copy (" + c.reason + "); still streaming the old one";
        auto before = count(line);
        auto entry = file;
        auto result = record();
        // Set again in each round and before the change runs, because the "no new key" case erases
        // it.
        stored[file.fileId] = std::make_shared<InMemorySource>(bytesOf("12345678"));
        c.change(entry, result);
        // A pending entry has its content in the staging folder, so the file is put there before
        // the volume loads the catalogue.
        if (entry.state == State::pending) writeText(*scope.stagingFile(file.fileId), "12345678");
        seed({entry});
        loadSeeding();
        writeText(copy(), "12345678");
        result.writeRechunk(scope);
        volume->applyResults();
        EXPECT_EQ(count(line), before + 1);
        EXPECT_EQ(savedEntry("movie.mp4")->contentId, entry.contentId);
        EXPECT_FALSE(savedEntry("movie.mp4")->rechunk);
        EXPECT_FALSE(std::filesystem::exists(copy()));
        EXPECT_FALSE(std::filesystem::exists(recordFile()));
        // Keeps a pin list from leaking into a later round. Where no case wrote one, remove just
        // returns false.
        std::filesystem::remove(*scope.url("pinned.json"));
    }
}

// An open handle holds the takeover back even if it is for reading, so that the content under a
// reader isn't swapped. Unlike a decline, waiting keeps the record and the copy for a later pass.
TEST_F(VolumeRechunkTest, WaitsWhileOpenThenTakesOver) {
    seed({file});
    stored[file.fileId] = std::make_shared<InMemorySource>(bytesOf("12345678"));
    loadSeeding();
    auto item = find("movie.mp4");
    ASSERT_TRUE(volume->openItem(item, Mode::read));
    writeText(copy(), "12345678");
    record().writeRechunk(scope);
    auto waitLine = "drive: movie.mp4 is open; its re-chunked copy takes over once it's closed";
    // The passes fall at 0 s and 10 s on the test clock; both find the file open, but the second
    // stays quiet.
    for (int pass = 0; pass < 2; ++pass) {
        volume->applyResults();
        clock->advance(std::chrono::seconds(10));
    }
    auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(waitLine) != std::string::npos; }),
              1)
        << "two passes within 300 s log the wait once";
    EXPECT_TRUE(std::filesystem::exists(recordFile()));
    EXPECT_TRUE(std::filesystem::exists(copy()));
    EXPECT_EQ(savedEntry("movie.mp4")->contentId, file.contentId);

    volume->closeItem(item, 0);
    // The same bytes in a new object, so the pointer check below can tell whether the item really
    // opened the new copy.
    auto newSource = std::make_shared<InMemorySource>(bytesOf("12345678"));
    stored[file.fileId] = newSource;
    volume->applyResults();
    auto entry = *savedEntry("movie.mp4");
    EXPECT_EQ(entry.contentId, newContent);
    EXPECT_EQ(entry.chunkSize, 1'048'576);
    // The entry remembers which content it moved from and to, while its version stays as it was.
    ASSERT_TRUE(entry.rechunk);
    EXPECT_EQ(entry.rechunk->from, *file.contentId);
    EXPECT_EQ(entry.rechunk->to, newContent);
    EXPECT_EQ(entry.version, file.version);
    EXPECT_EQ(item->source(), newSource);
    EXPECT_EQ(seeded.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(copy()));
    EXPECT_FALSE(std::filesystem::exists(recordFile()));
    // The sizes are bytes divided by 1024: 4 * 1,048,576 gives 4096 KiB and 1,048,576 gives 1024
    // KiB.
    EXPECT_TRUE(logged("drive: movie.mp4 re-chunked (4096 KiB \u2192 1024 KiB chunks); now streaming the new copy"));
}

// The entry stays in the catalogue but its item is removed. Everything else about the record
// matches, so the missing item is what gets it declined.
TEST_F(VolumeRechunkTest, ARecordForAFileNoItemShowsIsDeclined) {
    auto first = file;
    first.contentId.reset();
    first.url.reset();
    seed({first});
    stored[file.fileId] = std::make_shared<InMemorySource>(bytesOf("12345678"));
    loadSeeding();
    {
        std::lock_guard guard(volume->lock);
        volume->items.remove(*volume->items.withEntry(file.fileId));
    }
    auto result = record();
    // Needed because record() takes this field from `file`, which still has its contentId; with
    // that value the content wouldn't match the seeded entry.
    result.previousContentId = file.fileId;  // content never re-keyed: the file id is the content
    result.writeRechunk(scope);
    volume->applyResults();
    EXPECT_TRUE(logged("not taking the re-chunked copy (not in the drive)"));
}

}  // namespace
}  // namespace tarnu::test
