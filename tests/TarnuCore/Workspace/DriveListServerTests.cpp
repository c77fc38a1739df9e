/*
 * Runs drive list changes by several computers of one team against the S3 test server. Each
 * computer is a workspace with its own client but the same team id and key, so they meet only
 * through the stored objects. Threads released together by a barrier race to change the list, and
 * a store with a hook places an object in the way of a write. The last test takes one drive
 * through rename, deletion, restore and purge on a clock that the test moves itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/ContinuousClock.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

using test::S3TestServer;
using namespace std::chrono_literals;

// Each computer has its own client of the test server that serves presigned
// reads (the drive list's conditional read goes through a link); each test
// works in a team of its own so that runs never share a drive list.
class DriveListServer : public ::testing::Test {
  protected:
    std::string teamId = "team-" + UUID::random().lowercased();
    TestClock clock;

    // Each call builds a new client and workspace, so two computers share no state in memory and a
    // change reaches the other through the server alone.
    Workspace computer() const {
        auto store = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
        return Workspace::shared(teamId, store, {{1, Bytes(32, 7)}});
    }

    static std::vector<std::string> liveNames(const DriveList& list) {
        std::vector<std::string> names;
        for (const auto& drive : list.live()) names.push_back(drive.name);
        return names;
    }
};

TEST_F(DriveListServer, TwoComputersCreatingAtOnceBothKeepTheirDrive) {
    Workspace first = computer(), second = computer();
    std::barrier start(2);
    std::exception_ptr failure;
    auto make = [&](const Workspace& workspace, std::string name) {
        // The workspace and the name are copied into the thread, as the name is a parameter that
        // is gone once make returns. The barrier is used by reference and must outlive both
        // threads, which the joins below ensure.
        return std::thread([&, workspace, name] {
            start.arrive_and_wait();
            try {
                workspace.create(name, clock.date());
            } catch (...) {
                failure = std::current_exception();
            }
        });
    };
    auto a = make(first, "Alpha");
    auto b = make(second, "Beta");
    a.join();
    b.join();
    ASSERT_FALSE(failure);
    // Both creates change the same stored list. A write that simply replaced it would lose one of
    // the two names.
    EXPECT_THAT(liveNames(first.list()), ::testing::UnorderedElementsAre("Tarnu", "Alpha", "Beta"));
}

TEST_F(DriveListServer, ClashingNamesAtOnceLeaveOneDrive) {
    Workspace first = computer(), second = computer();
    first.create("Photos", clock.date());
    try {
        // Names are trimmed and compared without regard to case, so " photos " clashes with
        // "Photos". The error carries the trimmed name as it was typed, not the existing drive's
        // spelling.
        second.create(" photos ", clock.date());
        ADD_FAILURE() << "a clashing name was accepted";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error, WorkspaceError::nameTaken("photos"));
        EXPECT_STREQ(error.what(), "There's already a drive called photos.");
    }

    std::barrier start(2);
    std::atomic<int> taken{0}, made{0};
    // Any other error is kept for the test to report instead of ending the
    // program from its thread.
    std::exception_ptr unexpected[2];
    // Each thread gets a slot of its own for an unexpected error, so the slots need no lock; the
    // counters are shared and therefore atomic.
    auto make = [&](const Workspace& workspace, std::string name, std::exception_ptr& failure) {
        return std::thread([&, workspace, name] {
            start.arrive_and_wait();
            try {
                workspace.create(name, clock.date());
                ++made;
            } catch (const WorkspaceError& error) {
                if (error.kind() == WorkspaceError::Case::nameTaken) ++taken;
            } catch (...) {
                failure = std::current_exception();
            }
        });
    };
    auto a = make(first, "Music", unexpected[0]);
    auto b = make(second, "MUSIC", unexpected[1]);
    a.join();
    b.join();
    for (const auto& failure : unexpected) {
        if (!failure) continue;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a computer's create failed: " << error.what();
        }
    }
    // Which spelling wins depends on timing, so the counts are checked and not the name.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(taken, 1);
    // The main drive, Photos and the one winner of the race.
    EXPECT_EQ(first.list().live().size(), 3u);
}

TEST_F(DriveListServer, AForkWhoseCatalogueCannotBeWrittenIsTakenBack) {
    Workspace workspace = computer();
    DriveInfo source = workspace.create("Source", clock.date());

    // Someone else's object already sits where the fork's catalogue goes.
    auto base = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    auto faulty = std::make_shared<test::FaultyObjectStore>(base);
    std::string sourceKey = workspace.manifestKey(source.id);
    // The hook runs when the call is already logged, so the last entry is "conditionalPut "
    // followed by the key, and cutting off the operation and one space leaves the key. The
    // source's catalogue and other objects such as the drive list pass untouched. The squatter is
    // written through the base store, which bypasses the hook, just before the fork's own
    // conditional write, which then conflicts.
    faulty->beforeCall = [&](int, const std::string& operation) {
        if (operation != "conditionalPut") return;
        auto calls = faulty->calls();
        std::string key = calls.back().substr(operation.size() + 1);
        if (key.ends_with("/manifest.enc") && key != sourceKey) base->putObject(key, toBytes("squatter"));
    };
    // A copy with another store: same team and key, while the original workspace keeps a plain
    // client for checking the result.
    Workspace racing = workspace;
    racing.store = faulty;
    EXPECT_THROW(racing.fork(source, Workspace::forkName(source, workspace.list()), clock.date()), WriteConflict);
    EXPECT_THAT(liveNames(workspace.list()), ::testing::ElementsAre("Tarnu", "Source"));

    // Without the squatter the fork gets an empty catalogue sealed like its source's.
    DriveInfo fork = workspace.fork(source, "Source copy", clock.date());
    EXPECT_EQ(fork.forkedFrom, source.id);
    EXPECT_EQ(fork.keyId, source.id);
    EXPECT_EQ(workspace.manifest(fork), SyncManifest{});
    // Differs from the existing fork's name in case only, which still counts as taken.
    EXPECT_THROW(workspace.fork(source, "source COPY", clock.date()), WorkspaceError);
}

TEST_F(DriveListServer, RenameDeleteRestoreAndPurgeFollowTheThirtyDays) {
    Workspace workspace = computer();
    DriveInfo photos = workspace.create("Photos", clock.date());
    SyncManifest catalogue;
    SyncItem item;
    item.id = UUID::random();
    item.name = "a.jpg";
    item.contentId = UUID::random();
    catalogue.items[item.id] = item;
    // Written straight to the store, sealed with the team's vault as a plain drive's catalogue is.
    // The purge at the end has to open it to report the content id.
    workspace.store->putObject(workspace.manifestKey(photos.id), catalogue.seal(workspace.vault));

    clock.advance(1s);
    DriveInfo renamed = workspace.rename(photos, "Pictures", clock.date());
    EXPECT_EQ(renamed.name, "Pictures");
    // The list keeps dates in whole seconds, so the clock's date is cut down before comparing.
    EXPECT_EQ(renamed.modified, std::chrono::floor<std::chrono::seconds>(clock.date()));
    // A drive's own name doesn't count as a clash, so changing nothing but the case is allowed.
    // The variable "renamed" still says "Pictures" from here on, while the stored name is
    // "PICTURES".
    EXPECT_EQ(workspace.rename(renamed, "PICTURES", clock.date()).name, "PICTURES");
    auto styled = workspace.restyle(renamed, "star", std::nullopt, clock.date());
    EXPECT_EQ(styled.icon, "star");

    try {
        workspace.deleteDrive(DriveInfo::main("Tarnu"), clock.date());
        ADD_FAILURE();
    } catch (const WorkspaceError& error) {
        EXPECT_STREQ(error.what(), "The main drive can't be deleted.");
    }
    workspace.deleteDrive(renamed, clock.date());
    // A drive already deleted can be neither deleted again nor renamed.
    EXPECT_THROW(workspace.deleteDrive(renamed, clock.date()), WorkspaceError);
    EXPECT_THROW(workspace.rename(renamed, "Again", clock.date()), WorkspaceError);
    auto deletedAt = clock.date();

    // The name is free while the drive is deleted; restoring then renames it.
    workspace.create("Pictures", clock.date());
    DriveInfo restored = workspace.restore(renamed, clock.date());
    // The base is the stored "PICTURES", not the older spelling in the DriveInfo passed in. The
    // new drive "Pictures" holds that name, so a 2 is added.
    EXPECT_EQ(restored.name, "PICTURES 2");
    EXPECT_THROW(workspace.restore(renamed, clock.date()), WorkspaceError);
    // The restore ended the first deletion, so the thirty days count from this one.
    workspace.deleteDrive(restored, deletedAt);

    // Exactly thirty days: still listed.
    clock.setDate(deletedAt + Workspace::deletedDriveLifetime);
    EXPECT_TRUE(workspace.purgeExpired(clock.date()).empty());
    EXPECT_EQ(workspace.list().recentlyDeleted().size(), 1u);

    clock.advance(1s);
    // One second past the limit the drive goes, and the content ids from its catalogue are
    // returned.
    EXPECT_EQ(workspace.purgeExpired(clock.date()), std::set<UUID>{*item.contentId});
    EXPECT_TRUE(workspace.list().recentlyDeleted().empty());
    // "photos" has the drive's first name but the same id, which is what the catalogue is found
    // by.
    EXPECT_EQ(workspace.manifest(photos), std::nullopt);
    EXPECT_THROW(workspace.restore(renamed, clock.date()), WorkspaceError);
}

}  // namespace
}  // namespace tarnu
