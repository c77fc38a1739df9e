#include <gtest/gtest.h>

#include <random>

#include "tests/TarnuCore/Catalog/CatalogMergeFixtures.h"

namespace tarnu {
namespace {

using namespace testing;

const double hour = 3600;
const double t0 = earlierTime;
CatalogTime at(double seconds) { return catalogTime(seconds); }

DriveSync::Restamp stampAt(CatalogTime now) {
    return [now](SyncItem& item) { DriveSync::restampAfter(item, item.modified, laptop, now); };
}

SyncVersion version(unsigned n, double replaced, std::int64_t keyVersion = 1) {
    SyncVersion v;
    v.contentId = content(n);
    v.size = n;
    v.saved = at(replaced - hour);
    v.replaced = at(replaced);
    v.device = "D1";
    v.deviceName = "Studio Mac";
    v.keyVersion = keyVersion;
    return v;
}

SyncItem deletedAt(SyncItem item, double when) {
    item.deleted = true;
    item.modified = at(when);
    return item;
}

TEST(CatalogMergePasses, RechunkRecordsAreHeldADayAndDroppedAfterThirtyDays) {
    auto file = fileItem(1, "a.mov", std::nullopt, content(2), 10, t0);
    file.rechunked = {{content(1), at(t0), true}};
    struct Case {
        double after;
        std::vector<SyncRechunk> records;
    };
    for (auto& c : std::vector<Case>{
             {2 * hour, {{content(1), at(t0), true}}},
             {25 * hour, {{content(1), at(t0), false}}},
             {30 * day, {{content(1), at(t0), false}}},
             {30 * day + 1, {}},
         }) {
        SCOPED_TRACE(c.after);
        auto merged = itemsOf({file});
        DriveSync::rebuildRechunked(merged, {}, {}, {}, at(t0 + c.after));
        EXPECT_EQ(merged.at(id(1)).rechunked, c.records);
    }

    // After the hold the old content is released by the merge.
    auto items = itemsOf({file});
    auto outcome = DriveSync::merge(SyncManifest{items, std::nullopt}, items, {}, SyncManifest{items, std::nullopt},
                                    laptop, {}, at(t0 + 25 * hour));
    EXPECT_EQ(outcome.released, std::set<UUID>{content(1)});
    EXPECT_TRUE(outcome.needsUpload);

    // Sides that saw the re-chunk at different times agree on the earlier;
    // records of a side whose content differs do not count.
    auto merged = itemsOf({file});
    auto remote = file;
    remote.rechunked = {{content(1), at(t0 - hour), true}, {content(3), at(t0), true}};
    auto other = file;
    other.contentId = content(9);
    other.rechunked = {{content(4), at(t0), true}};
    DriveSync::rebuildRechunked(merged, itemsOf({other}), {}, itemsOf({remote}), at(t0 + hour));
    EXPECT_EQ(merged.at(id(1)).rechunked,
              (std::vector<SyncRechunk>{{content(3), at(t0), true}, {content(1), at(t0 - hour), true}}));
}

TEST(CatalogMergePasses, AnEditKeepsTheDisplacedContentAsAVersion) {
    auto before = fileItem(1, "a.txt", std::nullopt, content(1), 10, t0);
    auto edited = before;
    edited.contentId = content(2);
    edited.modified = at(t0 + hour);
    auto outcome = mergeOf(itemsOf({before}), itemsOf({edited}), itemsOf({before}));
    auto& history = outcome.manifest.items.at(id(1)).history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].contentId, content(1));
    EXPECT_EQ(history[0].saved, before.modified);
    EXPECT_EQ(history[0].replaced, mergeTime);
    EXPECT_EQ(history[0].deviceName, "Studio Mac");
    EXPECT_TRUE(outcome.released.empty());

    // No version while another item still shows that content.
    auto twin = fileItem(2, "twin.txt", std::nullopt, content(1), 10, t0);
    outcome = mergeOf(itemsOf({before, twin}), itemsOf({edited, twin}), itemsOf({before, twin}));
    EXPECT_TRUE(outcome.manifest.items.at(id(1)).history.empty());
}

