// Team activity through a workspace: recording, reading with every author
// checked, and moving a restricted drive's events out of the team's batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "TarnuCore/Collaboration/ReencryptionIncomplete.h"
#include "TarnuCore/ObjectStore/ForwardingObjectStore.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu {
namespace {

using namespace std::chrono_literals;
using Date = std::chrono::system_clock::time_point;
using Kind = ActivityEvent::Kind;

// Midnight exactly: offsets below 24h stay on day 2024-05-01 and 25h lands on the next. The tests
// that damage a date search the encoded batch for the text T00:00:00.000Z, so they rely on an
// event at this very time.
const Date may1 = Date(std::chrono::seconds(1714521600));  // 2024-05-01T00:00:00Z
// restricted is the drive id put on events, while access names the key set and key path under
// which that drive's batches lie. They are unrelated random values, so a mix-up of the two shows
// in a test.
const UUID shared = UUID::random(), restricted = UUID::random(), access = UUID::random();
// The two keys must differ, or a batch sealed for the restricted drive would also open with the
// team key.
const Bytes teamKey(32, 1), driveKey(32, 2);

// Gives a new itemId on each call, so two calls never yield equal events, while copies of one
// result do. Passing nullopt as the drive makes an event that belongs to the team and to no drive.
ActivityEvent event(const std::string& by, Date at, std::optional<UUID> drive = shared, std::string path = "a.txt") {
    ActivityEvent made;
    made.kind = Kind::add;
    made.itemId = UUID::random();
    made.driveId = drive;
    made.name = path;
    made.path = path;
    made.by = by;
    made.at = at;
    return made;
}

// The order of the fields matters: device is built from user, so user has to be initialised first.
// Each Member gets its own fresh identity key, so signatures differ between members even for the
// same bytes.
struct Member {
    std::string user;
    IdentityKey identity = IdentityKey::generate();
    SyncDevice device{"DEV-" + user, user + "'s computer", user};
};

// Two views of one store: faulty logs calls, fails chosen ones and passes the rest to memory.
// Workspaces go through faulty by default, while the helpers here use memory directly, so setting
// up and inspecting batches does not disturb the call counts that tests compare.
class WorkspaceActivity : public ::testing::Test {
  protected:
    std::shared_ptr<test::InMemoryObjectStore> memory = std::make_shared<test::InMemoryObjectStore>();
    std::shared_ptr<test::FaultyObjectStore> faulty = std::make_shared<test::FaultyObjectStore>(memory);
    Member a{"alice"}, b{"bob"};
    // Declared after a and b because it copies their identities. A signature counts as a member's
    // only against this list, so a Member made inside a test is unknown to it.
    MemberList members = MemberList::make("T", {MemberList::Entry::make("alice", "a@example.com", a.identity, may1),
                                                MemberList::Entry::make("bob", "b@example.com", b.identity, may1)});

    // Builds a new workspace on each call, so nothing carries over between two calls but what lies
    // in the store. With no store given it uses faulty, and its calls are logged.
    Workspace team(const Member& member, std::shared_ptr<ObjectStore> store = nullptr) const {
        // The heads here come back in the tests: head 3 as the teamHead of a recorded batch, head
        // 2 as the second head of a batch written under access.
        TeamSigner signer{member.user,
                          member.identity,
                          member.device,
                          LogHead{3, Bytes(32, 3)},
                          {{access, LogHead{2, Bytes(32, 4)}}}};
        return Workspace::shared("T", store ? store : faulty, {{1, teamKey}}, {{access, {{1, driveKey}}}})
            .signedBy(signer);
    }
    // Dereferenced without a check, which relies on team() having handed over a key for this
    // access.
    Workspace restrictedView(const Member& member) const { return *team(member).sealingForAccess(access); }

