// The events of a merge, on catalogues the real merge made wherever a merge
// can make them.
#include <gtest/gtest.h>

#include "TarnuCore/Catalog/CatalogLabels.h"
#include "TarnuCore/Collaboration/CatalogActivity.h"
#include "tests/TarnuCore/Catalog/CatalogMergeFixtures.h"

namespace tarnu {
namespace {

using namespace tarnu::testing;
using Kind = ActivityEvent::Kind;

// The events in these tests are asked for under this drive id and the drive name "Design", both
// supplied by eventsOf.
const UUID driveId = id(0x999);
// The report lies in Docs because its parent is id 10, the id of the folder; Docs and the notes
// have no parent and sit at the top. Changing one of these ids changes the expected paths
// throughout the tests below.
const SyncItem docs = folderItem(10, "Docs", std::nullopt, earlierTime);
const SyncItem report = fileItem(1, "report.pdf", id(10), content(1), 100, earlierTime);
const SyncItem notes = fileItem(2, "notes.txt", std::nullopt, content(2), 10, earlierTime);

// Turns an item into one last changed on another device, a day after the base state. Activity is
// told by the device that made the change, so an item stamped like this must not produce an event
// for the laptop.
SyncItem there(SyncItem item) {
    item.modified = catalogTime(earlierTime + day);
    item.device = "D1";
    item.deviceName = "Studio Mac";
    return item;
}

// The defaults match those of merged(): the laptop at mergeTime. A test that merges at another
// time must pass the same `now` here, since entries stamped at a different time are taken for an
// earlier merge and give nothing.
std::vector<ActivityEvent> eventsOf(const std::optional<SyncManifest>& before, const SyncManifest& after,
                                    const SyncRequests& requests = {}, CatalogTime now = mergeTime,
                                    const SyncDevice& device = laptop) {
    return DriveSync::activity(before, after, device, driveId, "Design", requests, now);
}

// kind, path and, for moves and renames, the earlier path.
std::vector<std::string> summary(const std::vector<ActivityEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        // A moved file reads, for example, "move Archive/old notes.txt from notes.txt"; the folder
        // mark, if there is one, comes last.
        std::string line = std::string(rawValue(event.kind)) + " " + event.path;
        if (event.details && event.details->from) line += " from " + *event.details->from;
        if (event.details && event.details->folder) line += " (folder)";
        out.push_back(line);
    }
    return out;
}

// Runs the real merge and keeps just the resulting manifest. An absent base means a first sync,
// while a base equal to `remote` means that all changes are local.
SyncManifest merged(std::optional<SyncItems> base, const SyncItems& local, const SyncItems& remote,
                    const SyncRequests& requests = {}, CatalogTime now = mergeTime) {
    return mergeOf(std::move(base), local, remote, {}, requests, now).manifest;
}

// With no earlier manifest each item counts as new. All three carry the same merge time, so they
// come out by path, the capital D of Docs ahead of the n of notes.
TEST(CatalogActivity, AFirstSyncAddsWhatThisComputerBrought) {
    auto after = merged(std::nullopt, itemsOf({docs, report, notes}), {});
    auto events = eventsOf(std::nullopt, after);
    EXPECT_EQ(summary(events), (std::vector<std::string>{"add Docs (folder)", "add Docs/report.pdf", "add notes.txt"}));
    // Index 1 relies on that order: it is the report, after its folder.
    const auto& event = events[1];
    EXPECT_EQ(event.itemId, report.id);
    EXPECT_EQ(event.driveId, driveId);
    EXPECT_EQ(event.name, "report.pdf");
    EXPECT_EQ(event.by, "person-1");
    EXPECT_EQ(event.at, CatalogClock::toSys(after.items.at(report.id).modified));
    // An added file carries the drive's name and no other detail, so the folder flag and the
    // earlier path stay unset.
    EXPECT_EQ(event.details, (ActivityEvent::Details{{}, {}, {}, {}, "Design", {}, {}}));

    // Nothing for a device without a user, another device, or an earlier merge.
    EXPECT_TRUE(eventsOf(std::nullopt, after, {}, mergeTime, SyncDevice{"D2", "Laptop", std::nullopt}).empty());
    EXPECT_TRUE(eventsOf(std::nullopt, after, {}, mergeTime, SyncDevice{"D9", "Other", "person-1"}).empty());
    EXPECT_TRUE(eventsOf(std::nullopt, after, {}, mergeTime + std::chrono::hours(1)).empty());
    // What another computer brought is its own activity.
    EXPECT_TRUE(eventsOf(SyncManifest{}, merged(std::nullopt, {}, itemsOf({there(notes)}))).empty());
}

// One merge holds three kinds of change. A new parent together with a new name is told as a single
// move, a new name alone as a rename, and new content together with a new parent as two events on
// the same item.
TEST(CatalogActivity, EditsMovesAndRenames) {
    const SyncItem archive = folderItem(11, "Archive", std::nullopt, earlierTime);
    const SyncItem plan = fileItem(3, "plan.txt", std::nullopt, content(3), 10, earlierTime);
    const SyncItems base = itemsOf({docs, archive, report, notes, plan});
    const SyncManifest before{base, std::nullopt};

    auto editedReport = report;
    editedReport.contentId = content(4);
    auto movedNotes = notes;
    movedNotes.parentId = archive.id;
    movedNotes.name = "old notes.txt";
    auto renamedPlan = plan;
    renamedPlan.name = "plan v2.txt";
    // Starts from the edited copy, so this item has both the new content and the new parent.
    auto editedAndMoved = editedReport;
    editedAndMoved.parentId = archive.id;
    auto after = merged(base, itemsOf({docs, archive, editedAndMoved, movedNotes, renamedPlan}), base);
    // Events of equal time are ordered by path and then by kind text, which puts "edit" before
    // "move" for Archive/report.pdf. Paths are the new ones; the old place appears only after
    // "from".
    EXPECT_EQ(
        summary(eventsOf(before, after)),
        (std::vector<std::string>{"move Archive/old notes.txt from notes.txt", "edit Archive/report.pdf",
                                  "move Archive/report.pdf from Docs/report.pdf", "rename plan v2.txt from plan.txt"}));

    // A re-chunked copy of the same bytes gives nothing.
    auto rechunked = report;
    rechunked.contentId = content(5);
    // The rechunk record names content(1), the report's content in the base, as what content(5)
    // was cut from. That link is what separates a re-chunked copy from an edit, as the content id
    // changes in both.
    rechunked.rechunked = {SyncRechunk{content(1), mergeTime, true}};
    after = merged(base, itemsOf({docs, archive, rechunked, notes, plan}), base);
    // Makes sure the merge took over the new content id. Otherwise the empty event list below
    // would merely show that nothing had changed.
    ASSERT_EQ(after.items.at(report.id).contentId, content(5));
    EXPECT_TRUE(eventsOf(before, after).empty());
}

// A change of content counts as a restored version when the user's request names exactly the
// content the item ended up with.
TEST(CatalogActivity, ARestoredVersionIsToldWithWhenItWasSaved) {
    auto kept = report;
    SyncVersion version;
    version.contentId = content(7);
    version.size = 100;
    version.chunkSize = 4194304;
    version.saved = catalogTime(earlierTime - day);
    version.replaced = catalogTime(earlierTime);
    // The saved time in the event is looked up by content id in this history, in the manifest from
    // before the merge.
    kept.history = {version};
    const SyncItems base = itemsOf({docs, kept});
    SyncRequests requests;
    requests.restore[report.id] = content(7);
    auto after = merged(base, base, base, requests);
    ASSERT_EQ(after.items.at(report.id).contentId, content(7));
    auto events = eventsOf(SyncManifest{base, std::nullopt}, after, requests);
    ASSERT_EQ(summary(events), std::vector<std::string>{"version-restore Docs/report.pdf"});
    EXPECT_EQ(events[0].details->versionSaved, CatalogClock::toSys(version.saved));

    // Content the request did not name is an edit; a version the old entry
    // does not keep leaves the time out.
    SyncManifest withoutHistory{itemsOf({docs, report}), std::nullopt};
    auto restored = after;
    // The old entry has no history here, so the event is still told but without the time.
    EXPECT_FALSE(eventsOf(withoutHistory, restored, requests)[0].details->versionSaved);
    // The request now names content(8) while the item holds content(7), so the same change falls
    // back to an edit.
    requests.restore[report.id] = content(8);
    EXPECT_EQ(summary(eventsOf(SyncManifest{base, std::nullopt}, after, requests)),
              std::vector<std::string>{"edit Docs/report.pdf"});
}

// An item whose folder was deleted or brought back in the same merge gets no event of its own.
TEST(CatalogActivity, DeletingOrRestoringAFolderIsToldOnce) {
    const SyncItems base = itemsOf({docs, report, notes});
    const SyncManifest before{base, std::nullopt};
    // The folder and its file go, and a file outside it.
    auto after = merged(base, {}, base);
    // The report is left out because Docs covers it, while the notes lie outside Docs and are told
    // separately.
    EXPECT_EQ(summary(eventsOf(before, after)), (std::vector<std::string>{"delete Docs (folder)", "delete notes.txt"}));
    EXPECT_EQ(eventsOf(before, after)[0].name, "Docs");

    // Brought back together: one restore, for the folder.
    SyncRequests undelete;
    // Only the folder is requested; the merge brings the report back with it, which the assertion
    // below confirms before the single event is checked.
    undelete.undelete = {docs.id};
    // A later time keeps the stamps of this merge apart from those of the deletion, so the earlier
    // deletions are not told again.
    const auto later = mergeTime + std::chrono::hours(1);
    auto back = merged(after.items, after.items, after.items, undelete, later);
    ASSERT_FALSE(back.items.at(report.id).deleted);
    EXPECT_EQ(summary(eventsOf(after, back, undelete, later)), std::vector<std::string>{"restore Docs (folder)"});
    // A file deleted already is not deleted again.
    EXPECT_TRUE(eventsOf(after, merged(after.items, {}, after.items, {}, later), {}, later).empty());
}

// Both sides changed the report from the same base. The local change is two days after the base
// and the other one day, so the local content(2) keeps the item and the other's content(3) goes
// into a copy.
TEST(CatalogActivity, TheMergesConflictCopyIsNoAddition) {
    auto mine = report;
    mine.contentId = content(2);
    mine.modified = catalogTime(earlierTime + 2 * day);
    mine.device = laptop.id;
    auto theirs = there(report);
    theirs.contentId = content(3);
    const SyncItems base = itemsOf({docs, report});
    auto after = merged(base, itemsOf({docs, mine}), itemsOf({docs, theirs}));
    // The folder, the report and the conflict copy.
    ASSERT_EQ(after.items.size(), 3u);
    // The copy's id is computed from the label, the original's id and the losing content's id, so
    // the same conflict gives the same id again. isConflictCopy depends on this recipe; a change
    // to the label or the letter case here would leave copies unrecognised.
    auto copyId =
        UUID::derived(std::string(conflictCopyLabel) + report.id.uppercased() + ":" + content(3).uppercased());
    ASSERT_TRUE(after.items.count(copyId));
    EXPECT_TRUE(DriveSync::isConflictCopy(after.items.at(copyId), after));
    EXPECT_FALSE(DriveSync::isConflictCopy(after.items.at(report.id), after));
    for (const auto& event : eventsOf(SyncManifest{base, std::nullopt}, after)) EXPECT_NE(event.itemId, copyId);

    // A new item that merely sits beside another, and a derived id with no
    // sibling it derives from, are added.
    auto beside = fileItem(4, "beside.txt", id(10), content(9), 1);
    auto derived = beside;
    // Same folder, name and content as the other new item, with an id that is derived but not from
    // a sibling. Being derived is not enough to be taken for a conflict copy.
    derived.id = UUID::derived("something else");
    auto added = merged(base, itemsOf({docs, report, beside, derived}), base);
    EXPECT_EQ(summary(eventsOf(SyncManifest{base, std::nullopt}, added)).size(), 2u);
}

// These manifests are written by hand and never merged, to reach states a test could not easily
// get from a merge.
TEST(CatalogActivity, HandMadeCatalogues) {
    // Sets the device and the time that mark an entry as changed by this merge. An entry without
    // this stamp would be passed over.
    const auto stamp = [](SyncItem item) {
        item.device = laptop.id;
        item.modified = mergeTime;
        return item;
    };
    // An entry never stamped by any device counts as new.
    auto legacy = report;
    legacy.device.clear();
    // Had the old entry carried a device, leaving Docs would read as a move. With an empty device
    // there is no known earlier state, so it reads as an addition.
    auto moved = stamp(report);
    moved.parentId.reset();
    EXPECT_EQ(summary(eventsOf(manifestOf({docs, legacy}), manifestOf({docs, moved}))),
              std::vector<std::string>{"add report.pdf"});
    // Stamped but unchanged in content and place: no event.
    EXPECT_TRUE(eventsOf(manifestOf({docs, report}), manifestOf({docs, stamp(report)})).empty());

    // A loop in the parent links ends the walk; the deletion stays.
    auto a = stamp(folderItem(20, "a", id(21)));
    // Each folder is the other's parent, so a walk up the path would never reach the top by
    // itself.
    auto b = folderItem(21, "b", id(20));
    auto deletedA = a;
    deletedA.deleted = true;
    auto events = eventsOf(manifestOf({a, b}), manifestOf({deletedA, b}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::remove);

    // Same time: by path, then by kind text.
    auto edited = stamp(notes);
    // New content and a new name on one item give two events with the same time and path, so the
    // kind text decides: "edit" before "rename". The added m.txt comes first by path.
    edited.contentId = content(9);
    edited.name = "z.txt";
    auto added = stamp(fileItem(5, "m.txt", std::nullopt, content(5)));
    EXPECT_EQ(summary(eventsOf(manifestOf({notes}), manifestOf({edited, added}))),
              (std::vector<std::string>{"add m.txt", "edit z.txt", "rename z.txt from notes.txt"}));
}

}  // namespace
}  // namespace tarnu
