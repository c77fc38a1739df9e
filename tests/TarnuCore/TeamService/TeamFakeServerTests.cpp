#include <gtest/gtest.h>

#include "support/ServiceFixture.h"
#include "support/TeamFake.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using namespace test;

// What the team fake answers where the client parses it: the team a genesis
// names, log pages, and appends taken only on the head. No object is reached,
// so no bucket is needed.
TEST(TeamFake, NamesTeamsByTheirGenesisPagesTheirLogsAndTakesAppendsOnlyOnTheHead) {
    R2Credentials nowhere{"account", "key", "secret", "bucket", std::nullopt};
    TeamFake fake(nowhere);
    auto client = [&](const nlohmann::json& session) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(session.get<TarnuAPI::Session>());
        return std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
    };
    auto ada = client(fake.addAccount("user-1", "ada@example.com", TeamLogBuilder::start));
    auto bo = client(fake.addAccount("user-2", "bo@example.com", TeamLogBuilder::start));

    const auto owner = logPerson("user-1", 0x41);
    TeamLogBuilder team(owner);
    auto row = ada->createTeam(team.objects().front());
    EXPECT_EQ(row.id, team.workspaceId());
    EXPECT_EQ(row.role, TeamWorkspace::Role::owner);
    EXPECT_EQ(ada->teams().size(), 1u);
    EXPECT_TRUE(bo->teams().empty());
    EXPECT_TRUE(serviceErrorOf([&] { bo->teamKeys(row.id); }).isRefused(403, "forbidden"));

    // On the head it is taken; the same seq again, or a prev that is not the
    // head's hash, has the log moved on.
    auto second = team.invite(owner, "i2", TeamRole::member, LogInviteKind::email, 4'000'000'000);
    EXPECT_EQ(ada->appendTeamLog(row.id, second).seq, 2);
    auto stale = team.branch(1).invite(owner, "other", TeamRole::member, LogInviteKind::email, 4'000'000'000);
    EXPECT_TRUE(serviceErrorOf([&] { ada->appendTeamLog(row.id, stale); }).isRefused(409, "log_moved"));
    auto third = team.invite(owner, "i3", TeamRole::member, LogInviteKind::email, 4'000'000'000, nullptr,
                             Tamper{.prev = std::optional<Bytes>(Bytes(32, 7))});
    EXPECT_TRUE(serviceErrorOf([&] { ada->appendTeamLog(row.id, third); }).isRefused(409, "log_moved"));

    // Pages of one: the head names the whole log.
    {
        std::lock_guard lock(fake.mutex);
        fake.logPageSize = 1;
    }
    auto page = ada->teamLog(row.id, 1);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].seq, 2);
    EXPECT_EQ(page.objects()[0], second);
    EXPECT_EQ(page.head.seq, 2);
    // A hostile service cuts what it serves, not what it keeps.
    {
        std::lock_guard lock(fake.mutex);
        fake.hostile[row.id].cutBelow = 2;
    }
    EXPECT_EQ(ada->teamLog(row.id, 0).head.seq, 1);
    EXPECT_TRUE(serviceErrorOf([&] { ada->appendTeamLog(row.id, stale); }).isRefused(409, "log_moved"));
}

}  // namespace
}  // namespace tarnu
