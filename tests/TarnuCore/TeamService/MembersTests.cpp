#include <gtest/gtest.h>

#include "MemberChangesFixture.h"
#include "TarnuCore/TeamService/TeamLogLoading.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCore/Teams/LogJSON.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu::test {
namespace {

std::optional<TeamRole> lastRole(const TeamLog& log, const std::string& id) { return log.states().back().role(id); }

using Role = TeamWorkspace::Role;
using Case = TeamError::Case;

// The user owns the team; B is an admin and C a member.
class Members : public MemberChangesTest {
  public:
    Members() {
        start();
        add(keys, b, TeamRole::admin);
        add(keys, c, TeamRole::member);
        compared();
    }
    std::optional<TeamRole> roleOf(const std::string& id) { return log().states().back().role(id); }
};

TEST_F(Members, SignedMembersComeFromTheStateWithTheirRowsAndInJoinOrder) {
    {
        std::lock_guard lock(mutex);
        memberRows = {
            {{"userId", c.userId}, {"role", "admin"}, {"joinedAt", 100}, {"name", "Cleo"}, {"olderTarnu", true}},
            {{"userId", c.userId}, {"role", "viewer"}, {"joinedAt", 999}},  // a second row of C is not used
            {{"userId", me}, {"role", "owner"}, {"joinedAt", 100}, {"trustsService", true}},
            {{"userId", "user-9"}, {"role", "member"}, {"joinedAt", 1}},  // only the service lists them
        };
    }
    const auto listed = teams()->members(team);
    ASSERT_EQ(listed.size(), 3u);
    // Equal join times by id; B has no row and joins at the state's time.
    EXPECT_EQ(listed[0].id, me);
    EXPECT_EQ(listed[0].role, Role::owner);
    EXPECT_TRUE(listed[0].trustsService);
    EXPECT_EQ(listed[1].id, c.userId);
    EXPECT_EQ(listed[1].role, Role::member);  // the signed role, not the row's
    EXPECT_EQ(listed[1].name, "Cleo");
    EXPECT_TRUE(listed[1].olderTarnu);
    EXPECT_EQ(listed[1].keyFingerprint, IdentityKey::fingerprint(c.x25519, ByteView(c.signing.publicKey())));
    EXPECT_EQ(listed[2].id, b.userId);
    EXPECT_EQ(listed[2].email, b.userId + "@example.com");
    EXPECT_EQ(listed[2].joinedAt, Date(std::chrono::seconds(log().states().back().at)));
    EXPECT_FALSE(listed[2].name);
    EXPECT_FALSE(listed[2].olderTarnu);
}

// A link is a bearer secret: a member who joined with one made for another
// address is listed with that address; one who used their own is not.
TEST_F(Members, AMemberWhoJoinedWithALinkMadeForAnotherAddressIsListedWithIt) {
    const LogPersonKeys d = logPerson("user-4", 0x24);
    const LogPersonKeys e = logPerson("user-5", 0x25);
    const auto joinWith = [&](const LogPersonKeys& who, const std::string& invite, const std::string& madeFor,
                              std::uint8_t seed) {
        const auto secret = joinSecret(seed);
        write(keys, TeamOp::Invite{invite, madeFor, TeamRole::member, LogInviteKind::link, secret.publicKey(),
                                   TeamLogBuilder::start + 30 * 86400});
        TeamOp::Join join{invite, who.person(), Bytes(64, 0)};
        TeamLogEntry entry = teams()->nextTeamEntry(TeamOp{join}, log(), who.userId);
        const Bytes message = JCS::encode(entry.json().setting("inviteSig", JSONValue("")));
        join.inviteSig = LogSignature::sign(message, LogPurpose::entry, secret);
        entry.op = TeamOp{std::move(join)};
        append(entry.signedWith(who.signing));
    };
    joinWith(d, "Inv1teMadeForDee000000", "dee@example.com", 0x5a);
    joinWith(e, "Inv1teMadeForUser50000", "USER-5@example.com", 0x5b);
    ASSERT_FALSE(log().failure());

    std::map<std::string, std::optional<std::string>> used;
    for (const TeamMember& member : teams()->members(team)) used[member.id] = member.joinedWithInviteFor;
    ASSERT_EQ(used.size(), 5u);
    EXPECT_EQ(used[d.userId], "dee@example.com");
    EXPECT_EQ(used[e.userId], std::nullopt);
    EXPECT_EQ(used[b.userId], std::nullopt);
}

TEST_F(Members, RowsThatCannotBeFetchedListTheStateAlone) {
    failNext("/v1/workspaces/" + team.id + "/members");
    EXPECT_EQ(teams()->members(team).size(), 3u);
}

TEST_F(Members, RolesDecideWhoMayChangeWhat) {
    // The owner's role is never given or taken this way.
    EXPECT_EQ(teamErrorOf([&] { teams()->setRole(Role::owner, member(b, Role::admin), team); }), Case::ownerRole);
    EXPECT_EQ(teamErrorOf([&] { teams()->setRole(Role::member, member(keys, Role::owner), team); }), Case::ownerRole);
    EXPECT_EQ(teamErrorOf([&] { teams()->removing(member(keys, Role::owner), team); }), Case::ownerRole);
    // Even when the argument says otherwise, the signed owner is refused.
    EXPECT_EQ(teamErrorOf([&] { teams()->setRole(Role::member, member(keys, Role::admin), team); }), Case::ownerRole);
    EXPECT_EQ(teamErrorOf([&] { teams()->leave(team); }), Case::ownerRole);
    TeamWorkspace listedAsAdmin = team;
    listedAsAdmin.role = Role::admin;
    EXPECT_EQ(teamErrorOf([&] { teams()->leave(listedAsAdmin); }), Case::ownerRole);

    // Someone the state does not list.
    try {
        teams()->setRole(Role::viewer, member(logPerson("user-9", 0x29), Role::member), team);
        ADD_FAILURE();
    } catch (const LogRefusal& refusal) {
        EXPECT_EQ(refusal.error(), LogError::Case::notMember);
    }
    const std::size_t before = log().entries().size();
    // The role they already have writes nothing.
    teams()->setRole(Role::member, member(c, Role::member), team);
    EXPECT_EQ(log().entries().size(), before);

    // Admin to member: the role entry, then the rotation its lost right made
    // due (key version 2).
    teams()->setRole(Role::member, member(b, Role::admin), team);
    EXPECT_EQ(roleOf(b.userId), TeamRole::member);
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"role", "keyPending", "key"}));
    EXPECT_EQ(log().states().back().k.last()->first, 2);
}