TEST(CatalogMergePasses, PrunedHistory) {
    auto now = at(t0 + 40 * day);
    auto file = fileItem(1, "a.txt", std::nullopt, content(100), 10, t0);
    auto contents = [](const std::vector<SyncVersion>& versions) {
        std::vector<std::pair<UUID, std::int64_t>> out;
        for (auto& v : versions) out.emplace_back(v.contentId, v.keyVersion);
        return out;
    };

    file.history = {version(1, t0 + 40 * day - 31 * day), version(2, t0 + 40 * day - 29 * day),
                    version(100, t0 + 39 * day)};
    EXPECT_EQ(contents(DriveSync::prunedHistory(file, now)), (decltype(contents({})){{content(2), 1}}));

    // The same content twice: the stronger key stays, wherever it stands.
    file.history = {version(3, t0 + 39 * day, 2), version(3, t0 + 38 * day, 3), version(4, t0 + 38 * day)};
    EXPECT_EQ(contents(DriveSync::prunedHistory(file, now)),
              (decltype(contents({})){{content(4), 1}, {content(3), 3}}));

    // 25 versions: the 20 most recently replaced, newest first.
    file.history.clear();
    for (unsigned n = 1; n <= 25; ++n) file.history.push_back(version(n, t0 + 39 * day + n));
    auto kept = DriveSync::prunedHistory(file, now);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().contentId, content(25));
    EXPECT_EQ(kept.back().contentId, content(6));

    // Folders and purged files keep none.
    auto folder = folderItem(2, "f");
    folder.history = file.history;
    EXPECT_TRUE(DriveSync::prunedHistory(folder, now).empty());
}

TEST(CatalogMergePasses, RestoreMakesAVersionCurrentOnce) {
    auto now = at(t0 + day);
    auto file = fileItem(1, "a.txt", std::nullopt, content(2), 20, t0);
    file.history = {version(1, t0)};
    auto merged = itemsOf({file});
    SyncRequests requests{{}, {{id(1), content(1)}}, {}};
    DriveSync::applyRequests(requests, merged, {}, stampAt(now));
    auto& restored = merged.at(id(1));
    EXPECT_EQ(restored.contentId, content(1));
    EXPECT_EQ(restored.size, 1u);
    EXPECT_TRUE(stampedAt(restored, now));
    ASSERT_EQ(restored.history.size(), 2u);
    EXPECT_EQ(restored.history[0].contentId, content(2));
    EXPECT_EQ(restored.history[0].saved, file.modified);
    EXPECT_EQ(restored.history[0].replaced, now);
    EXPECT_EQ(restored.history[0].deviceName, "Studio Mac");

    // Served once: the same request again, or for a file being written,
    // changes nothing.
    auto again = merged;
    DriveSync::applyRequests(requests, again, {}, stampAt(now));
    EXPECT_EQ(again, merged);
    auto editing = itemsOf({file});
    DriveSync::applyRequests(requests, editing, {id(1)}, stampAt(now));
    EXPECT_EQ(editing, itemsOf({file}));
}