    // Lists attempted puts in call order, those that failed included, so a key listed here need
    // not exist in memory. The 15 is the length of "conditionalPut " with its space. The
    // /activity/ filter leaves out puts of other objects.
    std::vector<std::string> written() const {
        std::vector<std::string> keys;
        for (const auto& call : faulty->calls())
            if (call.rfind("conditionalPut ", 0) == 0 && call.find("/activity/") != std::string::npos)
                keys.push_back(call.substr(15));
        return keys;
    }
    // Shows what a batch holds, not who signed it: no public key is passed in. The context comes
    // from the key, so the key must parse and the object must exist.
    ActivityBatch opened(const std::string& key, const Workspace& through) const {
        auto parts = ActivityKeys::parse(key);
        auto envelope = through.openWithVaults<SignedEnvelope>([&](const Vault& vault) {
            return SignedEnvelope::open(*memory->contents(key), labels::activity,
                                        ActivityKeys::signingContext("T", *parts), vault);
        });
        return ActivityBatch::decode(envelope.body);
    }
    // Seals a batch as `by` would under `key` (its context from the key).
    void put(const std::string& key, const ActivityBatch& batch, const Member& by, const Vault& vault) const {
        // The signer and the user named in the key are independent here, which lets a test seal
        // Bob's signature under Alice's key. It replaces whatever the key held, so one key can be
        // reused for several variants of a batch.
        auto parts = ActivityKeys::parse(key);
        memory->putObject(
            key, SignedEnvelope::seal(batch.encode(), labels::activity, ActivityKeys::signingContext("T", *parts),
                                      by.identity.signingKey, vault));
    }
    // Fills the fields that must agree with the key from the key itself, so the batch is
    // consistent until a test changes one of them. Heads, rewrittenBy and relayed stay unset. The
    // workspace is fixed to T.
    static ActivityBatch batchOf(const std::string& key, std::vector<ActivityEvent> events) {
        auto parts = *ActivityKeys::parse(key);
        ActivityBatch batch;
        batch.workspaceId = "T";
        batch.userId = parts.user;
        batch.device = parts.device;
        batch.deviceName = "Desk";
        batch.day = parts.day;
        batch.seq = parts.seq;
        batch.accessId = parts.access;
        batch.events = std::move(events);
        return batch;
    }
    // Reduces entries to "author path" and trust, in reading order, so that one comparison covers
    // content, order and trust.
    static std::vector<std::pair<std::string, Trust>> trusts(const std::vector<ActivityEntry>& entries) {
        std::vector<std::pair<std::string, Trust>> out;
        for (const auto& entry : entries) out.emplace_back(entry.event.by + " " + entry.event.path, entry.trust);
        return out;
    }
};

TEST_F(WorkspaceActivity, RecordingWritesTheSignersEventsOneBatchADay) {
    // Out of order on purpose. Alice's 1h and 2h events belong to the first day, 25h to the
    // second, and Bob's is not the signer's own: four events in, three recorded, in two batches.
    const std::vector<ActivityEvent> events{event("alice", may1 + 25h, shared, "late.txt"), event("bob", may1 + 1h),
                                            event("alice", may1 + 2h, shared, "second.txt"),
                                            event("alice", may1 + 1h, shared, "first.txt")};
    auto keys = team(a).recordActivity(events, std::nullopt, may1 + 30h);
    ASSERT_EQ(keys.size(), 2u);
    auto first = *ActivityKeys::parse(keys[0]), second = *ActivityKeys::parse(keys[1]);
    EXPECT_EQ(first.day, "2024-05-01");
    EXPECT_EQ(second.day, "2024-05-02");
    EXPECT_EQ(first.user, "alice");
    EXPECT_EQ(first.device, "DEV-alice");
    // Both batches come from one call with one time, so the second takes the next seq.
    EXPECT_EQ(second.seq, first.seq + 1);
    EXPECT_FALSE(first.access);

    auto batch = opened(keys[0], team(b));
    // first.txt was given last but lies first: a batch holds its events by time, not in the order
    // they were passed.
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_EQ(batch.events[0].path, "first.txt");
    EXPECT_EQ(batch.events[1].path, "second.txt");
    EXPECT_EQ(batch.deviceName, "alice's computer");
    EXPECT_EQ(batch.teamHead, AnchorHead(3, Bytes(32, 3)));
    EXPECT_FALSE(batch.driveHead);
    EXPECT_FALSE(batch.rewrittenBy);
    EXPECT_FALSE(batch.relayed);

    // Another device given: its tag and name, whatever its user.
    auto other = team(a).recordActivity({event("alice", may1)}, SyncDevice{"my mac", "Desk", "bob"}, may1);
    // The id "my mac" contains a space. The key carries the tag made from the id, so the
    // comparison is with deviceTag and not with the raw text.
    EXPECT_EQ(ActivityKeys::parse(other[0])->device, ActivityKeys::deviceTag("my mac"));
    EXPECT_EQ(opened(other[0], team(a)).deviceName, "Desk");

    // Nothing, and no failure: the personal workspace, no signer, no own events.
    const auto before = faulty->calls().size();
    EXPECT_TRUE(Workspace(faulty, Vault(SymmetricKey(teamKey))).recordActivity(events, std::nullopt, may1).empty());
    EXPECT_TRUE(team(a).signedBy(std::nullopt).recordActivity(events, std::nullopt, may1).empty());
    EXPECT_TRUE(team(a).recordActivity({event("bob", may1)}, std::nullopt, may1).empty());
    EXPECT_TRUE(team(a).recordActivity({}, std::nullopt, may1).empty());
    // An unchanged count shows that these cases return before they touch the store at all, reads
    // included.
    EXPECT_EQ(faulty->calls().size(), before);
}

TEST_F(WorkspaceActivity, ATakenKeyGetsANewSeqAtMostThreeTimes) {
    // Two other writers took the first two keys: the third attempt lands.
    const auto start = faulty->calls().size();
    // failCall counts from the store's first call, so the number of calls already made is added.
    // With start 0, calls 1 and 2 fail and call 3 goes through.
    faulty->failCall(int(start) + 1, std::make_exception_ptr(WriteConflict()));
    faulty->failCall(int(start) + 2, std::make_exception_ptr(WriteConflict()));
    auto keys = team(a).writeActivity({event("alice", may1)}, "2024-05-01", a.device, may1);
    ASSERT_EQ(keys.size(), 1u);
    auto tried = written();
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[2], keys[0]);
    // Each retry moves on to the next seq instead of trying the taken key again, which would
    // conflict once more.
    EXPECT_EQ(ActivityKeys::parse(tried[1])->seq, ActivityKeys::parse(tried[0])->seq + 1);
    EXPECT_TRUE(memory->contents(keys[0]));

