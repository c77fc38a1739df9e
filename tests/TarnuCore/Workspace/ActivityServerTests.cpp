// Team activity between two members, each a process of its own with its own
// identity key, against the S3 test server. A member's computer is this test
// program run again as a child (ActivityServerChild.Act) with what to do in
// its environment; the members meet through files in a shared folder and the
// objects of one team in the store.
//
// The edit is made through the drive client, which commits the team drive's
// catalogue and records the change as the live sync of a mounted drive does
// after its merge; the same read of an edit made through a real mount of the
// team drive is TeamActivityMountServerTests'.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "support/ChildProcess.h"
#include "support/InMemoryObjectStore.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

// A member's run talks to the one S3 test server that every server test
// shares; under a full parallel run its requests queue there, so a run may
// take many times its usual few seconds.
constexpr std::chrono::seconds childLimit{180};

namespace fs = std::filesystem;
using Date = std::chrono::system_clock::time_point;

constexpr const char* childAction = "TARNU_ACTIVITY_ACTION";
const Bytes teamKey(32, 0x41), accessKey1(32, 0x42), accessKey2(32, 0x43);
const UUID access1 = *UUID::parse("00000000-0000-4000-8000-0000000000a1");
const UUID access2 = *UUID::parse("00000000-0000-4000-8000-0000000000a2");
const UUID shared = *UUID::parse("00000000-0000-4000-8000-0000000000d0");
const UUID drive1 = *UUID::parse("00000000-0000-4000-8000-0000000000d1");
const UUID drive2 = *UUID::parse("00000000-0000-4000-8000-0000000000d2");
const Vault identityVault{SymmetricKey(Bytes(32, 0x44))};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

void append(const fs::path& path, const std::vector<std::string>& more) {
    std::ofstream out(path, std::ios::app);
    for (const auto& line : more) out << line << "\n";
}

ActivityEvent eventIn(const UUID& drive, const std::string& by, const std::string& path) {
    ActivityEvent event;
    event.kind = ActivityEvent::Kind::edit;
    event.itemId = UUID::random();
    event.driveId = drive;
    event.name = path;
    event.path = path;
    event.by = by;
    event.at = std::chrono::system_clock::now();
    return event;
}

// The keys of the batches a store was asked to create.
std::vector<std::string> batchesWritten(const test::FaultyObjectStore& store) {
    std::vector<std::string> keys;
    for (const auto& call : store.calls())
        if (call.starts_with("conditionalPut ") && call.find("/activity/") != std::string::npos)
            keys.push_back(call.substr(15));
    return keys;
}

