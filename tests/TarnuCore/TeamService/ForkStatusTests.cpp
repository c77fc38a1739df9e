// The split state the trust screens read in one call, and the banner that
// comes back only when its situation changes or a day later.

#include <gtest/gtest.h>

#include "TarnuCore/TeamService/ResolveChannel.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCrypto/Base64.h"
#include "TeamContextFixture.h"
#include "support/InMemoryObjectStore.h"

namespace tarnu::test {
namespace {

using Kind = TrustBanner::Kind;

// An account store that notes every key read.
class ReadKeys final : public InMemoryObjectStore {
  public:
    // The key is noted before the base store answers, so a read that finds nothing still counts.
    // The inner scope releases the lock before the base call, so the lookup itself does not run
    // under this mutex.
    StoredObject getObject(const std::string& key, const std::optional<std::string>& ifNoneMatch) override {
        {
            std::lock_guard lock(mutex);
            keys.push_back(key);
        }
        return InMemoryObjectStore::getObject(key, ifNoneMatch);
    }
    std::mutex mutex;
    std::vector<std::string> keys;  // guarded by mutex
};

// Most tests here build a TeamForkStatus by hand and ask only for its banner; the later ones serve
// a log and let forkStatus work the state out. Hashes are 32 repeated bytes so that the expected
// state strings can be spelled out exactly.
class ForkStatusTest : public TeamContextTest {
  public:
    // The first head is fixed at seq 4 with a hash of 0xa4 bytes and the source is the service, so
    // two findings made here differ only in kind, seq and the other head.
    static ForkFinding finding(ForkFinding::Kind kind, std::optional<std::int64_t> seq, std::optional<LogHead> theirs) {
        return ForkFinding::make(kind, ForkFinding::Source::service, seq, true, LogHead{4, Bytes(32, 0xa4)}, theirs,
                                 std::nullopt);
    }
    // Only confirmedBy varies: the tests pass a name where the status holds an offer, and nullopt
    // where it holds a pending switch.
    static SwitchOffer offer(std::optional<std::string> confirmedBy) {
        return {6, {6, Bytes(32, 0xb6)}, 5, "split", "admin-2", std::move(confirmedBy), "Design's admins kept it"};
    }
    // The banner is judged against the same fork store that bannerShown writes to, so what a test
    // marked as shown earlier decides `show` here.
    std::optional<TrustBanner> bannerOf(const TeamForkStatus& status) {
        return teams()->banner(status, design, teams()->forkStore());
    }

    // A comment index of the channel item: what posting registers, listed
    // back with the user as author at the time the test sets.
    void serveComments() {
        const std::string path = "/v1/workspaces/" + team.id + "/comments";
        fake.service.on("POST", path, [this](const FakeRequest& request) {
            const auto body = nlohmann::json::parse(request.body);
            std::lock_guard lock(mutex);
            // Id, drive and item come from the posted body, while the author and the times are the
            // fake's own. Rows are appended without looking for a duplicate id, so posting twice
            // leaves two rows.
            rows.push_back({{"id", body["id"]},
                            {"drive", body["drive"]},
                            {"item", body["item"]},
                            {"author", me},
                            {"createdAt", commentTime},
                            {"updatedAt", commentTime},
                            {"deleted", false}});
            return FakeResponse{200, nlohmann::json{{"comment", rows.back()}}.dump()};
        });
        // The query is ignored and all rows come back, including one a test pushed by hand.
        fake.service.on("GET", path, [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"comments", rows}}.dump()};
        });
    }

    // Not the fixture's `team`: no log is served for it, which is enough because banner() is given
    // the finished status. Its id and name show up in the record keys and in the banner texts.
    TeamWorkspace design{"team-d", "Design"};
    std::vector<nlohmann::json> rows;  // guarded by mutex
    std::int64_t commentTime = 100;    // guarded by mutex
};

