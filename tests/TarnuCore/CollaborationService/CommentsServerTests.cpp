// Two members' computers as separate processes: comments one posts, edits
// and replies to reach the other verified, read from the bucket through the
// service's links, and the other's reaction reaches the first the same way.

#include <algorithm>

#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "support/CollaborationFake.h"

namespace tarnu::test {
namespace {

// Both processes are built from this same constant, so what one posts to the target and what the
// other reads concern the same thread.
const UUID fileId = *UUID::parse("1A2B3C4D-5E6F-4A0B-8C1D-2E3F4A5B6C7D");

// The separator goes in only once out holds text, so an empty first field would leave no mark of
// its place. Fields that may be missing are therefore given as "-": three comments with replies to
// two ids read "-|a|b".
std::string joined(const std::vector<Comment>& thread, auto field) {
    std::string out;
    for (const auto& comment : thread) out += (out.empty() ? "" : "|") + std::string(field(comment));
    return out;
}

// After the set-up steps: "post" writes a comment mentioning the other
// member, a reply to it and a reply to the reply; "read" tells the thread;
// "react" gives the first comment a thumbs-up; "edit" changes the last one's
// text; "compare" records the member's check of the team's codes.
TEST(CommentComputer, Step) {
    // memberComputer() gives nothing in an ordinary run, and the test then skips itself. It does
    // its work when CommentMembers::step starts it as a process of its own.
    auto computer = memberComputer();
    if (!computer) GTEST_SKIP() << "runs as one computer of the comments test";
    MemberComputer& c = *computer;
    // The steps "create" and "setup" have no branch below; setUpStep takes them and returns true,
    // so the service is built just for the comment steps.
    if (!setUpStep(c)) {
        try {
            const TeamWorkspace team = c.workspace();
            TarnuCollaborationService service(c.teams);
            const UUID drive = c.teams->open(team).list().drives.at(0).id;
            const CommentTarget target{drive, fileId, std::nullopt, std::nullopt};
            // Each call fetches the thread again, so "react" and "edit" pick their comment by its
            // place in the present order rather than from ids passed in by the parent.
            auto thread = [&] { return service.comments(target, team); };
            if (c.step == "post") {
                const Comment first = service.post("Could you check this, @bo?", target, std::nullopt, team);
                const Comment reply = service.post("On it.", target, first, team);
                // This answers the reply, not the first comment, so the thread is a chain of
                // three. The parent test checks that the link stays on the middle one.
                const Comment again = service.post("Thanks!", target, reply, team);
                c.say("mentions",
                      joined({first}, [](const Comment& x) { return x.mentions.empty() ? "" : x.mentions[0]; }));
                // The parent cuts this text at its commas, while "read" joins ids with "|"; the
                // two are brought to one form before they are compared.
                c.say("ids", first.id + "," + reply.id + "," + again.id);
            } else if (c.step == "compare") {
                // The status is read first because its seq is what checkedHistoryCode is given
                // further down.
                const auto status = c.teams->trustStatus(team);
                c.teams->checkedTeamCode(team);
                c.teams->checkedHistoryCode(team, std::nullopt, status.seq);
            } else if (c.step == "react") {
                service.react(Reaction::thumbsUp, true, thread().at(0), team);
            } else if (c.step == "edit") {
                // With fewer than three comments at(2) throws, and the catch below turns that into
                // an "error" the parent sees.
                const Comment edited = service.edit(thread().at(2), "Thanks, both!", team);
                // The time crosses the process border as a count of milliseconds, in the same form
                // "read" uses, so both can be compared as text.
                c.say("edited", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   edited.edited->time_since_epoch())
                                                   .count()));
            } else if (c.step == "read") {
                const auto read = thread();
                c.say("ids", joined(read, [](const Comment& x) { return x.id; }));
                c.say("texts", joined(read, [](const Comment& x) { return x.text; }));
                c.say("trust", joined(read, [](const Comment& x) { return rawValue(x.trust); }));
                c.say("authors", joined(read, [](const Comment& x) { return x.author; }));
                c.say("replies", joined(read, [](const Comment& x) { return x.replyTo.value_or("-"); }));
                c.say("reactions", joined(read, [](const Comment& x) {
                          auto thumbs = x.reactions.find(Reaction::thumbsUp);
                          // Just the first member who gave the thumbs-up is told, which is enough
                          // while one member reacts.
                          return thumbs == x.reactions.end() ? std::string("-") : thumbs->second.at(0);
                      }));
                c.say("edited", joined(read, [](const Comment& x) {
                          return x.edited ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               x.edited->time_since_epoch())
                                                               .count())
                                          : std::string("-");
                      }));
            }
        } catch (const std::exception& error) {
            // An exception would otherwise stay inside this process. Said under "error", it lets
            // the parent stop with the reason in its message.
            c.say("error", error.what());
        }
    }
    MemberComputer::done();
}

