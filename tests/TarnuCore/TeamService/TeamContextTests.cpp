/*
 * Runs team creation, context building and drive views on a real team service against the
 * fixture's fake routes. A test shapes what the service serves (wrapped keys, heads, log entries),
 * asks for a context or a view, and checks which keys were accepted, whose signatures count and
 * what `blocked` holds. The service and its gate live as long as the test, so anchors, heard heads
 * and code checks left by one call decide what a later call returns. The order of statements
 * within a test therefore matters.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/TeamContext.h"
#include "TarnuCore/Teams/LogKeys.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

// Empty subclasses: each gives its tests a suite name of their own on the same fixture, and gtest
// builds a fresh fixture for each test.
class TeamCreation : public TeamContextTest {};
class TeamContextBuild : public TeamContextTest {};
class LegacyContext : public TeamContextTest {};

TEST_F(TeamCreation, WritesTheGenesisItsIdTheAnchorTheCreatorsKeyAndTheMemberList) {
    // The create route sets team.id from the genesis it is posted, so `team` names nothing useful
    // before this call.
    auto created = teams()->create("  Field notes ");
    EXPECT_EQ(created.id, team.id);
    EXPECT_EQ(created.role, TeamWorkspace::Role::owner);

    // Kept in a local because `genesis` below refers into it.
    const TeamLog served = log();
    ASSERT_EQ(served.entries().size(), 1u);
    const auto& genesis = served.entries()[0].content;
    EXPECT_EQ(genesis.seq, 1);
    EXPECT_FALSE(genesis.prev);
    // The team's id is computed from the genesis bytes, so the entry cannot carry it.
    EXPECT_FALSE(genesis.team);
    EXPECT_EQ(genesis.by, me);
    EXPECT_EQ(TeamLog::workspaceId(served.entries()[0].bytes), team.id);
    EXPECT_EQ(served.states().back().k.size(), 1u);
    EXPECT_EQ(teams()->loadedGate()->anchoredTeam(team.id), served.head());
    // Creating a team marks it as checked at once. A team this computer has merely read starts
    // unchecked, and its context is blocked with waitingForCheck.
    EXPECT_TRUE(teams()->loadedGate()->team(team.id)->checked);

    // The stored key opens for the creator and is the one the genesis records.
    std::vector<nlohmann::json> stored;
    {
        std::lock_guard lock(mutex);
        stored = keysReply;
    }
    ASSERT_EQ(stored.size(), 1u);
    // create makes a key of its own, so the fixture's teamKey is no help here: the key comes out
    // of the stored wrap and is then held against the hash the last state records.
    auto key = WorkspaceKey::unwrap(*base64Decode(stored[0]["wrapped"].get<std::string>()), team.id, 1, identity);
    EXPECT_TRUE(TarnuTeamService::teamKeyVouched(1, key, served.states().back()));
    // A workspace that holds nothing but this key reads the list, which shows the list was sealed
    // under the same key.
    auto list = Workspace::shared(team.id, store, {{1, Bytes(key.bytes().begin(), key.bytes().end())}}).memberList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->members.size(), 1u);
    EXPECT_EQ(list->signingKey(me), identity.signingPublicKey());
}

TEST_F(TeamCreation, AnotherIdStoresNothingAndAKeyThatCannotBeStoredTakesTheTeamAway) {
    // A name of blanks is refused before the service hears of it.
    EXPECT_EQ(teamErrorOf([&] { teams()->create("   "); }), Case::badName);
    EXPECT_EQ(requests("POST", "/v1/workspaces"), 0u);

    // The service answers with an id that does not follow from the posted genesis. create has to
    // stop there, before it stores a key, an anchor or a member list under that id.
    createdId = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(teamErrorOf([&] { teams()->create("Field notes"); }), Case::serviceTrouble);
    EXPECT_EQ(requests("PUT", "/v1/workspaces/" + *createdId + "/keys"), 0u);
    // No gate may have been loaded by now, so null is tested before the anchor is asked for.
    EXPECT_FALSE(teams()->loadedGate() && teams()->loadedGate()->anchoredTeam(*createdId));
    EXPECT_FALSE(store->getObject("workspaces/" + *createdId + "/members.enc", std::nullopt).kind ==
                 StoredObject::Kind::found);

    // The id is the derived one again, so create gets as far as storing the key. The 503 there
    // makes it delete the new team and pass on the service's error, with no member list left in
    // the store.
    createdId.reset();
    keysPutStatus = 503;
    EXPECT_THROW(teams()->create("Field notes"), TarnuAPI::ServiceError);
    EXPECT_EQ(requests("DELETE", "/v1/workspaces/" + team.id), 1u);
    EXPECT_FALSE(store->getObject("workspaces/" + team.id + "/members.enc", std::nullopt).kind ==
                 StoredObject::Kind::found);
}

TEST_F(TeamContextBuild, UsesOnlyKeysWhoseHashTheHistoryRecords) {
    makeTeam();
    const SymmetricKey other(Bytes(32, 0x45));
    // `opens` tells a context from a refusal: a row that does not open must throw
    // waitingForNewestKey.
    struct Row {
        const char* what;
        std::vector<nlohmann::json> wrapped;
        bool opens;
    };
    // When two wraps name one version, the last in the reply decides, before its hash is looked
    // at: teamKey then other fails, other then teamKey opens. A wrap that does not decode is
    // passed over and does not stop the good one after it.
    const std::vector<Row> rows{
        {"the recorded key", {wrap(1, teamKey)}, true},
        {"another key under the version", {wrap(1, other)}, false},
        {"a version the history does not record", {wrap(2, teamKey)}, false},
        {"a good wrap replaced by a later bad one", {wrap(1, teamKey), wrap(1, other)}, false},
        {"a bad wrap replaced by a later good one", {wrap(1, other), wrap(1, teamKey)}, true},
        {"text that is not base64 beside the key", {{{"keyVersion", 1}, {"wrapped", "%%"}}, wrap(1, teamKey)}, true},
        {"version 0", {{{"keyVersion", 0}, {"wrapped", wrap(1, teamKey)["wrapped"]}}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The service's version stays 1 in each row, so a row is refused when no key matching the
        // hash recorded for version 1 is left.
        serveKeys(1, row.wrapped);
        if (!row.opens) {
            EXPECT_EQ(teamErrorOf([&] { teams()->context(team); }), Case::waitingForNewestKey);
            continue;
        }
        auto context = teams()->context(team);
        EXPECT_EQ(context.workspace.keyVersions(), std::vector<std::int64_t>{1});
        EXPECT_EQ(context.workspace.vault.masterKey(), teamKey);
        EXPECT_EQ(context.role, TeamWorkspace::Role::owner);
        EXPECT_EQ(context.serviceKeyVersion, 1);
        ASSERT_TRUE(context.workspace.signer);
        // The signer carries the head of the log this context was built from.
        EXPECT_EQ(context.workspace.signer->teamHead, log().head());
        // A fresh team of one: its creator's anchor is not checked here,
        // this computer only read it.
        EXPECT_EQ(context.blocked->kind(), Case::waitingForCheck);
    }
}

TEST_F(TeamContextBuild, AUserOutsideTheHistoryOrWithOtherKeysIsRefusedBeforeAnyKeyRequest) {
    // The history lists this user id, but with other keys than the identity loaded here: that asks
    // for a rejoin, while an id missing from the history gives noKey.
    const auto rekeyed = keys.rekeyed(0x18);
    makeTeam(&rekeyed);
    EXPECT_EQ(teamErrorOf([&] { teams()->context(team); }), Case::rejoinNeeded);
    const auto stranger = logPerson("user-3", 0x23);
    // Another creator makes other genesis bytes and so another team id. The first team's anchor
    // plays no part in this load.
    makeTeam(&stranger);
    EXPECT_EQ(teamErrorOf([&] { teams()->context(team); }), Case::noKey);
    // Membership is settled from the log first, so across both attempts no request path contains
    // /keys.
    for (const auto& request : fake.service.requests()) EXPECT_EQ(request.path.find("/keys"), std::string::npos);
}

// With heads withheld a fork stays unseen: once nobody confirmed this view
// for a day and the history has not changed for as long, new content waits
// for a code comparison, and the trust status says so.
TEST_F(TeamContextBuild, NewContentWaitsOnAViewNobodyConfirmedForADay) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    append(next(TeamOp::Add{logPerson("user-2", 0x22).person(), TeamRole::member, std::nullopt}));
    // This build loads the gate and reads the team into it, which the next line relies on.
    teams()->context(team);
    // Takes the waitingForCheck block away, so that the age of the view alone decides below.
    teams()->loadedGate()->checkedTeamCode(team.id);
    EXPECT_FALSE(teams()->context(team).blocked) << "the history changed today";

    // One second past a full day since the entry just added, with no head reported by anybody in
    // between.
    now += 86400 + 1;
    const auto quiet = teams()->context(team);
    ASSERT_TRUE(quiet.blocked);
    EXPECT_EQ(*quiet.blocked, TeamError::notFresh(team.name));
    EXPECT_EQ(teams()->trustStatus(team).line(), std::string(TeamError::notFresh(team.name).what()));

    // A code compared at the head's seq, here 2 (genesis and one add), counts as a confirmation.
    // The block goes without a new entry in the log.
    teams()->checkedHistoryCode(team, std::nullopt, log().head()->seq);
    EXPECT_FALSE(teams()->context(team).blocked);
}

TEST_F(TeamContextBuild, SignersComeFromTheVerifiedPrefixWhenTheLogFailsLater) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    const auto colleague = logPerson("user-2", 0x22);
    append(next(TeamOp::Add{colleague.person(), TeamRole::member, std::nullopt}));
    // Entry 3 is signed by someone the history does not know.
    auto forged = teams()->nextTeamEntry(TeamOp{TeamOp::Remove{"user-2"}}, log(), "user-2");
    // The entry names user-2 as its author but bears user-9's signature. append() puts it straight
    // into the served log, past the check the POST route makes.
    append(forged.signedWith(logPerson("user-9", 0x29).signing));
    // The sealed list names someone else: it must not count.
    Workspace::shared(team.id, store, {{1, Bytes(teamKey.bytes().begin(), teamKey.bytes().end())}})
        .changeMembers([](MemberList& list) {
            list.put(MemberList::Entry::make("mallory", "m@example.com", identityWith(0x33), {}));
        });

    auto context = teams()->context(team);
    // A log that fails at entry 3 still gives a view of entries 1 and 2. The context is built from
    // those and held back through `blocked`; nothing is thrown.
    ASSERT_TRUE(context.view);
    ASSERT_TRUE(context.view->log.failure());
    EXPECT_EQ(context.view->log.failure()->seq, 3);
    EXPECT_EQ(context.blocked->kind(), Case::serviceTrouble);
    EXPECT_EQ(context.blocked->teamName(), team.name);
    ASSERT_TRUE(context.workspace.logSigners);
    // user-2 counts because of entry 2, which verified. mallory stands in the sealed list alone,
    // and that list has no say over signers while there is a log.
    EXPECT_TRUE(context.workspace.logSigners->signingKey("user-2"));
    EXPECT_FALSE(context.workspace.logSigners->signingKey("mallory"));
    // signers() must answer from the log too and not fall back to the sealed list.
    EXPECT_EQ(context.workspace.signers()->signingKey("mallory"), std::nullopt);
}

TEST_F(TeamContextBuild, AViewWithoutStateIsServiceTroubleEverywhereItsHeadIsRead) {
    // A log without entries has no head and no state to read.
    const TeamView empty{TeamLog("t")};
    // Caught by hand because the team name in the error is checked besides its kind.
    try {
        empty.headState("Field notes");
        FAIL();
    } catch (const TeamError& error) {
        EXPECT_EQ(error.kind(), Case::serviceTrouble);
        EXPECT_EQ(error.teamName(), "Field notes");
    }
    // The next entry takes its seq and prev from the head, so without one it cannot be built.
    EXPECT_EQ(teamErrorOf([&] { teams()->nextTeamEntry(TeamOp{TeamOp::Remove{"x"}}, empty.log, me); }),
              Case::serviceTrouble);
    // makeTeam() was not called here, so the name is set by hand.
    team.name = "Field notes";
    EXPECT_EQ(teamErrorOf([&] { teams()->blocking(team, empty, {}, {}, me, {1}); }), Case::serviceTrouble);
}

// ---- Teams without signed history ------------------------------------------------

TEST_F(LegacyContext, TakesKeysByVersionAloneUpToTheServicesVersion) {
    team = {"legacy-team", "Old team", TeamWorkspace::Role::member};
    serve(team.id, {});
    fake.service.on("GET", "/v1/workspaces/legacy-team/heads", FakeResponse{200, R"({"heads":[]})"});
    // The key of version n is 32 bytes of value n, so the four versions have four different keys.
    auto wrapOf = [&](std::int64_t version) {
        return nlohmann::json{
            {"keyVersion", version},
            {"wrapped", base64Encode(WorkspaceKey::wrap(SymmetricKey(Bytes(32, static_cast<std::uint8_t>(version))),
                                                        team.id, version, identity.publicKey()))}};
    };
    // A service version of 0 is taken as 1, so the first wrap alone is used. With 3, wraps 1 to 3
    // are used and the fourth is dropped, though it is in the reply.
    for (auto [serviceVersion, expected] :
         std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{{0, {1}}, {3, {1, 2, 3}}}) {
        fake.service.on("GET", "/v1/workspaces/legacy-team/keys",
                        FakeResponse{200, nlohmann::json{{"keyVersion", serviceVersion},
                                                         {"keys", {wrapOf(1), wrapOf(2), wrapOf(3), wrapOf(4)}}}
                                              .dump()});
        auto context = teams()->context(team);
        EXPECT_EQ(context.workspace.keyVersions(), expected);
        EXPECT_FALSE(context.view);
        EXPECT_TRUE(context.drives.empty());
        EXPECT_EQ(context.role, TeamWorkspace::Role::member);
        ASSERT_TRUE(context.workspace.signer);
        // Without a signed log there is no head for the signer to carry.
        EXPECT_FALSE(context.workspace.signer->teamHead);
        EXPECT_TRUE(context.workspace.driveVaults.empty());
    }
    // The one wrap offered is version 4, above the service's 3. Nothing usable is left, and here
    // that is noKey and not waitingForNewestKey.
    fake.service.on("GET", "/v1/workspaces/legacy-team/keys",
                    FakeResponse{200, nlohmann::json{{"keyVersion", 3}, {"keys", {wrapOf(4)}}}.dump()});
    EXPECT_EQ(teamErrorOf([&] { teams()->context(team); }), Case::noKey);
}

TEST_F(LegacyContext, StaysHeldBackUnlessThisComputerKnowsItAsUnsignedAndHeardNothing) {
    team = {"legacy-team", "Old team", TeamWorkspace::Role::member};
    serve(team.id, {});
    const std::string path = "/v1/workspaces/legacy-team";
    fake.service.on("GET", path + "/keys",
                    FakeResponse{200, nlohmann::json{{"keyVersion", 1},
                                                     {"keys",
                                                      {{{"keyVersion", 1},
                                                        {"wrapped", base64Encode(WorkspaceKey::wrap(
                                                                        teamKey, team.id, 1, identity.publicKey()))}}}}}
                                          .dump()});
    fake.service.on("GET", path + "/heads", FakeResponse{200, R"({"heads":[]})"});
    fake.service.on("GET", path + "/activity", FakeResponse{200, R"({"days":[]})"});

    // Never noted as unsigned here.
    EXPECT_EQ(teams()->context(team).blocked->kind(), Case::unverifiedLegacy);

    // Noted, nothing heard, a scan of no days: not blocked; the next build
    // within 300 seconds asks for no scan.
    teams()->madeWithoutLog(team.id);
    EXPECT_FALSE(teams()->context(team).blocked);
    EXPECT_EQ(requests("GET", path + "/activity"), 1u);
    // 299 seconds on is still inside the 300, so the number of activity requests stays at 1.
    now += 299;
    EXPECT_FALSE(teams()->context(team).blocked);
    EXPECT_EQ(requests("GET", path + "/activity"), 1u);

    // A head heard from another member: the service hides a signed history.
    teams()->loadedGate()->heard(
        team.id, {HeardHead("user-2", "d", std::nullopt, LogHead{1, Bytes(32, 1)}, now, HeardHead::Source::activity)});
    // The heard head outweighs the note madeWithoutLog() left: the team stays noted as unsigned,
    // yet the empty log is no longer believed.
    EXPECT_EQ(teams()->context(team).blocked->kind(), Case::serviceTrouble);
}

TEST_F(LegacyContext, AWithheldHistoryIsServiceTroubleWithKeysByVersion) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    {
        // The log is emptied before this computer has read it, so there is no anchor to hold
        // against the service. The head user-2 reports is the sole sign of a history.
        std::lock_guard lock(fake.model.mutex);
        fake.model.teamLogs[team.id].clear();
    }
    {
        std::lock_guard lock(mutex);
        headsReply = {headRow(logPerson("user-2", 0x22), LogHead{1, Bytes(32, 7)})};
    }
    // teamLog() throws, while context() turns the same finding into a usable context with keys
    // taken by version and `blocked` set.
    EXPECT_THROW(teams()->teamLog(team), WithheldHistory);
    auto context = teams()->context(team);
    EXPECT_FALSE(context.view);
    ASSERT_TRUE(context.blocked);
    EXPECT_EQ(*context.blocked, TeamError::serviceTrouble(team.name));
    // Both errors carry the same text, so the reader of the message sees no difference between
    // them.
    EXPECT_STREQ(WithheldHistory(team.name).what(), TeamError::serviceTrouble(team.name).what());
}

class DriveViews : public TeamContextTest {};

TEST_F(DriveViews, AnAnchoredDriveWhoseServedLogFallsShortIsInTroubleAndKeepsItsAnchor) {
    TeamLogBuilder t(keys);
    t.add(keys, logPerson("user-2", 0x22), TeamRole::member);
    team = {t.workspaceId(), "Field notes"};
    const TeamLog teamLog = TeamLog::check(t.objects(), t.workspaceId());
    const UUID access = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
    DriveLogBuilder drive(t, access.lowercased());
    drive.genesis(keys, {{me, DriveRole::editor}});
    drive.add(keys, "user-2", DriveRole::viewer);
    // The team log is not served in this test. It goes to the gate directly, so the team is
    // anchored before its drive is looked at.
    teams()->anchorGate(false)->verifiedTeam(teamLog, Anchoring::read);

    // Neither entries nor an anchor: not a drive this computer knows.
    serveDrive(team.id, access.lowercased(), DriveLogBuilder(t, access.lowercased()));
    EXPECT_FALSE(teams()->driveView(access, team, teamLog));

    serveDrive(team.id, access.lowercased(), drive);
    auto clean = teams()->driveView(access, team, teamLog);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->trouble);
    const auto anchored = teams()->loadedGate()->anchoredDrive(team.id, access.lowercased());
    ASSERT_TRUE(anchored);
    // The genesis and one add make the anchor 2, the measure for the shorter logs below.
    EXPECT_EQ(anchored->seq, 2);

    // Cut to its first entry, then served empty: in trouble, anchor kept.
    DriveLogBuilder shorter(t, access.lowercased());
    shorter.genesis(keys, {{me, DriveRole::editor}});
    // One entry and then none, against an anchor of 2. The empty log gave no view at all before
    // the drive was anchored; now it gives one in trouble.
    for (const auto& served : {shorter, DriveLogBuilder(t, access.lowercased())}) {
        serveDrive(team.id, access.lowercased(), served);
        auto view = teams()->driveView(access, team, teamLog);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->trouble);
        // A shorter log must not lower the anchor, or the next load would accept the cut as the
        // whole history.
        EXPECT_EQ(teams()->loadedGate()->anchoredDrive(team.id, access.lowercased()), anchored);
    }
}

}  // namespace
}  // namespace tarnu::test
