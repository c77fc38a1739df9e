// Comments, reactions, read marks, notifications and the listings that
// making a drive private reads, between two people's computers through the
// real tarnu-service and its tarnu-store: the sealed comments travel through
// the store, the service keeps the index.
#include <filesystem>
#include <fstream>

#include "LiveService.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/Drive/DriveClient.h"
#include "TarnuCore/Service/ServiceObjectStore.h"
#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/AnchorKeychain.h"
#include "TarnuCrypto/UUID.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;

struct Person {
    Person(const std::string& who, const fs::path& folder)
        : email(LiveService::uniqueEmail(who)), device{UUID::random().lowercased(), who, std::nullopt} {
        fs::create_directories(folder / who);
        session = computer.signInApprovedOnHost(email, who);
        teams = std::make_shared<TarnuTeamService>(
            computer.api, std::make_shared<ServiceObjectStore>(computer.api),
            std::make_shared<const Vault>(SymmetricKey(SecureRandom::bytes(32))), device, folder / who,
            std::make_shared<MemoryAnchorKeychain>(), true, [] { return false; },
            [](const std::string&) { return false; }, [] { return Date(std::chrono::system_clock::now()); });
        teams->identityKey(true);
        collaboration = std::make_unique<TarnuCollaborationService>(teams);
    }
    TeamWorkspace team(const std::string& id) {
        for (const auto& each : teams->workspaces())
            if (each.id == id) return each;
        throw std::runtime_error("not listed");
    }
    std::string id() const { return session.user.id; }

    std::string email;
    SyncDevice device;
    Computer computer;
    TarnuAPI::Session session;
    std::shared_ptr<TarnuTeamService> teams;
    std::unique_ptr<TarnuCollaborationService> collaboration;
};

TEST(ServiceCollaborationFlow, ACommentAndAReactionReachTheOtherMemberWithItsNotificationAndCounts) {
    TemporaryFolder folder;
    ::setenv("TARNU_CONTAINER", (folder.path() / "container").c_str(), 1);
    Person ada("ada", folder.path());
    Person bo("bo", folder.path());
    const std::string teamId = ada.teams->create("Comment Team").id;
    const SentInvite sent =
        ada.teams->invite(bo.email, TeamWorkspace::Role::member, ada.team(teamId), InviteKind::link);
    ASSERT_TRUE(sent.link);
    ASSERT_TRUE(std::holds_alternative<TeamJoin::Joined>(bo.teams->accept(*sent.link).outcome));

    const UUID drive = ada.teams->open(ada.team(teamId)).list().drives.at(0).id;
    const CommentTarget target{drive, UUID::random(), std::nullopt, ada.id()};
    const Comment posted = bo.collaboration->post("have a look", target, std::nullopt, bo.team(teamId));

    // Ada reads it from the store, sealed and signed by Bo, and hears of it
    // as the file's author, after hearing that Bo took her link.
    const auto thread = ada.collaboration->comments(target, ada.team(teamId));
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_EQ(thread[0].text, "have a look");
    EXPECT_EQ(thread[0].author, bo.id());
    const NotificationPage page = ada.collaboration->notifications(std::nullopt);
    ASSERT_EQ(page.notifications.size(), 2u);
    EXPECT_EQ(page.unread, 2);
    EXPECT_EQ(page.notifications[0].kind, TeamNotification::Kind::comment);
    EXPECT_EQ(page.notifications[0].commentId, posted.id);
    EXPECT_EQ(page.notifications[0].actorEmail, bo.email);
    EXPECT_EQ(page.notifications[1].kind, TeamNotification::Kind::inviteAccepted);
    EXPECT_EQ(page.notifications[1].actorEmail, bo.email);
    ada.collaboration->markRead(std::nullopt);
    EXPECT_EQ(ada.collaboration->notifications(std::nullopt).unread, 0);

    auto counts = ada.collaboration->counts(ada.team(teamId));
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].unread, 1);
    ada.collaboration->markRead(target, ada.team(teamId));
    EXPECT_EQ(ada.collaboration->counts(ada.team(teamId)).at(0).unread, 0);
    EXPECT_EQ(bo.collaboration->counts(bo.team(teamId)).at(0).unread, 0) << "one's own comment is never unread";

    // A reaction, and a reply that tells Bo.
    ada.collaboration->react(Reaction::thumbsUp, true, thread[0], ada.team(teamId));
    const auto seen = bo.collaboration->comments(target, bo.team(teamId));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reactions.at(Reaction::thumbsUp), std::vector<std::string>{ada.id()});
    ada.collaboration->post("done", target, seen[0], ada.team(teamId));
    const NotificationPage bos = bo.collaboration->notifications(std::nullopt);
    ASSERT_EQ(bos.notifications.size(), 1u);
    EXPECT_EQ(bos.notifications[0].kind, TeamNotification::Kind::reply);

    // What making the drive private reads: the comments' keys of the drive
    // and the team's, and the activity listing, as the client parses them.
    EXPECT_EQ(ada.computer.api->commentKeys(teamId, drive).size(), 3u);
    EXPECT_EQ(bo.computer.api->commentKeys(teamId).size(), 3u);
    EXPECT_EQ(ada.computer.api->activityDays(teamId, UUID::random()), std::vector<std::string>{});

    // A file Ada's computer uploads to the team drive shows in Bo's feed,
    // read from the batch her upload sealed and signed and the service
    // listed, beside the service's joins.
    const Workspace opened = ada.teams->open(ada.team(teamId));
    const DriveInfo teamDrive = opened.list().drives.at(0);
    const fs::path source = folder.path() / "notes.txt";
    { std::ofstream(source, std::ios::binary) << "the team's notes"; }
    opened.client(teamDrive, ada.device).upload(source, "notes.txt", folder.path() / "uploads", 4096);
    ASSERT_EQ(ada.computer.api->activityDays(teamId).size(), 1u);
    const auto feed = bo.collaboration->activity(
        bo.team(teamId), Date(std::chrono::system_clock::now() - std::chrono::hours(1)), std::nullopt);
    const auto added = std::find_if(feed.begin(), feed.end(), [](const ActivityEntry& entry) {
        return entry.event.kind == ActivityEvent::Kind::add && entry.event.name == "notes.txt";
    });
    ASSERT_NE(added, feed.end()) << feed.size();
    EXPECT_EQ(added->event.by, ada.id());
    EXPECT_NE(std::find_if(feed.begin(), feed.end(),
                           [&](const ActivityEntry& entry) {
                               return entry.event.kind == ActivityEvent::Kind::join && entry.event.by == bo.id();
                           }),
              feed.end());
    const auto events = bo.computer.api->membershipEvents(teamId, std::nullopt);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].userId, bo.id());
    EXPECT_EQ(events[1].kind, "join");
}

}  // namespace
}  // namespace tarnu::test
