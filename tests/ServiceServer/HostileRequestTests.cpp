/*
 * Sends the server requests it must refuse, and checks both the refusal and that a bystander
 * account, the victim, is left as it was. A table of authorized routes feeds the token tests,
 * which replay it with bad tokens and then with a second account's good one. The fixture gives the
 * victim a vault, a name and a share; most tests take a snapshot of these first, send their
 * requests, and compare it with a second snapshot. Requests go straight into the server object,
 * without a socket: handle() takes a whole request, while begin() judges a request by its head
 * alone. The snapshots are read with the victim's own token, so a test must leave that token
 * valid, and the clock within its lifetime, until the last comparison.
 */
#include <cctype>

#include "ServiceTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// One request of the route table, without its token, which each test supplies itself.
struct RouteCase {
    const char* method;
    // The path with its query, if any. Ids such as "t" or "some-device" are placeholders for
    // things the tests never create.
    const char* target;
    // A JSON null means that no body is sent, which differs from json::object(), sent as the text
    // {}.
    json body;
};

// Every authorized route of the groups, with a body it would take.
const std::vector<RouteCase>& authorizedRoutes() {
    // Built once, on the first call, and handed out by reference, so callers may keep references
    // into it while they loop. The scope that POST names ends in 31 while the routes with a
    // scope's id name one ending in 32, so replaying the table in order never addresses the scope
    // it may just have created. The vault body has baseVersion 1, the version SetUp's write leaves
    // behind: taken on the victim's account, it would replace the blob, and the snapshot would
    // show it.
    static const std::vector<RouteCase> routes{
        {"POST", "/v1/auth/device/approve", json{{"userCode", "BCDF-GHJK"}, {"approve", true}}},
        {"POST", "/v1/auth/signout", json::object()},
        {"GET", "/v1/me", nullptr},
        {"DELETE", "/v1/me", json{{"deleteTeams", true}}},
        {"PUT", "/v1/me/profile", json{{"name", "Mallory"}}},
        {"PUT", "/v1/me/photo", json{{"image", "AAEC"}}},
        {"DELETE", "/v1/me/photo", nullptr},
        {"GET", "/v1/users/someone/photo", nullptr},
        {"DELETE", "/v1/devices/some-device", nullptr},
        {"GET", "/v1/me/notification-settings", nullptr},
        {"PUT", "/v1/me/notification-settings", json{{"email", "off"}}},
        {"GET", "/v1/vault", nullptr},
        {"PUT", "/v1/vault", json{{"blob", "evil"}, {"baseVersion", 1}}},
        {"POST", "/v1/links", json{{"get", {"a"}}}},
        {"POST", "/v1/uploads", json{{"key", "a"}, {"size", 1}, {"parts", 1}}},
        {"POST", "/v1/uploads/some-upload/parts", json{{"key", "a"}, {"parts", {1}}}},
        {"POST", "/v1/uploads/some-upload/complete", json{{"key", "a"}, {"parts", {{{"n", 1}, {"etag", "e"}}}}}},
        {"DELETE", "/v1/uploads/some-upload?key=a", nullptr},
        {"POST", "/v1/objects/delete", json{{"keys", {"a"}}}},
        {"POST", "/v1/objects/head", json{{"keys", {"a"}}}},
        {"PUT", "/v1/me/identity", json{{"publicKey", "AAAA"}}},
        {"GET", "/v1/workspaces", nullptr},
        {"POST", "/v1/workspaces", json{{"genesis", {{"entry", "e30="}, {"sig", "AA=="}}}}},
        {"PATCH", "/v1/workspaces/t", json{{"name", "Mine"}}},
        {"DELETE", "/v1/workspaces/t", nullptr},
        {"GET", "/v1/workspaces/t/members", nullptr},
        {"PUT", "/v1/workspaces/t/trust-service", json{{"on", true}}},
        {"GET", "/v1/workspaces/t/keys", nullptr},
        {"PUT", "/v1/workspaces/t/keys", json{{"keys", json::array()}}},
        {"GET", "/v1/workspaces/t/transfer", nullptr},
        {"POST", "/v1/workspaces/t/transfer", json{{"userId", "u"}}},
        {"POST", "/v1/workspaces/t/transfer/accept", json{{"expires", 1}, {"sig", "AA=="}}},
        {"DELETE", "/v1/workspaces/t/transfer", nullptr},
        {"GET", "/v1/workspaces/t/log?after=0", nullptr},
        {"POST", "/v1/workspaces/t/log", json{{"entry", "e30="}, {"sig", "AA=="}}},
        {"GET", "/v1/workspaces/t/pending", nullptr},
        {"PUT", "/v1/workspaces/t/pending", json{{"pendingId", "AA=="}, {"keys", json::array()}}},
        {"GET", "/v1/workspaces/t/heads", nullptr},
        {"POST", "/v1/workspaces/t/heads", json{{"entry", "e30="}, {"sig", "AA=="}}},
        {"GET", "/v1/workspaces/t/abandon", nullptr},
        {"POST", "/v1/workspaces/t/abandon", json{{"entry", "e30="}, {"sig", "AA=="}}},
        {"GET", "/v1/workspaces/t/invites", nullptr},
        {"POST", "/v1/workspaces/t/invites", json{{"email", "a@example.com"}, {"role", "member"}, {"kind", "email"}}},
        {"DELETE", "/v1/workspaces/t/invites/i", nullptr},
        {"POST", "/v1/workspaces/t/invites/i/resend", nullptr},
        {"GET", "/v1/workspaces/t/approvals", nullptr},
        {"DELETE", "/v1/workspaces/t/approvals/u", nullptr},
        {"POST", "/v1/workspaces/t/approvals/u/nonce", json{{"nonceA", "AA=="}}},
        {"POST", "/v1/invites/i/accept", json::object()},
        {"GET", "/v1/invites/i/code", nullptr},
        {"POST", "/v1/invites/i/reveal", json{{"nonceJ", "AA=="}}},
        {"GET", "/v1/workspaces/t/drives", nullptr},
        {"GET", "/v1/workspaces/t/drives/keys", nullptr},
        {"PUT", "/v1/workspaces/t/drives/3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f/keys", json{{"keys", json::array()}}},
        {"GET", "/v1/workspaces/t/drives/3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f/log?after=0", nullptr},
        {"POST", "/v1/workspaces/t/drives/3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f/log",
         json{{"entry", "e30="}, {"sig", "AA=="}}},
        {"GET", "/v1/workspaces/t/drives/3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f/pending", nullptr},
        {"PUT", "/v1/workspaces/t/drives/3f2a9c4e-8b1d-4f6a-9e2c-5d7b8a1c0e4f/pending",
         json{{"pendingId", "AA=="}, {"keys", json::array()}}},
        {"GET", "/v1/workspaces/t/comments?drive=d&item=i", nullptr},
        {"POST", "/v1/workspaces/t/comments",
         json{{"id", "c"}, {"drive", "d"}, {"item", "i"}, {"mentions", json::array()}}},
        {"PUT", "/v1/workspaces/t/comments/c", json{{"mentions", json::array()}}},
        {"DELETE", "/v1/workspaces/t/comments/c", nullptr},
        {"PUT", "/v1/workspaces/t/comments/c/reactions", nullptr},
        {"DELETE", "/v1/workspaces/t/comments/c/reactions", nullptr},
        {"POST", "/v1/workspaces/t/comments/read", json{{"drive", "d"}, {"item", "i"}}},
        {"GET", "/v1/workspaces/t/comments/unread", nullptr},
        {"GET", "/v1/workspaces/t/comments/keys", nullptr},
        {"GET", "/v1/workspaces/t/activity", nullptr},
        {"GET", "/v1/workspaces/t/events", nullptr},
        {"GET", "/v1/notifications", nullptr},
        {"POST", "/v1/notifications/read", json{{"all", true}}},
        {"GET", "/v1/shares", nullptr},
        {"POST", "/v1/shares",
         json{{"manifest", "AAAA"},
              {"accessHash", std::string(64, 'a')},
              {"password", false},
              {"expiresIn", nullptr},
              {"downloadLimit", nullptr},
              {"keys", json::array()},
              {"ownerBox", "box"}}},
        {"DELETE", "/v1/shares/some-share", nullptr},
        {"GET", "/v1/scopes", nullptr},
        {"POST", "/v1/scopes",
         json{{"id", "8d2c1f7e-52a4-4c3e-9e8a-0b7f6d5c4a31"}, {"access", "read"}, {"label", "x"}}},
        {"GET", "/v1/scopes/me", nullptr},
        {"GET", "/v1/scopes/8d2c1f7e-52a4-4c3e-9e8a-0b7f6d5c4a32", nullptr},
        {"DELETE", "/v1/scopes/8d2c1f7e-52a4-4c3e-9e8a-0b7f6d5c4a32", nullptr},
        {"PUT", "/v1/scopes/8d2c1f7e-52a4-4c3e-9e8a-0b7f6d5c4a32/keys",
         json{{"keyVersion", 1}, {"wrapped", "AAAA"}, {"grant", "AAAA"}}},
        {"PUT", "/v1/scopes/8d2c1f7e-52a4-4c3e-9e8a-0b7f6d5c4a32/objects",
         json{{"add", {"v/a"}}, {"remove", json::array()}}},
    };
    return routes;
}

