/*
 * Seeds a drive folder with a catalogue, staged bytes, attributes or stream records, then loads a
 * volume over it and checks what the load made of them. The seeding comes before load(), because
 * that is when the volume reads the folder and the settings. What the volume holds in memory, such
 * as its items, catalogue and next number, is mostly looked at under volume->lock, while
 * DriveCatalog::load and the text helpers show what reached the disk. The remaining tests cover
 * the volume's identity and which names a read-only drive still accepts.
 */
#include "FileSystemExtension/ExtendedAttributes.h"
#include "tests/FileSystemExtension/VolumeFixture.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;

const char* folderA = "0A000000-0000-4000-8000-000000000001";
const char* fileB = "0B000000-0000-4000-8000-000000000002";
const char* fileC = "0C000000-0000-4000-8000-000000000003";

TEST_F(VolumeTest, CatalogueBecomesItemsNumberedInOrder) {
    auto a = entry(folderA, "A", State::folder);
    auto b = entry(fileB, "B", State::pending, a.fileId);
    auto c = entry(fileC, "C", State::uploaded, a.fileId);
    c.size = 5'000'000;
    // Second in the catalogue, yet B after it is expected to be 1002: an entry being deleted takes
    // no number.
    auto gone = entry("0D000000-0000-4000-8000-000000000004", "gone", State::deleting);
    // Its parent gets no item, so the orphan is expected to hang from the root, item 2, instead of
    // being lost.
    auto orphan = entry("0E000000-0000-4000-8000-000000000005", "orphan", State::folder, gone.fileId);
    writeCatalog({a, gone, b, c, orphan});
    stage(b.fileId, "0123456789");

    auto volume = load();
    std::lock_guard guard(volume->lock);
    struct Expected {
        ItemID id;
        const char* name;
        ItemID parent;
        ItemType type;
    };
    // The numbers start at 1001 and follow the order given to writeCatalog. A is 1001, gone is
    // passed over, then B, C and orphan get 1002 to 1004.
    for (auto e : {Expected{1001, "A", 2, ItemType::directory}, Expected{1002, "B", 1001, ItemType::file},
                   Expected{1003, "C", 1001, ItemType::file}, Expected{1004, "orphan", 2, ItemType::directory}}) {
        auto item = volume->item(e.id);
        ASSERT_TRUE(item) << e.name;
        EXPECT_EQ(item->name(), e.name);
        EXPECT_EQ(item->parentIdentifier(), e.parent) << e.name;
        EXPECT_EQ(item->itemType, e.type) << e.name;
    }
    // The size of a pending file comes from its staged data, the ten bytes written above.
    EXPECT_EQ(volume->item(1002)->source()->size(), 10u);
    // Stored files without a way to reach them still list with their size.
    EXPECT_EQ(volume->item(1003)->source()->size(), 5'000'000u);
    // Even a read of zero bytes fails, so the error comes from the missing remote source and not
    // from the range asked for.
    EXPECT_EQ(readNow(*volume->item(1003)->source(), 0, 0).error(), EACCES);
    EXPECT_EQ(volume->item(2), volume->root);
    EXPECT_FALSE(volume->item(1));
    // The deleting entry is kept, without an item.
    EXPECT_EQ(volume->catalog.size(), 5u);
    // The bracketed counts add up to four: A and orphan, C, then B. The deleting entry shows only
    // in the total of five.
    EXPECT_TRUE(logged("drive: 5 catalog entries (2 folders, 1 uploaded, 1 pending)"));
    EXPECT_TRUE(logged("drive: staging limit 10240 MB"));
}

TEST_F(VolumeTest, StagedFilesAreRecoveredOrDropped) {
    auto writing = entry(fileB, "draft.txt", State::writing);
    // An entry found still in the writing state was cut short. Its staged bytes are kept as a new
    // version, so 4 becomes 5, and its size is taken from the staged file.
    writing.version = 4;
    // Nothing is staged for this one, so there are no bytes left to upload and the load drops it.
    auto missing = entry(fileC, "lost.txt", State::pending);
    writeCatalog({writing, missing});
    stage(writing.fileId, "0123456789");

    auto volume = load();
    // Read back from disk, so the recovery has to be saved by the load and not just held in
    // memory.
    auto saved = DriveCatalog::load(DriveScope::main);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->entries.size(), 1u);
    EXPECT_EQ(saved->entries[0].state, State::pending);
    EXPECT_EQ(saved->entries[0].version, 5);
    EXPECT_EQ(saved->entries[0].size, 10u);
    EXPECT_TRUE(logged("drive: dropping lost.txt: staged data missing"));
    std::lock_guard guard(volume->lock);
    // The dropped entry's number stays used.
    EXPECT_EQ(volume->nextID, 1002u);
    // nextID holds the last number given out. The two entries used 1001 and 1002, so the next call
    // moves on to 1003.
    EXPECT_EQ(volume->takeNextID(), 1003u);
}