// The order is offer, rejoin, finding. The mixed statuses also carry a situation of lower rank, so
// a wrong order would give another kind and not merely a missing banner.
TEST_F(ForkStatusTest, FirstApplicableSituationChoosesTheBanner) {
    const auto fork = finding(ForkFinding::Kind::fork, 5, LogHead{5, Bytes(32, 0xc5)});
    struct Case {
        const char* name;
        TeamForkStatus status;
        std::optional<Kind> kind;
    };
    TeamForkStatus everything;
    everything.offer = offer("owner");
    everything.rejoin = true;
    everything.finding = fork;
    TeamForkStatus rejoinAndFinding;
    rejoinAndFinding.rejoin = true;
    rejoinAndFinding.finding = fork;
    // The finding underneath is what tells the two readings apart: were the pending switch taken
    // for an offer, the kind would be switchOffered and not historiesDiffer.
    TeamForkStatus pendingOnly;
    pendingOnly.pendingSwitch = offer(std::nullopt);
    pendingOnly.finding = fork;
    TeamForkStatus withholding;
    withholding.finding = finding(ForkFinding::Kind::withholding, 3, std::nullopt);
    const std::vector<Case> cases{{"offer first", everything, Kind::switchOffered},
                                  {"rejoin before findings", rejoinAndFinding, Kind::rejoin},
                                  {"a pending switch is no offer", pendingOnly, Kind::historiesDiffer},
                                  {"withholding", withholding, Kind::serviceTrouble},
                                  {"nothing", TeamForkStatus{}, std::nullopt}};
    for (const auto& c : cases) {
        const auto banner = bannerOf(c.status);
        // An ASSERT, because the loop body goes on to dereference c.kind once a banner exists. The
        // "nothing" case has neither and ends here.
        ASSERT_EQ(banner.has_value(), c.kind.has_value()) << c.name;
        if (banner) {
            EXPECT_EQ(banner->kind, *c.kind) << c.name;
            EXPECT_TRUE(banner->show) << c.name;
        }
    }

    EXPECT_EQ(bannerOf(everything)->text, "Design's admins kept it");
    EXPECT_EQ(bannerOf(everything)->state, "6|" + base64Encode(Bytes(32, 0xb6)));
    EXPECT_EQ(bannerOf(rejoinAndFinding)->text,
              "Your keys for Design changed on this computer. Ask an admin of Design to take you out and add you "
              "again (or to send you a new link).");
    EXPECT_EQ(bannerOf(rejoinAndFinding)->state, "rejoin");
    EXPECT_EQ(bannerOf(pendingOnly)->text, TeamError::historiesDiffer("Design").what());
    // The state joins kind, source, seq and the two head hashes with bars. A change in one of them
    // gives another string, and that is how a moved situation is recognised.
    EXPECT_EQ(bannerOf(pendingOnly)->state,
              "fork|service|5|" + base64Encode(Bytes(32, 0xa4)) + "|" + base64Encode(Bytes(32, 0xc5)));
    EXPECT_EQ(bannerOf(withholding)->text, TeamError::serviceTrouble("Design").what());

    // No seq reads 0; no other head leaves the last field empty.
    TeamForkStatus bare;
    bare.finding = finding(ForkFinding::Kind::withholding, std::nullopt, std::nullopt);
    EXPECT_EQ(bannerOf(bare)->state, "withholding|service|0|" + base64Encode(Bytes(32, 0xa4)) + "|");
}

TEST_F(ForkStatusTest, ShownBannerComesBackADayLaterOrAtOnceWhenTheSituationMoves) {
    TeamForkStatus status;
    status.finding = finding(ForkFinding::Kind::fork, 5, LogHead{5, Bytes(32, 0xc5)});
    const std::int64_t shownAt = now;
    // Recorded at the current `now`, which is why shownAt is taken just before. Without this call
    // there would be no record and the banner would show at any time.
    teams()->bannerShown(*bannerOf(status), design);

    // The day ends exactly at 86400 seconds: after 86399 the banner is still held back, one second
    // later it shows again.
    now = shownAt + 86399;
    EXPECT_FALSE(bannerOf(status)->show);
    now = shownAt + 86400;
    EXPECT_TRUE(bannerOf(status)->show);

    // Ten seconds in, the day limit alone would hide the banner, so only a different state or kind
    // can bring it back below.
    now = shownAt + 10;
    TeamForkStatus moved = status;
    // The state goes from "fork|service|5|..." to "fork|service|6|...", which no longer equals the
    // recorded one.
    moved.finding->seq = 6;
    EXPECT_TRUE(bannerOf(moved)->show);
    // Another kind of banner has its own record.
    TeamForkStatus offered = status;
    // The finding already shown is still in the status, but the offer ranks before it, and nothing
    // of kind switchOffered has been recorded.
    offered.offer = offer("owner");
    EXPECT_TRUE(bannerOf(offered)->show);
}

// Records are keyed by team id and banner kind joined with a bar. Four calls leave three records,
// because the second one for the design team replaces the first.
TEST_F(ForkStatusTest, OneRecordPerTeamAndKindTheNewestKept) {
    TeamForkStatus status;
    status.finding = finding(ForkFinding::Kind::fork, 5, std::nullopt);
    auto banner = *bannerOf(status);
    const TeamWorkspace other{"team-e", "Other"};
    teams()->bannerShown(banner, design);
    now += 5;
    // Written by hand to show that bannerShown stores the state it is handed. With the clock moved
    // by 5 as well, the kept record differs from the replaced one in both time and state.
    banner.state = "newer";
    teams()->bannerShown(banner, design);
    teams()->bannerShown(banner, other);
    TeamForkStatus offered;
    offered.offer = offer("owner");
    teams()->bannerShown(*bannerOf(offered), design);

    const auto banners = teams()->forkStore().record().banners;
    EXPECT_EQ(banners, (std::map<std::string, ForkStore::Shown>{
                           {"team-d|historiesDiffer", {now, "newer"}},
                           {"team-d|switchOffered", {now, "6|" + base64Encode(Bytes(32, 0xb6))}},
                           {"team-e|historiesDiffer", {now, "newer"}}}));
}

