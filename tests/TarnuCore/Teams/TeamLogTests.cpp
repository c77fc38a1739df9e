/*
 * Builds signed team logs entry by entry, replays them through TeamLog::check and compares the
 * failure, the number of entries kept and the resulting states with what the log rules demand.
 * Small helpers produce the starting teams; table rows then add or tamper with entries so that one
 * particular rule decides the outcome. Rows without an anchor are also replayed through append,
 * which must stop at the same object with the same code as check. The remaining tests cover
 * queries on valid logs, the derivation of workspace ids and the invites that a removal ends. Seq
 * numbers start at 1, so the expected numbers depend on how many entries each starting team
 * already holds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TarnuCore/Teams/ForkRules.h"
#include "TarnuCore/Teams/RemovalInvites.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCrypto/JCS.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using Code = LogError::Case;
using test::LogPersonKeys;
using test::Tamper;
using test::TeamLogBuilder;

// The people are function-local statics, built on first use and then shared, so a reference or a
// pointer such as &bob() stays valid for the rest of the run and the keys match between helpers.
const LogPersonKeys& alice() {
    static const auto p = test::logPerson("alice", 0x01);
    return p;
}
const LogPersonKeys& bob() {
    static const auto p = test::logPerson("bob", 0x02);
    return p;
}
const LogPersonKeys& carol() {
    static const auto p = test::logPerson("carol", 0x03);
    return p;
}
const LogPersonKeys& dave() {
    static const auto p = test::logPerson("dave", 0x04);
    return p;
}
// Not added to a team by the helpers below, so an entry signed by mallory comes from outside.
const LogPersonKeys& mallory() {
    static const auto p = test::logPerson("mallory", 0x0d);
    return p;
}
// Has the shape of a derived id, 32 lowercase hex digits, but is not computed from a genesis.
// Upgraded teams carry it as their id, and rows on ordinary teams use it as the id of some other
// team.
const std::string legacyId = "fedcba9876543210fedcba9876543210";

// Yields the code of a thrown LogError, or nullopt if run returns normally. Since nullopt never
// equals a Code, a missing throw fails the comparison at the caller; an exception of another type
// passes through and fails the test.
std::optional<Code> codeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const LogError& error) {
        return error.code();
    }
    return std::nullopt;
}

// A log replayed from these objects.
struct Fixture {
    std::vector<LogObject> objects;
    std::string workspaceId;
    // Handed to check and append as it is; the rows below leave it empty.
    std::vector<LogObject> branch = {};
    // A head the caller already holds for this log. check compares the log with it, and it can
    // decide the reported failure.
    std::optional<LogHead> anchor = std::nullopt;
};

// Leaves branch and anchor at their defaults; rows that need an anchor set it on the returned
// fixture.
Fixture of(const TeamLogBuilder& b) { return {b.objects(), b.workspaceId()}; }

// alice owns; bob is an admin, carol a member (seq 3).
TeamLogBuilder threeMembers() {
    // The constructor writes the genesis as seq 1 and the two adds take 2 and 3, so the first
    // entry a row appends is seq 4 and the second is seq 5.
    TeamLogBuilder b(alice());
    b.add(alice(), bob(), TeamRole::admin);
    b.add(alice(), carol(), TeamRole::member);
    return b;
}

// A genesis whose signer the test chooses.
Fixture genesisSignedBy(const LogPersonKeys& by) {
    // The genesis still names alice as the owner while by comes from the argument. Signing with
    // that same person's key keeps the signature valid, so the choice of signer is the only thing
    // left to object to.
    TeamLogEntry entry{
        std::nullopt,
        1,
        std::nullopt,
        TeamLogBuilder::start,
        by.userId,
        {TeamOp::Genesis{Bytes(32, 0xa5), alice().person(), {{1, Bytes(32, 0x71)}}, "", std::nullopt, std::nullopt}}};
    auto object = LogObject::signing(entry.bytes(), LogPurpose::entry, by.signing);
    // The id is derived from the very bytes that were signed, so the check of the genesis against
    // the workspace id passes.
    return {{object}, TeamLog::workspaceId(entry.bytes())};
}

// An upgraded team: alice owns, bob wrote the genesis (provisional admin),
// carol is a member, dave an admin added before confirmation.
TeamLogBuilder upgraded() {
    // Three entries, genesis, carol and dave, so a row's next entry is seq 4 here too.
    TeamLogBuilder b(alice(), legacyId, &bob());
    b.add(alice(), carol(), TeamRole::member);
    b.add(alice(), dave(), TeamRole::admin);
    return b;
}

// Lists id, role and signing key of the members in a state, in the iteration order of its map: the
// form a confirm entry has to repeat.
std::vector<TeamOp::ConfirmedMember> confirmedAt(const TeamState& state) {
    std::vector<TeamOp::ConfirmedMember> members;
    for (const auto& [id, member] : state.members) members.push_back({id, member.role, member.ed25519});
    return members;
}

// alice owns; bob and carol are admins, dave a member (seq 4).
TeamLogBuilder admins() {
    // One entry longer than threeMembers, so a row's next entry is seq 5.
    TeamLogBuilder b(alice());
    b.add(alice(), bob(), TeamRole::admin);
    b.add(alice(), carol(), TeamRole::admin);
    b.add(alice(), dave(), TeamRole::member);
    return b;
}

// Used where a confirm must fail for another reason. In an upgraded team this list is incomplete,
// yet the row expects badUpTo, which shows that upTo is judged before the members.
std::vector<TeamOp::ConfirmedMember> ownerOnly() { return {{"alice", TeamRole::owner, alice().signing.publicKey()}}; }

struct Row {
    std::string name;
    std::function<Fixture()> make;
    // The seq the failure must carry. If an anchor decides, this can be the anchor's own seq, even
    // 0 or -3.
    std::int64_t seq;
    Code code;
    // Entries still held after the failure. A failure at seq 4 leaves 3 by default. Where an
    // anchor decides, seq says nothing about that count, so those rows give it explicitly.
    std::optional<std::size_t> kept = std::nullopt;  // default: seq - 1
};

// Every code the step raises, and the anchor rules of check. Each row's log
// fails at its last object unless an anchor decides.
std::vector<Row> rows() {
    // The lambdas below capture this by value because they run after rows() has returned; a
    // reference to it would dangle.
    auto secret = test::joinSecret(0x5a);
    return {
        {"entry text not base64",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol", {.object = LogObject{"not base64", std::string(88, 'A')}});
             return of(b);
         },
         4, Code::encoding},
        {"bytes not canonical JSON",
         [] {
             auto b = threeMembers();
             // A leading space is still valid JSON but not the canonical form, so the row tests
             // the comparison of bytes and not the parser.
             b.remove(alice(), "carol", {.bytes = [](Bytes& bytes) { bytes.insert(bytes.begin(), ' '); }});
             return of(b);
         },
         4, Code::encoding},
        {"an unknown member",
         [] {
             auto b = threeMembers();
             // Built by hand with the correct seq, prev, time and author, then encoded canonically
             // and signed with alice's real key. The extra member is the only thing wrong with it.
             TeamLogEntry e{b.workspaceId(), 4, b.head().hash, b.now, "alice", {TeamOp::Remove{"carol"}}};
             auto bytes = JCS::encode(e.json().setting("extra", JSONValue(1)));
             b.remove(alice(), "carol", {.object = LogObject::signing(bytes, LogPurpose::entry, alice().signing)});
             return of(b);
         },
         4, Code::schema},
        {"first entry not a genesis",
         [] {
             auto f = of(threeMembers());
             // The add of bob, whose own seq is 2, now comes first. The failure is still reported
             // at 1, so it counts positions in the log and not the number written in the entry.
             f.objects.erase(f.objects.begin());
             return f;
         },
         1, Code::schema},
        {"a second genesis",
         [] {
             auto f = of(threeMembers());
             // The repeated object also has a stale seq of 1 and no prev, yet schema is expected:
             // a misplaced genesis is refused before those two are compared.
             f.objects.push_back(f.objects.front());
             return f;
         },
         4, Code::schema},
        {"seq not next",
         [] {
             auto b = threeMembers();
             // The entry claims 5 where 4 is due, and the failure names 4, the place it should
             // have filled.
             b.remove(alice(), "carol", {.seq = 5});
             return of(b);
         },
         4, Code::seq},
        {"prev not the last hash",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol", {.prev = std::optional<Bytes>(Bytes(32, 0))});
             return of(b);
         },
         4, Code::prev},
        {"another team",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol", {.team = legacyId});
             return of(b);
         },
         4, Code::team},
        {"genesis hash not the workspace id",
         [] {
             auto f = of(threeMembers());
             f.workspaceId = legacyId;
             return f;
         },
         1, Code::team},
        {"upgraded genesis under its derived id",
         [] {
             auto b = upgraded();
             auto f = of(b);
             auto decoded = f.objects[0].decoded();
             // An upgraded genesis belongs to the id it was given, legacyId. Replaying it under
             // the hash of its own bytes must fail, although that is the right id for an ordinary
             // genesis.
             f.workspaceId = TeamLog::workspaceId(decoded->first);
             return f;
         },
         1, Code::team},
        {"one second before the previous entry",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol", {.at = TeamLogBuilder::start});
             return of(b);
         },
         4, Code::at},
        {"genesis by neither owner nor writer", [] { return genesisSignedBy(mallory()); }, 1, Code::unknownSigner},
        {"entry by a non-member",
         [] {
             auto b = threeMembers();
             b.remove(mallory(), "carol");
             return of(b);
         },
         4, Code::unknownSigner},
        {"join whose by is not the joiner",
         [secret] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::link, b.now + 100, &secret);
             // The person joining is dave but the author is mallory. The countersignature is mere
             // filler, and the expected code is still unknownSigner, so the author is checked
             // before it.
             b.entry(mallory(), TeamOp::Join{"i1", dave().person(), Bytes(64, 1)});
             return of(b);
         },
         5, Code::unknownSigner},
        {"signature flipped",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol", {.flipSignature = true});
             return of(b);
         },
         4, Code::badSignature},
        {"signed with another member's key",
         [] {
             auto b = threeMembers();
             // The entry names alice as its author but carries bob's signature. Being an admin
             // does not help: the key must be that of the named author.
             b.remove(alice(), "carol", {.signer = &bob()});
             return of(b);
         },
         4, Code::badSignature},
        {"member invites",
         [] {
             auto b = threeMembers();
             b.invite(carol(), "i1", TeamRole::member, LogInviteKind::email, b.now + 100);
             return of(b);
         },
         4, Code::notAuthorized},
        {"member removes someone else",
         [] {
             auto b = threeMembers();
             b.remove(carol(), "bob");
             return of(b);
         },
         4, Code::notAuthorized},
        {"identity for someone else",
         [] {
             auto b = threeMembers();
             // alice is the owner and still may not do this; identity keys can be changed only by
             // the member they belong to.
             b.entry(alice(), TeamOp::Identity{"carol", Bytes(32, 1), Bytes(32, 2)});
             return of(b);
         },
         4, Code::notAuthorized},
        {"admin hands over ownership",
         [] {
             auto b = threeMembers();
             b.owner(bob(), carol(), b.now + 100);
             return of(b);
         },
         4, Code::notAuthorized},
        {"invite id used twice",
         [] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::email, b.now + 100);
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::email, b.now + 100);
             return of(b);
         },
         5, Code::duplicateInvite},
        {"invite at its own expiry",
         [] {
             auto b = threeMembers();
             // The expiry equals the time of the entry itself, which already counts as expired. An
             // invite has to expire strictly later than it is written.
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::email, b.now);
             return of(b);
         },
         4, Code::inviteExpired},
        {"join without an invite",
         [secret] {
             auto b = threeMembers();
             b.join(dave(), "i1", secret);
             return of(b);
         },
         4, Code::noInvite},
        {"join on an e-mail invite",
         [secret] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::email, b.now + 100);
             // The invite i1 exists and is open, but an e-mail invite is not redeemed by a join
             // entry, so it counts as no invite at all.
             b.join(dave(), "i1", secret);
             return of(b);
         },
         5, Code::noInvite},
        {"join countersigned with another key",
         [secret] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::link, b.now + 100, &secret);
             // The link was made with the secret from 0x5a and the join is countersigned with the
             // one from 0x5b, so the invite is found but its signature check fails.
             b.join(dave(), "i1", test::joinSecret(0x5b));
             return of(b);
         },
         5, Code::badInviteSig},
        {"added twice",
         [] {
             auto b = threeMembers();
             // The different role does not turn the add into a role change; changing a member's
             // role takes a role entry.
             b.add(alice(), carol(), TeamRole::viewer);
             return of(b);
         },
         4, Code::alreadyMember},
        {"role of a non-member",
         [] {
             auto b = threeMembers();
             b.role(alice(), "dave", TeamRole::admin);
             return of(b);
         },
         4, Code::notMember},
        {"owner removes themself",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "alice");
             return of(b);
         },
         4, Code::ownerTarget},
        {"role of the owner",
         [] {
             auto b = threeMembers();
             b.role(bob(), "alice", TeamRole::member);
             return of(b);
         },
         4, Code::ownerTarget},
        {"role unchanged",
         [] {
             auto b = threeMembers();
             b.role(alice(), "carol", TeamRole::member);
             return of(b);
         },
         4, Code::sameRole},
        {"e-mail add with another role",
         [] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::viewer, LogInviteKind::email, b.now + 100);
             // The invite offered viewer and the add grants member. An add that cites an invite
             // must use exactly the invite's role.
             b.add(alice(), dave(), TeamRole::member, "i1");
             return of(b);
         },
         5, Code::badRole},
        {"e-mail add of someone the invite was not sent to",
         [] {
             auto b = threeMembers();
             b.invite(alice(), "i1", TeamRole::member, LogInviteKind::email, b.now + 100);
             // Written by hand because an add through the builder with an invite id produces an
             // approval that fits the invite. The 32 filler bytes here do not match what the
             // invite recorded.
             b.entry(alice(), TeamOp::Add{dave().person(), TeamRole::member,
                                          TeamOp::EmailApproval{"i1", Bytes(32, 0x33), "042917"}});
             return of(b);
         },
         5, Code::noInvite},
        {"add after a removal",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol");
             // A removal at seq 4 makes a key change due, and until it is done nobody can be
             // added. Otherwise the newcomer would receive a key the removed member also holds.
             b.add(alice(), dave(), TeamRole::member);
             return of(b);
         },
         5, Code::rotationDue},
        {"add while a key change is pending",
         [] {
             auto b = threeMembers();
             // Opens the change to version 2 at seq 4. The add at seq 5 falls between this entry
             // and the key entry that would close it, when the recipients are already fixed.
             b.keyPending(alice(), 2, {"alice", "bob", "carol"});
             b.add(alice(), dave(), TeamRole::member);
             return of(b);
         },
         5, Code::pendingOpen},
        {"key version skipped",
         [] {
             auto b = threeMembers();
             // The team is at version 1, so only 2 may follow.
             b.keyPending(alice(), 3, {"alice", "bob", "carol"});
             return of(b);
         },
         4, Code::badVersion},
        {"recipients without a member",
         [] {
             auto b = threeMembers();
             // carol is still a member, so leaving her out would cut her off from the new key. The
             // recipients must match the current members.
             b.keyPending(alice(), 2, {"alice", "bob"});
             return of(b);
         },
         4, Code::badRecipients},
        {"key without its pending change",
         [] {
             auto b = threeMembers();
             b.key(alice(), 2);
             return of(b);
         },
         4, Code::noPending},
        {"resolve of seq 1",
         [] {
             auto b = threeMembers();
             b.resolve(alice(), {1, Bytes(32, 9)}, {&alice()});
             return of(b);
         },
         4, Code::notFork},
        {"resolve without the signer's approval",
         [] {
             auto b = threeMembers();
             // alice writes the entry but only bob's approval is attached; the author's own
             // approval has to be among them.
             b.resolve(alice(), {2, Bytes(32, 9)}, {&bob()});
             return of(b);
         },
         4, Code::badApproval},
        {"resolve by one of two eligible admins",
         [] {
             auto b = admins();
             // bob's own approval is present, so badApproval does not apply. One approval out of
             // two eligible admins is simply too few.
             b.resolve(bob(), {4, Bytes(32, 9)}, {&bob()});
             return of(b);
         },
         5, Code::threshold},
        {"confirm in a team never upgraded",
         [] {
             auto b = threeMembers();
             b.confirm(alice(), {1, Bytes(32, 0)}, ownerOnly());
             return of(b);
         },
         4, Code::notMigrated},
        {"confirm up to itself",
         [] {
             auto b = upgraded();
             // The confirm is itself seq 4, and upTo may only point at an entry before it, here 3
             // at the latest.
             b.confirm(alice(), {4, Bytes(32, 0)}, ownerOnly());
             return of(b);
         },
         4, Code::badUpTo},
        {"confirm with another member list",
         [] {
             auto b = upgraded();
             auto log = TeamLog::check(b.objects(), b.workspaceId());
             // Starts from the true members at the last entry and drops one. The head passed below
             // is the real one, so only the list can be at fault.
             auto members = confirmedAt(*log.state(3));
             members.pop_back();
             b.confirm(alice(), *log.head(), members);
             return of(b);
         },
         4, Code::membersMismatch},
        {"hand-over before confirmation",
         [] {
             auto b = upgraded();
             b.owner(alice(), dave(), b.now + 100);
             return of(b);
         },
         4, Code::unconfirmed},
        {"hand-over at the acceptance's expiry",
         [] {
             auto b = threeMembers();
             // As with invites, an expiry equal to the entry's time is already too late.
             b.owner(alice(), bob(), b.now);
             return of(b);
         },
         4, Code::acceptExpired},
        {"acceptance signed by someone else",
         [] {
             auto b = threeMembers();
             // The last argument makes carol sign the acceptance in place of bob, the new owner,
             // whose key it is checked against.
             b.owner(alice(), bob(), b.now + 100, &carol());
             return of(b);
         },
         4, Code::badAcceptSig},

        {"empty log, anchor at 1",
         [] {
             return Fixture{{}, legacyId, {}, LogHead{1, Bytes(32, 1)}};
         },
         1, Code::anchorMissing, 0},
        {"empty log, anchor at 0",
         [] {
             // No entry can have seq 0, so this anchor contradicts any log and is a fork, whereas
             // an anchor at 1 is merely missing from an empty one.
             return Fixture{{}, legacyId, {}, LogHead{0, Bytes(32, 1)}};
         },
         0, Code::anchorFork, 0},
        {"anchor at a negative seq",
         [] {
             auto f = of(threeMembers());
             f.anchor = LogHead{-3, Bytes(32, 1)};
             return f;
         },
         -3, Code::anchorFork, 3},
        {"fails at 5, anchor at 3 differs",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol");
             b.add(alice(), dave(), TeamRole::member);
             auto f = of(b);
             // The anchor lies within the part that replayed well and differs from it, so it
             // overrides the rotationDue failure at 5. The four good entries are kept, not cut
             // back to the anchor.
             f.anchor = LogHead{3, Bytes(32, 1)};
             return f;
         },
         3, Code::anchorFork, 4},
        {"fails at 5, anchor at 3 matches",
         [] {
             auto b = threeMembers();
             // Taken while the log ends at seq 3, before the two further entries, so it matches
             // the finished log and leaves the step's own failure to be reported.
             auto anchor = b.head();
             b.remove(alice(), "carol");
             b.add(alice(), dave(), TeamRole::member);
             auto f = of(b);
             f.anchor = anchor;
             return f;
         },
         5, Code::rotationDue, 4},
        {"fails at 5, anchor at 7",
         [] {
             auto b = threeMembers();
             b.remove(alice(), "carol");
             b.add(alice(), dave(), TeamRole::member);
             auto f = of(b);
             // The replay stops at 5 before reaching the anchor, so the step's failure is reported
             // and not anchorMissing.
             f.anchor = LogHead{7, Bytes(32, 1)};
             return f;
         },
         5, Code::rotationDue, 4},
        {"whole log, anchor beyond it",
         [] {
             auto f = of(threeMembers());
             // The three entries are valid, but the caller has already seen a fourth. A log
             // shorter than its anchor is reported at the anchor's seq.
             f.anchor = LogHead{4, Bytes(32, 1)};
             return f;
         },
         4, Code::anchorMissing, 3},
    };
}

TEST(TeamLog, EveryStepCodeAndTheAnchorRules) {
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        auto fixture = row.make();
        // The default is computed even when kept is set. For seq 0 or -3 the cast wraps to a huge
        // number, which is then discarded because those rows provide kept.
        auto kept = row.kept.value_or(static_cast<std::size_t>(row.seq - 1));
        auto log = TeamLog::check(fixture.objects, fixture.workspaceId, fixture.branch, fixture.anchor);
        ASSERT_TRUE(log.failure().has_value());
        EXPECT_EQ(*log.failure(), (LogFailure{row.seq, LogError(row.code)}));
        EXPECT_EQ(log.entries().size(), kept);
        EXPECT_EQ(log.states().size(), kept);
        if (kept > 0) {
            EXPECT_EQ(log.head(), log.states().back().head);
        }

        // After a failure append refuses even the first object, unchanged.
        auto again = log;
        // Rows with an empty log have no first object, so a blank one stands in; the old code must
        // come back before the object is looked at.
        EXPECT_EQ(codeOf([&] { again.append(fixture.objects.empty() ? LogObject{} : fixture.objects.front()); }),
                  row.code);
        EXPECT_EQ(again.entries().size(), kept);

        // append takes no anchor, so there is nothing to compare for these rows.
        if (fixture.anchor) continue;
        // Appending one by one fails on the same object with the same code.
        TeamLog grown(fixture.workspaceId);
        // These appends must not throw. In rows without an anchor the failing object is the last
        // one, which makes kept its index.
        for (std::size_t i = 0; i < kept; ++i) grown.append(fixture.objects[i], fixture.branch);
        EXPECT_EQ(codeOf([&] { grown.append(fixture.objects[kept], fixture.branch); }), row.code);
        EXPECT_EQ(grown.failure(), log.failure());
        EXPECT_EQ(codeOf([&] { grown.append(fixture.objects.front()); }), row.code);
    }
}

TEST(TeamLog, GoodLogsPassAndTheirQueriesStayInRange) {
    // A log with no entries is valid as long as no anchor asks for more; it just has no state or
    // head.
    auto empty = TeamLog::check({}, legacyId);
    EXPECT_FALSE(empty.failure());
    EXPECT_FALSE(empty.state());
    EXPECT_FALSE(empty.head());

    auto b = threeMembers();
    auto anchor = b.head();
    // The anchor is the true head at seq 2, found by a first replay. An anchor older than the end
    // of the log passes if its hash matches.
    auto log = TeamLog::check(b.objects(), b.workspaceId(), {},
                              LogHead{2, *TeamLog::check(b.objects(), b.workspaceId()).hash(2)});
    EXPECT_FALSE(log.failure());
    EXPECT_EQ(log.head(), anchor);
    EXPECT_TRUE(log.contains(anchor));
    // Just below the range, just past its end at 4, and the extremes, where a careless seq - 1
    // would overflow for INT64_MIN.
    for (std::int64_t seq : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4}, INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(seq);
        EXPECT_FALSE(log.state(seq));
        EXPECT_FALSE(log.hash(seq));
        // Uses the real hash of the last entry, so only the seq can make the answer false.
        EXPECT_FALSE(log.contains(LogHead{seq, anchor.hash}));
    }
    EXPECT_EQ(log.state(1)->members.size(), 1u);
    EXPECT_EQ(log.state(1)->owner, "alice");
    EXPECT_EQ(*log.hash(3), anchor.hash);

    // An empty prefix still knows which team it belongs to.
    EXPECT_TRUE(log.prefix(0).entries().empty());
    EXPECT_EQ(log.prefix(0).workspaceId(), b.workspaceId());
    EXPECT_EQ(log.prefix(2).states().size(), 2u);
    // The three entries are good and only the anchor at 9 is missed, so this log has failed with
    // its entries intact.
    auto failed = TeamLog::check(b.objects(), b.workspaceId(), {}, LogHead{9, Bytes(32, 0)});
    ASSERT_TRUE(failed.failure());
    // A prefix does not inherit the failure, and a count beyond the end is cut to the 3 entries
    // present. A negative count is refused with an exception instead.
    EXPECT_FALSE(failed.prefix(INT64_MAX).failure());
    EXPECT_EQ(failed.prefix(INT64_MAX).entries().size(), 3u);
    EXPECT_THROW(log.prefix(-1), std::invalid_argument);

    // A state handed out is a copy.
    auto state = *log.state();
    state.members.erase("bob");
    state.owner = "mallory";
    EXPECT_TRUE(log.state()->members.contains("bob"));
    EXPECT_EQ(log.state()->owner, "alice");
}

TEST(TeamLog, WorkspaceIdIsTheHexOfTheFirstSixteenDigestBytes) {
    for (const auto& text : std::vector<std::string>{"", "genesis", std::string(1000, 'x')}) {
        auto id = TeamLog::workspaceId(asBytes(text));
        auto digest = LogSignature::hash(asBytes(text));
        // 16 bytes give two digits each, hence the 32 characters checked next.
        EXPECT_EQ(id, hexLower(ByteView(digest.data(), 16)));
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Bytes below 0x10 keep their leading zero, as 0x0f gives 0f; without it the length of an id
    // would vary.
    EXPECT_EQ(hexString(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

}  // namespace
}  // namespace tarnu

namespace tarnu {
namespace {

// A removal ends every open link invite, whose secret the removed person may
// hold, and every invite the removed person made; the key change after it
// then keeps them out. Invites it leaves open still admit.
TEST(TeamLog, ARemovalEndsTheInvitesItCannotVouchFor) {
    const auto secret = test::joinSecret(0x5a);
    const auto erin = test::logPerson("erin", 0x0e);
    struct Row {
        std::string name;
        // The invites are given an expiry far ahead, so that the removal and not the clock decides
        // whether they are still open.
        std::function<void(TeamLogBuilder&)> before;  // on the three members, before carol's removal
        std::function<void(TeamLogBuilder&)> after;   // once the key changed
        // Empty means that the entries written by after must be accepted.
        std::optional<Code> code;
    };
    // Capturing by reference works here, unlike in rows(), because the table is used up within
    // this test.
    const std::vector<Row> table{
        {"carol, an admin until then, rejoins through her own link",
         [&](auto& b) {
             // carol starts as a plain member, who may not invite, so she has to be made an admin
             // first.
             b.role(alice(), "carol", TeamRole::admin);
             b.invite(carol(), "i1", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret);
         },
         [&](auto& b) { b.join(carol(), "i1", secret); }, Code::noInvite},
        {"someone joins through an admin's link carol may have seen",
         [&](auto& b) { b.invite(alice(), "i1", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret); },
         [&](auto& b) { b.join(erin, "i1", secret); }, Code::noInvite},
        {"an address carol invited is added",
         [&](auto& b) {
             b.role(alice(), "carol", TeamRole::admin);
             b.invite(carol(), "i1", TeamRole::admin, LogInviteKind::email, b.now + 9000);
         },
         [&](auto& b) { b.add(alice(), erin, TeamRole::admin, "i1"); }, Code::noInvite},
        {"an address an admin invited is added",
         [&](auto& b) { b.invite(bob(), "i1", TeamRole::member, LogInviteKind::email, b.now + 9000); },
         [&](auto& b) { b.add(alice(), erin, TeamRole::member, "i1"); }, std::nullopt},
        {"a link is made again after the removal", [](auto&) {},
         [&](auto& b) {
             // Written after the removal, so carol cannot have seen this link while she was a
             // member; the same secret bytes do not matter to the check.
             b.invite(alice(), "i2", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret);
             b.join(erin, "i2", secret);
         },
         std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto b = threeMembers();
        row.before(b);
        b.remove(alice(), "carol");
        // The key change has to be complete before after runs. Without it an add would fail with
        // rotationDue, hiding the answer about the invite.
        b.keyPending(alice(), 2, {"alice", "bob"});
        b.key(alice(), 2);
        // Counted before after writes anything, so the check below proves that the failure is its
        // first entry and not something in the setup.
        const auto kept = b.objects().size();
        row.after(b);
        const TeamLog log = TeamLog::check(b.objects(), b.workspaceId());
        if (!row.code) {
            EXPECT_FALSE(log.failure());
            EXPECT_TRUE(log.states().back().members.contains("erin"));
            continue;
        }
        ASSERT_TRUE(log.failure());
        EXPECT_EQ(log.failure()->error.code(), *row.code);
        EXPECT_EQ(log.entries().size(), kept);
    }

    // What else the removed admin tries after his removal was refused before.
    struct Refused {
        std::string name;
        std::function<void(TeamLogBuilder&)> write;
        Code code;
    };
    const std::vector<Refused> refused{
        {"he signs a new link invite",
         [&](auto& b) { b.invite(carol(), "i9", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret); },
         Code::unknownSigner},
        {"he adds himself back", [](auto& b) { b.add(carol(), carol(), TeamRole::admin); }, Code::unknownSigner},
        {"he removes the admin who stayed", [](auto& b) { b.remove(carol(), "bob"); }, Code::unknownSigner},
        {"he joins through a link with another secret",
         [&](auto& b) {
             // The link is newer than the removal and therefore open, so the join gets as far as
             // the countersignature, which the wrong secret cannot satisfy.
             b.invite(alice(), "i9", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret);
             b.join(carol(), "i9", test::joinSecret(0x5b));
         },
         Code::badInviteSig},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        auto b = threeMembers();
        // With the admin role first, the refusals that follow come from the removal and not from a
        // role too low to act.
        b.role(alice(), "carol", TeamRole::admin);
        b.remove(alice(), "carol");
        b.keyPending(alice(), 2, {"alice", "bob"});
        b.key(alice(), 2);
        row.write(b);
        const TeamLog log = TeamLog::check(b.objects(), b.workspaceId());
        ASSERT_TRUE(log.failure());
        EXPECT_EQ(log.failure()->error.code(), row.code);
    }

    // A join written before the removal stands.
    auto b = threeMembers();
    // The invite is seq 4, the join 5 and the removal 6. bob made the link, so it would have ended
    // with him had erin not used it already.
    b.invite(bob(), "i1", TeamRole::member, LogInviteKind::link, b.now + 9000, &secret);
    b.join(erin, "i1", secret);
    b.remove(alice(), "bob");
    const TeamLog log = TeamLog::check(b.objects(), b.workspaceId());
    EXPECT_FALSE(log.failure());
    EXPECT_TRUE(log.states().back().members.contains("erin"));
    // The first 5 entries and states()[4], the state after seq 5, describe the log just before the
    // removal. The join has used up i1, so bob leaves no open invite to end.
    EXPECT_EQ(invitesEndedByRemoval(std::span(log.entries()).first(5), log.states()[4], "bob"),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnu
