/*
 * Tests how anchor heads carried in signed activity batches become heard heads, first as a plain
 * conversion of one batch and then as a scan over listed days. The fixture keeps two things in
 * step: the sealed object in `store`, and a row in `batches` that the fake service's route returns
 * as that day's list. A scan reads the list from the service and the objects through `counted`, a
 * wrapper over the same store that records calls. The route must be installed before a scan can
 * find a batch.
 */
#include <gtest/gtest.h>

#include "TarnuCore/TeamService/LegacyScan.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "TarnuCrypto/Signatures.h"
#include "TeamContextFixture.h"

namespace tarnu::test {
namespace {

// The key parts carry 1999 while the batch carries 1'700'000'000'999, so a result of 1'700'000'000
// shows that the time comes from the batch, in milliseconds, with the 999 dropped. User and device
// come from the key parts, as the batch leaves them unset.
TEST(ActivityHead, TakesTheBatchTimeInWholeSecondsAndRefusesTimesBefore1970) {
    ActivityBatch batch;
    const ActivityKeyParts parts{"2026-12-27", "user-2", "dev", 1999, std::nullopt};
    // A batch without a team head yields nothing, whatever its key says.
    EXPECT_FALSE(activityHead(batch, parts));
    batch.teamHead = AnchorHead{3, Bytes(32, 3)};
    batch.seq = 1'700'000'000'999;
    auto head = activityHead(batch, parts);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->at, 1'700'000'000);
    EXPECT_EQ(head->userId, "user-2");
    EXPECT_EQ(head->device, "dev");
    EXPECT_EQ(head->seq, 3);
    EXPECT_EQ(head->source, HeardHead::Source::activity);
    EXPECT_FALSE(head->access);
    // Plain integer division would turn -1 / 1000 into 0, which looks like a valid time, so this
    // pins the refusal right below zero.
    batch.seq = -1;
    EXPECT_FALSE(activityHead(batch, parts));
}

class ActivityScan : public TeamContextTest {
  public:
    ActivityScan() {
        team = {"legacy-team", "Old team"};
        // The identity listed here, 0x22, is the one a batch of user-2 must be signed with to be
        // heard.
        workspace.changeMembers([&](MemberList& list) {
            list.put(MemberList::Entry::make("user-2", "u2@example.com", identityWith(0x22), {}));
        });
        teams()->anchorGate(false);
    }

    // A batch of `author` sealed for the team and signed with `signer`'s key;
    // its row is listed under its day.
    std::string putBatch(const std::string& author, const IdentityKey& signer, std::int64_t seq,
                         std::optional<std::string> access = std::nullopt) {
        ActivityBatch batch;
        batch.workspaceId = team.id;
        batch.userId = author;
        batch.device = "dev";
        batch.deviceName = "There";
        batch.day = "2026-12-27";
        batch.seq = seq;
        batch.accessId = access;
        batch.teamHead = AnchorHead{4, Bytes(32, 4)};
        const auto key = ActivityKeys::key(team.id, batch.day, author, "dev", seq, access);
        // Author and signer are separate: the batch and its key name `author` even when another
        // identity signs, which is how a forged batch is made.
        store->putObject(key, SignedEnvelope::seal(batch.encode(), labels::activity, batch.signingContext(),
                                                   signer.signingKey, workspace.vault));
        std::lock_guard lock(mutex);
        batches[batch.day].push_back({{"key", key}, {"userId", author}});
        return key;
    }
    bool scan() { return teams()->scanActivity(team, workspace, {"2026-12-27"}); }

    // Must stay above `workspace`, whose initialiser uses it: members are initialised in
    // declaration order.
    std::shared_ptr<FaultyObjectStore> counted = std::make_shared<FaultyObjectStore>(store);
    // The id is spelled out because this runs before the constructor body sets `team`; the two
    // must stay equal.
    Workspace workspace = Workspace::shared("legacy-team", counted, {{1, Bytes(32, 0x61)}});
};

TEST_F(ActivityScan, HearsOnlyHeadsOfBatchesTheirAuthorsSignedAndReadsEachBatchOnce) {
    fake.service.on("GET", "/v1/workspaces/legacy-team/activity", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        auto day = request.query.find("day");
        return FakeResponse{200, nlohmann::json{{"batches", batches[day->second]}}.dump()};
    });
    // Signed with 0x29 instead of the listed 0x22. It gives no head but still counts as harvested,
    // so it is not fetched on each later scan.
    const auto forged = putBatch("user-2", identityWith(0x29), 1'700'000'000'000);
    const auto driveBatch =
        putBatch("user-2", identityWith(0x22), 1'700'000'000'001, "0b4a8f6e-2a1c-4f3e-9d7b-5c6e1a2b3c4d");
    // A listed batch whose object is not there yet.
    const auto later = ActivityKeys::key(team.id, "2026-12-27", "user-2", "dev", 1'700'000'000'002, std::nullopt);
    {
        std::lock_guard lock(mutex);
        batches["2026-12-27"].push_back({{"key", later}, {"userId", "user-2"}});
    }
    // False means that this scan heard nothing new, though three batches were listed.
    EXPECT_FALSE(scan());
    EXPECT_TRUE(teams()->harvested(forged));
    EXPECT_FALSE(teams()->harvested(driveBatch));
    EXPECT_FALSE(teams()->harvested(later));
    EXPECT_TRUE(teams()->loadedGate()->heard(team.id).empty());

    const auto good = putBatch("user-2", identityWith(0x22), 1'700'000'000'999);
    EXPECT_TRUE(scan());
    auto heard = teams()->loadedGate()->heard(team.id);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].at, 1'700'000'000);
    EXPECT_EQ(heard[0].userId, "user-2");
    EXPECT_TRUE(teams()->harvested(good));

    // Counts only reads of activity objects, so that reads of other objects, such as the member
    // list, cannot shift the number.
    auto gets = [&] {
        std::size_t count = 0;
        for (const auto& call : counted->calls())
            if (call.rfind("get", 0) == 0 && call.find("/activity/") != std::string::npos) ++count;
        return count;
    };
    // Read batches are not fetched again; the missing one is tried again.
    const auto before = gets();
    // Four batches are listed by now, and one fetch is allowed, for the missing object. The drive
    // batch is not harvested either, so it has to be passed over without a read.
    EXPECT_FALSE(scan());
    EXPECT_EQ(gets(), before + 1);
}

TEST_F(ActivityScan, WithoutAMemberListOrWithFailingDaysNothingIsHeard) {
    // Has the same id and key but its own empty store; the member list written by the fixture is
    // in the other one.
    Workspace bare = Workspace::shared("legacy-team", std::make_shared<InMemoryObjectStore>(), {{1, Bytes(32, 0x61)}});
    putBatch("user-2", identityWith(0x22), 1'700'000'000'000);
    EXPECT_FALSE(teams()->scanActivity(team, bare, {"2026-12-27"}));
    // No route for the day: the day is skipped.
    EXPECT_FALSE(teams()->scanActivity(team, workspace, {"2026-12-28"}));
    EXPECT_TRUE(teams()->loadedGate()->heard(team.id).empty());
}

}  // namespace
}  // namespace tarnu::test
