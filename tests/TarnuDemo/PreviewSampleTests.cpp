/*
 * Reads the prepared demo teams back through the calls that list teams, invites, approvals and
 * drives. One test walks through both teams of a sample, one mixes the workspaces of two samples
 * to show that their stores and keys are separate, and one hands the sample to the collaboration
 * service. Each test builds its own services, so no state carries over between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "tests/TarnuDemo/DemoTeams.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using ::testing::ElementsAre;

// Keeps the order of the workspace's own list, so an ElementsAre check on the result pins the
// order of the drives too.
std::vector<std::string> liveDrives(const Workspace& workspace) {
    std::vector<std::string> names;
    for (const auto& drive : workspace.list().drives)
        if (!drive.deleted) names.push_back(drive.name);
    return names;
}

TEST(PreviewSample, FillsEveryTeamScreen) {
    auto service = PreviewTeamService::sample(demoMe);
    const auto teams = service->workspaces();
    ASSERT_EQ(teams.size(), 2u);
    EXPECT_EQ(teams[0].name, PreviewSample::firstTeam);
    EXPECT_EQ(teams[0].role, Role::owner);
    EXPECT_EQ(teams[0].memberCount, 4);
    EXPECT_EQ(teams[1].name, PreviewSample::secondTeam);
    EXPECT_EQ(teams[1].role, Role::member);
    const TeamWorkspace& first = teams[0];

    // Pairs are compared in order, so the sequence of the invites is checked as well as their
    // states. The one waiting invite goes with the single approval expected below.
    std::vector<std::pair<std::string, TeamInvite::State>> invites;
    for (const auto& invite : service->invites(first)) invites.emplace_back(invite.email, invite.state);
    EXPECT_THAT(invites, ElementsAre(std::pair(std::string(PreviewSample::linkInvite), TeamInvite::State::sent),
                                     std::pair(std::string(PreviewSample::viewerInvite), TeamInvite::State::sent),
                                     std::pair(std::string(PreviewSample::invitee.email), TeamInvite::State::waiting)));
    const auto approvals = service->approvals(first);
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(service->codeStep(approvals[0], first).kind, EmailCodeStep::Kind::waitingForJoiner);

    // Board is listed but not open to the demo user; Finance is theirs.
    EXPECT_THAT(liveDrives(service->open(first)), ElementsAre("Tarnu", "Brand", "Footage", "Finance", "Board"));
    // driveAccess is keyed by drive id, so each id is looked up in the list to get a name. Of the
    // five live drives only Finance and Board have an entry, hence the expected size of two.
    std::map<std::string, DriveAccess> access;
    const auto list = service->open(first).list();
    for (const auto& [id, each] : service->driveAccess(first))
        for (const auto& drive : list.drives)
            if (drive.id == id) access.emplace(drive.name, each);
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access.at("Finance").role, DriveRole::editor);
    EXPECT_EQ(access.at("Finance").people->size(), 3u);
    EXPECT_FALSE(access.at("Board").canOpen());
    EXPECT_EQ(access.at("Board").people->size(), 2u);

    // The second team refuses every management step.
    EXPECT_EQ(sentenceOf([&] { service->invite("x@example.com", Role::member, teams[1], InviteKind::link); }),
              "Only the team's owner and admins can do that.");
    EXPECT_THROW(service->createRestrictedDrive("Mine", {}, teams[1]), DriveAccessError);
}

TEST(PreviewSample, TwoCallsGiveIndependentServices) {
    auto one = PreviewTeamService::sample(demoMe);
    auto two = PreviewTeamService::sample(demoMe);
    const auto first = one->workspaces()[0];
    const auto second = two->workspaces()[0];
    EXPECT_NE(first.id, second.id);
    one->open(first).create("Only here", std::chrono::system_clock::now());
    // Five is the number a fresh sample starts with. If both services shared a team or store, the
    // drive created through the first would make it six.
    EXPECT_EQ(liveDrives(two->open(second)).size(), 5u);
    // A key of one does not open the other's drive list.
    Workspace crossed = one->open(first);
    // Store and id are both taken from the second service, so the data is there to be found and
    // what is left of the first workspace is its keys.
    crossed.store = two->open(second).store;
    crossed.id = two->open(second).id;
    EXPECT_ANY_THROW(crossed.list());
}

TEST(PreviewSample, FeedsTheCollaborationSample) {
    auto teams = PreviewTeamService::sample(demoMe);
    auto service = PreviewCollaborationService::sample(*teams);
    const auto team = teams->workspaces()[0];
    ASSERT_EQ(service->counts(team).size(), 1u);
    EXPECT_EQ(service->counts(team)[0].mentions, 1);
    EXPECT_EQ(service->notifications(std::nullopt).notifications[0].actorEmail, PreviewSample::admin.email);
    // Mentions resolve against the sample's own people.
    auto posted = service->post("@bo have a look", PreviewCollaborationService::budget(), std::nullopt, team);
    // The text holds only the short form "@bo", while the stored mention is the member's id.
    EXPECT_EQ(posted.mentions, std::vector<std::string>{std::string(PreviewSample::member.id)});
}

}  // namespace
}  // namespace tarnu::test