TEST_F(VolumeTest, ContentIdIsRecoveredFromTheDownloadLink) {
    auto linked = entry(fileB, "movie.mp4", State::uploaded);
    // The last path part, without the query, is a UUID that differs from the entry's content id.
    // The link wins.
    linked.url = "https://files.example/v/3f2504e0-4f89-41d3-9a0c-0305e82c3301?sig=x";
    linked.contentId = *UUID::parse("11111111-1111-4111-8111-111111111111");
    auto plain = entry(fileC, "photo.jpg", State::uploaded);
    // The last path part is no UUID here, so the stored content id has to stay as it is.
    plain.url = "https://files.example/v/not-a-uuid";
    plain.contentId = *UUID::parse("22222222-2222-4222-8222-222222222222");
    writeCatalog({linked, plain});

    std::vector<DriveEntry> asked;
    TarnuVolume::Options options;
    // Called during the load, once for each of the two uploaded entries. The copies kept in asked
    // show that the content id was already put right when the source was requested.
    options.makeRemote = [&](const DriveEntry& e) -> std::shared_ptr<ByteSource> {
        asked.push_back(e);
        return std::make_shared<InMemorySource>(Bytes{1, 2, 3});
    };
    auto volume = load(std::move(options));
    ASSERT_EQ(asked.size(), 2u);
    // The link spells the id in lower case. The comparison is between parsed UUIDs, so letter case
    // plays no part.
    EXPECT_EQ(asked[0].contentId, UUID::parse("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
    EXPECT_EQ(asked[1].contentId, plain.contentId);
    EXPECT_TRUE(logged("drive: movie.mp4: recovered content id from its URL"));
    std::lock_guard guard(volume->lock);
    EXPECT_EQ(volume->entry(linked.fileId)->contentId, asked[0].contentId);
}

TEST_F(VolumeTest, VolumeWithoutInitialItemsServesTheDemoFile) {
    auto volume = load();
    std::lock_guard guard(volume->lock);
    auto hello = volume->items.child(ItemIDs::root, "hello.txt");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->identifier, ItemIDs::demo);
    EXPECT_EQ(hello->source()->size(), 17u);
    EXPECT_EQ(text(*readNow(*hello->source(), 0, 100)), "hello from tarnu\n");
    // Seventeen bytes less an offset of 5 leaves 12, however many are asked for.
    EXPECT_EQ(text(*readNow(*hello->source(), 5, 1000)), " from tarnu\n");
    // A read starting exactly at the end succeeds with no bytes and is not an error.
    EXPECT_TRUE(readNow(*hello->source(), 17, 10)->empty());
}

TEST_F(VolumeTest, DamagedCatalogueIsKeptAsideAndNeverOverwritten) {
    // Cut off inside a string, as a half-written file would be, so it can't be parsed.
    std::string damaged = "{\"entries\": [ {\"fileId\": \"not";
    writeText(driveFolder() / "catalog.json", damaged);
    // These attributes are valid. Any later rewrite of the file would therefore show as a
    // difference from this text.
    std::string attributes = encodeXattrsPlist({{*UUID::parse(fileB), {{"tag", Bytes{1}}}}});
    writeText(driveFolder() / "xattrs.plist", attributes);

    auto volume = load();
    EXPECT_TRUE(volume->readOnly);
    EXPECT_TRUE(volume->catalogDamaged);
    EXPECT_EQ(readText(driveFolder() / "catalog.json.corrupt"), damaged);
    EXPECT_TRUE(volume->refusesChange({"report.pdf"}));
    {
        std::lock_guard guard(volume->lock);
        EXPECT_EQ(volume->catalog.size(), 0u);
        // Called directly to show that the save itself holds back, and not just the callers that
        // ask refusesChange first.
        volume->saveCatalog();
    }
    // Nothing may stand in its place: an empty catalogue would be taken for
    // every file deleted.
    EXPECT_FALSE(std::filesystem::exists(driveFolder() / "catalog.json"));
    // The change is accepted in memory although the volume is read-only; the save below must still
    // leave the file on disk untouched.
    ASSERT_TRUE(volume->setXattr(*volume->root, "user.x", Bytes{2}, TarnuVolume::XattrPolicy::always));
    {
        std::lock_guard guard(volume->lock);
        volume->saveXattrs();
    }
    EXPECT_EQ(readText(driveFolder() / "xattrs.plist"), attributes);

    // A second damaged file does not replace the first one kept aside.
    writeText(driveFolder() / "catalog.json", "[]");
    // An empty array is valid JSON but not the object with entries that a catalogue is, so it
    // counts as damaged too. It gets the suffix -2 because the first name is taken.
    load();
    EXPECT_EQ(readText(driveFolder() / "catalog.json.corrupt"), damaged);
    EXPECT_EQ(readText(driveFolder() / "catalog.json.corrupt-2"), "[]");
}

TEST_F(VolumeTest, MissingCatalogueStartsEmptyAndWritable) {
    auto volume = load();
    // A missing file is not a damaged one: there is nothing to protect, so changes and saves stay
    // allowed.
    EXPECT_FALSE(volume->readOnly);
    auto saved = DriveCatalog::load(DriveScope::main);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->entries.empty());
}

