/*
 * Tests comments, activity and notifications of the demo collaboration service against its
 * built-in sample. The fixture seeds the first sample team in a team service and then builds the
 * sample from it, on one shared test clock that tests move by hand. Roles come from the workspace
 * passed to a call, so a test acts in another role by passing a copy of the team with that role
 * changed. Refusals are compared by their CommentError case, and comments in the sample thread are
 * picked by position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TarnuCore/Demo/PreviewCollaborationService.h"
#include "TarnuCore/Demo/PreviewSample.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/DriveList.h"
#include "tests/TarnuDemo/DemoTeams.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;
using std::chrono::seconds;

TeamMember sampleMember(const PreviewSample::Person& who, Role role) {
    return TeamMember{.id = std::string(who.id), .email = std::string(who.email), .role = role};
}

// Other exceptions pass through and fail the test. When nothing is thrown, the recorded failure is
// what counts: the notFound returned is a filler that could equal the expected case.
CommentError::Case refusal(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const CommentError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "not refused";
    return CommentError::Case::notFound;
}

class PreviewCollaboration : public ::testing::Test {
  protected:
    // The members are built in this order: the team service needs the clock, and the sample needs
    // the team to be seeded already.
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    PreviewTeamService teams{demoMe, PreviewTeamService::Options{.clock = clock}};
    // The first sample team as the collaboration sample looks for it.
    TeamWorkspace team = teams.seed(
        std::string(PreviewSample::firstTeam), Role::owner, demoMe.email,
        {meAs(Role::owner), sampleMember(PreviewSample::admin, Role::admin),
         sampleMember(PreviewSample::member, Role::member), sampleMember(PreviewSample::viewer, Role::viewer)});
    std::shared_ptr<PreviewCollaborationService> service = PreviewCollaborationService::sample(teams, clock);
    const CommentTarget& budget = PreviewCollaborationService::budget();

    Date ago(int s) const { return clock->date() - seconds(s); }
    // Only the copy's role changes; the stored team still has the demo user as owner.
    TeamWorkspace as(Role role) const {
        TeamWorkspace copy = team;
        copy.role = role;
        return copy;
    }
    Comment postAs(Role role, const std::string& text) { return service->post(text, budget, std::nullopt, as(role)); }
};

TEST_F(PreviewCollaboration, SampleCountsAndThreadOrder) {
    auto counts = service->counts(team);
    ASSERT_EQ(counts.size(), 1u);
    // The last three numbers are comments, unread ones and unread mentions. The thread has four
    // entries, but the deleted one is not counted, which gives 3, 3 and 1.
    EXPECT_EQ(counts[0], (CommentCount{DriveInfo::mainId, budget.itemId, 3, 3, 1}));

    auto thread = service->comments(budget, team);
    ASSERT_EQ(thread.size(), 4u);
    EXPECT_EQ(thread[0].text, "First pass is in. Numbers are rough.");
    EXPECT_TRUE(thread[0].isEdited());
    EXPECT_TRUE(thread[0].isOnEarlierVersion(budget.version));
    EXPECT_EQ(thread[1].text, "@" + demoMe.email + " can you check the March numbers?");
    EXPECT_EQ(thread[1].mentions, std::vector<std::string>{demoMe.id});
    EXPECT_EQ(thread[2].replyTo, thread[1].id);
    EXPECT_EQ(thread[2].reactions.at(Reaction::thumbsUp),
              std::vector<std::string>{std::string(PreviewSample::admin.id)});
    // A deleted comment keeps its place in the thread with its text emptied, so the positions of
    // the others hold.
    EXPECT_TRUE(thread[3].deleted);
    EXPECT_EQ(thread[3].text, "");

    service->markRead(budget, team);
    EXPECT_EQ(service->counts(team)[0], (CommentCount{DriveInfo::mainId, budget.itemId, 3, 0, 0}));
    // Other teams see nothing of it.
    EXPECT_TRUE(service->counts(TeamWorkspace{.id = "other"}).empty());
}

TEST_F(PreviewCollaboration, SampleActivityOrderAndHistory) {
    std::vector<std::string> expected{"Budget.xlsx", "Q3.key"};
    // Fourteen photos, highest number first, which puts them at positions 2 to 15 and "Draft" at
    // 16.
    for (int n = 4114; n >= 4101; --n) expected.push_back("IMG_" + std::to_string(n) + ".jpg");
    expected.insert(expected.end(), {"Draft", "Cut 3.mov"});

    const auto names = [](const std::vector<ActivityEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) result.push_back(entry.event.name);
        return result;
    };
    EXPECT_EQ(names(service->activity(team, ago(86'400), std::nullopt)), expected);

    auto all = service->activity(team, ago(3 * 86'400), std::nullopt);
    expected.push_back(std::string(PreviewSample::viewer.email));
    EXPECT_EQ(names(all), expected);
    for (const auto& entry : all)
        EXPECT_EQ(entry.deviceName, entry.trust == Trust::service ? "" : PreviewCollaborationService::deviceName);
    EXPECT_EQ(all.back().id, team.id + "#4");

    // Position 16 is "Draft", the one entry of its drive, so filtering by that drive leaves just
    // its name.
    const UUID forkDrive = *all[16].event.driveId;
    EXPECT_EQ(names(service->activity(team, ago(3 * 86'400), forkDrive)), std::vector<std::string>{"Draft"});
    auto history = service->history(budget.itemId, DriveInfo::mainId, team, ago(3 * 86'400));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].event.kind, ActivityEvent::Kind::edit);
}

TEST_F(PreviewCollaboration, Notifications) {
    auto page = service->notifications(std::nullopt);
    ASSERT_EQ(page.notifications.size(), 2u);
    EXPECT_EQ(page.notifications[0].kind, TeamNotification::Kind::mention);
    EXPECT_EQ(page.notifications[0].commentId, service->comments(budget, team)[1].id);
    EXPECT_EQ(page.notifications[1].kind, TeamNotification::Kind::inviteAccepted);
    EXPECT_EQ(page.notifications[1].actor, PreviewSample::invitee.id);
    EXPECT_EQ(page.unread, 2);
    // An unknown id is ignored, so just one of the two unread goes.
    service->markRead(std::vector<std::string>{page.notifications[0].id, "no-such-id"});
    EXPECT_EQ(service->notifications(std::nullopt).unread, 1);
    service->markRead(std::nullopt);
    EXPECT_EQ(service->notifications(std::nullopt).unread, 0);

    // A service built without the sample starts with no notifications, so the numbers below come
    // from the loop alone.
    PreviewCollaborationService many("u-me", clock);
    // Ids n100 to n124 are made 10 seconds apart, n100 at 1000 seconds ago and n124 at 760. The
    // newest 20 fill the page, n124 down to n105, while unread counts all 25.
    for (int i = 0; i < 25; ++i)
        many.notify(TeamNotification{.id = "n" + std::to_string(100 + i), .created = ago(1000 - i * 10)});
    page = many.notifications(std::nullopt);
    ASSERT_EQ(page.notifications.size(), 20u);
    EXPECT_EQ(page.notifications.front().id, "n124");
    EXPECT_EQ(page.notifications.back().id, "n105");
    EXPECT_EQ(page.unread, 25);
    // A time lifts the limit and keeps only what is strictly newer.
    EXPECT_EQ(many.notifications(ago(1000)).notifications.size(), 24u);
}

TEST_F(PreviewCollaboration, PostingLimitCountsOnlyAcceptedPosts) {
    // A refused team mention takes no place in the window.
    EXPECT_EQ(refusal([&] { postAs(Role::member, "@team look"); }), CommentError::Case::teamMention);
    // The team mention is found whatever its letter case, and after a bracket too.
    EXPECT_EQ(refusal([&] { postAs(Role::viewer, "(@Team) look"); }), CommentError::Case::teamMention);
    // Posts go in half a second apart: if the limit is 60, the last goes in at 29.5 seconds and
    // the clock then stands at 30.
    for (int i = 0; i < PreviewCollaborationService::perMinute; ++i) {
        postAs(Role::member, "note " + std::to_string(i));
        clock->advance(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(refusal([&] { postAs(Role::member, "one more"); }), CommentError::Case::slowDown);
    // Checks run in order: empty text before the limit, the limit before a
    // forbidden team mention.
    EXPECT_EQ(refusal([&] { postAs(Role::member, " \n "); }), CommentError::Case::empty);
    EXPECT_EQ(refusal([&] { postAs(Role::member, "@team"); }), CommentError::Case::slowDown);
    // A minute after the first post, its place is free again.
    clock->advance(seconds(30));
    EXPECT_NO_THROW(postAs(Role::member, "one more"));
    // With a limit of 60 the clock is now at 60 seconds: the post from 0 has left the window, but
    // the one from 0.5 has not, so only one place was free.
    EXPECT_EQ(refusal([&] { postAs(Role::member, "and another"); }), CommentError::Case::slowDown);
}

TEST_F(PreviewCollaboration, PostingResolvesMentionsAndMarksTheFileRead) {
    // Surrounding spaces are trimmed, and the full stop after @ada is not taken into the name. An
    // admin may mention the team.
    auto posted = service->post("  @team and @ada.  ", budget, service->comments(budget, team)[1], as(Role::admin));
    EXPECT_EQ(posted.text, "@team and @ada.");
    EXPECT_TRUE(posted.mentionsTeam);
    EXPECT_EQ(posted.mentions, std::vector<std::string>{std::string(PreviewSample::admin.id)});
    EXPECT_EQ(posted.author, demoMe.id);
    EXPECT_EQ(posted.version, budget.version);
    EXPECT_EQ(posted.replyTo, service->comments(budget, team)[1].id);
    EXPECT_EQ(posted.id.size(), 32u);
    EXPECT_EQ(posted.trust, Trust::verified);
    // The sample starts with three unread; posting to the file reads them all, and one's own
    // comment is not unread.
    EXPECT_EQ(service->counts(team)[0], (CommentCount{DriveInfo::mainId, budget.itemId, 4, 0, 0}));

    // A team mention from someone else counts as a mention while unread.
    clock->advance(seconds(1));
    // Added directly instead of posted, because post writes as the demo user.
    service->addComments({Comment{.id = "x1",
                                  .driveId = budget.driveId,
                                  .itemId = budget.itemId,
                                  .author = std::string(PreviewSample::member.id),
                                  .created = clock->date(),
                                  .text = "@team hi",
                                  .mentionsTeam = true}},
                         team);
    EXPECT_EQ(service->counts(team)[0], (CommentCount{DriveInfo::mainId, budget.itemId, 5, 1, 1}));

    // Tokens: a local part names a member only while one member alone has it.
    service->seed(
        team, {sampleMember(PreviewSample::admin, Role::admin), TeamMember{.id = "u-bo1", .email = "bo@one.example"},
               TeamMember{.id = "u-bo2", .email = "bo@two.example"}});
    struct Case {
        std::string text;
        std::vector<std::string> mentions;
    };
    // An @ right after a letter starts no mention. @bo fits two members and so names neither,
    // while a full address does, in any letter case. Mentions follow the order of the text, and a
    // repeated one counts once.
    for (const auto& [text, mentions] : std::vector<Case>{
             {"(@ada) please", {"u-ada"}},
             {"x@ada please", {}},
             {"see @ada...", {"u-ada"}},
             {"@bo what now", {}},
             {"@BO@TWO.example and @ada, @ada", {"u-bo2", "u-ada"}},
         })
        EXPECT_EQ(postAs(Role::member, text).mentions, mentions) << text;
}

TEST_F(PreviewCollaboration, EditDeleteAndReactRules) {
    Comment mine = postAs(Role::member, "draft");
    const Comment theirs = service->comments(budget, team)[0];

    clock->advance(seconds(5));
    // Editing trims the text, works out mentions afresh and obeys the same team-mention rule as
    // posting.
    Comment edited = service->edit(mine, " @ada fixed ", as(Role::member));
    EXPECT_EQ(edited.text, "@ada fixed");
    EXPECT_EQ(edited.mentions, std::vector<std::string>{std::string(PreviewSample::admin.id)});
    EXPECT_EQ(edited.edited, clock->date());
    EXPECT_EQ(edited.created, mine.created);
    EXPECT_EQ(refusal([&] { service->edit(mine, "@team", as(Role::member)); }), CommentError::Case::teamMention);
    // Owning the team gives no right to edit another's words, and a member may not delete them
    // either.
    EXPECT_EQ(refusal([&] { service->edit(theirs, "mine now", as(Role::owner)); }), CommentError::Case::notYours);
    EXPECT_EQ(refusal([&] { service->remove(theirs, as(Role::member)); }), CommentError::Case::notYours);

    // Reactions: on twice keeps me once, at the end; off as the only one
    // removes the reaction.
    const Comment reply = service->comments(budget, team)[2];
    Comment reacted = service->react(Reaction::thumbsUp, true, reply, team);
    reacted = service->react(Reaction::thumbsUp, true, reply, team);
    EXPECT_EQ(reacted.reactions.at(Reaction::thumbsUp),
              (std::vector<std::string>{std::string(PreviewSample::admin.id), demoMe.id}));
    reacted = service->react(Reaction::love, true, reply, team);
    reacted = service->react(Reaction::love, false, reply, team);
    EXPECT_FALSE(reacted.reactions.contains(Reaction::love));

    // Owners and admins delete anyone's comment; a deleted one is gone for
    // every later change.
    service->remove(reply, as(Role::admin));
    const Comment gone = service->comments(budget, team)[2];
    EXPECT_TRUE(gone.deleted);
    EXPECT_TRUE(gone.text.empty() && gone.reactions.empty() && gone.mentions.empty());
    // `reply` still holds the comment as it was before deletion, so the refusal comes from the
    // stored state, not from the argument.
    EXPECT_EQ(refusal([&] { service->remove(reply, as(Role::owner)); }), CommentError::Case::notFound);
    EXPECT_EQ(refusal([&] { service->react(Reaction::done, true, reply, team); }), CommentError::Case::notFound);
    service->remove(edited, as(Role::member));
    EXPECT_EQ(refusal([&] { service->edit(edited, "again", as(Role::member)); }), CommentError::Case::notFound);
    Comment unknown = mine;
    unknown.id = "nope";
    EXPECT_EQ(refusal([&] { service->react(Reaction::done, true, unknown, team); }), CommentError::Case::notFound);
}

TEST_F(PreviewCollaboration, SampleWithoutTheSampleTeamIsEmpty) {
    // The test seeds no team in this team service, so the sample finds nothing to fill in; the
    // result still works and knows the demo user.
    PreviewTeamService other(demoMe);
    auto empty = PreviewCollaborationService::sample(other);
    EXPECT_EQ(empty->me(), demoMe.id);
    EXPECT_TRUE(empty->notifications(std::nullopt).notifications.empty());
    EXPECT_EQ(empty->emailDigest(), EmailDigest::all);
    empty->setEmailDigest(EmailDigest::mentions);
    EXPECT_EQ(empty->emailDigest(), EmailDigest::mentions);
}

}  // namespace
}  // namespace tarnu::test
