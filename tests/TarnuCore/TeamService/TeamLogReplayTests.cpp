/*
 * Feeds a fake service with team and drive logs made by in-memory builders, then checks what the
 * code under test concludes from reading them back. A test builds entries, hands them over with
 * serve or serveDrive, may arm one failing request with failNext, and calls the team service.
 * Results are compared with return values, with recorded request counts, or with hashes from the
 * test's own replay of the same log. The table-driven tests share one fixture across their cases,
 * so they reset or reassign the model, the state folder and the trace settings their cases depend
 * on before each call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TarnuCore/Platform/AtomicFile.h"
#include "TeamServiceTestSupport.h"

namespace tarnu {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Gives the test its own verified copy of the builder's log, whose hashes serve as the reference
// for expected heads. It is a snapshot: entries added to the builder later need another replay.
TeamLog replayed(const TeamLogBuilder& t) { return TeamLog::check(t.objects(), t.workspaceId()); }

// Also serves drive logs: passing id + "/drives/" + access gives
// "/v1/workspaces/<id>/drives/<access>/log".
std::string logPath(const std::string& team) { return "/v1/workspaces/" + team + "/log"; }

// ---- Reading a whole log -----------------------------------------------------

class ReadTeamLog : public TeamServiceTest {};

TEST_F(ReadTeamLog, StopsAtTheHeadAtAPageThatDoesNotAdvanceAndAtTheFirstFailingEntry) {
    struct Case {
        const char* name;
        // Counts the genesis the builder makes by itself, which is why the loop that adds members
        // starts at seq 2.
        int entries;
        std::optional<int> tampered;  // the 1-based entry whose signature is wrong
        std::size_t requests, verified;
    };
    // The expected counts fit pages of two entries. Four entries take two requests and no third,
    // because the second page already reaches the head; five take three, the last page holding one
    // entry. With entry 2 tampered, the first page holds the failure, so one request is made and
    // one entry stands.
    const Case cases[] = {
        {"the last page ends at the head", 4, std::nullopt, 2, 4},
        {"a short last page", 5, std::nullopt, 3, 5},
        // Pages after the one holding the failing entry are never asked for.
        {"a failing second entry", 6, 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TeamLogBuilder t(owner);
        for (int seq = 2; seq <= c.entries; ++seq) {
            Tamper tamper;
            // An empty optional compares unequal to any number, so cases without a tampered entry
            // leave every signature intact.
            tamper.flipSignature = c.tampered == seq;
            t.add(owner, logPerson("p" + std::to_string(seq), static_cast<std::uint8_t>(seq)), TeamRole::member,
                  std::nullopt, tamper);
        }
        serve(t);
        // Requests are recorded across cases, so the count below must start from zero to cover
        // this read alone.
        fake.service.clearRequests();
        auto read = service()->readTeamLog(t.workspaceId());
        EXPECT_EQ(requests("GET", logPath(t.workspaceId())), c.requests);
        EXPECT_EQ(read.log.entries().size(), c.verified);
        EXPECT_EQ(read.log.failure().has_value(), c.tampered.has_value());
    }

    // A service whose second page names no later seq than the first: its
    // entries are taken and the reading ends there.
    TeamLogBuilder t(owner);
    for (int seq = 2; seq <= 4; ++seq)
        t.add(owner, logPerson("q" + std::to_string(seq), static_cast<std::uint8_t>(0x20 + seq)), TeamRole::member);
    const auto objects = t.objects();
    fake.service.on("GET", logPath(t.workspaceId()), [&](const FakeRequest& request) {
        // The first page is asked for with after=0; whatever else is asked for gets the second
        // page, so a reader that went on would receive that page again and show up as a third
        // request.
        const bool first = request.query.find("after")->second == "0";
        auto row = [&](std::size_t index, int seq) {
            return nlohmann::json{{"seq", seq}, {"entry", objects[index].entry}, {"sig", objects[index].sig}};
        };
        // The third object is sent under seq 2, the seq the first page ended with. The head claims
        // 10, so reaching the head cannot be what ends the reading here.
        nlohmann::json entries =
            first ? nlohmann::json::array({row(0, 1), row(1, 2)}) : nlohmann::json::array({row(2, 2)});
        return reply(200, nlohmann::json{{"entries", entries}, {"head", {{"seq", 10}}}}.dump());
    });
    fake.service.clearRequests();
    auto read = service()->readTeamLog(t.workspaceId());
    EXPECT_EQ(requests("GET", logPath(t.workspaceId())), 2u);
    EXPECT_EQ(read.log.entries().size(), 3u);
    // Two entries from the first page and one from the second were served, and the wrongly
    // numbered one counts too.
    EXPECT_EQ(read.served, 3u);
}

// ---- Replaying for a record ----------------------------------------------------

class ReplayAll : public TeamServiceTest {};

TEST_F(ReplayAll, TellsWhetherAnyTeamLogKnowsTheUserWithOtherKeys) {
    struct Case {
        const char* name;
        std::function<std::vector<TeamLogBuilder>()> teams;
        bool contradicted;
    };
    // Both are the same user. The first has the keys of the record passed to replayAll below, the
    // second has others.
    const auto first = meWith(0x11), second = meWith(0x12);
    const Case cases[] = {
        {"no teams", [] { return std::vector<TeamLogBuilder>{}; }, false},
        {"a member with the record's keys",
         [&] {
             TeamLogBuilder t(owner);
             t.add(owner, first, TeamRole::member);
             return std::vector{t};
         },
         false},
        {"a member with other keys in a second team",
         [&] {
             // The first team agrees with the record, so the answer can come only from reading on
             // to the second.
             TeamLogBuilder a(owner), b(logPerson("owner-b", 0x52));
             a.add(owner, first, TeamRole::member);
             b.add(logPerson("owner-b", 0x52), second, TeamRole::member);
             return std::vector{a, b};
         },
         true},
        {"removed without an identity entry",
         [&] {
             // The user was added with other keys, but a membership that ended by removal does not
             // count against the record.
             TeamLogBuilder t(owner);
             t.add(owner, second, TeamRole::member);
             t.remove(owner, me);
             return std::vector{t};
         },
         false},
        {"keys changed and changed back",
         [&] {
             // The last state agrees with the record again, so a check of the final state alone
             // would miss the contradiction; the state between the two identity entries is what
             // counts.
             TeamLogBuilder t(owner);
             t.add(owner, first, TeamRole::member);
             t.identity(first, second);
             t.identity(second, first);
             return std::vector{t};
         },
         true},
        {"a first entry that fails gives no states",
         [&] {
             Tamper tamper;
             tamper.flipSignature = true;
             // The user creates this team with the other keys. Were the broken genesis accepted,
             // the answer would be true; as it fails, there is no state to compare.
             TeamLogBuilder t(second, std::nullopt, nullptr, tamper);
             return std::vector{t};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The scope releases the model's mutex before the teams are served and the service is
            // called. Clearing keeps a contradicting team of one case from deciding the next.
            std::lock_guard lock(fake.model.mutex);
            fake.model.teams.clear();
        }
        for (const auto& team : c.teams()) serve(team);
        EXPECT_EQ(service()->replayAll(recordWith(0x11), me), c.contradicted);
    }
}

TEST_F(ReplayAll, ALogPageThatFailsFailsTheCheckAndTheNextCallReadsAgain) {
    TeamLogBuilder agreeing(owner), contradicting(logPerson("owner-b", 0x52));
    agreeing.add(owner, meWith(0x11), TeamRole::member);
    contradicting.add(logPerson("owner-b", 0x52), meWith(0x12), TeamRole::member);
    serve(agreeing);
    serve(contradicting);
    // The failure is put on the contradicting team: if it were swallowed, the agreeing team alone
    // would give a plain false and hide the conflict.
    failNext(logPath(contradicting.workspaceId()));
    auto teams = service();
    auto error = serviceErrorOf([&] { teams->replayAll(recordWith(0x11), me); });
    EXPECT_EQ(error.status(), 503);
    // The same object is asked again, which shows that the failed attempt left no answer behind.
    // The armed failure is spent, so both logs are now read.
    EXPECT_TRUE(teams->replayAll(recordWith(0x11), me));
}

// ---- Teams of a version-1 record --------------------------------------------

class LegacyTeams : public TeamServiceTest {};

TEST_F(LegacyTeams, ListsTeamsWithoutSignedHistoryAndNoneWhenTheUserIsInOne) {
    const std::string empty = "0123456789abcdef0123456789abcdef";
    TeamLogBuilder member(owner), notMember(logPerson("owner-b", 0x52));
    member.add(owner, meWith(0x11), TeamRole::member);
    // Built with a given workspace id, unlike the other two teams. The user's place in it does not
    // suppress the list, whereas his place in the team called member does.
    TeamLogBuilder migrated(owner, std::string("fedcba9876543210fedcba9876543210"));
    migrated.add(owner, meWith(0x11), TeamRole::member);
    struct Case {
        const char* name;
        std::vector<const TeamLogBuilder*> signedTeams;
        bool teamFile = false, trace = false;
        // No value means the user is in a signed team and no list is made; an empty vector is a
        // list that was made and found nothing.
        std::optional<std::vector<std::string>> listed;
    };
    const Case cases[] = {
        {"an empty log with a team file", {}, true, false, std::vector{empty}},
        {"an empty log with a local trace", {}, false, true, std::vector{empty}},
        {"an empty log and nothing here", {}, false, false, std::vector<std::string>{}},
        {"a team without the user", {&notMember}, true, false, std::vector{empty}},
        {"a migrated team the user was in from its upgrade", {&migrated}, true, false, std::vector{empty}},
        {"a signed team with the user", {&notMember, &member}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder state;
        stateDirectory = state.path();
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.teams.clear();
        }
        serve(empty, {});
        for (const auto* team : c.signedTeams) serve(*team);
        // The team's id in the file name ties this local file to the team. With neither the file
        // nor a trace, a team with an empty log is not listed.
        if (c.teamFile) std::ofstream(state.path() / (empty + "-drive-keys.json")) << "{}";
        // Assigned in every pass, since the fixture keeps the value from one case to the next.
        tracedTeam = c.trace ? empty : "";
        EXPECT_EQ(service()->legacyTeams(me), c.listed);
    }
}

TEST_F(LegacyTeams, ServiceFailuresGiveAnEmptyListOrSkipTheTeam) {
    const std::string empty = "0123456789abcdef0123456789abcdef";
    TeamLogBuilder member(owner);
    member.add(owner, meWith(0x11), TeamRole::member);
    serve(member);
    serve(empty, {});
    // The trace is what qualifies the empty team for the list, so its absence from the first
    // result below comes from the failed request.
    tracedTeam = empty;
    failNext("/v1/workspaces");
    // When the teams themselves cannot be fetched, the result is a list with nothing in it, not
    // the missing value that stands for membership in a signed team.
    EXPECT_EQ(service()->legacyTeams(me), std::vector<std::string>{});
    // The unreadable team would have meant no list at all.
    failNext(logPath(member.workspaceId()));
    EXPECT_EQ(service()->legacyTeams(me), std::vector{empty});
}

// ---- Fresh accounts and the marker --------------------------------------------

class FreshAccount : public TeamServiceTest {};

// Each case that is not fresh adds exactly one sign of earlier use, so a sign that stops being
// looked at fails its own case.
TEST_F(FreshAccount, OnlyNothingHereAndNothingAtTheServiceIsFresh) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool trace = false, published = false, team = false;
        bool fresh;
    };
    const Case cases[] = {
        {"no state folder", {}, false, false, false, true},
        {"a marker and hidden files only",
         {"first-time-user-1", ".first-time-user-1.tmp-1", ".hidden"},
         false,
         false,
         false,
         true},
        {"another state file", {"heard-user-1.json"}, false, false, false, false},
        {"a local trace", {}, true, false, false, false},
        {"a published identity", {}, false, true, false, false},
        {"a team", {}, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder state;
        // A subfolder that does not exist yet, so that cases without files also cover a missing
        // state folder.
        stateDirectory = state.path() / "Reencrypt";
        if (!c.files.empty()) fs::create_directories(stateDirectory);
        for (const auto& name : c.files) std::ofstream(stateDirectory / name) << "x";
        teamsTrace = c.trace;
        {
            std::lock_guard lock(fake.model.mutex);
            fake.model.identity.reset();
            fake.model.teams.clear();
            if (c.team) fake.model.teams.push_back(FakeTarnuService::teamRow("0123456789abcdef0123456789abcdef"));
        }
        // Must follow the reset of the identity above, which would otherwise wipe what is
        // published here.
        if (c.published) publish(identityWith(0x11));
        EXPECT_EQ(service()->isFreshAccount(), c.fresh);
    }
}

TEST_F(FreshAccount, TheMarkerIsAPrivateFileInAPrivateFolderNamedByTheEncodedId) {
    auto teams = service();
    const Bytes key = identityWith(0x11).signingPublicKey();
    teams->markFirstTime(key, me);
    // The struct keyword is needed because stat is also the name of the function called below.
    struct stat folderInfo {
    }, fileInfo{};
    ASSERT_EQ(::stat(stateDirectory.c_str(), &folderInfo), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(folderInfo.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(teams->firstTimeMarker(me).c_str(), &fileInfo), 0);
    EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
    std::error_code error;
    auto text = readFile(teams->firstTimeMarker(me), error);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->begin(), text->end()), base64Encode(key));

    // Used as they are, the first two ids would lead out of the state folder or into a subfolder,
    // and the last would add nothing to the name. The marker must still be a prefixed file
    // directly in the folder.
    for (const std::string id : {"../x", "a/b", ""}) {
        SCOPED_TRACE(id);
        teams->markFirstTime(key, id);
        EXPECT_EQ(teams->firstTimeMarker(id).parent_path(), stateDirectory);
        EXPECT_TRUE(fs::exists(teams->firstTimeMarker(id)));
        EXPECT_TRUE(teams->firstTimeMarker(id).filename().string().starts_with("first-time-"));
    }
    // Passing no key removes the marker, and doing so again with no marker there must not throw.
    teams->markFirstTime(std::nullopt, me);
    EXPECT_FALSE(fs::exists(teams->firstTimeMarker(me)));
    EXPECT_NO_THROW(teams->markFirstTime(std::nullopt, me));
}

// ---- Verifying a newer anchor copy -------------------------------------------

constexpr const char* access = "3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f";
constexpr const char* otherAccess = "9d8c7b6a-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Sets up a served team log of four entries, the genesis and three members, and two drives with
// logs of two entries each. The helpers build anchors and expected keys from the test's own replay
// of these logs.
class VerifiedHeads : public TeamServiceTest {
  protected:
    VerifiedHeads() {
        team.add(owner, meWith(0x11), TeamRole::member);
        team.add(owner, logPerson("x", 0x61), TeamRole::member);
        team.add(owner, logPerson("y", 0x62), TeamRole::member);
        for (auto* d : {&drive, &otherDrive}) {
            d->genesis(owner, {{"owner", DriveRole::editor}});
            d->add(owner, me, DriveRole::viewer);
        }
        serve(team);
        serveDrive(team.workspaceId(), access, drive);
        serveDrive(team.workspaceId(), otherAccess, otherDrive);
        // Must come after the entries above are added, because the helpers take their hashes from
        // this replay.
        log = replayed(team);
    }

    // Takes the given hash if there is one, else the log's hash at seq, else a filler. With four
    // entries, anchorAt(4) carries the real hash, while anchorAt(9, hash) names a head the log
    // does not hold. The genesis is the real one unless a test replaces it.
    Anchor::Team anchorAt(std::int64_t seq, std::optional<Bytes> hash = std::nullopt) const {
        auto at = log.hash(seq);
        return Anchor::Team(*log.hash(1), AnchorHead(seq, hash ? *hash : at ? *at : Bytes(32, 0xee)), false);
    }
    // Needs a seq within the drive's replayed log, 1 or 2 for the fixture's drives, as the hash is
    // used without a check.
    Anchor::Drive driveAt(const DriveLogBuilder& d, const std::string& name, std::int64_t seq) const {
        auto replay = DriveLog::check(d.objects(), log, name);
        return Anchor::Drive(*replay.hash(1), AnchorHead(seq, *replay.hash(seq)));
    }
    // Passing no drive name makes this the key of the team's own head. The seq must be in the
    // replayed log.
    std::string teamKey(std::int64_t seq) const {
        return Anchor::verifiedHeadKey(team.workspaceId(), std::nullopt, {seq, *log.hash(seq)});
    }
    std::string driveKey(const std::string& name, const Anchor::Drive& d) const {
        return Anchor::verifiedHeadKey(team.workspaceId(), name, d.head.log());
    }

    // Declared before the drives because their initializers use it, and members are initialized in
    // order of declaration.
    TeamLogBuilder team{owner};
    DriveLogBuilder drive{team, access}, otherDrive{team, otherAccess};
    TeamLog log{""};
};

TEST_F(VerifiedHeads, AcceptsExactlyTheNewerHeadsTheLogsContain) {
    const auto& id = team.workspaceId();
    auto newer = [&](Anchor::Team anchor, std::map<std::string, Anchor::Drive> drives = {}) {
        anchor.drives = std::move(drives);
        return std::map<std::string, Anchor::Team>{{id, anchor}};
    };
    const auto d2 = driveAt(drive, access, 2), other2 = driveAt(otherDrive, otherAccess, 2);
    struct Case {
        const char* name;
        std::map<std::string, Anchor::Team> newer, mine;
        std::set<std::string> accepted;
        bool read;  // the team log was asked for
    };
    // Its head is the log's real fourth entry, so the altered genesis is the one reason to turn it
    // down.
    Anchor::Team otherGenesis = anchorAt(4);
    otherGenesis.genesis = Bytes(32, 0x01);
    Anchor::Team withDrive = anchorAt(2);
    withDrive.drives = {{access, driveAt(drive, access, 1)}};
    // The served log ends at seq 4. This computer's own head must be in it: a wrong hash at 2, or
    // a head at 6, rejects the drive's head along with the team's. A newer head at 7 is itself not
    // accepted, yet the drive's head at 2 still is, so the two are judged separately once genesis
    // and own head hold.
    const Case cases[] = {
        {"at or behind this computer's heads",
         newer(anchorAt(2), {{access, driveAt(drive, access, 1)}}),
         {{id, withDrive}},
         {},
         false},
        {"a team only the newer copy has", newer(anchorAt(4)), {}, {teamKey(4)}, true},
        {"ahead of this computer's head",
         newer(anchorAt(4), {{access, d2}}),
         {{id, anchorAt(2)}},
         {teamKey(4), driveKey(access, d2)},
         true},
        {"this computer's head no longer in the log",
         newer(anchorAt(4), {{access, d2}}),
         {{id, anchorAt(2, Bytes(32, 0x0f))}},
         {},
         true},
        {"a log shorter than this computer's head",
         newer(anchorAt(9, Bytes(32, 0x0f))),
         {{id, anchorAt(6, Bytes(32, 0x0e))}},
         {},
         true},
        {"another genesis", newer(otherGenesis), {}, {}, true},
        {"a team head beyond the log, a drive ahead",
         newer(anchorAt(7, Bytes(32, 0x0d)), {{access, d2}}),
         {},
         {driveKey(access, d2)},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.service.clearRequests();
        EXPECT_EQ(service()->verifiedHeads(c.newer, c.mine), c.accepted);
        // With nothing newer to check, the first case must not ask for the log at all.
        EXPECT_EQ(requests("GET", logPath(id)) > 0, c.read);
    }
    // A drive whose log cannot be read is left out; the team's other drives
    // are still checked.
    failNext(logPath(id + "/drives/" + access));
    // The team head is 2 on both sides and yields no key, which leaves the second drive's key as
    // the whole result.
    EXPECT_EQ(service()->verifiedHeads(newer(anchorAt(2), {{access, d2}, {otherAccess, other2}}), {{id, anchorAt(2)}}),
              std::set{driveKey(otherAccess, other2)});
    // A team log that cannot be read verifies nothing.
    failNext(logPath(id));
    EXPECT_TRUE(service()->verifiedHeads(newer(anchorAt(4)), {}).empty());
}

// A drive head heard from another computer is taken only as far as the
// replay takes it: an admin's change on a team head from before his removal
// counts once another writer pinned the drive after it, and not while it is
// the newest, however early it is dated.
TEST_F(VerifiedHeads, ADrivesHeadPastAChangeItsSignerHasSinceLostStandingForIsTakenOnlyOncePinned) {
    const auto admin = logPerson("a", 0x63);
    const std::string honest = "4e7a1b2c-3d4e-4f5a-8b6c-7d8e9f0a1b2c", forged = "5f8b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
    team.add(owner, admin, TeamRole::admin);
    DriveLogBuilder before{team, honest}, after{team, forged};
    for (auto* d : {&before, &after}) d->genesis(owner, {{"owner", DriveRole::editor}, {"a", DriveRole::editor}});
    // Taken while the admin still stands in the team, so both of his drive changes can name a head
    // from before his removal.
    const LogHead ref = team.head();
    before.add(admin, "x", DriveRole::viewer, {.teamRef = ref});
    after.add(admin, "x", DriveRole::viewer, {.teamRef = ref});
    // The clocks are set by hand to fix the order: the admin's changes, then his removal, then the
    // owner's pin on the first drive. The second drive gets no entry after the admin's.
    team.now = after.now + 1000;
    team.remove(owner, "a");
    before.now = team.now + 10;
    before.entry(owner, DriveOp::Pin{});
    {
        std::lock_guard lock(fake.model.mutex);
        // The constructor served the team before the admin was added and removed, so the served
        // log is replaced with the longer one.
        fake.model.teamLogs[team.workspaceId()] = team.objects();
    }
    serveDrive(team.workspaceId(), honest, before);
    serveDrive(team.workspaceId(), forged, after);
    // Replayed again so that the drive logs below and the team's key at the new head rest on the
    // log with the removal in it.
    log = replayed(team);

    // The heads as the other computer would tell them, entry by entry.
    auto heard = [&](const DriveLogBuilder& d, const std::string& name) {
        // Appending one entry at a time gives a head that takes in the last entry on both drives:
        // seq 3 with the pin, seq 2 without it.
        DriveLog appended(log, name);
        for (const auto& object : d.objects()) appended.append(object);
        const auto seq = static_cast<std::int64_t>(d.objects().size());
        return Anchor::Drive(*appended.hash(1), AnchorHead(seq, *appended.hash(seq)));
    };
    const auto honestHead = heard(before, honest), forgedHead = heard(after, forged);
    Anchor::Team newer = anchorAt(team.head().seq);
    newer.drives = {{honest, honestHead}, {forged, forgedHead}};
    const auto accepted = service()->verifiedHeads({{team.workspaceId(), newer}}, {});
    EXPECT_TRUE(accepted.contains(driveKey(honest, honestHead)));
    EXPECT_FALSE(accepted.contains(driveKey(forged, forgedHead)));
    // Shows that the team log was read and accepted, so the second drive's head was turned down on
    // its own account.
    EXPECT_TRUE(accepted.contains(teamKey(team.head().seq)));
}

}  // namespace
}  // namespace tarnu
