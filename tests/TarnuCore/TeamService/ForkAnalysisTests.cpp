// Working out a split: which histories may be kept, by whose approval, a
// served branch already resolved away, and the offer to switch to a history
// that kept itself over this one.

#include <gtest/gtest.h>

#include "TarnuCore/TeamService/TarnuTeamService.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

const LogPersonKeys admin2 = logPerson("admin-2", 0x62), admin3 = logPerson("admin-3", 0x63),
                    admin4 = logPerson("admin-4", 0x64), admin5 = logPerson("admin-5", 0x65),
                    newcomer = logPerson("newcomer", 0x66), other = logPerson("other", 0x67);

class ForkAnalysisTest : public TeamContextTest {
  public:
    // A team owned by "owner" with the user as a member and `admins` as
    // admins: 2 + admins entries.
    static TeamLogBuilder base(std::vector<const LogPersonKeys*> admins) {
        TeamLogBuilder log(owner);
        log.add(owner, meWith(seed), TeamRole::member);
        for (const auto* admin : admins) log.add(owner, *admin, TeamRole::admin);
        return log;
    }
    TeamWorkspace workspace(const TeamLogBuilder& log) const { return {log.workspaceId(), "Design"}; }
    static TeamView view(const TeamLogBuilder& mine, const TeamLogBuilder& served, std::int64_t seq) {
        TeamView view{TeamLog::check(mine.objects(), mine.workspaceId())};
        view.finding = ForkFinding::make(ForkFinding::Kind::fork, ForkFinding::Source::service, seq, true, mine.head(),
                                         served.head(), std::nullopt);
        view.served = served.objects();
        return view;
    }
    static Bytes hashAt(const TeamLogBuilder& log, std::int64_t seq) {
        return *TeamLog::check(log.objects(), log.workspaceId()).hash(seq);
    }
};

TEST_F(ForkAnalysisTest, ServedHistoryGivesMineFirstThenTheirsWhenMineReachesTheSplit) {
    auto common = base({&admin2, &admin3});  // 4 entries
    auto mine = common.branch(4), served = common.branch(4);
    mine.add(owner, newcomer, TeamRole::member);
    served.add(owner, other, TeamRole::member);
    served.add(owner, newcomer, TeamRole::viewer);

    const auto forked = teams()->forked(view(mine, served, 5), workspace(mine));
    ASSERT_EQ(forked.options.size(), 2u);
    EXPECT_EQ(forked.options[0],
              (ResolveOption{
                  mine.head(), {5, hashAt(served, 5)}, true, std::string("owner"), {"admin-2", "admin-3"}, 2, false}));
    EXPECT_EQ(forked.options[1],
              (ResolveOption{
                  served.head(), {5, hashAt(mine, 5)}, false, std::string("owner"), {"admin-2", "admin-3"}, 2, false}));
    ASSERT_TRUE(forked.served);
    const TeamLog replayed = TeamLog::check(served.objects(), served.workspaceId());
    EXPECT_EQ(forked.served->states(), replayed.states());
    EXPECT_EQ(forked.served->failure(), std::nullopt);
    EXPECT_FALSE(forked.offer);
    EXPECT_FALSE(forked.servedResolvedAway);

    // A served object that does not verify ends the replay; what verified
    // before it still gives both options.
    auto broken = common.branch(4);
    broken.add(owner, other, TeamRole::member);
    Tamper flipped;
    flipped.flipSignature = true;
    broken.add(owner, newcomer, TeamRole::viewer, std::nullopt, flipped);
    const auto cut = teams()->forked(view(mine, broken, 5), workspace(mine));
    ASSERT_TRUE(cut.served && cut.served->failure());
    EXPECT_EQ(cut.served->failure()->seq, 6);
    EXPECT_EQ(cut.served->entries().size(), 5u);
    EXPECT_EQ(cut.options.size(), 2u);

    // This computer's history stops before the split: only keeping it is offered.
    const auto shortMine = common.branch(4);
    const auto one = teams()->forked(view(shortMine, served, 5), workspace(mine));
    ASSERT_EQ(one.options.size(), 1u);
    EXPECT_TRUE(one.options[0].mine);
    EXPECT_EQ(one.options[0].losing, (LogHead{5, hashAt(served, 5)}));
}

TEST_F(ForkAnalysisTest, ApprovalsNeededGrowAsAStrictMajorityOfEligibleAdmins) {
    const std::vector<const LogPersonKeys*> all{&admin2, &admin3, &admin4, &admin5};
    const std::vector<std::pair<std::size_t, std::optional<std::int64_t>>> cases{
        {1, std::nullopt}, {2, 2}, {3, 2}, {4, 3}};
    for (const auto& [count, needed] : cases) {
        auto common = base({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)});
        const auto at = common.nextSeq();
        auto mine = common.branch(at - 1), served = common.branch(at - 1);
        mine.add(owner, newcomer, TeamRole::member);
        served.add(owner, other, TeamRole::member);
        const auto forked = teams()->forked(view(mine, served, at), workspace(mine));
        ASSERT_EQ(forked.options.size(), 2u) << count;
        EXPECT_EQ(forked.options[0].eligible.size(), count);
        EXPECT_EQ(forked.options[0].needed, needed) << count;
    }
}