    // A third conflict is the caller's.
    const auto next = faulty->calls().size();
    for (int k = 1; k <= 3; ++k) faulty->failCall(int(next) + k, std::make_exception_ptr(WriteConflict()));
    // An empty event list still tries to write here, unlike in recordActivity: writeActivity puts
    // out a batch even without events, since it carries the heads.
    EXPECT_THROW(team(a).writeActivity({}, "2024-05-01", a.device, may1), WriteConflict);
    // Exactly three more calls: after the third conflict there is no further attempt and no
    // clean-up call.
    EXPECT_EQ(faulty->calls().size(), next + 3);
}

TEST_F(WorkspaceActivity, AFailedSecondDayLeavesTheFirstStored) {
    // One put per day, so the second call from here is the second day's. The error reaches the
    // caller, yet the first day's batch is not taken back.
    faulty->failCall(int(faulty->calls().size()) + 2, std::make_exception_ptr(std::runtime_error("store down")));
    // The time passed as now is may1 for both events, so the 24h event gets its own batch because
    // of its own date.
    EXPECT_THROW(team(a).recordActivity({event("alice", may1), event("alice", may1 + 24h)}, std::nullopt, may1),
                 std::runtime_error);
    auto tried = written();
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_TRUE(memory->contents(tried[0]));
    EXPECT_FALSE(memory->contents(tried[1]));
}

TEST_F(WorkspaceActivity, ARestrictedDrivesBatchesLieUnderItsAccess) {
    // No events, so the batch serves only to carry heads, which is what the reads below look at.
    auto keys = restrictedView(a).writeActivity({}, "2024-05-01", a.device, may1);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(ActivityKeys::parse(keys[0])->access, access.lowercased());
    EXPECT_NE(keys[0].find("workspaces/T/d/" + access.lowercased() + "/activity/2024-05-01/"), std::string::npos);
    auto read = restrictedView(b).readActivityAndHeads(keys, members);
    EXPECT_TRUE(read.entries.empty());
    // A batch under an access yields two heads, the team's first and the access's second. A batch
    // of the team yields one.
    ASSERT_EQ(read.heads.size(), 2u);
    EXPECT_FALSE(read.heads[0].access);
    EXPECT_EQ(read.heads[1].access, access.lowercased());
    EXPECT_EQ(read.heads[1].head(), (LogHead{2, Bytes(32, 4)}));
    // The team key alone does not open it.
    EXPECT_TRUE(Workspace::shared("T", faulty, {{1, teamKey}}).readActivityAndHeads(keys, members).heads.empty());
}

TEST_F(WorkspaceActivity, ALargeDayGoesOutInSeveralBatches) {
    // With maxEvents * 2 + 1 events, two batches are full and the third holds one. All are copies
    // of one event with the same itemId, so the full count read back also shows that equal events
    // are not merged.
    std::vector<ActivityEvent> events(ActivityBatch::maxEvents * 2 + 1, event("alice", may1 + 1h));
    auto keys = team(a).writeActivity(events, "2024-05-01", a.device, may1);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(opened(keys[0], team(a)).events.size(), ActivityBatch::maxEvents);
    EXPECT_EQ(opened(keys[2], team(a)).events.size(), 1u);
    EXPECT_EQ(team(b).readActivity(keys, members).size(), events.size());
}

TEST_F(WorkspaceActivity, AUserIdNoKeyCanCarryIsRefusedBeforeWriting) {
    Member dotted{"first.last"};
    // The dot in the id is what differs from the other members. The check has to come before the
    // first put, or part of a recording could be stored before the error.
    EXPECT_THROW(team(dotted).recordActivity({event("first.last", may1)}, std::nullopt, may1), ActivityError);
    EXPECT_TRUE(written().empty());
}

