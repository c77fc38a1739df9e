// Comment threads and writes of the collaboration service over a signed-in
// member's team: what each kind of listed row reads as, what the service is
// told and what is stored, the refusals, and that bad input loses nothing.

#include <gtest/gtest.h>

#include "TarnuCore/Collaboration/CommentKeys.h"
#include "TarnuCore/Collaboration/Mentions.h"
#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "TarnuCore/Workspace/DriveRegistry.h"
#include "support/InMemoryObjectStore.h"
#include "tests/TarnuCore/TeamService/TeamContextFixture.h"

namespace tarnu::test {
namespace {

using namespace std::chrono_literals;

const UUID fileId = *UUID::parse("1A2B3C4D-5E6F-4A0B-8C1D-2E3F4A5B6C7D");

class CommentThreads : public TeamContextTest {
  public:
    CommentThreads() { store = recording; }

    void serveTeam() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        teams()->context(team);
        teams()->loadedGate()->checkedTeamCode(team.id);
        const std::string path = "/v1/workspaces/" + team.id + "/comments";
        fake.service.on("GET", path, [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"comments", rows}}.dump()};
        });
        fake.service.on("POST", path, [this, path](const FakeRequest& request) {
            auto body = nlohmann::json::parse(request.body);
            nlohmann::json row{{"id", body["id"]},     {"drive", body["drive"]},
                               {"item", body["item"]}, {"author", me},
                               {"createdAt", now},     {"updatedAt", now},
                               {"deleted", false},     {"reactions", nlohmann::json::array()}};
            if (body.contains("replyTo")) row["replyTo"] = body["replyTo"];
            {
                std::lock_guard lock(mutex);
                rows.push_back(row);
            }
            serveId(body["id"].get<std::string>());
            return FakeResponse{200, nlohmann::json{{"comment", row}}.dump()};
        });
        fake.service.on("POST", "/v1/links", FakeResponse{200, R"({"links":{}})"});
    }
    void serveId(const std::string& id) {
        const std::string path = "/v1/workspaces/" + team.id + "/comments/" + id;
        fake.service.on("PUT", path, [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"comment", rows.back()}}.dump()};
        });
        fake.service.on("DELETE", path, FakeResponse{200, R"({"deleted":true})"});
        fake.service.on("PUT", path + "/reactions", [this, id](const FakeRequest&) {
            setReacted(id, true);
            return FakeResponse{200, R"({"reactions":true})"};
        });
        fake.service.on("DELETE", path + "/reactions", [this, id](const FakeRequest&) {
            setReacted(id, false);
            return FakeResponse{200, R"({"reactions":false})"};
        });
    }
    void setReacted(const std::string& id, bool present) {
        std::lock_guard lock(mutex);
        for (auto& row : rows) {
            if (row["id"] != id) continue;
            auto& list = row["reactions"];
            auto it = std::find(list.begin(), list.end(), me);
            if (present && it == list.end()) list.push_back(me);
            if (!present && it != list.end()) list.erase(it);
        }
    }
    Workspace workspace() { return teams()->context(team).workspace; }
    CommentTarget target(const UUID& drive) { return CommentTarget{drive, fileId, UUID::random(), "creator"}; }
    UUID mainDrive() { return workspace().list().drives.at(0).id; }
    std::size_t writes() {
        std::size_t n = 0;
        for (const auto& call : recording->calls())
            n += call.find("/c/") != std::string::npos && call.rfind("get", 0) != 0;
        return n;
    }
    std::size_t commentWrites() {
        std::size_t n = 0;
        for (const auto& method : {"POST", "PUT", "DELETE"})
            for (const auto& request : fake.service.requests(method, ""))
                n += request.path.find("/comments") != std::string::npos;
        return n;
    }

    std::shared_ptr<FaultyObjectStore> recording = std::make_shared<FaultyObjectStore>(store);
    std::vector<nlohmann::json> rows;  // guarded by mutex
};

