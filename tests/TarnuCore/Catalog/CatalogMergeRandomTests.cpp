// Several computers edit one drive and merge through one stored catalogue in
// random orders. After every merge: released contents were referenced before
// and are referenced by nothing after; no live file's content is dropped;
// the changes turn the local view into the merged catalogue. At the end,
// after everyone has synced, all hold the same catalogue.

#include <gtest/gtest.h>

#include <random>

#include "tests/TarnuCore/Catalog/CatalogMergeFixtures.h"

namespace tarnu {
namespace {

using namespace testing;

// The base is empty until the first sync and then holds the last merge result, whether or not that
// reached the store. The local items stand for the files on disk, so they include no tombstones: a
// file that is live in the base but missing here reads as deleted by this computer.
struct Replica {
    SyncDevice device;
    std::optional<SyncManifest> base;
    SyncItems local;
    SyncRequests requests;
};

std::set<UUID> referencesOf(const SyncItems& items) {
    auto list = SyncManifest::references(items);
    return {list.begin(), list.end()};
}

// Runs all replicas in one thread against the single store_, so the seed alone fixes the order of
// events and a failing run can be repeated from the seed in its trace message.
class Drive {
  public:
    Drive(unsigned replicas, unsigned seed) : random_(seed) {
        for (unsigned i = 0; i < replicas; ++i)
            replicas_.push_back({{"D" + std::to_string(i), "Mac " + std::to_string(i), std::nullopt}, {}, {}, {}});
    }

    // One random change on one computer, or one of them syncs.
    void step() {
        // Moves the clock that all computers share by 1 to 3600 seconds. Over 120 steps that is at
        // most 432000 seconds, or five days, so no tombstone made here reaches the thirty-day
        // limit.
        clock_ += 1 + double(random_() % 3600);
        auto& replica = replicas_[random_() % replicas_.size()];
        // Of the ten equally likely draws, two create, two edit, two sync, and one goes to each of
        // rename, move, remove and request.
        switch (random_() % 10) {
            case 0:
            case 1:
                return create(replica, random_() % 3 == 0);
            case 2:
            case 3:
                return edit(replica);
            case 4:
                return rename(replica);
            case 5:
                return move(replica);
            case 6:
                return remove(replica);
            case 7:
                return request(replica);
            default:
                sync(replica, random_() % 10 == 0);
        }
    }

    // Everyone syncs in turn until nobody has anything to write.
    void settle() {
        // The limit stops a merge that would keep writing for ever; the comparison below then
        // judges whatever state was reached.
        for (int round = 0; round < 10; ++round) {
            bool wrote = false;
            for (auto& replica : replicas_) {
                clock_ += 1;
                // The call stands left of the operator so that it runs for each replica. On the
                // right it would be skipped as soon as one replica had written.
                wrote = sync(replica, false) || wrote;
            }
            if (!wrote) break;
        }
        for (auto& replica : replicas_) {
            ASSERT_TRUE(replica.base);
            EXPECT_EQ(replica.base->items, store_.items) << replica.device.name;
        }
    }

    std::string trail;

  private:
    CatalogTime now() const { return catalogTime(clock_); }

    void stamp(Replica& replica, SyncItem& item) {
        DriveSync::restampAfter(item, item.modified, replica.device, now());
    }

    // A kind of -1 takes any item, 0 takes files and 1 takes folders. The pointers lead into
    // replica.local, so they are good only until their entry is erased.
    std::vector<SyncItem*> liveOf(Replica& replica, int kind) {
        std::vector<SyncItem*> out;
        for (auto& [itemId, item] : replica.local)
            if (kind < 0 || item.folder == bool(kind)) out.push_back(&item);
        return out;
    }

    // Gives null when nothing fits. Edit, rename, move and remove then do nothing, while create
    // puts the new item at the top level.
    SyncItem* pick(Replica& replica, int kind) {
        auto items = liveOf(replica, kind);
        return items.empty() ? nullptr : items[random_() % items.size()];
    }

