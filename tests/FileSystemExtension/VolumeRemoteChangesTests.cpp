/*
 * Hands the volume lists of changes made on other computers, as remote-changes.json, and checks
 * what it takes in. A test seeds the catalogue, loads the volume with a sink for kernel
 * invalidations, builds changes with add, update and remove, and passes them through take. The
 * volume compares each change with the state it expects here, then applies it, keeps a conflict
 * copy or skips it. The results are read from the tree, the saved catalogue, the log and the
 * recorded invalidations.
 */
#include <fmt/format.h>

#include "Tarnu/Store/RemoteChanges.h"
#include "TarnuCore/Catalog/CatalogTime.h"
#include "TarnuCore/Catalog/DriveSync.h"
#include "TarnuCore/Platform/PathSafety.h"
#include "tests/FileSystemExtension/VolumeFixture.h"
#include "tests/FileSystemExtension/VolumeTestSupport.h"

namespace tarnu::test {
namespace {

using State = DriveEntry::State;
using Kind = CatalogChange::Kind;
using Mode = TarnuVolume::OpenMode;

class VolumeRemoteChangesTest : public VolumeOperationsTest {
  protected:
    // Grows over the whole test and is not cleared between lists or mounts, so a check that
    // something is absent must come before any step that adds it.
    std::vector<TarnuVolume::KernelInvalidation> invalidated;

    void SetUp() override {
        VolumeOperationsTest::SetUp();
        std::filesystem::create_directories(folder.path() / "container");
    }

    // The sink belongs to one volume object, so a test that resets the volume must come through
    // here again. It is set after the load, so what the load itself might announce is not
    // recorded.
    std::shared_ptr<TarnuVolume> loadWatched() {
        load();
        volume->setInvalidationSink([this](std::vector<TarnuVolume::KernelInvalidation> list, bool) {
            invalidated.insert(invalidated.end(), list.begin(), list.end());
        });
        return volume;
    }

    static DriveEntry folderEntry(std::string name, std::optional<UUID> parent = {}) {
        auto entry = DriveEntry::newFolder(UUID::random(), std::move(name), parent, Date{});
        return entry;
    }

    static SyncItem syncItem(const DriveEntry& entry) { return syncItemOf(entry); }
    // An item that only the other computer knows: it gets a random id and is not seeded. Files
    // have size 3, and the parent may be an item that comes later in the list, or one that does
    // not exist.
    static SyncItem newItem(std::string name, bool isFolder, std::optional<UUID> parent = {}) {
        DriveEntry entry = isFolder ? folderEntry(std::move(name), parent) : uploadedEntry(std::move(name), 3, parent);
        return syncItem(entry);
    }
    static CatalogChange add(SyncItem item) { return {Kind::add, std::move(item), std::nullopt}; }
    // The last field is the state the other side believed this computer to have. The volume
    // compares it with its own entry, so passing an outdated entry as "was" makes the change a
    // stale one. An add expects nothing.
    static CatalogChange update(const DriveEntry& was, SyncItem now) { return {Kind::update, now, syncItem(was)}; }
    static CatalogChange remove(const DriveEntry& was) { return {Kind::remove, syncItem(was), syncItem(was)}; }

    // Goes the whole way through the file, which must be gone afterwards so that the same list is
    // not taken twice. A failed ASSERT here ends only this helper, not the test that called it.
    void take(const std::vector<CatalogChange>& changes) {
        ASSERT_TRUE(writeRemoteChanges(scope, changes));
        volume->takeRemoteChanges();
        EXPECT_FALSE(std::filesystem::exists(*scope.remoteChangesURL()));
    }

    std::int64_t generation() {
        std::lock_guard guard(volume->lock);
        return volume->generation;
    }