TEST_F(WorkspaceActivity, ReadingChecksEveryAuthor) {
    auto mine = team(a).recordActivity({event("alice", may1 + 1h)}, std::nullopt, may1 + 1h)[0];
    auto parts = *ActivityKeys::parse(mine);

    auto read = team(b).readActivityAndHeads({mine}, members);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].trust, Trust::verified);
    // An entry's id is its batch key, a # and the event's position in that batch, counted from 0.
    EXPECT_EQ(read.entries[0].id, mine + "#0");
    EXPECT_EQ(read.entries[0].deviceName, "alice's computer");
    ASSERT_EQ(read.heads.size(), 1u);
    // The head is dated by the batch's seq divided by 1000: a seq of 1714521600000 gives
    // 1714521600, which is may1 in seconds.
    EXPECT_EQ(read.heads[0], HeardHead("alice", "DEV-alice", std::nullopt, LogHead{3, Bytes(32, 3)}, parts.seq / 1000,
                                       HeardHead::Source::activity));
    // No member list anywhere: unconfirmed, no heads. Log signers stand in.
    read = team(b).readActivityAndHeads({mine});
    EXPECT_EQ(read.entries[0].trust, Trust::unconfirmed);
    EXPECT_TRUE(read.heads.empty());
    EXPECT_EQ(team(b).checking(members).readActivity({mine})[0].trust, Trust::verified);

    // Bob's batch under Alice's user: opens, but does not verify as hers.
    const auto forgedKey = ActivityKeys::key("T", parts.day, "alice", "DEV-alice", parts.seq + 7, std::nullopt);
    auto forged = batchOf(forgedKey, {event("alice", may1 + 2h)});
    // A head far ahead of the real one, 9 against 3. It must not show up in heads, because only a
    // batch that verifies as its user's may vouch for a head.
    forged.teamHead = AnchorHead(9, Bytes(32, 9));
    put(forgedKey, forged, b, Vault(SymmetricKey(teamKey)));
    read = team(b).readActivityAndHeads({forgedKey}, members);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].trust, Trust::unconfirmed);
    EXPECT_TRUE(read.heads.empty());

    // Her batch copied under another day, seq or team gives nothing.
    const auto bytes = *memory->contents(mine);
    // Each copy changes one part of the key: day, seq, user or workspace. The bytes stay bound to
    // the context of the key they were sealed under, so moved elsewhere they give no entries, not
    // even unconfirmed ones.
    std::vector<std::string> copies{
        ActivityKeys::key("T", "2024-05-02", "alice", parts.device, parts.seq, std::nullopt),
        ActivityKeys::key("T", parts.day, "alice", parts.device, parts.seq + 1, std::nullopt),
        ActivityKeys::key("T", parts.day, "bob", parts.device, parts.seq, std::nullopt),
        ActivityKeys::key("T2", parts.day, "alice", parts.device, parts.seq, std::nullopt)};
    for (const auto& copy : copies) memory->putObject(copy, bytes);
    EXPECT_TRUE(team(b).readActivity({copies[0], copies[1], copies[2]}, members).empty());
    auto otherTeam = Workspace::shared("T2", faulty, {{1, teamKey}});
    EXPECT_TRUE(otherTeam.readActivity({copies[3]}, members).empty());

    // A bad date skips that batch alone; so does a body that names another
    // user or access than its key, and keys that are no batch keys.
    const auto badKey = ActivityKeys::key("T", parts.day, "alice", "DEV-alice", parts.seq + 8, std::nullopt);
    auto text = toString(batchOf(badKey, {event("alice", may1)}).encode());
    // The 14 characters of T00:00:00.000Z become T00:00, which leaves a date without seconds. The
    // damage is done before sealing, so the signature is Alice's own and good, and the date is the
    // only reason to skip the batch.
    text.replace(text.find("T00:00:00.000Z"), 14, "T00:00");
    auto bad = batchOf(badKey, {});
    memory->putObject(badKey, SignedEnvelope::seal(toBytes(text), labels::activity,
                                                   ActivityKeys::signingContext("T", *ActivityKeys::parse(badKey)),
                                                   a.identity.signingKey, Vault(SymmetricKey(teamKey))));
    const auto wrongKey = ActivityKeys::key("T", parts.day, "alice", "DEV-alice", parts.seq + 9, std::nullopt);
    auto wrong = batchOf(wrongKey, {event("alice", may1)});
    // The key has no access part but the body names one. Signature and context are right, so this
    // disagreement alone must rule the batch out.
    wrong.accessId = access.lowercased();
    put(wrongKey, wrong, a, Vault(SymmetricKey(teamKey)));
    const auto before = faulty->calls().size();
    auto entries = team(b).readActivity({"workspaces/T/activity/x.enc", badKey, wrongKey, mine, mine}, members);
    // Four gets: badKey, wrongKey and mine twice. A repeated key is fetched again each time, not
    // answered from the first get.
    EXPECT_EQ(faulty->calls().size(), before + 4);  // the non-batch key is never fetched
    ASSERT_EQ(entries.size(), 2u);                  // the same key twice: twice
    EXPECT_EQ(entries[0].id, entries[1].id);
}

