/*
 * Runs the team, drive, invite, transfer and deletion routes of an in-process service and checks
 * the answers, the served logs and the objects left in the store. The harness holds a signed team
 * log as a client would: building an entry moves that local log on and sending it moves the
 * service's copy, so the two have to advance together. Attempts meant to fail are therefore built
 * on a branch, a copy or a separate builder, which leaves the local log fit for the next good
 * entry. Tests that change the configuration or the store put a new server over the same database.
 * The later fixture adds a private drive, whose own log is checked beside the team's.
 */
#include <optional>
#include <set>
#include <thread>

#include "ServiceServer/Server/StoredObjects.h"
#include "TarnuCore/Teams/DriveLog.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TeamHarness.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

using Person = TeamHarness::Person;

// GoogleTest makes a fresh fixture object for every TEST_F, so harness members a test replaces,
// such as `server`, `config` or `log`, do not carry into the next one.
class ServiceTeams : public ::testing::Test, public TeamHarness {
  protected:
    // A member added by the log: `by` appends the add entry.
    void addMember(const Person& by, const Person& who, TeamRole role) {
        // The entry is signed with the keys of `by` and sent on the account of `by`. The two have
        // to be the same person: an entry signed by the owner but sent by another member gets 403
        // in the append test.
        appended(by, log->add(by.keys, who.keys, role));
    }
};

TEST_F(ServiceTeams, ATeamIsMadeFromItsSignedGenesisAndListedToItsMembersOnly) {
    Person owner = person("owner", 1);
    Person stranger = person("stranger", 2);
    makeTeam(owner);
    // The id the harness keeps for its paths must be the one the log itself yields, since later
    // calls address the team by it.
    EXPECT_EQ(team, log->workspaceId());

    Answer listed = call("GET", "/v1/workspaces", std::nullopt, owner.token);
    // Asserted, not expected: the next line binds a reference to element 0, which has to exist.
    ASSERT_EQ(listed.body["workspaces"].size(), 1u);
    const json& row = listed.body["workspaces"][0];
    EXPECT_EQ(row["role"], "owner");
    EXPECT_EQ(row["members"], 1);
    EXPECT_EQ(row["keyVersion"], 1);
    EXPECT_EQ(row["rotationNeeded"], false);
    EXPECT_EQ(row["ownerEmail"], owner.email);
    // Someone outside the team gets an empty array, neither an error nor a missing field.
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, stranger.token).body["workspaces"], json::array());

    // The same genesis again, one naming another owner, none, and bytes that are no entry.
    EXPECT_EQ(call("POST", "/v1/workspaces", json{{"genesis", stored(log->objects().front())}}, owner.token).code(),
              "exists");
    // A well-formed genesis signed by the stranger but posted on the owner's account: 403, so a
    // team cannot be registered in another person's name.
    TeamLogBuilder theirs(stranger.keys);
    EXPECT_EQ(call("POST", "/v1/workspaces", json{{"genesis", stored(theirs.objects().front())}}, owner.token).status,
              403);
    EXPECT_EQ(call("POST", "/v1/workspaces", json{{"name", "Old style"}}, owner.token).code(), "genesis_required");
    // Two stages of refusal: `{}` arrives intact but holds no genesis, so bad_genesis; `!!`
    // further down is not base64 text at all, so bad_entry.
    LogObject junk = LogObject::fromBytes(Bytes{'{', '}'}, Bytes(64, 1));
    EXPECT_EQ(call("POST", "/v1/workspaces", json{{"genesis", stored(junk)}}, owner.token).code(), "bad_genesis");
    EXPECT_EQ(call("POST", "/v1/workspaces", json{{"genesis", {{"entry", "!!"}, {"sig", "x"}}}}, owner.token).code(),
              "bad_entry");

    // Identity rows: published by the account, read back with /v1/me.
    const std::string key = base64Encode(owner.keys.x25519);
    const std::string signing = base64Encode(owner.keys.signing.publicKey());
    EXPECT_EQ(call("PUT", "/v1/me/identity", json{{"publicKey", key}, {"signingKey", signing}}, owner.token).status,
              200);
    json me = call("GET", "/v1/me", std::nullopt, owner.token).body;
    EXPECT_EQ(me["identity"]["publicKey"], key);
    EXPECT_EQ(me["identity"]["signingKey"], signing);
    // Without a published identity the field is left out and not sent as null, so the test asks
    // for its absence.
    EXPECT_FALSE(call("GET", "/v1/me", std::nullopt, stranger.token).body.contains("identity"));
    EXPECT_EQ(call("PUT", "/v1/me/identity", json{{"publicKey", "c2hvcnQ="}}, owner.token).code(), "bad_key");
}

TEST_F(ServiceTeams, AnAppendLandsOnlyOnTheHeadAndTheLogIsPaged) {
    Person owner = person("owner", 1);
    Person other = person("other", 2);
    makeTeam(owner);
    addMember(owner, other, TeamRole::member);
    // Positions so far: 1 is the genesis, 2 the added member. The branch keeps those two while the
    // next entry moves the real log to 3, so what `old` builds claims position 3 a second time.
    TeamLogBuilder old = log->branch(2);
    appended(owner, log->identity(owner.keys, owner.keys));

    // An entry on an old head, one that skips a position, one of another team
    // and one signed in another member's name.
    EXPECT_EQ(append(owner, old.identity(owner.keys, owner.keys)).code(), "log_moved");
    // The branch holds entries 1 to 3. Its first identity takes position 4 and is dropped, so the
    // one sent is 5 while the service expects 4. A gap answers log_moved just as a stale head
    // does.
    TeamLogBuilder ahead = log->branch(3);
    ahead.identity(owner.keys, owner.keys);
    EXPECT_EQ(append(owner, ahead.identity(owner.keys, owner.keys)).code(), "log_moved");
    // An entry in the right form, but following a genesis this team does not have. That is a bad
    // entry, not a moved log.
    TeamLogBuilder elsewhere(other.keys);
    EXPECT_EQ(append(owner, elsewhere.identity(other.keys, other.keys)).code(), "bad_entry");
    // It fits the current head and carries the owner's signature, so what stands against it is the
    // sender: the signer and the account that posts have to match.
    TeamLogBuilder impostor = log->branch(log->nextSeq() - 1);
    EXPECT_EQ(append(other, impostor.identity(owner.keys, owner.keys)).status, 403);

    // Takes the log past one page: 3 + 120 = 123 entries, so the first page is full with 100 and
    // the one after it holds 123 - 100 = 23.
    for (int i = 0; i < 120; ++i) appended(owner, log->identity(owner.keys, owner.keys));
    const std::int64_t head = log->nextSeq() - 1;
    // `after` is exclusive, so after=0 starts at position 1. A plain member does the reading here;
    // no higher role is needed.
    json first = call("GET", path("/log?after=0"), std::nullopt, other.token).body;
    ASSERT_EQ(first["entries"].size(), 100u);
    EXPECT_EQ(first["entries"][0]["seq"], 1);
    EXPECT_EQ(first["entries"][0]["entry"], log->objects()[0].entry);
    EXPECT_EQ(first["head"]["seq"], head);
    EXPECT_EQ(first["head"]["hash"], base64Encode(log->head().hash));
    json rest = call("GET", path("/log?after=100"), std::nullopt, other.token).body;
    EXPECT_EQ(rest["entries"].size(), static_cast<std::size_t>(head - 100));
    // A page past the end holds nothing and still names the head.
    json past = call("GET", path("/log?after=5000"), std::nullopt, other.token).body;
    EXPECT_EQ(past["entries"], json::array());
    EXPECT_EQ(past["head"]["seq"], head);
    // A negative number, a word, an exponent form and a number above the signed 64-bit limit of
    // 9223372036854775807 are refused, not read as some nearby position.
    for (const char* after : {"-1", "x", "1e3", "99999999999999999999"})
        EXPECT_EQ(call("GET", path("/log?after=") + after, std::nullopt, other.token).code(), "bad_request") << after;
}

TEST_F(ServiceTeams, OfTwoAdminsAppendingAtOnceExactlyOneWinsEveryRound) {
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    makeTeam(owner);
    addMember(owner, admin, TeamRole::admin);
    for (int round = 0; round < 100; ++round) {
        // Both branches start from the same full log, so the two entries claim the same position
        // `seq` on the same head, and at most one of them can be taken.
        const std::int64_t seq = log->nextSeq();
        TeamLogBuilder mine = log->branch(seq - 1);
        TeamLogBuilder theirs = log->branch(seq - 1);
        const LogObject a = mine.identity(owner.keys, owner.keys);
        const LogObject b = theirs.identity(admin.keys, admin.keys);
        Answer first, second;
        // Each thread writes an Answer of its own and both are read after the joins, so the test
        // needs no lock. The entries were signed beforehand; what runs side by side is just the
        // two requests.
        std::thread one([&] { first = append(owner, a); });
        std::thread two([&] { second = append(admin, b); });
        one.join();
        two.join();
        // The comparisons add up as 0 or 1 each. A sum of 2 would mean two entries on one
        // position, 0 that a race can refuse both. It is an assertion because the lines below have
        // to know the winner.
        ASSERT_EQ((first.status == 200) + (second.status == 200), 1) << first.body << second.body;
        const Answer& loser = first.status == 200 ? second : first;
        EXPECT_EQ(loser.status, 409);
        EXPECT_EQ(loser.code(), "log_moved");
        // The winner's branch becomes the local log. With the loser's, the next round would build
        // on a head the service does not hold, and both entries would be refused.
        log.emplace(first.status == 200 ? mine : theirs);
    }
    std::vector<std::int64_t> seqs;
    // Asks for what follows the last position received, as a client catching up would. With 102
    // entries it reads 100, then 2, then the empty page that ends the loop.
    for (std::int64_t after = 0;;) {
        json page = call("GET", path("/log?after=" + std::to_string(after)), std::nullopt, owner.token).body;
        if (page["entries"].empty()) break;
        for (const auto& row : page["entries"]) seqs.push_back(row["seq"]);
        after = seqs.back();
    }
    // One genesis, one added admin and one winner for each of the 100 rounds make 102. The line
    // below then shows positions 1 to 102 without a gap or a repeat.
    ASSERT_EQ(seqs.size(), 102u);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<std::int64_t>(i + 1));
}

