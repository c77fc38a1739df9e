// A team's resolve thread as three people use it, one computer each (a second
// copy of this program with its own container and account) against the team
// fake, its comment index and the S3 test server: the owner asks to keep a
// history, an admin and a plain member approve, the member also tries what a
// hostile member could, and the thread is read as each computer sees it.

#include <algorithm>

#include "MemberComputers.h"
#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/TeamService/ResolveChannel.h"
#include "support/CollaborationFake.h"

namespace tarnu::test {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

std::map<std::int64_t, Bytes> rawKeys(const std::map<std::int64_t, SymmetricKey>& keys) {
    std::map<std::int64_t, Bytes> raws;
    for (const auto& [version, key] : keys) raws.emplace(version, Bytes(key.bytes().begin(), key.bytes().end()));
    return raws;
}

// Steps after the set-up ones, each a list of words run in order:
// "draft" asks to keep this computer's history; "approve" approves the
// thread's first draft; "hostile" reposts the first approval of another
// person as its own, posts a draft naming the owner as its drafter, and a
// plain remark; "keep" keeps the team keys as those of a left history;
// "read" tells the thread and the first draft's request; "post" tries to
// approve again and tells the error.
TEST(ResolveThreadComputer, Step) {
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the resolve thread test";
    MemberComputer& c = *computer;
    auto say = MemberComputer::say;
    try {
        if (setUpStep(c)) {
            MemberComputer::done();
            return;
        }
        const TeamWorkspace team = c.workspace();
        const std::string me = c.teams->signedInUser().id;
        const IdentityKey identity = c.teams->identityKey(false);
        const TeamLog log = c.teams->teamLog(team)->log;
        // The thread's first message of that kind, by someone other than `not_`.
        auto firstOf = [&](ResolveMessage::Kind kind, const std::string& not_ = "") -> std::optional<ResolveMessage> {
            for (const auto& entry : c.teams->resolveThread(team, log))
                if (entry.message.kind == kind && entry.message.by != not_) return entry.message;
            return std::nullopt;
        };
        auto post = [&](const ResolveMessage& message) {
            c.teams->postResolveMessage(message, team, log, message.draft.losing.seq, {}, std::nullopt);
        };
        for (const auto& word : stepWords(c.step)) {
            if (word == "draft") {
                const auto at = std::chrono::duration_cast<std::chrono::seconds>(c.teams->now().time_since_epoch());
                const auto draft =
                    ResolveDraft::make(team.id, *log.head(), at.count(), me, {2, Bytes(32, 0x77)}, "keep <b>ours</b>");
                post(ResolveMessage(ResolveMessage::Kind::draft, draft, draft.approve(me, identity.signingKey)));
            } else if (word == "approve" || word == "post") {
                const auto draft = firstOf(ResolveMessage::Kind::draft)->draft;
                const ResolveMessage approval(ResolveMessage::Kind::approval, draft,
                                              draft.approve(me, identity.signingKey));
                try {
                    post(approval);
                } catch (const TeamError& error) {
                    say("error", error.kind() == TeamError::Case::noKey ? "noKey" : error.what());
                }
            } else if (word == "hostile") {
                post(*firstOf(ResolveMessage::Kind::approval, me));  // someone else's, valid signature
                auto forged = firstOf(ResolveMessage::Kind::draft)->draft;
                forged.reason = "forged";
                post(ResolveMessage(ResolveMessage::Kind::draft, forged, forged.approve(me, identity.signingKey)));

                const auto keys = rawKeys(c.teams->teamKeys(team.id, log.states().back()));
                const Workspace workspace = Workspace::shared(team.id, c.teams->store(), keys);
                Comment remark;
                remark.id = CommentKeys::newId();
                remark.driveId = ResolveChannel::driveId();
                remark.itemId = ResolveChannel::itemId(team.id);
                remark.author = me;
                remark.created = c.teams->now();
                remark.text = "Let's wait for the owner.";
                const Bytes sealed = workspace.sealComment(remark, {me, identity, c.device, log.head(), {}});
                c.api->postComment(team.id, remark.id, remark.driveId, remark.itemId, std::nullopt, {}, false,
                                   std::nullopt);
                c.teams->store()->putObject(CommentKeys::key(team.id, remark.driveId, remark.itemId, remark.id),
                                            sealed);
            } else if (word == "keep") {
                std::vector<ForkStore::Key> keys;
                for (auto& [version, key] : c.teams->teamKeys(team.id, log.states().back()))
                    keys.emplace_back(version, std::move(key));
                c.teams->forkStore().saveLosingKeys(keys, team.id);
            } else if (word == "read") {
                const auto thread = c.teams->resolveThread(team, log);
                std::vector<std::string> messages, ids;
                for (const auto& entry : thread) {
                    messages.push_back(std::string(rawValue(entry.message.kind)) + ":" + entry.message.by);
                    ids.push_back(entry.id);
                }
                // In thread order the messages follow their comments' ids,
                // which are random: told sorted, ids in order.
                std::sort(messages.begin(), messages.end(), [](const auto& x, const auto& y) {
                    return (x[0] == 'd') != (y[0] == 'd') ? x[0] == 'd' : x < y;
                });
                say("thread", joined(messages));
                say("ids", joined(ids));
                if (thread.empty()) continue;
                const ResolveDraft& draft = thread.front().message.draft;
                const ResolveOption option{draft.kept(), draft.losing.log(), true, std::string("user-1"),
                                           {"user-2"},   std::nullopt,       true};
                const auto request = TarnuTeamService::resolveRequest(draft, log, nullptr, {option}, thread, me);
                say("approvals", joined(request.approvals));
                say("complete", request.complete ? "yes" : "no");
                say("stale", request.stale ? "yes" : "no");
                say("mine", request.iApproved ? "yes" : "no");
            }
        }
    } catch (const std::exception& error) {
        say("failed", error.what());
    }
    MemberComputer::done();
}

class ResolveThreadComputers : public MemberComputersTest {
  protected:
    ResolveThreadComputers() {
        // Every comment registered in the same second: the thread orders
        // them by id.
        collab.clock = [] { return std::int64_t{1'800'000'000}; };
    }
    void addPerson(const std::string& team, const std::string& account, const std::string& email, TeamRole role) {
        addMember(team, account, email);
        if (role != TeamRole::member) append(team, memberIdentity(), TeamOp::Role{account, role});
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).members[account] = workspaceRole(role);
    }
    Step on(const Computer& computer, const std::string& step, const std::string& team) {
        return stepOn("ResolveThreadComputer.Step", computer, step, team);
    }
    std::vector<std::string> registered(const std::string& team) {
        std::lock_guard lock(collab.mutex);
        std::vector<std::string> ids;
        for (const auto& comment : collab.comments[team]) ids.push_back(comment.id);
        return ids;
    }

    CollaborationFake collab{fake, credentials};
};

TEST_F(ResolveThreadComputers, OnlyMessagesTheirAuthorsSignedCountAndALeftHistorysKeyStillReadsThem) {
    const Computer a = computer("a", "a0a0a0a0-1111-4111-8111-000000000001", me, "");
    const Computer b = computer("b", "b0b0b0b0-2222-4222-8222-000000000002", "user-2", "bo@example.com");
    const Computer c = computer("c", "c0c0c0c0-3333-4333-8333-000000000003", "user-3", "cy@example.com");
    const std::string team = run(on(a, "create", "Design"))["team"];
    ASSERT_FALSE(team.empty());
    run(on(b, "setup", ""));
    run(on(c, "setup", ""));
    addPerson(team, "user-2", "bo@example.com", TeamRole::admin);
    addPerson(team, "user-3", "cy@example.com", TeamRole::member);

    EXPECT_EQ(run(on(a, "draft", team)).count("failed"), 0u);
    EXPECT_EQ(run(on(b, "approve", team)).count("failed"), 0u);
    // The member's approval is valid but not counted; the reposted approval,
    // the draft naming another drafter and the remark are left out.
    auto byC = run(on(c, "approve hostile keep read", team));
    EXPECT_EQ(byC.count("failed"), 0u) << byC["failed"];
    EXPECT_EQ(byC["thread"], "draft:user-1,approval:user-2,approval:user-3");
    EXPECT_EQ(byC["approvals"], "user-1,user-2");
    EXPECT_EQ(byC["complete"], "yes");
    EXPECT_EQ(byC["mine"], "yes");
    EXPECT_EQ(registered(team).size(), 6u);

    auto byA = run(on(a, "read", team));
    EXPECT_EQ(byA["thread"], byC["thread"]);
    EXPECT_EQ(byA["mine"], "yes");
    EXPECT_EQ(byA["stale"], "no");
    // Same second: ascending ids, whatever order they were registered in.
    std::string spaced = byA["ids"];
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    const std::vector<std::string> kept = stepWords(spaced);
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << byA["ids"];
    EXPECT_EQ(kept.size(), 3u);

    // The history the draft builds on grew: the request is stale.
    append(team, memberIdentity(), TeamOp::Role{"user-3", TeamRole::viewer});
    auto grown = run(on(a, "read", team));
    EXPECT_EQ(grown["stale"], "yes");
    EXPECT_EQ(grown["approvals"], "");
    EXPECT_EQ(grown["complete"], "no");

    // The member keeps only the key of a history it left: the thread still
    // opens, but nothing can be posted under a key the history vouches for.
    {
        std::lock_guard lock(fake.mutex);
        fake.teams.at(team).keys["user-3"].clear();
    }
    auto leftKey = run(on(c, "read post", team));
    EXPECT_EQ(leftKey.count("failed"), 0u) << leftKey["failed"];
    EXPECT_EQ(leftKey["thread"], byC["thread"]);
    EXPECT_EQ(leftKey["error"], "noKey");
    EXPECT_EQ(registered(team).size(), 6u);
}

}  // namespace
}  // namespace tarnu::test