// A batch's envelope is read the same whatever JSON text holds it: the text
// every writer gives and any other.
TEST_F(WorkspaceActivity, AnEnvelopeReadsTheSameInAnyJSONText) {
    const auto key = ActivityKeys::key("T", "2024-05-01", "alice", "DEV-alice", 1714521600000, std::nullopt);
    const auto context = ActivityKeys::signingContext("T", *ActivityKeys::parse(key));
    const Bytes body = batchOf(key, {event("alice", may1 + 1h)}).encode();
    // Both signatures cover the same body and context, so in the cases below they differ only in
    // who signed.
    const std::string sig = base64Encode(Signatures::sign(body, labels::activity, context, a.identity.signingKey));
    const std::string otherSig = base64Encode(Signatures::sign(body, labels::activity, context, b.identity.signingKey));
    const std::string text = base64Encode(body);
    // The body's first character written as a JSON escape.
    const std::string escaped =
        std::string(R"(\u00)") + "0123456789abcdef"[text[0] / 16] + "0123456789abcdef"[text[0] % 16] + text.substr(1);
    struct Case {
        const char* name;
        std::string envelope;
        std::optional<Trust> read;  // nothing: the batch is skipped
    };
    // Two outcomes must be kept apart. A well-formed envelope with someone else's signature is
    // still read, as unconfirmed, while one with a wrong version, broken base64, broken JSON or no
    // signature gives nothing.
    const std::vector<Case> cases{
        {"as written", R"({"body":")" + text + R"(","sig":")" + sig + R"(","v":1})", Trust::verified},
        {"spaced and reordered", R"( { "v" : 1 , "sig" : ")" + sig + R"(", "body" : ")" + text + R"(" } )",
         Trust::verified},
        {"an escaped character", R"({"body":")" + escaped + R"(","sig":")" + sig + R"(","v":1})", Trust::verified},
        {"another signer", R"({"body":")" + text + R"(","sig":")" + otherSig + R"(","v":1})", Trust::unconfirmed},
        {"another version", R"({"body":")" + text + R"(","sig":")" + sig + R"(","v":2})", std::nullopt},
        {"a body not base64", R"({"body":"!)" + text + R"(","sig":")" + sig + R"(","v":1})", std::nullopt},
        {"a quote too many", R"({"body":")" + text + R"(","sig":")" + sig + R"(","v":1}")", std::nullopt},
        {"no signature", R"({"body":")" + text + R"(","v":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        // Sealed by hand rather than by SignedEnvelope::seal, so that exactly the chosen text lies
        // inside. Each case overwrites the one before under the same key.
        memory->putObject(key,
                          Vault(SymmetricKey(teamKey)).sealMetadata(asBytes(c.envelope), labels::activity, context));
        const auto entries = team(b).readActivity({key}, members);
        if (!c.read) {
            EXPECT_TRUE(entries.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].trust, *c.read) << c.name;
        EXPECT_EQ(entries[0].event.path, "a.txt") << c.name;
    }
}

TEST_F(WorkspaceActivity, WhichEventsOfABatchAReaderTakes) {
    const auto key = ActivityKeys::key("T", "2024-05-01", "alice", "DEV-alice", 1714521600000, std::nullopt);
    std::vector<ActivityEvent> events;
    // All twelve share time and path, so only the id decides the order. Index 1 is Bob's and does
    // not belong in Alice's batch, which leaves 11 of 12.
    for (int i = 0; i < 12; ++i) events.push_back(event(i == 1 ? "bob" : "alice", may1, shared, "f"));
    auto batch = batchOf(key, events);
    batch.driveHead = AnchorHead(1, Bytes(32, 1));  // no access in the key: ignored
    batch.teamHead = AnchorHead(2, Bytes(32, 2));
    const Vault vault{SymmetricKey(teamKey)};
    put(key, batch, a, vault);
    auto read = team(b).readActivityAndHeads({key}, members);
    ASSERT_EQ(read.entries.size(), 11u);
    // Equal times: by id text, so index 10 comes before index 2.
    EXPECT_EQ(read.entries[0].id, key + "#0");
    // The numbers are positions in the stored batch, not among the kept events: the dropped #1
    // leaves a gap, and the others are not renumbered.
    EXPECT_EQ(read.entries[1].id, key + "#10");
    EXPECT_EQ(read.entries[2].id, key + "#11");
    EXPECT_EQ(read.entries[3].id, key + "#2");
    ASSERT_EQ(read.heads.size(), 1u);
    EXPECT_FALSE(read.heads[0].access);

    // Relayed: the other member's event too, as unconfirmed; no heads.
    batch.relayed = true;
    put(key, batch, a, vault);
    read = team(b).readActivityAndHeads({key}, members);
    EXPECT_EQ(read.entries.size(), 12u);
    // Bob's event is the one that cannot be confirmed, as Alice signed the batch. Her own 11 stay
    // verified.
    EXPECT_EQ(std::count_if(read.entries.begin(), read.entries.end(),
                            [](const ActivityEntry& e) { return e.trust == Trust::unconfirmed; }),
              1);
    EXPECT_TRUE(read.heads.empty());

    // Re-sealed by another member: all unconfirmed, no heads, even verified.
    batch.relayed.reset();
    batch.rewrittenBy = "bob";
    put(key, batch, b, vault);
    // Alice reads her own events here and still gets them as unconfirmed: what counts is who
    // signed the batch, not who is reading.
    read = team(a).readActivityAndHeads({key}, members);
    EXPECT_EQ(read.entries.size(), 11u);
    for (const auto& entry : read.entries) EXPECT_EQ(entry.trust, Trust::unconfirmed);
    EXPECT_TRUE(read.heads.empty());
}

// Gets take a moment, so that batches are in flight together; counts how many
// at most, and fails the gets of chosen keys with an error naming the key.
class SlowStore : public ForwardingObjectStore {
  public:
    using ForwardingObjectStore::ForwardingObjectStore;
    // Read by the fetching threads without a lock, so it may be changed only while no read is
    // running.
    std::set<std::string> failing;
    std::atomic<int> inFlight{0}, mostInFlight{0};

    StoredObject getObject(const std::string& key, const std::optional<std::string>& tag) override {
        const int now = ++inFlight;
        // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends
        // once another thread has stored at least as much: with now 3 and most 2, if another
        // thread stores 4, most becomes 4 and 3 > 4 stops it.
        for (int most = mostInFlight; now > most && !mostInFlight.compare_exchange_weak(most, now);) {
        }
        // Holds the get open long enough for others to enter, or the counter might never rise
        // above 1.
        std::this_thread::sleep_for(2ms);
        // Counted down before the possible throw, so that a failing get does not stay counted as
        // in flight.
        --inFlight;
        if (failing.count(key)) throw std::runtime_error(key);
        return ForwardingObjectStore::getObject(key, tag);
    }
};

TEST_F(WorkspaceActivity, ManyBatchesReadAsWhenReadOneAfterAnother) {
    // Forty batches by two members, several sharing times; among them a
    // batch with a bad date, one sealed by Bob under Alice's user, a relayed
    // one, a missing key and a key that is no batch key.
    std::vector<std::string> keys;
    // Bob writes when i is a multiple of 3, 14 batches, and Alice the other 26. i % 7 gives seven
    // start minutes, so 0, 7 and 14 share a time and the order among them rests on the id.
    for (int i = 0; i < 40; ++i) {
        const Member& by = i % 3 ? a : b;
        const Date at = may1 + std::chrono::minutes(i % 7);
        auto written = team(by).recordActivity(
            {event(by.user, at, shared, "n" + std::to_string(i)), event(by.user, at + 1s, shared, "m")}, std::nullopt,
            at);
        keys.insert(keys.end(), written.begin(), written.end());
    }
    const Vault vault{SymmetricKey(teamKey)};
    const auto badKey = ActivityKeys::key("T", "2024-05-01", "alice", "DEV-alice", 90, std::nullopt);
    auto text = toString(batchOf(badKey, {event("alice", may1)}).encode());
    text.replace(text.find("T00:00:00.000Z"), 14, "T00:00");
    memory->putObject(badKey, SignedEnvelope::seal(toBytes(text), labels::activity,
                                                   ActivityKeys::signingContext("T", *ActivityKeys::parse(badKey)),
                                                   a.identity.signingKey, vault));
    const auto forgedKey = ActivityKeys::key("T", "2024-05-01", "alice", "DEV-alice", 91, std::nullopt);
    auto forged = batchOf(forgedKey, {event("alice", may1 + 2min, shared, "forged")});
    forged.teamHead = AnchorHead(9, Bytes(32, 9));
    put(forgedKey, forged, b, vault);
    const auto relayedKey = ActivityKeys::key("T", "2024-05-01", "bob", "DEV-bob", 92, std::nullopt);
    auto relayed = batchOf(relayedKey, {event("alice", may1 + 3min, shared, "relayed"), event("bob", may1 + 3min)});
    relayed.relayed = true;
    put(relayedKey, relayed, b, vault);
    const auto missingKey = ActivityKeys::key("T", "2024-05-01", "bob", "DEV-bob", 93, std::nullopt);
    // Put in the middle, at positions 20 to 24, so that good batches lie on both sides and a
    // skipped one that shifted its neighbours' results would show.
    keys.insert(keys.begin() + 20, {badKey, forgedKey, "workspaces/T/activity/x.enc", relayedKey, missingKey});

    auto slow = std::make_shared<SlowStore>(memory);
    const auto reader = team(b, slow);
    // One batch at a time, in key order: each key read alone, the heads put
    // together in key order and the entries sorted as a read sorts them.
    Workspace::ActivityRead expected;
    for (const auto& key : keys) {
        auto one = reader.readActivityAndHeads({key}, members);
        expected.entries.insert(expected.entries.end(), one.entries.begin(), one.entries.end());
        expected.heads.insert(expected.heads.end(), one.heads.begin(), one.heads.end());
    }
    // The rule a read must follow: by time, then by id as text. Ids differ here, so the order is
    // complete and does not depend on which get finished first.
    std::stable_sort(expected.entries.begin(), expected.entries.end(),
                     [](const ActivityEntry& x, const ActivityEntry& y) {
                         return x.event.at != y.event.at ? x.event.at < y.event.at : x.id < y.id;
                     });
    // 40 batches of two events, one entry from the forged batch and two from the relayed one: 83.
    // The bad date, the odd key and the missing object add nothing. Only the 40 recorded batches
    // give heads.
    ASSERT_EQ(expected.entries.size(), 40u * 2 + 1 + 2);
    ASSERT_EQ(expected.heads.size(), 40u);

    // The reads one by one have already raised the maximum, so it starts again for the read that
    // is measured.
    slow->mostInFlight = 0;
    const auto read = reader.readActivityAndHeads(keys, members);
    EXPECT_GT(slow->mostInFlight, 1);  // side by side
    EXPECT_LE(slow->mostInFlight, 8);  // but only a few at once
    ASSERT_EQ(read.entries.size(), expected.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        EXPECT_EQ(read.entries[i].id, expected.entries[i].id) << i;
        EXPECT_EQ(read.entries[i].trust, expected.entries[i].trust) << i;
        EXPECT_EQ(read.entries[i].event, expected.entries[i].event) << i;
        EXPECT_EQ(read.entries[i].deviceName, expected.entries[i].deviceName) << i;
    }
    EXPECT_EQ(read.heads, expected.heads);
    // Finds the first entry with the path, so it suits only paths used once; "m" occurs in every
    // recorded batch. No match gives nullopt, which equals no Trust value.
    auto verdict = [&](const std::string& path) {
        auto found = std::find_if(read.entries.begin(), read.entries.end(),
                                  [&](const ActivityEntry& entry) { return entry.event.path == path; });
        return found == read.entries.end() ? std::optional<Trust>() : found->trust;
    };
    EXPECT_EQ(verdict("n1"), Trust::verified);
    EXPECT_EQ(verdict("forged"), Trust::unconfirmed);
    EXPECT_EQ(verdict("relayed"), Trust::unconfirmed);

    // Two gets fail: the earlier key's error is the read's, as one after
    // another would have met it first, however the later one is timed.
    slow->failing = {keys[35], keys[12]};
    // Thread timing varies, so the same read is tried three times to make a result that depends on
    // it more likely to show.
    for (int round = 0; round < 3; ++round) {
        try {
            reader.readActivityAndHeads(keys, members);
            ADD_FAILURE() << "the read did not fail";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), keys[12]);
        }
    }
}