// GoogleTest makes a new fixture object for each test, so SetUp runs again each time and no test
// sees the tokens or the share id of another.
class ServiceHostileRequests : public ::testing::Test, public ServiceHarness {
  protected:
    // Fills the account so that a comparison of snapshots has something to lose: with no vault,
    // name or share, a request that wiped them would go unnoticed.
    void SetUp() override {
        victim = signIn(uniqueEmail("victim"), "Victim's");
        // baseVersion 0 is for the first write of a vault. Later requests that are meant to match
        // its version use 1, and one that uses 0 again is answered 409.
        call("PUT", "/v1/vault", json{{"blob", "kept"}, {"baseVersion", 0}}, victim["accessToken"]);
        call("PUT", "/v1/me/profile", json{{"name", "Victim"}}, victim["accessToken"]);
        // Also checks that the share was made: without an id in the answer, the conversion of a
        // JSON null to a string throws and the test fails here.
        victimShare = call("POST", "/v1/shares", shareBody(), victim["accessToken"]).body["share"]["id"];
    }

    // Takes the body from the route table, so that a valid share body is written down in one
    // place. The literals are wrapped in std::string because comparing two const char* would
    // compare addresses, not text.
    static json shareBody() {
        for (const auto& route : authorizedRoutes())
            if (std::string(route.method) == "POST" && std::string(route.target) == "/v1/shares") return route.body;
        // Reached only if the table no longer has a POST to /v1/shares.
        return nullptr;
    }