// Every team route against callers who may not make it: a stranger, a
// removed member, a member, an admin demoted to member and an admin.
TEST_F(ServiceTeams, EveryTeamRouteRefusesThoseItIsNotFor) {
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    Person member = person("member", 3);
    Person demoted = person("demoted", 4);
    Person removed = person("removed", 5);
    Person stranger = person("stranger", 6);
    makeTeam(owner);
    addMember(owner, admin, TeamRole::admin);
    addMember(owner, member, TeamRole::member);
    addMember(owner, demoted, TeamRole::admin);
    addMember(owner, removed, TeamRole::member);
    // These two start out with rights and lose them by later entries, so a service that kept
    // judging by the role given on joining would fail the table below.
    appended(owner, log->role(owner.keys, demoted.id, TeamRole::member));
    appended(owner, log->remove(owner.keys, removed.id));
    const std::string access = DriveLogBuilder::defaultAccess;
    const std::string key = base64Encode(Bytes(32, 7));

    // The least role each route takes; -1 for routes every member may call.
    struct Route {
        // `suffix` goes behind the team's path, and an empty one means the team itself. `body` is
        // a function because some bodies depend on who is calling.
        std::string method, suffix;
        std::function<json(const Person&)> body;
        int least;  // rank: 0 viewer, 1 member, 2 admin, 3 owner
    };
    // A null value stands for no body and is turned into nullopt at the call.
    auto none = [](const Person&) { return json(); };
    // A sound entry signed by the caller on the current head, so the refusal is owed to the
    // caller's standing and not to a stale or malformed body. The branch keeps `log` itself where
    // it is.
    auto scratchEntry = [&](const Person& p) {
        TeamLogBuilder scratch = log->branch(log->nextSeq() - 1);
        return stored(scratch.identity(p.keys, p.keys));
    };
    // Routes of rank 0 are tried by the two outsiders alone, since the other callers rank at least
    // 1 and are skipped there.
    const std::vector<Route> routes{
        {"GET", "/log?after=0", none, 0},
        {"POST", "/log", scratchEntry, 0},
        {"GET", "/members", none, 0},
        {"GET", "/keys", none, 0},
        {"PUT", "/keys",
         [&](const Person&) {
             // The extra pair of braces makes `keys` an array with one object in it; with one pair
             // fewer it would become a bare object.
             return json{{"keys", {{{"userId", owner.id}, {"keyVersion", 1}, {"wrapped", key}}}}};
         },
         2},
        {"GET", "/heads", none, 0},
        {"GET", "/abandon", none, 0},
        {"POST", "/abandon", scratchEntry, 2},
        {"GET", "/pending", none, 0},
        {"PUT", "/trust-service",
         [](const Person&) {
             return json{{"on", true}};
         },
         0},
        {"GET", "/transfer", none, 0},
        {"POST", "/transfer",
         [&](const Person&) {
             return json{{"userId", admin.id}};
         },
         3},
        {"DELETE", "/transfer", none, 3},
        {"PATCH", "",
         [](const Person&) {
             return json{{"name", "Renamed"}};
         },
         2},
        {"DELETE", "", none, 3},
        {"GET", "/invites", none, 2},
        {"POST", "/invites",
         [](const Person&) {
             return json{{"email", "new@example.com"}, {"role", "member"}, {"kind", "email"}};
         },
         2},
        {"GET", "/approvals", none, 2},
        {"GET", "/drives", none, 0},
        {"GET", "/drives/keys", none, 0},
        {"GET", "/drives/" + access + "/log?after=0", none, 0},
        {"GET", "/drives/" + access + "/pending", none, 0},
    };
    struct Caller {
        const Person* person;
        int rank;  // -1: not a member
        const char* name;
    };
    for (const Caller& caller :
         {Caller{&stranger, -1, "stranger"}, Caller{&removed, -1, "removed"}, Caller{&member, 1, "member"},
          Caller{&demoted, 1, "demoted"}, Caller{&admin, 2, "admin"}}) {
        for (const Route& route : routes) {
            // A caller of sufficient rank is skipped, not tested for success: an allowed call
            // would change the team under the rest of the loop, for instance by moving the log's
            // head. So the admin, rank 2, is tried just on the transfer and delete routes that
            // need 3.
            if (caller.rank >= route.least) continue;
            json body = route.body(*caller.person);
            Answer answer = call(route.method, path(route.suffix), body.is_null() ? std::nullopt : std::optional(body),
                                 caller.person->token);
            EXPECT_EQ(answer.status, 403) << caller.name << " " << route.method << " " << route.suffix << answer.body;
        }
    }
    // Their bodies are refused on the head, before a byte is read.
    for (const Person* outsider : {&stranger, &removed}) {
        // Just the head is offered, announcing 8000000 bytes that are not sent. `begin` has to
        // decide from path and token, and an answer inside the admission means the request was
        // settled there.
        ServiceRequest head{"PUT",
                            path("/keys"),
                            {{"Content-Length", "8000000"}, {"Authorization", "Bearer " + outsider->token}},
                            {},
                            "127.0.0.1"};
        auto admission = server->begin(head);
        ASSERT_TRUE(admission.answer);
        EXPECT_EQ(admission.answer->status, 403);
    }
    // The removed member lost the team from their list and its files with it.
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, removed.token).body["workspaces"], json::array());
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {"workspaces/" + team + "/m/x"}}}, removed.token).status, 403);
    // The counterpart, asked by someone still in the team: a key that already starts with the
    // team's prefix reaches the store unchanged.
    Answer shared = call("POST", "/v1/links", json{{"get", {"workspaces/" + team + "/m/x"}}}, member.token);
    EXPECT_EQ(shared.body["get"]["workspaces/" + team + "/m/x"], "http://127.0.0.1:9/GET/workspaces/" + team + "/m/x");
    // A team that does not exist is not found, for anyone.
    EXPECT_EQ(call("GET", "/v1/workspaces/0123456789abcdef0123456789abcdef/members", std::nullopt, owner.token).status,
              404);
    // Nobody removes the owner, and the roles listed follow the log.
    EXPECT_EQ(append(admin, log->branch(log->nextSeq() - 1).remove(admin.keys, owner.id)).status, 403);
    // Names are people's own text: quotes, a backslash, a control character
    // and letters beyond ASCII come back as they were set.
    const std::string name = "Bo \"the\" \\ \x01 \xC3\x86r\xC3\xB8";
    ASSERT_EQ(call("PUT", "/v1/me/profile", json{{"name", name}}, member.token).status, 200);
    json members = call("GET", path("/members"), std::nullopt, member.token).body["members"];
    ASSERT_TRUE(members.is_array());
    std::map<std::string, std::string> roles;
    for (const auto& row : members) {
        roles[row["userId"]] = row["role"];
        // One person has set a name, so in every other row the field must be absent, not empty.
        EXPECT_EQ(row.contains("name"), row["userId"] == member.id);
        if (row["userId"] == member.id) {
            EXPECT_EQ(row["name"], name);
        }
    }
    // Comparing the whole map also shows that the removed member is gone from the list and that
    // the demoted admin counts as a member.
    EXPECT_EQ(roles, (std::map<std::string, std::string>{
                         {owner.id, "owner"}, {admin.id, "admin"}, {member.id, "member"}, {demoted.id, "member"}}));
}

// A removed member's links to the team's objects stop working within one
// transfer's time: links to team objects, parts of a team upload included,
// last minutes, not the hour the account's own objects' links do. After the
// removal no new link is handed out, for a new object or the upload he began.
TEST_F(ServiceTeams, ATeamsLinksOutliveAMembersRemovalOnlyByOneTransfer) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    addMember(owner, member, TeamRole::member);
    const std::string catalogue = "workspaces/" + team + "/manifest.enc";
    // The full store key of an account's object. The calls below send the short `manifest.enc`,
    // and the service puts the account's prefix in front.
    const std::string own = "accounts/" + member.id + "/manifest.enc";
    // Reads the lifetime the store was last asked for under a method and full key. A later link
    // for the same key replaces the value, as `own` shows below with 900 and then 3600. `at`
    // throws when no such link was made. The lock is the broker's own.
    auto lifetime = [&](const std::string& method, const std::string& key) {
        std::lock_guard lock(broker->mutex);
        return broker->lifetimes.at(method + " " + key);
    };

    // The two lists differ in form: `get` holds plain key strings, `put` holds objects with a
    // `key` in them.
    Answer teamLinks =
        call("POST", "/v1/links", json{{"get", {catalogue}}, {"put", {{{"key", catalogue}}}}}, member.token);
    ASSERT_EQ(teamLinks.status, 200) << teamLinks.body;
    EXPECT_EQ(teamLinks.body["getExpiresIn"], 900);
    EXPECT_EQ(lifetime("GET", catalogue), 900);
    EXPECT_EQ(lifetime("PUT", catalogue), 900);
    // A call that names a team object and one of the account's own: the
    // shorter lifetime for all, as the answer carries one.
    Answer mixed = call("POST", "/v1/links", json{{"get", {"manifest.enc", catalogue}}}, member.token);
    EXPECT_EQ(mixed.body["getExpiresIn"], 900);
    EXPECT_EQ(lifetime("GET", own), 900);
    Answer ownLinks = call("POST", "/v1/links", json{{"get", {"manifest.enc"}}}, member.token);
    EXPECT_EQ(ownLinks.body["getExpiresIn"], 3600);
    EXPECT_EQ(lifetime("GET", own), 3600);

    // Opened with 200 parts so that part 101 can still be asked for after the removal.
    const std::string big = "workspaces/" + team + "/v/big";
    Answer upload = call("POST", "/v1/uploads", json{{"key", big}, {"size", 3}, {"parts", 200}}, member.token);
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(lifetime("PUT", big), 900);
    Answer ownUpload = call("POST", "/v1/uploads", json{{"key", "v/big"}, {"size", 3}, {"parts", 2}}, member.token);
    ASSERT_EQ(ownUpload.status, 200) << ownUpload.body;
    EXPECT_EQ(lifetime("PUT", "accounts/" + member.id + "/v/big"), 3600);

    // The links as the store's signer writes them.
    R2Credentials keys{"", "KEY", "secret", "bucket", R2Endpoint{"http", "127.0.0.1", 9}};
    // A second server on the same database, so the member's token holds there too, with the
    // signing broker in place of the recording one. Its links are computed text; nothing is
    // fetched from a store.
    auto signing = std::make_shared<ServiceServer>(database, std::make_shared<S3ObjectBroker>(keys), config);
    ServiceRequest request{"POST",
                           "/v1/links",
                           {{"Authorization", "Bearer " + member.token}},
                           json{{"get", {catalogue}}}.dump(),
                           "127.0.0.1"};
    // The trailing underscore keeps the name clear of the keyword `signed`. In the text searched
    // for below, the `&` makes 900 the whole value and not the start of a longer one such as 9000.
    const json signed_ = json::parse(signing->handle(request).body);
    EXPECT_NE(signed_["get"][catalogue].get<std::string>().find("X-Amz-Expires=900&"), std::string::npos)
        << signed_["get"][catalogue];

    appended(owner, log->remove(owner.keys, member.id));
    EXPECT_EQ(call("POST", "/v1/links", json{{"put", {{{"key", catalogue}}}}}, member.token).status, 403);
    // Part 101 lies within the 200 the upload began with, so the refusal is about the person and
    // not the number. Holding the upload id gives no right by itself.
    EXPECT_EQ(call("POST", "/v1/uploads/" + upload.body["uploadId"].get<std::string>() + "/parts",
                   json{{"key", big}, {"parts", {101}}}, member.token)
                  .status,
              403);
}

