// The engine backend over the team service and a fake service: the state it
// assembles from the service's records, the refusals that still give a
// state, the fork mapping, and the abandon requests it refuses before
// anything reaches the service.

#include <gtest/gtest.h>

#include <fstream>

#include "Tarnu/Trust/EngineTrustBackend.h"
#include "TarnuCore/TeamService/TeamContextFixture.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;
using Fork = TeamTrustState::Fork;

// Fixture for the tests that need a real team service: the constructor makes a signed team and has
// the fake service hand out its key, wrapped as version 1. Tests then go through engine() and
// compare with teams() and log().
class EngineTrust : public TeamContextTest {
  public:
    EngineTrust() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
    }
    // Builds a new backend for each call. A check made through one engine() is seen by the next,
    // so the result has to live in the team service and not in the backend.
    EngineTrustBackend engine() { return EngineTrustBackend(teams()); }
    // A well-formed abandon request in text form. Its genesis has the required 32 bytes but is
    // made up, so only the team and the sender decide how far the request gets before the service
    // looks at the history.
    std::string token(const std::string& teamId, const std::string& by) {
        return AbandonTokens::encode(Abandon{teamId, Bytes(32, 9), "wrong people", 1'700'000'000, by, {}});
    }
    // Writes small text files and queues each as an upload for the workspace. The names start
    // again at file0.txt on every call, so a second call in one test would write over the first
    // one's sources.
    void hold(const TeamWorkspace& ws, int files) {
        for (int i = 0; i < files; ++i) {
            const auto path = sources.path() / ("file" + std::to_string(i) + ".txt");
            std::ofstream(path) << "text " << i;
            teams()->queueUpload(path, "", DriveInfo::main("Tarnu"), ws);
        }
    }
    TemporaryFolder sources;
};

TEST_F(EngineTrust, ASignedTeamGivesBothCodesAndChecksGoToTheService) {
    // The uploads are queued before any code is checked, so they are still held when the state is
    // read and show up as queued.
    hold(team, 2);
    const auto status = teams()->trustStatus(team);
    auto state = engine().state(team);
    EXPECT_TRUE(state.signed_);
    EXPECT_EQ(state.teamCode, status.teamCode);
    // The history code depends on the team id, the number of the last entry and that entry's hash.
    // This log holds just the genesis, so the number is 1.
    EXPECT_EQ(state.historyCode, tarnu::TrustCodes::history(team.id, 1, log().head()->hash));
    EXPECT_EQ(state.seq, 1);
    EXPECT_FALSE(state.checked);
    EXPECT_EQ(state.waiting, TeamError::waitingForCheck(team.name));
    EXPECT_EQ(state.queued, 2);
    EXPECT_FALSE(state.migration);  // not an upgraded team
    EXPECT_EQ(state.fork, Fork{});
    // A team that is signed but not yet checked gets a status title, unlike the unsigned team
    // further down, which gets none.
    EXPECT_EQ(TeamTrust::status(state, team.name, RecordsState::ok)->title, "Waiting for a check");

    // Checking the team code marks the team checked and ends its wait; entry 1 is the current
    // head, so the history check is accepted too.
    engine().checkTeamCode(team);
    engine().checkHistoryCode(team, 1);
    state = engine().state(team);
    EXPECT_TRUE(state.checked);
    EXPECT_FALSE(state.waiting);
    EXPECT_EQ(engine().recordsState(), RecordsState::ok);
    // A history code that moved on is refused by the service, unchanged.
    EXPECT_EQ(teamErrorOf([&] { engine().checkHistoryCode(team, 5); }), Case::serviceTrouble);
}

TEST_F(EngineTrust, HistoryIsTheVerifiedLogNewestFirst) {
    const auto colleague = logPerson("colleague", 0x62);
    // This becomes entry 2, after the genesis that the fixture made.
    append(next(TeamOp::Add{colleague.person(), TeamRole::member, std::nullopt}));
    const auto history = engine().history(team);
    ASSERT_EQ(history.size(), 2u);
    // Index 0 is the newest entry, so the numbers run downwards: 2, then 1.
    EXPECT_EQ(history[0].seq, 2);
    EXPECT_EQ(history[0].op, "add");
    EXPECT_EQ(history[0].by, me);
    EXPECT_EQ(history[0].summary, "added " + colleague.person().email + " as a member");
    EXPECT_EQ(history[1].seq, 1);
    EXPECT_EQ(history[1].op, "genesis");
}

// A team with no signed log still gives a state. Only the number of held uploads is filled in;
// codes, migration and fork stay empty, and no status is shown even with three uploads waiting.
TEST_F(EngineTrust, AnUnsignedTeamHasHeldUploadsAndNothingElse) {
    TeamWorkspace legacy;
    legacy.id = "legacy-team";
    legacy.name = "Old team";
    serve(legacy.id, {});
    const std::string path = "/v1/workspaces/" + legacy.id;
    // The wrap names this team's id and version 1, matching the keys reply below, and is made for
    // this identity's own public key.
    const auto wrapped = base64Encode(WorkspaceKey::wrap(teamKey, legacy.id, 1, identity.publicKey()));
    fake.service.on(
        "GET", path + "/keys",
        FakeResponse{200,
                     nlohmann::json{{"keyVersion", 1}, {"keys", {{{"keyVersion", 1}, {"wrapped", wrapped}}}}}.dump()});
    // No heads and no activity are reported, which leaves nothing to build a fork from.
    fake.service.on("GET", path + "/heads", FakeResponse{200, R"({"heads":[]})"});
    fake.service.on("GET", path + "/activity", FakeResponse{200, R"({"days":[]})"});
    hold(legacy, 3);
    const auto state = engine().state(legacy);
    EXPECT_FALSE(state.signed_);
    EXPECT_EQ(state.queued, 3);
    EXPECT_FALSE(state.migration);
    EXPECT_EQ(state.fork, Fork{});
    EXPECT_FALSE(state.teamCode);
    EXPECT_EQ(TeamTrust::status(state, legacy.name, RecordsState::ok), std::nullopt);
}

// Tests afterRefusal by itself, with no service. It has three outcomes: true with the state filled
// in from the error, false for a team that is not signed, and the error thrown on when no state
// can describe it.
TEST(EngineTrustRefusals, WaitsAndUpgradeCasesGiveAStateOthersFail) {
    const std::vector<TeamError> waits = {
        TeamError::waitingForNewKey("T"),       TeamError::waitingForNewestKey("T"), TeamError::serviceTrouble("T"),
        TeamError::waitingForConfirmation("T"), TeamError::waitingForCheck("T"),     TeamError::historiesDiffer("T"),
        TeamError::waitingForUpgradeCheck("T"), TeamError::unverifiedLegacy("T"),    TeamError::upgradeInProgress("T")};
    for (const auto& error : waits) {
        TeamTrustState state;
        EXPECT_TRUE(EngineTrustBackend::afterRefusal(error, state)) << error.what();
        TeamTrustState expected;
        // The error itself becomes the wait. Comparing whole states shows that a plain wait
        // changes no other field.
        expected.waiting = error;
        EXPECT_EQ(state, expected) << error.what();
    }

    TeamTrustState unsigned_;
    // An unsigned team is no failure: the call returns false, sets no wait that is tested here and
    // leaves signed_ false.
    EXPECT_FALSE(EngineTrustBackend::afterRefusal(TeamError::notSigned("T"), unsigned_));
    EXPECT_FALSE(unsigned_.signed_);

    TeamTrustState::Migration migration;
    // Both upgrade refusals imply a team whose upgrade is migrated, confirmed and checked. Each
    // then adds just its own mark to this common start, redone or missingKey.
    migration.migrated = migration.confirmed = migration.checked = true;
    TeamTrustState redone;
    EXPECT_TRUE(EngineTrustBackend::afterRefusal(TeamError::upgradeRedone("T"), redone));
    auto expected = migration;
    expected.redone = true;
    EXPECT_EQ(redone.migration, expected);
    // The refusal carries the team's name and no owner, so the email stays empty.
    EXPECT_EQ(redone.migration->ownerEmail, "");

    TeamTrustState missing;
    EXPECT_TRUE(EngineTrustBackend::afterRefusal(TeamError::upgradeMissingKey("T", 3, "aGFzaA=="), missing));
    expected = migration;
    // Version and hash come from the error, and the hash is carried over as text without being
    // decoded.
    expected.missingKey = TeamTrustState::MissingKey{3, "aGFzaA=="};
    EXPECT_EQ(missing.migration, expected);

    // These must reach the caller unchanged: the same error is expected back, not a state and not
    // another error in its place.
    for (const auto& error : {TeamError::keyChanged("a@x"), TeamError::noKey("T"), TeamError::rejoinNeeded("T")}) {
        TeamTrustState state;
        try {
            EngineTrustBackend::afterRefusal(error, state);
            ADD_FAILURE() << error.what() << " gave a state";
        } catch (const TeamError& thrown) {
            EXPECT_EQ(thrown, error);
        }
    }
}

// Sets the id and email only, which is what the fork mapping needs to turn user ids into
// addresses.
TeamMember member(const std::string& id, const std::string& email) {
    TeamMember m;
    m.id = id;
    m.email = email;
    return m;
}

// Feeds one fully filled fork status through forkState and compares each part. User ids become
// emails where the member list knows them, and the kept head gains its history code.
TEST(EngineTrustFork, PeopleByEmailHeadsWithCodesOwnRedoAsYou) {
    // The two heads differ in both number and hash, so mixing them up would show.
    const LogHead kept{7, Bytes(32, 1)}, losing{6, Bytes(32, 2)};
    TeamForkStatus status;
    status.finding = ForkFinding{
        ForkFinding::Kind::fork, ForkFinding::Source::attestation, 5, true, AnchorHead(kept), std::nullopt, "b"};
    status.options = {{kept, losing, true, std::string("owner-gone"), {"a", "b"}, 2, true}};
    // "zed" is not in the member list passed below. Such an id is shown as it stands, so a person
    // who cannot be looked up is neither dropped nor an error.
    status.requests = {{ResolveDraft::make("team-1", LogHead{7, Bytes(32, 3)}, 100, "a", losing, "keep ours"),
                        {"b", "zed"},
                        2,
                        false,
                        true,
                        true}};
    status.offer = SwitchOffer{9, kept, 5, "why", "a", std::string("b"), "Switch?"};
    status.pendingSwitch = SwitchOffer{9, kept, 5, "why", "zed", std::nullopt, "Switch?"};
    // The last field marks an entry as one's own. forkState is given no user id to compare with,
    // so "You" has to come from this flag: entry 3 reads "You added c@x" and entry 4 starts with
    // b@x.
    status.redo = {{3, "a", "add", "added c@x", true}, {4, "b", "role", "made c@x an admin", false}};
    status.rejoin = true;
    status.banner = TrustBanner{TrustBanner::Kind::switchOffered, "text", "s", true};
    status.stillOnOther = {"b"};

    const auto fork = EngineTrustBackend::forkState(status, "team-1", {member("a", "a@x"), member("b", "b@x")});
    // The expected code is worked out here from the same team id, number 7 and hash, so a mapping
    // that used another team or head would fail.
    const Fork::Head keptHead{kept, tarnu::TrustCodes::history("team-1", 7, kept.hash)};
    // The finding keeps the number 5 at which the histories part. The side without a head stays
    // empty and gets no made-up code.
    EXPECT_EQ(fork.finding, (Fork::Finding{Fork::HistoriesDiffer{5, keptHead, std::nullopt}}));
    ASSERT_EQ(fork.options.size(), 1u);
    // The losing head is passed on as it is, without a code; only the kept one is meant to be
    // compared by its code.
    EXPECT_EQ(fork.options[0],
              (Fork::Option{keptHead, losing, true, std::string("owner-gone"), {"a@x", "b@x"}, 2, true}));
    EXPECT_EQ(fork.requests,
              (std::vector<Fork::Request>{
                  {status.requests[0].draft.id(), "a@x", 7, "keep ours", {"b@x", "zed"}, 2, false, true, true}}));
    // The question comes first, and the 5 is carried over. The offer's leading 9 and its head do
    // not appear in the mapped form.
    EXPECT_EQ(fork.offer, (Fork::Offer{"Switch?", "why", "a@x", std::string("b@x"), 5}));
    EXPECT_EQ(fork.pendingSwitch, (Fork::Offer{"Switch?", "why", "zed", std::nullopt, 5}));
    EXPECT_EQ(fork.redo, (std::vector<Fork::Redo>{{3, "You added c@x", true}, {4, "b@x made c@x an admin", false}}));
    EXPECT_TRUE(fork.rejoin);
    EXPECT_EQ(fork.banner, status.banner);

    // Only the kind changes. The number and head are still set in the status, yet withholding maps
    // to ServiceTrouble and shows neither. The empty member list does no harm here.
    status.finding->kind = ForkFinding::Kind::withholding;
    EXPECT_EQ(EngineTrustBackend::forkState(status, "team-1", {}).finding, (Fork::Finding{Fork::ServiceTrouble{}}));
    EXPECT_EQ(EngineTrustBackend::forkState(TeamForkStatus{}, "team-1", {}), Fork{});
}

template <class F>
std::string logRefusal(F&& call) {
    // Catches LogRefusal alone, the type that comes from the log. Any other exception leaves the
    // helper and fails the test, so the type is checked along with the text.
    try {
        call();
    } catch (const LogRefusal& refusal) {
        return refusal.what();
    }
    ADD_FAILURE() << "not refused";
    return {};
}

template <class F>
std::string backendRefusal(F&& call) {
    // The counterpart for refusals by the backend itself. Which of the two helpers a check uses
    // states how far the request got: TrustBackendError means it was stopped before the service
    // was asked.
    try {
        call();
    } catch (const TrustBackendError& error) {
        return error.what();
    }
    ADD_FAILURE() << "not refused";
    return {};
}

TEST_F(EngineTrust, AbandonRequestsAreRefusedBeforeSigning) {
    const auto colleague = logPerson("colleague", 0x62);
    // The colleague joins as a plain member, so a request in that name comes from someone the team
    // knows but who is neither owner nor admin.
    append(next(TeamOp::Add{colleague.person(), TeamRole::member, std::nullopt}));
    auto backend = engine();
    const std::string blank = "  \r\n ";

    // A blank request is no request to redo (the service is asked without
    // one, and refuses a team that was never upgraded) and is no request to
    // approve.
    const std::string notMigrated = "That change doesn't fit the history (notMigrated).";
    EXPECT_EQ(logRefusal([&] { backend.redoUpgrade(team, blank, {}, {}); }), notMigrated);
    EXPECT_EQ(logRefusal([&] { backend.redoUpgrade(team, std::nullopt, {}, {}); }), notMigrated);
    const std::string bad = "That isn't a request to redo the upgrade from Tarnu. Copy all of it.";
    EXPECT_EQ(backendRefusal([&] { backend.approveAbandon(blank, team); }), bad);
    // Text that is not blank has to parse even for redoUpgrade, where a blank request simply
    // counts as none.
    EXPECT_EQ(backendRefusal([&] { backend.redoUpgrade(team, "garbage", {}, {}); }), bad);
    // Everything fits but the genesis, which is one byte short of 32. The token form holds it as
    // text, so a wrong length can be encoded and has to be caught on reading.
    const auto shortGenesis =
        AbandonTokens::encode(TeamTrust::AbandonToken{team.id, base64Encode(Bytes(31, 9)), "r", 1, me});
    EXPECT_EQ(backendRefusal([&] { backend.approveAbandon(shortGenesis, team); }), bad);

    // The sender is acceptable here, so the refusal can come only from the team id inside the
    // token.
    EXPECT_EQ(backendRefusal([&] { backend.approveAbandon(token("another-team", me), team); }),
              "That request is for another team.");
    EXPECT_EQ(backendRefusal([&] { backend.approveAbandon(token(team.id, colleague.userId), team); }),
              "That request isn't from an owner or admin of Field notes.");
    // An unknown sender gets the same words as a plain member.
    EXPECT_EQ(backendRefusal([&] { backend.approveAbandon(token(team.id, "stranger"), team); }),
              "That request isn't from an owner or admin of Field notes.");
    // The owner's request reaches the service, which signs no request for a
    // history this computer did not anchor.
    EXPECT_EQ(logRefusal([&] { backend.approveAbandon(token(team.id, me), team); }),
              "That change doesn't fit the history (badApproval).");
    // Still just the genesis and the added member: none of the calls above appended an entry.
    EXPECT_EQ(log().entries().size(), 2u);

    // A proposal the service cannot make gives its error, not a request.
    EXPECT_EQ(logRefusal([&] { backend.proposeAbandon(team, "why"); }), notMigrated);
    // Banners never fail.
    backend.bannerShown(TrustBanner{}, team);
}

}  // namespace
}  // namespace tarnu::test
