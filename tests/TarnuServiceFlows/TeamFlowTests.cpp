// The team service of several computers against the real tarnu-service:
// each person signs in on a computer of their own (their own session, key
// store, state folder and brokered store), and everything they share goes
// through the service.
#include <filesystem>
#include <fstream>

#include "LiveService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCore/Teams/TeamError.h"
#include "TarnuCrypto/UUID.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

struct TeamComputer {
    TeamComputer(const std::string& who, const fs::path& folder)
        : email(LiveService::uniqueEmail(who)),
          device{UUID::random().lowercased(), who, std::nullopt},
          state(folder / who) {
        fs::create_directories(state);
        session = computer.signInApprovedOnHost(email, who);
        teams = std::make_unique<TarnuTeamService>(
            computer.api, std::make_shared<ServiceObjectStore>(computer.api),
            std::make_shared<const Vault>(SymmetricKey(SecureRandom::bytes(32))), device, state,
            std::make_shared<MemoryAnchorKeychain>(), true, [] { return false; },
            [](const std::string&) { return false; }, [] { return Date(std::chrono::system_clock::now()); });
        teams->identityKey(true);
    }

    TeamWorkspace team(const std::string& id) {
        for (const auto& each : teams->workspaces())
            if (each.id == id) return each;
        throw std::runtime_error("not listed");
    }
    DriveClient drive(const TeamWorkspace& workspace) {
        const Workspace opened = teams->open(workspace);
        return DriveClient(opened, device, DriveInfo::manifestKey(DriveInfo::mainId, opened.id));
    }

    std::string email;
    SyncDevice device;
    fs::path state;
    Computer computer;
    TarnuAPI::Session session;
    std::unique_ptr<TarnuTeamService> teams;
};

// `joiner` joins the team by a link `admin` makes.
void joinByLink(TeamComputer& admin, TeamComputer& joiner, const std::string& team) {
    const SentInvite sent =
        admin.teams->invite(joiner.email, TeamWorkspace::Role::member, admin.team(team), InviteKind::link);
    ASSERT_TRUE(sent.link);
    const TeamJoin joined = joiner.teams->accept(*sent.link);
    ASSERT_TRUE(std::holds_alternative<TeamJoin::Joined>(joined.outcome)) << joiner.email;
}

TeamMember memberOf(TeamComputer& computer, const std::string& team, const std::string& email) {
    for (const auto& member : computer.teams->members(computer.team(team)))
        if (member.email == email) return member;
    throw std::runtime_error("no such member");
}

std::string readAll(DriveClient& drive, const std::string& name) {
    auto snapshot = drive.snapshot();
    auto item = DriveSnapshot::child(name, std::nullopt, snapshot.live);
    if (!item) return "";
    std::string text;
    drive.read(*item, 0, std::nullopt, 1, 1, [&](ByteView piece) { text.append(piece.begin(), piece.end()); });
    return text;
}

TEST(ServiceTeamFlow, ATeamIsMadeJoinedByLinkSharedBothWaysAndARemovedMemberReachesNothing) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    TeamComputer ada("ada", folder.path());
    TeamComputer bo("bo", folder.path());
    TeamComputer cy("cy", folder.path());

    const TeamWorkspace made = ada.teams->create("Flow Team");
    EXPECT_EQ(made.role, TeamWorkspace::Role::owner);
    for (TeamComputer* joiner : {&bo, &cy}) {
        const SentInvite sent =
            ada.teams->invite(joiner->email, TeamWorkspace::Role::member, ada.team(made.id), InviteKind::link);
        ASSERT_TRUE(sent.link);
        const TeamJoin joined = joiner->teams->accept(*sent.link);
        ASSERT_TRUE(std::holds_alternative<TeamJoin::Joined>(joined.outcome)) << joiner->email;
    }
    EXPECT_EQ(ada.teams->members(ada.team(made.id)).size(), 3u);

    // Written on one computer and read on another, both ways.
    const fs::path source = folder.path() / "hello.txt";
    std::ofstream(source) << "from ada";
    ada.drive(ada.team(made.id)).upload(source, "", folder.path() / "upload-ada", 4096);
    DriveClient boDrive = bo.drive(bo.team(made.id));
    EXPECT_EQ(readAll(boDrive, "hello.txt"), "from ada");
    const fs::path reply = folder.path() / "reply.txt";
    std::ofstream(reply) << "from bo";
    boDrive.upload(reply, "", folder.path() / "upload-bo", 4096);
    DriveClient adaDrive = ada.drive(ada.team(made.id));
    EXPECT_EQ(readAll(adaDrive, "reply.txt"), "from bo");

    // Removed, cy gets nothing of the team from then on: no listing, log,
    // keys or links into its files.
    TeamMember removed;
    for (const auto& member : ada.teams->members(ada.team(made.id)))
        if (member.email == cy.email) removed = member;
    ada.teams->remove(removed, ada.team(made.id));
    EXPECT_TRUE(cy.computer.api->teams().empty());
    EXPECT_TRUE(serviceErrorOf([&] { cy.computer.api->teamLog(made.id, 0); }).isRefused(403, "forbidden"));
    EXPECT_TRUE(serviceErrorOf([&] { cy.computer.api->teamKeys(made.id); }).isRefused(403, "forbidden"));
    EXPECT_TRUE(serviceErrorOf([&] {
                    cy.computer.api->prefetchLinks({"workspaces/" + made.id + "/drives.enc"});
                }).isRefused(403, "forbidden"));
    // The others go on: the key rotated after the removal still opens the drive.
    DriveClient afterwards = bo.drive(bo.team(made.id));
    EXPECT_EQ(readAll(afterwards, "hello.txt"), "from ada");
}