// One member's computer.
TEST(ActivityServerChild, Act) {
    const std::string action = env(childAction);
    if (action.empty()) GTEST_SKIP() << "runs as a member's computer of the activity tests";
    const std::string user = env("TARNU_ACTIVITY_USER"), teamId = env("TARNU_ACTIVITY_TEAM");
    const fs::path meeting = env("TARNU_ACTIVITY_MEETING");
    auto server = std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials());
    auto store = std::make_shared<test::FaultyObjectStore>(server);
    auto base =
        Workspace::shared(teamId, store, {{1, teamKey}}, {{access1, {{1, accessKey1}}}, {access2, {{1, accessKey2}}}});
    const fs::path identityFile = meeting / (user + ".identity");

    if (action == "join") {
        auto identity = IdentityKey::generate();
        auto sealed = identity.seal(identityVault);
        std::ofstream(identityFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(sealed.data()), std::streamsize(sealed.size()));
        base.changeMembers([&](MemberList& list) {
            list.put(MemberList::Entry::make(user, user + "@example.com", identity, Date{}));
        });
        return;
    }
    std::ifstream in(identityFile, std::ios::binary);
    const Bytes sealed((std::istreambuf_iterator<char>(in)), {});
    const IdentityKey identity = IdentityKey::open(sealed, identityVault);
    const SyncDevice device{"DEV-" + user, user + "'s computer", user};
    const Workspace team = base.signedBy(
        TeamSigner{user, identity, device, LogHead{5, Bytes(32, 5)}, {{access1, LogHead{2, Bytes(32, 2)}}}});
    const std::string today = ActivityKeys::day(std::chrono::system_clock::now());
    auto craft = [&](const std::string& author, std::int64_t seq, std::vector<ActivityEvent> events, bool relayed) {
        ActivityBatch batch;
        batch.workspaceId = teamId;
        batch.userId = author;
        batch.device = ActivityKeys::deviceTag("DEV-" + author);
        batch.deviceName = "Desk";
        batch.day = today;
        batch.seq = seq;
        batch.events = std::move(events);
        if (relayed) batch.relayed = true;
        const auto key = ActivityKeys::key(teamId, today, author, batch.device, seq, std::nullopt);
        return std::pair(key, batch);
    };
    auto put = [&](const std::string& key, ByteView body) {
        auto parts = ActivityKeys::parse(key);
        server->putObject(key,
                          SignedEnvelope::seal(body, labels::activity, ActivityKeys::signingContext(teamId, *parts),
                                               identity.signingKey, team.vault));
    };

    if (action == "edit") {
        // A change of the team drive, and a batch of this member's whose
        // date no reader can read.
        const fs::path file = meeting / (user + "-plan.txt");
        std::ofstream(file) << "plan";
        auto client =
            team.client(DriveInfo(shared, "Design", std::nullopt, {}), SyncDevice{device.id, device.name, {}});
        client.upload(file, "", meeting / (user + "-state"), 1 << 20);
        append(meeting / "read.keys", batchesWritten(*store));
        auto [key, batch] = craft(user, 17, {eventIn(shared, user, "bad date")}, false);
        auto text = toString(batch.encode());
        text.replace(text.find(".000Z") == std::string::npos ? text.find("Z\"") : text.find(".000Z"), 1, "x");
        put(key, toBytes(text));
        append(meeting / "read.keys", {key});
    } else if (action == "forge") {
        // A batch under the other member's name, sealed and signed here.
        const std::string victim = env("TARNU_ACTIVITY_VICTIM");
        auto [key, batch] = craft(victim, 18, {eventIn(shared, victim, "forged")}, false);
        batch.teamHead = AnchorHead(9, Bytes(32, 9));
        put(key, batch.encode());
        append(meeting / "read.keys", {key});
        // And a relayed batch of its own that claims an event of the victim's
        // in a drive about to be made private.
        auto [relayedKey, relayed] = craft(user, 19, {eventIn(drive1, victim, "d1 forged")}, true);
        put(relayedKey, relayed.encode());
        append(meeting / "team.keys", {relayedKey});
    } else if (action == "record") {
        // Ten batches, each with an event in every drive.
        for (int i = 0; i < 10; ++i) {
            auto keys = team.recordActivity({eventIn(shared, user, "s " + user), eventIn(drive1, user, "d1 " + user),
                                             eventIn(drive2, user, "d2 " + user)},
                                            std::nullopt, std::chrono::system_clock::now());
            append(meeting / "team.keys", keys);
        }
    } else if (action == "reseal") {
        const UUID drive = *UUID::parse(env("TARNU_ACTIVITY_DRIVE"));
        const UUID access = *UUID::parse(env("TARNU_ACTIVITY_ACCESS"));
        team.resealActivity(lines(meeting / "team.keys"), {drive}, *team.sealingForAccess(access));
        std::vector<std::string> moved;
        for (const auto& key : batchesWritten(*store))
            if (key.find("/d/") != std::string::npos) moved.push_back(key);
        append(meeting / (user + ".moved"), moved);
    } else if (action == "read") {
        const std::string access = env("TARNU_ACTIVITY_ACCESS");
        const Workspace reader = access.empty() ? team : *team.sealingForAccess(*UUID::parse(access));
        auto read = reader.readActivityAndHeads(lines(meeting / env("TARNU_ACTIVITY_KEYS")));
        std::vector<std::string> out;
        for (const auto& entry : read.entries)
            out.push_back(std::string(rawValue(entry.trust)) + " " + entry.event.by + " " + entry.event.path);
        for (const auto& head : read.heads)
            out.push_back("head " + head.userId + " " + head.access.value_or("team") + " " + std::to_string(head.seq));
        append(meeting / (user + ".read"), out);
    }
}

std::string thisProgram() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this program");
    return std::string(path, std::size_t(length));
}

class ActivityServer : public ::testing::Test {
  protected:
    test::TemporaryFolder meeting;
    std::string teamId = "team-" + UUID::random().lowercased();
    std::shared_ptr<R2Client> store = std::make_shared<R2Client>(test::S3TestServer::get().presignCredentials());