TEST(CatalogMergePasses, UndeleteBringsBackOneDeletion) {
    auto now = at(t0 + day);
    auto folder = deletedAt(folderItem(1, "F"), t0);
    auto together = deletedAt(fileItem(2, "a.txt", id(1), content(2), 1), t0 + 200);
    auto later = deletedAt(fileItem(3, "b.txt", id(1), content(3), 1), t0 + 600);
    auto lone = deletedAt(fileItem(4, "c.txt", id(5), content(4), 1), t0 + 3000);
    auto stillDeleted = deletedAt(folderItem(5, "G"), t0);
    auto merged = itemsOf({folder, together, later, lone, stillDeleted});
    DriveSync::applyRequests({{id(1), id(4)}, {}, {}}, merged, {}, stampAt(now));
    EXPECT_FALSE(merged.at(id(1)).deleted);
    EXPECT_FALSE(merged.at(id(2)).deleted);
    EXPECT_TRUE(stampedAt(merged.at(id(2)), now));
    EXPECT_TRUE(merged.at(id(3)).deleted);
    // Its folder is still deleted: the file comes back at the top.
    EXPECT_FALSE(merged.at(id(4)).deleted);
    EXPECT_EQ(merged.at(id(4)).parentId, std::nullopt);
    EXPECT_TRUE(merged.at(id(5)).deleted);

    // Served once: the items are live now, so the same request is a no-op.
    auto again = merged;
    DriveSync::applyRequests({{id(1), id(4)}, {}, {}}, again, {}, stampAt(at(t0 + 2 * day)));
    EXPECT_EQ(again, merged);
}

TEST(CatalogMergePasses, PurgeReleasesADeletedSubtree) {
    auto now = at(t0 + day);
    auto top = deletedAt(folderItem(1, "F"), t0);
    auto inner = deletedAt(folderItem(2, "G", id(1)), t0 + 5000);
    auto deep = deletedAt(fileItem(3, "a.txt", id(2), content(3), 1), t0 + 9000);
    deep.history = {version(7, t0)};
    auto near = deletedAt(fileItem(4, "b.txt", id(1), content(4), 1), t0);
    auto live = fileItem(5, "c.txt", std::nullopt, content(5), 1, t0);
    auto items = itemsOf({top, inner, deep, near, live});
    SyncRequests requests{{}, {}, {id(1)}};
    auto outcome = DriveSync::merge(SyncManifest{items, std::nullopt}, itemsOf({live}), {},
                                    SyncManifest{items, std::nullopt}, laptop, requests, now);
    auto& merged = outcome.manifest.items;
    for (auto file : {id(3), id(4)}) {
        EXPECT_TRUE(merged.at(file).deleted);
        EXPECT_EQ(merged.at(file).contentId, std::nullopt);
        EXPECT_TRUE(merged.at(file).history.empty());
        EXPECT_TRUE(stampedAt(merged.at(file), now));
    }
    EXPECT_TRUE(stampedAt(merged.at(id(1)), now));
    EXPECT_EQ(merged.at(id(2)), inner);
    EXPECT_EQ(outcome.released, (std::set<UUID>{content(3), content(4), content(7)}));
    EXPECT_TRUE(outcome.changes.empty());

    // Served once: purged files are left as they are; the folder is
    // restamped again, which changes nothing else.
    auto again =
        DriveSync::merge(outcome.manifest, itemsOf({live}), {}, outcome.manifest, laptop, requests, at(t0 + 2 * day));
    EXPECT_TRUE(again.released.empty());
    EXPECT_EQ(again.manifest.items.at(id(3)), merged.at(id(3)));
}

TEST(CatalogMergePasses, RepairTree) {
    auto now = at(t0 + day);
    // A file whose parent is missing, one whose parent is a file, and a file
    // inside a deleted folder inside a deleted folder.
    auto orphan = fileItem(1, "a.txt", id(99), content(1), 1, t0);
    auto underFile = fileItem(2, "b.txt", id(1), content(2), 1, t0);
    auto outer = deletedAt(folderItem(3, "Outer"), t0);
    auto inner = deletedAt(folderItem(4, "Inner", id(3)), t0);
    auto leaf = fileItem(5, "c.txt", id(4), content(5), 1, t0);
    // Two folders naming each other.
    auto loopA = folderItem(6, "A", id(7), t0);
    auto loopB = folderItem(7, "B", id(6), t0);
    auto merged = itemsOf({orphan, underFile, outer, inner, leaf, loopA, loopB});
    DriveSync::repairTree(merged, stampAt(now));
    EXPECT_EQ(merged.at(id(1)).parentId, std::nullopt);
    EXPECT_EQ(merged.at(id(2)).parentId, std::nullopt);
    EXPECT_FALSE(merged.at(id(3)).deleted);
    EXPECT_FALSE(merged.at(id(4)).deleted);
    EXPECT_EQ(merged.at(id(4)).parentId, id(3));
    EXPECT_TRUE(stampedAt(merged.at(id(3)), now));
    EXPECT_EQ(merged.at(id(6)).parentId, std::nullopt);
    EXPECT_EQ(merged.at(id(7)).parentId, id(6));
    EXPECT_EQ(merged.at(id(5)), leaf);
}