TEST_F(ServiceTeams, AKeyChangeHandsItsCopiesOutOnceTheLogCompletesIt) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    addMember(owner, member, TeamRole::member);
    const std::string wrapped = base64Encode(Bytes(48, 9));
    // The first of two entries: it announces version 2 and names the recipients. The copies
    // uploaded for it wait until the `key` entry further down completes the change.
    appended(owner, log->keyPending(owner.keys, 2, {member.id, owner.id}));
    // The id the log builder gives a team's key change, 16 bytes of 0x16. An upload has to name
    // it; another id gets no_pending even while a change is open.
    const std::string pendingId = base64Encode(Bytes(16, 0x16));

    EXPECT_EQ(call("PUT", path("/pending"), json{{"pendingId", base64Encode(Bytes(16, 1))}, {"keys", json::array()}},
                   owner.token)
                  .code(),
              "no_pending");
    // The right id, but from a plain member: being a recipient of the new key is not enough to
    // hand out copies of it.
    EXPECT_EQ(
        call("PUT", path("/pending"), json{{"pendingId", pendingId}, {"keys", json::array()}}, member.token).status,
        403);
    // A copy goes in for the member and none for the owner, which is why the owner's own pending
    // answer below has no `wrapped`.
    ASSERT_EQ(
        call("PUT", path("/pending"),
             json{{"pendingId", pendingId}, {"keys", {{{"userId", member.id}, {"wrapped", wrapped}}}}}, owner.token)
            .status,
        200);
    json pending = call("GET", path("/pending"), std::nullopt, member.token).body;
    EXPECT_EQ(pending["pending"]["version"], 2);
    EXPECT_EQ(pending["pending"]["by"], owner.id);
    EXPECT_EQ(pending["pending"]["pendingId"], pendingId);
    EXPECT_EQ(pending["wrapped"], wrapped);
    EXPECT_FALSE(call("GET", path("/pending"), std::nullopt, owner.token).body.contains("wrapped"));

    // Completing the change turns the waiting copy into an ordinary key row and leaves the pending
    // answer empty.
    appended(owner, log->key(owner.keys, 2));
    json keys = call("GET", path("/keys"), std::nullopt, member.token).body;
    EXPECT_EQ(keys["keyVersion"], 2);
    // Version 2 stands alone because no copy of version 1 has been stored for this member yet.
    EXPECT_EQ(keys["keys"], (json::array({{{"keyVersion", 2}, {"wrapped", wrapped}}})));
    EXPECT_EQ(call("GET", path("/pending"), std::nullopt, member.token).body, json::object());

    // A member keeps copies of their own; handing one to another takes an admin.
    EXPECT_EQ(
        call("PUT", path("/keys"), json{{"keys", {{{"keyVersion", 1}, {"wrapped", wrapped}}}}}, member.token).status,
        200);
    // The uploaded row had no `userId` and was filed under the caller, so they now hold version 1
    // from the upload and version 2 from the key change.
    EXPECT_EQ(call("GET", path("/keys"), std::nullopt, member.token).body["keys"].size(), 2u);
}

TEST_F(ServiceTeams, ALinkInviteLetsInOnePersonWithItsSecretUntilItExpires) {
    config.inviteLifetime = 600;  // inside a session's hour
    // The service is given its configuration when it is constructed, so a changed field takes a
    // new server.
    server = std::make_shared<ServiceServer>(database, broker, config);
    Person owner = person("owner", 1);
    Person joiner = person("joiner", 2);
    Person late = person("late", 3);
    makeTeam(owner);
    // The service receives the hash of the secret when the invite is made, and the link's holder
    // later sends the secret itself. `sealed` stands for keys the service hands on as they came.
    const Bytes secret(32, 0x42);
    const std::string sealed = base64Encode(Bytes(80, 3));
    Answer made = call("POST", path("/invites"),
                       json{{"email", joiner.email},
                            {"role", "member"},
                            {"sealedKeys", sealed},
                            {"accessHash", hexLower(sha256(secret))},
                            {"keyVersion", 1}},
                       owner.token);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = made.body["invite"]["id"];
    EXPECT_EQ(id.size(), 22u);
    // The request named no kind, and the invite became a link.
    EXPECT_EQ(made.body["invite"]["kind"], "link");
    // The address the links name: the service's web address, as the mail's.
    EXPECT_EQ(made.body["invite"]["url"], "https://tarnu.example/i/" + id);

    // Asked without a token: holding the id is enough to see who invites, whom and for what role.
    json info = call("GET", "/v1/invites/" + id + "/info").body;
    EXPECT_EQ(info["role"], "member");
    EXPECT_EQ(info["invitedBy"], owner.email);
    EXPECT_EQ(info["email"], joiner.email);
    // Three times seven letters and a digit make the 22 characters of a real id, so its length
    // does not give it away.
    EXPECT_EQ(call("GET", "/v1/invites/unknownunknownunknown1/info").status, 404);

    const std::string accept = "/v1/invites/" + id + "/accept";
    // Bytes of 0x43 against a secret of 0x42, then no secret at all. Both are refused and neither
    // uses the link up, as the next call succeeds.
    EXPECT_EQ(call("POST", accept, json{{"access", base64URL(Bytes(32, 0x43))}}, joiner.token).status, 403);
    EXPECT_EQ(call("POST", accept, json::object(), joiner.token).status, 403);
    Answer joined = call("POST", accept, json{{"access", base64URL(secret)}}, joiner.token);
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.body["team"]["id"], team);
    EXPECT_EQ(joined.body["team"]["role"], "member");
    EXPECT_EQ(joined.body["sealedKeys"], sealed);
    // The log in the answer still holds the genesis alone. Accepting a link makes the joiner a
    // member at the service at once, ahead of any entry about them.
    EXPECT_EQ(joined.body["log"]["entries"].size(), 1u);
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, joiner.token).body["workspaces"].size(), 1u);
    // Asked again by the same person it answers as before; by another it is used.
    EXPECT_EQ(call("POST", accept, json{{"access", base64URL(secret)}}, joiner.token).status, 200);
    EXPECT_EQ(call("POST", accept, json{{"access", base64URL(secret)}}, late.token).code(), "invite_used");

    // Two people with the same link at once: one gets in.
    Person first = person("first", 4);
    Person other = person("other", 5);
    // The invite carries one person's address, yet both race for it on equal terms: a link is
    // bound to its secret, not to an e-mail address.
    Answer race = call("POST", path("/invites"),
                       json{{"email", first.email},
                            {"role", "member"},
                            {"sealedKeys", sealed},
                            {"accessHash", hexLower(sha256(secret))},
                            {"keyVersion", 1}},
                       owner.token);
    const std::string raced = "/v1/invites/" + race.body["invite"]["id"].get<std::string>() + "/accept";
    Answer one, two;
    std::thread a([&] { one = call("POST", raced, json{{"access", base64URL(secret)}}, first.token); });
    std::thread b([&] { two = call("POST", raced, json{{"access", base64URL(secret)}}, other.token); });
    a.join();
    b.join();
    // Taken with the next line, this asks for one 200 and one invite_used, so the loser has to be
    // told the real reason and not run into some other error.
    EXPECT_EQ((one.status == 200) + (two.status == 200), 1) << one.body << two.body;
    EXPECT_EQ((one.code() == "invite_used") + (two.code() == "invite_used"), 1) << one.body << two.body;

    Answer second = call("POST", path("/invites"),
                         json{{"email", late.email},
                              {"role", "viewer"},
                              {"sealedKeys", sealed},
                              {"accessHash", hexLower(sha256(secret))},
                              {"keyVersion", 1}},
                         owner.token);
    // 600 + 1 = 601 seconds later the invite has lapsed while the person's token still works. Had
    // the token lapsed too, the answer would be about signing in and not `expired`.
    clock += config.inviteLifetime + 1;
    EXPECT_EQ(call("POST", "/v1/invites/" + second.body["invite"]["id"].get<std::string>() + "/accept",
                   json{{"access", base64URL(secret)}}, late.token)
                  .code(),
              "expired");
    EXPECT_EQ(call("GET", path("/invites"), std::nullopt, owner.token).body["invites"][0]["state"], "expired");
    // An invite cannot make someone the owner; that role changes hands by a transfer.
    EXPECT_EQ(
        call("POST", path("/invites"), json{{"email", late.email}, {"role", "owner"}, {"kind", "email"}}, owner.token)
            .code(),
        "bad_role");
}

