#include <gtest/gtest.h>

#include "TarnuCore/Reencryption/ContentRef.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

UUID id(const char* text) { return *UUID::parse(text); }

const UUID a = id("0AAAAAAA-0000-4000-8000-000000000001");
const UUID b = id("A0000000-0000-4000-8000-000000000002");
const UUID c = id("C0000000-0000-4000-8000-000000000003");

SyncItem file(const char* item, std::optional<UUID> content, ContentKey key, std::uint64_t size = 10,
              std::int64_t chunkSize = 4) {
    SyncItem made;
    made.id = id(item);
    made.name = item;
    made.contentId = content;
    made.setContentKey(key);
    made.size = size;
    made.chunkSize = chunkSize;
    made.device = "d";
    return made;
}

SyncVersion version(UUID content, ContentKey key, std::uint64_t size = 20, std::int64_t chunkSize = 8) {
    SyncVersion made;
    made.contentId = content;
    made.setContentKey(key);
    made.size = size;
    made.chunkSize = chunkSize;
    return made;
}

SyncManifest catalogue(std::vector<SyncItem> items) {
    SyncManifest manifest;
    for (auto& item : items) manifest.items.emplace(item.id, std::move(item));
    return manifest;
}

constexpr ContentKey team1{KeyScope::team, 1}, team9{KeyScope::team, 9}, folder5{KeyScope::folder, 5},
    drive1{KeyScope::drive, 1}, drive2{KeyScope::drive, 2}, restricted1{KeyScope::restricted, 1};

TEST(ContentRef, AllCollectsOneReferencePerContentWithTheGreatestKey) {
    SyncItem folder = file("00000000-0000-4000-8000-00000000000f", std::nullopt, team1);
    folder.folder = true;
    SyncItem deleted = file("00000000-0000-4000-8000-000000000001", a, drive1, 11, 3);
    deleted.deleted = true;
    deleted.history = {version(b, team9, 7, 2)};
    // c: first met under team 9 (item 2's history), then under drive 1
    // (item 3's content): the drive key wins with its own size and chunk size.
    SyncItem second = file("00000000-0000-4000-8000-000000000002", std::nullopt, team1);
    second.history = {version(c, team9, 1, 1)};
    SyncItem third = file("00000000-0000-4000-8000-000000000003", c, drive1, 30, 6);
    // Equal keys: the first record met stays (item 1's version of b).
    third.history = {version(b, team9, 99, 99)};
    // A re-chunked content is not collected.
    third.rechunked = {SyncRechunk{id("E0000000-0000-4000-8000-00000000000e"), {}, true}};

    struct Case {
        const char* name;
        SyncManifest manifest;
        std::map<UUID, ContentRef> expected;
    };
    const std::vector<Case> cases{
        {"no items", {}, {}},
        {"only folders", catalogue({folder}), {}},
        {"deleted file and its kept version",
         catalogue({folder, deleted}),
         {{a, {a, drive1, 11, 3}}, {b, {b, team9, 7, 2}}}},
        {"greater key wins, equal keys keep the first",
         catalogue({deleted, second, third}),
         {{a, {a, drive1, 11, 3}}, {b, {b, team9, 7, 2}}, {c, {c, drive1, 30, 6}}}},
    };
    for (const auto& each : cases) EXPECT_EQ(ContentRef::all(each.manifest), each.expected) << each.name;
}

TEST(ContentRef, KeysOrderByScopeRankBeforeVersionAndWalkingByIdText) {
    EXPECT_LT(team9, drive1);
    EXPECT_LT(folder5, drive1);
    EXPECT_LT(team9, folder5);
    EXPECT_LT(drive2, restricted1);
    EXPECT_LT(drive1, drive2);

    // A digit sorts before a letter in the id text.
    std::map<UUID, ContentRef> refs{{c, {c, team1, 0, 1}}, {b, {b, team1, 0, 1}}, {a, {a, team1, 0, 1}}};
    std::vector<UUID> walked;
    for (const auto& ref : ContentRef::walkingOrder(refs)) walked.push_back(ref.id);
    EXPECT_EQ(walked, (std::vector<UUID>{a, b, c}));
}

