/*
 * Follows a team key change from a member's removal to the closing log entry, and takes up changes
 * that were left open. A removal adds "remove", "keyPending" and "key" entries to the team log,
 * while the wrapped copies for the remaining members are stored at the fake service as
 * pendingBody. The tests read both sides, since the log records only the key's hash and the copies
 * carry the key itself. Tests that write entries of their own or move the clock call compared()
 * before asking the service to continue.
 */
#include <gtest/gtest.h>

#include "MemberChangesFixture.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/TeamSigner.h"
#include "TarnuCrypto/DriveKey.h"
#include "TarnuCrypto/Teams/WorkspaceKey.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The user owns the team with B and C in it.
class KeyRotation : public MemberChangesTest {
  public:
    // Every test starts with this history: the user, B as admin and C as member, so removing C
    // leaves two recipients.
    KeyRotation() {
        start();
        add(keys, b, TeamRole::admin);
        add(keys, c, TeamRole::member);
        compared();
    }
    // User ids in the order the copies were stored, or an empty list when no change was stored. It
    // locks the mutex itself, so the caller must not hold it.
    std::vector<std::string> storedRecipients() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        if (pendingBody)
            for (const auto& copy : (*pendingBody)["keys"]) out.push_back(copy["userId"]);
        return out;
    }
};

TEST_F(KeyRotation, RecipientsFollowTheLogsOrderOfUserIdsNotTheBytes) {
    // U+FF21 comes before U+1F600 in UTF-8 bytes, after it in UTF-16 units.
    const LogPersonKeys wide = logPerson("\xEF\xBC\xA1", 0x31);
    const LogPersonKeys smile = logPerson("\xF0\x9F\x98\x80", 0x32);
    add(keys, wide, TeamRole::member);
    add(keys, smile, TeamRole::member);
    compared();

    const auto rotation = teams()->removing(member(c, Role::member), team);
    ASSERT_TRUE(rotation);
    // The team starts at version 1, so the first change makes version 2.
    EXPECT_EQ(rotation->keyVersion, 2);
    EXPECT_TRUE(rotation->leftOut.empty());
    // In UTF-16, U+1F600 starts with the unit D83D, which is below FF21, so smile precedes wide.
    // In UTF-8 the first bytes are F0 and EF, which would put wide first.
    EXPECT_EQ(storedRecipients(), (std::vector<std::string>{me, b.userId, smile.userId, wide.userId}));
    const TeamLog served = log();
    const TeamState& last = served.states().back();
    // Neither an open change nor a due one is left: the removal carried the rotation through to
    // its end.
    EXPECT_FALSE(last.pending);
    EXPECT_FALSE(last.rotationDue);
    // Each copy opens for its recipient only, to the key the log records.
    std::lock_guard lock(mutex);
    // The user's copy comes first because of the order checked above.
    const auto& mine = (*pendingBody)["keys"][0];
    ASSERT_EQ(mine["userId"], me);
    const SymmetricKey key =
        WorkspaceKey::unwrap(*base64Decode(mine["wrapped"].get<std::string>()), team.id, 2, identity);
    const auto hash = TeamKeyGrant::keyHash(key);
    // Hashing the unwrapped key and comparing it with the log's entry for version 2 ties the
    // stored copy to the announced key.
    EXPECT_EQ(*last.k.find(2), Bytes(hash.begin(), hash.end()));
    EXPECT_EQ(base64Decode((*pendingBody)["pendingId"].get<std::string>())->size(), 16u);
}