TEST_F(ServiceTeams, AnEmailInviteRelaysTheCodeExchangeAndTheLogAdmitsTheJoiner) {
    std::vector<MailMessage> sent;
    std::mutex mailMutex;
    // The function captures two locals by reference, so a server that holds it must not send mail
    // once the test body has returned. A failed delivery is reported by throwing, as the end of
    // this test does.
    config.mail = [&](const MailMessage& message) {
        std::lock_guard lock(mailMutex);
        sent.push_back(message);
    };
    server = std::make_shared<ServiceServer>(database, broker, config);
    Person owner = person("owner", 1);
    Person joiner = person("joiner", 2);
    makeTeam(owner);
    Answer made = call("POST", path("/invites"), json{{"email", joiner.email}, {"role", "admin"}, {"kind", "email"}},
                       owner.token);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = made.body["invite"]["id"];
    // The message has gone out by the time the request is answered, so there is nothing to wait
    // for.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, joiner.email);
    // The link the mail names is the row's.
    EXPECT_NE(sent[0].body.find(made.body["invite"]["url"].get<std::string>() + "\r\n"), std::string::npos);
    EXPECT_NE(sent[0].body.find("/i/" + id), std::string::npos);

    const std::string x = base64Encode(joiner.keys.x25519);
    const std::string ed = base64Encode(joiner.keys.signing.publicKey());
    // Filler, not a digest of the nonce revealed later. The reveal below is accepted all the same,
    // as the service relays the exchange without comparing the two.
    const std::string commit = base64Encode(Bytes(32, 5));
    // Until the joiner has sent a commit there is no exchange to read.
    EXPECT_EQ(call("GET", "/v1/invites/" + id + "/code", std::nullopt, joiner.token).status, 404);
    // Accepting an e-mailed invite admits nobody yet: the answer says `waiting`, and the joiner's
    // list of teams stays empty until an add entry lands in the log.
    Answer waiting = call("POST", "/v1/invites/" + id + "/accept",
                          json{{"commit", commit}, {"x25519", x}, {"ed25519", ed}}, joiner.token);
    ASSERT_EQ(waiting.status, 200) << waiting.body;
    EXPECT_EQ(waiting.body["waiting"]["invitedBy"], owner.email);
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, joiner.token).body["workspaces"], json::array());

    json approvals = call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"];
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["userId"], joiner.id);
    EXPECT_EQ(approvals[0]["role"], "admin");
    EXPECT_EQ(approvals[0]["code"], (json{{"commit", commit}, {"x25519", x}, {"ed25519", ed}}));
    EXPECT_EQ(call("GET", path("/invites"), std::nullopt, owner.token).body["invites"][0]["state"], "waiting");

    // The joiner reveals only after an admin's nonce; each side speaks once.
    const std::string nonceA = base64Encode(Bytes(32, 0xA));
    const std::string nonceJ = base64Encode(Bytes(32, 0xB));
    // Refused because no admin's nonce is there yet. In a commit-and-reveal exchange the order is
    // the point: a nonce shown too early would let the other side choose theirs to fit.
    EXPECT_EQ(call("POST", "/v1/invites/" + id + "/reveal", json{{"nonceJ", nonceJ}}, joiner.token).code(), "no_nonce");
    const std::string nonce = path("/approvals/" + joiner.id + "/nonce");
    EXPECT_EQ(call("POST", nonce, json{{"nonceA", nonceA}}, owner.token).body["code"]["nonceA"], nonceA);
    // Even the same value is refused a second time, so the first nonce stands.
    EXPECT_EQ(call("POST", nonce, json{{"nonceA", nonceA}}, owner.token).code(), "nonce_sent");
    EXPECT_EQ(call("GET", "/v1/invites/" + id + "/code", std::nullopt, joiner.token).body["code"]["nonceA"], nonceA);
    EXPECT_EQ(
        call("POST", "/v1/invites/" + id + "/reveal", json{{"nonceJ", nonceJ}}, joiner.token).body["code"]["nonceJ"],
        nonceJ);
    // A different value this time, which shows that a revealed nonce cannot be exchanged for
    // another.
    EXPECT_EQ(call("POST", "/v1/invites/" + id + "/reveal", json{{"nonceJ", nonceA}}, joiner.token).code(),
              "nonce_revealed");

    // An admin's add entry makes them a member with the role the log gives.
    addMember(owner, joiner, TeamRole::admin);
    // The add entry also clears the waiting row; no call to the approvals route is needed for
    // that.
    EXPECT_EQ(call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"], json::array());
    json listed = call("GET", "/v1/workspaces", std::nullopt, joiner.token).body["workspaces"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["role"], "admin");

    // Sent again, declined and withdrawn.
    Person eve = person("eve", 3);
    const std::string second =
        call("POST", path("/invites"), json{{"email", eve.email}, {"role", "member"}, {"kind", "email"}}, owner.token)
            .body["invite"]["id"];
    // Moves the time on so that the new `sentAt` can be told from that of the first sending.
    clock += 60;
    Answer resent = call("POST", path("/invites/" + second + "/resend"), std::nullopt, owner.token);
    EXPECT_EQ(resent.body["invite"]["sentAt"], clock.load());
    // One message to the joiner, one to eve and one for the resend.
    EXPECT_EQ(sent.size(), 3u);
    const json eveCode{{"commit", commit},
                       {"x25519", base64Encode(eve.keys.x25519)},
                       {"ed25519", base64Encode(eve.keys.signing.publicKey())}};
    ASSERT_EQ(call("POST", "/v1/invites/" + second + "/accept", eveCode, eve.token).status, 200);
    // The joiner does the declining, with the admin role the log has just given them.
    EXPECT_EQ(call("DELETE", path("/approvals/" + eve.id), std::nullopt, joiner.token).body["declined"], true);
    EXPECT_EQ(call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"], json::array());
    EXPECT_EQ(call("DELETE", path("/approvals/" + eve.id), std::nullopt, owner.token).status, 404);
    // Declining took away the waiting person but left the invite, which has to be revoked
    // separately. After that it is not found at all, for accepting as well as for its info.
    EXPECT_EQ(call("DELETE", path("/invites/" + second), std::nullopt, owner.token).body["revoked"], true);
    EXPECT_EQ(call("POST", "/v1/invites/" + second + "/accept", eveCode, eve.token).status, 404);
    EXPECT_EQ(call("GET", "/v1/invites/" + second + "/info").status, 404);

    // A message that cannot go out leaves no invitation behind.
    config.mail = [](const MailMessage&) { throw std::runtime_error("no route"); };
    server = std::make_shared<ServiceServer>(database, broker, config);
    EXPECT_EQ(call("POST", path("/invites"), json{{"email", "x@example.com"}, {"role", "member"}, {"kind", "email"}},
                   owner.token)
                  .code(),
              "mail_failed");
    // Zero also covers the two earlier invites: the joiner's was used up by the add entry, and
    // eve's was revoked.
    EXPECT_EQ(call("GET", path("/invites"), std::nullopt, owner.token).body["invites"].size(), 0u);
}

// A link lets one person in, and only while they stay; every invite lasts
// only while its maker stays. Ended here, or withdrawn along with the
// removal: either way nobody is let in.
TEST_F(ServiceTeams, ALinkEndsOnceItsUserIsRemovedAndAnInviteOnceItsMakerIs) {
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    Person joiner = person("joiner", 3);
    Person stranger = person("stranger", 4);
    makeTeam(owner);
    addMember(owner, admin, TeamRole::admin);
    const Bytes secret(32, 0x42);
    // Makes a link invite and returns the path that accepts it. The links here share one secret,
    // so it is the id in the path that tells them apart.
    const auto linkBy = [&](const Person& by, const Person& forWhom) {
        Answer made = call("POST", path("/invites"),
                           json{{"email", forWhom.email},
                                {"role", "admin"},
                                {"sealedKeys", base64Encode(Bytes(80, 3))},
                                {"accessHash", hexLower(sha256(secret))},
                                {"keyVersion", 1}},
                           by.token);
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in
        // a lambda that has a result.
        EXPECT_EQ(made.status, 200) << made.body;
        return "/v1/invites/" + made.body["invite"]["id"].get<std::string>() + "/accept";
    };
    const json access{{"access", base64URL(secret)}};
    const auto teamsOf = [&](const Person& who) {
        return call("GET", "/v1/workspaces", std::nullopt, who.token).body["workspaces"].size();
    };

    // The joiner comes in by the link, the history admits them, and then
    // removes them: the link she kept lets nobody in again, her included. A
    // used link's row stays, and says it ended.
    const std::string used = linkBy(owner, joiner);
    ASSERT_EQ(call("POST", used, access, joiner.token).status, 200);
    addMember(owner, joiner, TeamRole::admin);
    appended(owner, log->remove(owner.keys, joiner.id));
    ASSERT_EQ(teamsOf(joiner), 0u);
    // In the link test above, the same person asking again got 200 and another got invite_used.
    // After the removal both must get 410, or the used link would be a way back in.
    for (const Person* who : {&joiner, &stranger}) {
        Answer again = call("POST", used, access, who->token);
        EXPECT_EQ(again.status, 410) << again.body;
        EXPECT_EQ(again.code(), "ended");
        EXPECT_EQ(teamsOf(*who), 0u);
    }

    // An admin's link and e-mail invite end when the admin is removed: rows
    // the history does not end itself (none of its entries names them here)
    // answer that they ended, as their maker is no longer a member.
    const std::string link = linkBy(admin, stranger);
    const std::string emailed = call("POST", path("/invites"),
                                     json{{"email", stranger.email}, {"role", "admin"}, {"kind", "email"}}, admin.token)
                                    .body["invite"]["id"];
    // The stranger is named in no entry of the log, so the end of these two invites can come from
    // nothing but the removal of their maker.
    appended(owner, log->remove(owner.keys, admin.id));
    Answer byLink = call("POST", link, access, stranger.token);
    EXPECT_EQ(byLink.status, 410) << byLink.body;
    EXPECT_EQ(byLink.code(), "ended");
    Answer byMail = call("POST", "/v1/invites/" + emailed + "/accept",
                         json{{"commit", base64Encode(Bytes(32, 5))},
                              {"x25519", base64Encode(stranger.keys.x25519)},
                              {"ed25519", base64Encode(stranger.keys.signing.publicKey())}},
                         stranger.token);
    EXPECT_EQ(byMail.status, 410) << byMail.body;
    EXPECT_EQ(byMail.code(), "ended");
    EXPECT_EQ(teamsOf(stranger), 0u);
    // The refused acceptance must not leave the stranger waiting for approval either.
    EXPECT_EQ(call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"], json::array());
}

// An e-mailed invite is its addressee's alone: another invitee cannot wait
// on it (and be added with its role), nor keep its addressee from it.
TEST_F(ServiceTeams, AnEmailInviteIsAcceptedOnlyByTheAccountItWasSentTo) {
    Person owner = person("owner", 1);
    Person cy = person("cy", 2);
    Person dee = person("dee", 3);
    makeTeam(owner);
    const auto invite = [&](const std::string& email, const char* role) {
        Answer made =
            call("POST", path("/invites"), json{{"email", email}, {"role", role}, {"kind", "email"}}, owner.token);
        EXPECT_EQ(made.status, 200) << made.body;
        return made.body["invite"]["id"].get<std::string>();
    };
    // Gives `cy` an invite of their own, so that they are a known invitee of this team when they
    // try the one meant for `dee`.
    invite(cy.email, "viewer");
    // Typed with capitals; the account's address is kept lower-cased.
    std::string typed = dee.email;
    // toupper is defined for values of unsigned char and EOF; the cast keeps a negative char from
    // being undefined behaviour.
    for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string forDee = invite(typed, "admin");
    // The address is shown as it was typed. Matching it to the account therefore has to disregard
    // case, as the acceptance by `dee` below shows.
    EXPECT_EQ(call("GET", "/v1/invites/" + forDee + "/info").body["email"], typed);
    const auto acceptAs = [&](const Person& who) {
        return call("POST", "/v1/invites/" + forDee + "/accept",
                    json{{"commit", base64Encode(Bytes(32, 5))},
                         {"x25519", base64Encode(who.keys.x25519)},
                         {"ed25519", base64Encode(who.keys.signing.publicKey())}},
                    who.token);
    };

    // The invite is worth more than cy's own, admin against viewer. The refusal leaves nothing
    // among the approvals, so the invite is still free for its addressee.
    Answer taken = acceptAs(cy);
    EXPECT_EQ(taken.status, 403) << taken.body;
    EXPECT_EQ(taken.code(), "not_yours");
    EXPECT_EQ(call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"], json::array());
    Answer own = acceptAs(dee);
    ASSERT_EQ(own.status, 200) << own.body;
    json approvals = call("GET", path("/approvals"), std::nullopt, owner.token).body["approvals"];
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0]["userId"], dee.id);
    EXPECT_EQ(approvals[0]["inviteId"], forDee);
}

TEST_F(ServiceTeams, ARestrictedDrivesKeysAndContentReachOnlyThePeopleOnIt) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    addMember(owner, member, TeamRole::member);
    const std::string access = DriveLogBuilder::defaultAccess;
    // A drive's content lies under the team's prefix in `d/` followed by the access id, so a link
    // request for it can be judged by the people on that drive.
    const std::string content = "workspaces/" + team + "/d/" + access + "/c/one";
    const std::string wrapped = base64Encode(Bytes(48, 4));
    // Before it is private the drive is the team's: keys stored then reach the member.
    ASSERT_EQ(call("PUT", path("/drives/" + access + "/keys"),
                   json{{"keys", {{{"userId", member.id}, {"keyVersion", 1}, {"wrapped", wrapped}}}}}, owner.token)
                  .status,
              200);
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {content}}}, member.token).status, 200);

    // From here on the drive has a log of its own. Its genesis names the owner alone and so shuts
    // out the member, who could get a link to this content until now.
    DriveLogBuilder drive(*log);
    const std::string driveLog = path("/drives/" + access + "/log");
    ASSERT_EQ(
        call("POST", driveLog, stored(drive.genesis(owner.keys, {{owner.id, DriveRole::editor}})), owner.token).status,
        200);
    // A fresh builder makes another first entry for the same drive. The one already held stands,
    // even against the person who signed it.
    DriveLogBuilder again(*log);
    EXPECT_EQ(
        call("POST", driveLog, stored(again.genesis(owner.keys, {{owner.id, DriveRole::editor}})), owner.token).code(),
        "already_restricted");

    json rows = call("GET", path("/drives"), std::nullopt, member.token).body["drives"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["accessId"], access);
    // The member may still see that the drive exists and who is on it; what is missing is a role
    // of their own.
    EXPECT_FALSE(rows[0].contains("role"));
    EXPECT_EQ(rows[0]["people"], (json::array({{{"userId", owner.id}, {"email", owner.email}, {"role", "editor"}}})));
    // The key stored for the member earlier is withheld but not lost: it is served again once they
    // are added.
    EXPECT_EQ(call("GET", path("/drives/keys"), std::nullopt, member.token).body["drives"], json::array());
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {content}}}, member.token).status, 403);
    EXPECT_EQ(call("POST", "/v1/objects/head", json{{"keys", {content}}}, member.token).status, 403);
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {content}}}, owner.token).status, 200);
    // A member may keep copies of the team's key for themselves, but on a private drive they are
    // not on, even their own copy is refused.
    EXPECT_EQ(call("PUT", path("/drives/" + access + "/keys"),
                   json{{"keys", {{{"userId", member.id}, {"keyVersion", 1}, {"wrapped", wrapped}}}}}, member.token)
                  .status,
              403);
    EXPECT_EQ(call("GET", path("/drives/" + access + "/pending"), std::nullopt, member.token).status, 403);

    // Added by the drive's log, the member reaches its keys and content.
    ASSERT_EQ(call("POST", driveLog, stored(drive.add(owner.keys, member.id, DriveRole::viewer)), owner.token).status,
              200);
    // What comes back is the copy stored before the drive was private, still version 1, with no
    // new upload.
    json keys = call("GET", path("/drives/keys"), std::nullopt, member.token).body["drives"];
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["keys"][0]["wrapped"], wrapped);
    EXPECT_EQ(call("GET", path("/drives"), std::nullopt, member.token).body["drives"][0]["role"], "viewer");
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {content}}}, member.token).status, 200);
    // Two drive entries so far, the genesis and the add. Positions in a drive's log are counted
    // apart from the team's.
    EXPECT_EQ(call("GET", driveLog + "?after=0", std::nullopt, member.token).body["head"]["seq"], 2);

    // The drive's key change: its copies reach the recipients once the key entry lands.
    ASSERT_EQ(
        call("POST", driveLog, stored(drive.keyPending(owner.keys, 2, {member.id, owner.id})), owner.token).status,
        200);
    const std::string pending = path("/drives/" + access + "/pending");
    const std::string newer = base64Encode(Bytes(48, 5));
    // The drive builder's pending id is 16 bytes of 0x26, where the team builder's is 0x16.
    ASSERT_EQ(call("PUT", pending,
                   json{{"pendingId", base64Encode(Bytes(16, 0x26))},
                        {"keys", {{{"userId", member.id}, {"wrapped", newer}}}}},
                   owner.token)
                  .status,
              200);
    // A recipient can fetch the new copy while the change is still open, so they can have it
    // before the version moves.
    EXPECT_EQ(call("GET", pending, std::nullopt, member.token).body["wrapped"], newer);
    ASSERT_EQ(call("POST", driveLog, stored(drive.key(owner.keys, 2)), owner.token).status, 200);
    keys = call("GET", path("/drives/keys"), std::nullopt, member.token).body["drives"];
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["keyVersion"], 2);
    // Versions 1 and 2 side by side: the older key stays available after the change.
    EXPECT_EQ(keys[0]["keys"].size(), 2u);
    EXPECT_EQ(call("GET", path("/drives"), std::nullopt, member.token).body["drives"][0]["keyVersion"], 2);
}

