/*
 * Exercises the shared member list through R2Client against a test S3 server, checking both what
 * ends up stored and which conditional writes were made. Tests build several Workspace values for
 * one team with different sets of keys, to play computers that have or haven't received a newer
 * key. A FaultyObjectStore wrapped round the plain store records the calls and can make one fail,
 * while results are read back through the plain store. One test starts this program twice more,
 * and the copies meet through marker files so that their changes collide.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Manifest.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/ChildProcess.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using test::FaultyObjectStore;
using test::S3TestServer;
using Date = std::chrono::system_clock::time_point;
using Entry = MemberList::Entry;

// Different fills give different keys, and the tests use the key's number as its fill: vaultOf(2)
// opens what key number 2 sealed.
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }
Vault vaultOf(std::uint8_t fill) { return Vault(SymmetricKey(key(fill))); }

// The time is in whole seconds, so an entry read back from the store equals the one put in. The
// view of the temporary bytes lasts until the return statement is done, long enough for make().
Entry person(const std::string& userId, int added) {
    return Entry::make(userId, userId + "@example.com", Bytes(32, 1), ByteView(Bytes(32, 2)),
                       Date(std::chrono::seconds(added)));
}

// Keeps the list's order, so an ElementsAre on the result checks order as well as membership.
std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> result;
    for (const auto& each : entries) result.push_back(each.userId);
    return result;
}

// Every computer reaches the presign server (the conditional reads go
// through links); each test keeps to a team of its own.
class MemberListServer : public ::testing::Test {
  protected:
    std::string teamId = "team-" + UUID::random().lowercased();
    std::shared_ptr<ObjectStore> store = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());

    // Keys are given by number, and sealing uses the highest: with 1 and 2 held, 1 only opens
    // older objects. Passing a store in through lets a test count or break this workspace's calls
    // without touching the fixture's own store.
    Workspace team(std::map<std::int64_t, Bytes> keys, std::shared_ptr<ObjectStore> through = nullptr) const {
        return Workspace::shared(teamId, through ? through : store, keys);
    }
    // The conditional writes a store saw, by key.
    static std::vector<std::string> writes(const FaultyObjectStore& counted) {
        std::vector<std::string> keys;
        for (const auto& call : counted.calls()) {
            // A recorded call reads "operation key"; the prefix with its space is 15 characters
            // long, so the rest is the object key.
            if (call.starts_with("conditionalPut ")) keys.push_back(call.substr(15));
        }
        return keys;
    }
    // Hands back the sealed bytes as they lie in the store, so comparing two results shows whether
    // an object was rewritten. An absent object gives nullopt.
    std::optional<Bytes> stored(const std::string& objectKey) const {
        auto object = store->getObject(objectKey, std::nullopt);
        if (object.kind != StoredObject::Kind::found) return std::nullopt;
        return object.data;
    }
    // Any exception counts as not opening.
    static bool opensWith(const Vault& vault, ByteView sealed, std::string_view purpose) {
        try {
            vault.openMetadata(sealed, purpose);
            return true;
        } catch (...) {
            return false;
        }
    }
};

TEST_F(MemberListServer, ATeamWithoutAListGetsNoneUntilAChangeChangesSomething) {
    auto counted = std::make_shared<FaultyObjectStore>(store);
    Workspace workspace = team({{1, key(1)}}, counted);
    EXPECT_EQ(workspace.memberList(), std::nullopt);
    // With nothing stored, the change runs on an empty list for this team. It leaves that list as
    // it was, so the list is returned but no object is created.
    EXPECT_EQ(workspace.changeMembers([](MemberList&) {}), MemberList::make(teamId));
    EXPECT_TRUE(writes(*counted).empty());
    EXPECT_EQ(stored(workspace.membersKey()), std::nullopt);

    // The first change with an effect creates the object, and what it returns must equal what a
    // later read finds.
    auto changed = workspace.changeMembers([](MemberList& list) { list.put(person("a", 10)); });
    EXPECT_THAT(ids(changed.members), ::testing::ElementsAre("a"));
    EXPECT_EQ(workspace.memberList(), changed);
}

TEST_F(MemberListServer, ANoOpChangeResealsOnlyAListUnderAnOlderKey) {
    Workspace old = team({{1, key(1)}});
    old.changeMembers([](MemberList& list) { list.put(person("a", 10)); });

    auto counted = std::make_shared<FaultyObjectStore>(store);
    Workspace current = team({{1, key(1)}, {2, key(2)}}, counted);
    // The change does nothing, yet one write is expected: the stored list is still sealed with key
    // 1 while this workspace also holds key 2.
    auto answered = current.changeMembers([](MemberList&) {});
    EXPECT_THAT(ids(answered.members), ::testing::ElementsAre("a"));
    EXPECT_THAT(writes(*counted), ::testing::ElementsAre(current.membersKey()));
    EXPECT_TRUE(opensWith(vaultOf(2), *stored(current.membersKey()), labels::memberList));
    // A computer that was only ever given key 2 can now read the list.
    EXPECT_EQ(team({{2, key(2)}}).memberList(), answered);

    // Under the current key already: nothing is written.
    current.changeMembers([](MemberList&) {});
    EXPECT_EQ(writes(*counted).size(), 1u);

    // A fresh entry's fraction of a second never survives storing, so
    // putting it always writes, even when it is already there.
    Entry fresh = Entry::make("b", "b@example.com", Bytes(32, 3), std::nullopt,
                              Date(std::chrono::seconds(20)) + std::chrono::milliseconds(500));
    current.changeMembers([&](MemberList& list) { list.put(fresh); });
    current.changeMembers([&](MemberList& list) { list.put(fresh); });
    // One write for the resealing and one for each of the two puts.
    EXPECT_EQ(writes(*counted).size(), 3u);
}

TEST_F(MemberListServer, ARefusedReadOrChangeLeavesTheListAsItWas) {
    Workspace workspace = team({{1, key(1)}});
    // Sealed below with this team's own key, so it opens without trouble; only the team id inside
    // gives it away.
    auto stranger = MemberList::make("other-team", {person("x", 1)});
    store->putObject(workspace.membersKey(), workspace.sealMemberList(stranger));
    const auto before = stored(workspace.membersKey());
    // A call that returns normally is reported as a failure too, so a list taken silently can't
    // pass.
    auto expectOtherWorkspace = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "another team's list was taken";
        } catch (const WorkspaceError& error) {
            EXPECT_EQ(error, WorkspaceError::otherWorkspace());
        }
    };
    expectOtherWorkspace([&] { workspace.memberList(); });
    expectOtherWorkspace([&] { workspace.changeMembers([](MemberList& list) { list.put(person("a", 1)); }); });
    EXPECT_EQ(stored(workspace.membersKey()), before);

    // A list no held key opens.
    store->putObject(workspace.membersKey(), vaultOf(9).sealMetadata(toBytes("{}"), labels::memberList));
    // Even a change that does nothing must fail here, rather than treat an unreadable list as a
    // missing one and start afresh.
    EXPECT_THROW(workspace.changeMembers([](MemberList&) {}), WorkspaceError);

    // The change's own error: nothing is written.
    workspace.store->deleteObject(workspace.membersKey());
    // Starts from a clean object again; over the unreadable list this change would throw as well.
    workspace.changeMembers([](MemberList& list) { list.put(person("a", 1)); });
    const auto kept = stored(workspace.membersKey());
    // The entry is put before the throw, so the list in hand has already changed when the error
    // leaves. The error must reach the caller as it is, and the altered list must not reach the
    // store.
    EXPECT_THROW(workspace.changeMembers([](MemberList& list) {
        list.put(person("b", 2));
        throw std::runtime_error("refused");
    }),
                 std::runtime_error);
    EXPECT_EQ(stored(workspace.membersKey()), kept);
}

// One computer's change, run by a second copy of this program: it waits for
// the word to start, and in its first run of the change waits until the
// other computer has read the same list, so that both write against it and
// one of them must lose and run its change again.
constexpr const char* childTeam = "TARNU_MEMBER_LIST_TEAM";
// Either "put", which adds d, or "keep", which drops c.
constexpr const char* childRole = "TARNU_MEMBER_LIST_ROLE";
// The folder for the marker files go, put.read and keep.read.
constexpr const char* childMeeting = "TARNU_MEMBER_LIST_MEETING";

using test::touch;
using test::waitForFile;

TEST(MemberListServerChild, ChangeAtTheSameMoment) {
    // In an ordinary run the variable is unset and the test skips, since nobody would create the
    // files it waits for. The parent sets all three variables together, and the two reads below
    // rely on that.
    const char* teamId = std::getenv(childTeam);
    if (!teamId) GTEST_SKIP() << "runs as the second computer of the member-list tests";
    const std::string role = std::getenv(childRole);
    const fs::path meeting = std::getenv(childMeeting);
    const std::string other = role == "put" ? "keep" : "put";
    auto store = std::make_shared<R2Client>(S3TestServer::get().presignCredentials());
    Workspace workspace = Workspace::shared(teamId, store, {{1, key(1)}});

    // Goes to stderr, which isn't held back in a buffer, so the parent sees the word at once.
    std::fprintf(stderr, "ready\n");
    ASSERT_TRUE(waitForFile(meeting / "go"));
    int runs = 0;
    workspace.changeMembers([&](MemberList& list) {
        // Only the first run waits. The loser's second run must go straight through, as its
        // partner may have finished by then.
        if (++runs == 1) {
            touch(meeting / (role + ".read"));
            if (!waitForFile(meeting / (other + ".read"))) throw std::runtime_error("the other computer never read");
        }
        if (role == "put") {
            list.put(person("d", 40));
        } else {
            // Expressed against the list given: everyone but c stays.
            std::set<std::string> keep;
            for (const auto& each : list.members) {
                if (each.userId != "c") keep.insert(each.userId);
            }
            // The set has to be worked out anew in each run. If d lands first, the second run sees
            // a, b, c, d and keeps a, b, d; a set remembered from the first run would drop d.
            list.keepOnly(keep);
        }
    });
    std::fprintf(stderr, "runs=%d\n", runs);
}

std::string thisProgram() {
    char path[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // /proc path ties this helper to Linux.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, std::size_t(length));
}

TEST_F(MemberListServer, TwoComputersChangingAtOnceBothLand) {
    Workspace workspace = team({{1, key(1)}});
    // Gives both computers a list to read, and c for one of them to remove.
    workspace.changeMembers([](MemberList& list) {
        for (const char* id : {"a", "b", "c"}) list.put(person(id, 10));
    });
    test::TemporaryFolder meeting;
    // The filter limits the copy to the child test, so it doesn't run this test again and start
    // copies without end.
    auto start = [&](const std::string& role) {
        return std::make_unique<test::Child>(
            thisProgram(), std::vector<std::string>{"--gtest_filter=MemberListServerChild.ChangeAtTheSameMoment"},
            std::map<std::string, std::optional<std::string>>{
                {childTeam, teamId}, {childRole, role}, {childMeeting, meeting.path().string()}});
    };
    auto putting = start("put"), keeping = start("keep");
    // Both must be up before go is created, so a slow start isn't counted against the time they
    // wait for each other.
    ASSERT_TRUE(putting->waitFor("ready") && keeping->waitFor("ready"));
    touch(meeting.path() / "go");
    for (auto* computer : {putting.get(), keeping.get()}) {
        EXPECT_EQ(computer->exitStatus(), 0) << computer->output();
        computer->waitFor("runs=");  // what it said just before it ended
    }
    // Both read the first list, so one of them lost and ran its change again.
    EXPECT_EQ(putting->count("runs=1") + keeping->count("runs=1"), 1u) << putting->output() << keeping->output();

    auto list = workspace.memberList();
    ASSERT_TRUE(list);
    // Neither change overwrote the other: d was added and c is gone, whichever landed first.
    EXPECT_THAT(ids(list->members), ::testing::ElementsAre("a", "b", "d"));
    ASSERT_TRUE(list->former);
    // A removed member isn't forgotten but moves to the former ones.
    EXPECT_THAT(ids(*list->former), ::testing::ElementsAre("c"));
}

TEST_F(MemberListServer, ResealingFinishesAfterAFailureWithoutRewritingWhatItDid) {
    Workspace old = team({{1, key(1)}});
    DriveInfo open = old.create("Open", Date(std::chrono::seconds(100)));
    DriveInfo gone = old.create("Gone", Date(std::chrono::seconds(100)));
    old.deleteDrive(gone, Date(std::chrono::seconds(200)));
    DriveInfo restricted(UUID::random(), "Private", std::nullopt, Date(std::chrono::seconds(100)), std::nullopt,
                         std::nullopt, teamId);
    // A random access id for which no workspace here holds a key.
    restricted.access = UUID::random();
    // Goes straight into the list, since create() above makes only drives open to the team.
    old.updateList([&](DriveList& list) { list.drives.push_back(restricted); });
    old.changeMembers([](MemberList& list) { list.put(person("a", 10)); });
    const Bytes catalogue = toBytes(R"({"items":{}})");
    for (const auto& drive : {open, gone, restricted}) {
        // The restricted one too is sealed here with the team key, which the
        // resealing could open: only knowing it is restricted keeps it out.
        store->putObject(old.manifestKey(drive.id), Manifest::seal(catalogue, old.vault));
    }
    const auto restrictedBefore = stored(old.manifestKey(restricted.id));

    // The new key arrives; the member list's write fails on the way.
    Workspace current = old.adding(SymmetricKey(key(2)), 2);
    auto failing = std::make_shared<FaultyObjectStore>(store);
    // The store notes a call before it runs this hook, so the last recorded write is the one about
    // to happen. The drive list's write passes and the member list's fails.
    failing->beforeCall = [&](int, const std::string& operation) {
        if (operation == "conditionalPut" && writes(*failing).back() == current.membersKey()) {
            throw std::runtime_error("the line went down");
        }
    };
    // A copy, so that current keeps the plain store.
    Workspace interrupted = current;
    interrupted.store = failing;
    EXPECT_THROW(interrupted.resealLists(), std::runtime_error);
    // The drive list comes first and the member list second; the failure stops everything after
    // that, so no manifest has been tried yet.
    EXPECT_THAT(writes(*failing), ::testing::ElementsAre(current.listKey(), current.membersKey()));
    EXPECT_TRUE(opensWith(vaultOf(2), *stored(current.listKey()), labels::driveList));
    EXPECT_FALSE(opensWith(vaultOf(2), *stored(current.membersKey()), labels::memberList));

    auto counted = std::make_shared<FaultyObjectStore>(store);
    Workspace again = current;
    again.store = counted;
    again.resealLists();
    // The drive list is already under key 2 and is skipped. The deleted drive's manifest is
    // resealed along with the open one's, and the order of these writes is left open.
    EXPECT_THAT(writes(*counted), ::testing::UnorderedElementsAre(current.membersKey(), current.manifestKey(open.id),
                                                                  current.manifestKey(gone.id)));
    Workspace newestOnly = team({{2, key(2)}});
    EXPECT_EQ(newestOnly.memberList()->members.size(), 1u);
    // The main drive, Open, Gone and Private: the deleted drive is still listed.
    EXPECT_EQ(newestOnly.list().drives.size(), 4u);
    for (const auto& drive : {open, gone}) {
        EXPECT_EQ(Manifest::openJSON(*stored(current.manifestKey(drive.id)), vaultOf(2)), catalogue);
    }
    // Byte for byte the same, so the restricted drive's manifest was never rewritten.
    EXPECT_EQ(stored(current.manifestKey(restricted.id)), restrictedBefore);

    // With everything under the newest key, another round adds nothing to the three writes
    // counted.
    again.resealLists();
    EXPECT_EQ(writes(*counted).size(), 3u);
}

}  // namespace
}  // namespace tarnu
