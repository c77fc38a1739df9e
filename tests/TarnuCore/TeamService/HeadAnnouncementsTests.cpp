// This computer's announcements of the heads it verified, and the harvest of
// other members' heads from the team's activity, over a fake service and an
// injected clock.

#include <algorithm>

#include "TarnuCore/Teams/LogKeys.h"
#include "TeamContextFixture.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {
namespace {

class HeadAnnouncements : public TeamContextTest {
  public:
    HeadAnnouncements() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        // The status is looked up when a post arrives, so postsAnswer can turn the service from
        // working to failing in the middle of a test.
        fake.service.on("POST", "/v1/workspaces/" + team.id + "/heads", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{postStatus, postStatus == 200 ? R"({"stored":true})" : R"({"error":"unavailable"})"};
        });
    }
    std::size_t posts() { return requests("POST", "/v1/workspaces/" + team.id + "/heads"); }
    void postsAnswer(int status) {
        std::lock_guard lock(mutex);
        postStatus = status;
    }
    // The days asked for, in order.
    std::vector<std::string> daysAsked() {
        // Requests without a day ask for the list of days; they are passed over, so the result
        // holds only the days that were opened.
        std::vector<std::string> asked;
        for (const auto& request : fake.service.requests("GET", "/v1/workspaces/" + team.id + "/activity")) {
            const auto day = request.query.find("day");
            if (day != request.query.end()) asked.push_back(day->second);
        }
        return asked;
    }

    int postStatus = 200;  // guarded by mutex
};

TEST_F(HeadAnnouncements, OnePerHeadAndDayAndAgainAfterAFailedPost) {
    // No announcing call is needed: loading the team's context posts the head it has just
    // verified.
    teams()->context(team);
    ASSERT_EQ(posts(), 1u);
    // The posted statement is this computer's, of the head it verified.
    const auto body =
        nlohmann::json::parse(fake.service.requests("POST", "/v1/workspaces/" + team.id + "/heads").back().body);
    // Checked against this team's id and the user's signing key, so a statement about another team
    // or signed by someone else would not pass.
    const auto attestation =
        HeadAttestation::verify(LogObject{body.at("entry").get<std::string>(), body.at("sig").get<std::string>()},
                                team.id, keys.signing.publicKey());
    EXPECT_EQ(attestation.head, log().head());
    EXPECT_EQ(attestation.at, now);
    // And it counts as heard from this computer.
    const auto heard = teams()->loadedGate()->heard(team.id);
    // The log holds only its genesis, hence seq 1. The source is part of the match, so a head
    // heard in some other way does not count.
    EXPECT_TRUE(std::any_of(heard.begin(), heard.end(), [&](const HeardHead& head) {
        return head.userId == me && head.seq == 1 && head.source == HeardHead::Source::heads;
    }));

    teams()->context(team);
    // The limit is more than a day: at exactly 86400 seconds the head is still not repeated, at
    // 86401 it is.
    now += 86400;
    teams()->context(team);
    EXPECT_EQ(posts(), 1u) << "the same head within a day";
    now += 1;
    teams()->context(team);
    EXPECT_EQ(posts(), 2u) << "the same head after a day";

    // A new entry moves the head, so an announcement is due at once although the last one was made
    // at this same second.
    append(next(TeamOp::Add{logPerson("colleague", 0x62).person(), TeamRole::member, std::nullopt}));
    postsAnswer(503);
    teams()->context(team);
    // Counted and not assumed, because a failing post may be tried more than once within a single
    // load.
    const std::size_t failed = posts();
    EXPECT_GT(failed, 2u);
    postsAnswer(200);
    teams()->context(team);
    // The clock has not moved since the failure. Had the failed post been recorded, the limit of
    // one a day would have kept this one back.
    EXPECT_EQ(posts(), failed + 1) << "a failed post leaves nothing recorded";
    teams()->context(team);
    EXPECT_EQ(posts(), failed + 1);
}