TEST(ContentRef, StoredSizeCountsTwentyEightBytesPerChunk) {
    EXPECT_EQ((ContentRef{a, team1, 0, 4}.storedSize()), 0u);
    EXPECT_EQ((ContentRef{a, team1, 10, 4}.storedSize()), 10u + 3 * 28);
    EXPECT_EQ((ContentRef{a, team1, 8, 4}.storedSize()), 8u + 2 * 28);
    EXPECT_EQ((ContentRef{a, team1, 8, 0}.storedSize()), std::nullopt);
    // The largest that fits, then one byte more: the overhead overflows the
    // addition, and with more chunks the multiplication.
    EXPECT_EQ((ContentRef{a, team1, UINT64_MAX / 29, 1}.storedSize()), UINT64_MAX / 29 * 29);
    EXPECT_EQ((ContentRef{a, team1, UINT64_MAX / 29 + 1, 1}.storedSize()), std::nullopt);
    EXPECT_EQ((ContentRef{a, team1, UINT64_MAX / 28 + 1, 1}.storedSize()), std::nullopt);
}

// The catalogue of one team drive in memory; every store call is logged.
class RecordKeys : public ::testing::Test {
  protected:
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::FaultyObjectStore> store = std::make_shared<test::FaultyObjectStore>(memory);
    Workspace workspace = Workspace::shared("team-r", store, {{1, Bytes(32, 1)}});
    DriveInfo drive{UUID::random(), "Docs", std::nullopt, {}, std::nullopt, std::nullopt, "team-r"};

    void store_(const SyncManifest& manifest) {
        memory->putObject(workspace.manifestKey(drive.id), manifest.seal(workspace.vault));
    }
    SyncManifest stored() const {
        return SyncManifest::open(*memory->contents(workspace.manifestKey(drive.id)), workspace.vault);
    }
    std::size_t writes() const {
        std::size_t count = 0;
        for (const auto& call : store->calls()) count += call.starts_with("conditionalPut") || call.starts_with("put");
        return count;
    }
};

TEST_F(RecordKeys, RaisesOnlyAndWritesOnlyWhenSomethingRose) {
    SyncItem item = file("00000000-0000-4000-8000-000000000001", a, drive2);
    item.history = {version(b, team1)};
    store_(catalogue({item}));

    // The item's own content is not named (and drive 2 would not rise to
    // drive 1): only the kept version rises.
    workspace.recordKeys({{b, restricted1}, {c, restricted1}}, drive);
    auto after = stored().items.at(item.id);
    EXPECT_EQ(after.contentKey(), drive2);
    EXPECT_EQ(after.history.at(0).contentKey(), restricted1);
    EXPECT_EQ(writes(), 1u);

    // Nothing to raise: equal or smaller keys write nothing.
    workspace.recordKeys({{a, drive1}, {b, restricted1}}, drive);
    EXPECT_EQ(stored().items.at(item.id).contentKey(), drive2);
    EXPECT_EQ(writes(), 1u);
}

TEST_F(RecordKeys, NoCatalogueWritesNothingAndNoSealingVaultReadsNothing) {
    workspace.recordKeys({{a, restricted1}}, drive);
    EXPECT_EQ(writes(), 0u);
    EXPECT_FALSE(memory->contents(workspace.manifestKey(drive.id)));

    DriveInfo closed = drive;
    closed.access = UUID::random();
    const auto before = store->calls().size();
    try {
        workspace.recordKeys({{a, restricted1}}, closed);
        ADD_FAILURE() << "recorded without a key";
    } catch (const DriveAccessError& error) {
        EXPECT_EQ(error, DriveAccessError::notOnDrive("Docs"));
    }
    EXPECT_EQ(store->calls().size(), before);
}

}  // namespace
}  // namespace tarnu