    // So few names make computers often choose the same one, for files and folders alike.
    std::string someName() {
        static const std::vector<std::string> names{"a.txt", "b.txt", "c", "d.pdf"};
        return names[random_() % names.size()];
    }

    void create(Replica& replica, bool folder) {
        SyncItem item;
        // The counter is shared by all replicas, so two computers never create different items
        // under one id.
        item.id = id(++ids_);
        if (auto* parent = pick(replica, 1); parent && random_() % 2) item.parentId = parent->id;
        item.name = someName();
        item.folder = folder;
        if (!folder) {
            item.contentId = content(++contents_);
            item.size = 1 + random_() % 100;
            item.chunkSize = 4096;
        }
        stamp(replica, item);
        replica.local[item.id] = item;
        trail += replica.device.id + " create " + item.id.uppercased() + "\n";
    }

    void edit(Replica& replica) {
        auto* item = pick(replica, 0);
        if (!item) return;
        // A number not used before, so two edits never yield the same content and a lost content
        // can be traced to one action.
        item->contentId = content(++contents_);
        item->size = 1 + random_() % 100;
        stamp(replica, *item);
        trail += replica.device.id + " edit " + item->id.uppercased() + "\n";
    }

    void rename(Replica& replica) {
        auto* item = pick(replica, -1);
        if (!item) return;
        item->name = someName();
        stamp(replica, *item);
        trail += replica.device.id + " rename " + item->id.uppercased() + "\n";
    }

    // Climbs from the folder through its parents and also answers true for the item itself. With x
    // in B in A, asking about A and x goes x, B, A and finds it. A parent that is not held locally
    // ends the climb as outside, and the guard ends it if parents form a loop.
    bool inside(Replica& replica, const UUID& itemId, std::optional<UUID> folder) {
        for (int guard = 0; folder && guard < 1000; ++guard) {
            if (*folder == itemId) return true;
            auto found = replica.local.find(*folder);
            if (found == replica.local.end()) return false;
            folder = found->second.parentId;
        }
        return false;
    }

    void move(Replica& replica) {
        auto* item = pick(replica, -1);
        if (!item) return;
        std::optional<UUID> to;
        // One draw in three goes to the top level even when a folder was picked.
        if (auto* folder = pick(replica, 1); folder && random_() % 3) to = folder->id;
        // A file system cannot put a folder inside itself.
        if (inside(replica, item->id, to)) return;
        item->parentId = to;
        stamp(replica, *item);
        trail += replica.device.id + " move " + item->id.uppercased() + "\n";
    }

    void remove(Replica& replica) {
        auto* item = pick(replica, -1);
        if (!item) return;
        // Copied because the erase below destroys the item that the pointer leads to.
        auto gone = item->id;
        std::erase_if(replica.local, [&](auto& entry) { return inside(replica, gone, entry.first); });
        trail += replica.device.id + " delete " + gone.uppercased() + "\n";
    }

    // Requests name tombstones and kept versions, which only the base holds, so a computer that
    // has not merged yet has nothing to ask for. They gather until the next sync.
    void request(Replica& replica) {
        if (!replica.base) return;
        std::vector<const SyncItem*> deleted, versioned;
        for (auto& [itemId, item] : replica.base->items) {
            if (item.deleted) deleted.push_back(&item);
            if (!item.history.empty()) versioned.push_back(&item);
        }
        auto kind = random_() % 5;
        // Draws 0 and 1 undelete, 2 and 3 restore a version, 4 purges. A draw whose list is empty
        // falls through: a 0 with no tombstones restores a version if there is one.
        if (kind < 2 && !deleted.empty()) {
            replica.requests.undelete.insert(deleted[random_() % deleted.size()]->id);
        } else if (kind < 4 && !versioned.empty()) {
            auto* item = versioned[random_() % versioned.size()];
            replica.requests.restore[item->id] = item->history[random_() % item->history.size()].contentId;
        } else if (!deleted.empty()) {
            replica.requests.purge.insert(deleted[random_() % deleted.size()]->id);
        }
        trail += replica.device.id + " request\n";
    }