TEST_F(CommentThreads, PostingEditingAndReactingReadBackVerified) {
    serveTeam();
    TarnuCollaborationService service(teams());
    const CommentTarget on = target(mainDrive());
    const auto members = teams()->members(team);
    ASSERT_FALSE(members.empty());
    const std::string mention = "@" + members[0].email;

    Comment first = service.post("  Have a look " + mention + ", @team \n", on, std::nullopt, team);
    EXPECT_EQ(first.text, "Have a look " + mention + ", @team");
    EXPECT_EQ(first.mentions, std::vector<std::string>{me});
    EXPECT_TRUE(first.mentionsTeam) << "the owner may mention the team";
    EXPECT_EQ(first.trust, Trust::verified);
    EXPECT_EQ(first.version, on.version);
    EXPECT_FALSE(first.edited);
    auto posted =
        nlohmann::json::parse(fake.service.requests("POST", "/v1/workspaces/" + team.id + "/comments").at(0).body);
    EXPECT_EQ(posted["drive"], on.driveId.lowercased());
    EXPECT_EQ(posted["itemBy"], "creator");
    EXPECT_FALSE(posted.contains("replyTo"));
    EXPECT_EQ(posted.dump().find("Have a look"), std::string::npos) << "the text never reaches the service";

    now += 5;
    Comment reply = service.post("Sure", on, first, team);
    now += 5;
    Comment replyToReply = service.post("Done", on, reply, team);
    EXPECT_EQ(replyToReply.replyTo, reply.id) << "the comment answered, not the thread's first";

    Comment reacted = service.react(Reaction::thumbsUp, true, first, team);
    reacted = service.react(Reaction::love, true, reacted, team);
    reacted = service.react(Reaction::thumbsUp, true, reacted, team);
    EXPECT_EQ(reacted.reactions,
              (std::map<Reaction, std::vector<std::string>>{{Reaction::thumbsUp, {me}}, {Reaction::love, {me}}}));
    EXPECT_EQ(fake.service.requests("PUT", "/v1/workspaces/" + team.id + "/comments/" + first.id + "/reactions").size(),
              3u);
    now += 5;
    Comment edited = service.edit(first, "Edited " + mention, team);
    EXPECT_EQ(edited.replyTo, first.replyTo);
    EXPECT_EQ(edited.created, first.created);
    EXPECT_TRUE(edited.isEdited());

    auto thread = service.comments(on, team);
    ASSERT_EQ(thread.size(), 3u);
    EXPECT_EQ(thread[0].id, first.id);
    EXPECT_EQ(thread[0].text, "Edited " + mention);
    EXPECT_EQ(thread[0].edited, edited.edited);
    EXPECT_FALSE(thread[0].mentionsTeam);
    EXPECT_EQ(thread[0].trust, Trust::verified);
    EXPECT_EQ(thread[0].reactions, reacted.reactions);
    EXPECT_EQ(thread[2].replyTo, reply.id);
    for (const auto& c : thread) EXPECT_EQ(c.trust, Trust::verified) << c.text;

    // The stored set is love then thumbs-up; turning off both writes
    // nothing for the last and sends a delete.
    const Workspace ws = workspace();
    auto object =
        store->getObject(CommentKeys::reactionKey(team.id, on.driveId, on.itemId, first.id, me), std::nullopt);
    EXPECT_EQ(ws.openReactions(object.data, first, me, ws.signers()),
              (std::vector<Reaction>{Reaction::love, Reaction::thumbsUp}));
    Comment off = service.react(Reaction::love, false, thread[0], team);
    const std::size_t before = writes();
    off = service.react(Reaction::thumbsUp, false, off, team);
    EXPECT_TRUE(off.reactions.empty());
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(
        fake.service.requests("DELETE", "/v1/workspaces/" + team.id + "/comments/" + first.id + "/reactions").size(),
        1u);
    // Turning off one never given stores the unchanged set again.
    Comment again = service.react(Reaction::done, true, off, team);
    again = service.react(Reaction::looking, false, again, team);
    EXPECT_EQ(again.reactions, (std::map<Reaction, std::vector<std::string>>{{Reaction::done, {me}}}));
}

