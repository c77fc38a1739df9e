// The object keys the service lists for re-sealing are narrowed to this
// team's own comment and activity batch objects.

#include <gtest/gtest.h>

#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/TeamService/MakingPrivateKeys.h"

namespace tarnu {
namespace {

const std::string team = "team-1";
// The text must stay a well-formed UUID, since the parse result is dereferenced at once, before
// any test runs.
const UUID drive = *UUID::parse("0b7c2a54-3f61-4e0a-9d2b-6c1f8e4a7d30");
const UUID item = *UUID::parse("5e2d9c81-7a43-4b6f-8e1d-2f9a0c3b4d56");

TEST(MakingPrivateKeys, OnlyThisTeamsCommentAndBatchObjectsAreKept) {
    const std::string comment = CommentKeys::key(team, drive, item, "c0ffee");
    const std::string reaction = CommentKeys::reactionKey(team, drive, item, "c0ffee", "user-2");
    const std::string batch = ActivityKeys::key(team, "2026-12-01", "user-1", "laptop", 17, std::nullopt);
    // Carries a drive's id as its access id, yet it still belongs to the team and must be kept.
    const std::string driveBatch = ActivityKeys::key(team, "2026-12-01", "user-1", "laptop", 18, drive.lowercased());
    // Mixes wanted keys with near misses: the same comment and batch under team-2, other objects
    // of this team, and a batch path with an empty segment before `activity`, which must not pass
    // as a batch.
    const std::vector<std::string> listed{
        comment,
        reaction,
        CommentKeys::key("team-2", drive, item, "c0ffee"),
        batch,
        driveBatch,
        ActivityKeys::key("team-2", "2026-12-01", "user-1", "laptop", 17, std::nullopt),
        "workspaces/" + team + "/drives/" + drive.lowercased() + "/manifest.enc",
        "workspaces/" + team + "/members.enc",
        "identity.enc",
        "workspaces/" + team + "//activity/2026-12-01/user-1.laptop.17.enc",
    };
    // Reactions count as comment objects. Both results keep the order of the list, so the
    // comparison is exact.
    EXPECT_EQ(ownCommentKeys(listed, team), (std::vector<std::string>{comment, reaction}));
    EXPECT_EQ(ownBatchKeys(listed, team), (std::vector<std::string>{batch, driveBatch}));
}

}  // namespace
}  // namespace tarnu
