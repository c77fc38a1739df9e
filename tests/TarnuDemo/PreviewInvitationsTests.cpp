/*
 * Checks team invitations in the preview service from both ends. The first fixture plays the demo
 * user as the invited person: addIncoming gives a link, and accept either joins at once or starts
 * a wait that approveIncoming ends. The second plays the admin: invite and markAccepted produce an
 * approval, which then becomes a member, stays waiting after a refusal, or is declined. Refusals
 * are compared by their full sentence, so a change of wording breaks these tests. Expiry is tested
 * by moving a test clock with advance.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DemoTeams.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Teams/TeamInviteLink.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {
namespace {

using Role = TeamWorkspace::Role;
using test::demoMe;
using test::meAs;
using test::person;
using test::sentenceOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::chrono::seconds day{86'400};
const std::string gone = "This invite doesn't exist or was revoked.";
const std::string damaged = "This invite link is damaged or incomplete.";
const std::string expired = "This invite has expired. Ask for a new one.";

// ---- The demo user as joiner ----------------------------------------------------

class Joining : public test::DemoTeams {
  protected:
    // Plants an invitation from Northwind and returns its link. The expiry is fixed from the clock
    // at the time of the call, so each later advance() brings it closer.
    std::string incoming(bool emailed, std::chrono::seconds lasting = 6 * day) {
        return service.addIncoming("Northwind", "boss@northwind.test", Role::member, emailed, clock->date() + lasting);
    }
};

TEST_F(Joining, ALinkInvitationJoinsOnceWithItsKey) {
    const std::string link = incoming(false);
    EXPECT_EQ(service.inviteInfo(link),
              (TeamService::InviteInfo{"Northwind", "boss@northwind.test", clock->date() + 6 * day}));

    TeamJoin join = service.accept(link);
    auto team = join.workspace();
    ASSERT_TRUE(team);
    EXPECT_EQ(team->name, "Northwind");
    EXPECT_EQ(team->role, Role::member);
    EXPECT_EQ(team->memberCount, 2);
    EXPECT_EQ(team->ownerEmail, "boss@northwind.test");
    EXPECT_THAT(service.workspaces(), ElementsAre(*team));
    EXPECT_THAT(service.members(*team),
                ElementsAre(::testing::Field(&TeamMember::email, "boss@northwind.test"),
                            ::testing::AllOf(::testing::Field(&TeamMember::id, demoMe.id),
                                             ::testing::Field(&TeamMember::keyFingerprint,
                                                              std::string(PreviewTeamService::myFingerprint)))));
    // Joining uses a link invitation up, so a second try gets the same answer as an id nobody
    // made.
    EXPECT_EQ(sentenceOf([&] { service.accept(link); }), gone);
}

TEST_F(Joining, ALinkMustCarryExactlyItsInvitationsKey) {
    // A link invitation carries its key after the '#', while an e-mailed one has no such part. The
    // links below are cut and joined at that mark.
    const std::string link = incoming(false), emailed = incoming(true);
    const std::string cut = link.substr(0, link.find('#'));
    const std::string otherKey = cut + "#" + base64URL(Bytes(32, 7));
    const std::string addedKey = emailed + link.substr(link.find('#'));
    const std::string unknown = "https://tarnu.app/i/AAAAAAAAAAAAAAAAAAAAAA";

    struct Case {
        const char* name;
        std::string link;
        std::string sentence;
    };
    // The key must fit both ways: it may not be missing or different on a link invitation, nor
    // present on an e-mailed one. One character less in the key or the id already makes the link
    // unreadable.
    const Case cases[] = {
        {"its key cut off", cut, damaged},
        {"another key", otherKey, damaged},
        {"a key added to an e-mailed one", addedKey, damaged},
        {"a key cut short", link.substr(0, link.size() - 1), TeamError::badLink().what()},
        {"an id cut short", "https://tarnu.app/i/" + TeamInviteLink::parse(link).id.substr(1),
         TeamError::badLink().what()},
        {"no link at all", "Northwind", TeamError::badLink().what()},
        {"an invite nobody made", unknown, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sentenceOf([&] { service.accept(c.link); }), c.sentence);
    }
    EXPECT_EQ(sentenceOf([&] { service.inviteInfo(unknown); }), gone);
    // No refusal may join the team or use the invitation up: several cases carried the real id,
    // and the real link must still be accepted below.
    EXPECT_THAT(service.workspaces(), IsEmpty());
    // The app's own form of the same link is the same invitation.
    EXPECT_TRUE(service.accept(TeamInviteLink::parse(link).appURL()).workspace());
}

TEST_F(Joining, AnEmailedInvitationWaitsForTheCodeAndTheAdmin) {
    const std::string link = incoming(true);
    // Acceptance has to come first: before it there is no code to show, no exchange to start and
    // nobody to approve. Starting the code is not a condition for approveIncoming(), which the
    // expiry test calls without it.
    EXPECT_EQ(sentenceOf([&] { service.emailCode(link); }), TeamError::badLink().what());
    EXPECT_EQ(sentenceOf([&] { service.startCode(link); }), "Accept the invite first.");
    EXPECT_EQ(sentenceOf([&] { service.approveIncoming(link); }), "Accept the invite first.");

    // For an e-mailed invitation accept() only starts a wait. Calling it again reports the present
    // state instead of failing: Waiting until the approval, Joined after it.
    EXPECT_EQ(service.accept(link), (TeamJoin{TeamJoin::Waiting{"Northwind", "boss@northwind.test"}}));
    EXPECT_THAT(service.workspaces(), IsEmpty());
    EXPECT_EQ(service.emailCode(link), EmailCodeStep::waitingForAdmin());
    service.startCode(link);
    EXPECT_EQ(service.emailCode(link), EmailCodeStep::showing("593061"));
    EXPECT_EQ(service.accept(link), (TeamJoin{TeamJoin::Waiting{"Northwind", "boss@northwind.test"}}));

    service.approveIncoming(link);
    EXPECT_EQ(sentenceOf([&] { service.approveIncoming(link); }), "Accept the invite first.");
    ASSERT_EQ(service.workspaces().size(), 1u);
    EXPECT_EQ(service.workspaces()[0].role, Role::member);
    EXPECT_EQ(service.accept(link), (TeamJoin{TeamJoin::Joined{service.workspaces()[0]}}));

    // A link invitation has no code exchange.
    EXPECT_EQ(sentenceOf([&] { service.emailCode(incoming(false)); }), TeamError::badLink().what());
}

TEST_F(Joining, AnExpiredInvitationIsRefusedUnlessAcceptedBefore) {
    // All three last one day, and only `early` is accepted before the clock moves. Advancing by
    // exactly one day lands on the expiry time itself, which already counts as expired.
    const std::string early = incoming(true, day), late = incoming(true, day), link = incoming(false, day);
    service.accept(early);
    advance(day);
    EXPECT_EQ(sentenceOf([&] { service.accept(late); }), expired);
    // The second refusal must read the same: an expired invitation stays on record and does not
    // turn into `gone`.
    EXPECT_EQ(sentenceOf([&] { service.accept(late); }), expired);
    EXPECT_EQ(sentenceOf([&] { service.accept(link); }), expired);
    EXPECT_EQ(service.accept(early), (TeamJoin{TeamJoin::Waiting{"Northwind", "boss@northwind.test"}}));
    service.approveIncoming(early);
    // The clock now stands 31 days after the start. `early` still works because it was accepted in
    // time, and `late` ended on day 1, the 30 days back expected below.
    advance(30 * day);
    EXPECT_TRUE(service.accept(early).workspace());
    // Its details are shown whatever the expiry.
    EXPECT_EQ(service.inviteInfo(late).expiresAt, clock->date() - 30 * day);
}

TEST_F(Joining, TheDemoCodeAndWebHostAreSettings) {
    test::OpenPreviewTeamService other(demoMe, {.clock = clock, .webHost = "web.example.test", .sampleCode = "104729"});
    const std::string link = other.addIncoming("Elsewhere", "e@example.test", Role::admin, true, clock->date() + day);
    EXPECT_TRUE(link.starts_with("https://web.example.test/i/")) << link;
    other.accept(link);
    other.startCode(link);
    EXPECT_EQ(other.emailCode(link), EmailCodeStep::showing("104729"));

    auto team = other.create("Mine");
    auto sent = other.invite("j@example.com", Role::member, team, InviteKind::email).invite;
    auto approval = other.markAccepted(sent, team, Bytes(32, 3), std::nullopt, true, true);
    // The usual sample code is wrong here, so the setting also governs what an admin must type,
    // not just what a joiner is shown.
    EXPECT_EQ(sentenceOf([&] { other.approveWithCode(approval, "593061", team); }),
              TeamError::wrongCode("j@example.com").what());
    EXPECT_EQ(other.approveWithCode(approval, "104 729", team).email, "j@example.com");
}

// ---- The demo user as admin -----------------------------------------------------

class Approving : public test::DemoTeams {
  protected:
    TeamWorkspace team = ownTeam();
    IdentityKey joiner = IdentityKey::generate();

    // An e-mailed invite to the address, accepted by its joiner.
    TeamApproval waiting(const std::string& address, bool committed = true, bool revealed = false) {
        // `committed` decides whether the approval carries a code at all, `revealed` whether that
        // code can be typed right away. With the defaults the joiner has committed but not shown
        // it, so revealCode() must come before a successful approveWithCode().
        auto invite = service.invite(address, Role::member, team, InviteKind::email).invite;
        return service.markAccepted(invite, team, joiner.publicKey(), joiner.signingPublicKey(), committed, revealed);
    }
    std::vector<std::string> waitingEmails() {
        std::vector<std::string> emails;
        for (const auto& approval : service.approvals(team)) emails.push_back(approval.email);
        return emails;
    }
};

TEST_F(Approving, AnAcceptedInviteWaitsWithItsKeysAndCode) {
    auto approval = waiting("jo@example.com");
    EXPECT_EQ(approval.id, "u-jo@example.com");
    EXPECT_EQ(approval.publicKey, joiner.publicKey());
    EXPECT_EQ(approval.signingKey, joiner.signingPublicKey());
    ASSERT_TRUE(approval.code);
    EXPECT_EQ(approval.code->commit, Bytes(32, 0));
    EXPECT_EQ(approval.code->ed25519, joiner.signingPublicKey());
    EXPECT_THAT(service.approvals(team), ElementsAre(approval));
    EXPECT_EQ(service.codeStep(approval, team), EmailCodeStep::waitingForJoiner());

    auto older = waiting("old@example.com", false);
    EXPECT_EQ(older.code, std::nullopt);
    EXPECT_EQ(service.codeStep(older, team), EmailCodeStep::noCommit());

    auto link = service.invite("link@example.com", Role::member, team, InviteKind::link).invite;
    // What a joiner's computer would be shown for an invite of this team.
    EXPECT_EQ(service.inviteInfo("https://tarnu.app/i/" + link.id),
              (TeamService::InviteInfo{"Acme", demoMe.email, link.expiresAt}));
    // Only an e-mailed invite can be put into the waiting state; this one is refused although its
    // id exists.
    EXPECT_EQ(sentenceOf([&] { service.markAccepted(link, team, joiner.publicKey(), std::nullopt, true, false); }),
              "No such emailed invite.");
    EXPECT_EQ(sentenceOf([&] { service.revealCode(TeamApproval{.id = "u-nobody"}, team); }), "Not waiting.");
}

TEST_F(Approving, TheCodeIsTypedWithAnySeparatorsOnceTheJoinerShowsIt) {
    auto approval = waiting("jo@example.com");
    // Typed too early: refused, but the exchange counts as started.
    EXPECT_EQ(sentenceOf([&] { service.approveWithCode(approval, "593061", team); }),
              TeamError::waitingForCode("jo@example.com").what());
    EXPECT_TRUE(service.team(team, false).invites.back().adminStarted);
    // Plays the joiner's part. Without this step even the right code was answered with
    // waitingForCode above.
    service.revealCode(approval, team);
    EXPECT_EQ(service.codeStep(approval, team), EmailCodeStep::typeCode());

    // One digit off, one short, one too many, nothing, and letters. The wait must survive all
    // five, because the right code is typed after them.
    for (const char* wrong : {"593062", "59306", "5930611", "", "abcdef"}) {
        SCOPED_TRACE(wrong);
        EXPECT_EQ(sentenceOf([&] { service.approveWithCode(approval, wrong, team); }),
                  TeamError::wrongCode("jo@example.com").what());
    }
    EXPECT_THAT(waitingEmails(), ElementsAre("jo@example.com"));
    TeamMember added = service.approveWithCode(approval, "593 061", team);
    EXPECT_EQ(added.id, "u-jo@example.com");
    EXPECT_EQ(added.role, Role::member);
    EXPECT_EQ(added.keyFingerprint, joiner.fingerprint());
    EXPECT_EQ(service.members(team).back(), added);
    EXPECT_EQ(listed(team).memberCount, 5);
    EXPECT_THAT(waitingEmails(), IsEmpty());

    auto dashed = waiting("dee@example.com", true, true);
    EXPECT_EQ(service.approveWithCode(dashed, "593-061", team).email, "dee@example.com");
    auto older = waiting("old@example.com", false);
    EXPECT_EQ(sentenceOf([&] { service.approveWithCode(older, "593061", team); }),
              TeamError::codeNeeded("old@example.com").what());
}

TEST_F(Approving, APlainApprovalSaysWhatIsNeeded) {
    // The refusal depends on the state: with a commitment the code is asked for, without one the
    // answer is olderTarnu, and for an id that isn't waiting the sentence uses the address in the
    // approval passed in.
    auto committed = waiting("jo@example.com"), older = waiting("old@example.com", false);
    EXPECT_EQ(sentenceOf([&] { service.approve(committed, team); }), TeamError::codeNeeded("jo@example.com").what());
    EXPECT_EQ(sentenceOf([&] { service.approve(older, team); }), TeamError::olderTarnu("old@example.com").what());
    EXPECT_EQ(sentenceOf([&] { service.approve(TeamApproval{.id = "u-x", .email = "x@example.com"}, team); }),
              "x@example.com isn't waiting to join.");
    EXPECT_THAT(waitingEmails(), ElementsAre("jo@example.com", "old@example.com"));
}

TEST_F(Approving, AFingerprintIsCheckedOnAllSixteenCharacters) {
    auto approval = waiting("jo@example.com");
    std::string typed;
    // Retypes the fingerprint in lower case with dashes for spaces. A dash follows when the length
    // reaches 4, 9, 14 and 19, so sixteen characters become twenty with a dash at the end. The
    // cast matters because tolower is undefined for negative char values.
    for (char c : joiner.fingerprint()) {
        if (c == ' ') continue;
        typed += char(std::tolower(static_cast<unsigned char>(c)));
        if (typed.size() % 5 == 4) typed += '-';
    }
    std::string other = joiner.fingerprint();
    other[0] = other[0] == 'A' ? 'B' : 'A';

    // Taking two off drops the final dash and one real character. Fifteen count as not typed in
    // full, while sixteen with a wrong one, as in `other`, count as a changed key.
    EXPECT_EQ(sentenceOf([&] { service.approveWithFingerprint(approval, typed.substr(0, typed.size() - 2), team); }),
              TeamError::keyNotTyped("jo@example.com").what());
    EXPECT_EQ(sentenceOf([&] { service.approveWithFingerprint(approval, other, team); }),
              TeamError::keyChanged("jo@example.com").what());
    EXPECT_EQ(service.approveWithFingerprint(approval, typed, team).keyFingerprint, joiner.fingerprint());

    auto older = waiting("old@example.com", false);
    EXPECT_EQ(sentenceOf([&] { service.approveWithFingerprint(older, joiner.fingerprint(), team); }),
              TeamError::olderTarnu("old@example.com").what());
}

TEST_F(Approving, OnlyTheKeysThePersonAcceptedWithAreAdded) {
    auto approval = waiting("jo@example.com", true, true);
    const IdentityKey stranger = IdentityKey::generate();
    // Each copy swaps just one of the two keys and leaves the rest alone, so a check that compared
    // only one key would let the other copy through.
    TeamApproval otherPublic = approval, otherSigning = approval;
    otherPublic.publicKey = stranger.publicKey();
    otherSigning.signingKey = stranger.signingPublicKey();
    for (const auto& forged : {otherPublic, otherSigning}) {
        EXPECT_EQ(sentenceOf([&] { service.approveWithCode(forged, "593061", team); }),
                  TeamError::keyChanged("jo@example.com").what());
        // The fingerprint comes from the altered approval itself and agrees with it, so the
        // refusal has to rest on the keys the service stored at acceptance.
        EXPECT_EQ(sentenceOf([&] { service.approveWithFingerprint(forged, forged.keyFingerprint(), team); }),
                  TeamError::keyChanged("jo@example.com").what());
    }
    EXPECT_THAT(waitingEmails(), ElementsAre("jo@example.com"));
}

TEST_F(Approving, TheEleventhPersonStaysWaiting) {
    auto approval = waiting("jo@example.com", true, true);
    // This is a copy, so the extra members count only once storeTeam() writes them back. Filling
    // stops at ten, which makes the person already waiting the eleventh.
    auto full = service.team(team, false);
    for (int i = full.members.size(); i < 10; ++i)
        full.members.push_back(person("p" + std::to_string(i), Role::member));
    service.storeTeam(full);
    EXPECT_EQ(sentenceOf([&] { service.approveWithCode(approval, "593061", team); }),
              "A team can have 10 people for now.");
    EXPECT_EQ(sentenceOf([&] { service.approveWithFingerprint(approval, joiner.fingerprint(), team); }),
              "A team can have 10 people for now.");
    EXPECT_THAT(waitingEmails(), ElementsAre("jo@example.com"));
    EXPECT_EQ(service.members(team).size(), 10u);
}

TEST_F(Approving, DecliningTwiceSaysTheyAreNotWaiting) {
    auto approval = waiting("jo@example.com");
    // Declining removes the invite as well as the approval, so even the right code finds nothing
    // to approve afterwards.
    service.decline(approval, team);
    EXPECT_THAT(waitingEmails(), IsEmpty());
    EXPECT_THAT(inviteEmails(team), IsEmpty());
    EXPECT_EQ(sentenceOf([&] { service.decline(approval, team); }), "jo@example.com isn't waiting to join.");
    EXPECT_EQ(sentenceOf([&] { service.approveWithCode(approval, "593061", team); }),
              "jo@example.com isn't waiting to join.");
}

TEST_F(Approving, MembersAndViewersSeeNobodyWaiting) {
    auto theirs = service.seed("Theirs", Role::admin, "o@example.com", {person("o", Role::owner), meAs(Role::admin)});
    auto invite = service.invite("jo@example.com", Role::member, theirs, InviteKind::email).invite;
    service.markAccepted(invite, theirs, joiner.publicKey(), std::nullopt, true, false);
    EXPECT_EQ(service.approvals(theirs).size(), 1u);
    for (Role role : {Role::member, Role::viewer}) {
        // Only the stored record changes, while `theirs` still says admin. The empty list must
        // therefore follow the role the service keeps, not the one the caller passes.
        auto stored = service.team(theirs, false);
        stored.ws.role = role;
        service.storeTeam(stored);
        EXPECT_THAT(service.approvals(theirs), IsEmpty());
    }
}

}  // namespace
}  // namespace tarnu