TEST_F(MemberChangesTest, ALogWithoutAnyStateListsTheServiceRows) {
    start();
    {
        std::lock_guard lock(fake.model.mutex);
        // The genesis no longer verifies: the log holds no state at all.
        fake.model.teamLogs[team.id][0].sig = base64Encode(Bytes(64, 0));
    }
    {
        std::lock_guard lock(mutex);
        memberRows = {{{"userId", b.userId}, {"role", "admin"}, {"joinedAt", 20}},
                      {{"userId", me}, {"role", "owner"}, {"joinedAt", 10}, {"email", "me@example.com"}}};
    }
    const auto listed = teams()->members(team);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, b.userId);  // the service's order
    EXPECT_EQ(listed[0].role, Role::admin);
    EXPECT_EQ(listed[1].email, "me@example.com");
    EXPECT_FALSE(listed[1].keyFingerprint);  // nothing verified vouches for a key
}

// B (an admin) makes C a viewer; C's computer then refuses C's writes.
class AsAnotherAdmin : public MemberChangesTest {
  public:
    AsAnotherAdmin() {
        start(&owner);
        add(owner, keys, TeamRole::admin);
        add(owner, c, TeamRole::member);
        team.role = Role::admin;
        compared();
    }
};

TEST_F(AsAnotherAdmin, AnAdminMakesAMemberAViewerOffTheDrivesTheyEdit) {
    const UUID edits1 = restrictedDrive("b0000000-0000-4000-8000-000000000001",
                                        {{me, DriveRole::editor}, {c.userId, DriveRole::editor}});
    const UUID views = restrictedDrive("a0000000-0000-4000-8000-000000000002",
                                       {{me, DriveRole::editor}, {c.userId, DriveRole::viewer}});
    const UUID edits2 = restrictedDrive("A0000000-0000-4000-8000-000000000003",
                                        {{me, DriveRole::editor}, {c.userId, DriveRole::editor}});
    const std::size_t before = log().entries().size();
    teams()->setRole(Role::viewer, member(c, Role::member), team);

    EXPECT_EQ(lastRole(log(), c.userId), TeamRole::viewer);
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"role"}));  // a member to viewer: no rotation
    // The drives C edits got a viewer entry, in lower-case id order, before the team's.
    {
        std::lock_guard lock(fake.model.mutex);
        EXPECT_EQ(appended, (std::vector<std::string>{"drive " + edits2.lowercased(), "drive " + edits1.lowercased()}));
    }
    EXPECT_EQ(driveLog(views).size(), 1u);
    const DriveLog drive = DriveLog::check(driveLog(edits1), log(), edits1.lowercased());
    ASSERT_FALSE(drive.failure());
    EXPECT_EQ(*drive.states().back().people.find(c.userId), DriveRole::viewer);
    EXPECT_EQ(drive.entries().back().content.teamRef.seq, static_cast<std::int64_t>(before));
}