TEST(CatalogMergePasses, ClashingNamesInOneFolder) {
    auto now = at(t0 + day);
    auto older = fileItem(1, "notes.txt", std::nullopt, content(1), 1, t0);
    auto newer = fileItem(2, "notes.txt", std::nullopt, content(2), 1, t0 + 10);
    newer.deviceName = "Laptop";
    auto elsewhere = fileItem(3, "notes.txt", id(9), content(3), 1, t0 + 20);
    auto folder = folderItem(9, "F");
    auto merged = itemsOf({older, newer, elsewhere, folder});
    DriveSync::repairTree(merged, stampAt(now));
    EXPECT_EQ(merged.at(id(1)).name, "notes.txt");
    EXPECT_EQ(merged.at(id(2)).name, "notes (Laptop).txt");
    EXPECT_TRUE(stampedAt(merged.at(id(2)), now));
    EXPECT_EQ(merged.at(id(3)).name, "notes.txt");

    auto taken = fileItem(4, "notes (Laptop).txt", std::nullopt, content(4), 1, t0);
    // Equal times: the smaller id keeps the name. Decomposed and composed
    // forms of one name clash.
    auto composed = fileItem(5, "caf\xC3\xA9", std::nullopt, content(5), 1, t0);
    auto decomposed = fileItem(6, "cafe\xCC\x81", std::nullopt, content(6), 1, t0);
    merged = itemsOf({older, newer, taken, composed, decomposed});
    DriveSync::repairTree(merged, stampAt(now));
    EXPECT_EQ(merged.at(id(2)).name, "notes (Laptop) 2.txt");
    EXPECT_EQ(merged.at(id(5)).name, "caf\xC3\xA9");
    EXPECT_EQ(merged.at(id(6)).name, "cafe\xCC\x81 (Studio Mac)");
}

// The repair exactly as the rule reads: rounds of a parent pass and a cycle
// pass, each walking every chain, until a round changes nothing. Slow, and
// the yardstick for the fast one.
void referenceRepair(SyncItems& items, const DriveSync::Restamp& restamp) {
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& [id, item] : items) {
            if (item.deleted || !item.parentId) continue;
            auto parent = items.find(*item.parentId);
            if (parent == items.end() || !parent->second.folder) {
                item.parentId.reset();
                restamp(item);
                changed = true;
            } else if (parent->second.deleted) {
                parent->second.deleted = false;
                restamp(parent->second);
                changed = true;
            }
        }
        for (auto& [id, item] : items) {
            std::set<UUID> met{id};
            for (auto link = item.parentId; link;) {
                auto next = items.find(*link);
                if (next == items.end()) break;
                if (!met.insert(*link).second) {
                    item.parentId.reset();
                    restamp(item);
                    changed = true;
                    break;
                }
                link = next->second.parentId;
            }
        }
    }
}

