/*
 * Builds team and drive logs entry by entry, replays them, and checks at which entry the replay
 * stops, with which code, and what state is left. A drive entry refers to a head of the team log,
 * so a case prepares a team first, writes drive entries on top of it and hands both to
 * DriveLog::check. The order of the writes matters: an entry written without an explicit team
 * reference takes the team's head at that moment. The first test is a table of refusals that also
 * compares a full replay with appending one entry at a time; the later ones follow authority, key
 * changes, lost standing and pins.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TarnuCore/Teams/DriveLog.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using Code = LogError::Case;
using test::DriveLogBuilder;
using test::LogPersonKeys;
using test::TeamLogBuilder;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);
const LogPersonKeys vera = test::logPerson("vera", 0x05);
const LogPersonKeys mallory = test::logPerson("mallory", 0x0d);

// alice owns, bob is an admin, carol a member, vera a viewer (team seq 4).
TeamLogBuilder team() {
    // The builder starts with alice's own entry at seq 1, so the three additions take 2, 3 and 4.
    // Rows below that use team seq 5 as "one past the end" depend on this count.
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    t.add(alice, vera, TeamRole::viewer);
    return t;
}

// The drive: alice and carol edit, bob views.
void genesis(DriveLogBuilder& d) {
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::viewer}, {"carol", DriveRole::editor}});
}

// Everything one replay needs. The team log is already checked when it is stored, while the
// drive's objects stay raw, so a row can still damage them before the drive replay.
struct Fixture {
    TeamLog team;
    std::vector<LogObject> objects;
    std::optional<LogHead> anchor = std::nullopt;
};

// Takes a snapshot of both builders, so it has to be called after the last write. The anchor stays
// empty unless the row sets it afterwards.
Fixture of(const TeamLogBuilder& t, const DriveLogBuilder& d) {
    return {TeamLog::check(t.objects(), t.workspaceId()), d.objects()};
}

// A drive built on the standard team and genesis, then `more`.
Fixture drive(const std::function<void(TeamLogBuilder&, DriveLogBuilder&)>& more) {
    // Both builders reach `more` by reference, so a row can interleave team changes with drive
    // entries. Entry 1 is the genesis, which makes the row's first own entry number 2.
    auto t = team();
    DriveLogBuilder d(t);
    genesis(d);
    more(t, d);
    return of(t, d);
}

// Gives nullopt when nothing is thrown, so comparing the result with a code also fails when an
// expected refusal doesn't happen. An exception of another type passes through and fails the test.
std::optional<Code> codeOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const LogError& error) {
        return error.code();
    }
    return std::nullopt;
}

// One refusal: `seq` and `code` are what the failure must report, and `kept` is how many entries
// must survive. Without `kept` the loop takes seq - 1, which holds when the replay stops at the
// faulty entry itself. Anchor rows can report a seq unrelated to the surviving count, so they set
// it.
struct Row {
    std::string name;
    std::function<Fixture()> make;
    std::int64_t seq;
    Code code;
    std::optional<std::size_t> kept = std::nullopt;
};

TEST(DriveLog, EveryStepCodeAndTheAnchorRules) {
    const std::string otherTeam = "fedcba9876543210fedcba9876543210";
    std::vector<Row> table = {
        {"entry text not base64",
         [] { return drive([](auto&, auto& d) {
                  // The percent sign is outside the base64 alphabet, so the entry fails at
                  // decoding, before there are any fields to judge.
                  d.fork(alice, "x", {.object = LogObject{"%%", "%%"}});
              }); }, 2,
         Code::encoding},
        {"first entry not a genesis",
         [] {
             // The fork is written after a real genesis, which is then erased, so a well-formed
             // entry of the wrong kind stands first. The row expects the missing genesis to be
             // reported, not the numbering that the erased entry also upsets.
             auto f = drive([](auto&, auto& d) { d.fork(alice, "x"); });
             f.objects.erase(f.objects.begin());
             return f;
         },
         1, Code::schema},
        {"a second genesis", [] { return drive([](auto&, auto& d) { genesis(d); }); }, 2, Code::schema},
        {"seq not next", [] { return drive([](auto&, auto& d) { d.fork(alice, "x", {.seq = 3}); }); }, 2, Code::seq},
        {"prev not the last hash",
         [] { return drive([](auto&, auto& d) { d.fork(alice, "x", {.prev = std::optional<Bytes>(Bytes(32, 0))}); }); },
         2, Code::prev},
        {"another team", [&] { return drive([&](auto&, auto& d) { d.fork(alice, "x", {.team = otherTeam}); }); }, 2,
         Code::team},
        {"another drive",
         [] {
             return drive([](auto&, auto& d) {
                 // A foreign drive id gives the same code as a foreign team id in the row above.
                 d.fork(alice, "x", {.access = std::string("00000000-0000-4000-8000-000000000000")});
             });
         },
         2, Code::team},
        {"before the previous entry",
         [] { return drive([](auto&, auto& d) { d.fork(alice, "x", {.at = d.now - 2}); }); }, 2, Code::at},
        {"team ref beyond the team log",
         [] { return drive([](auto& t, auto& d) {
                  // The team ends at seq 4, so 5 lies one past its end. The hash is a real one,
                  // which leaves the number as the reason for the refusal.
                  d.fork(alice, "x", {.teamRef = LogHead{5, t.head().hash}});
              }); }, 2,
         Code::teamRefUnknown},
        {"team ref with another hash",
         [] { return drive([](auto&, auto& d) {
                  // Seq 2 exists in the team log, so the lookup succeeds and the hash comparison
                  // is what fails.
                  d.fork(alice, "x", {.teamRef = LogHead{2, Bytes(32, 7)}});
              }); }, 2,
         Code::teamRefMismatch},
        {"signer outside the team", [] { return drive([](auto&, auto& d) { d.fork(mallory, "x"); }); }, 2,
         Code::unknownSigner},
        {"signature flipped", [] { return drive([](auto&, auto& d) { d.fork(alice, "x", {.flipSignature = true}); }); },
         2, Code::badSignature},
        {"genesis by a team member who is not an admin",
         [] {
             auto t = team();
             DriveLogBuilder d(t);
             // Carol is in the team and makes herself an editor, yet starting a drive takes a team
             // admin. The failure is at entry 1, so nothing at all is kept.
             d.genesis(carol, {{"carol", DriveRole::editor}});
             return of(t, d);
         },
         1, Code::notAuthorized},
        {"viewer forks", [] { return drive([](auto&, auto& d) { d.fork(bob, "x"); }); }, 2, Code::notAuthorized},
        {"signer demoted between the references",
         [] {
             auto t = team();
             DriveLogBuilder d(t);
             d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::editor}});
             // Taken before the demotion, because the team's head moves to 5 with it. Alice's fork
             // then carries the drive to team seq 5, and bob's entry still refers to 4. An older
             // reference alone would be teamRefBackwards, but since the signer lost his admin role
             // between 4 and 5, authorityLost is expected.
             auto before = t.head();
             t.role(alice, "bob", TeamRole::member);
             d.fork(alice, "x");
             d.fork(bob, "y", {.teamRef = before});
             return of(t, d);
         },
         3, Code::authorityLost},
        {"team ref older than the previous one",
         [] {
             auto t = team();
             DriveLogBuilder d(t);
             genesis(d);
             auto before = t.head();
             t.role(alice, "bob", TeamRole::member);
             d.fork(alice, "x");
             // The same backward step as in the row above, from team seq 5 to 4, but alice's own
             // standing did not change in between. That is why the plain ordering code comes out
             // here.
             d.fork(alice, "y", {.teamRef = before});
             return of(t, d);
         },
         3, Code::teamRefBackwards},
        {"genesis names someone outside the team",
         [] {
             auto t = team();
             DriveLogBuilder d(t);
             d.genesis(alice, {{"alice", DriveRole::editor}, {"mallory", DriveRole::viewer}});
             return of(t, d);
         },
         1, Code::notTeamMember},
        {"genesis makes a team viewer an editor",
         [] {
             auto t = team();
             DriveLogBuilder d(t);
             // Vera is a viewer in the team, and the team role caps the drive role: she could be a
             // viewer here but not an editor. The same cap applies to a later addition, two rows
             // down.
             d.genesis(alice, {{"alice", DriveRole::editor}, {"vera", DriveRole::editor}});
             return of(t, d);
         },
         1, Code::badRole},
        {"adds someone outside the team",
         [] { return drive([](auto&, auto& d) { d.add(alice, "mallory", DriveRole::viewer); }); }, 2,
         Code::notTeamMember},
        {"adds a team viewer as editor",
         [] { return drive([](auto&, auto& d) { d.add(alice, "vera", DriveRole::editor); }); }, 2, Code::badRole},
        {"adds twice", [] { return drive([](auto&, auto& d) { d.add(alice, "bob", DriveRole::editor); }); }, 2,
         Code::alreadyMember},
        {"role of someone not on the drive",
         [] { return drive([](auto&, auto& d) { d.role(alice, "vera", DriveRole::viewer); }); }, 2, Code::notMember},
        {"role of someone who left the team",
         [] {
             return drive([](auto& t, auto& d) {
                 // Carol leaves the team without any drive entry removing her. The role entry
                 // after it refers to the new team head, where she no longer counts as being on
                 // the drive, so the answer is notMember although the genesis lists her.
                 t.remove(carol, "carol");
                 d.role(alice, "carol", DriveRole::viewer);
             });
         },
         2, Code::notMember},
        {"removes someone not on the drive", [] { return drive([](auto&, auto& d) { d.remove(alice, "vera"); }); }, 2,
         Code::notMember},
        {"role unchanged", [] { return drive([](auto&, auto& d) { d.role(alice, "bob", DriveRole::viewer); }); }, 2,
         Code::sameRole},
        {"adds while a key change is pending",
         [] {
             return drive([](auto&, auto& d) {
                 // Version 2 is the next one, as the genesis brings version 1. The recipients have
                 // to be exactly the people on the drive, so an addition while the change is open
                 // would make that list wrong.
                 d.keyPending(alice, 2, {"alice", "bob", "carol"});
                 d.add(alice, "vera", DriveRole::viewer);
             });
         },
         3, Code::pendingOpen},
        {"second key change a second too early",
         [] {
             return drive([](auto&, auto& d) {
                 d.keyPending(alice, 2, {"alice", "bob", "carol"});
                 // The previous entry is dated d.now - 1, so this one comes 86399 seconds after
                 // it, one short of a day. The key cycle test below replaces a pending change at
                 // exactly 86400, which together fixes the boundary.
                 d.keyPending(alice, 2, {"alice", "bob", "carol"}, 0x27, {.at = d.now - 1 + 86399});
             });
         },
         3, Code::pendingOpen},
        {"key version skipped",
         [] { return drive([](auto&, auto& d) {
                  // The drive is at version 1, so 3 skips version 2.
                  d.keyPending(alice, 3, {"alice", "bob", "carol"});
              }); }, 2,
         Code::badVersion},
        {"recipients without a person",
         [] { return drive([](auto&, auto& d) {
                  // Carol is on the drive and missing from the list.
                  d.keyPending(alice, 2, {"alice", "bob"});
              }); }, 2,
         Code::badRecipients},
        {"key after a recipient left the team",
         [] {
             return drive([](auto& t, auto& d) {
                 d.keyPending(alice, 2, {"alice", "bob", "carol"});
                 // The recipients were right when the change was opened. They are checked again at
                 // the key entry against the team head it refers to, and by then carol is gone, so
                 // the change can't be completed.
                 t.remove(carol, "carol");
                 d.key(alice, 2);
             });
         },
         3, Code::badRecipients},
        {"key without its pending change", [] { return drive([](auto&, auto& d) { d.key(alice, 2); }); }, 2,
         Code::noPending},
        {"key after a removal dropped the change",
         [] {
             return drive([](auto&, auto& d) {
                 d.keyPending(alice, 2, {"alice", "bob", "carol"});
                 // Removing bob drops the open change along with him, because its recipients still
                 // include him. The removal itself is accepted as entry 3, so the failure falls on
                 // the key at 4.
                 d.remove(alice, "bob");
                 d.key(alice, 2);
             });
         },
         4, Code::noPending},
        {"fork recorded twice",
         [] {
             return drive([](auto&, auto& d) {
                 d.fork(alice, "x");
                 d.fork(alice, "x");
             });
         },
         3, Code::duplicateFork},

        {"empty log, anchor at 1",
         [] {
             auto t = team();
             return Fixture{TeamLog::check(t.objects(), t.workspaceId()), {}, LogHead{1, Bytes(32, 1)}};
         },
         1, Code::anchorMissing, 0},
        {"empty log, anchor at 0",
         [] {
             auto t = team();
             // Here the default of seq - 1 would be -1, which turns into a huge number as size_t,
             // so the row must give its count of 0.
             return Fixture{TeamLog::check(t.objects(), t.workspaceId()), {}, LogHead{0, Bytes(32, 1)}};
         },
         0, Code::anchorFork, 0},
    };
    // A log failing at 5 held against anchors at 3 (other hash, same hash) and at 7.
    auto failingAtFive = [](std::optional<LogHead> anchor, bool matching) {
        auto t = team();
        DriveLogBuilder d(t);
        genesis(d);
        d.fork(alice, "a");
        d.fork(alice, "b");
        // Three entries are written at this point, so the head is seq 3 with its true hash and
        // replaces whatever anchor was passed in.
        if (matching) anchor = d.head();
        d.fork(alice, "c");
        // The repeated fork id is what makes entry 5 fail, leaving four good entries.
        d.fork(alice, "c");
        auto f = of(t, d);
        f.anchor = anchor;
        return f;
    };
    // The anchor contradicts an entry inside the good part, so the report moves from 5 to 3 and
    // its code wins. The four replayed entries are still kept, which is why `kept` isn't seq - 1.
    table.push_back({"fails at 5, anchor at 3 differs",
                     [=] {
                         return failingAtFive(LogHead{3, Bytes(32, 1)}, false);
                     },
                     3, Code::anchorFork, 4});
    table.push_back(
        {"fails at 5, anchor at 3 matches", [=] { return failingAtFive({}, true); }, 5, Code::duplicateFork, 4});
    // The anchor lies beyond the point of failure and can't be compared with anything. The entry's
    // own failure is reported, not anchorMissing.
    table.push_back({"fails at 5, anchor at 7",
                     [=] {
                         return failingAtFive(LogHead{7, Bytes(32, 1)}, false);
                     },
                     5, Code::duplicateFork, 4});

    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto f = row.make();
        // A broken team log would make the drive's verdict mean nothing, so the row stops here.
        ASSERT_FALSE(f.team.failure());
        auto kept = row.kept.value_or(static_cast<std::size_t>(row.seq - 1));
        auto log = DriveLog::check(f.objects, f.team, test::DriveLogBuilder::defaultAccess, f.anchor);
        ASSERT_TRUE(log.failure());
        EXPECT_EQ(*log.failure(), (LogFailure{row.seq, LogError(row.code)}));
        EXPECT_EQ(log.entries().size(), kept);
        EXPECT_EQ(log.states().size(), kept);
        // A failed log stays failed: whatever is appended, it throws its first code again and
        // keeps its entries. The attempt is made on a copy because `log` is compared once more
        // below.
        auto again = log;
        EXPECT_EQ(codeOf([&] { again.append(f.objects.empty() ? LogObject{} : f.objects.front()); }), row.code);
        EXPECT_EQ(again.entries().size(), kept);
        // Appending has no anchor to judge by, so anchor rows end here. This also keeps the index
        // below valid, as the rows with an empty log are among them.
        if (f.anchor) continue;
        DriveLog grown(f.team, test::DriveLogBuilder::defaultAccess);
        // Feeds the good entries one at a time and then the faulty one. Both ways of building a
        // log must agree on the code and on the recorded failure.
        for (std::size_t i = 0; i < kept; ++i) grown.append(f.objects[i]);
        EXPECT_EQ(codeOf([&] { grown.append(f.objects[kept]); }), row.code);
        EXPECT_EQ(grown.failure(), log.failure());
    }
}

// Neither role is enough for everything. Changing a role or removing someone else takes a team
// admin, whatever the drive role; forking takes a drive editor; adding takes both. Leaving is open
// to a plain member. Each row writes one entry after the standard genesis, so a failure can only
// come from that entry.
TEST(DriveLog, AuthorityComesFromTheTeamRoleAndTheDriveRole) {
    struct Row {
        std::string name;
        const LogPersonKeys* signer;
        std::function<void(DriveLogBuilder&, const LogPersonKeys&)> write;
        std::optional<Code> expected;
    };
    auto role = [](auto& d, const auto& by) { d.role(by, "carol", DriveRole::viewer); };
    // The same removal serves two rows: signed by bob it removes someone else, signed by carol it
    // is her leaving.
    auto removeCarol = [](auto& d, const auto& by) { d.remove(by, "carol"); };
    auto removeBob = [](auto& d, const auto& by) { d.remove(by, "bob"); };
    auto addVera = [](auto& d, const auto& by) { d.add(by, "vera", DriveRole::viewer); };
    auto fork = [](auto& d, const auto& by) { d.fork(by, "x"); };
    std::vector<Row> table = {
        // bob: team admin, drive viewer.
        {"admin viewer changes a role", &bob, role, std::nullopt},
        {"admin viewer removes someone", &bob, removeCarol, std::nullopt},
        {"admin viewer adds", &bob, addVera, Code::notAuthorized},
        {"admin viewer forks", &bob, fork, Code::notAuthorized},
        // carol: team member, drive editor.
        {"member editor removes themself", &carol, removeCarol, std::nullopt},
        {"member editor removes someone else", &carol, removeBob, Code::notAuthorized},
        {"member editor adds", &carol, addVera, Code::notAuthorized},
        {"member editor changes a role", &carol, role, Code::notAuthorized},
        {"member editor forks", &carol, fork, std::nullopt},
        // alice: team owner, drive editor.
        {"owner editor adds", &alice, addVera, std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto t = team();
        DriveLogBuilder d(t);
        genesis(d);
        row.write(d, *row.signer);
        auto log =
            DriveLog::check(d.objects(), TeamLog::check(t.objects(), t.workspaceId()), DriveLogBuilder::defaultAccess);
        EXPECT_EQ(log.failure() ? std::optional(log.failure()->error.code()) : std::nullopt, row.expected);
    }
}

TEST(DriveLog, KeyCycleAndWaitingForANewKey) {
    auto t = team();
    DriveLogBuilder d(t);
    genesis(d);
    // Replays both logs from the start on each call and returns copies of the two states, so the
    // pairs below are snapshots that later writes don't change.
    auto replay = [&] {
        auto teamLog = TeamLog::check(t.objects(), t.workspaceId());
        auto log = DriveLog::check(d.objects(), teamLog, DriveLogBuilder::defaultAccess);
        // The message is evaluated only when the expectation fails, so the failure is there when
        // it is dereferenced.
        EXPECT_FALSE(log.failure()) << rawValue(log.failure()->error.code());
        return std::pair(*log.state(), *teamLog.state());
    };
    auto [start, team0] = replay();
    // The first key counts as made at team seq 4, the head the genesis was written on. A loss in
    // the team after that seq means the key has to be replaced.
    EXPECT_EQ(start.keyTeamRef, 4);
    EXPECT_EQ(*start.d.find(1), Bytes(32, 0x81));
    EXPECT_FALSE(start.waitsForNewKey(team0));

    // carol leaves the team: the drive's key predates her loss.
    t.remove(carol, "carol");
    auto [afterLoss, team1] = replay();
    EXPECT_TRUE(afterLoss.waitsForNewKey(team1));
    // Nobody wrote a drive entry about carol. The members are worked out against the team state
    // given, which no longer has her.
    EXPECT_EQ(afterLoss.members(team1), (std::vector<std::string>{"alice", "bob"}));

    d.keyPending(alice, 2, {"alice", "bob"});
    // The time comes from the replayed state, so the second change lands exactly one day after the
    // first: the earliest moment at which a pending change may be replaced.
    auto pendingAt = replay().first.at;
    d.keyPending(alice, 2, {"alice", "bob"}, 0x27, {.at = pendingAt + 86400});  // replaces
    EXPECT_EQ(replay().first.pending->key.pendingId, Bytes(16, 0x27));
    // The key has to carry the id of the change that is open now, 0x27, not that of the replaced
    // one.
    d.key(alice, 2, 0x27);
    auto [keyed, team2] = replay();
    EXPECT_FALSE(keyed.pending);
    // Carol's removal is team seq 5 and the new key is made at 5, so it no longer predates her
    // loss.
    EXPECT_EQ(keyed.keyTeamRef, 5);
    EXPECT_EQ(*keyed.d.find(2), Bytes(32, 0x82));
    EXPECT_FALSE(keyed.waitsForNewKey(team2));

    // Bob leaves the drive but stays in the team, so comparing team seqs would show nothing. The
    // flag set by the removal is what asks for a new key here.
    d.remove(alice, "bob");
    auto [removed, team3] = replay();
    EXPECT_TRUE(removed.rotationDue);
    EXPECT_TRUE(removed.waitsForNewKey(team3));
    d.keyPending(alice, 3, {"alice"});
    d.key(alice, 3);
    auto [rekeyed, team4] = replay();
    EXPECT_FALSE(rekeyed.rotationDue);
    EXPECT_FALSE(rekeyed.waitsForNewKey(team4));
}

// A team admin who lost standing can still sign drive entries naming the
// team head from before the loss, and date them as he likes. While nobody
// else has written on the drive since, nothing in the logs tells such an
// entry from one written before the loss: his changes of the drive's people
// and key are refused whatever their date; one another writer built on
// stays. Each row is written on the team head from before the loss twice,
// dated before the loss and after it, and judged alike.
TEST(DriveLog,
     ChangesBySomeoneWhoHasSinceLostTheStandingTheyNeedAreRefusedWhateverTheirDateUntilAnotherWriterBuiltOnThem) {
    using Write = std::function<void(DriveLogBuilder&, const LogHead&)>;
    // `loss` changes the team after the drive's genesis, `write` adds bob's entry on the head from
    // before it. An empty `code` means the entry stands.
    struct Row {
        std::string name;
        std::function<void(TeamLogBuilder&)> loss;
        Write write;
        std::optional<Code> code;
    };
    auto removed = [](TeamLogBuilder& t) { t.remove(alice, "bob"); };
    // Bob signs his own removal here, while alice signs it in `removed`. The signer is the whole
    // difference between the two.
    auto left = [](TeamLogBuilder& t) { t.remove(bob, "bob"); };
    auto demoted = [](TeamLogBuilder& t) { t.role(alice, "bob", TeamRole::member); };
    auto demotedAndRekeyed = [](TeamLogBuilder& t) {
        t.role(alice, "bob", TeamRole::member);
        // Moves the new keys well past the demotion, so the two losses have separate dates.
        t.now += 1000;
        t.identity(bob, bob.rekeyed(0x5e));
    };
    // The reference is passed explicitly, since the default would be the head after the loss and
    // the entry would be judged by bob's new role.
    const Write addVera = [](auto& d, const LogHead& ref) { d.add(bob, "vera", DriveRole::viewer, {.teamRef = ref}); };
    const Write dropAlice = [](auto& d, const LogHead& ref) { d.remove(bob, "alice", {.teamRef = ref}); };
    const Write demoteCarol = [](auto& d, const LogHead& ref) {
        d.role(bob, "carol", DriveRole::viewer, {.teamRef = ref});
    };
    // Starting a key change needs a drive editor, not an admin. Losing admin therefore doesn't
    // touch it, while being removed or changing keys does.
    const Write startKeyChange = [](auto& d, const LogHead& ref) {
        d.keyPending(bob, 2, {"alice", "bob", "carol"}, 0x26, {.teamRef = ref});
    };
    const Write leave = [](auto& d, const LogHead& ref) { d.remove(bob, "bob", {.teamRef = ref}); };
    const std::vector<Row> table{
        {"removed admin adds someone", removed, addVera, Code::authorityLost},
        {"removed admin removes the owner", removed, dropAlice, Code::authorityLost},
        {"removed admin changes a role", removed, demoteCarol, Code::authorityLost},
        {"removed editor starts a key change", removed, startKeyChange, Code::authorityLost},
        {"demoted admin adds someone", demoted, addVera, Code::authorityLost},
        {"demoted admin changes a role", demoted, demoteCarol, Code::authorityLost},
        {"demoted admin, still an editor, starts a key change", demoted, startKeyChange, std::nullopt},
        // The key change is judged by the later loss of his key, not by the
        // demotion before it.
        {"demoted, then new keys: a key change", demotedAndRekeyed, startKeyChange, Code::authorityLost},
        {"removed editor leaves the drive", removed, leave, std::nullopt},
        // Leaving ends nobody's standing against his will.
        {"an admin who left the team himself: his addition", left, addVera, std::nullopt},
    };
    for (const auto& row : table) {
        for (const bool afterLoss : {false, true}) {
            SCOPED_TRACE(row.name + (afterLoss ? ", dated after the loss" : ", dated before the loss"));
            auto t = team();
            DriveLogBuilder d(t);
            // Bob is an editor here, unlike in genesis(). As admin and editor he could make each
            // of these changes before the loss, so a refusal can be put down to the loss alone.
            d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::editor}, {"carol", DriveRole::editor}});
            const LogHead before = t.head();
            // Places the loss 1000 seconds after the drive's clock. With the clock at T, the loss
            // is dated T + 1000 and the early variant of bob's entry T + 10, so it falls clearly
            // before.
            t.now = d.now + 1000;
            row.loss(t);
            // One second after the last loss entry, or before the first.
            d.now = afterLoss ? t.now : d.now + 10;
            row.write(d, before);
            const auto log = DriveLog::check(d.objects(), TeamLog::check(t.objects(), t.workspaceId()),
                                             DriveLogBuilder::defaultAccess);
            if (!row.code) {
                EXPECT_FALSE(log.failure());
                EXPECT_EQ(log.states().size(), 2u);
                continue;
            }
            ASSERT_TRUE(log.failure());
            EXPECT_EQ(*log.failure(), (LogFailure{2, LogError(*row.code)}));
            // The state after a refusal is the one from the genesis: vera was not let in and alice
            // was not put out.
            EXPECT_EQ(log.states().size(), 1u);
            EXPECT_FALSE(log.state()->people.contains("vera"));
            EXPECT_TRUE(log.state()->people.contains("alice"));
        }
    }

    // Written before the loss and built on by carol since: the history stands.
    auto t = team();
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::editor}, {"carol", DriveRole::editor}});
    // Refers to team seq 4, where bob was still an admin; his removal follows as 5. Without
    // carol's fork on top, this would be the refused case of the table.
    d.add(bob, "vera", DriveRole::viewer);
    t.remove(alice, "bob");
    d.fork(carol, "x");
    const auto log =
        DriveLog::check(d.objects(), TeamLog::check(t.objects(), t.workspaceId()), DriveLogBuilder::defaultAccess);
    EXPECT_FALSE(log.failure());
    EXPECT_TRUE(log.state()->people.contains("vera"));
}

// The admin who demotes bob pins the drive on the team's new head. What bob
// wrote before stands for a computer replaying from scratch, dated as it
// is; what he writes after from the head he lost admin at is refused by the
// order alone, however early he dates it, and from the new head he is no
// admin.
TEST(DriveLog, APinOnTheNewTeamHeadKeepsWhatCameBeforeItAndRefusesOlderHeadsAfterIt) {
    auto t = team();
    t.add(alice, mallory, TeamRole::member);  // not on the drive
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::editor}, {"carol", DriveRole::editor}});
    // Mallory's addition makes this seq 5, and bob's demotion becomes 6.
    const LogHead before = t.head();
    d.add(bob, "vera", DriveRole::viewer);
    t.now = d.now + 1000;
    t.role(alice, "bob", TeamRole::member);
    d.now = t.now + 10;
    const auto teamLog = [&] { return TeamLog::check(t.objects(), t.workspaceId()); };
    // Unpinned, the honest addition cannot be told from a forged one.
    EXPECT_EQ(DriveLog::check(d.objects(), teamLog(), DriveLogBuilder::defaultAccess).failure(),
              (LogFailure{2, LogError(Code::authorityLost)}));
    // Without an explicit reference the pin takes team seq 6. It is drive entry 3, signed by
    // someone other than bob, and moves the drive past the demotion.
    d.entry(alice, DriveOp::Pin{});
    const auto pinned = DriveLog::check(d.objects(), teamLog(), DriveLogBuilder::defaultAccess);
    ASSERT_FALSE(pinned.failure());
    EXPECT_TRUE(pinned.state()->people.contains("vera"));
    EXPECT_EQ(pinned.state()->teamRef, t.head());

    struct Row {
        std::string name;
        std::function<LogObject(DriveLogBuilder&)> write;
        Code code;
    };
    const std::vector<Row> table{
        {"on the head before his demotion",
         [&](DriveLogBuilder& b) { return b.add(bob, "mallory", DriveRole::viewer, {.teamRef = before}); },
         Code::authorityLost},
        {"on the new head", [&](DriveLogBuilder& b) { return b.add(bob, "mallory", DriveRole::viewer); },
         Code::notAuthorized},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Each row extends its own copy of the three-entry drive, so the added entry is number 4
        // in both and the rows don't affect each other.
        DriveLogBuilder forged = d;
        row.write(forged);
        const auto log = DriveLog::check(forged.objects(), teamLog(), DriveLogBuilder::defaultAccess);
        EXPECT_EQ(log.failure(), (LogFailure{4, LogError(row.code)}));
        EXPECT_FALSE(log.state()->people.contains("mallory"));
    }

    // A pin changes nobody's access: anyone on the drive or a team admin
    // may write one, nobody else.
    auto pinBy = [&](const LogPersonKeys& who) {
        DriveLogBuilder more = d;
        more.entry(who, DriveOp::Pin{});
        return DriveLog::check(more.objects(), teamLog(), DriveLogBuilder::defaultAccess).failure();
    };
    // Vera has the least access there is, a viewer in both team and drive, and may still pin.
    // Mallory is in the team but neither on the drive nor an admin.
    EXPECT_FALSE(pinBy(vera));
    EXPECT_EQ(pinBy(mallory), (LogFailure{4, LogError(Code::notAuthorized)}));
}

}  // namespace
}  // namespace tarnu