// A team's viewer reads everything of the team's prefix but writes and
// deletes only comment objects, their own reactions and activity batches,
// and the member list they join; the other roles write all of it.
TEST_F(ServiceTeams, AViewerWritesOnlyCommentsTheirReactionsAndActivityUnderTheTeamsPrefix) {
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    Person member = person("member", 3);
    Person viewer = person("viewer", 4);
    makeTeam(owner);
    addMember(owner, admin, TeamRole::admin);
    addMember(owner, member, TeamRole::member);
    addMember(owner, viewer, TeamRole::viewer);
    const std::string drive = "6f1c1b8a-0000-4000-8000-00000000a1b2";
    const std::string item = "0e984725-c51c-4bf4-9960-e1c80e27aba0";
    const std::string comment = "0123456789abcdef0123456789abcdef";
    const std::string prefix = "workspaces/" + team + "/";
    const std::string thread = prefix + "c/" + drive + "/" + item + "/" + comment;
    // One store key and what a viewer may do with it. The other three roles may do both with all
    // of these keys, which the loop checks as well.
    struct Row {
        std::string key;
        bool viewerWrites;
        // Unless said otherwise, what a viewer may write they may delete.
        std::optional<bool> viewerDeletes = std::nullopt;
    };
    // Several of the barred keys differ from an allowed one in a single detail: another person's
    // id, a doubled slash, a doubled ending or an extra path segment. A check that looks loosely
    // at the shape would let them through.
    const std::vector<Row> rows{
        {prefix + "drives.enc", false},
        {prefix + "drives/" + drive + "/manifest.enc", false},
        {prefix + "v/0a1b2c3d", false},
        {prefix + "d/" + drive + "/v/0a1b2c3d", false},
        // They join by writing their entry; deleting it would take the list.
        {prefix + "members.enc", true, false},
        {thread + ".enc", true},
        {thread + ".r." + viewer.id + ".enc", true},
        {thread + ".r." + member.id + ".enc", false},
        // Spellings that parse to a comment but name another object.
        {prefix + "c//" + drive + "/" + item + "/" + comment + ".enc", false},
        {prefix + "c/" + drive + "/" + item + "/" + comment + ".enc.enc", false},
        {prefix + "activity/2026-12-30/" + viewer.id + ".mac1.1.enc", true},
        {prefix + "d/" + drive + "/activity/2026-12-30/" + viewer.id + ".mac1.2.enc", true},
        {prefix + "activity/2026-12-30/" + member.id + ".mac1.1.enc", false},
        {prefix + "activity/2026-12-30/" + viewer.id + ".mac1.1.enc/x", false},
    };
    // Asks for an upload link and uploads nothing: the permission is what is tested.
    auto put = [&](const Person& p, const std::string& key) {
        return call("POST", "/v1/links", json{{"put", {{{"key", key}}}}}, p.token).status;
    };
    // None of these keys has been stored, and deleting one still answers 200 to those who may. A
    // 403 therefore speaks of the right and not of the object.
    auto remove = [&](const Person& p, const std::string& key) {
        return call("POST", "/v1/objects/delete", json{{"keys", {key}}}, p.token).status;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        for (const Person* writer : {&owner, &admin, &member}) {
            EXPECT_EQ(put(*writer, row.key), 200) << writer->email;
            EXPECT_EQ(remove(*writer, row.key), 200) << writer->email;
        }
        EXPECT_EQ(put(viewer, row.key), row.viewerWrites ? 200 : 403);
        // Without a value of its own the delete right follows the write right. For members.enc the
        // viewer gets 200 on the put and 403 here; for a comment both are 200.
        EXPECT_EQ(remove(viewer, row.key), row.viewerDeletes.value_or(row.viewerWrites) ? 200 : 403);
        EXPECT_EQ(call("POST", "/v1/links", json{{"get", {row.key}}}, viewer.token).status, 200);
    }
    // A comment object is its author's: a viewer may not replace or delete
    // another person's, only a new one or their own.
    const auto commented = [&](const Person& by, const std::string& id) {
        return call("POST", path("/comments"),
                    json{{"id", id}, {"drive", drive}, {"item", item}, {"mentions", json::array()}}, by.token)
            .status;
    };
    const std::string others = "fedcba9876543210fedcba9876543210", own = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(commented(member, others), 200);
    ASSERT_EQ(commented(viewer, own), 200);
    const auto objectOf = [&](const std::string& id) { return prefix + "c/" + drive + "/" + item + "/" + id + ".enc"; };
    EXPECT_EQ(put(viewer, objectOf(others)), 403);
    EXPECT_EQ(remove(viewer, objectOf(others)), 403);
    EXPECT_EQ(put(viewer, objectOf(own)), 200);
    EXPECT_EQ(remove(viewer, objectOf(own)), 200);
    EXPECT_EQ(put(member, objectOf(others)), 200);
    // A large upload is refused at its start, and one refused key in a batch
    // refuses the batch: nothing of it goes.
    EXPECT_EQ(
        call("POST", "/v1/uploads", json{{"key", prefix + "v/0a1b2c3d"}, {"size", 12}, {"parts", 2}}, viewer.token)
            .status,
        403);
    // The first key alone is one the viewer may delete, as the table shows. The second is not, and
    // it takes the batch down with it.
    EXPECT_EQ(call("POST", "/v1/objects/delete", json{{"keys", {thread + ".enc", prefix + "drives.enc"}}}, viewer.token)
                  .status,
              403);
    // Made a member again, they write the team's drives once more.
    appended(owner, log->role(owner.keys, viewer.id, TeamRole::member));
    // The same person, token and key as in the table's first row, now with 200: the right follows
    // the log as it stands, without a new sign-in.
    EXPECT_EQ(put(viewer, prefix + "drives.enc"), 200);
}

