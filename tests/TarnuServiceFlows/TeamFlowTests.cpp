// The team service of several computers against the real tarnu-service:
// each person signs in on a computer of their own (their own session, key
// store, state folder and brokered store), and everything they share goes
// through the service.
#include <filesystem>
#include <fstream>

#include "LiveService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/RestrictedDrives/DriveAccess.h"
#include "TarnuCore/RestrictedDrives/DriveAccessError.h"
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
        teams = std::make_shared<TarnuTeamService>(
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
    std::shared_ptr<TarnuTeamService> teams;
};

// `joiner` joins the team by a link `admin` makes.
void joinByLink(TeamComputer& admin, TeamComputer& joiner, const std::string& team,
                TeamWorkspace::Role role = TeamWorkspace::Role::member) {
    const SentInvite sent = admin.teams->invite(joiner.email, role, admin.team(team), InviteKind::link);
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
    std::string bosLink;
    for (TeamComputer* joiner : {&bo, &cy}) {
        const SentInvite sent =
            ada.teams->invite(joiner->email, TeamWorkspace::Role::member, ada.team(made.id), InviteKind::link);
        ASSERT_TRUE(sent.link);
        if (joiner == &bo) bosLink = *sent.link;
        const TeamJoin joined = joiner->teams->accept(*sent.link);
        ASSERT_TRUE(std::holds_alternative<TeamJoin::Joined>(joined.outcome)) << joiner->email;
    }
    EXPECT_EQ(ada.teams->members(ada.team(made.id)).size(), 3u);
    // A link someone used lets nobody else in, and says it was used rather
    // than that it is incomplete.
    try {
        cy.teams->accept(bosLink);
        ADD_FAILURE() << "a used link let cy in";
    } catch (const TeamError& error) {
        EXPECT_EQ(error.kind(), TeamError::Case::inviteGone) << error.what();
    }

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

// The person compared the history and team codes with someone, as the
// screens ask before they write into a drive made private.
void compared(TeamComputer& computer, const std::string& team) {
    const TeamWorkspace workspace = computer.team(team);
    computer.teams->checkedHistoryCode(workspace, std::nullopt, computer.teams->teamLog(workspace)->log.head()->seq);
    computer.teams->checkedTeamCode(workspace);
}

void write(TeamComputer& computer, const std::string& team, const DriveInfo& drive, const std::string& file,
           const std::string& text) {
    TemporaryFolder staging;
    std::ofstream(staging.path() / file) << text;
    compared(computer, team);
    const Workspace w = computer.teams->open(computer.team(team));
    w.client(w.current(drive), computer.device).upload(staging.path() / file, "", staging.path() / "state", 1024);
}

// The file's text as the person reads it; throws when they cannot.
std::string read(TeamComputer& computer, const std::string& team, const DriveInfo& drive, const std::string& file) {
    const Workspace w = computer.teams->open(computer.team(team));
    const DriveClient client = w.client(w.current(drive), computer.device);
    auto snapshot = client.snapshot();
    auto item = DriveSnapshot::child(file, std::nullopt, snapshot.live);
    if (!item) throw std::runtime_error("no file " + file);
    std::string text;
    client.read(*item, 0, std::nullopt, 1, 1, [&](ByteView chunk) { text.append(chunk.begin(), chunk.end()); });
    return text;
}

std::vector<ReencryptionProgress::Phase> phasesOf(const std::vector<ReencryptionProgress>& reports) {
    std::vector<ReencryptionProgress::Phase> phases;
    for (const auto& report : reports) phases.push_back(report.phase);
    return phases;
}

// A drive made private with its files moved under the drive's key, a drive
// private from the start, and forks of the private drive (one that keeps its
// keys, a copy open to the team, a copy for one chosen person): each reaches
// only the people on it, through the real service's logs, keys and links.
TEST(ServiceTeamFlow, ADriveMadePrivateAndItsForksReachOnlyThePeopleOnThem) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    TeamComputer ada("ada", folder.path());
    TeamComputer bo("bo", folder.path());
    TeamComputer cy("cy", folder.path());
    TeamComputer dee("dee", folder.path());
    const std::string team = ada.teams->create("Private Team").id;
    joinByLink(ada, bo, team);
    joinByLink(ada, cy, team, TeamWorkspace::Role::viewer);
    joinByLink(ada, dee, team);
    const std::string boId = memberOf(ada, team, bo.email).id;
    const std::string cyId = memberOf(ada, team, cy.email).id;
    const std::string deeId = memberOf(ada, team, dee.email).id;

    const DriveInfo plans = ada.teams->open(ada.team(team)).create("Plans", std::chrono::system_clock::now());
    write(ada, team, plans, "a.txt", "alpha");
    write(ada, team, plans, "b.txt", "beta");
    EXPECT_EQ(read(dee, team, plans, "a.txt"), "alpha");

    // Made private for bo and cy: cy, a viewer of the team, stays a viewer.
    std::vector<ReencryptionProgress> reports;
    const DriveAccess access =
        ada.teams->restrict(plans, {{boId, DriveRole::editor}, {cyId, DriveRole::editor}}, ada.team(team),
                            [&](const ReencryptionProgress& p) { reports.push_back(p); });
    EXPECT_EQ(access.accessId, plans.id);
    EXPECT_FALSE(access.restricting);
    ASSERT_TRUE(access.people);
    std::map<std::string, DriveRole> people;
    for (const auto& person : *access.people) people[person.id] = person.role;
    EXPECT_EQ(people, (std::map<std::string, DriveRole>{{memberOf(ada, team, ada.email).id, DriveRole::editor},
                                                        {boId, DriveRole::editor},
                                                        {cyId, DriveRole::viewer}}));
    const auto phases = phasesOf(reports);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), ReencryptionProgress::Phase::preparing);
    EXPECT_EQ(phases.back(), ReencryptionProgress::Phase::done);
    EXPECT_TRUE(ada.teams->open(ada.team(team)).current(plans).isFullyRestricted());

    EXPECT_EQ(read(bo, team, plans, "b.txt"), "beta");
    EXPECT_EQ(read(cy, team, plans, "a.txt"), "alpha");
    EXPECT_ANY_THROW(read(dee, team, plans, "a.txt"));
    EXPECT_TRUE(dee.computer.api->driveKeys(team).empty());
    write(bo, team, plans, "c.txt", "from bo");
    EXPECT_EQ(read(ada, team, plans, "c.txt"), "from bo");

    // Private from the start: the service holds its log and keys at once.
    const DriveInfo secret = ada.teams->createRestrictedDrive("Secret", {{deeId, DriveRole::viewer}}, ada.team(team));
    EXPECT_TRUE(secret.isFullyRestricted());
    write(ada, team, secret, "s.txt", "secret");
    EXPECT_EQ(read(dee, team, secret, "s.txt"), "secret");
    EXPECT_ANY_THROW(read(bo, team, secret, "s.txt"));

    // A fork that keeps the source's keys and people, recorded in its log.
    auto source = [&](TeamComputer& computer) { return computer.teams->open(computer.team(team)).current(plans); };
    const DriveInfo shared =
        bo.teams->fork(source(bo), "Plans shared", ForkAccess{ForkAccess::SameAsSource{}}, bo.team(team), nullptr);
    ASSERT_TRUE(shared.access);
    EXPECT_EQ(*shared.access, plans.id);
    EXPECT_EQ(read(cy, team, shared, "a.txt"), "alpha");
    EXPECT_ANY_THROW(read(dee, team, shared, "a.txt"));
    // A copy open to the whole team, and a copy for dee alone.
    const DriveInfo open =
        ada.teams->fork(source(ada), "Plans for all", ForkAccess{ForkAccess::Everyone{}}, ada.team(team), nullptr);
    EXPECT_FALSE(open.access);
    EXPECT_EQ(read(dee, team, open, "c.txt"), "from bo");
    const DriveInfo hers =
        ada.teams->fork(source(ada), "Plans for dee", ForkAccess{ForkAccess::Only{{{deeId, DriveRole::editor}}}},
                        ada.team(team), nullptr);
    ASSERT_TRUE(hers.access);
    EXPECT_NE(*hers.access, plans.id);
    EXPECT_EQ(read(dee, team, hers, "b.txt"), "beta");
    EXPECT_ANY_THROW(read(bo, team, hers, "b.txt"));

    // Someone not on a private drive gets neither its keys nor its content.
    EXPECT_TRUE(serviceErrorOf([&] {
                    dee.computer.api->prefetchLinks({"workspaces/" + team + "/d/" + plans.id.lowercased() + "/x"});
                }).isRefused(403, "forbidden"));
}

}  // namespace
}  // namespace tarnu::test