    // What the victim's account holds, to see that nothing changed.
    json snapshot() {
        // The reads need a live token: were the victim signed out or the token expired, the bodies
        // would be errors and would not equal the earlier snapshot.
        const std::string token = victim["accessToken"];
        return json{{"me", call("GET", "/v1/me", {}, token).body},
                    {"vault", call("GET", "/v1/vault", {}, token).body},
                    {"shares", call("GET", "/v1/shares", {}, token).body}};
    }

    // The whole answer to the sign-in, from which the tests take the access and refresh tokens and
    // the user's id.
    json victim;
    // The share made in SetUp, which another account later tries to delete by its real id.
    std::string victimShare;
};

// Crosses each route of the table with each token. The placeholder ids in the routes make the
// order of checks visible: a 404 or 400 in place of the 401 would mean that the server looked
// something up, or read the body, before it settled who was calling.
TEST_F(ServiceHostileRequests, EveryAuthorizedRouteRefusesAMissingUnknownExpiredOrEndedToken) {
    const json before = snapshot();
    json ended = signIn(uniqueEmail("ended"));
    // Signs out with the session's own token, while `ended` keeps that token for the "signed out"
    // case.
    call("POST", "/v1/auth/signout", json::object(), ended["accessToken"]);
    json lapsing = signIn(uniqueEmail("lapsing"));
    json renewedAway = signIn(uniqueEmail("renewed"));
    // The renewed tokens in the answer are dropped on purpose: `renewedAway` keeps the old access
    // token, which the renewal has replaced.
    call("POST", "/v1/auth/refresh", json{{"refreshToken", renewedAway["refreshToken"]}});
    // A token names its session: the victim's id with any other secret, or
    // in any other shape, reaches nothing and ends nothing.
    const std::string victimToken = victim["accessToken"];
    // A token is the session's id, a dot and a secret; "abc.xyz" would give "abc" here. The forged
    // tokens below are put together from these parts.
    const std::string victimSession = victimToken.substr(0, victimToken.find('.'));
    // The first 42 characters of the real secret, then an A: 43 in all. A check that stopped
    // before the last character would take it for the real one. Further down, substr(1) cuts it to
    // 42 for the short secret, and adding "=" brings it back to 43, so that in that case the
    // length fits and only the alphabet is wrong.
    const std::string otherSecret = victimToken.substr(victimToken.find('.') + 1, 42) + "A";
    std::string upper = victimSession;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char. Digits and dashes stay as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A refresh token is no access token, nor the token's digest.
    const std::vector<std::pair<std::string, std::optional<std::string>>> tokens{
        {"the session's id with another secret", "Bearer " + victimSession + "." + otherSecret},
        {"the session's id with the secret of a token of another",
         "Bearer " + victimSession + "." + lapsing["accessToken"].get<std::string>().substr(victimSession.size() + 1)},
        {"the session's id alone", "Bearer " + victimSession},
        {"the session's id and a dot", "Bearer " + victimSession + "."},
        {"a short secret", "Bearer " + victimSession + "." + otherSecret.substr(1)},
        {"a long secret", "Bearer " + victimToken + "A"},
        {"a secret outside base64url", "Bearer " + victimSession + "." + otherSecret.substr(1) + "="},
        {"a second dot", "Bearer " + victimSession + ".." + otherSecret.substr(1)},
        {"the id in capitals", "Bearer " + upper + victimToken.substr(victimSession.size())},
        {"an id of another shape",
         "Bearer " + victimSession.substr(1) + "0" + victimToken.substr(victimSession.size())},
        {"an id without its dashes", "Bearer " + std::string(36, 'a') + victimToken.substr(victimSession.size())},
        {"the digest of the token after the id", "Bearer " + victimSession + "." + ServiceSecrets::digest(victimToken)},
        {"no header", std::nullopt},
        {"empty bearer", "Bearer "},
        {"another scheme", "Basic " + victim["accessToken"].get<std::string>()},
        {"unknown token", "Bearer not-a-token"},
        {"refresh token", "Bearer " + victim["refreshToken"].get<std::string>()},
        {"digest of the token", "Bearer " + ServiceSecrets::digest(victim["accessToken"].get<std::string>())},
        {"signed out", "Bearer " + ended["accessToken"].get<std::string>()},
        {"replaced by renewal", "Bearer " + renewedAway["accessToken"].get<std::string>()},
        {"expired", "Bearer " + lapsing["accessToken"].get<std::string>()},
        {"oversized", "Bearer " + std::string(10000, 'a')},
    };
    // Kept so that the clock can be put back after the loop.
    const std::int64_t now = clock;
    // Moves the clock to the very moment the lapsing token expires, not past it, so the test also
    // fixes the boundary: a token is already refused at its expiry time. This comes after all the
    // sign-ins and the renewal, which need the earlier time.
    clock = lapsing["accessTokenExpiresAt"].get<std::int64_t>();
    for (const auto& route : authorizedRoutes()) {
        // `header` is the whole value of the Authorization header, so a case can use another
        // scheme or an empty bearer; nullopt sends no such header at all.
        for (const auto& [what, header] : tokens) {
            ServiceRequest request;
            request.method = route.method;
            request.target = route.target;
            if (header) request.headers.emplace_back("Authorization", *header);
            // dump() turns the table's JSON into the text a client would send; a null entry leaves
            // the body empty instead of sending the word null.
            if (!route.body.is_null()) request.body = route.body.dump();
            Answer answer = answerOf(server->handle(request));
            EXPECT_EQ(answer.status, 401) << route.method << " " << route.target << ", " << what;
            EXPECT_EQ(answer.code(), "unauthorized") << route.target << ", " << what;
        }
    }
    // Must come before the last snapshot, whose reads need the victim's token at a time when it is
    // still valid.
    clock = now;
    // Shows more than unchanged data: the victim's token still works, so none of the forged tokens
    // that carry its session's id ended that session.
    EXPECT_EQ(snapshot(), before);
}