TEST_F(ServiceTeams, TheOwnerHandsTheTeamOverToAnAdminWhoAccepted) {
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    makeTeam(owner);
    addMember(owner, admin, TeamRole::admin);
    // Nothing has been offered yet, so there is nothing to accept.
    EXPECT_EQ(call("POST", path("/transfer/accept"), json{{"expires", 1}, {"sig", "c2ln"}}, admin.token).status, 404);
    Answer offered = call("POST", path("/transfer"), json{{"userId", admin.id}}, owner.token);
    ASSERT_EQ(offered.status, 200) << offered.body;
    EXPECT_EQ(offered.body["transfer"]["to"], admin.id);
    // An offer is open, but to the admin. The owner trying to accept it gets the same 404 as if
    // there were none.
    EXPECT_EQ(call("POST", path("/transfer/accept"), json{{"expires", 5}, {"sig", "c2ln"}}, owner.token).status, 404);
    // `expires` and `sig` are filler that the service stores and shows as given. The log entry
    // below does not draw on them; it is built from both people's keys with an expiry of its own.
    Answer accepted = call("POST", path("/transfer/accept"), json{{"expires", 5}, {"sig", "c2ln"}}, admin.token);
    EXPECT_EQ(accepted.body["transfer"]["accepted"], true);
    EXPECT_EQ(accepted.body["transfer"]["accept"], (json{{"expires", 5}, {"sig", "c2ln"}}));
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, admin.token).body["workspaces"][0]["transfer"]["accepted"],
              true);

    // One entry changes both roles, admin to owner and owner to admin, and closes the offer.
    appended(owner, log->owner(owner.keys, admin.keys, TeamLogBuilder::start + 100000));
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, admin.token).body["workspaces"][0]["role"], "owner");
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, owner.token).body["workspaces"][0]["role"], "admin");
    EXPECT_EQ(call("GET", path("/transfer"), std::nullopt, owner.token).body, json::object());
    // The feed tells both roles the hand-over changed, signed by the one who handed over.
    json events = call("GET", path("/events"), std::nullopt, admin.token).body["events"];
    // With fewer than two events, `size() - 2` would wrap round in unsigned arithmetic and index
    // far outside the array.
    ASSERT_GE(events.size(), 2u) << events;
    // The single hand-over entry gives two events in a fixed order, the promotion first and the
    // step down last, both with the old owner as actor.
    const json& promoted = events[events.size() - 2];
    const json& stepped = events[events.size() - 1];
    EXPECT_EQ(promoted["kind"], "role");
    EXPECT_EQ(promoted["userId"], admin.id);
    EXPECT_EQ(promoted["role"], "owner");
    EXPECT_EQ(promoted["actorId"], owner.id);
    EXPECT_EQ(stepped["kind"], "role");
    EXPECT_EQ(stepped["userId"], owner.id);
    EXPECT_EQ(stepped["role"], "admin");
    EXPECT_EQ(stepped["actorId"], owner.id);
    // The former owner may leave now; an admin's rename stands, their delete does not.
    EXPECT_EQ(call("DELETE", path(""), std::nullopt, owner.token).status, 403);
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, admin.token).body["workspaces"][0]["rotationNeeded"], false);
    // Signer and subject are the same person: leaving a team is a remove entry about oneself.
    appended(owner, log->remove(owner.keys, owner.id));
    // 403 while the team exists and the caller is outside it; the last line of the test gets 404,
    // as by then the team is gone.
    EXPECT_EQ(call("GET", path("/members"), std::nullopt, owner.token).status, 403);
    // The one who left held the team's key.
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, admin.token).body["workspaces"][0]["rotationNeeded"], true);
    EXPECT_EQ(call("DELETE", path(""), std::nullopt, admin.token).body["deleted"], true);
    EXPECT_EQ(call("GET", path("/members"), std::nullopt, admin.token).status, 404);
}

TEST_F(ServiceTeams, HeadsAndAbandonRecordsAreKeptPerTeam) {
    Person owner = person("owner", 1);
    makeTeam(owner);
    // Builds a record from JSON text and 64 filler bytes for a signature, so these calls are about
    // keeping records and not about checking who signed them.
    auto attestation = [](const std::string& device, int seq) {
        std::string text = "{\"at\":1,\"device\":\"" + device + "\",\"seq\":" + std::to_string(seq) + "}";
        return LogObject::fromBytes(Bytes(text.begin(), text.end()), Bytes(64, 2));
    };
    const std::string device = "0b9e6c2a-1f4d-4e8a-9c3b-7d5e2f1a6b8c";
    ASSERT_EQ(call("POST", path("/heads"), stored(attestation(device, 1)), owner.token).status, 200);
    ASSERT_EQ(call("POST", path("/heads"), stored(attestation(device, 2)), owner.token).status, 200);
    json heads = call("GET", path("/heads"), std::nullopt, owner.token).body["heads"];
    // Two posts for one device leave one row, and it holds the later record, seq 2.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0]["device"], device);
    EXPECT_EQ(heads[0]["entry"], attestation(device, 2).entry);
    EXPECT_EQ(
        call("POST", path("/heads"), stored(LogObject::fromBytes(Bytes{'{', '}'}, Bytes(64, 2))), owner.token).code(),
        "bad_entry");

    EXPECT_EQ(call("GET", path("/abandon"), std::nullopt, owner.token).body, json::object());
    // The device here is just `x`. The record is kept whole and must come back exactly as it was
    // sent.
    const LogObject record = attestation("x", 3);
    EXPECT_EQ(call("POST", path("/abandon"), stored(record), owner.token).body["abandoned"], true);
    EXPECT_EQ(call("GET", path("/abandon"), std::nullopt, owner.token).body["abandon"], stored(record));
    EXPECT_EQ(call("PATCH", path(""), json{{"name", "Renamed"}}, owner.token).body["workspace"]["name"], "Renamed");
    EXPECT_EQ(call("PATCH", path(""), json{{"name", ""}}, owner.token).code(), "bad_name");
    EXPECT_EQ(call("PUT", path("/trust-service"), json{{"on", true}}, owner.token).body["trustsService"], true);
    EXPECT_EQ(call("GET", path("/members"), std::nullopt, owner.token).body["members"][0]["trustsService"], true);
}

// The teams a person owns go with their account, those others are in only
// with their consent; they leave the rest. Each deleted team's objects go
// from the store, and the person's own, and nothing else.
TEST_F(ServiceTeams, DeletingAnAccountTakesTheTeamsItOwnsWithConsentAndLeavesTheRest) {
    Person owner = person("owner", 1);
    Person other = person("other", 2);
    makeTeam(owner);
    addMember(owner, other, TeamRole::member);
    const std::string shared = team;
    // Registers a genesis directly and returns the new id, so that the harness's `team` and `log`
    // stay on the shared team.
    auto made = [&](const Person& by, const TeamLogBuilder& builder) -> std::string {
        Answer answer = call("POST", "/v1/workspaces", json{{"genesis", stored(builder.objects().front())}}, by.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body["workspace"]["id"];
    };
    // Dated five before the builder's start so that it differs from the genesis of the shared
    // team, which has the same signer; an identical genesis would be answered with `exists`.
    const std::string own =
        made(owner, TeamLogBuilder(owner.keys, std::nullopt, nullptr, Tamper{.at = TeamLogBuilder::start - 5}));
    // A team the owner merely joins. It needs a named builder because the add entry below has to
    // follow this very genesis.
    TeamLogBuilder theirs(other.keys);
    const std::string left = made(other, theirs);
    ASSERT_EQ(call("POST", "/v1/workspaces/" + left + "/log",
                   stored(theirs.add(other.keys, owner.keys, TeamRole::member)), other.token)
                  .status,
              200);
    // One object for each of the two accounts and three teams. The last team and the other
    // person's account have to come through the deletion.
    for (const std::string& key :
         {"accounts/" + owner.id + "/v/1", "accounts/" + other.id + "/v/1", "workspaces/" + shared + "/v/1",
          "workspaces/" + own + "/members.enc", "workspaces/" + left + "/v/1"})
        broker->store(key, "sealed");

    // Without consent (or without saying) the shared team holds it all back.
    for (const json& body : {json{{"deleteTeams", false}}, json::object()}) {
        // False and a missing field are treated alike: consent has to be stated. The refusal comes
        // before anything is taken, as the three teams still listed afterwards show.
        Answer refused = call("DELETE", "/v1/me", body, owner.token);
        EXPECT_EQ(refused.status, 409) << body;
        EXPECT_EQ(refused.code(), "owns_shared_teams");
        EXPECT_FALSE(refused.body.value("message", "").empty());
    }
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, owner.token).body["workspaces"].size(), 3u);

    Answer deleted = call("DELETE", "/v1/me", json{{"deleteTeams", true}}, owner.token);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // The shared team and the one owned alone are deleted, and the third, owned by the other
    // person, is left.
    EXPECT_EQ(deleted.body, (json{{"teamsDeleted", 2}, {"teamsLeft", 1}}));
    EXPECT_EQ(call("GET", "/v1/me", std::nullopt, owner.token).status, 401);
    json rows = call("GET", "/v1/workspaces", std::nullopt, other.token).body["workspaces"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], left);
    EXPECT_EQ(rows[0]["members"], 1);
    // The person who left held its key.
    EXPECT_EQ(rows[0]["rotationNeeded"], true);
    EXPECT_EQ(call("GET", "/v1/workspaces/" + shared + "/members", std::nullopt, other.token).status, 404);
    {
        std::lock_guard lock(broker->mutex);
        // The comparison depends on order as well as content: the account's key comes ahead of the
        // team's.
        std::vector<std::string> kept;
        for (const auto& [key, size] : broker->sizes) kept.push_back(key);
        EXPECT_EQ(kept, (std::vector<std::string>{"accounts/" + other.id + "/v/1", "workspaces/" + left + "/v/1"}));
    }

    // Teams owned alone go without being asked for.
    Person solo = person("solo", 3);
    // The same `deleteTeams: false` that was refused above passes here, as nobody else is in the
    // team and there is nothing to consent to.
    made(solo, TeamLogBuilder(solo.keys));
    EXPECT_EQ(call("DELETE", "/v1/me", json{{"deleteTeams", false}}, solo.token).body,
              (json{{"teamsDeleted", 1}, {"teamsLeft", 0}}));
}

