// Which posted head attestations become heads heard from the service: only
// statements a member of the newest verified state signed for this team, each
// with the device it signed; a bad row drops only itself.

#include <gtest/gtest.h>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TarnuCore/Teams/HeadAttestation.h"
#include "TeamServiceTestSupport.h"

namespace tarnu::test {
namespace {

// Two different ids, so a case can sign one device and list another, and the result shows which of
// the two was taken.
constexpr const char* laptop = "0d7c4f64-98b5-4c4c-8f06-1a3c2fb0a9e1";
constexpr const char* desktop = "5f1e9a20-3c4b-4d5e-8f60-7a8b9c0d1e2f";

TEST(HeadAttestations, KeepOnlyStatementsOfMembersSignedForThisTeam) {
    const LogPersonKeys member = logPerson("member", 0x62);
    const LogPersonKeys outsider = logPerson("outsider", 0x63);
    TeamLogBuilder t(owner);
    t.add(owner, member, TeamRole::member);
    const TeamLog log = TeamLog::check(t.objects(), t.workspaceId());
    // The genesis entry and the add leave one state each. The second state is the newest and the
    // first to hold the member, so it is the one the rows are judged against.
    ASSERT_EQ(log.states().size(), 2u);
    const LogHead head = t.head();

    // Only team, head, time and device go under the signature. The user id and the listed device
    // are put into the row beside it, unsigned, which lets a case make them contradict the signer
    // or the statement.
    auto row = [&](const LogPersonKeys& by, const std::string& userId, const std::string& team, const char* device,
                   const char* listedDevice, std::int64_t at) {
        const HeadAttestation attestation{team, head, at, device};
        const LogObject object = attestation.signedWith(by.signing);
        return api::HeadRow{userId, listedDevice, object.entry, object.sig};
    };
    struct Case {
        const char* what;
        api::HeadRow row;
        // No value means the row must be dropped.
        std::optional<HeardHead> heard;
    };
    // Each row has its own time, 10 to 15, so a head taken from the wrong row would not compare
    // equal.
    const std::vector<Case> cases{
        {"the owner's statement", row(owner, owner.userId, t.workspaceId(), laptop, laptop, 10),
         HeardHead(owner.userId, laptop, std::nullopt, head, 10, HeardHead::Source::heads)},
        {"a member's second device", row(member, member.userId, t.workspaceId(), desktop, desktop, 11),
         HeardHead(member.userId, desktop, std::nullopt, head, 11, HeardHead::Source::heads)},
        {"the device the statement names, not the listed one",
         row(member, member.userId, t.workspaceId(), laptop, desktop, 12),
         HeardHead(member.userId, laptop, std::nullopt, head, 12, HeardHead::Source::heads)},
        {"a signer outside the team", row(outsider, outsider.userId, t.workspaceId(), laptop, laptop, 13),
         std::nullopt},
        {"another team's statement", row(member, member.userId, "another-team", laptop, laptop, 14), std::nullopt},
        {"a member's name on another key", row(outsider, member.userId, t.workspaceId(), laptop, laptop, 15),
         std::nullopt},
        {"an entry that does not decode", api::HeadRow{member.userId, laptop, "%%", "%%"}, std::nullopt},
    };

    std::vector<api::HeadRow> rows;
    std::vector<HeardHead> expected;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        // Each row is judged alone first, so a failure names its case; the same rows are then
        // collected for the joint call below.
        const auto alone = TarnuTeamService::verifiedAttestations({each.row}, t.workspaceId(), log.states());
        EXPECT_EQ(alone, each.heard ? std::vector<HeardHead>{*each.heard} : std::vector<HeardHead>{});
        rows.push_back(each.row);
        if (each.heard) expected.push_back(*each.heard);
    }
    // Together: the bad rows drop out one by one, the good ones keep their order.
    EXPECT_EQ(TarnuTeamService::verifiedAttestations(rows, t.workspaceId(), log.states()), expected);
    EXPECT_TRUE(TarnuTeamService::verifiedAttestations({}, t.workspaceId(), log.states()).empty());
    // Without a state there is no member list to find a signer in, so even the owner's valid row
    // yields nothing.
    EXPECT_TRUE(TarnuTeamService::verifiedAttestations(rows, t.workspaceId(), {}).empty());
}

TEST(HeadAttestations, AMemberRemovedSinceIsNoLongerHeard) {
    const LogPersonKeys member = logPerson("member", 0x62);
    TeamLogBuilder t(owner);
    t.add(owner, member, TeamRole::member);
    // Signed over the head after the add, while the member still belonged to the team.
    const HeadAttestation attestation{t.workspaceId(), t.head(), 20, laptop};
    const LogObject object = attestation.signedWith(member.signing);
    const api::HeadRow row{member.userId, laptop, object.entry, object.sig};
    EXPECT_EQ(TarnuTeamService::verifiedAttestations({row}, t.workspaceId(),
                                                     TeamLog::check(t.objects(), t.workspaceId()).states())
                  .size(),
              1u);
    // The same row goes in again and only the log has grown. The earlier state that still lists
    // the member is passed along too, so the empty result shows that membership is read from the
    // last state.
    t.remove(owner, member.userId);
    EXPECT_TRUE(TarnuTeamService::verifiedAttestations({row}, t.workspaceId(),
                                                       TeamLog::check(t.objects(), t.workspaceId()).states())
                    .empty());
}

}  // namespace
}  // namespace tarnu::test
