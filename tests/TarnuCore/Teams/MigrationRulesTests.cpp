/*
 * Checks how an upgraded team's log is held against a member list: how far the opening run of adds
 * reaches, who differs, why an upgrade is refused, who may sign an abandonment and which status
 * line is shown. Logs come from the builder or, where the committed key versions matter, from a
 * genesis put together by hand. Refusals are thrown by the check and turned into values by a
 * helper, so each expectation can vary the inputs and name the rule that answers first.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "TarnuCore/Teams/MigrationRules.h"
#include "TarnuCrypto/Base64.h"
#include "support/TestLogBuilder.h"

namespace tarnu {
namespace {

using test::LogPersonKeys;
using test::TeamLogBuilder;
using Refusal = MigrationRules::Refusal;
using Case = Refusal::Case;

const LogPersonKeys alice = test::logPerson("alice", 0x01);
const LogPersonKeys bob = test::logPerson("bob", 0x02);
const LogPersonKeys carol = test::logPerson("carol", 0x03);
const std::string legacyId = "fedcba9876543210fedcba9876543210";

// With `signing` false the entry lacks a signing key while its X25519 key still matches, which is
// enough to make it differ from the person in the log.
MemberList::Entry listed(const LogPersonKeys& p, bool signing = true) {
    return MemberList::Entry::make(p.userId, p.userId + "@example.com", p.x25519,
                                   signing ? std::optional<ByteView>(p.signing.publicKey()) : std::nullopt, {});
}

TeamLog logOf(const TeamLogBuilder& b) { return TeamLog::check(b.objects(), b.workspaceId()); }

// An upgrade genesis by alice committing to these key versions.
TeamLog upgradeWith(std::vector<KeyVersionHash> k) {
    // The legacy id inside the genesis marks it as an upgrade, and the log is then checked under
    // that same id. alice is the only person this log knows.
    TeamOp::Genesis genesis{Bytes(32, 0xa5), alice.person(), std::move(k), "Team", legacyId, std::nullopt};
    TeamLogEntry entry{std::nullopt, 1, std::nullopt, TeamLogBuilder::start, "alice", TeamOp{genesis}};
    return TeamLog::check(std::vector{entry.signedWith(alice.signing)}, legacyId);
}

std::optional<Refusal> refusal(const TeamLog& log, const MemberList& list, const std::map<std::int64_t, Bytes>& held,
                               const LogPerson& me, const std::map<std::string, TeamRole>& roles = {}) {
    // Only a `Refusal` becomes a value; any other exception escapes and fails the test. The third
    // argument is "alice" in every call, whoever wrote the log.
    try {
        MigrationRules::check(log, list, "alice", roles, held, me);
        return std::nullopt;
    } catch (const Refusal& r) {
        return r;
    }
}

TEST(MigrationRules, BlockEndDifferencesAndCheckHead) {
    TeamLogBuilder b(alice, legacyId);
    // The genesis counts as part of the block, so a log holding nothing else ends it at 1, and the
    // check head is the head after that entry.
    EXPECT_EQ(MigrationRules::addsEnd(logOf(b)), 1);
    EXPECT_EQ(MigrationRules::checkHead(logOf(b)), logOf(b).states()[0].head);
    b.add(alice, bob, TeamRole::admin);
    b.add(alice, carol, TeamRole::member);
    const auto blockHead = b.head();
    b.role(alice, "carol", TeamRole::viewer);
    b.add(alice, test::logPerson("dave", 4), TeamRole::member);  // after the block: never compared
    auto log = logOf(b);
    ASSERT_FALSE(log.failure());
    // The genesis and two adds make 3. The role change is entry 4 and closes the block, so dave's
    // add, entry 5, lies outside it even though it is an add.
    EXPECT_EQ(MigrationRules::addsEnd(log), 3);
    EXPECT_EQ(MigrationRules::addsEnd(TeamLog(legacyId)), 0);
    EXPECT_EQ(MigrationRules::checkHead(log), blockHead);

    // bob is listed without a signing key and carol not at all, which gives one difference of each
    // kind. dave is missing from the list too but isn't reported, as he came after the block.
    const auto list = MemberList::make(legacyId, {listed(alice), listed(bob, false)});
    EXPECT_EQ(MigrationRules::differences(log, list),
              (std::vector<MigrationDifference>{{"bob", "bob@example.com", MigrationDifference::Kind::keyDiffers},
                                                {"carol", "carol@example.com", MigrationDifference::Kind::notInList}}));
    // Any difference keeps the check from being skipped, even in a log the owner wrote; the next
    // line has the same log and no differences.
    EXPECT_FALSE(MigrationRules::skipsCheck(log, MigrationRules::differences(log, list)));
    EXPECT_TRUE(MigrationRules::skipsCheck(log, {}));  // the owner wrote it

    // A confirm entry moves the check head to it.
    std::vector<TeamOp::ConfirmedMember> members;
    // `states()[2]` is the state after the third entry, the end of the block. carol is still a
    // member there, although entry 4 has since made her a viewer.
    for (const auto& [id, m] : log.states()[2].members) members.push_back({id, m.role, m.ed25519});
    b.confirm(alice, blockHead, members);
    const auto confirmed = logOf(b);
    ASSERT_FALSE(confirmed.failure());
    EXPECT_EQ(MigrationRules::checkHead(confirmed), b.head());
}

TEST(MigrationRules, CheckRefusesInItsOrder) {
    const auto list = MemberList::make(legacyId, {listed(alice), listed(bob)});
    // Maps a version to the same value the genesis commits to for it. Against the committed
    // versions 1, 2 and 4, this reader agrees on 1 and holds a 3 that the log leaves out.
    const std::map<std::int64_t, Bytes> held{{1, Bytes(32, 1)}, {3, Bytes(32, 3)}};
    const auto me = alice.person();
    const auto log = upgradeWith({{1, Bytes(32, 1)}, {2, Bytes(32, 2)}, {4, Bytes(32, 4)}});
    ASSERT_FALSE(log.failure());

    const auto missing = refusal(log, list, held, me);
    ASSERT_TRUE(missing);
    // Versions 2 and 4 are in the log but not held, and that is no reason to refuse; only a held
    // version that the log lacks is.
    EXPECT_EQ(*missing, Refusal::missingVersion(3, Bytes(32, 3)));
    EXPECT_EQ(missing->text(), "it leaves out key version 3");
    auto otherOne = held;
    otherOne[1] = Bytes(32, 9);
    // Version 3 is still missing here, yet the mismatch at version 1 is what gets reported.
    EXPECT_EQ(refusal(log, list, otherOne, me), Refusal::keyMismatch(1));
    EXPECT_EQ(refusal(log, list, {{1, Bytes(32, 1)}, {2, Bytes(32, 2)}}, me), std::nullopt);

    // bob is in the member list but not in the log, and it's the log that must contain the reader.
    EXPECT_EQ(refusal(log, list, {}, bob.person()), Refusal::plain(Case::ownEntry));
    // The log has a signing key for alice and the list has none. Her own entry passes, so the
    // refusal comes from comparing the owner with the list.
    EXPECT_EQ(refusal(log, MemberList::make(legacyId, {listed(alice, false)}), {}, me),
              Refusal::plain(Case::fakeOwner));
    // A genesis without a legacy id starts an ordinary team, so there is no upgrade to check.
    EXPECT_EQ(refusal(logOf(TeamLogBuilder(alice)), list, {}, me), Refusal::plain(Case::notMigrated));

    // Written by bob, whom the roles make a member.
    TeamLogBuilder byBob(alice, legacyId, &bob);
    EXPECT_EQ(refusal(logOf(byBob), list, {}, me, {{"bob", TeamRole::member}}), Refusal::plain(Case::writerNotAdmin));
    // A writer without any role is treated like a plain member. alice needed no role in the cases
    // above because she is the one passed as "alice" to the check.
    EXPECT_EQ(refusal(logOf(byBob), list, {}, me, {}), Refusal::plain(Case::writerNotAdmin));
}

TEST(MigrationRules, AbandonSignersNeedAUsableSigningKey) {
    auto shortKey = listed(carol);
    // 31 bytes is valid Base64 but no Ed25519 key. carol is an admin, yet she is left out of the
    // signers and the others are still returned.
    shortKey.signingKey = base64Encode(Bytes(31, 3));
    const auto list = MemberList::make(legacyId, {listed(alice), listed(bob), shortKey});
    const auto signers = MigrationRules::abandonSigners(
        list, "alice", {{"alice", TeamRole::owner}, {"bob", TeamRole::admin}, {"carol", TeamRole::admin}});
    // The owner is returned separately and isn't repeated among the admins.
    EXPECT_EQ(signers.owner, (Abandon::Signer{"alice", alice.signing.publicKey()}));
    EXPECT_EQ(signers.admins, (std::vector<Abandon::Signer>{{"bob", bob.signing.publicKey()}}));
}

TEST(MigrationRules, StatusLines) {
    const std::vector<MigrationDifference> differences{{"b", "b@x", MigrationDifference::Kind::keyDiffers},
                                                       {"c", "c@x", MigrationDifference::Kind::notInList}};
    auto status = [](bool signed_, bool migrated, bool confirmed, bool checked, bool owner,
                     std::vector<MigrationDifference> d = {}) {
        MigrationStatus s;
        s.signed_ = signed_;
        s.migrated = migrated;
        s.confirmed = confirmed;
        s.checked = checked;
        s.ownerShouldConfirm = owner;
        s.ownerEmail = "o@x";
        s.differences = std::move(d);
        return s;
    };
    // The rows fix which message wins when several could apply. A request to the owner to confirm
    // comes before differences, and differences come before the plain state. Signed but not
    // migrated gives no line at all. While confirmation is pending, `checked` decides only whether
    // the advice to compare the history code is added.
    const std::vector<std::pair<MigrationStatus, std::optional<std::string>>> rows = {
        {status(false, false, false, false, false), "T's member list isn't signed yet. An admin can upgrade it."},
        {status(true, false, true, false, false), std::nullopt},
        {status(true, true, false, false, true, differences),
         "Confirm T's upgrade: check its members and their roles."},
        {status(true, true, true, true, false, differences),
         "T's upgrade needs an admin's attention: b@x's key differs from the team's list; c@x isn't in the team's "
         "list."},
        {status(true, true, true, true, false), std::nullopt},
        {status(true, true, true, false, false), "T now has signed history. Check its history code with o@x once."},
        {status(true, true, false, true, false), "Waiting for o@x to confirm T's upgrade."},
        {status(true, true, false, false, false),
         "Waiting for o@x to confirm T's upgrade. Until then, check its history code with an admin."},
    };
    for (const auto& [s, line] : rows) EXPECT_EQ(s.line("T"), line);
    EXPECT_EQ(migrationDifferenceKindFromRawValue("keyDiffers"), MigrationDifference::Kind::keyDiffers);
    // An unknown kind reads as nothing rather than as some default difference.
    EXPECT_EQ(migrationDifferenceKindFromRawValue("other"), std::nullopt);
}

}  // namespace
}  // namespace tarnu