TEST_F(CommentThreads, EachKindOfRowReadsAsFarAsItCanBeChecked) {
    serveTeam();
    TarnuCollaborationService service(teams());
    const CommentTarget on = target(mainDrive());
    Comment kept = service.post("Kept", on, std::nullopt, team);
    service.react(Reaction::done, true, kept, team);
    const std::string base =
        "workspaces/" + team.id + "/c/" + on.driveId.lowercased() + "/" + on.itemId.lowercased() + "/";
    {
        std::lock_guard lock(mutex);
        auto row = [&](std::string id, std::int64_t at, bool deleted, nlohmann::json reactions) {
            return nlohmann::json{{"id", id},           {"drive", "x"},       {"item", "y"},
                                  {"author", me},       {"createdAt", at},    {"updatedAt", at},
                                  {"deleted", deleted}, {"replyTo", kept.id}, {"reactions", reactions}};
        };
        // A deleted row lists reactions; none are fetched.
        rows.push_back(row("dddddddddddddddddddddddddddddddd", now - 30, true, {me}));
        // No object: unreadable, yet Alice's verified reactions on the kept
        // comment's object do not carry over; its own list has none.
        rows.push_back(row("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", now - 20, false, {me, "a/b", "x.y", ""}));
        // Ids that would name other objects are never fetched.
        rows.push_back(row("../" + kept.id, now - 10, false, nlohmann::json::array()));
        rows.push_back(row(kept.id, now - 5, false, nlohmann::json::array()));
        rows.back()["author"] = "user.1";
    }
    const std::size_t before = recording->calls().size();
    auto thread = service.comments(on, team);
    ASSERT_EQ(thread.size(), 5u);
    std::map<std::string, Comment> byId;
    for (const auto& c : thread) byId[c.id + "|" + c.author] = c;

    const Comment& deleted = byId.at("dddddddddddddddddddddddddddddddd|" + me);
    EXPECT_TRUE(deleted.deleted);
    EXPECT_EQ(deleted.trust, Trust::service);
    EXPECT_TRUE(deleted.text.empty());
    EXPECT_TRUE(deleted.reactions.empty());
    EXPECT_EQ(deleted.replyTo, kept.id);
    const Comment& missing = byId.at("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee|" + me);
    EXPECT_EQ(missing.trust, Trust::unreadable);
    EXPECT_EQ(missing.created, Date(std::chrono::seconds(now - 20)));
    EXPECT_EQ(missing.replyTo, kept.id);
    EXPECT_EQ(byId.at("../" + kept.id + "|" + me).trust, Trust::unreadable);
    EXPECT_EQ(byId.at(kept.id + "|user.1").trust, Trust::unreadable);
    const Comment& verified = byId.at(kept.id + "|" + me);
    EXPECT_EQ(verified.trust, Trust::verified);
    EXPECT_FALSE(verified.replyTo);
    EXPECT_EQ(verified.reactions.at(Reaction::done), std::vector<std::string>{me});

    std::vector<std::string> gets;
    auto calls = recording->calls();
    for (std::size_t i = before; i < calls.size(); ++i)
        if (calls[i].rfind("get ", 0) == 0 && calls[i].find("/c/") != std::string::npos)
            gets.push_back(calls[i].substr(4));
    std::vector<std::string> expected{base + "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.enc",
                                      base + "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.r." + me + ".enc",
                                      base + kept.id + ".enc", base + kept.id + ".r." + me + ".enc"};
    std::sort(gets.begin(), gets.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gets, expected);
    // Sorted by creation: the rows' times, then the sealed one's.
    EXPECT_EQ(thread[0].id, "dddddddddddddddddddddddddddddddd");
    auto links = nlohmann::json::parse(fake.service.requests("POST", "/v1/links").back().body)["get"];
    EXPECT_EQ(links.size(), 4u);

    // A failed prefetch changes nothing.
    fake.service.on("POST", "/v1/links", FakeResponse{503, R"({"error":"busy"})"});
    EXPECT_EQ(service.comments(on, team), thread);
    // A store failure on a reaction object fails the whole call.
    recording->failCall(int(recording->calls().size()) + 4, std::make_exception_ptr(std::runtime_error("store down")));
    EXPECT_THROW(service.comments(on, team), std::runtime_error);
}

TEST_F(CommentThreads, BadInputIsRefusedBeforeAnythingIsSealedSentOrStored) {
    serveTeam();
    TarnuCollaborationService service(teams());
    const CommentTarget on = target(mainDrive());
    Comment mine = service.post("Mine", on, std::nullopt, team);
    Comment theirs = mine;
    theirs.author = "someone-else";
    TeamWorkspace asMember = team;
    asMember.role = TeamWorkspace::Role::member;

    struct Case {
        const char* name;
        std::function<void()> call;
        std::string sentence;
    };
    const std::vector<Case> cases{
        {"too long", [&] { service.post(std::string(10001, 'a'), on, std::nullopt, team); },
         "Comments can be up to 10000 characters."},
        {"empty", [&] { service.post(" \n ", on, std::nullopt, team); }, "Write something first."},
        {"a member's @team", [&] { service.post("Hi @team", on, std::nullopt, asMember); },
         "Only the team's owner and admins can mention @team."},
        {"a member's @team edit", [&] { service.edit(mine, "Hi @Team", asMember); },
         "Only the team's owner and admins can mention @team."},
        {"another's comment", [&] { service.edit(theirs, "Mine now", team); },
         "That's someone else's comment. Only its author can edit it; the team's owner and admins can delete it."},
        {"an empty edit", [&] { service.edit(mine, "\t", team); }, "Write something first."},
    };
    const std::size_t stored = writes(), sent = commentWrites();
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name;
        } catch (const CommentError& error) {
            EXPECT_EQ(error.what(), c.sentence) << c.name;
        }
        EXPECT_EQ(writes(), stored) << c.name;
        EXPECT_EQ(commentWrites(), sent) << c.name;
    }
}

