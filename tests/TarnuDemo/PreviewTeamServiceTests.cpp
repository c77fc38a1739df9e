/*
 * Exercises the rules of the preview team service: who may manage a team, how many people and
 * e-mails it allows, how invites age, when keys change and how ownership moves. The tests get
 * their service and clock from a shared fixture and move time with advance instead of waiting.
 * Where a state is awkward to reach through ordinary calls, a test takes the stored team with
 * team, edits that copy and puts it back with storeTeam. Refusals are compared as sentences
 * through sentenceOf, where an empty string stands for a call that went through.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoTeams.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCore/Workspace/Workspace.h"

namespace tarnu {
namespace {

using Role = TeamWorkspace::Role;
using test::demoMe;
using test::meAs;
using test::person;
using test::sentenceOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Held in seconds so that it can be added to clock->date() and multiplied, as in 3 * day.
constexpr std::chrono::seconds day{86'400};

class PreviewTeams : public test::DemoTeams {};

TEST_F(PreviewTeams, TeamsAreListedInTheOrderMadeAndOnlyWhileJoined) {
    EXPECT_THAT(service.workspaces(), IsEmpty());
    // No such team is stored, so the name in the refusal can only come from the value the caller
    // passed in.
    TeamWorkspace madeUp{.id = "AAAAAAAAAAAAAAAAAAAAAA", .name = "Nowhere"};
    EXPECT_EQ(sentenceOf([&] { service.members(madeUp); }), "There's no team called Nowhere.");

    // Both teams get the same name on purpose: a team is told apart by its id, and a repeated name
    // is no error.
    auto first = service.seed("Same", Role::member, "o@example.com", {person("o", Role::owner)});
    auto second = service.seed("Same", Role::admin, "o@example.com", {person("o", Role::owner)});
    auto made = service.create("  Made here \n");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(made.name, "Made here");
    EXPECT_EQ(made.role, Role::owner);
    EXPECT_EQ(made.ownerEmail, demoMe.email);
    // Whole values are compared, so what seed and create returned must equal what is listed, in
    // the order of the three calls.
    EXPECT_THAT(service.workspaces(), ElementsAre(first, second, made));
    EXPECT_THAT(service.members(made), ElementsAre(::testing::Field(&TeamMember::keyFingerprint,
                                                                    std::string(PreviewTeamService::myFingerprint))));

    // The team of an invitation is stored, but neither listed nor reachable.
    auto link =
        TeamInviteLink::parse(service.addIncoming("Hidden", "h@example.com", Role::member, false, clock->date() + day));
    EXPECT_EQ(service.workspaces().size(), 3u);
    // The id is the real one taken from the link, so the refusal depends on the demo user not
    // having joined, not on an unknown id.
    EXPECT_EQ(sentenceOf([&] { service.members(TeamWorkspace{.id = link.id, .name = "Hidden"}); }),
              "There's no team called Hidden.");
    for (const auto& ws : service.workspaces()) EXPECT_NE(ws.name, "Hidden");

    // This name has nothing left once trimmed, and gets the same refusal as the one that is too
    // long.
    EXPECT_EQ(sentenceOf([&] { service.create(" \n "); }), TeamError::badName().what());
    EXPECT_EQ(sentenceOf([&] { service.create(std::string(65, 'x')); }), TeamError::badName().what());
}

TEST_F(PreviewTeams, EveryIdAndSecretIsOfTheLinkAlphabet) {
    auto team = service.create("Ids");
    EXPECT_TRUE(test::urlSafe(team.id, 22)) << team.id;
    // Even numbers send by e-mail and odd ones make a link, so both kinds are covered four times.
    for (int i = 0; i < 8; ++i) {
        auto sent = service.invite("p" + std::to_string(i) + "@example.com", Role::member, team,
                                   i % 2 ? InviteKind::link : InviteKind::email);
        EXPECT_TRUE(test::urlSafe(sent.invite.id, 22)) << sent.invite.id;
        if (sent.invite.kind == InviteKind::email) {
            // An e-mailed invite gives no link back to the caller, so the link checks below are
            // skipped for it.
            EXPECT_EQ(sent.link, std::nullopt);
            continue;
        }
        ASSERT_TRUE(sent.link);
        EXPECT_TRUE(sent.link->starts_with("https://tarnu.app/i/" + sent.invite.id + "#"));
        // The secret is what follows the '#', and the + 1 steps over the mark. Without a '#', npos
        // + 1 would wrap to 0 and the whole link would be tested instead.
        EXPECT_TRUE(test::urlSafe(sent.link->substr(sent.link->find('#') + 1), 43)) << *sent.link;
        EXPECT_TRUE(TeamInviteLink::parse(*sent.link).key);
    }
    auto incoming = service.addIncoming("Elsewhere", "e@example.com", Role::member, false, clock->date() + day);
    auto link = TeamInviteLink::parse(incoming);
    EXPECT_TRUE(test::urlSafe(link.id, 22));
    EXPECT_TRUE(test::urlSafe(incoming.substr(incoming.find('#') + 1), 43)) << incoming;
    auto emailed = service.addIncoming("Elsewhere", "e@example.com", Role::member, true, clock->date() + day);
    // The fourth argument is true here, and the link then carries no secret part, unlike the one
    // made with false above.
    EXPECT_EQ(emailed.find('#'), std::string::npos);
}

TEST_F(PreviewTeams, RightsComeFromTheStoredRoleNeverFromTheCallersValue) {
    auto stored = service.seed("Others", Role::member, "o@example.com",
                               {person("o", Role::owner), person("me", Role::member), person("max", Role::member)});
    // A copy, so raising its role leaves the stored team as it was.
    TeamWorkspace claimed = stored;
    claimed.role = Role::owner;  // what a stale or made-up screen value might say
    // Neither the invite nor the approval exists in the service. Getting the manager sentence for
    // them shows that the right is checked before the record is looked up.
    const TeamInvite invite{.id = "AAAAAAAAAAAAAAAAAAAAAA", .email = "x@example.com"};
    const TeamApproval approval{.id = "u-x", .email = "x@example.com"};

    // The call is kept as a function so that it runs inside sentenceOf. The lambdas capture by
    // reference, so the values they use must outlive the loop below.
    struct Case {
        const char* name;
        std::function<void()> operation;
        std::string sentence;
    };
    // The rename uses an empty name to show that the right is checked before the name. Accepting
    // ownership without an offer is answered as if the team did not exist.
    const std::vector<Case> cases = {
        {"list invites", [&] { service.invites(claimed); }, notManager},
        {"invite", [&] { service.invite("x@example.com", Role::member, claimed, InviteKind::link); }, notManager},
        {"resend", [&] { service.resend(invite, claimed); }, notManager},
        {"revoke", [&] { service.revoke(invite, claimed); }, notManager},
        {"rename, even to a bad name", [&] { service.rename(claimed, ""); }, notManager},
        {"set a role", [&] { service.setRole(Role::viewer, person("max", Role::member), claimed); }, notManager},
        {"remove", [&] { service.remove(person("max", Role::member), claimed); }, notManager},
        {"code step", [&] { service.codeStep(approval, claimed); }, notManager},
        {"decline", [&] { service.decline(approval, claimed); }, notManager},
        {"delete", [&] { service.deleteTeam(claimed); }, "Only the owner can delete the team."},
        {"offer ownership", [&] { service.offerOwnership(person("max", Role::member), claimed); },
         "Only the team's owner can do that."},
        {"accept an ownership never offered", [&] { service.acceptOwnership(claimed); },
         "There's no team called Others."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentenceOf(c.operation), c.sentence);
    }
    // Approvals differ from invites here: someone who can't manage the team gets an empty list,
    // not a refusal.
    EXPECT_THAT(service.approvals(claimed), IsEmpty());
    // After all the refused calls the stored team must be unchanged, with max still in it and the
    // role still member.
    EXPECT_EQ(service.team(stored, false).members.size(), 3u);
    EXPECT_EQ(service.team(stored, false).ws, stored);
}

TEST_F(PreviewTeams, TenPeopleAtMostCountingLiveInvitesOnceEach) {
    // The demo user and m1 to m8 make nine people, which leaves exactly one place for an invite.
    std::vector<TeamMember> nine = {meAs(Role::owner)};
    for (int i = 1; i < 9; ++i) nine.push_back(person("m" + std::to_string(i), Role::member));
    auto team = service.seed("Full", Role::owner, demoMe.email, nine);
    const std::string limit = "A team can have 10 people for now.";

    // Typed with spaces and capitals, stored trimmed and in lower case.
    auto first = service.invite("  Ann@Example.COM \n", Role::member, team, InviteKind::email);
    EXPECT_EQ(first.invite.email, "ann@example.com");
    // Inviting the same address again replaces the invite, counted once.
    auto again = service.invite("ann@example.com", Role::viewer, team, InviteKind::link);
    // One entry after two invites shows that the second took the place of the first. As a tenth
    // and an eleventh place they would have broken the limit.
    EXPECT_THAT(inviteEmails(team), ElementsAre("ann@example.com"));
    EXPECT_EQ(service.invites(team)[0].id, again.invite.id);

    // Nine people and the live invite for ann make ten, so bo would be the eleventh.
    EXPECT_EQ(sentenceOf([&] { service.invite("bo@example.com", Role::member, team, InviteKind::link); }), limit);
    // An invite that expired, and was not accepted, no longer holds a place.
    advance(PreviewTeamService::inviteLifetime);
    // The clock has moved by exactly one lifetime, so an invite counts as expired at the very
    // moment it runs out.
    EXPECT_EQ(sentenceOf([&] { service.invite("bo@example.com", Role::member, team, InviteKind::link); }), "");
    // The expired invite has given up its place but is still listed.
    EXPECT_THAT(inviteEmails(team), ElementsAre("ann@example.com", "bo@example.com"));

    struct Case {
        const char* address;
        Role role;
        std::string sentence;
    };
    // The team is full again at this point, with nine people and the live invite for bo. These
    // sentences therefore also show that address, membership and role are checked before the limit
    // of ten. The capitals in the second address show that membership is compared in lower case.
    const Case refused[] = {
        {"no at sign", Role::member, "That isn't an email address."},
        {"M3@EXAMPLE.com", Role::member, "m3@example.com is already in this team."},
        {"new@example.com", Role::owner, TeamError::ownerRole().what()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(sentenceOf([&] { service.invite(c.address, c.role, team, InviteKind::email); }), c.sentence);
    }
    EXPECT_THAT(inviteEmails(team), ElementsAre("ann@example.com", "bo@example.com"));
}

TEST_F(PreviewTeams, TwentyEmailsADayAndThreeToAnAddressAWeekWhileLinksPassFreely) {
    auto team = service.create("Mail");
    const std::string daily = "This team has sent 20 invites today. Try again tomorrow, or copy a link instead.";
    // Revoking straight away frees the place, so twenty sends don't run into the limit of ten
    // people. It also shows that a revoked invite still counts as an e-mail sent that day.
    auto sendAndRevoke = [&](const std::string& address) {
        return sentenceOf(
            [&] { service.revoke(service.invite(address, Role::member, team, InviteKind::email).invite, team); });
    };
    // Each address is used once, which keeps the weekly limit per address out of this part.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(sendAndRevoke("d" + std::to_string(i) + "@example.com"), "") << i;
    EXPECT_EQ(sendAndRevoke("late@example.com"), daily);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sentenceOf([&] { service.invite("link@example.com", Role::member, team, InviteKind::link); }), "");
    // Exactly one day later the twenty e-mails no longer count, and the address refused before
    // goes through.
    advance(day);
    EXPECT_EQ(sendAndRevoke("late@example.com"), "");

    // Resending counts as an e-mail; the fourth within seven days is refused
    // even days later, and the refused one is not counted.
    const std::string weekly = "ann@example.com has had 3 invites this week. Copy a link instead.";
    // Counted in days from here, ann is sent e-mails on days 0, 1 and 2. Both tries on day 5 still
    // find three within the week and are refused.
    auto sent = service.invite("ann@example.com", Role::member, team, InviteKind::email).invite;
    advance(day);
    service.resend(sent, team);
    advance(day);
    service.resend(sent, team);
    advance(3 * day);
    EXPECT_EQ(sentenceOf([&] { service.resend(sent, team); }), weekly);
    EXPECT_EQ(sentenceOf([&] { service.invite("ann@example.com", Role::member, team, InviteKind::email); }), weekly);
    // The time of sending is still day 2, three days before now, so neither refused call touched
    // or replaced the stored invite.
    EXPECT_THAT(service.invites(team),
                ::testing::Contains(::testing::AllOf(::testing::Field(&TeamInvite::email, "ann@example.com"),
                                                     ::testing::Field(&TeamInvite::sentAt, clock->date() - 3 * day))));
    // Links to the same address pass whatever it was sent.
    EXPECT_EQ(sentenceOf([&] { service.invite("ann@example.com", Role::member, team, InviteKind::link); }), "");
    // A week after the first e-mail it no longer counts; the two refused
    // ones never did.
    advance(2 * day + std::chrono::seconds(1));
    // It is now day 7 and one second. The e-mail of day 0 has dropped out, those of days 1 and 2
    // remain, and this one is the third.
    auto third = service.invite("ann@example.com", Role::member, team, InviteKind::email).invite;
    // Days 1 and 2 and the invite just sent make three, so a resend would be the fourth. Had the
    // refused tries been counted, the invite before it would have failed already.
    EXPECT_EQ(sentenceOf([&] { service.resend(third, team); }), weekly);
}

TEST_F(PreviewTeams, InviteStatesFollowTheClockAndResendRevives) {
    auto team = service.create("States");
    auto old = service.invite("old@example.com", Role::member, team, InviteKind::email).invite;
    auto link = service.invite("link@example.com", Role::member, team, InviteKind::link).invite;
    auto waiting = service.invite("wait@example.com", Role::member, team, InviteKind::email).invite;
    // Accepting moves the invite to waiting, and from then on the clock has no effect on it in the
    // checks below.
    service.markAccepted(waiting, team, Bytes(32, 1), std::nullopt, true, false);
    using State = TeamInvite::State;
    // Asks the service anew on every call, so each check sees the states at the current time of
    // the clock.
    auto states = [&] {
        std::vector<std::pair<std::string, State>> result;
        for (const auto& invite : service.invites(team)) result.emplace_back(invite.email, invite.state);
        return result;
    };
    EXPECT_THAT(states(),
                ElementsAre(std::pair("old@example.com", State::sent), std::pair("link@example.com", State::sent),
                            std::pair("wait@example.com", State::waiting)));

    // Three days past expiry the two unanswered invites are still listed, as expired. Five days
    // later, eight past expiry, they are gone from the list.
    advance(PreviewTeamService::inviteLifetime + 3 * day);
    EXPECT_THAT(states(),
                ElementsAre(std::pair("old@example.com", State::expired), std::pair("link@example.com", State::expired),
                            std::pair("wait@example.com", State::waiting)));
    advance(5 * day);
    EXPECT_THAT(states(), ElementsAre(std::pair("wait@example.com", State::waiting)));

    // The invite is no longer listed, yet it can still be sent again: it gets a full new lifetime
    // counted from now and the state sent.
    auto revived = service.resend(old, team);
    EXPECT_EQ(revived.state, State::sent);
    EXPECT_EQ(revived.expiresAt, clock->date() + PreviewTeamService::inviteLifetime);
    EXPECT_EQ(sentenceOf([&] { service.resend(link, team); }), "A link invite can't be sent again. Make a new one.");
    EXPECT_EQ(sentenceOf([&] { service.resend(waiting, team); }),
              "wait@example.com already accepted. Add them, or decline.");
    // The second call finds nothing left to revoke and must pass quietly. Only the resend after it
    // reports that the invite is gone.
    service.revoke(old, team);
    service.revoke(old, team);
    EXPECT_EQ(sentenceOf([&] { service.resend(old, team); }), "No such pending invite.");
}

TEST_F(PreviewTeams, ARemovalChangesTheKeysAndDropsUnusedLinkInvites) {
    auto team = ownTeam();
    service.invite("l@example.com", Role::member, team, InviteKind::link);
    service.invite("e@example.com", Role::member, team, InviteKind::email);
    // Two drive groups, one with max and one without, to tell which of them gets a new key when he
    // is removed.
    const UUID withMax = UUID::random(), without = UUID::random();
    auto stored = service.team(team, false);
    stored.groups[withMax] = {.people = {{"u-max", DriveRole::editor}, {"u-ada", DriveRole::editor}},
                              .keys = {{1, SymmetricKey::generate()}}};
    stored.groups[without] = {.people = {{"u-ada", DriveRole::editor}}, .keys = {{1, SymmetricKey::generate()}}};
    service.storeTeam(stored);

    service.remove(person("max", Role::member), team);
    auto after = service.team(team, false);
    // The version goes from 1 to 2, and the old team key is kept beside the new one, so both can
    // be looked up by version.
    EXPECT_EQ(listed(team).keyVersion, 2);
    EXPECT_EQ(listed(team).memberCount, 3);
    EXPECT_EQ(after.keys.size(), 2u);
    EXPECT_NE(after.keys.at(2), after.keys.at(1));
    // The link invite goes with the key change while the e-mailed one stays.
    EXPECT_THAT(inviteEmails(team), ElementsAre("e@example.com"));
    EXPECT_FALSE(after.groups.at(withMax).people.contains("u-max"));
    // Only the group max was in gets a second key. The other must equal the copy saved before the
    // removal, people and keys alike.
    EXPECT_EQ(after.groups.at(withMax).keys.size(), 2u);
    EXPECT_EQ(after.groups.at(without), stored.groups.at(without));
    EXPECT_EQ(service.open(team).keyVersion, 2);

    // Someone not there: still a key change.
    service.remove(person("gone", Role::member), team);
    EXPECT_EQ(listed(team).keyVersion, 3);
    // The owner stays, also when the caller's copy of them is out of date.
    EXPECT_EQ(sentenceOf([&] { service.remove(person("me", Role::owner), team); }), TeamError::ownerRole().what());
    auto staleOwner = service.members(team)[0];
    staleOwner.role = Role::admin;
    EXPECT_EQ(sentenceOf([&] { service.remove(staleOwner, team); }), TeamError::ownerRole().what());
    // Still 3 after the two refusals: a removal that is turned down must not change the keys.
    EXPECT_EQ(listed(team).keyVersion, 3);
}

TEST_F(PreviewTeams, TeamViewersAreViewersOnEveryDriveTheyAreOn) {
    auto team = ownTeam();
    const UUID access = UUID::random();
    auto stored = service.team(team, false);
    // Both start as editors, so that lowering max can be told from a change to the whole group.
    stored.groups[access] = {.people = {{"u-max", DriveRole::editor}, {"u-ada", DriveRole::editor}},
                             .keys = {{1, SymmetricKey::generate()}}};
    service.storeTeam(stored);

    // Becoming a team viewer also lowers the person's role on the drives they are on, here from
    // editor to viewer.
    service.setRole(Role::viewer, person("max", Role::member), team);
    EXPECT_EQ(service.team(team, false).groups.at(access).people.at("u-max"), DriveRole::viewer);
    service.setRole(Role::member, person("max", Role::viewer), team);
    // Going back to member does not restore the drive role: max stays a viewer there until someone
    // changes it. The entry for ada is untouched throughout.
    EXPECT_EQ(service.team(team, false).groups.at(access).people.at("u-max"), DriveRole::viewer);
    EXPECT_EQ(service.team(team, false).groups.at(access).people.at("u-ada"), DriveRole::editor);
    EXPECT_EQ(service.members(team)[2].role, Role::member);

    // Ownership can't be given by setting a role, not even to an admin.
    EXPECT_EQ(sentenceOf([&] { service.setRole(Role::owner, person("ada", Role::admin), team); }),
              TeamError::ownerRole().what());
    // The copy claims that the owner is an admin. The refusal shows that the stored role decides,
    // not the one passed in.
    auto staleOwner = service.members(team)[0];
    staleOwner.role = Role::admin;
    EXPECT_EQ(sentenceOf([&] { service.setRole(Role::member, staleOwner, team); }), TeamError::ownerRole().what());
    EXPECT_EQ(sentenceOf([&] { service.setRole(Role::admin, person("zed", Role::member), team); }),
              "zed@example.com isn't in this team.");
}

TEST_F(PreviewTeams, OwnershipMovesOnlyByHandOver) {
    auto team = ownTeam();
    EXPECT_EQ(sentenceOf([&] { service.leave(team); }), TeamError::ownerRole().what());
    // The role is the obstacle here, since max is only a member. The offer to ada, an admin, goes
    // through.
    EXPECT_EQ(sentenceOf([&] { service.offerOwnership(person("max", Role::member), team); }),
              "Make them an admin first.");
    service.offerOwnership(person("ada", Role::admin), team);
    ASSERT_TRUE(listed(team).handover);
    EXPECT_EQ(listed(team).handover->to, "u-ada");
    EXPECT_EQ(listed(team).handover->expiresAt, clock->date() + PreviewTeamService::inviteLifetime);
    service.cancelOwnership(team);
    EXPECT_EQ(listed(team).handover, std::nullopt);

    // The demo user as the admin a hand-over is offered to.
    auto theirs = service.seed("Theirs", Role::admin, "o@example.com", {person("o", Role::owner), meAs(Role::admin)});
    service.rename(theirs, " Renamed ");
    EXPECT_EQ(listed(theirs).name, "Renamed");
    EXPECT_EQ(sentenceOf([&] { service.deleteTeam(theirs); }), "Only the owner can delete the team.");
    // The name in the sentence is the one in the caller's copy, which still says Theirs after the
    // rename.
    EXPECT_EQ(sentenceOf([&] { service.acceptOwnership(theirs); }), "There's no team called Theirs.");
    auto stored = service.team(theirs, false);
    // The offer would have to come from the other owner, whom the demo user can't act for, so it
    // is written into the stored team. Its expiry equals the current time, and it is still
    // accepted.
    stored.ws.handover = TeamHandover{.from = "u-o", .to = demoMe.id, .expiresAt = clock->date()};
    service.storeTeam(stored);
    service.acceptOwnership(theirs);
    EXPECT_EQ(listed(theirs).role, Role::owner);
    EXPECT_EQ(listed(theirs).ownerEmail, demoMe.email);
    EXPECT_EQ(listed(theirs).handover, std::nullopt);
    // The two roles swap and the order of the people stays: the former owner is now an admin in
    // first place.
    EXPECT_THAT(service.members(theirs), ElementsAre(::testing::Field(&TeamMember::role, Role::admin),
                                                     ::testing::Field(&TeamMember::role, Role::owner)));
    // The caller's copy still carries the admin role it was seeded with. The call refused above
    // now succeeds because the stored role has become owner.
    service.deleteTeam(theirs);
    EXPECT_THAT(service.workspaces(), ElementsAre(listed(team)));
}

TEST_F(PreviewTeams, LeavingHidesTheTeamFromEveryOperation) {
    auto team = service.seed("Left", Role::member, "o@example.com", {person("o", Role::owner), meAs(Role::member)});
    auto access = UUID::random();
    auto stored = service.team(team, false);
    // Gives the demo user a drive of their own in the team, so that there is an open vault to see
    // before leaving.
    stored.groups[access] = {.people = {{demoMe.id, DriveRole::editor}}, .keys = {{1, SymmetricKey::generate()}}};
    service.storeTeam(stored);
    EXPECT_TRUE(service.open(team).driveVaults.contains(access));

    service.leave(team);
    EXPECT_THAT(service.workspaces(), IsEmpty());
    // Even the approvals call is refused here, though for a joined team without manager rights it
    // returns an empty list.
    for (auto operation : std::vector<std::function<void()>>{
             [&] { service.members(team); }, [&] { service.leave(team); }, [&] { service.open(team); },
             [&] { service.cancelOwnership(team); }, [&] { service.approvals(team); }}) {
        EXPECT_EQ(sentenceOf(operation), "There's no team called Left.");
    }
}

TEST_F(PreviewTeams, AViewersWorkspaceReadsButNeverWrites) {
    auto member =
        service.seed("Writers", Role::member, "o@example.com", {person("o", Role::owner), meAs(Role::member)});
    auto drive = service.open(member).create("Brand", clock->date());
    auto store = service.team(member, false).store;
    // The counterpart to the viewer below: when a member creates a drive, the drive list is
    // written to the team's store under its list key.
    EXPECT_THAT(store->keys(), ::testing::Contains(service.open(member).listKey()));
    EXPECT_EQ(drive.name, "Brand");

    auto viewer =
        service.seed("Readers", Role::viewer, "o@example.com", {person("o", Role::owner), meAs(Role::viewer)});
    // Opening works for a viewer. The refusal comes only with the attempt to create something.
    auto workspace = service.open(viewer);
    EXPECT_EQ(sentenceOf([&] { workspace.create("Brand", clock->date()); }), TeamError::readOnly("Readers").what());
    // Still empty, so neither opening the workspace nor the refused create left anything in the
    // store.
    EXPECT_THAT(service.team(viewer, false).store->keys(), IsEmpty());
}

}  // namespace
}  // namespace tarnu