    // With a name, the item is the folder in which the kernel must forget that name; without one,
    // it is the file whose cached pages must go.
    bool wasInvalidated(ItemID item, std::optional<std::string> name = {}) const {
        return std::find(invalidated.begin(), invalidated.end(), TarnuVolume::KernelInvalidation{item, name}) !=
               invalidated.end();
    }
};

TEST_F(VolumeRemoteChangesTest, AddsMovesRenamesDeletesAndConflictCopiesApplyInOneStep) {
    auto a = folderEntry("A");
    auto x = uploadedEntry("x.txt", 3, a.fileId);
    auto y = uploadedEntry("y.txt", 3);
    auto p = uploadedEntry("p.txt", 5);
    p.state = State::pending;
    seed({a, x, y, p});
    // A pending file has its bytes in the staged copy, here 5 of them to match the entry's size.
    writeText(*scope.stagingFile(p.fileId), "local");
    loadWatched();
    auto before = generation();
    // Held from before the change, to show below that the move keeps the item and does not make a
    // new one.
    auto xItem = find("x.txt", find("A"));
    auto aItem = find("A");

    auto b = newItem("B", true);
    auto c = newItem("c.txt", false, b.id);
    // One update that renames, moves and brings new content together, so all three must be applied
    // and logged from a single change.
    auto x2 = syncItem(x);
    x2.name = "x2.txt";
    x2.parentId = b.id;
    x2.contentId = UUID::random();
    x2.size = 7;
    stored[x.fileId] = std::make_shared<InMemorySource>(bytesOf("version"));
    // Expects p as it stands here, but p is still pending: both sides have edited it, which calls
    // for a conflict copy.
    auto theirs = syncItem(p);
    theirs.contentId = UUID::random();
    theirs.size = 6;
    // The file inside B comes before B in the list, and the move into B too.
    take({add(c), update(x, x2), add(b), update(p, theirs), remove(y)});

    // Five changes make one step of the generation, not five.
    EXPECT_EQ(generation(), before + 1);
    auto bItem = find("B");
    ASSERT_TRUE(bItem);
    EXPECT_TRUE(find("c.txt", bItem)) << "a file whose folder comes later in the list still lands in it";
    EXPECT_FALSE(find("c.txt"));
    auto moved = find("x2.txt", bItem);
    ASSERT_EQ(moved, xItem);
    EXPECT_EQ(textOf(*read(moved, 0, 10)), "version");
    EXPECT_FALSE(find("y.txt"));
    EXPECT_EQ(savedEntry("p.txt")->state, State::pending) << "edited here: the local file stays as it is";
    auto copyName = DriveSync::conflictName("p.txt", "Laptop", false);
    ASSERT_TRUE(find(copyName));
    EXPECT_EQ(savedEntry(copyName)->contentId, theirs.contentId);

    auto saved = *savedEntry("x2.txt");
    EXPECT_EQ(saved.parentId, b.id);
    EXPECT_EQ(saved.contentId, x2.contentId);
    // The content is new, so the local version goes up by one even though the bytes were written
    // elsewhere.
    EXPECT_EQ(saved.version, x.version + 1);
    EXPECT_EQ(savedEntry("c.txt")->parentId, b.id);
    EXPECT_FALSE(savedEntry("y.txt"));
    for (auto line : {"drive: from Laptop: new folder B", "drive: from Laptop: new file B/c.txt",
                      "drive: from Laptop: moved to B/x2.txt", "drive: from Laptop: new version of B/x2.txt",
                      "drive: from Laptop: removed y.txt"})
        EXPECT_TRUE(logged(line)) << line;

    // The kernel forgets the old names and the new content's cached pages.
    EXPECT_TRUE(wasInvalidated(aItem->identifier, "x.txt"));
    EXPECT_TRUE(wasInvalidated(xItem->identifier));
    EXPECT_TRUE(wasInvalidated(ItemIDs::root, "y.txt"));
    EXPECT_TRUE(wasInvalidated(ItemIDs::root, "B"));
}

TEST_F(VolumeRemoteChangesTest, ChangesThatNoLongerFitAreSkipped) {
    auto a = folderEntry("A");
    auto inner = folderEntry("inner", a.fileId);
    auto q = uploadedEntry("q.txt", 3);
    auto pending = uploadedEntry("pending.txt", 3);
    pending.state = State::pending;
    auto taken = uploadedEntry("taken.txt", 3);
    seed({a, inner, q, pending, taken});
    writeText(*scope.stagingFile(pending.fileId), "abc");
    loadWatched();

    // Expects the name old.txt while the entry here is q.txt, so the rename must not happen.
    auto staleExpected = update(q, syncItem(q));
    staleExpected.expected->name = "old.txt";
    staleExpected.item.name = "renamed.txt";
    // Without an expected state there is nothing to compare with, and the removal is refused.
    auto noExpected = remove(q);
    noExpected.expected.reset();
    // Moving A into its own child would make a ring cut off from the root.
    auto intoItself = syncItem(a);
    intoItself.parentId = inner.fileId;
    // Both want a name that is taken here. The first gets the usual copy name with the device in
    // it, and the second, finding that one taken as well, must get yet another.
    auto collide = newItem("taken.txt", false);
    auto collideAgain = newItem("taken.txt", false);
    auto orphan = newItem("orphan.txt", false, UUID::random());
    take({staleExpected, noExpected, remove(pending), update(a, intoItself), add(syncItem(taken)), add(collide),
          add(collideAgain), add(orphan)});

    EXPECT_TRUE(logged("drive: skipped a change from Laptop to renamed.txt: changed here since"));
    EXPECT_TRUE(logged("drive: kept q.txt, removed on Laptop: changed here since"));
    EXPECT_TRUE(logged("drive: kept pending.txt, removed on Laptop: changed here since"));
    EXPECT_TRUE(find("q.txt"));
    EXPECT_TRUE(find("pending.txt"));
    EXPECT_TRUE(find("A")) << "a folder moved into its own subfolder stays where it is";
    EXPECT_EQ(savedEntry("A")->parentId, std::nullopt);
    auto first = DriveSync::conflictName("taken.txt", "Laptop", false);
    EXPECT_TRUE(find(first));
    // The plain copy name belongs to the first colliding item. The add of taken.txt under its
    // known id, listed earlier, therefore made no copy of itself.
    EXPECT_EQ(savedEntry(first)->fileId, collide.id);
    // Fetched by id, because the test does not fix which name the second copy gets.
    auto second = *volume->entry(collideAgain.id);
    EXPECT_NE(second.name, first);
    EXPECT_TRUE(find(second.name));
    EXPECT_TRUE(find("orphan.txt")) << "an unknown folder puts the file in the root";
    EXPECT_EQ(savedEntry("orphan.txt")->parentId, std::nullopt);
}

TEST_F(VolumeRemoteChangesTest, EmptyAndDamagedFilesAreDeletedWithoutEffect) {
    loadWatched();
    auto before = generation();
    // An empty list, text that is not JSON, and a change of an unknown kind. None of them moves
    // the generation, and the file is deleted in each case, so it does not come up again at the
    // next intake.
    for (auto text : {"[]", "{not json", R"([{"kind":"move","item":{}}])"}) {
        SCOPED_TRACE(text);
        writeText(*scope.remoteChangesURL(), text);
        volume->takeRemoteChanges();
        EXPECT_FALSE(std::filesystem::exists(*scope.remoteChangesURL()));
        EXPECT_EQ(generation(), before);
    }
    EXPECT_TRUE(logged("remote-changes.json does not decode"));
}

TEST_F(VolumeRemoteChangesTest, NewVersionOfAnOpenFileWaitsForTheLastClose) {
    auto f = uploadedEntry("f.txt", 3);
    stored[f.fileId] = std::make_shared<InMemorySource>(bytesOf("old"));
    seed({f});
    loadWatched();
    auto item = find("f.txt");
    ASSERT_TRUE(volume->openItem(item, Mode::read));
    auto now = syncItem(f);
    now.contentId = UUID::random();
    now.size = 5;
    // The newer bytes are in place before the list is taken, so reading "old" afterwards shows
    // that the open file keeps the content it was opened with.
    stored[f.fileId] = std::make_shared<InMemorySource>(bytesOf("newer"));
    take({update(f, now)});
    EXPECT_EQ(textOf(*read(item, 0, 10)), "old");
    // Dropping the pages now would mix new content into a file that a program is still reading, so
    // the invalidation waits for the close as well.
    EXPECT_FALSE(wasInvalidated(item->identifier));
    volume->closeItem(item, 0);
    EXPECT_EQ(textOf(*read(item, 0, 10)), "newer");
    EXPECT_TRUE(wasInvalidated(item->identifier)) << "the kernel drops the old content's pages at the close";
}

// A writer on a file that another computer changed while a program held it
// open goes on from the version it read, and the other version stays as a
// copy named after that computer; a file closed before the change arrived
// takes the new version, and its writer makes no copy.
TEST_F(VolumeRemoteChangesTest, AWriterOnAFileHeldOpenKeepsTheOtherVersionAsACopy) {
    auto held = uploadedEntry("held.txt", 3);
    auto closed = uploadedEntry("closed.txt", 3);
    stored[held.fileId] = std::make_shared<InMemorySource>(bytesOf("old"));
    stored[closed.fileId] = std::make_shared<InMemorySource>(bytesOf("old"));
    seed({held, closed});
    loadWatched();
    auto heldItem = find("held.txt");
    auto closedItem = find("closed.txt");
    // Both files are opened, but only held.txt is still open when the list arrives. That is the
    // one difference between them, and it decides which gets a copy.
    ASSERT_TRUE(volume->openItem(heldItem, Mode::read));
    ASSERT_TRUE(volume->openItem(closedItem, Mode::read));
    volume->closeItem(closedItem, 0);
    std::vector<CatalogChange> changes;
    std::map<std::string, std::optional<UUID>> newContent;
    for (const auto& was : {held, closed}) {
        auto now = syncItem(was);
        now.contentId = UUID::random();
        now.size = 5;
        now.deviceName = "Studio";
        newContent[was.name] = now.contentId;
        stored[was.fileId] = std::make_shared<InMemorySource>(bytesOf("newer"));
        changes.push_back(update(was, now));
    }
    take(changes);

    // Each writer appends to what it reads, as `>>` does.
    for (const auto& [item, length] : {std::pair{heldItem, 3}, std::pair{closedItem, 5}}) {
        ASSERT_TRUE(volume->openItem(item, Mode::write));
        ASSERT_TRUE(write(item, "+", length));
        // The earlier reader of held.txt stays open past its writer's close; the last close
        // follows after the loop.
        volume->closeItem(item, item == heldItem ? Mode::read : 0);
    }
    volume->closeItem(heldItem, 0);

    // The writer went on from what it had read. The other computer's version must then survive
    // elsewhere, so the copy is checked for its content id.
    EXPECT_EQ(textOf(*read(heldItem, 0, 10)), "old+");
    auto copy = find(DriveSync::conflictName("held.txt", "Studio", false));
    ASSERT_TRUE(copy);
    EXPECT_EQ(volume->entry(copy->entryID)->contentId, newContent["held.txt"]);
    EXPECT_TRUE(logged("drive: held.txt changed on Studio while open here; kept that version as a copy"));

    EXPECT_EQ(textOf(*read(closedItem, 0, 10)), "newer+");
    // The writer started from the new version, so nothing was overwritten unseen and no copy is
    // due.
    EXPECT_FALSE(find(DriveSync::conflictName("closed.txt", "Studio", false)));
    EXPECT_FALSE(logged("closed.txt changed on Studio"));
}

TEST_F(VolumeRemoteChangesTest, ReChunkedElsewhereIsTakenAsTheSameContent) {
    auto f = uploadedEntry("f.bin", 8);
    seed({f});
    loadWatched();
    auto now = syncItem(f);
    now.contentId = UUID::random();
    // Names the earlier content that the new content id is equal to. As this is the content held
    // here and the size is still 8, the change is recorded as a re-chunk and not as a new version.
    now.rechunked = {SyncRechunk{*f.contentId, catalogTime(800'000'000), true}};
    auto resized = now;
    take({update(f, now)});
    auto entry = *savedEntry("f.bin");
    ASSERT_TRUE(entry.rechunk);
    EXPECT_EQ(entry.rechunk->from, *f.contentId);
    EXPECT_EQ(entry.rechunk->to, *now.contentId);
    EXPECT_TRUE(logged("drive: from Laptop: f.bin re-chunked (same content, smaller chunks)"));

    // With another size it is a new version, whatever the list says.
    resized.contentId = UUID::random();
    // The same bytes cannot have two lengths, so size 9 outweighs the re-chunk list.
    resized.size = 9;
    resized.rechunked = {SyncRechunk{*now.contentId, catalogTime(800'000'000), true}};
    // The entry saved by the first list is the expected state now; the original f has the old
    // content id and would make this change stale.
    take({update(entry, resized)});
    EXPECT_FALSE(savedEntry("f.bin")->rechunk);
    EXPECT_TRUE(logged("drive: from Laptop: new version of f.bin"));
}

TEST_F(VolumeRemoteChangesTest, FolderRemovalTakesOnlyLocalOnlyFilesAlong) {
    auto empty = folderEntry("Empty");
    auto full = folderEntry("Full");
    auto clutter = DriveEntry::newFile(UUID::random(), "._x", empty.fileId, Date{});
    // The rest of the test depends on this name being local-only; an ordinary file would keep the
    // folder from being removed.
    ASSERT_EQ(clutter.state, State::localOnly);
    auto stays = uploadedEntry("stays.txt", 3, full.fileId);
    seed({empty, full, clutter, stays});
    writeText(*scope.stagingFile(clutter.fileId), "");
    loadWatched();
    // Empty holds only the local-only file, which the other computer cannot know about, so the
    // folder goes and takes the file and its staged copy along. Full holds an uploaded file that
    // the removal did not account for, so it stays.
    take({remove(empty), remove(full)});
    EXPECT_FALSE(find("Empty"));
    EXPECT_FALSE(savedEntry("._x"));
    EXPECT_FALSE(std::filesystem::exists(*scope.stagingFile(clutter.fileId)));
    EXPECT_TRUE(find("Full"));
    EXPECT_TRUE(logged("drive: kept Full, removed on Laptop: changed here since"));
}

// Both computers made one name at once: the merge leaves it to the other
// side's item and renames this computer's, and lists the two in id order.
TEST_F(VolumeRemoteChangesTest, ANameMadeOnBothAtOnceIsKeptByOne) {
    for (bool folder : {false, true}) {
        // Four rounds, a file and a folder in both orders, because the result must not depend on
        // which id happens to sort first.
        for (bool addFirst : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, the add listed {}", folder ? "folder" : "file", addFirst ? "first" : "last"));
            auto mine = folder ? folderEntry("X") : uploadedEntry("X", 3);
            seed({mine});
            loadWatched();
            auto theirs = newItem("X", folder);
            auto renamed = syncItem(mine);
            renamed.name = DriveSync::conflictName("X", "Desk", folder);
            // With the add first, X is still held by this computer's item when the other one
            // arrives. Applied strictly one by one, the new item would be given a copy name, so
            // the intake has to see that the rename later in the list frees X.
            if (addFirst)
                take({add(theirs), update(mine, renamed)});
            else
                take({update(mine, renamed), add(theirs)});
            auto kept = find("X");
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->entryID, theirs.id);
            auto copy = find(renamed.name);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->entryID, mine.fileId);
            EXPECT_EQ(savedEntry("X")->fileId, theirs.id);
        }
    }
}