class Resealing : public WorkspaceActivity {
  protected:
    // One time for all events, so the order of entries in these tests comes from their ids alone.
    const Date at = may1 + 3h;
    std::string aliceKey, bobKey, forgedKey;

    // Leaves three batches sealed with the team key, each with at least one event of the
    // restricted drive. They go through the three ways a batch can stand to Alice as re-sealer:
    // her own, another member's, and one relayed by another member.
    void SetUp() override {
        aliceKey =
            team(a).recordActivity({event("alice", at, restricted, "r-alice"), event("alice", at, shared, "s-alice"),
                                    event("alice", at, std::nullopt, "team")},
                                   std::nullopt, at)[0];
        bobKey = team(b).recordActivity({event("bob", at, restricted, "r-bob"), event("bob", at, shared, "s-bob")},
                                        std::nullopt, at)[0];
        // Bob relays an event that claims to be Alice's, and seals a batch
        // under her key with one more.
        forgedKey = ActivityKeys::key("T", "2024-05-01", "bob", "DEV-bob", 11, std::nullopt);
        auto relayed =
            batchOf(forgedKey, {event("alice", at, restricted, "r-forged"), event("bob", at, restricted, "r-relayed")});
        relayed.relayed = true;
        put(forgedKey, relayed, b, Vault(SymmetricKey(teamKey)));
    }
    std::vector<std::string> sources() const { return {aliceKey, bobKey, forgedKey}; }
    // Picks the puts under an access path, which in these tests are the batches that re-sealing
    // moved. Like written(), it lists attempts, so a key may have no object.
    std::vector<std::string> relayedKeys() const {
        std::vector<std::string> keys;
        for (const auto& key : written())
            if (key.find("/d/") != std::string::npos) keys.push_back(key);
        return keys;
    }
};