TEST_F(CommentThreads, RefusalsBecomeCommentErrorsAndEverythingElsePassesThrough) {
    using ServiceError = TarnuAPI::ServiceError;
    struct Case {
        ServiceError refusal;
        std::optional<CommentError::Case> translated;  // none: passed through
    };
    const std::vector<Case> cases{
        {ServiceError::refused(403, "team_mention", "m"), CommentError::Case::teamMention},
        {ServiceError::refused(403, "not_author", "m"), CommentError::Case::notYours},
        {ServiceError::refused(404, "no_comment", "m"), CommentError::Case::notFound},
        {ServiceError::refused(429, "anything", "m"), CommentError::Case::slowDown},
        {ServiceError::refused(429, "", "m"), CommentError::Case::slowDown},
        {ServiceError::refused(403, "forbidden", "m"), std::nullopt},
        {ServiceError::refused(404, "no_team", "m"), std::nullopt},
        {ServiceError::refused(400, "team_mention", "m"), std::nullopt},
        {ServiceError::unreachable("down"), std::nullopt},
        {ServiceError::signedOut(), std::nullopt},
    };
    for (const auto& c : cases) {
        try {
            TarnuCollaborationService::translatingRefusals([&] { throw c.refusal; });
            ADD_FAILURE();
        } catch (const CommentError& error) {
            ASSERT_TRUE(c.translated) << c.refusal.what();
            EXPECT_EQ(error.kind(), *c.translated);
        } catch (const ServiceError& error) {
            EXPECT_FALSE(c.translated) << c.refusal.what();
            EXPECT_EQ(error, c.refusal);
        }
    }
    EXPECT_THROW(TarnuCollaborationService::translatingRefusals([] { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

TEST_F(CommentThreads, AFailedObjectWriteAfterRegistrationWithdrawsIt) {
    serveTeam();
    TarnuCollaborationService service(teams());
    const CommentTarget on = target(mainDrive());
    struct Fails : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // The comment's object write fails; nothing else does.
    recording->beforeCall = [](int, const std::string& operation) {
        if (operation == "put") throw Fails("write failed");
    };
    try {
        service.post("Lost?", on, std::nullopt, team);
        ADD_FAILURE();
    } catch (const Fails&) {
    } catch (const std::exception& other) {
        // A failing read before the write would land here.
        ADD_FAILURE() << other.what();
    }
    auto posts = fake.service.requests("POST", "/v1/workspaces/" + team.id + "/comments");
    ASSERT_EQ(posts.size(), 1u);
    const std::string id = nlohmann::json::parse(posts[0].body)["id"];
    EXPECT_EQ(fake.service.requests("DELETE", "/v1/workspaces/" + team.id + "/comments/" + id).size(), 1u);
}

TEST_F(CommentThreads, ARestrictedDriveWithoutItsKeyGivesTheDrivesSentence) {
    serveTeam();
    const Workspace ws = workspace();
    DriveInfo made;
    made.id = UUID::random();
    made.name = "Payroll";
    made.access = UUID::random();
    try {
        ws.updateList([&](DriveList& list) { list.drives.push_back(made); });
    } catch (const std::exception& e) {
        FAIL() << "update " << e.what();
    }
    TarnuCollaborationService service(teams());
    const CommentTarget on = target(made.id);
    // The drive's log exists but holds nothing this computer can use.
    fake.model.serveDriveLog(team.id, made.access->lowercased());
    const std::string sentence = "You're not on Payroll. Ask someone on it to add you.";
    for (const auto& call : std::vector<std::function<void()>>{[&] { service.comments(on, team); },
                                                               [&] { service.post("Hi", on, std::nullopt, team); }}) {
        try {
            call();
            ADD_FAILURE();
        } catch (const DriveAccessError& error) {
            EXPECT_EQ(error.what(), sentence);
        }
    }
    EXPECT_EQ(commentWrites(), 0u);
    // A drive missing from the list is read with the team's workspace.
    EXPECT_TRUE(service.comments(target(UUID::random()), team).empty());
}

}  // namespace
}  // namespace tarnu::test