// This computer removed a folder while another computer added into it: the
// folder comes back with what was added, as the merge brings it back, and a
// later removal there is taken.
TEST_F(VolumeRemoteChangesTest, AnAddIntoAFolderRemovedHereBringsTheFolderBack) {
    auto top = folderEntry("Top");
    auto gone = folderEntry("F", top.fileId);
    seed({top, gone});
    loadWatched();
    // F goes before Top, since a folder that holds items cannot be removed. Both entries then wait
    // as deleting.
    ASSERT_TRUE(volume->removeItem(find("F", find("Top")), "F", find("Top")));
    ASSERT_TRUE(volume->removeItem(find("Top"), "Top", volume->root));
    // Only F is named as the parent, but F can be shown again only if Top comes back too, so the
    // whole line of folders has to be revived.
    auto added = newItem("g.txt", false, gone.fileId);
    take({add(added)});
    auto folder = find("F", find("Top"));
    ASSERT_TRUE(folder);
    auto file = find("g.txt", folder);
    ASSERT_TRUE(file);
    EXPECT_EQ(savedEntry("F")->state, State::folder);
    EXPECT_EQ(savedEntry("Top")->state, State::folder);
    EXPECT_FALSE(logged("drive: from Laptop: left out g.txt: its name or path is too long or unsafe here"));

    // Built from the entry as saved after the add, so the expected state matches and the removal
    // counts as a current one.
    auto shown = *savedEntry("g.txt");
    take({remove(shown)});
    EXPECT_FALSE(find("g.txt", folder));
    EXPECT_FALSE(savedEntry("g.txt"));
    EXPECT_TRUE(logged("drive: from Laptop: removed Top/F/g.txt"));
}

