/*
 * Feeds hand-built base, local and remote catalogues to the merge and checks the merged items, the
 * changes to apply on this computer, the released contents and whether the store needs writing.
 * Small builders make variants of one file in one folder, stamped as if this computer or another
 * had changed them, and the tests place these on the three sides. Times are offsets from
 * earlierTime, and mergeTime lies ten days after it, so a tombstone stamped twenty days before
 * earlierTime is exactly thirty days old at the merge.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Catalog/CatalogLabels.h"
#include "tests/TarnuCore/Catalog/CatalogMergeFixtures.h"

namespace tarnu {
namespace {

using namespace testing;
using Kind = CatalogChange::Kind;

// One day after the base items' stamps and one day before those that here() gives, so by default
// the local change is the later one.
const double remoteTime = earlierTime + day;
const SyncItem docs = folderItem(10, "Docs", std::nullopt, earlierTime);
// The state both computers start from. Tests compare against its stamp and content 1 to tell an
// untouched item from a changed one.
const SyncItem report = fileItem(1, "report.pdf", id(10), content(1), 100, earlierTime);

// The item as another computer changed it.
SyncItem there(SyncItem item, double at = remoteTime) {
    // The stamp can be chosen so that a remote change may be older than the base or lie ahead of
    // this computer's clock.
    item.modified = catalogTime(at);
    item.device = "D1";
    item.deviceName = "Studio Mac";
    return item;
}
SyncItem here(SyncItem item) {
    // Not the stamp expected in the result: a local change that the merge takes is stamped anew at
    // mergeTime.
    item.modified = catalogTime(earlierTime + 2 * day);
    item.device = laptop.id;
    item.deviceName = laptop.name;
    return item;
}
SyncItem named(SyncItem item, std::string name) {
    item.name = std::move(name);
    return item;
}
SyncItem withContent(SyncItem item, unsigned n, std::uint64_t size = 100) {
    item.contentId = content(n);
    item.size = size;
    return item;
}
// A re-chunked copy of the same bytes: new content, same size, the old
// content recorded.
SyncItem rechunked(SyncItem item, unsigned n, double at) {
    // Must come before the content id is replaced, since it records the old one. The item needs a
    // content. The flag says that the old content is still held; it turns false once the hold runs
    // out.
    item.rechunked = {{*item.contentId, catalogTime(at), true}};
    item.contentId = content(n);
    return item;
}
// Name, parent and content id stay, so the tombstone still references its content. A purged item
// differs by having no content id.
SyncItem deletedItem(SyncItem item) {
    item.deleted = true;
    return item;
}
// The pointer leads into the outcome, which must outlive it. Null means that this computer has
// nothing to do for the item.
const CatalogChange* changeFor(const DriveSync::Outcome& outcome, const UUID& itemId) {
    for (auto& change : outcome.changes)
        if (change.item.id == itemId) return &change;
    return nullptr;
}

// The base is the same in each case, docs and report, so a case is defined by what the two sides
// made of it. A side without the item stands for a deletion, because the base has it.
TEST(CatalogMerge, OneItemDecisions) {
    // The defaults describe an untouched report.pdf with no copy and no change, so a row spells
    // out fields only as far as its last difference.
    struct Case {
        const char* what;
        std::optional<SyncItem> local, remote;
        // Ids of files being written at the moment of the merge, whose local content is therefore
        // not taken.
        std::set<UUID> editing;
        // Expected merged item of id 1 (nothing: left out).
        bool present = true;
        bool deleted = false;
        std::string name = "report.pdf";
        // Qualified because inside the struct the plain name means this member and not the fixture
        // function.
        std::optional<UUID> content = testing::content(1);
        // Restamped by this computer at mergeTime (otherwise the remote item as it is).
        bool restamped = false;
        // Name of the conflict copy; empty means that none may appear.
        std::string copyName = "";
        // What this computer must do to its own file. It stays empty when the local side already
        // looks like the result, even if the item was restamped.
        std::optional<Kind> change = std::nullopt;
    };
    // One hour after mergeTime. The local rename counts as made at mergeTime, so this later stamp
    // wins; a stamp years ahead would instead be held to now.
    auto futureRename = there(named(report, "draft.pdf"), earlierTime + 10 * day + 3600);
    // Only a real edit counts as new content. Edits on both sides keep content 2 under id 1 and
    // put content 3 in a copy, while a re-chunk yields to an edit without a copy. An edit outlives
    // a deletion on the other side, but a move or rename does not. For a file still being written,
    // the local content 2 is left out: the result holds content 3 if the remote was edited, or
    // content 1 brought back to life if it was deleted there.
    std::vector<Case> cases{
        {"unchanged", report, report, {}},
        {"renamed here", here(named(report, "final.pdf")), report, {}, true, false, "final.pdf", content(1), true},
        {"renamed there",
         report,
         there(named(report, "draft.pdf")),
         {},
         true,
         false,
         "draft.pdf",
         content(1),
         false,
         "",
         Kind::update},
        {"renamed on both: this computer's name wins",
         here(named(report, "final.pdf")),
         there(named(report, "draft.pdf")),
         {},
         true,
         false,
         "final.pdf",
         content(1),
         true},
        {"renamed on both, the remote stamp lies after now",
         here(named(report, "final.pdf")),
         futureRename,
         {},
         true,
         false,
         "draft.pdf",
         content(1),
         false,
         "",
         Kind::update},
        {"edited on both",
         here(withContent(report, 2)),
         there(withContent(report, 3, 120)),
         {},
         true,
         false,
         "report.pdf",
         content(2),
         true,
         "report (Studio Mac).pdf"},
        {"both saved the same content",
         here(withContent(report, 2)),
         there(withContent(report, 2)),
         {},
         true,
         false,
         "report.pdf",
         content(2)},
        {"edited there, re-chunked here",
         here(rechunked(report, 4, earlierTime)),
         there(withContent(report, 3)),
         {},
         true,
         false,
         "report.pdf",
         content(3),
         false,
         "",
         Kind::update},
        {"re-chunked on both: the remote re-chunk wins",
         here(rechunked(report, 4, earlierTime)),
         there(rechunked(report, 5, earlierTime)),
         {},
         true,
         false,
         "report.pdf",
         content(5),
         false,
         "",
         Kind::update},
        {"re-chunked there",
         report,
         there(rechunked(report, 5, earlierTime)),
         {},
         true,
         false,
         "report.pdf",
         content(5),
         false,
         "",
         Kind::update},
        {"deleted here", std::nullopt, report, {}, true, true, "report.pdf", content(1), true},
        {"deleted here, edited there",
         std::nullopt,
         there(withContent(report, 3)),
         {},
         true,
         false,
         "report.pdf",
         content(3),
         false,
         "",
         Kind::add},
        {"deleted there, edited here",
         here(withContent(report, 2)),
         there(deletedItem(report)),
         {},
         true,
         false,
         "report.pdf",
         content(2),
         true},
        {"deleted there, moved here",
         here(named(report, "moved.pdf")),
         there(deletedItem(report)),
         {},
         true,
         true,
         "report.pdf",
         content(1),
         false,
         "",
         Kind::remove},
        {"deleted there while written here",
         here(withContent(report, 2)),
         there(deletedItem(report)),
         {id(1)},
         true,
         false,
         "report.pdf",
         content(1),
         true},
        {"deleted on both", std::nullopt, there(deletedItem(report)), {}, true, true},
        {"edited there while written here",
         here(withContent(report, 2)),
         there(withContent(report, 3)),
         {id(1)},
         true,
         false,
         "report.pdf",
         content(3),
         false,
         "report (Studio Mac).pdf"},
        {"the remote item is older than the base", report, there(named(report, "old.pdf"), earlierTime - day), {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is on both sides, so the file's parent is never in question and docs adds no
        // change of its own.
        SyncItems local{{docs.id, docs}}, remote{{docs.id, docs}};
        if (c.local) local[id(1)] = *c.local;
        if (c.remote) remote[id(1)] = *c.remote;
        auto outcome = mergeOf(itemsOf({docs, report}), local, remote, c.editing);
        auto& items = outcome.manifest.items;
        ASSERT_EQ(items.count(id(1)), c.present ? 1u : 0u);
        auto& merged = items.at(id(1));
        EXPECT_EQ(merged.deleted, c.deleted);
        EXPECT_EQ(merged.name, c.name);
        EXPECT_EQ(merged.contentId, c.content);
        if (c.restamped) {
            // A restamped item carries this computer's stamp at mergeTime; any other keeps the
            // remote stamp and device, so that merging again does not look like a new change. The
            // row whose remote item is older than the base has no stamp check.
            EXPECT_TRUE(stampedAt(merged, mergeTime));
        } else if (c.remote && c.remote->modified >= report.modified) {
            EXPECT_EQ(std::tie(merged.modified, merged.device), std::tie(c.remote->modified, c.remote->device));
        }
        // Everything beyond docs and report must be a conflict copy.
        auto copies = items.size() - 2;
        EXPECT_EQ(copies, c.copyName.empty() ? 0u : 1u);
        auto* change = changeFor(outcome, id(1));
        EXPECT_EQ(change ? std::optional(change->kind) : std::nullopt, c.change);
        if (!c.copyName.empty()) {
            // The id follows from the original's id and the remote content alone, so each computer
            // that meets this conflict arrives at the same copy instead of making its own.
            auto copyId = UUID::derived(std::string(conflictCopyLabel) + id(1).uppercased() + ":" +
                                        c.remote->contentId->uppercased());
            ASSERT_EQ(items.count(copyId), 1u);
            auto& copy = items.at(copyId);
            EXPECT_EQ(copy.name, c.copyName);
            EXPECT_EQ(copy.parentId, merged.parentId);
            EXPECT_EQ(copy.contentId, c.remote->contentId);
            EXPECT_FALSE(copy.deleted);
            EXPECT_TRUE(stampedAt(copy, mergeTime));
            // The copy holds the other computer's content, which this one lacks, so it has to come
            // as an add.
            auto* added = changeFor(outcome, copyId);
            ASSERT_NE(added, nullptr);
            EXPECT_EQ(added->kind, Kind::add);
        }
        // An upload is due exactly when the merged items differ from the remote ones. If it were
        // asked for more often, idle computers would keep writing.
        EXPECT_EQ(outcome.needsUpload, items != remote);
    }
}

TEST(CatalogMerge, NothingChangedMeansNothingToDo) {
    auto old = fileItem(2, "old.txt", id(10), content(7), 5, earlierTime);
    // Content 8 was replaced at earlierTime, so this version is ten days old in the first merge
    // and 31 days old in the second.
    old.history = {{content(8), 4, 0, catalogTime(earlierTime - day), catalogTime(earlierTime), "D1", "Studio Mac", 1,
                    KeyScope::team, std::nullopt}};
    auto gone = deletedItem(fileItem(3, "gone.txt", id(10), content(9), 3, earlierTime + 5 * day));
    auto items = itemsOf({docs, report, old, gone});
    // The cut-off at mergeTime would be twenty days before earlierTime, later than this pruned
    // time. That difference alone must not cause a write.
    SyncManifest remote{items, catalogTime(earlierTime - 60 * day)};
    // The tombstone is left out because the local side lists only files that exist.
    auto live = itemsOf({docs, report, old});
    auto outcome = DriveSync::merge(remote, live, {}, remote, laptop, {}, mergeTime);
    EXPECT_EQ(outcome.manifest, remote);
    EXPECT_FALSE(outcome.needsUpload);
    EXPECT_TRUE(outcome.changes.empty());
    EXPECT_TRUE(outcome.released.empty());

    // Later, when the version and the re-chunk hold have run out, only those
    // records change.
    auto withHold = report;
    withHold.contentId = content(2);
    // Content 1 is held beside the current content 2. By day 31 the hold is over: the record stays
    // with its flag turned off, and the content is released.
    withHold.rechunked = {{content(1), catalogTime(earlierTime + 20 * day), true}};
    items[id(1)] = withHold;
    remote.items = items;
    // At day 31 the cut-off is day 1. The version replaced on day 0 falls before it; the tombstone
    // of day 5 does not, so content 9 is not released.
    auto later = catalogTime(earlierTime + 31 * day);
    live[id(1)] = withHold;
    outcome = DriveSync::merge(remote, live, {}, remote, laptop, {}, later);
    EXPECT_TRUE(outcome.needsUpload);
    // Dropping a version or a hold alters no live file, so the store is written but nothing is
    // done locally.
    EXPECT_TRUE(outcome.changes.empty());
    EXPECT_EQ(outcome.manifest.pruned, catalogTime(earlierTime + day));
    EXPECT_EQ(outcome.released, (std::set<UUID>{content(1), content(8)}));
    auto expected = items;
    expected[id(1)].rechunked = {{content(1), catalogTime(earlierTime + 20 * day), false}};
    expected[id(2)].history.clear();
    EXPECT_EQ(outcome.manifest.items, expected);
}

// An item in the base and locally but not in the remote catalogue is either one the store never
// got or one whose tombstone has expired. The remote pruned time decides: only an item stamped
// before it can have expired.
TEST(CatalogMerge, MissingFromTheRemoteCatalogue) {
    struct Case {
        const char* what;
        std::optional<double> pruned;
        bool kept;
    };
    // Only an item older than the tombstone lifetime can have expired.
    const double then = earlierTime - 40 * day;
    // Hides the shared report with one that is fifty days old at mergeTime.
    auto report = fileItem(1, "report.pdf", id(10), content(1), 100, then);
    for (auto& c : std::vector<Case>{
             {"no pruned time: unchanged", std::nullopt, true},
             {"pruned before the item's time: unchanged", then - 1, true},
             {"pruned after the item's time: gone", then + 1, false},
         }) {
        SCOPED_TRACE(c.what);
        auto base = itemsOf({docs, report});
        std::optional<CatalogTime> pruned;
        if (c.pruned) pruned = catalogTime(*c.pruned);
        // The base carries no pruned time, so the remote one is all the merge can go by.
        auto outcome = DriveSync::merge(SyncManifest{base, std::nullopt}, base, {},
                                        SyncManifest{itemsOf({docs}), pruned}, laptop, {}, mergeTime);
        EXPECT_EQ(outcome.manifest.items.count(id(1)), c.kept ? 1u : 0u);
        auto* change = changeFor(outcome, id(1));
        if (c.kept) {
            EXPECT_EQ(change, nullptr);
            EXPECT_EQ(outcome.manifest.items.at(id(1)), report);
        } else {
            ASSERT_NE(change, nullptr);
            EXPECT_EQ(change->kind, Kind::remove);
            // With the item gone and no tombstone left, nothing references content 1 any more.
            EXPECT_EQ(outcome.released, std::set<UUID>{content(1)});
        }
    }
}

TEST(CatalogMerge, ARemotePrunedTimeAheadOfThisClockExpiresNothingYoung) {
    // A computer whose clock runs 40 days ahead wrote a pruned time of our
    // now plus 10 days. A deletion made 10 days ago, and a file this computer
    // added an hour ago whose upload was lost, must both survive.
    auto gone = deletedItem(fileItem(3, "gone.txt", id(10), content(9), 3, earlierTime));
    // One hour old at the merge and only in the base and locally, as after a sync whose write was
    // lost.
    auto fresh = fileItem(4, "fresh.txt", id(10), content(6), 3, earlierTime + 10 * day - 3600);
    auto remoteItems = itemsOf({docs, gone});
    // Taken literally, this pruned time lies after both the deletion and the fresh file, and both
    // would count as expired.
    SyncManifest remote{remoteItems, catalogTime(earlierTime + 20 * day)};
    auto base = itemsOf({docs, gone, fresh});
    auto outcome =
        DriveSync::merge(SyncManifest{base, std::nullopt}, itemsOf({docs, fresh}), {}, remote, laptop, {}, mergeTime);
    EXPECT_EQ(outcome.manifest.items, base);
    EXPECT_TRUE(outcome.released.empty());
    EXPECT_TRUE(outcome.changes.empty());
    // The merged catalogue must not pass on a pruned time ahead of this clock, or the next
    // computer would meet the same trouble.
    EXPECT_LE(*outcome.manifest.pruned, mergeTime);

    // Tombstones expire at exactly 30 days whatever the remote said.
    auto edge = deletedItem(fileItem(5, "edge.txt", id(10), content(5), 3, earlierTime - 20 * day));
    auto past = deletedItem(fileItem(6, "past.txt", id(10), content(4), 3, earlierTime - 20 * day - 0.5));
    remote.items = itemsOf({docs, edge, past});
    // Without a base, only the age of the tombstones counts. Edge is exactly thirty days old and
    // stays; past is half a second older and goes, which releases content 4.
    outcome = DriveSync::merge(std::nullopt, itemsOf({docs}), {}, remote, laptop, {}, mergeTime);
    EXPECT_EQ(outcome.manifest.items.count(edge.id), 1u);
    EXPECT_EQ(outcome.manifest.items.count(past.id), 0u);
    EXPECT_EQ(outcome.released, std::set<UUID>{content(4)});
    // The new pruned time is mergeTime less thirty days, the same limit that kept edge and dropped
    // past.
    EXPECT_EQ(outcome.manifest.pruned, catalogTime(earlierTime - 20 * day));
}

// A computer whose clock runs years ahead: its stamps count as this
// computer's now, so its tombstone expires 30 days from here and its rename
// does not win over this computer's.
TEST(CatalogMerge, StampsFarAheadOfThisClockAreHeldToNow) {
    // Ten years ahead. Believed as it stands, it would win each later conflict and keep a
    // tombstone for ten years more.
    const double farAhead = earlierTime + 3650 * day;
    auto outcome = mergeOf(itemsOf({docs, report}), itemsOf({docs, here(named(report, "final.pdf"))}),
                           itemsOf({docs, there(named(report, "draft.pdf"), farAhead)}));
    auto& renamed = outcome.manifest.items.at(id(1));
    EXPECT_EQ(renamed.name, "final.pdf");
    // Leaves room for a stamp just past mergeTime, as the local rename has to come after a remote
    // one held to that same time.
    EXPECT_LT(renamed.modified, mergeTime + std::chrono::seconds(1));

    auto gone = there(deletedItem(report), farAhead);
    SyncManifest remote{itemsOf({docs, gone}), std::nullopt};
    outcome = DriveSync::merge(remote, itemsOf({docs}), {}, remote, laptop, {}, mergeTime);
    // The corrected stamp has to reach the store. Otherwise each merge would hold it to its own
    // now, and the thirty days would start again each time.
    EXPECT_TRUE(outcome.needsUpload);
    EXPECT_EQ(outcome.manifest.items.at(id(1)).modified, mergeTime);
    auto stored = outcome.manifest;
    // One second past the lifetime counted from the corrected stamp, with the stored result as
    // both base and remote.
    auto later = mergeTime + DriveSync::tombstoneLifetime + std::chrono::seconds(1);
    outcome = DriveSync::merge(stored, itemsOf({docs}), {}, stored, laptop, {}, later);
    EXPECT_EQ(outcome.manifest.items.count(id(1)), 0u) << "expired 30 days after it was first seen";
    EXPECT_EQ(outcome.released, std::set<UUID>{content(1)});

    // A stamp within the allowance is believed as it is.
    auto nearAhead = there(deletedItem(report), earlierTime + 10 * day + 3600);
    remote.items = itemsOf({docs, nearAhead});
    outcome = DriveSync::merge(remote, itemsOf({docs}), {}, remote, laptop, {}, mergeTime);
    EXPECT_FALSE(outcome.needsUpload);
    EXPECT_EQ(outcome.manifest.items.at(id(1)), nearAhead);
}

// Without a base, an item found on one side only counts as added there, never as deleted on the
// other. Mine gets this computer's stamp, theirs keeps its own, and only theirs needs a change
// here.
TEST(CatalogMerge, FirstMerge) {
    auto mine = here(fileItem(2, "mine.txt", std::nullopt, content(2), 10));
    auto theirs = there(fileItem(3, "theirs.txt", std::nullopt, content(3), 10));
    auto outcome = mergeOf(std::nullopt, itemsOf({mine}), itemsOf({theirs}));
    auto& items = outcome.manifest.items;
    EXPECT_TRUE(stampedAt(items.at(mine.id), mergeTime));
    EXPECT_EQ(items.at(theirs.id), theirs);
    ASSERT_EQ(outcome.changes.size(), 1u);
    EXPECT_EQ(outcome.changes[0].kind, Kind::add);
    EXPECT_EQ(outcome.changes[0].item, theirs);
    EXPECT_TRUE(outcome.needsUpload);
}

TEST(CatalogMerge, FirstMergeAgainstALegacyCatalogue) {
    // As read from the older form: no device, folder ids derived from paths.
    auto legacy = [](SyncItem item) {
        item.device.clear();
        item.deviceName.clear();
        item.modified = catalogTime(-CatalogClock::referenceOffset);
        return item;
    };
    auto photos = legacy(folderItem(20, "Photos"));
    auto a = legacy(fileItem(21, "a.jpg", id(20), content(21), 10));
    auto b = legacy(fileItem(22, "b.jpg", id(20), content(22), 10));
    auto year = legacy(folderItem(23, "2020", id(20)));
    auto c = legacy(fileItem(24, "c.jpg", id(23), content(24), 10));
    auto remote = itemsOf({photos, a, b, year, c});

    // Nothing here yet: everything is taken, live, stamped now.
    auto outcome = mergeOf(std::nullopt, {}, remote);
    for (auto& [itemId, item] : outcome.manifest.items) {
        EXPECT_FALSE(item.deleted);
        EXPECT_TRUE(stampedAt(item, mergeTime));
    }
    EXPECT_EQ(outcome.manifest.items.size(), 5u);

    // This computer holds the folder and a.jpg under its own ids: those go
    // on under the local ids; b.jpg, which nothing here matches, becomes a
    // tombstone.
    auto myPhotos = here(folderItem(30, "Photos"));
    auto myA = here(fileItem(31, "a.jpg", id(30), content(21), 10));
    // Folders match by their whole path: Photos/2020, not a top-level 2020.
    auto myYear = here(folderItem(32, "2020", id(30)));
    auto otherYear = here(folderItem(33, "2020"));
    // Both sides describe one drive under different ids: Photos becomes 30, a.jpg becomes 31 and
    // Photos/2020 becomes 32. What the legacy catalogue has and this computer lacks is taken as
    // deleted here.
    outcome = mergeOf(std::nullopt, itemsOf({myPhotos, myA, myYear, otherYear}), remote);
    auto& items = outcome.manifest.items;
    // Matched legacy ids vanish without a tombstone, as the same file lives on under its local id.
    EXPECT_EQ(items.count(photos.id), 0u);
    EXPECT_EQ(items.count(a.id), 0u);
    EXPECT_TRUE(stampedAt(items.at(myPhotos.id), mergeTime));
    EXPECT_TRUE(stampedAt(items.at(myA.id), mergeTime));
    EXPECT_FALSE(items.at(myA.id).deleted);
    EXPECT_TRUE(items.at(b.id).deleted);
    // The legacy parent id 20 no longer exists, so the tombstone must point to the local folder
    // 30; otherwise an undelete would find no place for it.
    EXPECT_EQ(items.at(b.id).parentId, myPhotos.id);
    EXPECT_TRUE(stampedAt(items.at(b.id), mergeTime));
    EXPECT_EQ(items.count(year.id), 0u);
    // The same holds one level down: parent 23 turns into 32, and the top-level 2020 with id 33 is
    // left alone.
    EXPECT_EQ(items.at(c.id).parentId, myYear.id);
    EXPECT_TRUE(items.at(c.id).deleted);
    EXPECT_EQ(items.at(otherYear.id).parentId, std::nullopt);
}

// Found by the randomized merges: a computer still showing a file another
// computer deleted and then purged loses its unchanged copy, content and
// all; the purge is the one deliberate way to drop content.
TEST(CatalogMerge, AnUnchangedCopyOfAFilePurgedElsewhereGoes) {
    auto purged = there(deletedItem(report), earlierTime + 3 * day);
    // A tombstone without a content id is what a purge leaves behind.
    purged.contentId.reset();
    auto outcome = mergeOf(itemsOf({docs, report}), itemsOf({docs, report}), itemsOf({docs, purged}));
    EXPECT_EQ(outcome.manifest.items.at(id(1)), purged);
    // The base and the local copy referenced content 1, and after the merge nothing does.
    EXPECT_EQ(outcome.released, std::set<UUID>{content(1)});
    ASSERT_EQ(outcome.changes.size(), 1u);
    EXPECT_EQ(outcome.changes[0].kind, Kind::remove);

    // An edit made here survives the purge.
    auto edited = here(withContent(report, 2));
    outcome = mergeOf(itemsOf({docs, report}), itemsOf({docs, edited}), itemsOf({docs, purged}));
    EXPECT_FALSE(outcome.manifest.items.at(id(1)).deleted);
    EXPECT_EQ(outcome.manifest.items.at(id(1)).contentId, content(2));
}

TEST(CatalogMerge, AConflictCopyAnotherComputerMadeIsNotAddedAgain) {
    auto mine = here(withContent(report, 2));
    auto theirs = there(withContent(report, 3));
    // A first merge, against a store without the copy, supplies the copy as a computer would have
    // stored it.
    auto first = mergeOf(itemsOf({docs, report}), itemsOf({docs, mine}), itemsOf({docs, theirs}));
    ASSERT_EQ(first.manifest.items.size(), 3u);
    auto copyId = UUID::derived(std::string(conflictCopyLabel) + id(1).uppercased() + ":" + content(3).uppercased());
    // The other computer already stored the same copy under another name.
    auto stored = first.manifest.items.at(copyId);
    stored.name = "kept.pdf";
    auto remote = itemsOf({docs, theirs, stored});
    // The same conflict again, now with the copy in the store under a new name. The merge finds
    // the derived id taken and keeps the stored item, so the new name survives and the count stays
    // at docs, report and one copy.
    auto second = mergeOf(itemsOf({docs, report}), itemsOf({docs, mine}), remote);
    EXPECT_EQ(second.manifest.items.size(), 3u);
    EXPECT_EQ(second.manifest.items.at(copyId), stored);
}

TEST(CatalogMerge, AFolderDeletedThereWithAFileAddedInsideHere) {
    // Absent from the base, so the merge sees it as an addition and not as something deleted
    // elsewhere.
    auto added = here(fileItem(2, "new.txt", id(10), content(2), 4));
    auto outcome = mergeOf(itemsOf({docs, report}), itemsOf({docs, report, added}),
                           itemsOf({there(deletedItem(docs)), there(deletedItem(report))}));
    auto& items = outcome.manifest.items;
    // The new file brings its folder back; the untouched file stays deleted.
    EXPECT_FALSE(items.at(id(10)).deleted);
    // The revived folder gets a new stamp, since with its old one the deletion made there would
    // win again in a later merge.
    EXPECT_TRUE(stampedAt(items.at(id(10)), mergeTime));
    EXPECT_FALSE(items.at(id(2)).deleted);
    EXPECT_EQ(items.at(id(2)).parentId, id(10));
    EXPECT_TRUE(items.at(id(1)).deleted);
    // Docs and new.txt are already on this computer, so only the removal of report.pdf is left to
    // do.
    ASSERT_EQ(outcome.changes.size(), 1u);
    EXPECT_EQ(outcome.changes[0].kind, Kind::remove);
    EXPECT_EQ(outcome.changes[0].item.id, id(1));
    EXPECT_EQ(outcome.changes[0].item.deviceName, "Studio Mac") << "the removal names the computer that removed it";
    EXPECT_EQ(outcome.changes[0].item.parentId, id(10)) << "and where it was here";
    // The tombstone of report.pdf still references content 1, so it can be undeleted.
    EXPECT_TRUE(outcome.released.empty());
}

// A move is settled like a rename: this computer's choice, Inbox, wins. The file is already there,
// so no change is sent.
TEST(CatalogMerge, MovedToDifferentFoldersOnBoth) {
    auto inbox = folderItem(11, "Inbox", std::nullopt, earlierTime);
    auto archive = folderItem(12, "Archive", std::nullopt, earlierTime);
    auto base = itemsOf({docs, inbox, archive, report});
    auto mine = here(report);
    mine.parentId = id(11);
    auto theirs = there(report);
    theirs.parentId = id(12);
    auto outcome = mergeOf(base, itemsOf({docs, inbox, archive, mine}), itemsOf({docs, inbox, archive, theirs}));
    EXPECT_EQ(outcome.manifest.items.at(id(1)).parentId, id(11));
    EXPECT_TRUE(outcome.changes.empty());
}

// A folder must exist before anything can be put into it, and must be emptied before it can be
// removed. Whoever applies the changes can therefore go through them in order.
TEST(CatalogMerge, ChangesComeParentsFirstAndChildrenRemovedFirst) {
    auto top = there(folderItem(40, "A"));
    auto inner = there(folderItem(41, "B", id(40)));
    auto leaf = there(fileItem(42, "c.txt", id(41), content(42), 1));
    auto sibling = there(fileItem(39, "d.txt", std::nullopt, content(39), 1));
    auto oldTop = here(folderItem(50, "X"));
    auto oldLeaf = here(fileItem(51, "y.txt", id(50), content(51), 1));
    // The tree under A is new to this computer, while X and its file are in the base, unchanged
    // here and deleted there, so one merge yields both adds and removals.
    auto outcome = mergeOf(itemsOf({oldTop, oldLeaf}), itemsOf({oldTop, oldLeaf}),
                           itemsOf({top, inner, leaf, sibling, there(deletedItem(oldTop), earlierTime + 3 * day),
                                    there(deletedItem(oldLeaf), earlierTime + 3 * day)}));
    std::vector<std::pair<Kind, UUID>> order;
    for (auto& change : outcome.changes) order.emplace_back(change.kind, change.item.id);
    // The adds go down from 40 to 41 to 42, and the removals go up from 51 to its folder 50.
    EXPECT_EQ(order, (std::vector<std::pair<Kind, UUID>>{{Kind::add, id(39)},
                                                         {Kind::add, id(40)},
                                                         {Kind::add, id(41)},
                                                         {Kind::add, id(42)},
                                                         {Kind::remove, id(51)},
                                                         {Kind::remove, id(50)}}));
}

// Another drive's catalogue served in this drive's place shares none of its
// items; a later copy of the drive keeps them, or says by its pruned time
// that their deletions expired.
TEST(CatalogMerge, ACatalogueContinuesTheBaseUnlessItCanOnlyBeAnotherDrives) {
    const double recent = earlierTime + 9 * day;
    auto docs = folderItem(1, "Docs", std::nullopt, earlierTime);
    // One day old at mergeTime, so its absence from a remote catalogue cannot be explained by an
    // expired deletion.
    auto report = fileItem(2, "report.pdf", id(1), content(2), 5, recent);
    SyncManifest base{itemsOf({docs, report}), std::nullopt};
    auto other = fileItem(50, "holiday.jpg", std::nullopt, content(50), 9, recent);
    // A tombstone with the id of docs: one shared id, even a deleted one, is enough to show that
    // the catalogue continues the base.
    auto gone = docs;
    gone.deleted = true;
    auto legacy = fileItem(60, "legacy.txt", std::nullopt, content(60), 1);
    legacy.device.clear();
    legacy.deviceName.clear();
    const auto longAgo = catalogTime(earlierTime - 40 * day);
    auto oldReport = report;
    // Fifty days old at mergeTime, so a deletion of it may have expired, provided the remote
    // pruned time lies after this stamp.
    oldReport.modified = longAgo;
    SyncManifest oldBase{itemsOf({oldReport}), std::nullopt};
    auto prunedAfter = [](SyncItems items, CatalogTime pruned) { return SyncManifest{std::move(items), pruned}; };

    struct Case {
        const char* what;
        SyncManifest base;
        SyncManifest remote;
        bool continues;
    };
    // The rows with a pruned time differ in what it explains. Pruning at earlierTime cannot
    // account for a report stamped nine days later, so that catalogue is foreign; pruning five
    // days before earlierTime does account for one stamped forty days before. An empty side offers
    // no proof of another drive and passes.
    for (const auto& [what, from, remote, continues] : std::vector<Case>{
             {"the same catalogue", base, base, true},
             {"a later copy with more and fewer live items", base, {itemsOf({gone, other}), std::nullopt}, true},
             {"another drive's catalogue", base, {itemsOf({other}), std::nullopt}, false},
             {"another drive's, pruned before the base's items", base,
              prunedAfter(itemsOf({other}), catalogTime(earlierTime)), false},
             {"a later copy whose expired deletions explain every absence", oldBase,
              prunedAfter(itemsOf({other}), catalogTime(earlierTime - 5 * day)), true},
             {"an empty catalogue", base, SyncManifest{}, true},
             {"a legacy catalogue, matched by path and content", base, {itemsOf({legacy}), std::nullopt}, true},
             {"nothing merged before", SyncManifest{}, {itemsOf({other}), std::nullopt}, true},
         })
        EXPECT_EQ(DriveSync::continuesBase(from, remote, mergeTime), continues) << what;
}

}  // namespace
}  // namespace tarnu
