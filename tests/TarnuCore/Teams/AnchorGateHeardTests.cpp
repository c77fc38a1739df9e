/*
 * Tests what an AnchorGate does with heads heard from other members' devices: keeping them in a
 * per-user file, deciding when to announce its own head again, and judging freshness and whether a
 * key version may be used for sealing. Most tests replay a built log, derive an anchor from it
 * with `anchorOf` and `anchorWith`, start a gate on that anchor and report heads to it before
 * asking for a verdict. Heads and announcements go to the file in the state folder, while accepted
 * key versions go to the keychain, whose writes are counted. A gate made later on the same folder
 * picks up what an earlier one heard, so the table tests clear the folder for each row.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "AnchorGateTestSupport.h"
#include "TarnuCore/Platform/AtomicFile.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;
using Source = HeardHead::Source;
constexpr std::int64_t day = 86400;
const std::string teamId = "0123456789abcdef0123456789abcdef";

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask keeps the
// set-id and sticky bits, so comparing with 0600 also proves that none of those is set.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

HeardHead head(const std::string& user, std::int64_t seq, std::int64_t at, Source source = Source::heads,
               std::optional<std::string> access = std::nullopt) {
    // The hash is filled with the low byte of `seq`, so two calls with equal arguments give equal
    // heads and different numbers below 256 give different hashes.
    return HeardHead(user, "device-of-" + user, std::move(access), {seq, Bytes(32, std::uint8_t(seq))}, at, source);
}

// An anchor of the log at its head.
Anchor::Team anchorOf(const TeamLog& log, bool checked) {
    // The anchor takes the hash of the log's first entry and its current head, so it agrees fully
    // with the log. Tests then change single fields to get the case they want.
    Anchor::Team team(log.entries().front().hash(), AnchorHead(*log.head()), checked);
    team.basis = Anchor::Basis{};
    // Each key version in the newest state gets the head's sequence number as its basis. Versions
    // are text keys here, so version 2 is stored under "2".
    for (const auto& [version, hash] : log.states().back().k) (*team.basis)[std::to_string(version)] = log.head()->seq;
    return team;
}

Anchor anchorWith(const TeamLog& log, const Anchor::Team& team) { return Anchor{0, {{log.workspaceId(), team}}, {}}; }

class HeardHeadsTest : public GateTest {
  protected:
    fs::path file() const { return state.path() / "state" / "heard-alice.json"; }
};

TEST_F(HeardHeadsTest, TheNewestHeadPerMemberDeviceDriveAndSourceIsKept) {
    auto g = gate();
    g->heard(teamId, {head("bob", 5, 100), head("carol", 3, 100)});
    // Time outranks sequence: bob's 9 at time 99 loses to his 5 at time 100. The sequence decides
    // only between equal times, as with carol's 4 over 3.
    g->heard(teamId, {
                         head("bob", 9, 99),                      // older: ignored
                         head("carol", 4, 100),                   // same time, higher seq: replaces
                         head("bob", 2, 50, Source::comment),     // another source: beside it
                         head("bob", 2, 50, Source::heads, "d"),  // a drive head: beside it
                     });
    // Comparing whole vectors fixes the order as well: carol's replacement keeps her old place,
    // and the two new kinds of head follow at the end.
    EXPECT_EQ(g->heard(teamId),
              (std::vector<HeardHead>{head("bob", 5, 100), head("carol", 4, 100), head("bob", 2, 50, Source::comment),
                                      head("bob", 2, 50, Source::heads, "d")}));
    EXPECT_TRUE(g->heard("other").empty());
    EXPECT_EQ(keychain->writes, 0);  // the record is not touched
}

TEST_F(HeardHeadsTest, TheFileKeepsTablesAcrossGatesAndStartsAfreshWhenDamaged) {
    auto g = gate();
    g->heard(teamId, {});
    EXPECT_FALSE(fs::exists(file()));  // an empty report writes nothing
    g->heard(teamId, {head("bob", 5, 100)});
    g->announced(teamId, std::nullopt, 7);
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(permissions(file()), 0600);
    EXPECT_EQ(permissions(file().parent_path()), 0700);
    // From here on new gates are created on the same folder, so what they know can only have come
    // from the file that `g` wrote.
    EXPECT_EQ(*gate()->heardURL(), file());
    auto reread = HeardHeadsFile::load(file());
    EXPECT_EQ(reread.heard.at(teamId), std::vector{head("bob", 5, 100)});
    // The stored time is the gate's clock at the announcement, which is what lets a later gate
    // work out when the next one is due.
    EXPECT_EQ(reread.announced.at(teamId), (HeardHeadsFile::Announced{7, gateNow}));
    EXPECT_EQ(gate()->heard(teamId), std::vector{head("bob", 5, 100)});
    EXPECT_FALSE(gate()->announceDue(teamId, std::nullopt, 7));

    // Known heads are written anyway.
    fs::remove(file());
    // `g` already holds this head in memory, so nothing changes in its table. Skipping the write
    // for that reason would leave the deleted file missing.
    g->heard(teamId, {head("bob", 5, 100)});
    EXPECT_TRUE(fs::exists(file()));

    // Broken JSON, each of the two tables missing, an entry with a number as its userId, and an
    // array at the top. Any of these discards the whole file instead of keeping the part that can
    // be read.
    const std::vector<std::string> damaged = {"{", R"({"heard":{}})", R"({"announced":{}})",
                                              R"({"heard":{"t":[{"userId":1}]},"announced":{}})", "[]"};
    for (const auto& text : damaged) {
        ASSERT_FALSE(writeFileAtomically(file(), toBytes(text), 0600));
        auto fresh = gate();
        EXPECT_TRUE(fresh->heard(teamId).empty()) << text;
        EXPECT_TRUE(fresh->announceDue(teamId, std::nullopt, 7)) << text;
        // A single write by the new gate replaces the damaged file. Only "t2" is in it afterwards,
        // which gives the count of one below.
        fresh->announced("t2", std::nullopt, 1);
        auto replaced = HeardHeadsFile::load(file());
        EXPECT_TRUE(replaced.heard.empty()) << text;
        EXPECT_EQ(replaced.announced.size(), 1u) << text;
    }
}

TEST_F(HeardHeadsTest, TheFileNameStaysInTheStateFolder) {
    // Put into the name unchanged, "../x" would give "heard-../x.json", whose parent is "heard-.."
    // and not the state folder. Comparing the parent path catches that without creating a file.
    for (const std::string id : {"../x", "a/b", ""}) {
        auto path = HeardHeadsFile::path(state.path(), id);
        ASSERT_TRUE(path) << id;
        EXPECT_EQ(path->parent_path(), state.path()) << id;
    }
    EXPECT_EQ(HeardHeadsFile::path(state.path(), "alice")->filename(), "heard-alice.json");
    auto g = gate({}, nullptr, "../../escape");
    g->heard(teamId, {head("bob", 5, 100)});
    EXPECT_EQ(g->heardURL()->parent_path(), state.path() / "state");
    EXPECT_TRUE(fs::exists(*g->heardURL()));
}

TEST_F(HeardHeadsTest, Announcements) {
    auto g = gate();
    EXPECT_TRUE(g->announceDue(teamId, std::nullopt, 7));
    g->announced(teamId, std::nullopt, 7);
    EXPECT_FALSE(g->announceDue(teamId, std::nullopt, 7));
    // A drive head has a key of its own.
    EXPECT_TRUE(g->announceDue(teamId, DriveLogBuilder::defaultAccess, 7));
    // Only the latest announcement is kept for a key, so 8 replaces 7. That is why 7 counts as due
    // again two lines further on, although it was announced before.
    g->announced(teamId, std::nullopt, 8);
    EXPECT_FALSE(g->announceDue(teamId, std::nullopt, 8));
    EXPECT_TRUE(g->announceDue(teamId, std::nullopt, 7));
    // The boundary is exclusive: exactly 86400 seconds after the announcement the same head is
    // still not due, and one second later it is.
    now = gateNow + day;
    EXPECT_FALSE(g->announceDue(teamId, std::nullopt, 8));
    now = gateNow + day + 1;
    EXPECT_TRUE(g->announceDue(teamId, std::nullopt, 8));
}

TEST_F(HeardHeadsTest, FreshnessNeedsACheckedAnchorThatDoesNotTrustTheService) {
    const auto solo = replay(TeamLogBuilder(alice));
    auto trusting = anchorOf(solo, true);
    // `checked` stays true here, so the row shows that trusting the service is enough on its own
    // to keep freshness quiet.
    trusting.trustService = true;
    struct Row {
        const char* name;
        Anchor anchor;
        TrustRules::Freshness expected;
    };
    const Row rows[] = {
        {"no anchor", {}, TrustRules::Freshness::quiet},
        {"unchecked", anchorWith(solo, anchorOf(solo, false)), TrustRules::Freshness::quiet},
        {"trusting the service", anchorWith(solo, trusting), TrustRules::Freshness::quiet},
        {"checked, alone in the team", anchorWith(solo, anchorOf(solo, true)), TrustRules::Freshness::alone},
    };
    for (const auto& row : rows) {
        auto g = gate(row.anchor);
        EXPECT_EQ(g->freshness(solo, "alice", std::nullopt), row.expected) << row.name;
        // In these rows only the lone, checked owner may grant. Nobody else exists there whose
        // head could be heard.
        EXPECT_EQ(g->mayGrant(solo, "alice", std::nullopt), row.expected == TrustRules::Freshness::alone) << row.name;
    }
    // Other members' heads count once the view is checked.
    TeamLogBuilder pair(alice);
    pair.add(alice, bob, TeamRole::member);
    const auto log = replay(pair);
    auto g = gate(anchorWith(log, anchorOf(log, true)));
    // With bob in the team a checked anchor alone is no longer enough. It stays quiet until his
    // device reports the current head, with the gate's own time, on the next line.
    EXPECT_EQ(g->freshness(log, "alice", std::nullopt), TrustRules::Freshness::quiet);
    g->heard(log.workspaceId(), {HeardHead("bob", "device-of-bob", std::nullopt, *log.head(), gateNow, Source::heads)});
    EXPECT_TRUE(g->mayGrant(log, "alice", std::nullopt));
}

// alice owns, bob and dan are admins, carol a member; bob made key version 2
// at 5-6.
TeamLog keyedTeam() {
    // The order of these entries matters: another entry before the key change would move it away
    // from 5-6, and headAt(log, 6) in the seal test would then name something else.
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    // dan is a second admin who did not make version 2. Without him the seal test would have no
    // admin other than its maker to confirm it.
    t.add(alice, dan, TeamRole::admin);
    changeTeamKey(t, bob, 2);
    return replay(t);
}

TEST_F(HeardHeadsTest, TeamSealVerdicts) {
    const auto log = keyedTeam();
    const auto key = headAt(log, 6);
    const Bytes madeHash = *log.states().back().k.find(2);
    auto with = [&](std::function<void(Anchor::Team&)> change) {
        auto team = anchorOf(log, true);
        change(team);
        return anchorWith(log, team);
    };
    auto same = [](Anchor::Team&) {};
    // `sealableAfter` is the version the gate reports as sealable once it has given its verdict.
    // Leaving it empty means that none is recorded, even where sealing is allowed, as in the rows
    // for version 0 and for trusting the service.
    struct Row {
        const char* name;
        Anchor anchor;
        std::string me;
        std::int64_t version;
        SealVerdict expected;
        std::vector<HeardHead> heard = {};
        const TeamLog* of = nullptr;
        std::optional<std::int64_t> sealableAfter = std::nullopt;
    };
    // Shares the workspace id with the real log, so the gate finds a checked anchor for it and the
    // verdict depends on the missing state alone.
    const TeamLog empty(log.workspaceId());
    const Row rows[] = {
        {"no anchor", {}, "carol", 1, SealVerdict::waitingForCheck},
        {"a log without state", with(same), "carol", 1, SealVerdict::waitingForCheck, {}, &empty},
        {"trusting the service", with([](Anchor::Team& t) { t.checked = false, t.trustService = true; }), "carol", 2,
         SealVerdict::ok},
        {"unchecked", with([](Anchor::Team& t) { t.checked = false; }), "carol", 1, SealVerdict::waitingForCheck},
        {"version 0 without sealable", with(same), "carol", 0, SealVerdict::ok},
        {"at or below sealable",
         with([](Anchor::Team& t) { t.sealable = 2; }),
         "carol",
         2,
         SealVerdict::ok,
         {},
         nullptr,
         2},
        {"the owner", with(same), "alice", 2, SealVerdict::ok, {}, nullptr, 2},
        {"made on this computer",
         with([&](Anchor::Team& t) {
             // The version and the hash both match the log, so bob may seal with the key he made
             // without hearing from anybody.
             t.made = AnchorMade{2, madeHash};
         }),
         "bob",
         2,
         SealVerdict::ok,
         {},
         nullptr,
         2},
        {"made with another hash", with([](Anchor::Team& t) {
             // The version matches but the hash does not, so the note about a key made here does
             // not count and confirmation is still needed.
             t.made = AnchorMade{2, Bytes(32, 9)};
         }),
         "bob", 2, SealVerdict::waitingForConfirmation},
        {"confirmed by an admin",
         with(same),
         "carol",
         2,
         SealVerdict::ok,
         {HeardHead("dan", "device-of-dan", std::nullopt, key, gateNow, Source::heads)},
         nullptr,
         2},
        {"heard only from its maker",
         with(same),
         "carol",
         2,
         SealVerdict::waitingForConfirmation,
         {HeardHead("bob", "device-of-bob", std::nullopt, key, gateNow, Source::heads)}},
        {"confirmed by nobody", with(same), "carol", 2, SealVerdict::waitingForConfirmation},
    };
    for (const auto& row : rows) {
        // A new keychain starts counting from zero, so the writes checked at the end of the loop
        // belong to this row only. It has to be set before the gate is created.
        keychain = std::make_shared<CountingKeychain>();
        fs::remove_all(state.path() / "state");  // no heads heard by an earlier row
        auto g = gate(row.anchor, nullptr, row.me);
        g->heard(log.workspaceId(), row.heard);
        const auto& of = row.of ? *row.of : log;
        EXPECT_EQ(g->maySeal(of, row.version, row.me), row.expected) << row.name;
        EXPECT_EQ(g->sealable(log.workspaceId(), std::nullopt), row.sealableAfter) << row.name;
        // Only a version newly accepted is saved.
        bool accepted = row.sealableAfter && row.anchor.teams.at(log.workspaceId()).sealable != row.sealableAfter;
        // The row that starts with `sealable` at 2 also ends at 2 and must write nothing; the
        // owner's row goes from unset to 2 and writes once. Rows without an expected version stop
        // at the first operand, which keeps `at` from throwing for the row that has no anchor.
        EXPECT_EQ(keychain->writes, accepted ? 1 : 0) << row.name;
    }
}

// Unlike a team key, a drive key that is already sealable still needs a confirming head at the
// time of sealing. With `sealable` at 2 and no head heard the team test expects ok, while this one
// expects paused.
TEST_F(HeardHeadsTest, DriveSealVerdicts) {
    // carol made drive key version 2; bob (a team admin) views the drive.
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::viewer}, {"carol", DriveRole::editor}});
    auto team = replay(t);
    // The pending entry takes the drive's members as worked out from the newest drive state and
    // the newest team state. It comes before the entry that makes version 2.
    d.keyPending(carol, 2, replay(t, d).states().back().members(team.states().back()));
    d.key(carol, 2);
    const auto drive = replay(t, d);
    const auto key = *drive.head();
    const Bytes madeHash = *drive.states().back().d.find(2);

    // With `withDrive` false the changed team anchor is used but the drive anchor is left out,
    // which shows that trusting the service does not make up for a missing drive anchor.
    auto with = [&](std::function<void(Anchor::Team&, Anchor::Drive&)> change, bool withDrive = true) {
        auto anchor = anchorOf(team, true);
        Anchor::Drive held(drive.entries().front().hash(), AnchorHead(key));
        held.basis = Anchor::Basis{{"1", 3}, {"2", 3}};
        change(anchor, held);
        if (withDrive) anchor.drives.emplace(DriveLogBuilder::defaultAccess, held);
        return anchorWith(team, anchor);
    };
    auto same = [](Anchor::Team&, Anchor::Drive&) {};
    auto trusting = [](Anchor::Team& t, Anchor::Drive&) { t.checked = false, t.trustService = true; };
    struct Row {
        const char* name;
        Anchor anchor;
        std::string me;
        SealVerdict expected;
        std::vector<HeardHead> heard = {};
        std::optional<std::int64_t> sealableAfter = std::nullopt;
    };
    const Row rows[] = {
        {"no team anchor", {}, "carol", SealVerdict::waitingForCheck},
        {"no drive anchor, even trusting the service", with(trusting, false), "carol", SealVerdict::waitingForCheck},
        {"trusting the service", with(trusting), "carol", SealVerdict::ok},
        {"unchecked", with([](Anchor::Team& t, Anchor::Drive&) { t.checked = false; }), "carol",
         SealVerdict::waitingForCheck},
        {"the owner on the drive", with(same), "alice", SealVerdict::ok, {}, 2},
        {"confirmed by an admin on the drive",
         with(same),
         "carol",
         SealVerdict::ok,
         {HeardHead("bob", "device-of-bob", DriveLogBuilder::defaultAccess, key, gateNow, Source::heads)},
         2},
        {"confirmed by nobody", with(same), "carol", SealVerdict::waitingForConfirmation},
        {"made here but unconfirmed: paused",
         with([&](Anchor::Team&, Anchor::Drive& d) {
             // Having made the key here is enough to record version 2 as sealable, but not to seal
             // with it: with no head heard the verdict is paused, not waitingForConfirmation.
             d.made = AnchorMade{2, madeHash};
         }),
         "carol",
         SealVerdict::paused,
         {},
         2},
        {"sealable yet paused",
         with([](Anchor::Team&, Anchor::Drive& d) { d.sealable = 2; }),
         "carol",
         SealVerdict::paused,
         {},
         2},
        {"sealable and confirmed",
         with([](Anchor::Team&, Anchor::Drive& d) { d.sealable = 2; }),
         "carol",
         SealVerdict::ok,
         {HeardHead("bob", "device-of-bob", DriveLogBuilder::defaultAccess, key, gateNow, Source::heads)},
         2},
    };
    for (const auto& row : rows) {
        keychain = std::make_shared<CountingKeychain>();
        fs::remove_all(state.path() / "state");  // no heads heard by an earlier row
        auto g = gate(row.anchor, nullptr, row.me);
        g->heard(team.workspaceId(), row.heard);
        EXPECT_EQ(g->maySeal(drive, 2, row.me), row.expected) << row.name;
        // This id has to equal DriveLogBuilder::defaultAccess, under which `with` files the drive
        // anchor. With another id the gate would be asked about a drive it holds no anchor for.
        EXPECT_EQ(g->sealable(team.workspaceId(), std::string("3F2A9C4E-8B1D-4F6A-9E2C-5D7B8A1C0E4F")),
                  row.sealableAfter)
            << row.name;
    }
}

}  // namespace
}  // namespace tarnu