// A store whose deletes fail while `failing` is set; the rest is the
// recording store's.
class FailingDeletes final : public ObjectBroker {
  public:
    // The recording store is shared with the test, which goes on filling and reading it directly.
    explicit FailingDeletes(std::shared_ptr<RecordingBroker> store) : store_(std::move(store)) {}
    std::string presign(const std::string& method, const std::string& key, const QueryItems& query,
                        std::int64_t expires) override {
        return store_->presign(method, key, query, expires);
    }
    std::string createMultipartUpload(const std::string& key) override { return store_->createMultipartUpload(key); }
    void completeMultipartUpload(const std::string& key, const std::string& id,
                                 const std::vector<CompletedPart>& parts) override {
        store_->completeMultipartUpload(key, id, parts);
    }
    void abortMultipartUpload(const std::string& key, const std::string& id) override {
        store_->abortMultipartUpload(key, id);
    }
    void deleteObject(const std::string& key) override {
        // Throws before the inner store is touched, so a failed delete leaves the object in place
        // for a later attempt.
        if (failing) throw std::runtime_error("the store is away");
        store_->deleteObject(key);
    }
    std::optional<std::uint64_t> headObject(const std::string& key) override { return store_->headObject(key); }
    Listing list(const std::string& prefix, const std::string& delimiter, std::size_t most) override {
        return store_->list(prefix, delimiter, most);
    }
    // Atomic, so that the test can flip it even if the service reads it from another thread.
    std::atomic<bool> failing{false};

  private:
    std::shared_ptr<RecordingBroker> store_;
};

TEST_F(ServiceTeams, DeletingATeamEmptiesItsPrefixInTheStore) {
    auto flaky = std::make_shared<FailingDeletes>(broker);
    server = std::make_shared<ServiceServer>(database, flaky, config);
    Person owner = person("owner", 1);
    makeTeam(owner);
    for (int i = 0; i < 3; ++i) broker->store("workspaces/" + team + "/v/" + std::to_string(i), "sealed");
    // Shares the team's prefix up to the slash. A sweep matching the team's id without the final
    // `/` would take this object too.
    broker->store("workspaces/" + team + "x/v/1", "another team's");
    broker->store("accounts/" + owner.id + "/v/1", "the owner's own");
    auto kept = [&] {
        std::lock_guard lock(broker->mutex);
        std::vector<std::string> keys;
        for (const auto& [key, size] : broker->sizes) keys.push_back(key);
        return keys;
    };
    const std::string prefix = "workspaces/" + team + "/";
    // A row in object_sweeps notes that a prefix still has to be emptied. It outlives a failed
    // attempt and goes after a complete one.
    auto marked = [&] {
        return database->reading(
            [&](SQLTransaction& sql) { return sql.row("SELECT 1 FROM object_sweeps WHERE prefix = ?", {prefix}); });
    };

    // A store that fails leaves the objects marked for the service's sweep.
    flaky->failing = true;
    // The team is deleted although its objects cannot be: a store that fails does not hold up the
    // answer. All five objects are still there, the team's three and the two others.
    ASSERT_EQ(call("DELETE", path(""), std::nullopt, owner.token).body["deleted"], true);
    EXPECT_EQ(kept().size(), 5u);
    EXPECT_TRUE(marked());
    // False says that the prefix is not done yet; the same call returns true once the store
    // answers. The result thus tells a caller whether to come again.
    EXPECT_FALSE(StoredObjects::sweep(*database, *flaky, 100, std::vector<std::string>{prefix}));
    flaky->failing = false;
    EXPECT_TRUE(StoredObjects::sweep(*database, *flaky, 100, std::vector<std::string>{prefix}));
    EXPECT_EQ(kept(), (std::vector<std::string>{"accounts/" + owner.id + "/v/1", "workspaces/" + team + "x/v/1"}));
    EXPECT_FALSE(marked());

    // With a store that answers, the team's answer takes them itself.
    makeTeam(owner);
    // Making the team anew for the same owner gives the same id as before, so the old `prefix`
    // fits the new team.
    broker->store(prefix + "members.enc", "sealed");
    ASSERT_EQ(call("DELETE", path(""), std::nullopt, owner.token).body["deleted"], true);
    // The two left are the neighbouring team's object and the owner's own. No mark remains, as the
    // request has already done the emptying.
    EXPECT_EQ(kept().size(), 2u);
    EXPECT_FALSE(marked());
}

// A person's photo is seen by those they share a team with, and only while
// they do; member rows name it.
TEST_F(ServiceTeams, PhotosAreSeenByThoseWhoShareATeam) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    Person stranger = person("stranger", 3);
    makeTeam(owner);
    addMember(owner, member, TeamRole::member);
    Answer photo = call("PUT", "/v1/me/photo", json{{"image", "AAEC"}}, member.token);
    ASSERT_EQ(photo.status, 200) << photo.body;
    const std::string theirs = "/v1/users/" + member.id + "/photo";
    EXPECT_EQ(call("GET", theirs, std::nullopt, owner.token).body, (json{{"image", "AAEC"}}));
    EXPECT_EQ(call("GET", theirs, std::nullopt, stranger.token).code(), "no_photo");
    // The owner has none: the same answer as a stranger's.
    EXPECT_EQ(call("GET", "/v1/users/" + owner.id + "/photo", std::nullopt, member.token).code(), "no_photo");
    json rows = call("GET", path("/members"), std::nullopt, owner.token).body["members"];
    ASSERT_EQ(rows.size(), 2u);
    // A null default stands for a missing field, so one comparison covers both rows: the member's
    // names the photo and the owner's has none.
    for (const json& row : rows)
        EXPECT_EQ(row.value("photo", json()), row["userId"] == member.id ? photo.body["photo"] : json()) << row;

    // After the removal the two share no team. The photo is still the member's, but the former
    // team-mate gets the same code as if there were none.
    appended(owner, log->remove(owner.keys, member.id));
    EXPECT_EQ(call("GET", theirs, std::nullopt, owner.token).code(), "no_photo");
}

// ---- What no computer of the team would accept ----------------------------------------

// A team with a private drive: owner and admin edit it, a plain member
// edits it too, and a second member only views it.
class ServiceTeamRules : public ServiceTeams {
  protected:
    // Leaves the team log at position 5, the genesis and four adds, and the drive log at 1. The
    // drive builder is made after the adds because its genesis names people they admitted. A
    // failed ASSERT in SetUp keeps the test body from running.
    void SetUp() override {
        makeTeam(owner);
        addMember(owner, admin, TeamRole::admin);
        addMember(owner, member, TeamRole::member);
        addMember(owner, reader, TeamRole::member);
        addMember(owner, viewer, TeamRole::viewer);
        drive.emplace(*log);
        ASSERT_EQ(appendDrive(owner, drive->genesis(owner.keys, {{owner.id, DriveRole::editor},
                                                                 {admin.id, DriveRole::editor},
                                                                 {member.id, DriveRole::editor},
                                                                 {viewer.id, DriveRole::viewer}}))
                      .status,
                  200);
    }

    // `by` is the account that sends; the signer was settled when the entry was built. `access`
    // lets a test aim at a drive other than the default one.
    Answer appendDrive(const Person& by, const LogObject& entry,
                       const std::string& access = DriveLogBuilder::defaultAccess) {
        return call("POST", path("/drives/" + access + "/log"), stored(entry), by.token);
    }
    // Asks as the owner, who may read both logs. It serves for the team's log and a drive's alike,
    // as both answers carry `head` in the same form.
    std::int64_t servedHead(const std::string& suffix) {
        return call("GET", path(suffix + "?after=0"), std::nullopt, owner.token).body["head"]["seq"];
    }
    // Whether the person gets a link to the private drive's content.
    int reaches(const Person& who) {
        const std::string content = "workspaces/" + team + "/d/" + DriveLogBuilder::defaultAccess + "/c/one";
        return call("POST", "/v1/links", json{{"get", {content}}}, who.token).status;
    }

    // Members are initialised after the base classes and before SetUp, so `person` finds the
    // harness ready. Tests on this fixture number further people from 6 up, which keeps the
    // numbers from repeating.
    Person owner = person("owner", 1);
    Person admin = person("admin", 2);
    Person member = person("member", 3);
    // On the team but not on the drive: `reaches` gives 403 for them until a drive entry adds
    // them.
    Person reader = person("reader", 4);
    Person viewer = person("viewer", 5);
    std::optional<DriveLogBuilder> drive;
};

