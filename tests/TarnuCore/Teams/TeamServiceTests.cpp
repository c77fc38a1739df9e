#include <gtest/gtest.h>

#include "TarnuCore/TeamService/TeamService.h"
#include "TarnuCore/Teams/TeamError.h"
#include "support/UnaskedTeamService.h"

namespace tarnu {
namespace {

// Only what the defaults call answers; every other operation is out of
// bounds for these tests.
class RecordingTeamService : public test::UnaskedTeamService {
  public:
    // Grows only in approve, so a value of 0 after a refusal proves that the fingerprint was
    // compared first.
    int added = 0;
    std::optional<std::string> link;

    SentInvite invite(const std::string& email, TeamWorkspace::Role role, const TeamWorkspace&,
                      InviteKind kind) override {
        EXPECT_EQ(kind, InviteKind::link);
        SentInvite sent;
        sent.invite.email = email;
        sent.invite.role = role;
        sent.link = link;
        return sent;
    }
    TeamMember approve(const TeamApproval& approval, const TeamWorkspace&) override {
        ++added;
        TeamMember member;
        member.id = approval.id;
        return member;
    }
};

TeamApproval joiner() {
    TeamApproval approval;
    approval.id = "u7";
    approval.email = "ana@example.com";
    // The fingerprint is computed from the key, so a fixed key gives the same fingerprint on each
    // call.
    approval.publicKey = Bytes(32, 0x31);
    return approval;
}

TEST(TeamServiceDefaults, AFingerprintIsCheckedBeforeAnyoneIsAdded) {
    RecordingTeamService service;
    const TeamApproval approval = joiner();
    const TeamWorkspace team;
    // Turns the thrown error into a value that can be compared; nothing means the approval went
    // through.
    auto refused = [&](const std::string& typed) -> std::optional<TeamError> {
        try {
            service.approveWithFingerprint(approval, typed, team);
        } catch (const TeamError& error) {
            return error;
        }
        return std::nullopt;
    };
    EXPECT_EQ(refused("1234"), TeamError::keyNotTyped("ana@example.com"));
    std::string other = approval.keyFingerprint();
    // Swapping one letter keeps the length and grouping, so the text still reads as a whole
    // fingerprint and gives keyChanged. "1234" is too short to be one and gives keyNotTyped.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(refused(other), TeamError::keyChanged("ana@example.com"));
    EXPECT_EQ(service.added, 0);

    EXPECT_EQ(service.approveWithFingerprint(approval, approval.keyFingerprint(), team).id, "u7");
    EXPECT_EQ(service.added, 1);
}

TEST(TeamServiceDefaults, CodeStepsWithoutAnExchangeAndTheLinkOfALinkInvite) {
    RecordingTeamService service;
    EXPECT_EQ(service.emailCode("tarnu://join/x"), EmailCodeStep::waitingForAdmin());
    EXPECT_EQ(service.codeStep(joiner(), TeamWorkspace{}), EmailCodeStep::noCommit());

    service.link = "https://tarnu.example/i/abc#key";
    EXPECT_EQ(service.inviteLink("b@example.com", TeamWorkspace::Role::member, TeamWorkspace{}),
              "https://tarnu.example/i/abc#key");
    // An invite that was sent but carries no link has to end in an error, not in an empty string.
    service.link.reset();
    EXPECT_THROW(service.inviteLink("b@example.com", TeamWorkspace::Role::member, TeamWorkspace{}), TeamError);
}

}  // namespace
}  // namespace tarnu