// Here the token is good but belongs to someone else, so a refusal has to come from the check of
// ownership. It first tries the victim's real ids, then replays the table.
TEST_F(ServiceHostileRequests, AnotherAccountsTokenReachesNothingOfTheVictims) {
    const json before = snapshot();
    const std::string victimId = victim["user"]["id"];
    // The list of devices is part of the snapshot's "me" answer; the victim has signed in once, so
    // the first entry is that sign-in's device.
    const std::string victimDevice = before["me"]["devices"][0]["id"];
    // Opened after the snapshot, which does not list uploads. Whether it survives is checked by
    // itself at the end.
    Answer upload = call("POST", "/v1/uploads", json{{"key", "v"}, {"size", 1}, {"parts", 1}}, victim["accessToken"]);
    const std::string uploadId = upload.body["uploadId"];
    json mallory = signIn(uniqueEmail("mallory"));
    const std::string token = mallory["accessToken"];
    // Ids of the victim's things in the routes that take ids: each answers as
    // for an id that does not exist.
    EXPECT_EQ(call("DELETE", "/v1/devices/" + victimDevice, {}, token).code(), "unknown_device");
    EXPECT_EQ(call("GET", "/v1/users/" + victimId + "/photo", {}, token).code(), "no_photo");
    // The upload's id and its key are both right, so nothing but the account differs from the
    // victim's own request at the end of the test, which gets 200.
    EXPECT_EQ(call("POST", "/v1/uploads/" + uploadId + "/parts", json{{"key", "v"}, {"parts", {1}}}, token).code(),
              "no_upload");
    // An abort that went through in spite of its answer would make the victim's last request fail.
    EXPECT_EQ(call("DELETE", "/v1/uploads/" + uploadId + "?key=v", {}, token).code(), "no_upload");
    // The victim's share is in the snapshot, so a deletion would show there as well as in this
    // code.
    EXPECT_EQ(call("DELETE", "/v1/shares/" + victimShare, {}, token).code(), "share_not_found");
    // Routes without ids act on Mallory's own account only.
    for (const auto& route : authorizedRoutes()) {
        // Signing out or deleting the account would end Mallory's session, and the routes after it
        // would then be refused for the token and prove nothing. The match is on the target alone,
        // so GET /v1/me is left out together with its DELETE.
        if (std::string(route.target) == "/v1/auth/signout" || std::string(route.target) == "/v1/me") continue;
        // An empty optional stands for a request without a body. The answers are not looked at,
        // since a route may well do its work on Mallory's own account; what counts is the victim's
        // snapshot afterwards.
        call(route.method, route.target, route.body.is_null() ? std::optional<json>() : route.body, token);
    }
    EXPECT_EQ(snapshot(), before);
    // The victim can still go on with the upload, so neither Mallory's delete by its id nor the
    // replayed routes ended it.
    EXPECT_EQ(
        call("POST", "/v1/uploads/" + uploadId + "/parts", json{{"key", "v"}, {"parts", {1}}}, victim["accessToken"])
            .status,
        200);
}