class CommentMembers : public MemberComputersTest {
  public:
    // The account picks the whole identity of the process: its own folder, its device id, and the
    // account data, which is null for me and other for the second member. Steps of one account
    // share a folder, so what "create" or "setup" left there is found by later steps.
    Said step(const std::string& account, const std::string& what, const std::string& team) {
        const bool first = account == me;
        // The name must match the test above exactly; renaming one without the other leaves the
        // step with nothing to run.
        return run(
            {"CommentComputer.Step", folder.path() / account, first ? ada : bo, what, team, first ? nullptr : &other});
    }

    const std::string ada = "5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c", bo = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";
    nlohmann::json other = addAccount("user-2", "bo@example.com");
    CollaborationFake collaboration{fake, credentials};
};

TEST_F(CommentMembers, CommentsRepliesEditsAndReactionsReachTheOtherMemberVerified) {
    const std::string team = step(me, "create", "Field notes")["team"];
    ASSERT_FALSE(team.empty());
    step("user-2", "setup", "");
    addMember(team, "user-2", "bo@example.com");

    auto posted = step(me, "post", team);
    ASSERT_EQ(posted.count("error"), 0u) << posted["error"];
    const std::string boId = idOf("user-2"), adaId = idOf(me);
    EXPECT_EQ(posted["mentions"], boId) << "the short form names the one member it fits";
    const std::string ids = posted["ids"];
    const std::string first = ids.substr(0, ids.find(','));
    // The reply's id is taken as the 32 characters after the first comma, so ids of another length
    // would break this cut and the reply checks that use it.
    const std::string reply = ids.substr(ids.find(',') + 1, 32);
    // The stored rows can be looked at only when the fake serves the run. They name the mentioned
    // member by account, "user-2", whereas the posted comment gave that member's id.
    if (!live) {
        std::lock_guard lock(collaboration.mutex);
        const auto& rows = collaboration.comments.at(team);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].mentions, std::vector<std::string>{"user-2"});
        EXPECT_EQ(rows[2].replyTo, reply);
    }

    auto read = step("user-2", "read", team);
    ASSERT_EQ(read.count("error"), 0u) << read["error"];
    std::string inOrder = ids;
    std::replace(inOrder.begin(), inOrder.end(), ',', '|');
    EXPECT_EQ(read["ids"], inOrder) << "by creation time";
    EXPECT_EQ(read["texts"], "Could you check this, @bo?|On it.|Thanks!");
    EXPECT_EQ(read["trust"], "verified|verified|verified");
    EXPECT_EQ(read["authors"], adaId + "|" + adaId + "|" + adaId);
    EXPECT_EQ(read["replies"], "-|" + first + "|" + reply);

    // The second member's check is recorded before that member writes to the thread for the first
    // time.
    EXPECT_EQ(step("user-2", "compare", team).count("error"), 0u);
    auto reacted = step("user-2", "react", team);
    ASSERT_EQ(reacted.count("error"), 0u) << reacted["error"];
    auto mine = step(me, "read", team);
    EXPECT_EQ(mine["reactions"], boId + "|-|-");
    EXPECT_EQ(mine["trust"], "verified|verified|verified");

    auto edited = step(me, "edit", team);
    ASSERT_EQ(edited.count("error"), 0u) << edited["error"];
    auto seen = step("user-2", "read", team);
    EXPECT_EQ(seen["texts"], "Could you check this, @bo?|On it.|Thanks, both!");
    // The time the editing process was given must be the one the other process reads, and the two
    // untouched comments must show none.
    EXPECT_EQ(seen["edited"], "-|-|" + edited["edited"]);
    EXPECT_EQ(seen["replies"], "-|" + first + "|" + reply) << "the edit keeps the reply link";
    EXPECT_EQ(seen["trust"], "verified|verified|verified");
    EXPECT_EQ(seen["reactions"], boId + "|-|-");
}

}  // namespace
}  // namespace tarnu::test