TEST_F(VolumeTest, IdentityFollowsTheDriveRecord) {
    auto fixed = *UUID::parse(TarnuVolume::fixedVolumeUUID);
    EXPECT_EQ(TarnuVolume::identity(std::nullopt).uuid, fixed);
    EXPECT_EQ(TarnuVolume::identity(std::nullopt).name, "Tarnu");

    MountedDrive personal{.id = DriveScope::main.id, .name = "My Drive"};
    EXPECT_EQ(TarnuVolume::identity(personal).uuid, fixed);
    EXPECT_EQ(TarnuVolume::identity(personal).name, "My Drive");
    // Generation 0 means the same as none at all: both keep the fixed UUID.
    personal.mountGeneration = 0;
    EXPECT_EQ(TarnuVolume::identity(personal).uuid, fixed);
    personal.mountGeneration = 1;
    auto next = TarnuVolume::identity(personal).uuid;
    EXPECT_NE(next, fixed);
    // From generation 1 on the UUID is derived from the fixed one and the number, so the same
    // generation gives the same volume again.
    EXPECT_EQ(next, UUID::derived(fixed.lowercased() + "/volume/1"));
    auto textForm = next.lowercased();
    // In the 8-4-4-4-12 text form, character 14 is the version digit, 5 for a name-based UUID.
    // Character 19 carries the variant, whose two top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(textForm[14], '5');
    EXPECT_NE(std::string("89ab").find(textForm[19]), std::string::npos);

    MountedDrive team{.id = *UUID::parse(fileB), .name = "Team", .readOnly = true};
    // A drive other than the main one uses its own id as the volume's UUID.
    EXPECT_EQ(TarnuVolume::identity(team).uuid, team.id);
}

TEST_F(VolumeTest, ReadOnlyDriveStillTakesLocalOnlyNames) {
    MountedDrive drive{.id = DriveScope::main.id, .name = "Tarnu", .readOnly = true};
    auto volume = load({.drive = drive});
    EXPECT_FALSE(volume->refusesChange({"._report.pdf"}));
    EXPECT_FALSE(volume->refusesChange({".DS_Store"}));
    EXPECT_TRUE(volume->refusesChange({"report.pdf"}));
    // One ordinary name among those given is enough for a refusal.
    EXPECT_TRUE(volume->refusesChange({"._x", "y"}));
    // The name is matched from its start, so a longer name with a known beginning is local as
    // well, while the next one, with the known name at its end, is not.
    EXPECT_TRUE(TarnuVolume::isLocalOnly({".fseventsd-old"}));
    EXPECT_FALSE(TarnuVolume::isLocalOnly({"x.DS_Store"}));
    EXPECT_FALSE(load()->refusesChange({"report.pdf"}));
}

TEST_F(VolumeTest, StagingLimitLineFollowsTheSetting) {
    // Set before the load, which is when the line is logged.
    defaults()->setInteger("stagingLimitMB", 2048);
    load();
    EXPECT_TRUE(logged("drive: staging limit 2048 MB"));
}

TEST_F(VolumeTest, StreamRecordsAreRestoredAtLoad) {
    constexpr std::uint64_t MiB = TarnuVolume::MiB;
    auto big = entry(fileB, "big.bin", State::pending);
    auto exact = entry(fileC, "exact.bin", State::pending);
    auto small = entry(folderA, "small.bin", State::pending);
    writeCatalog({big, exact, small});
    for (auto& e : {big, exact, small}) stage(e.fileId, "data");
    // Left open with 56 MiB released, as if the volume had stopped in the middle of the stream.
    StagingStream{.frozen = 192 * MiB, .stale = false, .closed = false, .released = 56 * MiB}.write(big.fileId,
                                                                                                    DriveScope::main);
    StagingStream{.frozen = 192 * MiB, .stale = false, .closed = true, .released = 16 * MiB}.write(exact.fileId,
                                                                                                   DriveScope::main);
    StagingStream{.frozen = 0, .stale = false, .closed = false, .released = 0}.write(small.fileId, DriveScope::main);

    auto volume = load();
    std::lock_guard guard(volume->lock);
    auto source = [&](const DriveEntry& e) {
        return std::dynamic_pointer_cast<StagingSource>(volume->items.withEntry(e.fileId)->source());
    };
    // The released range starts at 16 MiB and ends at the recorded mark, 56 MiB here. The mark of
    // exact is 16 MiB itself, which leaves an empty range, so it reports none.
    EXPECT_EQ(source(big)->released(), (ByteRange{16 * MiB, 56 * MiB}));
    // The load closes the stream it found open and writes that back, keeping the other fields.
    EXPECT_EQ(StagingStream::read(big.fileId, DriveScope::main),
              (StagingStream{.frozen = 192 * MiB, .stale = false, .closed = true, .released = 56 * MiB}));
    // Counted from the four staged bytes, not from the frozen size in the record.
    EXPECT_EQ(volume->growing.at(big.fileId).written, 4u);
    EXPECT_FALSE(source(exact)->released());
    EXPECT_TRUE(volume->growing.contains(exact.fileId));
    // With nothing frozen the file is not treated as a growing stream, even though it has a
    // record.
    EXPECT_FALSE(volume->growing.contains(small.fileId));
}

}  // namespace
}  // namespace tarnu::test