TEST_F(KeyRotation, ARemovedMemberOpensNoCommentWrittenBeforeOrAfterTheChange) {
    // C holds version 1 of the team key, as every member did before.
    const Workspace removedView =
        Workspace::shared(team.id, store, {{1, Bytes(teamKey.bytes().begin(), teamKey.bytes().end())}});
    const TeamSigner signer{me, identity, SyncDevice{"device-1", "Here", std::nullopt}, std::nullopt, {}};
    // Seals a comment with the given view and puts it straight into the store, so the view decides
    // which key version protects it.
    auto post = [&](const Workspace& w, const std::string& text) {
        Comment comment;
        comment.id = CommentKeys::newId();
        comment.driveId = UUID::random();
        comment.itemId = UUID::random();
        comment.author = me;
        comment.created = Date(std::chrono::seconds(now));
        comment.text = text;
        store->putObject(CommentKeys::key(team.id, comment.driveId, comment.itemId, comment.id),
                         w.sealComment(comment, signer));
        return comment;
    };
    // Reads the object as it is stored now, not as it was posted, so a comment that was sealed
    // again in between is tried in its new form.
    auto opens = [&](const Workspace& w, const Comment& comment) {
        const auto key = CommentKeys::key(team.id, comment.driveId, comment.itemId, comment.id);
        const auto stored = store->getObject(key, std::nullopt);
        const auto opened =
            w.openComment(stored.data, comment.id, comment.author, comment.driveId, comment.itemId, std::nullopt);
        return opened && opened->comment.text == comment.text;
    };
    const Comment earlier = post(teams()->open(team), "before");
    // Shows that C's view could read the comment at first; without this the later refusal might
    // only mean a broken set-up.
    ASSERT_TRUE(opens(removedView, earlier));
    // The removal learns from this list which stored comments exist. The earlier comment has to be
    // on it to be sealed again under the new key.
    fake.service.on("GET", "/v1/workspaces/" + team.id + "/comments/keys", [&](const FakeRequest&) {
        return FakeResponse{200, nlohmann::json{{"keys", nlohmann::json::array({CommentKeys::key(
                                                             team.id, earlier.driveId, earlier.itemId, earlier.id)})}}
                                     .dump()};
    });

    const std::size_t before = log().entries().size();
    EXPECT_EQ(teams()->removing(member(c, Role::member), team), (TarnuTeamService::Rotation{2, {}}));
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"remove", "keyPending", "key"}));

    // The members still in the team hold version 2 as well.
    SymmetricKey next = SymmetricKey::generate();
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(pendingBody);
        // Takes the real version 2 key from the user's stored copy. If there were none, the random
        // key in `next` would remain and the earlier comment would not open below.
        for (const auto& copy : (*pendingBody)["keys"])
            if (copy["userId"] == me)
                next = WorkspaceKey::unwrap(*base64Decode(copy["wrapped"].get<std::string>()), team.id, 2, identity);
    }
    // This view holds versions 1 and 2, and new comments are sealed with the higher one.
    const Workspace remaining = removedView.adding(next, 2);
    ASSERT_EQ(remaining.keyVersion, 2);
    const Comment later = post(remaining, "after");
    for (const Comment& each : {earlier, later}) {
        SCOPED_TRACE(each.text);
        // The later comment needs version 2 from the start. The earlier one was sealed with
        // version 1, which C still has, so it is closed to C only because its stored object was
        // replaced.
        EXPECT_FALSE(opens(removedView, each));
        EXPECT_TRUE(opens(remaining, each));
    }
}

// The unusable copy an open change may find at the service.
struct WaitCase {
    // Becomes the suffix of the test's name.
    const char* name;
    bool storeCopy;     // a copy for the user is served
    bool ofAnotherKey;  // and it opens to a key the change does not name
};

// Runs the same waiting test for a missing copy and for a wrong one, since neither lets the user
// complete the open change. The usable copy has its own test below.
class OpenChangeWithoutCopy : public KeyRotation, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(OpenChangeWithoutCopy, WaitsADayOnTheInjectedClockThenBeginsAgainWithANewKey) {
    // Writes the removal and the pending entry by hand and stops before the "key" entry, which
    // leaves the change open.
    write(keys, TeamOp::Remove{c.userId});
    const SymmetricKey announced = SymmetricKey::generate();
    const auto hash = TeamKeyGrant::keyHash(announced);
    const Bytes firstId(16, 0x5e);
    write(keys, KeyPendingOp{2, Bytes(hash.begin(), hash.end()), {me, b.userId}, firstId});
    // The wait is counted from the time of the pending entry, not from when this computer first
    // saw it.
    const std::int64_t at = log().states().back().pending->at;
    if (GetParam().storeCopy) {
        const SymmetricKey copied = GetParam().ofAnotherKey ? SymmetricKey::generate() : announced;
        std::lock_guard lock(mutex);
        // Correctly wrapped for the user and filed under the right pending id, so in the wrong-key
        // case unwrapping works and only the hash gives it away.
        pendingBody = nlohmann::json{
            {"pendingId", base64Encode(firstId)},
            {"keys",
             {{{"userId", me},
               {"wrapped", base64Encode(WorkspaceKey::wrap(copied, team.id, 2, identity.publicKey()))}}}}};
    }

