// The trust screen's operations: the team's snapshot with the two codes
// people compare, recording a comparison only for the head that was shown,
// and trusting the service, which turns off here even when the service
// cannot be told but turns on only once it was.

#include "TarnuCore/TeamService/WaitingDrives.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Case = TeamError::Case;

class TrustCodes : public TeamContextTest {
  public:
    TrustCodes() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        // A body is kept only when the answer is 200, so a refused request leaves trustBodies as
        // it was.
        fake.service.on("PUT", "/v1/workspaces/" + team.id + "/trust-service", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            if (trustStatus != 200) return FakeResponse{trustStatus, R"({"error":"unavailable"})"};
            trustBodies.push_back(nlohmann::json::parse(request.body));
            return FakeResponse{200, R"({"trustsService":true})"};
        });
    }
    // Returns a copy of what is anchored here, so a value kept by a test does not change with
    // later calls. The team must already be anchored, since the result is dereferenced unchecked.
    Anchor::Team anchor() { return *teams()->anchorGate(false)->team(team.id); }

    int trustStatus = 200;                    // guarded by mutex
    std::vector<nlohmann::json> trustBodies;  // guarded by mutex
};

TEST_F(TrustCodes, TheSnapshotCarriesTheCodesOfTheVerifiedHistory) {
    auto status = teams()->trustStatus(team);
    const TeamLog verified = log();
    // The expected codes are worked out from the log itself, not taken from the status. The team
    // code rests on the hash of the first entry and the founder's signing key, the history code on
    // the head's seq and hash.
    const auto genesis = LogSignature::hash(verified.entries().front().bytes);
    EXPECT_EQ(status.teamCode, tarnu::TrustCodes::team(genesis, keys.signing.publicKey()));
    EXPECT_EQ(status.historyCode, tarnu::TrustCodes::history(team.id, 1, verified.head()->hash));
    EXPECT_EQ(status.seq, 1);
    EXPECT_FALSE(status.checked);
    EXPECT_FALSE(status.trustsService);
    EXPECT_EQ(status.waitingUploads, 0);
    ASSERT_TRUE(status.waiting);
    EXPECT_EQ(status.waiting->kind(), Case::waitingForCheck);
    EXPECT_EQ(status.line(), std::string(status.waiting->what()));
    EXPECT_TRUE(status.drives.empty());

    // Recording the comparison ends the wait. A status is a snapshot, so it has to be fetched
    // again to show this.
    teams()->checkedTeamCode(team);
    status = teams()->trustStatus(team);
    EXPECT_TRUE(status.checked);
    EXPECT_FALSE(status.waiting);
    EXPECT_EQ(status.line(), std::nullopt);

    // A viewer is never told its writes wait.
    TeamWorkspace viewer = team;
    // Only this copy's role changes; the team code comes from the history and must not depend on
    // who asks.
    viewer.role = TeamWorkspace::Role::viewer;
    EXPECT_EQ(teams()->trustStatus(viewer).teamCode, status.teamCode);
}