TEST(CatalogMergePasses, RepairTreeMatchesTheRoundsOnRandomShapes) {
    std::mt19937 random(20240611);
    auto now = at(t0 + day);
    for (int round = 0; round < 3000; ++round) {
        SyncItems items;
        unsigned n = 1 + random() % 9;
        for (unsigned i = 1; i <= n; ++i) {
            std::optional<UUID> parent;
            if (random() % 5) parent = id(1 + random() % (n + 2));  // sometimes missing
            auto item = random() % 3 ? folderItem(i, "x", parent, t0) : fileItem(i, "x", parent, content(i), 1, t0);
            item.name = std::string(1, char('a' + random() % 3));
            item.deleted = random() % 2;
            item.modified = at(t0 + random() % 3);
            items[item.id] = item;
        }
        auto fast = items, slow = items;
        DriveSync::repairTree(fast, stampAt(now));
        referenceRepair(slow, stampAt(now));
        // The reference leaves names to the clash rule; apply it alone.
        DriveSync::repairTree(slow, stampAt(now));
        if (fast != slow) {
            std::string shape;
            for (auto& [itemId, item] : items) shape += nlohmann::json(item).dump() + "\n";
            FAIL() << "differs on\n" << shape;
        }
    }
}

SyncItem chainLink(unsigned n, std::optional<UUID> parent, bool deleted) {
    auto item = folderItem(n, "f" + std::to_string(n), parent, t0);
    item.deleted = deleted;
    return item;
}

TEST(CatalogMergePasses, RepairTreeOnLargeShapes) {
    auto now = at(t0 + day);
    const unsigned n = 100'000;
    // A deleted chain whose ids fall towards the top, under one live file:
    // every folder comes back, and one pass in id order would reach only one.
    SyncItems deep;
    for (unsigned i = 1; i <= n; ++i)
        deep.emplace(id(i), chainLink(i, i > 1 ? std::optional(id(i - 1)) : std::nullopt, true));
    auto bottom = fileItem(n + 1, "leaf", id(n), content(1), 1, t0);
    deep.emplace(bottom.id, bottom);
    DriveSync::repairTree(deep, stampAt(now));
    EXPECT_TRUE(std::none_of(deep.begin(), deep.end(), [](auto& e) { return e.second.deleted; }));
    EXPECT_EQ(deep.at(id(n)).parentId, id(n - 1));

    // One folder of 100k files, half of them one name.
    SyncItems wide{{id(0), folderItem(0, "top")}};
    for (unsigned i = 1; i <= n; ++i) {
        auto item = fileItem(i, i % 2 ? "same.txt" : "f" + std::to_string(i), id(0), content(i), 1, t0 + i);
        wide.emplace(item.id, item);
    }
    DriveSync::repairTree(wide, stampAt(now));
    NameSet names;
    for (auto& [itemId, item] : wide) {
        if (itemId == id(0)) continue;
        EXPECT_FALSE(names.contains(item.name)) << item.name;
        names.insert(item.name);
    }
    EXPECT_EQ(wide.at(id(1)).name, "same.txt");
    EXPECT_EQ(wide.at(id(5)).name, "same (Studio Mac) 2.txt");

    // One loop through 100k folders, and a 100k chain running into a loop of two.
    SyncItems loop;
    for (unsigned i = 1; i <= n; ++i) loop.emplace(id(i), chainLink(i, id(i % n + 1), false));
    DriveSync::repairTree(loop, stampAt(now));
    EXPECT_EQ(loop.at(id(1)).parentId, std::nullopt);
    EXPECT_EQ(loop.at(id(n)).parentId, id(1));

    SyncItems tail;
    tail.emplace(id(n + 1), chainLink(n + 1, id(n + 2), false));
    tail.emplace(id(n + 2), chainLink(n + 2, id(n + 1), false));
    for (unsigned i = 1; i <= n; ++i) tail.emplace(id(i), chainLink(i, id(i > 1 ? i - 1 : n + 1), false));
    DriveSync::repairTree(tail, stampAt(now));
    // The chain's top comes first in id order and leaves the loop; the rest
    // of the chain stays under it, and the loop is broken at its own first
    // member.
    EXPECT_EQ(tail.at(id(1)).parentId, std::nullopt);
    EXPECT_EQ(tail.at(id(2)).parentId, id(1));
    EXPECT_EQ(tail.at(id(n + 1)).parentId, std::nullopt);
    EXPECT_EQ(tail.at(id(n + 2)).parentId, id(n + 1));
}

}  // namespace
}  // namespace tarnu