TEST_F(ForkStatusTest, WithoutAVerifiedViewOnlyTheRedoListIsGiven) {
    team = {"legacy-team", "Old team"};
    // An empty log and no heads leave nothing to verify, so the only thing forkStatus can report
    // is what this computer saved itself.
    serve(team.id, {});
    fake.service.on("GET", "/v1/workspaces/legacy-team/heads", FakeResponse{200, R"({"heads":[]})"});
    const std::vector<RedoItem> redo{{3, me, "add", "added someone", true}};
    teams()->forkStore().update([&](ForkStore::Record& record) { record.redo[team.id] = redo; });

    TeamForkStatus expected;
    expected.redo = redo;
    // The whole struct is compared, so a finding, banner, offer or request that slipped in would
    // fail here too.
    EXPECT_EQ(teams()->forkStatus(team), expected);
}

TEST_F(ForkStatusTest, HistoryListingOtherKeysForThisPersonAsksToRejoin) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    // Other keys for the same person: the identity entry below puts them in the log under `me`,
    // while this computer goes on holding the old ones.
    const LogPersonKeys rekeyed = keys.rekeyed(0x33);
    append(next(TeamOp::Identity{me, rekeyed.x25519, rekeyed.signing.publicKey()}));

    const auto status = teams()->forkStatus(team);
    EXPECT_TRUE(status.rejoin);
    // The served log continues the known one, so there is no split to report; the rejoin flag
    // alone leads to the banner.
    EXPECT_FALSE(status.finding);
    ASSERT_TRUE(status.banner);
    EXPECT_EQ(status.banner->kind, Kind::rejoin);
}

TEST_F(ForkStatusTest, WithheldHistoryGivesNoRequestsAndAServiceTroubleBanner) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    // Three invites on top of the genesis make a log of four entries, long enough to be cut back
    // to two below.
    for (int i = 0; i < 3; ++i)
        append(next(TeamOp::Invite{"i" + std::to_string(i), "i@example.com", TeamRole::member, LogInviteKind::email,
                                   std::nullopt, 4'000'000'000}));
    // This read is what makes the computer remember seq 4. Without it the shortened log would have
    // nothing to fall short of and no finding would arise.
    ASSERT_TRUE(teams()->teamLog(team));  // anchored at 4
    {
        std::lock_guard lock(fake.model.mutex);
        // Entries 3 and 4 disappear and the first two stay as they were. The served log is then a
        // shorter copy of the known one, which is withholding and not a fork.
        fake.model.teamLogs[team.id].resize(2);
    }

    const auto status = teams()->forkStatus(team);
    ASSERT_TRUE(status.finding);
    EXPECT_EQ(status.finding->kind, ForkFinding::Kind::withholding);
    EXPECT_TRUE(status.options.empty());  // the served history is a prefix of this one
    EXPECT_TRUE(status.requests.empty());
    ASSERT_TRUE(status.banner);
    EXPECT_EQ(status.banner->kind, Kind::serviceTrouble);
    EXPECT_TRUE(status.banner->show);
}

TEST_F(ForkStatusTest, SameDraftPostedTwiceIsOneRequestAndAnUnsafeRowIdIsNeverRead) {
    auto reads = std::make_shared<ReadKeys>();
    // Put in place before this test first calls teams(), so that the reads counted at the end are
    // the ones the service makes.
    store = reads;
    putStoreCopy(recordWith(seed));
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    serveComments();
    auto view = teams()->teamLog(team);
    ASSERT_TRUE(view);
    const LogHead head = *view->log.head();
    const auto draft = ResolveDraft::make(team.id, head, now, me, {1, Bytes(32, 0x0f)}, "ours");
    // The message carries the draft together with the user's own approval of it, which is why the
    // expected request already lists `me` as approving.
    const ResolveMessage message(ResolveMessage::Kind::draft, draft, draft.approve(me, keys.signing));
    teams()->postResolveMessage(message, team, view->log, 1, {}, std::nullopt);
    // The same message again: the index gains a second row, yet a single request with a single
    // approval is expected.
    teams()->postResolveMessage(message, team, view->log, 1, {}, std::nullopt);
    const ResolveOption option{head, draft.losing.log(), true, std::string(me), {}, std::nullopt, true};
    {
        // The scope ends before resolveRequests runs, because the GET handler takes the same mutex
        // and would wait for ever if it were still held.
        std::lock_guard lock(mutex);
        auto unsafe = rows.front();
        // Everything else is copied from a row that is accepted, so the id alone can be the reason
        // this one is passed over. Were it joined into an object key, that key would contain "..".
        unsafe["id"] = "../identity";
        rows.push_back(unsafe);
    }

    const auto requests = teams()->resolveRequests(team, *view, {option});
    // Three rows give one request: the two equal drafts fold together and the row with the path in
    // its id adds nothing.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (ResolveRequest{draft, {me}, std::nullopt, true, false, true}));
    // Taken only after resolveRequests has returned, since getObject locks the same mutex for the
    // reads it notes.
    std::lock_guard lock(reads->mutex);
    EXPECT_EQ(std::count_if(reads->keys.begin(), reads->keys.end(),
                            [](const std::string& key) {
                                return key.find("identity/") != std::string::npos ||
                                       key.find("..") != std::string::npos;
                            }),
              0);
}

}  // namespace
}  // namespace tarnu::test