TEST_F(Resealing, ARestrictedDrivesEventsLeaveTheTeamsBatches) {
    // The member list is needed for re-sealing too: it decides which source events verified as
    // Alice's own and may be signed again as hers.
    auto alice = team(a).checking(members);
    alice.resealActivity(sources(), {restricted}, restrictedView(a));

    auto left = team(b).readActivity(sources(), members);
    std::vector<std::pair<std::string, Trust>> expected{
        {"alice s-alice", Trust::verified}, {"alice team", Trust::verified}, {"bob s-bob", Trust::unconfirmed}};
    // Alice's rest stays verified because she signs her own batch again. Bob's rest now carries
    // her signature, so it drops to unconfirmed and names her in rewrittenBy. The relayed batch
    // held only events of the restricted drive, so nothing remains of it.
    EXPECT_EQ(trusts(left), expected);
    EXPECT_FALSE(opened(aliceKey, team(b)).rewrittenBy);
    EXPECT_EQ(opened(bobKey, team(b)).rewrittenBy, "alice");
    EXPECT_EQ(opened(aliceKey, team(b)).teamHead, AnchorHead(3, Bytes(32, 3)));

    // Moved into relayed batches of the restricted drive, signed by Alice:
    // hers verified, Bob's unconfirmed, the forged one not hers at all.
    auto moved = relayedKeys();
    // One batch for each source. r-forged is in none: it names Alice but did not verify as hers,
    // and her signature on it would turn the claim into a verified one.
    ASSERT_EQ(moved.size(), 3u);
    auto read = restrictedView(b).readActivityAndHeads(moved, members);
    expected = {
        {"alice r-alice", Trust::verified}, {"bob r-bob", Trust::unconfirmed}, {"bob r-relayed", Trust::unconfirmed}};
    EXPECT_EQ(trusts(read.entries), expected);
    EXPECT_TRUE(read.heads.empty());
    auto batch = opened(moved[0], restrictedView(b));
    EXPECT_EQ(batch.relayed, true);
    EXPECT_EQ(batch.accessId, access.lowercased());
    EXPECT_EQ(batch.userId, "alice");
    // A relayed batch carries no head, so moving old events cannot pass for fresh news of the log.
    EXPECT_FALSE(batch.teamHead);
    EXPECT_GT(ActivityKeys::parse(moved[1])->seq, ActivityKeys::parse(moved[0])->seq);

    // Done again: nothing left to move, nothing written.
    const auto puts = written().size();
    alice.resealActivity(sources(), {restricted}, restrictedView(a));
    // Re-sealing may be repeated, for instance after a failure: sources without events of the
    // drive are not rewritten.
    EXPECT_EQ(written().size(), puts);
}