// Waits are kept by access id; the screen re-reads each waiting drive by its
// own id, so every drive under a waiting access is named by that id.
TEST(TrustStatusDrives, EachWaitingDriveIsReportedUnderItsOwnId) {
    const UUID access = *UUID::parse("6F1C1B8A-0000-4000-8000-00000000A1B2");
    const UUID fork = *UUID::parse("0A1C1B8A-0000-4000-8000-00000000F0F0");
    const UUID pinnedDrive = *UUID::parse("2B1C1B8A-0000-4000-8000-000000000001");
    const UUID pinnedAccess = *UUID::parse("2B1C1B8A-0000-4000-8000-0000000000AA");
    const Date at(std::chrono::seconds(1'700'000'000));
    const TeamError reason = TeamError::serviceTrouble("Acme");
    const std::map<UUID, TeamError> waits{{access, reason}};

    // The original's own id equals the access id, while its fork shares the access under another
    // id. Only the fork can therefore reveal a result that wrongly names the access instead of the
    // drive.
    DriveInfo original(access, "Plans", std::nullopt, at);
    original.access = access;
    DriveInfo copy(fork, "Plans copy", access, at);
    copy.access = access;
    DriveInfo gone = original;
    gone.deleted = at;
    // These rows carry no names, so drives found through them are expected with an empty name.
    const std::vector<api::DriveRow> rows{{.driveId = access.lowercased(), .accessId = access.lowercased()},
                                          {.driveId = fork.lowercased(), .accessId = access.lowercased()}};
    using Wait = TeamTrustStatus::DriveWait;
    // Hides the outer alias for the team error's kinds within this test.
    struct Case {
        const char* name;
        std::map<UUID, TeamError> waits;
        std::map<UUID, UUID> pinned;
        std::optional<DriveList> list;
        std::vector<api::DriveRow> rows;
        std::vector<Wait> expected;
    };
    // The drives come from the list if there is one, else from the rows, else the access id stands
    // for the drive itself. Results are compared in order: the fork's id starts with 0A and the
    // original's with 6F, so the fork is expected first although both sources name the original
    // first. In the second case the rows still hold the deleted original, but the list wins and it
    // stays out.
    const std::vector<Case> cases = {
        {"the list names both",
         waits,
         {},
         DriveList({original, copy}),
         {},
         {{fork, "Plans copy", reason}, {access, "Plans", reason}}},
        {"the original is deleted, its fork is not",
         waits,
         {},
         DriveList({gone, copy}),
         rows,
         {{fork, "Plans copy", reason}}},
        {"no list: the service's rows", waits, {}, std::nullopt, rows, {{fork, "", reason}, {access, "", reason}}},
        {"no list, no rows", waits, {}, std::nullopt, {}, {{access, "", reason}}},
        {"pinned here, not yet in the list's record",
         {{pinnedAccess, reason}},
         {{pinnedDrive, pinnedAccess}},
         DriveList({DriveInfo(pinnedDrive, "Design", std::nullopt, at)}),
         {},
         {{pinnedDrive, "Design", reason}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(waitingDrives(c.waits, c.pinned, c.list, c.rows), c.expected);
    }
}

TEST_F(TrustCodes, AComparisonOfAHeadThatMovedOnRecordsNothing) {
    // No drive means the team's own history; 1 is the seq of the head that was compared.
    teams()->checkedHistoryCode(team, std::nullopt, 1);
    const auto checked = anchor().check;
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->seq, 1);

    // The head moves from seq 1 to 2, which makes a comparison of seq 1 stale.
    append(next(TeamOp::Add{logPerson("colleague", 0x62).person(), TeamRole::member, std::nullopt}));
    now += 60;
    EXPECT_EQ(teamErrorOf([&] { teams()->checkedHistoryCode(team, std::nullopt, 1); }), Case::serviceTrouble);
    // The helper above returns only the error's kind, so the call is repeated to read its text.
    try {
        teams()->checkedHistoryCode(team, std::nullopt, 1);
    } catch (const TeamError& error) {
        EXPECT_STREQ(error.what(),
                     "Tarnu's service isn't answering correctly for Field notes. Your files are safe; nothing was "
                     "changed.");
    }
    // Both refused calls must leave the earlier check of seq 1 in place; naming the current seq 2
    // then replaces it.
    EXPECT_EQ(anchor().check, checked);
    EXPECT_EQ(teams()->trustStatus(team).seq, 2);
    teams()->checkedHistoryCode(team, std::nullopt, 2);
    EXPECT_EQ(anchor().check->seq, 2);
}

TEST_F(TrustCodes, TrustTurnsOffWithoutTheServiceButOnlyOnWithIt) {
    teams()->setTrustsService(true, team);
    EXPECT_TRUE(teams()->trustStatus(team).trustsService);
    {
        // The route's handler takes this same mutex, so the lock must be released before the next
        // call that reaches the service.
        std::lock_guard lock(mutex);
        ASSERT_EQ(trustBodies.size(), 1u);
        EXPECT_EQ(trustBodies.front(), (nlohmann::json{{"on", true}}));
        trustStatus = 503;
    }
    // The route now answers 503, yet turning trust off returns normally and clears the anchored
    // flag. Turning it on passes the service's error to the caller and leaves the flag off.
    teams()->setTrustsService(false, team);
    EXPECT_FALSE(anchor().trustService);
    EXPECT_THROW(teams()->setTrustsService(true, team), TarnuAPI::ServiceError);
    EXPECT_FALSE(anchor().trustService);
    EXPECT_FALSE(teams()->trustStatus(team).trustsService);
}

TEST_F(TrustCodes, AHistoryCodeOfADriveWithoutAVerifiedLogHereIsNotOnTheDrive) {
    const auto context = teams()->context(team);
    const DriveInfo main = context.workspace.current(DriveInfo::main("Tarnu"));
    try {
        teams()->driveHistoryCode(main, team);
        ADD_FAILURE() << "a drive that is not restricted has no history code";
    } catch (const DriveAccessError& error) {
        EXPECT_EQ(error.kind(), DriveAccessError::Case::notOnDrive);
        EXPECT_STREQ(error.what(), "You're not on Tarnu. Ask someone on it to add you.");
    }
    // The same unrestricted drive gives a different error here: recording a comparison reports
    // service trouble, while asking for the code reports that the user is not on the drive.
    EXPECT_EQ(teamErrorOf([&] { teams()->checkedHistoryCode(team, main, 1); }), Case::serviceTrouble);
    // Only the id differs from the main drive, so it is the unknown id that leads to the workspace
    // error instead of the access error.
    DriveInfo gone = main;
    gone.id = UUID::random();
    EXPECT_THROW(teams()->driveHistoryCode(gone, team), WorkspaceError);
}

}  // namespace
}  // namespace tarnu::test
