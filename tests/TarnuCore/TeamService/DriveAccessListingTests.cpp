/*
 * Checks what listedAccess reports about restricted drives for a user in a given role. Two log
 * builders feed context(), which replays them into a TeamContext, and listedAccess combines that
 * with the drive list into a map keyed by drive id. Without history, the same call falls back to
 * the service's rows, which the tests fill by hand. Contexts are snapshots, so a test that appends
 * log entries must build a new one to see them. The last test goes through a fake service instead
 * and counts how often a missing drive is looked up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TeamContextFixture.h"
#include "TeamServiceTestSupport.h"
#include "support/InMemoryObjectStore.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// accessA and accessB serve both as a drive's id and as its access id, while forkOfB is only a
// drive id: the fork has no log of its own and points at accessB.
const UUID accessA = *UUID::parse("0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
const UUID accessB = *UUID::parse("3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f");
const UUID forkOfB = *UUID::parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

// The drive log is checked against the team log as it stands at the call, so entries added to
// either builder beforehand count.
DriveLog replayed(const TeamLogBuilder& t, const DriveLogBuilder& d, const UUID& access) {
    return DriveLog::check(d.objects(), TeamLog::check(t.objects(), t.workspaceId()), access.lowercased());
}

// The name takes the first four characters of the id, so accessA becomes "Drive 0b4a". Leaving
// restricting out keeps it unset, which the listing reports as false.
DriveInfo listedDrive(const UUID& id, std::optional<UUID> access, std::optional<bool> restricting = std::nullopt) {
    DriveInfo drive(id, "Drive " + id.lowercased().substr(0, 4), std::nullopt, {});
    drive.access = access;
    drive.restricting = restricting;
    return drive;
}

// A team owned by "owner" with the user, user-2 and user-3 as members; user-3
// has left since. Drive A: the owner, user-2 and user-3, not the user. Drive
// B: the user as editor, a fork recorded, a key change open.
class DriveAccessListing : public ::testing::Test {
  protected:
    // The order matters: user-3 has to be in the team when drive A's genesis names them, and is
    // removed only afterwards. That late removal is what makes A due for a new key, while B, with
    // just the owner and the user, is not.
    DriveAccessListing() {
        t.add(owner, me1, TeamRole::member);
        t.add(owner, two, TeamRole::member);
        t.add(owner, three, TeamRole::member);
        a.genesis(owner, {{"owner", DriveRole::editor}, {"user-2", DriveRole::viewer}, {"user-3", DriveRole::viewer}});
        b.genesis(owner, {{"owner", DriveRole::editor}, {me, DriveRole::editor}});
        b.fork(owner, forkOfB.lowercased());
        t.remove(owner, "user-3");
    }

    // Replays the builders on each call, so the result reflects their entries so far. The role
    // passed in is set independently of the log, where the user stays a plain member. With
    // withHistory false there is neither a team view nor a drive view, which leaves the rows as
    // the source.
    TeamContext context(Role role, bool withHistory = true) {
        const TeamLog log = TeamLog::check(t.objects(), t.workspaceId());
        std::map<UUID, DriveView> drives;
        if (withHistory) {
            drives.emplace(accessA, DriveView{accessA, replayed(t, a, accessA), false});
            drives.emplace(accessB, DriveView{accessB, replayed(t, b, accessB), false});
        }
        std::optional<TeamView> view;
        if (withHistory) view = TeamView{log};
        return TeamContext{{t.workspaceId(), "Field notes", role},
                           {me, "me@example.com"},
                           identityWith(0x17),
                           std::move(view),
                           std::move(drives),
                           rows,
                           Workspace::shared(t.workspaceId(), store, {{1, Bytes(32, 1)}}),
                           std::nullopt,
                           role,
                           std::nullopt};
    }

    // The seed 0x17 is the one context() passes to identityWith, so the user's log entry and the
    // context's identity belong together.
    LogPersonKeys me1 = meWith(0x17);
    LogPersonKeys two = logPerson("user-2", 0x22);
    LogPersonKeys three = logPerson("user-3", 0x23);
    // Has to stay declared above a and b: members are initialised in declaration order, and both
    // drive builders take t in their initialisers.
    TeamLogBuilder t{owner};
    DriveLogBuilder a{t, accessA.lowercased()};
    DriveLogBuilder b{t, accessB.lowercased()};
    std::vector<api::DriveRow> rows;
    std::shared_ptr<ObjectStore> store = std::make_shared<InMemoryObjectStore>();
    // B alone is marked as restricting. The fork carries accessB as its access id and no mark, so
    // the two can be told apart although they share one log.
    DriveList list{{listedDrive(accessA, accessA), listedDrive(accessB, accessB, true), listedDrive(forkOfB, accessB)}};
};

TEST_F(DriveAccessListing, PeopleAreShownToManagersAndToThoseOnTheDriveOnly) {
    const std::vector<DrivePerson> peopleOfA{{"owner", "owner@example.com", DriveRole::editor},
                                             {"user-2", "user-2@example.com", DriveRole::viewer}};
    struct Case {
        Role role;
        bool seesPeopleOfA;
    };
    // The log is identical for all four roles, so a difference in the result can come only from
    // the role handed to the context.
    for (const auto& c :
         {Case{Role::member, false}, Case{Role::viewer, false}, Case{Role::admin, true}, Case{Role::owner, true}}) {
        const auto access = TarnuTeamService::listedAccess(context(c.role), list);
        ASSERT_TRUE(access.contains(accessA));
        const DriveAccess& onA = access.at(accessA);
        // Holds for admin and owner too: they may see who is on A, but that does not give them a
        // role on it.
        EXPECT_FALSE(onA.role);
        // user-3 left the team: not shown even though the drive lists them.
        EXPECT_EQ(onA.people, c.seesPeopleOfA ? std::optional(peopleOfA) : std::nullopt);
        EXPECT_EQ(onA.keyVersion, 1);
        EXPECT_FALSE(onA.restricting);
        // Someone on it left the team since its key was made.
        EXPECT_TRUE(onA.rotationNeeded);

        // On drive B everyone sees its people.
        const DriveAccess& onB = access.at(accessB);
        EXPECT_EQ(onB.role, DriveRole::editor);
        ASSERT_TRUE(onB.people);
        EXPECT_EQ(onB.people->size(), 2u);
    }
}

TEST_F(DriveAccessListing, AForkIsListedUnderItsSourcesAccessOnceItIsInTheDriveList) {
    auto access = TarnuTeamService::listedAccess(context(Role::member), list);
    // The context holds two drive views, yet three drives are listed: the fork comes from B's log
    // and the drive list together.
    ASSERT_EQ(access.size(), 3u);
    const DriveAccess& source = access.at(accessB);
    const DriveAccess& fork = access.at(forkOfB);
    EXPECT_EQ(fork.accessId, accessB);
    EXPECT_EQ(fork.role, source.role);
    EXPECT_EQ(fork.people, source.people);
    EXPECT_TRUE(fork.sharesPeople(source));
    // The list marks the source as still restricting, the fork as done.
    EXPECT_TRUE(source.restricting);
    EXPECT_TRUE(source.stillReadableByTeam());
    EXPECT_FALSE(fork.restricting);

    // Recorded in the log but not (yet) in the drive list: not listed.
    DriveList withoutFork{{list.drives[0], list.drives[1]}};
    EXPECT_FALSE(TarnuTeamService::listedAccess(context(Role::member), withoutFork).contains(forkOfB));
}

TEST_F(DriveAccessListing, KeyVersionAndDueKeyChangesComeFromTheLog) {
    // Rebuilds the context on each call, so every check sees the entries appended just before it.
    // It returns a copy, because the map it reads from is a temporary.
    const auto me2 = [&] { return TarnuTeamService::listedAccess(context(Role::member), list).at(accessB); };
    EXPECT_EQ(me2().keyVersion, 1);
    EXPECT_FALSE(me2().rotationNeeded);
    // The announcement of version 2 needs the people who are on the drive and still in the team,
    // so B's newest state is resolved against the team's newest state.
    const TeamState head = TeamLog::check(t.objects(), t.workspaceId()).states().back();
    b.keyPending(owner, 2, replayed(t, b, accessB).states().back().members(head));
    EXPECT_TRUE(me2().rotationNeeded);
    // The key entry closes the announced change: the version goes from 1 to 2 and nothing is due
    // until the next removal.
    b.key(owner, 2);
    EXPECT_EQ(me2().keyVersion, 2);
    EXPECT_FALSE(me2().rotationNeeded);

    // Taking someone off leaves the drive waiting for a key.
    b.remove(owner, "owner");
    EXPECT_TRUE(me2().rotationNeeded);

    // A view in trouble waits too.
    TeamContext troubled = context(Role::member);
    troubled.drives.at(accessB).trouble = true;
    EXPECT_TRUE(TarnuTeamService::listedAccess(troubled, list).at(accessB).rotationNeeded);
}

TEST_F(DriveAccessListing, WithoutSignedHistoryTheServiceRowsAreListedAsTheyAre) {
    // The drive id is in upper case on purpose: it must still be found under the parsed accessA.
    api::DriveRow good{accessA.uppercased(),
                       accessA.lowercased(),
                       4,
                       true,
                       DriveRole::viewer,
                       std::vector<api::DriveRow::Person>{{"user-2", std::nullopt, DriveRole::editor}}};
    api::DriveRow notAUUID{"drive-7", accessA.lowercased(), 1, false, std::nullopt, std::nullopt};
    api::DriveRow badAccess{forkOfB.lowercased(), "access", 1, false, std::nullopt, std::nullopt};
    api::DriveRow later{accessB.lowercased(), accessB.lowercased(), 1, false, std::nullopt, std::nullopt};
    // A valid row except for its people, one more than maxDrivePeople. It gets a fresh drive id so
    // that it cannot be mistaken for B's row.
    api::DriveRow crowded = later;
    crowded.driveId = UUID::random().lowercased();
    crowded.people.emplace(TarnuTeamService::maxDrivePeople + 1,
                           api::DriveRow::Person{"x", std::nullopt, DriveRole::viewer});
    rows = {good, notAUUID, badAccess, later, crowded};
    rows.push_back(later);
    rows.back().keyVersion = 9;  // a later row for the same drive wins

    const auto access = TarnuTeamService::listedAccess(context(Role::member, false), list);
    // Of six rows, three are dropped (bad drive id, bad access id, too many people) and two share
    // drive B, which leaves A and B.
    ASSERT_EQ(access.size(), 2u);
    const DriveAccess& onA = access.at(accessA);
    EXPECT_EQ(onA.keyVersion, 4);
    EXPECT_EQ(onA.role, DriveRole::viewer);
    // A person without an email in the row is listed with an empty one.
    EXPECT_EQ(onA.people, (std::vector<DrivePerson>{{"user-2", "", DriveRole::editor}}));
    EXPECT_FALSE(onA.rotationNeeded);  // the row's own flag is not taken
    EXPECT_EQ(access.at(accessB).keyVersion, 9);
    // The rows carry no such mark; it is taken from the drive list, where B has it.
    EXPECT_TRUE(access.at(accessB).restricting);
}

TEST_F(DriveAccessListing, ActingOnADriveNeedsAnEditorStillInTheTeam) {
    TeamContext withView = context(Role::member);
    // The drive states are copied out once and then judged against different contexts, so later
    // answers change with the team and not with the drive.
    const DriveState onB = *withView.drives.at(accessB).newest();
    const DriveState onA = *withView.drives.at(accessA).newest();
    EXPECT_TRUE(TarnuTeamService::isDriveEditor(onB, withView));
    EXPECT_FALSE(TarnuTeamService::isDriveEditor(onA, withView));
    EXPECT_FALSE(TarnuTeamService::needsNewDriveKey(onB, withView));

    // The user left the team: no longer acting on the drive.
    t.remove(owner, me);
    TeamContext left = context(Role::member);
    EXPECT_FALSE(TarnuTeamService::isDriveEditor(onB, left));
    // B's own log has not changed. Its key is due because someone it lists is no longer in the
    // team.
    EXPECT_TRUE(TarnuTeamService::needsNewDriveKey(onB, left));
    // Without a verified view neither holds.
    TeamContext legacy = context(Role::member, false);
    EXPECT_FALSE(TarnuTeamService::isDriveEditor(onB, legacy));
    EXPECT_FALSE(TarnuTeamService::needsNewDriveKey(onB, legacy));
}

// The lookup of one drive rebuilds the context before it refuses, so a drive
// the service has only just listed is found.
class DriveAccessLookup : public TeamContextTest {};

TEST_F(DriveAccessLookup, AMissingDriveIsLookedUpOnAFreshListingBeforeItIsRefused) {
    makeTeam();
    serveKeys(1, {wrap(1, teamKey)});
    const std::string path = "/v1/workspaces/" + team.id + "/drives";
    std::atomic<int> listings = 0;
    // The listing stays empty however often it is asked for, so the lookup has to end in a
    // refusal.
    fake.service.on("GET", path, [&](const FakeRequest&) {
        ++listings;
        return FakeResponse{200, R"({"drives":[]})"};
    });
    DriveInfo drive = listedDrive(accessA, accessA);
    drive.name = "Design";
    try {
        teams()->driveAccessOf(drive, team);
        ADD_FAILURE() << "no error";
    } catch (const DriveAccessError& error) {
        EXPECT_EQ(error, DriveAccessError::notOnDrive("Design"));
    }
    // One listing for the first context and one for the rebuilt one. A count of 1 would mean
    // refusing on old data, and more than 2 would mean further retries.
    EXPECT_EQ(listings.load(), 2);
}

}  // namespace
}  // namespace tarnu::test