// B changed a role on the drive and nobody wrote there since; demoting B,
// the user pins the drive on the team's new head, so B's change, written
// before, stands for every computer that replays the logs.
TEST_F(AsAnotherAdmin, ADemotedAdminsNewestDriveChangeIsPinnedOnTheNewTeamHead) {
    add(owner, b, TeamRole::admin);
    compared();
    const UUID access =
        restrictedDrive("d0000000-0000-4000-8000-000000000001",
                        {{me, DriveRole::editor}, {b.userId, DriveRole::editor}, {c.userId, DriveRole::viewer}});
    {
        const TeamLog teamLog = log();
        const auto hash = LogSignature::hash(driveLog(access).front().decoded()->first);
        const DriveLogEntry change{team.id,
                                   access.lowercased(),
                                   2,
                                   Bytes(hash.begin(), hash.end()),
                                   teamLog.states().back().at,
                                   b.userId,
                                   *teamLog.head(),
                                   DriveOp{DriveOp::Role{c.userId, DriveRole::editor}}};
        std::lock_guard lock(fake.model.mutex);
        fake.model.driveLogs[{team.id, access.lowercased()}].push_back(change.signedWith(b.signing));
    }
    const std::size_t before = log().entries().size();
    teams()->setRole(Role::member, member(b, Role::admin), team);

    const auto objects = driveLog(access);
    ASSERT_GE(objects.size(), 3u);
    const auto pin = DriveLogEntry::fromJSON(LogJSON::decode(objects[2]).json);
    EXPECT_EQ(pin.op.name(), "pin");
    EXPECT_EQ(pin.by, me);
    EXPECT_EQ(pin.teamRef.seq, static_cast<std::int64_t>(before) + 1);
    const DriveLog drive = DriveLog::check(objects, log(), access.lowercased());
    ASSERT_FALSE(drive.failure());
    EXPECT_EQ(*drive.states().back().people.find(c.userId), DriveRole::editor);
}

