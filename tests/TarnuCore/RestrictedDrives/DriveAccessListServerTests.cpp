/*
 * Exercises reading and changing a drive's access list through Workspace against the S3 test
 * server. The tests build several Workspace views of one team, differing in the drive keys they
 * hold or the store they go through, which all address the same stored object. changeAccessList
 * reads the list, runs the caller's change and writes conditionally, so the tests watch both the
 * bytes left in the store and the calls made. The put and stored helpers reach the object
 * directly, to plant lists that should be refused and to see what was really written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/TarnuCryptoError.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"

namespace tarnu {
namespace {

using test::FaultyObjectStore;
using test::S3TestServer;
using Entry = DriveAccessList::Entry;
using ::testing::ElementsAre;

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// Equal arguments give equal entries, which the test of putting the same person twice relies on.
Entry person(const std::string& id, std::int64_t added) {
    return {id,           id + "@example.com", DriveRole::viewer,
            Bytes(32, 1), std::nullopt,        std::chrono::system_clock::time_point(std::chrono::seconds(added))};
}

std::vector<std::string> ids(const DriveAccessList& list) {
    std::vector<std::string> result;
    for (const auto& each : list.people) result.push_back(each.userId);
    return result;
}

// Each test keeps to a team of its own on the test server.
class AccessListServer : public ::testing::Test {
  protected:
    std::string teamId = "team-" + UUID::random().lowercased();
    UUID access = UUID::random();
    std::shared_ptr<ObjectStore> store = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());

    // A team view holding drive keys of the given versions for the access.
    Workspace holding(std::map<std::int64_t, Bytes> driveKeys, std::shared_ptr<ObjectStore> through = nullptr) const {
        // The team key is the same in every view, so views differ only in drive keys and store.
        // Pass a FaultyObjectStore as through to log the calls; without one they go to the
        // fixture's store unlogged.
        return Workspace::shared(teamId, through ? through : store, {{1, key(1)}}, {{access, std::move(driveKeys)}});
    }
    DriveInfo drive() const {
        DriveInfo info(access, "Design", std::nullopt, {});
        info.access = access;
        return info;
    }
    std::optional<Bytes> stored() const {
        // The object's name depends on the team and access, not on the drive keys, so this view
        // finds lists sealed under other versions too.
        auto object = store->getObject(holding({{1, key(5)}}).accessListKey(access), std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return object.data;
    }
    void put(const Bytes& bytes) const {
        // Replaces whatever is stored. A failed ASSERT in a helper leaves only the helper, so the
        // calling test would run on.
        ASSERT_TRUE(store->putObject(holding({{1, key(5)}}).accessListKey(access), bytes, std::nullopt));
    }
    static std::vector<std::string> writes(const FaultyObjectStore& counted) {
        std::vector<std::string> keys;
        for (const auto& call : counted.calls())
            if (call.starts_with("conditionalPut ")) keys.push_back(call);
        return keys;
    }
};

TEST_F(AccessListServer, TheObjectIsNamedByTheAccessInLowerCase) {
    Workspace team = Workspace::shared("t42", store, {{1, key(1)}});
    EXPECT_EQ(team.accessListKey(*UUID::parse("6F1C1B8A-0000-4000-8000-00000000A1B2")),
              "workspaces/t42/drives/6f1c1b8a-0000-4000-8000-00000000a1b2/access.enc");
    // A personal workspace has no team, so its name lacks the workspaces/<team>/ prefix.
    Workspace personal(store, Vault(SymmetricKey(key(1))));
    EXPECT_EQ(personal.accessListKey(access), "drives/" + access.lowercased() + "/access.enc");
}

TEST_F(AccessListServer, ChangesAreSealedWithTheNewestKeyAndAnUnchangedListIsNotWritten) {
    auto counted = std::make_shared<FaultyObjectStore>(store);
    const Workspace team = holding({{1, key(5)}, {2, key(6)}}, counted);
    EXPECT_EQ(team.accessList(drive()), std::nullopt);

    // Nothing changed on a missing list: nothing written, the starting list answered.
    const DriveAccessList empty = team.changeAccessList(drive(), [](DriveAccessList&) {});
    EXPECT_EQ(empty, DriveAccessList(teamId, access, 2, {}));
    EXPECT_TRUE(writes(*counted).empty());

    // b is put before a, yet the list comes back as a, b: its order does not follow the order of
    // the calls.
    const DriveAccessList written = team.changeAccessList(drive(), [](DriveAccessList& list) {
        list.put(person("b", 20));
        list.put(person("a", 10));
    });
    EXPECT_THAT(ids(written), ElementsAre("a", "b"));
    EXPECT_EQ(written.keyVersion, 2);
    EXPECT_EQ(team.accessList(drive()), written);
    // Opening the raw bytes with the version 2 key alone proves which key sealed them; the list's
    // own keyVersion is merely a record.
    EXPECT_EQ(Vault(SymmetricKey(key(6))).openMetadata(*stored(), labels::driveAccessList), written.json());
    EXPECT_EQ(writes(*counted).size(), 1u);

    // Putting the same entry again changes nothing and writes nothing.
    EXPECT_EQ(team.changeAccessList(drive(), [](DriveAccessList& list) { list.put(person("a", 10)); }), written);
    EXPECT_EQ(writes(*counted).size(), 1u);

    // An error of the change ends it with nothing written.
    EXPECT_THROW(team.changeAccessList(drive(),
                                       [](DriveAccessList& list) {
                                           list.put(person("c", 30));
                                           throw std::runtime_error("no");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(team.accessList(drive()), written);
}

TEST_F(AccessListServer, WithoutAccessOrKeyNothingIsRead) {
    auto counted = std::make_shared<FaultyObjectStore>(store);
    const Workspace team = holding({{1, key(5)}}, counted);
    // For a drive without an access id, reading answers that there is no list, while changing one
    // is an error. Neither reaches the store.
    DriveInfo open = drive();
    open.access.reset();
    EXPECT_EQ(team.accessList(open), std::nullopt);
    EXPECT_THROW(team.changeAccessList(open, [](DriveAccessList&) {}), DriveAccessError);
    EXPECT_TRUE(counted->calls().empty());

    const Workspace stranger = Workspace::shared(teamId, counted, {{1, key(1)}});
    for (auto call : {std::function<void()>([&] { stranger.accessList(drive()); }),
                      std::function<void()>([&] { stranger.changeAccessList(drive(), [](DriveAccessList&) {}); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const DriveAccessError& error) {
            EXPECT_EQ(error, DriveAccessError::notOnDrive("Design"));
        }
    }
    EXPECT_TRUE(counted->calls().empty());
}

TEST_F(AccessListServer, AListThatDoesNotBelongFailsAndWritesNothing) {
    holding({{1, key(5)}}).changeAccessList(drive(), [](DriveAccessList& list) { list.put(person("a", 10)); });
    const Bytes underOne = *stored();

    // Sealed for version 1 while version 2 is the newest held.
    const Workspace newer = holding({{1, key(5)}, {2, key(6)}});
    // Only the newest key is tried. Although this view also holds version 1, which would open the
    // list, it does not fall back to it.
    EXPECT_THROW(newer.accessList(drive()), TarnuCryptoError);
    EXPECT_THROW(newer.changeAccessList(drive(), [](DriveAccessList& list) { list.put(person("b", 20)); }),
                 TarnuCryptoError);
    EXPECT_EQ(*stored(), underOne);

    // Sealed with version 2 but recording version 1: stale.
    const Vault two(SymmetricKey(key(6)));
    // Here the newest key opens the object, so the refusal can come only from comparing the
    // recorded version 1 with the held version 2.
    const DriveAccessList recordedOne(teamId, access, 1, {person("a", 10)});
    put(two.sealMetadata(recordedOne.json(), labels::driveAccessList));
    EXPECT_THROW(newer.accessList(drive()), AccessListError);
    try {
        newer.changeAccessList(drive(), [](DriveAccessList&) {});
        ADD_FAILURE() << "no error";
    } catch (const AccessListError& error) {
        EXPECT_EQ(error, AccessListError::stale("Design"));
    }

    // Another workspace's or another access's list.
    for (const auto& other :
         {DriveAccessList("team-other", access, 2, {}), DriveAccessList(teamId, UUID::random(), 2, {})}) {
        // Key and recorded version are both right here, leaving the foreign team or access id as
        // the sole reason to refuse.
        put(two.sealMetadata(other.json(), labels::driveAccessList));
        try {
            newer.accessList(drive());
            ADD_FAILURE() << "no error";
        } catch (const WorkspaceError& error) {
            EXPECT_EQ(error, WorkspaceError::otherWorkspace());
        }
    }

    // Too large to be a list: refused before opening.
    put(Bytes(DriveAccessList::maxSealedBytes + 1, 0));
    EXPECT_THROW(newer.accessList(drive()), std::runtime_error);
}

// Two computers (separate workspaces and store clients) change one list at
// once: both read it missing before either writes, so one loses the create and
// runs its change again on the other's list.
TEST_F(AccessListServer, TwoWritersAtOnceBothLand) {
    // Each writer waits inside its first change, after its read and before its write, so neither
    // can see the other's list in time.
    std::latch bothRead(2);
    std::atomic<int> runs = 0;
    auto writer = [&](std::string id, std::int64_t added) {
        const Workspace team =
            holding({{1, key(5)}}, std::make_shared<R2Client>(S3TestServer::get().presignCredentials()));
        bool first = true;
        team.changeAccessList(drive(), [&](DriveAccessList& list) {
            ++runs;
            // A change can run more than once. Only the first run may arrive at the latch, since
            // counting it down below zero is undefined behaviour.
            if (first) {
                first = false;
                bothRead.arrive_and_wait();
            }
            list.put(person(id, added));
        });
    };
    std::thread a(writer, "a", 10), b(writer, "b", 20);
    a.join();
    b.join();
    auto list = holding({{1, key(5)}}).accessList(drive());
    ASSERT_TRUE(list);
    EXPECT_THAT(ids(*list), ElementsAre("a", "b"));
    // Two first runs and one repeat. If b creates the list first, a's create is refused, a reads
    // the list holding b, and its third run adds a to it.
    EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace tarnu
