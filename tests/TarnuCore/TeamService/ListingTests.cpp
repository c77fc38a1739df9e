/*
 * Checks what the team list shows when the service's row and the team's verified log disagree, and
 * which writes an opened team lets through. The listing tests edit the fake service's rows
 * directly, under its mutex, and then ask for the list. The opening tests build a team with a
 * given role and block, open it, and compare what the opened store does with what the underlying
 * `store` holds.
 */
#include <gtest/gtest.h>

#include "MemberChangesFixture.h"
#include "TarnuCore/Teams/ReadOnlyObjectStore.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

class Listing : public MemberChangesTest {};

TEST_F(Listing, NoTeamsMeansNoFurtherRequest) {
    EXPECT_TRUE(teams()->workspaces().empty());
    // The total equals the count of list requests, so nothing else was asked of the service.
    EXPECT_EQ(fake.service.requests().size(), requests("GET", "/v1/workspaces"));
}

TEST_F(Listing, VerifiedStateOverridesTheRowAndAFailingTeamIsListedAsReported) {
    start();
    add(keys, b, TeamRole::admin);
    add(keys, c, TeamRole::member);
    {
        std::lock_guard lock(fake.model.mutex);
        // The last row is the team from `start()`. Each value set below contradicts the log, which
        // says owner, three members (the user, `b` and `c`) and key version 1.
        auto& row = fake.model.teams.back();
        row["role"] = "member";
        row["members"] = 9;
        row["keyVersion"] = 0;
        row.erase("ownerEmail");
        // Listed first: a team whose log cannot be read at all.
        auto broken = FakeTarnuService::teamRow("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", "Broken");
        broken["role"] = "admin";
        broken["members"] = 4;
        broken["keyVersion"] = -3;
        broken.erase("ownerEmail");
        // Inserted at the front so that a failure on the first team would show if it kept the
        // second from being listed. This comes after the edits above because inserting can
        // invalidate `row`.
        fake.model.teams.insert(fake.model.teams.begin(), broken);
    }

    const auto listed = teams()->workspaces();
    ASSERT_EQ(listed.size(), 2u);
    // As the service reported it, its key version raised to 1.
    EXPECT_EQ(listed[0].id, "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
    EXPECT_EQ(listed[0].role, Role::admin);
    EXPECT_EQ(listed[0].keyVersion, 1);
    EXPECT_EQ(listed[0].memberCount, 4);
    // The row has no owner e-mail, which gives an empty text and does not drop the team.
    EXPECT_EQ(listed[0].ownerEmail, "");
    // From the verified state.
    EXPECT_EQ(listed[1].id, team.id);
    EXPECT_EQ(listed[1].role, Role::owner);
    EXPECT_EQ(listed[1].keyVersion, 1);
    EXPECT_EQ(listed[1].memberCount, 3);
    EXPECT_EQ(listed[1].ownerEmail, me + "@example.com");
}

TEST_F(Listing, AHandOverOfferedBySomebodyElseIsKept) {
    start();
    {
        std::lock_guard lock(fake.model.mutex);
        // The offer comes from user-2, although the user started this team; the listing must pass
        // it on all the same.
        fake.model.teams.back()["transfer"] = {
            {"from", "user-2"}, {"to", me}, {"expiresAt", 1'900'000'000}, {"accepted", true}};
    }
    const auto listed = teams()->workspaces();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].handover);
    EXPECT_EQ(listed[0].handover->from, "user-2");
}

// The user holds `role` in a team `owner` made; with `blocked` another admin
// removed someone, so the team waits for its next key.
struct OpenCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    TeamRole role;
    bool blocked;
    std::optional<TeamError::Case> refusal;  // of a write; none: writes go through
};

class Opening : public MemberChangesTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opening, ReadsAlwaysWorkAndWritesAreRefusedAsTheRoleAndBlockSay) {
    const OpenCase& param = GetParam();
    start(&owner);
    add(owner, keys, param.role);
    if (param.blocked) {
        // Adding `c` only to remove them again is what brings about the wait for a new key.
        add(owner, c, TeamRole::member);
        write(owner, TeamOp::Remove{c.userId});
    }
    team.role = workspaceRole(param.role);
    compared();
    const std::string key = "workspaces/" + team.id + "/notes.bin";
    // Written through the underlying store, past the opened workspace's checks, so there is
    // something to read even where the user may not write.
    store->putObject(key, Bytes{1, 2, 3});

    const Workspace workspace = teams()->open(team);
    EXPECT_EQ(workspace.store->getObject(key, std::nullopt).data, (Bytes{1, 2, 3}));
    ASSERT_TRUE(workspace.signer);
    EXPECT_EQ(workspace.signer->userId, me);
    // Holds for the blocked cases too: the removal alone does not raise the version.
    EXPECT_EQ(workspace.keyVersion, 1);
    if (!param.refusal) {
        EXPECT_NO_THROW(workspace.store->putObject(key, Bytes{4}));
        return;
    }
    try {
        workspace.store->putObject(key, Bytes{4});
        // Records a failure without throwing, so the catch below cannot hide it and the content
        // check at the end still runs.
        ADD_FAILURE() << "the write went through";
    } catch (const TeamError& error) {
        EXPECT_EQ(error.kind(), *param.refusal);
        if (*param.refusal == TeamError::Case::readOnly)
            EXPECT_STREQ(error.what(), TeamError::readOnly(team.name).what());
        else
            EXPECT_STREQ(error.what(), TeamError::waitingForNewKey(team.name).what());
    }
    // The refused write must leave the old bytes: {1, 2, 3}, not {4}.
    EXPECT_EQ(store->getObject(key, std::nullopt).data, (Bytes{1, 2, 3}));
}

// The blocked viewer expects `readOnly`, so the role is judged before the block; only someone who
// could otherwise write is told to wait for the key.
INSTANTIATE_TEST_SUITE_P(Roles, Opening,
                         ::testing::Values(OpenCase{"viewer", TeamRole::viewer, false, TeamError::Case::readOnly},
                                           OpenCase{"blockedViewer", TeamRole::viewer, true, TeamError::Case::readOnly},
                                           OpenCase{"blockedAdmin", TeamRole::admin, true,
                                                    TeamError::Case::waitingForNewKey},
                                           OpenCase{"member", TeamRole::member, false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnu::test