// These requests carry the victim's own valid token, so it is their form that gets them refused,
// and a write let through by mistake would land in the very account the snapshots compare.
TEST_F(ServiceHostileRequests, MalformedAndOversizedRequestsGetTheirErrorAndChangeNothing) {
    const json before = snapshot();
    const std::string token = victim["accessToken"];
    // Takes the body as raw text, because a json value could not hold broken JSON, a body of
    // blanks or a chosen escape sequence.
    auto raw = [&](const char* method, const std::string& target, std::string body, bool authorized = true) {
        ServiceRequest request{method, target, {}, std::move(body), "127.0.0.1"};
        if (authorized) request.headers.emplace_back("Authorization", "Bearer " + token);
        return answerOf(server->handle(request));
    };
    // A request and the answer it must get: the HTTP status and the error code in the body, as
    // several different faults share a status.
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        const char* code;
    };
    // Nested `levels` deep, the body's own object counted; brackets inside a
    // text are text.
    auto nested = [](int levels, int baseVersion) {
        // nested(64, 0) has 63 arrays inside the one object, 64 levels in all. The blob holds nine
        // opening brackets that are never closed, the last one after an escaped quote: a counter
        // that took them for structure, or took that quote for the end of the text, would find the
        // body too deep and answer 400 instead of 409.
        return R"({"blob":"[[[[{{{{\"[","baseVersion":)" + std::to_string(baseVersion) + R"(,"extra":)" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    const std::vector<Case> cases{
        // At the bound a body is read (and this one is stale); past it, a
        // well-formed body is refused as any malformed one is, and so is a
        // body of megabytes of brackets, at the first bracket too many.
        {"PUT", "/v1/vault", nested(64, 0), 409, "version_conflict"},
        {"PUT", "/v1/vault", nested(65, 1), 400, "bad_request"},
        {"PUT", "/v1/vault", std::string(4 << 20, '['), 400, "bad_request"},
        {"PUT", "/v1/vault", "{not json", 400, "bad_request"},
        {"PUT", "/v1/vault", "[1,2]", 400, "bad_request"},
        {"PUT", "/v1/vault", R"({"blob":{"a":1},"baseVersion":1})", 400, "bad_request"},
        {"PUT", "/v1/vault", R"({"blob":"x","baseVersion":"1"})", 400, "bad_request"},
        {"PUT", "/v1/vault", std::string(5 << 20, ' '), 413, "too_large"},
        {"PUT", "/v1/me/profile", R"({"name":7})", 400, "bad_name"},
        {"PUT", "/v1/me/profile", std::string(20000, ' '), 413, "too_large"},
        {"PUT", "/v1/me/photo", R"({"image":")" + std::string(1500000, 'A') + R"("})", 413, "too_large"},
        {"POST", "/v1/auth/device", R"({"deviceName":")" + std::string(129, 'd') + R"("})", 400, "bad_request"},
        {"POST", "/v1/auth/device", R"({"deviceName":"\u0000\ud800"})", 400, "bad_request"},
        {"POST", "/v1/auth/device", R"({"deviceName":"Desk\u001b[2J"})", 400, "bad_request"},
        {"POST", "/v1/auth/device/token", R"({"deviceCode":5})", 400, "bad_request"},
        // U+0000 anywhere in a text: PostgreSQL would keep it cut short.
        {"PUT", "/v1/me/profile", R"({"name":"Eve\u0000Victim"})", 400, "bad_request"},
        {"PUT", "/v1/vault", R"({"blob":"kept\u0000evil","baseVersion":1})", 400, "bad_request"},
        {"PUT", "/v1/me/notification-settings", R"({"email\u0000":"off"})", 400, "bad_request"},
        {"POST", "/v1/objects/delete", R"({"keys":[["a\u0000"]]})", 400, "bad_request"},
        {"DELETE", "/v1/devices/some%00device", "", 400, "bad_request"},
        {"DELETE", "/v1/uploads/some-upload?key=a%00b", "", 400, "bad_request"},
        {"POST", "/v1/auth/refresh", "", 400, "bad_request"},
        {"POST", "/v1/auth/refresh", R"({"refreshToken":7})", 400, "bad_request"},
        {"POST", "/v1/auth/refresh", R"({"refreshToken":"a.b"})", 401, "invalid_grant"},
        {"POST", "/v1/auth/refresh", R"({"refreshToken":")" + std::string(257, 'r') + R"("})", 400, "bad_request"},
        {"GET", "/v1/me/%FF", "", 400, "bad_request"},
        {"GET", "/v1/nothing", "", 404, "not_found"},
        {"GET", "/v1/vault/../me", "", 404, "not_found"},
        {"PATCH", "/v1/vault", "", 405, "method_not_allowed"},
        {"GET", "v1/me", "", 400, "bad_request"},
        {"GET", "/v1/me?" + std::string(5000, 'q'), "", 400, "bad_request"},
    };
    for (const auto& c : cases) {
        Answer answer = raw(c.method, c.target, c.body);
        // The target is cut to 40 characters because one of the cases has a query of 5000.
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target.substr(0, 40);
        EXPECT_EQ(answer.code(), c.code) << c.method << " " << c.target.substr(0, 40);
        // A refusal is a JSON object even where the request could not be parsed, so a client can
        // read its error code.
        EXPECT_TRUE(answer.body.is_object());
    }
    EXPECT_EQ(snapshot(), before);
}

// Covers begin(), the step taken when only the head of a request is in. An Admission with an
// answer refuses the request at once; one without lets the body come, up to its bodyLimit.
TEST_F(ServiceHostileRequests, ABodyIsRefusedBeforeItIsReadWhenTheCallerMayNotSendIt) {
    const std::string token = victim["accessToken"];
    // The request's body stays empty: the server has nothing but the declared Content-Length to
    // judge by.
    auto head = [&](const char* method, const char* target, const std::string& length, bool authorized) {
        ServiceRequest request{method, target, {{"Content-Length", length}}, {}, "127.0.0.1"};
        if (authorized) request.headers.emplace_back("Authorization", "Bearer " + token);
        return server->begin(request);
    };
    // Without a token: 401 at the head, whatever the body would be.
    auto refused = head("PUT", "/v1/vault", "4000000000", false);
    // ASSERT rather than EXPECT, since the next line reads through `answer` and must not run when
    // there is none. The declared length is far over the vault's cap too, so getting 401 and not
    // 413 shows that the token is checked first.
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->status, 401);
    // Declared over the route's cap: 413 at the head.
    for (auto [target, length] :
         {std::pair{"/v1/vault", "4194305"}, std::pair{"/v1/me/profile", "16385"}, std::pair{"/v1/me/profile", "-1"},
          std::pair{"/v1/me/profile", "99999999999999999999999"}}) {
        // 4194305 and 16385 are one byte over 4 MiB and 16 KiB. The negative length and the one
        // too large for 64 bits must count as too large as well, and not wrap round to some small
        // number that passes.
        auto over = head("PUT", target, length, true);
        ASSERT_TRUE(over.answer) << target << " " << length;
        EXPECT_EQ(over.answer->status, 413) << target << " " << length;
    }
    // The cap itself is still allowed: one byte less than the first case above, and the body may
    // come.
    auto taken = head("PUT", "/v1/vault", "4194304", true);
    EXPECT_FALSE(taken.answer);
    EXPECT_EQ(taken.bodyLimit, ServiceLimits::vaultBody);
    // Routes that take no body take none.
    auto none = head("GET", "/v1/me", "1", true);
    // A single declared byte is enough, as the cap of such a route is zero.
    ASSERT_TRUE(none.answer);
    EXPECT_EQ(none.answer->status, 413);
    // A team's body is not read for someone outside it, however small.
    for (const char* target : {"/v1/workspaces/t/keys", "/v1/workspaces/t/pending", "/v1/workspaces/t/log"}) {
        // The log takes POST and the other two PUT; with the wrong method, the answer would be
        // about the method and not about membership. Ten bytes are far below any size limit, so
        // the 404 cannot come from the length.
        auto outside = head(std::string(target).ends_with("/log") ? "POST" : "PUT", target, "10", true);
        ASSERT_TRUE(outside.answer) << target;
        EXPECT_EQ(outside.answer->status, 404) << target;
    }
}

// Tries a known route, a path outside /v1 and a POST without its body, since answers made at
// different points in the server could miss the headers. The statuses are left unchecked. Answers
// that the front makes by itself do not pass through here; FrontTests.cpp covers those.
TEST_F(ServiceHostileRequests, EveryAnswerCarriesTheBuildHeader) {
    for (const auto& [method, target] :
         {std::pair{"GET", "/v1/me"}, std::pair{"GET", "/nowhere"}, std::pair{"POST", "/v1/auth/apple"}}) {
        Answer answer = call(method, target, {}, victim["accessToken"]);
        EXPECT_EQ(headerValue(answer.headers, "X-Tarnu-Build"), "1") << target;
        EXPECT_EQ(headerValue(answer.headers, "Content-Type"), "application/json") << target;
    }
}

}  // namespace
}  // namespace tarnu::test
