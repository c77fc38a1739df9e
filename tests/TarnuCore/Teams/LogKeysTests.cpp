/*
 * Checks which key versions a replayed log says people still lack, and the member list that such a
 * log yields. Each test appends entries to a builder, replays the builder's objects through the
 * log check, and compares the answer with a literal map from user id to missing version numbers. A
 * drive log is read against a replay of its team log, so the drive test grows two builders side by
 * side. The people are shared constants made from fixed seeds, and a key change produces a new
 * value beside the old one.
 */
#include <gtest/gtest.h>

#include "TarnuCore/Teams/LogKeys.h"
#include "TarnuCrypto/Base64.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using test::DriveLogBuilder;
using test::LogPersonKeys;
using test::TeamLogBuilder;
using Missing = LogKeys::Missing;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);

TeamLog replay(const TeamLogBuilder& b) {
    auto log = TeamLog::check(b.objects(), b.workspaceId());
    // The streamed part runs only when the expectation fails, so `failure()` is not dereferenced
    // on a log that passed.
    EXPECT_FALSE(log.failure()) << rawValue(log.failure()->error.code());
    return log;
}

TEST(LogKeys, TeamVersionsStillToGive) {
    TeamLogBuilder b(alice);
    EXPECT_EQ(LogKeys::teamRecipients(replay(b)), Missing{});
    // A log without entries gives an empty answer too, though it has no state to read members
    // from.
    EXPECT_EQ(LogKeys::teamRecipients(TeamLog(b.workspaceId())), Missing{});

    b.add(alice, bob, TeamRole::admin);
    // Adding bob gives him no key by itself, so version 1 counts as missing. alice wrote the
    // genesis and is not listed.
    EXPECT_EQ(LogKeys::teamRecipients(replay(b)), (Missing{{"bob", {1}}}));

    b.keyPending(alice, 2, {"alice", "bob"});
    b.key(alice, 2);
    // The change to version 2 names bob, which settles version 2 for him but not the older one:
    // {1} stays.
    EXPECT_EQ(LogKeys::teamRecipients(replay(b)), (Missing{{"bob", {1}}}));

    // bob's new key holds nothing given before it.
    auto bob2 = bob.rekeyed(0x22);
    b.identity(bob, bob2);
    EXPECT_EQ(LogKeys::teamRecipients(replay(b)), (Missing{{"bob", {1, 2}}}));
    b.keyPending(alice, 3, {"alice", "bob"});
    b.key(alice, 3);
    // Version 3 was announced after bob's key change and reaches his new key, so only 1 and 2
    // remain.
    EXPECT_EQ(LogKeys::teamRecipients(replay(b)), (Missing{{"bob", {1, 2}}}));

    // An upgraded team's writer holds every version of the genesis.
    TeamLogBuilder upgraded(alice, "fedcba9876543210fedcba9876543210", &bob);
    EXPECT_EQ(LogKeys::teamRecipients(replay(upgraded)), Missing{});
}

TEST(LogKeys, DriveVersionsStillToGive) {
    TeamLogBuilder t(alice);
    t.add(alice, bob, TeamRole::admin);
    t.add(alice, carol, TeamRole::member);
    DriveLogBuilder d(t);
    d.genesis(alice, {{"alice", DriveRole::editor}, {"bob", DriveRole::editor}});
    // Captures both builders by reference and replays them from the start, so each call sees the
    // entries added so far.
    auto drive = [&] {
        auto log = DriveLog::check(d.objects(), replay(t), DriveLogBuilder::defaultAccess);
        EXPECT_FALSE(log.failure()) << rawValue(log.failure()->error.code());
        return LogKeys::driveRecipients(log, *log.team().state());
    };
    EXPECT_EQ(drive(), Missing{});

    d.add(alice, "carol", DriveRole::viewer);
    // carol was in the team from the start, but becomes a recipient only once the drive log adds
    // her.
    EXPECT_EQ(drive(), (Missing{{"carol", {1}}}));

    // The key goes to the keys the team log held when it was announced:
    // carol's key change after the announcement leaves her without it.
    d.keyPending(alice, 2, {"alice", "bob", "carol"});
    auto carol2 = carol.rekeyed(0x33);
    t.identity(carol, carol2);
    d.key(alice, 2);
    EXPECT_EQ(drive(), (Missing{{"carol", {1, 2}}}));

    // Someone who left the team is nobody's recipient.
    t.remove(bob, "bob");
    // No drive entry follows bob's removal from the team, so his drive entry still stands. The
    // newer team state alone takes him out of the recipients and the members.
    auto log = DriveLog::check(d.objects(), replay(t), DriveLogBuilder::defaultAccess);
    auto now = *log.team().state();
    EXPECT_EQ(LogKeys::driveRecipients(log, now), (Missing{{"carol", {1, 2}}}));
    EXPECT_EQ(log.state()->members(now), (std::vector<std::string>{"alice", "carol"}));
}

TEST(LogKeys, MemberListFromTheLog) {
    TeamLogBuilder b(alice);
    // Without a genesis there is no list at all, so the result may be dereferenced only for a log
    // that has entries.
    EXPECT_FALSE(LogKeys::memberList(TeamLog(b.workspaceId())));
    b.add(alice, bob, TeamRole::admin);
    b.add(alice, carol, TeamRole::member);
    auto list = *LogKeys::memberList(replay(b));
    EXPECT_EQ(list.format, 1);
    EXPECT_EQ(list.workspaceId, b.workspaceId());
    EXPECT_FALSE(list.former);
    ASSERT_EQ(list.members.size(), 3u);
    EXPECT_EQ(list.members[1].userId, "bob");
    EXPECT_EQ(list.members[1].email, "bob@example.com");
    EXPECT_EQ(list.members[1].publicKey, base64Encode(bob.x25519));
    EXPECT_EQ(list.members[1].signingKey, base64Encode(bob.signing.publicKey()));

    // carol changes keys before she is removed, so that her former entry can show it carries her
    // last keys and not the ones she joined with.
    auto carol2 = carol.rekeyed(0x33);
    b.identity(carol, carol2);
    b.remove(alice, "carol");
    auto log = replay(b);
    list = *LogKeys::memberList(log);
    // Current and former entries alike are expected to carry the time of the log's last state.
    auto added = std::chrono::system_clock::time_point(std::chrono::seconds(log.state()->at));
    ASSERT_EQ(list.members.size(), 2u);
    ASSERT_TRUE(list.former);
    ASSERT_EQ(list.former->size(), 1u);
    const auto& former = list.former->front();
    EXPECT_EQ(former.userId, "carol");
    EXPECT_EQ(former.publicKey, base64Encode(carol2.x25519));
    EXPECT_EQ(former.signingKey, base64Encode(carol2.signing.publicKey()));
    for (const auto& entry : list.members) EXPECT_EQ(entry.added, added);
    EXPECT_EQ(former.added, added);
}

}  // namespace
}  // namespace tarnu