TEST_F(VolumeRemoteChangesTest, PathsLongerThanPathMaxStayOutOfTheVolume) {
    loadWatched();
    // 200-byte names: the 21st folder's path passes 4096 bytes.
    std::vector<CatalogChange> chain;
    std::optional<UUID> parent;
    std::vector<UUID> ids;
    for (int depth = 1; depth <= 24; ++depth) {
        // Three digits and 197 letters make 200 bytes, or 201 with a separator. Twenty levels take
        // about 4020 bytes and fit; the 21st brings the path to about 4221. The chain of 24 thus
        // has four folders over the limit.
        auto name = fmt::format("{:03}", depth) + std::string(197, 'd');
        auto item = newItem(name, true, parent);
        parent = item.id;
        ids.push_back(item.id);
        chain.push_back(add(item));
    }
    auto deepFile = newItem("deep.txt", false, parent);
    chain.push_back(add(deepFile));
    // A slash separates path components, so this cannot be a single name in a folder.
    auto unsafe = newItem("a/b", false);
    chain.push_back(add(unsafe));
    // Listed deepest first, so the intake must order them itself.
    std::reverse(chain.begin(), chain.end());
    take(chain);

    // Counts the chain's folders that the volume shows, and tells whether either of the two files
    // got in. It looks into the item table directly and so takes the lock.
    auto countItems = [&] {
        std::lock_guard guard(volume->lock);
        std::size_t shown = 0;
        for (const auto& id : ids) shown += volume->items.withEntry(id) ? 1 : 0;
        return std::pair{shown, volume->items.withEntry(deepFile.id) || volume->items.withEntry(unsafe.id)};
    };
    EXPECT_EQ(countItems(), std::pair(std::size_t{20}, false));
    EXPECT_EQ(volume->root->identifier, ItemIDs::root);
    std::size_t inRoot = 0;
    volume->items.forEachChild(ItemIDs::root, [&](const ItemPtr&) { ++inRoot; });
    EXPECT_EQ(inRoot, 2u) << "the demo file and the top folder; nothing too deep lands in the root";
    // The 24 folders, deep.txt and a/b; the demo file has no entry.
    EXPECT_EQ(saved().size(), 26u) << "entries stay in the catalogue, so nothing reads as deleted here";

    // The same at the next mount, from catalog.json.
    volume.reset();
    loadWatched();
    EXPECT_EQ(countItems(), std::pair(std::size_t{20}, false));

    // A removal from the other computer still reaches the catalogue.
    auto deepEntry = *volume->entry(deepFile.id);
    take({remove(deepEntry)});
    EXPECT_FALSE(volume->entry(deepFile.id));
}