TEST_F(HeadAnnouncements, NoneForAHistoryTheUserIsNotIn) {
    teams()->anchorGate(false);
    // Founded by the owner alone, so the user appears nowhere in this history.
    TeamLogBuilder other(owner);
    teams()->announceHead(TeamLog::check(other.objects(), other.workspaceId()), std::nullopt);
    // The second way in takes a whole view and a workspace. The user's own workspace is passed, so
    // having nothing to seal with cannot be why no post is made.
    teams()->announceHeads(TeamView{TeamLog::check(other.objects(), other.workspaceId())}, {},
                           teams()->context(team).workspace);
    EXPECT_EQ(requests("POST", "/v1/workspaces/" + other.workspaceId() + "/heads"), 0u);
}

TEST_F(HeadAnnouncements, TheHarvestReadsFromTheSinceDayAndNoBatchTwice) {
    const auto context = teams()->context(team);
    // The only key came in with the genesis: its day is where the harvest
    // begins.
    const std::string since = ActivityKeys::day(Date(std::chrono::seconds(TeamLogBuilder::start)));
    const std::string before = ActivityKeys::day(Date(std::chrono::seconds(TeamLogBuilder::start - 86400)));
    const std::string after = ActivityKeys::day(Date(std::chrono::seconds(TeamLogBuilder::start + 3 * 86400)));
    const std::string key = "workspaces/" + team.id + "/activity/" + since + "/" + owner.userId + ".dev.1.enc";
    {
        std::lock_guard lock(mutex);
        // Only `after` and `since` qualify. `before` lies ahead of the first key, "2023-1-5" is
        // not in the padded form of a day, and the last one carries extra query text that must not
        // reach a request.
        days = {after, before, since, "2023-1-5", since + "&drive=x"};
        // Both days list the same key, so a harvest that remembered days and not batches would
        // read it twice.
        batches[since] = {{{"key", key}, {"userId", owner.userId}}};
        batches[after] = {{{"key", key}, {"userId", owner.userId}}};
    }
    // Loading the context above may have asked for activity already; the counts below should cover
    // the harvest alone.
    fake.service.clearRequests();
    teams()->harvestHeads(team, log(), {}, context.workspace);
    EXPECT_EQ(daysAsked(), (std::vector<std::string>{after, since}));
    // Two listings of one batch lead to a single request for links.
    EXPECT_EQ(requests("POST", "/v1/links"), 1u);
    EXPECT_TRUE(teams()->harvested(key));

    teams()->harvestHeads(team, log(), {}, context.workspace);
    EXPECT_EQ(requests("POST", "/v1/links"), 1u) << "a batch read once is not read again";
}

}  // namespace
}  // namespace tarnu::test

namespace tarnu::test {
namespace {

// A drive's head goes out as an empty batch in the drive's own activity,
// sealed with the newest key this computer may seal with.
class DriveHeadAnnouncements : public TeamServiceTest {
  public:
    // The identity is in the keychain, in the store and published before the service is built, so
    // the service finds the user's keys from the start. Its clock reads `now` on every call, so it
    // follows the fixture's time.
    DriveHeadAnnouncements() {
        putKeychain(recordWith(seed));
        putStoreCopy(recordWith(seed));
        publish(identity);
        teams = std::make_shared<TarnuTeamService>(
            api, store, vault, SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "Here", std::nullopt}, stateDirectory,
            keychain, false, [] { return false; }, [](const std::string&) { return false; },
            [this] { return Date(std::chrono::seconds(now)); });
        fake.service.on("POST", "/v1/workspaces/" + t.workspaceId() + "/heads",
                        FakeResponse{200, R"({"stored":true})"});
    }
    // Serves a new drive log with the user as editor and reads it back through the service. The
    // moment of the call matters: what the gate records as sealable depends on whether the team
    // was compared before this read.
    DriveView drive(const UUID& access) {
        DriveLogBuilder log(t, access.lowercased());
        log.genesis(keys, {{me, DriveRole::editor}});
        serveDrive(t.workspaceId(), access.lowercased(), log);
        return *teams->driveView(access, team, teamLog);
    }
    // The versions 1 to 3 of each drive's key, signed by the user.
    Workspace workspace(const std::map<UUID, DriveView>& drives) {
        std::map<UUID, std::map<std::int64_t, Bytes>> driveKeys;
        std::map<UUID, LogHead> heads;
        for (const auto& [access, view] : drives) {
            // Versions 1 to 3 are all held, more than the drive's log vouches for, so the tests
            // can tell the newest held key from the newest one allowed.
            driveKeys[access] = {{1, Bytes(32, 0x61)}, {2, Bytes(32, 0x62)}, {3, Bytes(32, 0x63)}};
            heads[access] = view.newest()->head;
        }
        // Writes go through `written`, which notes its calls; sealedWith later finds the batches
        // there. The signer is set afterwards and names the heads a batch will state.
        Workspace made = Workspace::shared(t.workspaceId(), written, {{1, Bytes(32, 0x44)}}, driveKeys);
        made.signer = TeamSigner{me, identity, teams->device(), teamLog.head(), heads};
        return made;
    }
    // The key versions that open the drive batches written so far.
    std::vector<std::int64_t> sealedWith(const UUID& access, const Workspace& all) {
        std::vector<std::int64_t> versions;
        for (const auto& call : written->calls()) {
            const auto space = call.find(' ');
            const std::string key = call.substr(space + 1);
            // A call is a verb, a space and a key. Reads are left out because the attempts below
            // read these same keys and would otherwise count as further batches.
            if (key.find("/d/" + access.lowercased() + "/activity/") == std::string::npos || call.rfind("get", 0) == 0)
                continue;
            for (std::int64_t version = 1; version <= 3; ++version) {
                Workspace only = all;
                auto& held = only.driveVaults[access];
                // With one version left, a batch that opens must have been sealed with it: one
                // sealed under 3 yields no head for 1 and 2 and is counted once, as 3. The copy
                // leaves the caller's workspace whole.
                std::erase_if(held, [&](const auto& entry) { return entry.first != version; });
                const auto view = only.sealingForAccess(access);
                if (view && !view->readActivityAndHeads({key}, LogKeys::memberList(teamLog)).heads.empty())
                    versions.push_back(version);
            }
        }
        return versions;
    }