    // Returns whether the merge wrote the store. A lost write is a merge
    // whose result another computer's write beat: it is kept as the base
    // and applied locally, but never reaches the store.
    bool sync(Replica& replica, bool lost) {
        trail += replica.device.id + (lost ? " sync (lost)\n" : " sync\n");
        const auto remote = store_;
        auto outcome =
            DriveSync::merge(replica.base, replica.local, {}, remote, replica.device, replica.requests, now());
        auto& merged = outcome.manifest.items;

        // The merge may release only what one of its three inputs referenced, so base, local and
        // remote are gathered before the changes touch the local items.
        auto before = referencesOf(replica.base ? replica.base->items : SyncItems{});
        auto more = referencesOf(replica.local);
        before.insert(more.begin(), more.end());
        more = referencesOf(remote.items);
        before.insert(more.begin(), more.end());
        auto after = referencesOf(merged);
        for (auto& released : outcome.released) {
            EXPECT_TRUE(before.count(released)) << released.uppercased() << "\n" << trail;
            EXPECT_FALSE(after.count(released)) << released.uppercased() << "\n" << trail;
        }
        // With a purge asked for here, content may go on purpose, so the check for lost content
        // would raise false alarms.
        if (replica.requests.purge.empty()) {
            const SyncItems& localItems = replica.local;
            for (auto* side : {&localItems, &remote.items}) {
                for (auto& [itemId, item] : *side) {
                    if (item.deleted || !item.contentId) continue;
                    // A purge is the one way to drop content on purpose: an
                    // unchanged copy of a purged file goes with it.
                    if (auto found = merged.find(itemId); found != merged.end() && found->second.isPurged()) continue;
                    EXPECT_TRUE(after.count(*item.contentId)) << "lost " << itemId.uppercased() << "\n" << trail;
                }
            }
        }

        // Plays the part of the file system: an add and an update both store the item under its
        // id.
        for (auto& change : outcome.changes) {
            if (change.kind == CatalogChange::Kind::remove)
                replica.local.erase(change.item.id);
            else
                replica.local[change.item.id] = change.item;
        }
        // Checks both directions: each live merged item must be found locally, and the equal count
        // at the end rules out extra local ones. Only place and content are compared, since a
        // merge may restamp an item without sending a change.
        std::size_t live = 0;
        for (auto& [itemId, item] : merged) {
            if (item.deleted) continue;
            ++live;
            auto found = replica.local.find(itemId);
            if (found == replica.local.end()) {
                ADD_FAILURE() << "no add for " << itemId.uppercased() << "\n" << trail;
                continue;
            }
            EXPECT_TRUE(DriveSync::samePlace(found->second, item) && DriveSync::sameContent(found->second, item))
                << itemId.uppercased() << "\n"
                << trail;
        }
        EXPECT_EQ(replica.local.size(), live) << trail;

        // The base moves on even when the write was lost, so the next merge sees items in the base
        // and locally that the store never got, and must not take them for deleted elsewhere.
        replica.base = outcome.manifest;
        replica.requests = {};
        if (outcome.needsUpload && !lost) store_ = outcome.manifest;
        return outcome.needsUpload && !lost;
    }

    std::mt19937 random_;
    std::vector<Replica> replicas_;
    SyncManifest store_;
    double clock_ = earlierTime;
    unsigned ids_ = 0;
    unsigned contents_ = 0;
};

TEST(CatalogMergeRandom, ReplicasConverge) {
    for (unsigned replicas : {2u, 3u}) {
        for (unsigned seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE(::testing::Message() << replicas << " replicas, seed " << seed);
            Drive drive(replicas, seed);
            // A failed expectation does not leave step, so the loop asks after each one and stops
            // at the first failure, while the trail still ends at its cause.
            for (int step = 0; step < 120 && !::testing::Test::HasFailure(); ++step) drive.step();
            if (!::testing::Test::HasFailure()) drive.settle();
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tarnu