TEST_F(Resealing, WhatDidNotVerifyAsTheResealersOwnIsNotSignedAsItsOwn) {
    // Bob seals a batch under Alice's key: her name on an event of a drive
    // that stays and on one that moves.
    const auto underHers = ActivityKeys::key("T", "2024-05-01", "alice", "DEV-alice", 12, std::nullopt);
    auto batch =
        batchOf(underHers, {event("alice", at, shared, "s-claimed"), event("alice", at, restricted, "r-claimed")});
    batch.teamHead = AnchorHead(8, Bytes(32, 8));
    put(underHers, batch, b, Vault(SymmetricKey(teamKey)));
    // Checks the starting point: before re-sealing, the claim is visible but unconfirmed.
    EXPECT_EQ(team(b).readActivity({underHers}, members)[0].trust, Trust::unconfirmed);

    team(a).checking(members).resealActivity({underHers}, {restricted}, restrictedView(a));
    auto read = team(b).readActivityAndHeads({underHers}, members);
    // Both events go, even the one of the shared drive. Rewriting the batch puts Alice's signature
    // on it, and s-claimed would then read as verified.
    EXPECT_TRUE(read.entries.empty());
    EXPECT_TRUE(read.heads.empty());
    // With r-claimed dropped there is nothing to move, and no empty batch is written for the
    // drive.
    EXPECT_TRUE(relayedKeys().empty());
}

TEST_F(Resealing, TwoComputersResealingAtOnceKeepEachOthersWork) {
    // While Alice re-seals the restricted drive, Bob's computer moves the
    // shared drive's events out of the same batch: his rewrite lands between
    // her read and her write.
    bool raced = false;
    // Runs once the call is logged but before it takes effect, so calls().back() is the put about
    // to happen. The raced flag limits this to Alice's first put on aliceKey; her second attempt
    // must go through.
    faulty->beforeCall = [&](int, const std::string& operation) {
        if (raced || operation != "conditionalPut") return;
        auto last = faulty->calls().back();
        if (last != "conditionalPut " + aliceKey) return;
        raced = true;
        // Bob works on memory directly, so his calls neither reach this hook again nor enter the
        // log. His write changes the object Alice has read, which makes her conditional put fail.
        team(b, memory).checking(members).resealActivity({aliceKey}, {shared}, team(b, memory));
    };
    team(a).checking(members).resealActivity({aliceKey}, {restricted}, restrictedView(a));
    ASSERT_TRUE(raced);
    // The hook holds a reference to the local raced, and the reads below should run without it.
    faulty->beforeCall = nullptr;
    auto left = team(b).readActivity({aliceKey}, members);
    // Three events, less s-alice moved by Bob and r-alice moved by Alice. If her retry had reused
    // what she read first, s-alice would be back.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].event.path, "team");
    // Her drive's event went out once.
    auto moved = restrictedView(b).readActivity(relayedKeys(), members);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].event.path, "r-alice");
}

TEST_F(Resealing, UnreadableBatchesAreCountedAndAnUnsignedWorkspaceRefused) {
    const auto otherKey = ActivityKeys::key("T", "2024-05-01", "bob", "DEV-bob", 13, std::nullopt);
    // Sealed with a key that neither member holds, so the batch cannot be opened. It is listed
    // first below to show that the loop goes on past it.
    put(otherKey, batchOf(otherKey, {event("bob", at, restricted)}), b, Vault(SymmetricKey(Bytes(32, 9))));
    try {
        team(a).checking(members).resealActivity({otherKey, aliceKey}, {restricted}, restrictedView(a));
        ADD_FAILURE();
    } catch (const ReencryptionIncomplete& error) {
        // Re-sealing does not know the drive's name and leaves it empty, which is why the message
        // below starts with a space.
        EXPECT_EQ(error.drive(), "");
        EXPECT_EQ(std::string(error.what()),
                  " isn't fully private yet: 1 of the team's activity batch(es) that don't open here couldn't be "
                  "sealed with its key. Try again.");
    }
    // The batch after it was still handled.
    EXPECT_EQ(team(b).readActivity({aliceKey}, members).size(), 2u);

    const auto before = faulty->calls().size();
    try {
        // Without a signer nothing could be signed again, so the call is refused as a whole, and
        // what is left is "its activity" instead of a count of batches.
        team(a).signedBy(std::nullopt).resealActivity(sources(), {restricted}, restrictedView(a));
        ADD_FAILURE();
    } catch (const ReencryptionIncomplete& error) {
        EXPECT_EQ(error.left(), "its activity");
    }
    EXPECT_EQ(faulty->calls().size(), before);
}

TEST_F(WorkspaceActivity, DriveListChangesLeaveBatches) {
    auto alice = team(a);
    // The times are one second apart, so that sorting by time gives the kinds back in the order of
    // the calls.
    auto design = alice.create("Design", may1);
    auto copy = alice.fork(design, "Design copy", may1 + 1s);
    alice.deleteDrive(copy, may1 + 2s);
    alice.restore(copy, may1 + 3s);
    std::vector<Kind> kinds;
    // written() keeps only activity puts, so whatever else these four calls store is not taken for
    // a batch. The count of kinds then shows one event for each change.
    for (const auto& entry : team(b).readActivity(written(), members)) {
        EXPECT_EQ(entry.trust, Trust::verified);
        kinds.push_back(entry.event.kind);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::driveCreate, Kind::fork, Kind::driveDelete, Kind::restore}));
}

}  // namespace
}  // namespace tarnu