// The app's link in the message the service left in its outbox for `email`.
std::optional<std::string> mailedLink(const std::string& email) {
    const fs::path outbox = fs::path(LiveService::get().data) / "outbox";
    if (!fs::is_directory(outbox)) return std::nullopt;
    for (const auto& file : fs::directory_iterator(outbox)) {
        std::ifstream in(file.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("To: " + email + "\r\n") == std::string::npos) continue;
        const auto at = text.find("tarnu://join/");
        if (at == std::string::npos) continue;
        return text.substr(at, text.find_first_of("\r\n", at) - at);
    }
    return std::nullopt;
}

TEST(ServiceTeamFlow, AnEmailedInviteJoinsThroughTheSixDigitCodeRelayedByTheService) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    TeamComputer ada("ada", folder.path());
    TeamComputer dee("dee", folder.path());
    const TeamWorkspace made = ada.teams->create("Mail Team");
    const SentInvite sent =
        ada.teams->invite(dee.email, TeamWorkspace::Role::member, ada.team(made.id), InviteKind::email);
    EXPECT_FALSE(sent.link);
    const auto link = mailedLink(dee.email);
    ASSERT_TRUE(link) << "no message in the outbox";

    const TeamJoin waiting = dee.teams->accept(*link);
    ASSERT_TRUE(std::holds_alternative<TeamJoin::Waiting>(waiting.outcome));
    EXPECT_EQ(std::get<TeamJoin::Waiting>(waiting.outcome).invitedBy, ada.email);
    EXPECT_EQ(dee.teams->emailCode(*link).kind, EmailCodeStep::Kind::waitingForAdmin);

    auto approvals = ada.teams->approvals(ada.team(made.id));
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(ada.teams->codeState(approvals[0], ada.team(made.id)).step.kind, EmailCodeStep::Kind::waitingForJoiner);
    const EmailCodeStep shown = dee.teams->emailCode(*link);
    ASSERT_EQ(shown.kind, EmailCodeStep::Kind::code);
    EXPECT_EQ(shown.code.size(), 6u);
    approvals = ada.teams->approvals(ada.team(made.id));
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(ada.teams->codeStep(approvals[0], ada.team(made.id)).kind, EmailCodeStep::Kind::typeCode);
    // A wrong code adds nobody; the one the joiner reads out does.
    const std::string wrong = shown.code == "000000" ? "111111" : "000000";
    EXPECT_THROW(ada.teams->approveWithCode(approvals[0], wrong, ada.team(made.id)), TeamError);
    const TeamMember added = ada.teams->approveWithCode(approvals[0], shown.code, ada.team(made.id));
    EXPECT_EQ(added.email, dee.email);
    EXPECT_TRUE(ada.teams->approvals(ada.team(made.id)).empty());

    const fs::path source = folder.path() / "welcome.txt";
    std::ofstream(source) << "welcome";
    ada.drive(ada.team(made.id)).upload(source, "", folder.path() / "upload-ada", 4096);
    DriveClient deeDrive = dee.drive(dee.team(made.id));
    EXPECT_EQ(readAll(deeDrive, "welcome.txt"), "welcome");
}

TEST(ServiceTeamFlow, RolesAndOwnershipMoveThroughTheLogAndTheServiceFollows) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    TeamComputer ada("ada", folder.path());
    TeamComputer bo("bo", folder.path());
    const std::string team = ada.teams->create("Handover Team").id;
    joinByLink(ada, bo, team);

    // bo made admin, then offered the team, accepts.
    ada.teams->setRole(TeamWorkspace::Role::admin, memberOf(ada, team, bo.email), ada.team(team));
    EXPECT_EQ(bo.team(team).role, TeamWorkspace::Role::admin);
    ada.teams->offerOwnership(memberOf(ada, team, bo.email), ada.team(team));
    bo.teams->acceptOwnership(bo.team(team));
    // Listing the teams on ada's computer completes the hand-over.
    ada.teams->workspaces();
    EXPECT_EQ(bo.team(team).role, TeamWorkspace::Role::owner);
    EXPECT_EQ(ada.team(team).role, TeamWorkspace::Role::admin);
    EXPECT_TRUE(serviceErrorOf([&] { ada.computer.api->deleteTeam(team); }).isRefused(403, "forbidden"));
    // The former owner leaves; the new owner's team goes on without them.
    ada.teams->leave(ada.team(team));
    EXPECT_TRUE(ada.computer.api->teams().empty());
    EXPECT_EQ(bo.teams->members(bo.team(team)).size(), 1u);
}

}  // namespace
}  // namespace tarnu::test