TEST_F(AsAnotherAdmin, RemovalWritesTheDriveEntriesThenTheTeamEntryThenTheNextKey) {
    const UUID access = restrictedDrive("c0000000-0000-4000-8000-000000000001",
                                        {{me, DriveRole::editor}, {c.userId, DriveRole::viewer}});
    const std::size_t before = log().entries().size();
    const auto rotation = teams()->removing(member(c, Role::member), team);

    ASSERT_TRUE(rotation);
    EXPECT_EQ(*rotation, (TarnuTeamService::Rotation{2, {}}));
    EXPECT_FALSE(lastRole(log(), c.userId));
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"remove", "keyPending", "key"}));
    const DriveLog drive = DriveLog::check(driveLog(access), log(), access.lowercased());
    ASSERT_FALSE(drive.failure());
    EXPECT_FALSE(drive.states().back().people.find(c.userId));
    EXPECT_EQ(drive.entries().back().content.teamRef.seq, static_cast<std::int64_t>(before));
    // Copies for everyone still in, C left out.
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(pendingBody);
        std::vector<std::string> recipients;
        for (const auto& copy : (*pendingBody)["keys"]) recipients.push_back(copy["userId"]);
        EXPECT_EQ(recipients, (std::vector<std::string>{"owner", me}));
    }

    // Removing someone no longer listed writes nothing.
    const std::size_t after = log().entries().size();
    teams()->removing(member(c, Role::member), team);
    EXPECT_EQ(log().entries().size(), after);
}

TEST_F(AsAnotherAdmin, LeavingTakesTheCallerOutAndStartsNoRotation) {
    const std::size_t before = log().entries().size();
    teams()->leave(team);
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"remove"}));
    EXPECT_FALSE(lastRole(log(), me));
    EXPECT_TRUE(log().states().back().rotationDue);
}

// The user is a member: managing others is refused by the log's rules here.
TEST_F(AsAnotherAdmin, AMemberMayNotManageOthers) {
    write(owner, TeamOp::Role{me, TeamRole::member});
    team.role = Role::member;
    for (auto call :
         std::vector<std::function<void()>>{[&] { teams()->setRole(Role::viewer, member(c, Role::member), team); },
                                            [&] { teams()->removing(member(c, Role::member), team); }}) {
        try {
            call();
            ADD_FAILURE() << "allowed";
        } catch (const LogRefusal& refusal) {
            EXPECT_EQ(refusal.error(), LogError::Case::notAuthorized);
        }
    }
    EXPECT_EQ(lastRole(log(), c.userId), TeamRole::member);
}

// Another computer's entry lands just before each of the user's first
// `races` tries; the fifth lost race gives up.
TEST_F(AsAnotherAdmin, AChangeRacingAnotherWriterLandsAfterRetriesAndFiveLossesGiveServiceTrouble) {
    int races = 0;
    int raced = 0;
    fake.service.on("POST", "/v1/workspaces/" + team.id + "/log", [&, this](const FakeRequest& request) {
        auto body = nlohmann::json::parse(request.body);
        const LogObject object{body.at("entry").get<std::string>(), body.at("sig").get<std::string>()};
        const TeamLog current = log();
        if (raced < races) {
            ++raced;
            const LogPersonKeys racer = logPerson("racer-" + std::to_string(raced + 10 * races),
                                                  static_cast<std::uint8_t>(0x60 + raced + 10 * races));
            auto entry = teams()->nextTeamEntry(TeamOp{TeamOp::Add{racer.person(), TeamRole::member, std::nullopt}},
                                                current, owner.userId);
            append(entry.signedWith(owner.signing));
            return FakeResponse{409, R"({"error":"log_moved"})"};
        }
        TeamLog extended = current;
        try {
            extended.append(object);
        } catch (const LogError&) {
            return FakeResponse{409, R"({"error":"log_moved"})"};
        }
        append(object);
        return FakeResponse{200, nlohmann::json{{"head", {{"seq", extended.entries().size()}}}}.dump()};
    });

    races = 5;
    const std::size_t before = log().entries().size();
    EXPECT_EQ(teamErrorOf([&] { teams()->setRole(Role::viewer, member(c, Role::member), team); }),
              Case::serviceTrouble);
    EXPECT_EQ(opsAfter(before), std::vector<std::string>(5, "add"));
    EXPECT_EQ(lastRole(log(), c.userId), TeamRole::member);

    races = 4;
    raced = 0;
    const std::size_t second = log().entries().size();
    teams()->setRole(Role::viewer, member(c, Role::member), team);
    EXPECT_EQ(opsAfter(second), (std::vector<std::string>{"add", "add", "add", "add", "role"}));
    EXPECT_EQ(lastRole(log(), c.userId), TeamRole::viewer);
}

}  // namespace
}  // namespace tarnu::test