    // One second short of the limit: nothing is returned and nothing is written.
    now = at + TarnuTeamService::keyChangeWait - 1;
    compared();
    const std::size_t before = log().entries().size();
    EXPECT_FALSE(teams()->finishRotation(team));
    EXPECT_EQ(log().entries().size(), before);

    // The limit itself already counts as waited out.
    now = at + TarnuTeamService::keyChangeWait;
    compared();
    // Still version 2, because the abandoned change never got its "key" entry and so did not use
    // up the number.
    EXPECT_EQ(teams()->finishRotation(team), (TarnuTeamService::Rotation{2, {}}));
    EXPECT_EQ(opsAfter(before), (std::vector<std::string>{"keyPending", "key"}));
    const TeamLog served = log();
    // `before` was the entry count ahead of the second call, so as an index it points at the first
    // entry that call wrote.
    const auto& begun = std::get<KeyPendingOp>(served.entries()[before].content.op.payload);
    EXPECT_EQ(begun.version, 2);
    // A new id and a new hash show that the announced key was dropped rather than announced again.
    EXPECT_NE(begun.pendingId, firstId);
    EXPECT_NE(begun.hash, Bytes(hash.begin(), hash.end()));
}

INSTANTIATE_TEST_SUITE_P(Copies, OpenChangeWithoutCopy,
                         ::testing::Values(WaitCase{"none", false, false}, WaitCase{"ofAnotherKey", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyRotation, AnOpenChangeWithTheUsersCopyIsCompletedWithIt) {
    write(keys, TeamOp::Remove{c.userId});
    const SymmetricKey announced = SymmetricKey::generate();
    const auto hash = TeamKeyGrant::keyHash(announced);
    const Bytes pendingId(16, 0x5f);
    write(keys, KeyPendingOp{2, Bytes(hash.begin(), hash.end()), {me, b.userId}, pendingId});
    {
        std::lock_guard lock(mutex);
        pendingBody = nlohmann::json{
            {"pendingId", base64Encode(pendingId)},
            {"keys",
             {{{"userId", me},
               {"wrapped", base64Encode(WorkspaceKey::wrap(announced, team.id, 2, identity.publicKey()))}}}}};
    }
    compared();
    const std::size_t before = log().entries().size();
    // The clock is not moved here: with a copy that matches the announced hash there is no wait.
    EXPECT_EQ(teams()->finishRotation(team), (TarnuTeamService::Rotation{2, {}}));
    // Only the closing entry is added; a second "keyPending" would mean the change had been
    // started over.
    ASSERT_EQ(opsAfter(before), (std::vector<std::string>{"key"}));
    EXPECT_EQ(std::get<TeamOp::Key>(log().entries().back().content.op.payload).pendingId, pendingId);
}

TEST_F(KeyRotation, NothingIsWrittenWhenNothingIsDueOrTheTeamIsNotListed) {
    const std::size_t before = log().entries().size();
    EXPECT_FALSE(teams()->finishRotation(team));
    // A team id that is not in the user's list gives an empty result instead of an exception.
    EXPECT_FALSE(teams()->finishRotation(std::string("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f")));
    EXPECT_EQ(log().entries().size(), before);
}

TEST(SortByDrive, OrdersByTheUpperCaseIdText) {
    // Given in the order B0, 0A, A0. Digits sort before letters in the text, so the result is 0A,
    // A0, B0, and checking both ends settles the middle. The errors are only there to fill the
    // pairs.
    std::vector<std::pair<UUID, TeamError>> drives{
        {*UUID::parse("b0000000-0000-4000-8000-000000000001"), TeamError::notSignedIn()},
        {*UUID::parse("0a000000-0000-4000-8000-000000000002"), TeamError::badName()},
        {*UUID::parse("a0000000-0000-4000-8000-000000000003"), TeamError::ownerRole()}};
    TarnuTeamService::sortByDrive(drives);
    EXPECT_EQ(drives[0].first.uppercased(), "0A000000-0000-4000-8000-000000000002");
    EXPECT_EQ(drives[2].first.uppercased(), "B0000000-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace tarnu::test