TEST_F(ForkAnalysisTest, HeadOfAnotherComputerGivesOneOptionOnlyWhenThisHistoryReachesIt) {
    auto log = base({&admin2, &admin3});  // 4 entries
    log.add(owner, newcomer, TeamRole::member);
    log.add(owner, other, TeamRole::member);  // 6 entries
    const LogHead theirs{7, Bytes(32, 0xee)};
    Anchor anchor;
    anchor.teams[log.workspaceId()] = AnchorTeam(hashAt(log, 1), AnchorHead(theirs), false);
    putStoreCopy(recordWith(seed, anchor));

    auto otherMacView = [&](const TeamLogBuilder& mine) {
        TeamView view{TeamLog::check(mine.objects(), mine.workspaceId())};
        view.finding = ForkFinding::make(ForkFinding::Kind::fork, ForkFinding::Source::otherMac, std::nullopt, false,
                                         mine.head(), std::nullopt, std::nullopt);
        return view;
    };
    EXPECT_TRUE(teams()->forked(otherMacView(log), workspace(log)).options.empty());

    log.add(owner, admin5, TeamRole::viewer);  // seq 7, another entry than the other computer's
    const auto forked = teams()->forked(otherMacView(log), workspace(log));
    ASSERT_EQ(forked.options.size(), 1u);
    EXPECT_EQ(forked.options[0].keep, log.head());
    EXPECT_EQ(forked.options[0].losing, theirs);
    EXPECT_TRUE(forked.options[0].mine);
}

TEST_F(ForkAnalysisTest, NoOptionsWithoutAFindingOrForASplitAtTheFirstEntry) {
    auto mine = base({&admin2});
    TeamView plain{TeamLog::check(mine.objects(), mine.workspaceId())};
    const auto none = teams()->forked(plain, workspace(mine));
    EXPECT_TRUE(none.options.empty());
    EXPECT_FALSE(none.served);

    // Another genesis: its replay fails for this team, and a foreign head at
    // seq 1 can never be the losing branch.
    TeamLogBuilder otherTeam(other);
    TeamView atOne = view(mine, otherTeam, 1);
    atOne.finding->theirs = AnchorHead(LogHead{1, hashAt(otherTeam, 1)});
    EXPECT_TRUE(teams()->forked(atOne, workspace(mine)).options.empty());
}

TEST_F(ForkAnalysisTest, ServedBranchThisHistoryResolvedAwayIsNoticed) {
    auto common = base({&admin2, &admin3});  // 4 entries
    auto losing = common.branch(4), mine = common.branch(4);
    losing.add(owner, other, TeamRole::member);
    mine.add(owner, newcomer, TeamRole::member);
    mine.resolve(owner, {5, hashAt(losing, 5)}, {&owner});

    const auto forked = teams()->forked(view(mine, losing, 5), workspace(mine));
    EXPECT_TRUE(forked.servedResolvedAway);
    EXPECT_FALSE(forked.offer);
}

class SwitchOfferTest : public ForkAnalysisTest {
  public:
    SwitchOfferTest() {
        auto common = base({&admin2, &admin3});  // 4 entries
        mine = common.branch(4);
        winning = common.branch(4);
        winning.add(owner, other, TeamRole::member);
    }
    void heardOwnerAt(const LogHead& head) {
        teams()->anchorGate(false)->heard(
            mine.workspaceId(), {HeardHead("owner", "0d7c4f64-98b5-4c4c-8f06-1a3c2fb0a9e1", std::nullopt, head, now,
                                           HeardHead::Source::heads)});
    }

    TeamLogBuilder mine{owner};
    TeamLogBuilder winning{owner};
};

TEST_F(SwitchOfferTest, ResolveKeepingTheServedHistoryOffersASwitchConfirmedByTheOwner) {
    mine.add(owner, newcomer, TeamRole::member);
    winning.resolve(admin2, {5, hashAt(mine, 5)}, {&admin2, &admin3});
    heardOwnerAt(winning.head());

    const auto forked = teams()->forked(view(mine, winning, 5), workspace(mine));
    ASSERT_TRUE(forked.offer);
    EXPECT_EQ(*forked.offer, (SwitchOffer{6, winning.head(), 5, "split", "admin-2", std::string("owner"),
                                          "Design's admins kept the other history. Switch to it?"}));
    ASSERT_TRUE(forked.winning);
    EXPECT_EQ(forked.winning->head(), winning.head());
}

TEST_F(SwitchOfferTest, OfferNobodyConfirmedHasNoConfirmer) {
    mine.add(owner, newcomer, TeamRole::member);
    winning.resolve(admin2, {5, hashAt(mine, 5)}, {&admin2, &admin3});

    const auto forked = teams()->forked(view(mine, winning, 5), workspace(mine));
    ASSERT_TRUE(forked.offer);
    EXPECT_EQ(forked.offer->confirmedBy, std::nullopt);
}

TEST_F(SwitchOfferTest, ResolveThatFailsAgainstThisComputersBranchOffersNothing) {
    // On this computer's branch admin-2 lost the admin role at the split, so
    // the approvals are no majority once that branch is known.
    mine.role(owner, "admin-2", TeamRole::member);
    winning.resolve(admin2, {5, hashAt(mine, 5)}, {&admin2, &admin3});
    heardOwnerAt(winning.head());
    ASSERT_FALSE(TeamLog::check(winning.objects(), winning.workspaceId()).failure());

    const auto forked = teams()->forked(view(mine, winning, 5), workspace(mine));
    EXPECT_FALSE(forked.offer);
    EXPECT_FALSE(forked.winning);
}

}  // namespace
}  // namespace tarnu::test