    static constexpr std::uint8_t seed = 0x17;
    // Both key forms come from one seed, so what either signs belongs to the same person. Order
    // matters from here on: the builder needs these keys, and the team and its checked log need
    // the builder.
    LogPersonKeys keys = meWith(seed);
    IdentityKey identity = identityWith(seed);
    TeamLogBuilder t{keys};
    TeamWorkspace team{t.workspaceId(), "Field notes"};
    TeamLog teamLog = TeamLog::check(t.objects(), t.workspaceId());
    std::shared_ptr<FaultyObjectStore> written = std::make_shared<FaultyObjectStore>(store);
    std::shared_ptr<TarnuTeamService> teams;
};

TEST_F(DriveHeadAnnouncements, OnlyOnceTheTeamWasComparedOrTrustedWithTheNewestKeyAllowed) {
    serve(t);
    auto gate = teams->anchorGate(false);
    // The team is known to the gate as read, but neither compared nor trusted, which is the state
    // the first check needs.
    gate->verifiedTeam(teamLog, Anchoring::read);
    const UUID early = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
    // Read before the comparison on purpose, so that no sealable version is recorded for this
    // drive.
    const std::map<UUID, DriveView> first{{early, drive(early)}};
    const Workspace firstWorkspace = workspace(first);

    // Neither compared nor trusted: the team head only.
    teams->announceHeads(TeamView{teamLog}, first, firstWorkspace);
    EXPECT_TRUE(sealedWith(early, firstWorkspace).empty());

    // Compared: the drive read before that has nothing sealable recorded, so
    // its newest held key seals.
    gate->checkedTeamCode(t.workspaceId());
    teams->announceHeads(TeamView{teamLog}, first, firstWorkspace);
    EXPECT_EQ(sealedWith(early, firstWorkspace), std::vector<std::int64_t>{3});
    teams->announceHeads(TeamView{teamLog}, first, firstWorkspace);
    // sealedWith goes over all writes so far, so a second batch would have given {3, 3}.
    EXPECT_EQ(sealedWith(early, firstWorkspace), std::vector<std::int64_t>{3}) << "once per head and day";

    // A drive read once the team was compared records its vouched key as
    // sealable: that one seals, not a newer key the log does not vouch for.
    const UUID later = *UUID::parse("7c2d9e10-4b3a-4c5d-8e6f-0a1b2c3d4e5f");
    const std::map<UUID, DriveView> second{{later, drive(later)}};
    const auto sealable = gate->sealable(t.workspaceId(), later.lowercased());
    ASSERT_TRUE(sealable);
    // Keeps the last check meaningful: were the vouched version 3 as well, it could not be told
    // from simply taking the newest held key.
    EXPECT_LT(*sealable, 3);
    const Workspace secondWorkspace = workspace(second);
    teams->announceHeads(TeamView{teamLog}, second, secondWorkspace);
    EXPECT_EQ(sealedWith(later, secondWorkspace), std::vector<std::int64_t>{*sealable});
}

TEST_F(DriveHeadAnnouncements, TheHarvestReadsADrivesHeadsFromItsOwnActivity) {
    serve(t);
    auto gate = teams->anchorGate(false);
    gate->verifiedTeam(teamLog, Anchoring::read);
    const UUID access = *UUID::parse("2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b");
    const std::map<UUID, DriveView> drives{{access, drive(access)}};
    const Workspace all = workspace(drives);
    // Another computer of the member told the drive's head in the drive's own
    // activity, sealed with the drive's key.
    const SyncDevice other{"1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9", "There", std::nullopt};
    const std::string day = ActivityKeys::day(Date(std::chrono::seconds(now)));
    const auto sealing = all.sealingForAccess(access);
    ASSERT_TRUE(sealing);
    // An empty list of activity still makes a batch, because the batch carries the signer's heads.
    // The returned keys hide the fixture's member of the same name for the rest of this test.
    const auto keys = sealing->writeActivity({}, day, other, Date(std::chrono::seconds(now)));
    ASSERT_EQ(keys.size(), 1u);
    // A batch in the team's activity would make the harvest below succeed without touching the
    // drive's.
    ASSERT_NE(keys.front().find("/d/" + access.lowercased() + "/activity/"), std::string::npos) << keys.front();
    // The team's activity lists nothing; the drive's lists the batch on that
    // day, and nothing on a day before the drive's key came in.
    const std::string before = ActivityKeys::day(Date(std::chrono::seconds(TeamLogBuilder::start - 86400)));
    // The handler refers to locals of this test, so it is good only while the test body runs.
    fake.service.on("GET", "/v1/workspaces/" + t.workspaceId() + "/activity", [&](const FakeRequest& request) {
        const auto drive = request.query.find("drive");
        const auto asked = request.query.find("day");
        // Without a drive the team's own activity is meant, and it is empty for the list of days
        // as for a single day. The head can then only come from the drive.
        if (drive == request.query.end())
            return FakeResponse{200, asked == request.query.end() ? R"({"days":[]})" : R"({"batches":[]})"};
        if (drive->second != access.lowercased()) return FakeResponse{404, R"({"error":"not_found"})"};
        if (asked == request.query.end())
            return FakeResponse{200, nlohmann::json{{"days", std::vector<std::string>{before, day}}}.dump()};
        nlohmann::json listed = nlohmann::json::array();
        if (asked->second == day) listed.push_back({{"key", keys.front()}, {"userId", me}});
        return FakeResponse{200, nlohmann::json{{"batches", listed}}.dump()};
    });

    teams->harvestHeads(team, teamLog, drives, all);
    EXPECT_TRUE(teams->harvested(keys.front()));
    std::vector<std::string> daysAsked;
    for (const auto& request : fake.service.requests("GET", "/v1/workspaces/" + t.workspaceId() + "/activity"))
        if (request.query.count("drive") && request.query.count("day"))
            daysAsked.push_back(request.query.find("day")->second);
    // The drive listed two days, but `before` precedes the team's genesis and so was not opened.
    EXPECT_EQ(daysAsked, std::vector<std::string>{day});
    const auto heard = gate->heard(t.workspaceId());
    // Matched by the other computer's id, so an announcement this computer heard from itself
    // cannot stand in for it.
    const auto found = std::find_if(heard.begin(), heard.end(), [&](const HeardHead& head) {
        return head.device == other.id && head.access == access.lowercased();
    });
    ASSERT_NE(found, heard.end());
    EXPECT_EQ(found->seq, drives.at(access).newest()->head.seq);
    EXPECT_EQ(found->hash, drives.at(access).newest()->head.hash);
}

}  // namespace
}  // namespace tarnu::test