// Each entry signed as a client signs it and refused by every client's
// replay: the service answers 403, keeps its head and its rows, and the
// honest computers' next entries still land.
TEST_F(ServiceTeamRules, AnEntryNoComputerWouldAcceptIsRefusedAndChangesNothing) {
    const std::string other = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
    // `attempt` builds and sends its entry when called, so it works on the logs as they stand at
    // its turn in the loop.
    struct Row {
        std::string name;
        std::function<Answer()> attempt;
    };
    // The entry goes onto a branch, so `log` stays in step with the service, which refuses it.
    auto onTeam = [&](const Person& by, const std::function<LogObject(TeamLogBuilder&)>& write) {
        TeamLogBuilder scratch = log->branch(log->nextSeq() - 1);
        return append(by, write(scratch));
    };
    // The same for the drive, by copying its builder: `drive` itself does not advance.
    auto onDrive = [&](const Person& by, const std::function<LogObject(DriveLogBuilder&)>& write) {
        DriveLogBuilder scratch = *drive;
        return appendDrive(by, write(scratch));
    };
    const std::vector<Row> table{
        {"a viewer starts a team key change",
         [&] {
             // The recipients are complete, all five people of the team, so it is the viewer's
             // role that stands against the entry.
             return onTeam(viewer, [&](auto& t) {
                 return t.keyPending(viewer.keys, 2, {admin.id, member.id, owner.id, reader.id, viewer.id});
             });
         }},
        {"a member adds someone to the team",
         [&] {
             return onTeam(member, [&](auto& t) { return t.add(member.keys, person("new", 9).keys, TeamRole::admin); });
         }},
        {"a member makes a viewer an admin",
         [&] { return onTeam(member, [&](auto& t) { return t.role(member.keys, viewer.id, TeamRole::admin); }); }},
        {"an entry in the member's name under another key",
         [&] {
             // Sender and named person are both the member, but the signature is made with the
             // viewer's keys. The signing key has to be the one the log holds for the person
             // named.
             return onTeam(member,
                           [&](auto& t) { return t.identity(member.keys, viewer.keys, {.signer = &viewer.keys}); });
         }},
        {"a member takes the owner off the private drive",
         [&] { return onDrive(member, [&](auto& d) { return d.remove(member.keys, owner.id); }); }},
        {"a member adds a team member to the drive",
         [&] { return onDrive(member, [&](auto& d) { return d.add(member.keys, reader.id, DriveRole::editor); }); }},
        {"a member changes a role on the drive",
         [&] { return onDrive(member, [&](auto& d) { return d.role(member.keys, viewer.id, DriveRole::editor); }); }},
        {"an editor's drive key change leaving someone out",
         [&] {
             // This row is about the omission: the drive has four people and the list names three,
             // without the viewer. The sender is an editor of the drive.
             return onDrive(member, [&](auto& d) {
                 return d.keyPending(member.keys, 2, {admin.id, member.id, owner.id});
             });
         }},
        {"a member makes another drive private with only himself",
         [&] {
             // Uses the second access id, as on the default drive a new genesis would meet the one
             // already there. The sender is a plain member of the team.
             DriveLogBuilder mine(*log, other);
             return appendDrive(member, mine.genesis(member.keys, {{member.id, DriveRole::editor}}), other);
         }},
    };
    // Taken from the service and not from the builders: 5 for the team and 1 for the drive. Both
    // have to stay there through the whole table.
    const std::int64_t teamHead = servedHead("/log"),
                       driveHead = servedHead("/drives/" + std::string(DriveLogBuilder::defaultAccess) + "/log");
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Answer answer = row.attempt();
        EXPECT_EQ(answer.status, 403) << answer.body;
        EXPECT_EQ(servedHead("/log"), teamHead);
        EXPECT_EQ(servedHead("/drives/" + std::string(DriveLogBuilder::defaultAccess) + "/log"), driveHead);
    }
    // Nothing moved: the owner still reaches the drive, the member is no
    // admin, the other drive is open, and honest entries land on both logs.
    EXPECT_EQ(reaches(owner), 200);
    EXPECT_EQ(reaches(reader), 403);
    json rows = call("GET", path("/drives"), std::nullopt, owner.token).body["drives"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["people"].size(), 4u);
    EXPECT_EQ(call("GET", "/v1/workspaces", std::nullopt, viewer.token).body["workspaces"][0]["role"], "viewer");
    // This would be refused if the service had kept one of the attempts, or if an attempt had
    // moved `log` ahead of it.
    appended(owner, log->identity(owner.keys, owner.keys));
    EXPECT_EQ(appendDrive(owner, drive->add(owner.keys, reader.id, DriveRole::viewer)).status, 200);
    EXPECT_EQ(reaches(reader), 200);
}

// Keys for others and the abandon record take the role clients require.
TEST_F(ServiceTeamRules, OnlyAnEditorHandsADrivesKeyToOthers) {
    // Puts the reader on the drive as a viewer, so that the 403 below is about the role and not
    // about being outside.
    ASSERT_EQ(appendDrive(owner, drive->add(owner.keys, reader.id, DriveRole::viewer)).status, 200);
    const std::string keys = path("/drives/" + std::string(DriveLogBuilder::defaultAccess) + "/keys");
    auto put = [&](const Person& by, const std::string& forWhom, std::uint8_t fill) {
        // A different fill byte for each call shows at the end whose upload was kept.
        const json key{{"userId", forWhom}, {"keyVersion", 1}, {"wrapped", base64Encode(Bytes(48, fill))}};
        return call("PUT", keys, json{{"keys", {key}}}, by.token).status;
    };
    ASSERT_EQ(put(owner, member.id, 1), 200);
    EXPECT_EQ(put(reader, member.id, 2), 403);
    EXPECT_EQ(put(reader, reader.id, 3), 200);
    // Replaces the owner's copy for the same person and version. Of the fills 1 to 4 the member is
    // served 4: 1 was overwritten, 2 refused, and 3 is the reader's own.
    EXPECT_EQ(put(admin, member.id, 4), 200);
    json held = call("GET", path("/drives/keys"), std::nullopt, member.token).body["drives"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["keys"][0]["wrapped"], base64Encode(Bytes(48, 4)));
}

// A demoted admin can still sign a drive change on the team head from
// before his demotion and date it before; arriving after the demotion, it is
// refused. His change from before the demotion stands once the owner pins
// the drive, for the service and for a computer replaying both logs.
TEST_F(ServiceTeamRules, ADemotedAdminsChangeIsJudgedByWhenItArrivesNotByItsDate) {
    // The head at position 5, with the admin still in office. `later` joins at 6 and the demotion
    // is 7, so `beforeDemotion` is the last head at which the admin's role held.
    const LogHead before = log->head();
    ASSERT_EQ(appendDrive(admin, drive->add(admin.keys, reader.id, DriveRole::viewer)).status, 200);
    Person later = person("later", 6);
    addMember(owner, later, TeamRole::member);
    const LogHead beforeDemotion = log->head();
    // Dates the demotion 1000 after the drive's time, which leaves room to date the entry below at
    // +1 and so ahead of it.
    log->now = drive->now + 1000;
    appended(owner, log->role(owner.keys, admin.id, TeamRole::member));

    // Signed with the admin's own keys, naming the head at position 6 and dated before the
    // demotion, so the entry looks right by itself. It is refused because the team log has reached
    // 7 when it arrives.
    DriveLogBuilder forged = *drive;
    Answer backdated = appendDrive(
        admin, forged.add(admin.keys, later.id, DriveRole::editor, {.at = drive->now + 1, .teamRef = beforeDemotion}));
    EXPECT_EQ(backdated.status, 403) << backdated.body;
    EXPECT_EQ(reaches(later), 403);

    // The pin is to be dated after the demotion, so the drive's time is moved 10 past the team
    // log's.
    drive->now = log->now + 10;
    ASSERT_EQ(appendDrive(owner, drive->entry(owner.keys, DriveOp::Pin{})).status, 200);
    // Now built on top of the pin and naming a still older head, position 5: refused as well.
    DriveLogBuilder afterPin = *drive;
    EXPECT_EQ(appendDrive(admin, afterPin.add(admin.keys, later.id, DriveRole::editor, {.teamRef = before})).status,
              403);
    EXPECT_EQ(reaches(later), 403);
    EXPECT_EQ(reaches(reader), 200);

    // Replays both logs from their entries, without asking the service. The admin's early add is
    // drive entry 2 and the pin entry 3; the reader has to be on the drive still when the replay
    // is done.
    const TeamLog teamLog = TeamLog::check(log->objects(), team);
    const DriveLog replayed = DriveLog::check(drive->objects(), teamLog, DriveLogBuilder::defaultAccess);
    EXPECT_FALSE(replayed.failure());
    EXPECT_TRUE(replayed.state()->people.contains(reader.id));
}

// A join entry admits the account that writes it under its own address, and
// a removal ends at the service the invites the history ends with it.
TEST_F(ServiceTeamRules, InvitesFollowTheHistory) {
    // Nothing is delivered; the function just has to return, as a throwing one would fail the
    // e-mail invites.
    config.mail = [](const MailMessage&) {};
    server = std::make_shared<ServiceServer>(database, broker, config);
    const Bytes secret(32, 0x42);
    const Ed25519PrivateKey joinKey = joinSecret(0x61);
    const std::int64_t expires = TeamLogBuilder::start + 10'000'000;
    Person invited = person("invited", 7);
    Person taker = person("taker", 8);
    // Two steps under one id: the service makes the row, then an invite entry puts the same id
    // into the log. That shared id is what ties a later entry in the log to the row at the
    // service.
    auto linkInvite = [&](const Person& by, const std::string& email) {
        Answer made = call("POST", path("/invites"),
                           json{{"email", email},
                                {"role", "member"},
                                {"sealedKeys", base64Encode(Bytes(80, 3))},
                                {"accessHash", hexLower(sha256(secret))},
                                {"keyVersion", 1}},
                           by.token);
        EXPECT_EQ(made.status, 200) << made.body;
        const std::string id = made.body["invite"]["id"];
        // A link's entry is given the join key, which the join entries below use too. The e-mail
        // invites further down are entered without one.
        appended(by, log->invite(by.keys, id, TeamRole::member, LogInviteKind::link, expires, &joinKey));
        return id;
    };
    auto accept = [&](const std::string& id, const Person& who) {
        return call("POST", "/v1/invites/" + id + "/accept", json{{"access", base64URL(secret)}}, who.token);
    };

    // Someone else's link: the join entry must name the taker's own address.
    const std::string forInvited = linkInvite(owner, invited.email);
    // The link carries the address of `invited`, but `taker` uses it; holding the secret is enough
    // for the service to accept.
    ASSERT_EQ(accept(forInvited, taker).status, 200);
    // The taker's own keys under the invited person's address. The entry is meant to fail, so it
    // is built on a scratch branch.
    LogPersonKeys posing = taker.keys;
    posing.email = invited.email;
    TeamLogBuilder scratch = log->branch(log->nextSeq() - 1);
    EXPECT_EQ(append(taker, scratch.join(posing, forInvited, joinKey)).status, 403);
    // The entry for the same invite under the taker's own address still lands, so the refused one
    // used nothing up.
    appended(taker, log->join(taker.keys, forInvited, joinKey));

    // The admin's e-mail invite and every open link end with his removal;
    // the owner's e-mail invite stays.
    const std::string link = linkInvite(owner, "someone@example.com");
    auto emailInvite = [&](const Person& by, const std::string& email) {
        Answer made =
            call("POST", path("/invites"), json{{"email", email}, {"role", "member"}, {"kind", "email"}}, by.token);
        EXPECT_EQ(made.status, 200) << made.body;
        const std::string id = made.body["invite"]["id"];
        appended(by, log->invite(by.keys, id, TeamRole::member, LogInviteKind::email, expires));
        return id;
    };
    const std::string adminsInvite = emailInvite(admin, "friend@example.com");
    const std::string ownersInvite = emailInvite(owner, "colleague@example.com");
    // The open link ends although the owner made it, while the owner's e-mail invite stays. The
    // first link is no longer listed either, as a join entry has used it.
    appended(owner, log->remove(owner.keys, admin.id));
    std::set<std::string> open;
    const json listed = call("GET", path("/invites"), std::nullopt, owner.token).body["invites"];
    for (const auto& row : listed) open.insert(row["id"]);
    EXPECT_EQ(open, (std::set<std::string>{ownersInvite}));
    // Not found, where the earlier test got 410: there the log had no entry for the invites and
    // their rows answered `ended`, while here the removal in the log ended the invite itself.
    EXPECT_EQ(accept(link, person("late", 10)).status, 404);
}

}  // namespace
}  // namespace tarnu::test