// The seconds since 2001 of 1 January of the year (proleptic Gregorian).
double startOfYear(int year) {
    using namespace std::chrono;
    // sys_days counts from 1970; subtracting the offset moves the start to 2001. The year 2001
    // gives 0 and 1600 a negative number.
    auto since1970 = sys_days(std::chrono::year(year) / 1 / 1).time_since_epoch();
    return static_cast<double>(duration_cast<seconds>(since1970).count()) - CatalogClock::referenceOffset;
}

// Stamps of the years 1600 and 3000 from another computer's catalogue: the
// clock holds neither, yet every change of the list applies, the odd ones
// shown at the clock's nearest date, and catalog.json reads back whole.
TEST_F(VolumeRemoteChangesTest, TimesTheClockCannotHoldKeepEveryChange) {
    auto kept = uploadedEntry("kept.txt", 3);
    seed({kept});
    loadWatched();
    // These are the whole seconds that fit a signed 64-bit count of nanoseconds, about 292 years
    // either way. The years 1600 and 3000 both lie outside.
    const auto earliest = Date(std::chrono::seconds(-9'223'372'036));
    const auto latest = Date(std::chrono::seconds(9'223'372'036));

    auto old = newItem("old.txt", false);
    old.modified = catalogTime(startOfYear(1600));
    auto future = newItem("future", true);
    future.modified = catalogTime(startOfYear(3000));
    // An ordinary file inside the folder with the odd date: if the folder were dropped, this file
    // would lose its place too.
    auto plain = newItem("plain.txt", false, future.id);
    auto edited = syncItem(kept);
    edited.contentId = UUID::random();
    edited.size = 5;
    edited.modified = catalogTime(startOfYear(3000));
    take({add(old), add(future), add(plain), update(kept, edited)});

    ASSERT_TRUE(find("old.txt"));
    ASSERT_TRUE(find("plain.txt", find("future")));
    EXPECT_EQ(find("old.txt")->modified, earliest);
    EXPECT_EQ(find("future")->modified, latest);
    EXPECT_EQ(find("kept.txt")->modified, latest);
    EXPECT_EQ(savedEntry("kept.txt")->contentId, edited.contentId);

    // Another writer's text of those years: held to the clock's ends too.
    auto text = fmt::format(R"([{{"kind":"add","item":{{"id":"{}","name":"text.txt","folder":false,"size":1,)"
                            R"("chunkSize":1048576,"deleted":false,"modified":"1600-01-01T00:00:00Z",)"
                            R"("device":"d","deviceName":"Desk","contentId":"{}"}}}}])",
                            UUID::random().uppercased(), UUID::random().uppercased());
    // Written as raw text and not through take, so the date reaches the decoder in the form
    // another program might give it.
    writeText(*scope.remoteChangesURL(), text);
    volume->takeRemoteChanges();
    ASSERT_TRUE(find("text.txt"));
    EXPECT_EQ(find("text.txt")->modified, earliest);

    volume.reset();
    // Loaded directly while no volume exists, so a date that cannot be read back shows here and
    // not as a mount with files missing.
    ASSERT_TRUE(DriveCatalog::load(scope)) << "catalog.json holds only dates it can read back";
    loadWatched();
    EXPECT_TRUE(find("old.txt") && find("plain.txt", find("future")) && find("text.txt"));
}

// The intake looks the one name up; a clash still gets the device's name.
TEST_F(VolumeRemoteChangesTest, TenThousandAddsIntoOneFolderApply) {
    loadWatched();
    auto into = newItem("Many", true);
    std::vector<CatalogChange> changes{add(into)};
    for (int i = 0; i < 10'000; ++i) changes.push_back(add(newItem(fmt::format("file {:05}.txt", i), false, into.id)));
    // The same name as the add with number 42, but with another id. It must be found to clash
    // among ten thousand siblings, which gives 10'001 children in the end.
    changes.push_back(add(newItem("file 00042.txt", false, into.id)));
    take(changes);

    auto folder = find("Many");
    ASSERT_TRUE(folder);
    // Held while the test reads the item table directly.
    std::lock_guard guard(volume->lock);
    EXPECT_EQ(volume->items.childCount(folder->identifier), 10'001u);
    EXPECT_TRUE(volume->items.child(folder->identifier, DriveSync::conflictName("file 00042.txt", "Laptop", false)));
}

// Longer than the 255 bytes the mount says a name may hold: such a name
// could be listed but never opened, so it stays out like an unsafe one,
// both as a new item and as a rename.
TEST_F(VolumeRemoteChangesTest, NamesLongerThan255BytesStayOutOfTheVolume) {
    auto renamed = uploadedEntry("short.txt", 3);
    seed({renamed});
    loadWatched();
    // The pair sits on both sides of the limit: 255 bytes must be shown, and 256 must not.
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    auto fits = newItem(longest, false);
    auto added = newItem(tooLong, true);
    auto moved = syncItem(renamed);
    // With the ending this is 260 bytes. The rename is taken into the catalogue, so the file
    // leaves the tree under its old name and does not appear under the new one.
    moved.name = tooLong + ".txt";
    take({add(fits), add(added), update(renamed, moved)});

    EXPECT_TRUE(find(longest));
    EXPECT_FALSE(find(tooLong));
    EXPECT_FALSE(find("short.txt"));
    EXPECT_FALSE(find(moved.name));
    EXPECT_TRUE(logged("drive: from Laptop: left out " + tooLong + ": its name or path is too long or unsafe here"));
    EXPECT_TRUE(logged("drive: from Laptop: left out " + moved.name));
    EXPECT_TRUE(volume->entry(added.id)) << "kept in the catalogue, so nothing reads as deleted here";
    EXPECT_EQ(volume->entry(renamed.fileId)->name, moved.name);

    // The same at the next mount.
    volume.reset();
    // Now the names come from catalog.json and not from a list, so the load must apply the same
    // limit.
    loadWatched();
    EXPECT_TRUE(find(longest));
    EXPECT_FALSE(find(tooLong));
    EXPECT_FALSE(find(moved.name));
}

TEST(RemoteChangesFile, DatesAreISO8601TextAndComeBack) {
    SyncItem item;
    item.id = UUID::random();
    item.name = "a.txt";
    item.contentId = UUID::random();
    // Counted from 2001: 700'000'000 seconds later is 8 March 2023, 20:26:40 UTC, the text looked
    // for below.
    item.modified = catalogTime(700'000'000);
    item.deviceName = "Laptop";
    item.rechunked = {SyncRechunk{UUID::random(), catalogTime(700'000'100), false}};
    std::vector<CatalogChange> changes{{Kind::add, item, std::nullopt}};
    auto text = encodeRemoteChanges(changes);
    EXPECT_NE(text.find("\"2023-03-08T20:26:40Z\""), std::string::npos) << text;
    EXPECT_EQ(decodeRemoteChanges(asBytes(text)), changes);

    // A change that does not read is left out and counted; the others stay.
    auto withBad = text.substr(0, text.size() - 1) + R"(,{"kind":"add","item":{"modified":12}}])";
    std::size_t refused = 0;
    EXPECT_EQ(decodeRemoteChanges(asBytes(withBad), &refused), changes);
    EXPECT_EQ(refused, 1u);
    // An object in place of the list leaves no single changes to save, so the whole text is
    // refused with an exception and not counted.
    EXPECT_THROW(decodeRemoteChanges(asBytes(R"({"kind":"add"})")), StoreError);
}

}  // namespace
}  // namespace tarnu::test
