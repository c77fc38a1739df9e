// The checks every computer runs on an upgrade to signed history it did not
// write, each person on a team service of their own over the team fake.

#include <gtest/gtest.h>

#include "MigrationFixture.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using namespace test;
using Check = TarnuTeamService::MigrationCheck;

class MigrationChecks : public LegacyTeamTest {
  public:
    TeamLog served() { return TeamLog::check(log(), team); }
    Check check(const std::string& id, const TeamLog& log) {
        return people.at(id).teams->migrationDifferences(log, "Acme");
    }
    // Admin A writes the upgrade: its genesis, the adds of the admins and
    // the first member; the second member, without a signing key in the
    // list, is left out.
    void adminWrites() {
        auto& a = people.at(adminA);
        a.teams->migrate(a.workspace(team), std::nullopt, {});
    }
};

TEST_F(MigrationChecks, WhoIsInTheBlockDecidesWhatTheUpgradeIsHeldAgainst) {
    adminWrites();
    const TeamLog upgrade = served();
    ASSERT_EQ(MigrationRules::addsEnd(upgrade), 3);
    // Written by an admin: not trusted before the owner confirms.
    EXPECT_EQ(check(member1, upgrade), Check::no);
    // In the older list but not in the signed history: the writer may still
    // be adding people.
    EXPECT_EQ(check(member2, upgrade), Check::cannotTell);
    auto& owner = people.at(ownerId);
    owner.teams->confirmMigration(owner.workspace(team), true);
    EXPECT_EQ(check(member1, served()), Check::yes);

    // A member of the block whose computer holds no team key cannot open
    // the list it is held against; someone outside the block needs none.
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).keys.erase(member1);
        fake.teams.at(team).keys.erase(member2);
    }
    EXPECT_EQ(sentenceOf([&] { check(member1, upgrade); }),
              TeamError::upgradeRefused("Acme", "this computer can't open the team's list").what());
    EXPECT_EQ(check(member2, upgrade), Check::no);
}

TEST_F(MigrationChecks, AnOwnersUpgradeIsTrustedAtOnce) {
    auto& owner = people.at(ownerId);
    owner.teams->migrate(owner.workspace(team), std::nullopt, {});
    // The owner's own confirmation follows its block; without it the
    // upgrade is trusted already, its writer being the owner.
    const TeamLog upgrade = served();
    const TeamLog block = upgrade.prefix(MigrationRules::addsEnd(upgrade));
    ASSERT_FALSE(block.states().back().confirmed);
    EXPECT_EQ(check(adminB, block), Check::yes);
}

TEST_F(MigrationChecks, NothingIsAskedOfALogThatIsNoUpgradeOrOfAGateNotLoaded) {
    const TeamLogBuilder plain(logPerson(member1, 0x31));
    const TeamLog signedTeam = TeamLog::check(plain.objects(), plain.workspaceId());
    const auto before = fake.service.requests().size();
    EXPECT_EQ(check(member1, signedTeam), Check::no);
    EXPECT_EQ(check(member1, TeamLog(team)), Check::no);
    EXPECT_EQ(fake.service.requests().size(), before);

    // A published abandon is not looked for while no gate is loaded.
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).abandon = LogObject{"e30=", "e30="};
    }
    auto& b = people.at(adminB);
    auto fresh =
        std::make_shared<TarnuTeamService>(b.api, std::make_shared<ServiceObjectStore>(b.api), testVault(),
                                           SyncDevice{"device-" + b.id, "Computer", std::nullopt},
                                           folder.path() / "fresh", b.keychain, false, nullptr, nullptr, nullptr);
    EXPECT_FALSE(fresh->abandonment(b.workspace(team)));
    EXPECT_EQ(fake.service.requests("GET", "/v1/workspaces/" + std::string(team) + "/abandon").size(), 0u);
}

}  // namespace
}  // namespace tarnu