    std::unique_ptr<test::Child> start(const std::string& user, const std::string& action,
                                       std::map<std::string, std::optional<std::string>> more = {}) {
        more[childAction] = action;
        more["TARNU_ACTIVITY_USER"] = user;
        more["TARNU_ACTIVITY_TEAM"] = teamId;
        more["TARNU_ACTIVITY_MEETING"] = meeting.path().string();
        return std::make_unique<test::Child>(thisProgram(),
                                             std::vector<std::string>{"--gtest_filter=ActivityServerChild.Act"}, more);
    }
    void run(const std::string& user, const std::string& action,
             std::map<std::string, std::optional<std::string>> more = {}) {
        auto child = start(user, action, std::move(more));
        ASSERT_EQ(child->exitStatus(childLimit), 0) << user << " " << action << ": " << child->output();
    }
    std::vector<std::string> read(const std::string& user, const std::string& keys, const std::string& access = "") {
        fs::remove(meeting.path() / (user + ".read"));
        run(user, "read", {{"TARNU_ACTIVITY_KEYS", keys}, {"TARNU_ACTIVITY_ACCESS", access}});
        return lines(meeting.path() / (user + ".read"));
    }
};

TEST_F(ActivityServer, AnEditIsReadVerifiedByTheOtherMember) {
    run("alice", "join");
    run("bob", "join");
    run("alice", "edit");
    run("bob", "forge", {{"TARNU_ACTIVITY_VICTIM", "alice"}});
    auto keys = lines(meeting.path() / "read.keys");
    ASSERT_EQ(keys.size(), 3u);
    const auto edit = keys[0];
    // Alice's batch copied under another day, seq and team.
    const auto parts = *ActivityKeys::parse(edit);
    const auto bytes = store->getObject(edit, std::nullopt).data;
    for (const auto& copy : {ActivityKeys::key(teamId, "2000-01-01", parts.user, parts.device, parts.seq, {}),
                             ActivityKeys::key(teamId, parts.day, parts.user, parts.device, parts.seq + 1, {})}) {
        store->putObject(copy, bytes);
        append(meeting.path() / "read.keys", {copy});
    }
    const auto otherTeam = "team-" + UUID::random().lowercased();
    const auto elsewhere = ActivityKeys::key(otherTeam, parts.day, parts.user, parts.device, parts.seq, {});
    store->putObject(elsewhere, bytes);
    append(meeting.path() / "elsewhere.keys", {elsewhere});

    EXPECT_EQ(read("bob", "read.keys"), (std::vector<std::string>{"verified alice alice-plan.txt",
                                                                  "unconfirmed alice forged", "head alice team 5"}));
    teamId = otherTeam;
    EXPECT_TRUE(read("bob", "elsewhere.keys").empty());
}

TEST_F(ActivityServer, TwoMembersResealingTwoDrivesAtOnceLeaveNeithersEvents) {
    run("alice", "join");
    run("bob", "join");
    run("alice", "record");
    run("bob", "record");
    run("bob", "forge", {{"TARNU_ACTIVITY_VICTIM", "alice"}});
    ASSERT_EQ(lines(meeting.path() / "team.keys").size(), 21u);

    // Alice makes the first drive private while Bob makes the second.
    auto alice =
        start("alice", "reseal",
              {{"TARNU_ACTIVITY_DRIVE", drive1.lowercased()}, {"TARNU_ACTIVITY_ACCESS", access1.lowercased()}});
    auto bob = start("bob", "reseal",
                     {{"TARNU_ACTIVITY_DRIVE", drive2.lowercased()}, {"TARNU_ACTIVITY_ACCESS", access2.lowercased()}});
    ASSERT_EQ(alice->exitStatus(childLimit), 0) << alice->output();
    ASSERT_EQ(bob->exitStatus(childLimit), 0) << bob->output();

    // The team's batches hold only the shared drive's events.
    auto left = read("bob", "team.keys");
    EXPECT_EQ(left.size(), 20u);
    for (const auto& line : left) EXPECT_NE(line.find(" s "), std::string::npos) << line;

    // Each private drive's events are in its own batches, at most once. The
    // other member's come as unconfirmed; the re-sealer's own as verified,
    // but only from its batches that still verified as its own when it read
    // them (the other computer may have re-sealed some first); the event Bob
    // forged in Alice's name is not passed on as hers.
    auto expectMoved = [&](const std::vector<std::string>& moved, const std::string& me, const std::string& other,
                           const std::string& drive) {
        const auto own = std::count(moved.begin(), moved.end(), "verified " + me + " " + drive + " " + me);
        EXPECT_LE(own, 10);
        EXPECT_EQ(std::count(moved.begin(), moved.end(), "unconfirmed " + other + " " + drive + " " + other), 10);
        EXPECT_EQ(moved.size(), std::size_t(own) + 10) << ::testing::PrintToString(moved);
    };
    expectMoved(read("bob", "alice.moved", access1.lowercased()), "alice", "bob", "d1");
    expectMoved(read("alice", "bob.moved", access2.lowercased()), "bob", "alice", "d2");
}

}  // namespace
}  // namespace tarnu
