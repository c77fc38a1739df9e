/*
 * Exercises the scope routes of an in-process service, from the owner registering a scope to a
 * computer joining it, receiving wrapped keys and losing access again. The owner's calls carry the
 * token from SetUp, while a join carries no token and answers with a session of its own, whose
 * access token then stands for the scope. Order matters throughout: a scope takes a key only after
 * a join, and joins, keys and renewals are refused once it has ended. Time moves only when a test
 * or a sign-in advances the harness clock, so creation, expiry and revocation times can be
 * compared exactly.
 */
#include <cctype>

#include "ServiceTest.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so every test gets its own harness, clock and
// owner account. The random ids and unique e-mail addresses matter when the harness runs over a
// PostgreSQL database, which is not created afresh with the fixture as the SQLite file is.
class ServiceScopes : public ::testing::Test, public ServiceHarness {
  protected:
    // Signing in moves the clock by the polling interval, so tests take times from clock.load()
    // afterwards instead of assuming the starting value. The prefix is where the owner's objects
    // lie in the bucket, and the link checks put it in front of the short keys.
    void SetUp() override {
        owner = signIn(uniqueEmail("owner"));
        token = owner["accessToken"];
        prefix = "accounts/" + owner["user"]["id"].get<std::string>() + "/";
    }

    // Registers a scope without an expiry and returns the id, which the caller's side picks. The
    // check is an EXPECT because an ASSERT can only be used in a function returning void; after a
    // failure the test goes on with an id the service does not know.
    std::string make(const std::string& access = "write") {
        const std::string id = UUID::random().lowercased();
        Answer made = call("POST", "/v1/scopes", json{{"id", id}, {"access", access}, {"label", "Reports"}}, token);
        EXPECT_EQ(made.status, 200) << made.body;
        return id;
    }

    static json joinBody(const std::string& name = "build-box") {
        return json{{"publicKey", "AAECAw=="}, {"signingKey", "BAUGBw=="}, {"proof", "CAkKCw=="}, {"name", name}};
    }

    // Sends no token, since the joining computer has no session yet, and takes a new peer address
    // each time so that joins do not add up against one address. The returned body is the session
    // record with accessToken, refreshToken and user.
    json join(const std::string& id) {
        Answer joined = call("POST", "/v1/scopes/" + id + "/join", joinBody(), {}, nextPeer());
        EXPECT_EQ(joined.status, 200) << joined.body;
        return joined.body;
    }

    json owner;
    std::string token;
    std::string prefix;
};

TEST_F(ServiceScopes, AreRegisteredListedAndRevokedByTheirOwnerOnly) {
    // Ids are kept in lower case, however they are sent.
    const std::string id = UUID::random().lowercased();
    std::string upper = id;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Answer made =
        call("POST", "/v1/scopes",
             json{{"id", upper}, {"access", "read"}, {"label", "Inbox"}, {"expiresAt", clock.load() + 600}}, token);
    ASSERT_EQ(made.status, 200) << made.body;
    // Comparing the whole body also proves what is absent: before a join there is no agent, and a
    // live scope has no revokedAt.
    EXPECT_EQ(made.body, (json{{"id", id},
                               {"access", "read"},
                               {"label", "Inbox"},
                               {"createdAt", clock.load()},
                               {"expiresAt", clock.load() + 600},
                               {"live", true},
                               {"keys", json::array()}}));
    // The scope was registered in upper case and this repeat is in lower case, so the clash shows
    // that both spellings are one id.
    EXPECT_EQ(call("POST", "/v1/scopes", json{{"id", id}, {"access", "read"}, {"label", "Again"}}, token).code(),
              "scope_exists");
    // One second apart, the two scopes have different creation times, which makes the order of the
    // list below certain: the older scope comes first.
    clock += 1;
    const std::string second = make();
    Answer list = call("GET", "/v1/scopes", {}, token);
    ASSERT_EQ(list.body["scopes"].size(), 2u);
    EXPECT_EQ(list.body["scopes"][0]["id"], id);
    EXPECT_EQ(call("GET", "/v1/scopes/" + upper, {}, token).body, made.body);

    // Each body has one fault of its own: the id's form, an unknown access, a label that is not
    // text, a label of 257 characters, or a negative expiry. The ids are new each time so that
    // scope_exists cannot be the reason for a refusal.
    for (const json& bad :
         {json{{"id", "not-a-uuid"}, {"access", "read"}, {"label", ""}},
          json{{"id", UUID::random().lowercased()}, {"access", "admin"}, {"label", ""}},
          json{{"id", UUID::random().lowercased()}, {"access", "read"}, {"label", 5}},
          json{{"id", UUID::random().lowercased()}, {"access", "read"}, {"label", std::string(257, 'l')}},
          json{{"id", UUID::random().lowercased()}, {"access", "read"}, {"label", ""}, {"expiresAt", -1}}})
        EXPECT_EQ(call("POST", "/v1/scopes", bad, token).code(), "bad_scope") << bad;

    // Another account finds none of them.
    const std::string stranger = signIn(uniqueEmail("stranger"))["accessToken"];
    EXPECT_EQ(call("GET", "/v1/scopes", {}, stranger).body, (json{{"scopes", json::array()}}));
    // The stranger gets the same code as for an id that was never registered, so the answer does
    // not reveal that the scope exists.
    for (const char* method : {"GET", "DELETE"})
        EXPECT_EQ(call(method, "/v1/scopes/" + id, {}, stranger).code(), "no_scope") << method;
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/objects", json{{"add", {"v/x"}}, {"remove", json::array()}}, stranger)
                  .code(),
              "no_scope");

    clock += 29;
    EXPECT_EQ(call("DELETE", "/v1/scopes/" + second, {}, token).body, (json{{"revoked", true}}));
    json revoked = call("GET", "/v1/scopes/" + second, {}, token).body;
    EXPECT_EQ(revoked["live"], false);
    EXPECT_EQ(revoked["revokedAt"], clock.load());
    // An expired scope is no longer live either.
    clock += 570;
    // The steps of 1, 29 and 570 seconds add up to the 600 given as expiresAt, and the stranger's
    // sign-in moved the clock further still.
    EXPECT_EQ(call("GET", "/v1/scopes/" + id, {}, token).body["live"], false);
}

TEST_F(ServiceScopes, OneComputerJoinsOnceWithinTheWindowAndGetsItsKeys) {
    const std::string id = make();
    // The body is a valid key, so the missing join is the only ground for refusing it.
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", json{{"keyVersion", 1}, {"wrapped", "AAAA"}, {"grant", "AQID"}},
                   token)
                  .code(),
              "not_joined");
    json session = join(id);
    // The session's user is the scope itself, not the owner's account, and it has no storage quota
    // of its own.
    EXPECT_EQ(session["user"], (json{{"id", "scope:" + id}, {"quotaBytes", 0}, {"usedBytes", 0}}));
    EXPECT_EQ(call("POST", "/v1/scopes/" + id + "/join", joinBody("second"), {}, nextPeer()).code(), "already_joined");

    json record = call("GET", "/v1/scopes/" + id, {}, token).body;
    EXPECT_EQ(record["agent"], (json{{"name", "build-box"},
                                     {"publicKey", "AAECAw=="},
                                     {"signingKey", "BAUGBw=="},
                                     {"proof", "CAkKCw=="},
                                     {"joinedAt", clock.load()}}));
    const json wrap{{"keyVersion", 1}, {"wrapped", "AAAA"}, {"grant", "AQID"}};
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", wrap, token).body, (json{{"keyVersion", 1}}));
    // Even an identical body is refused for a version already stored, so a stored key is not
    // replaced.
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", wrap, token).code(), "key_exists");
    // Version 2 is still free, which rules out key_exists and leaves the malformed wrapped value
    // as the fault. The record read next still holds version 1 alone, so the refused call left
    // nothing behind.
    EXPECT_EQ(
        call("PUT", "/v1/scopes/" + id + "/keys", json{{"keyVersion", 2}, {"wrapped", "!"}, {"grant", "AQID"}}, token)
            .code(),
        "bad_key");
    record = call("GET", "/v1/scopes/" + id, {}, token).body;
    EXPECT_EQ(record["keys"], json::array({wrap}));
    EXPECT_EQ(record["keyVersion"], 1);

    // The joined computer's grant, and a renewal that stays the scope's.
    Answer grant = call("GET", "/v1/scopes/me", {}, session["accessToken"]);
    EXPECT_EQ(grant.body, (json{{"id", id}, {"access", "write"}, {"label", "Reports"}, {"keys", json::array({wrap})}}));
    Answer renewed = call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(renewed.body["user"]["id"], "scope:" + id);
    EXPECT_EQ(call("GET", "/v1/scopes/me", {}, renewed.body["accessToken"]).status, 200);
    EXPECT_EQ(call("GET", "/v1/scopes/me", {}, token).code(), "no_scope");
    // The owner's own devices do not list it.
    EXPECT_EQ(call("GET", "/v1/me", {}, token).body["devices"].size(), 1u);

    // Both scopes stay unjoined, so already_joined cannot hide the answers below. The malformed
    // join does not use up the scope: after 3601 seconds a complete body gets join_expired.
    const std::string late = make();
    const std::string ended = make();
    call("DELETE", "/v1/scopes/" + ended, {}, token);
    EXPECT_EQ(call("POST", "/v1/scopes/" + ended + "/join", joinBody(), {}, nextPeer()).code(), "revoked");
    EXPECT_EQ(call("POST", "/v1/scopes/" + UUID::random().lowercased() + "/join", joinBody(), {}, nextPeer()).code(),
              "no_scope");
    EXPECT_EQ(call("POST", "/v1/scopes/" + late + "/join", json{{"name", "x"}}, {}, nextPeer()).code(), "bad_join");
    clock += 3601;
    EXPECT_EQ(call("POST", "/v1/scopes/" + late + "/join", joinBody(), {}, nextPeer()).code(), "join_expired");
}

TEST_F(ServiceScopes, AScopesSessionReachesItsObjectsAndNothingElseUntilRevoked) {
    const std::string id = make();
    const json joined = join(id);
    const std::string agent = joined["accessToken"];
    ASSERT_EQ(call("PUT", "/v1/scopes/" + id + "/objects",
                   json{{"add", {"v/shown", "v/later"}}, {"remove", json::array()}}, token)
                  .body,
              (json{{"objects", 2}}));
    // The answer is not checked here; the refusal of a link to v/later further down is what proves
    // the removal.
    call("PUT", "/v1/scopes/" + id + "/objects", json{{"add", json::array()}, {"remove", {"v/later"}}}, token);

    // Nothing of the owner's account.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/me"},
                                                          {"GET", "/v1/vault"},
                                                          {"GET", "/v1/shares"},
                                                          {"GET", "/v1/scopes"},
                                                          {"GET", "/v1/scopes/" + id},
                                                          {"DELETE", "/v1/scopes/" + id}})
        EXPECT_EQ(call(method, target, {}, agent).code(), "forbidden") << method << " " << target;

    const std::string own = "f/" + id + "/out.txt";
    // The scope's own folder needs no entry in its object list, for reading or writing. The triple
    // braces matter: the inner two make the object with "key", and the outer one makes the list
    // holding it.
    Answer links = call("POST", "/v1/links", json{{"get", {"v/shown", own}}, {"put", {{{"key", own}}}}}, agent);
    ASSERT_EQ(links.status, 200) << links.body;
    // The link names a bucket key under the owner's prefix, although the session asked with the
    // short key.
    EXPECT_EQ(links.body["get"]["v/shown"], "http://127.0.0.1:9/GET/" + prefix + "v/shown");
    EXPECT_EQ(links.body["put"][own], "http://127.0.0.1:9/PUT/" + prefix + own);
    struct Case {
        json body;
        const char* what;
    };
    for (const auto& c :
         std::vector<Case>{{json{{"get", {"v/later"}}}, "a removed object"},
                           {json{{"get", {"v/never"}}}, "an object never shown"},
                           {json{{"put", {{{"key", "v/shown"}}}}}, "writing a shown object"},
                           {json{{"get", {"f/" + UUID::random().lowercased() + "/x"}}}, "another scope's folder"}})
        EXPECT_EQ(call("POST", "/v1/links", c.body, agent).code(), "forbidden") << c.what;
    EXPECT_EQ(call("POST", "/v1/uploads", json{{"key", "v/shown"}, {"size", 1}, {"parts", 1}}, agent).code(),
              "forbidden");
    broker->store(prefix + own, "agent's");
    // One key is allowed and the other is not, and the request is refused as a whole. The 7 bytes
    // of "agent's" still being there show that the allowed key was not deleted first.
    EXPECT_EQ(call("POST", "/v1/objects/delete", json{{"keys", {own, "v/shown"}}}, agent).code(), "forbidden");
    EXPECT_EQ(broker->headObject(prefix + own), 7u);  // nothing went
    EXPECT_EQ(call("POST", "/v1/uploads", json{{"key", own}, {"size", 1}, {"parts", 1}}, agent).status, 200);

    ASSERT_EQ(call("DELETE", "/v1/scopes/" + id, {}, token).status, 200);
    EXPECT_EQ(call("GET", "/v1/scopes/me", {}, agent).code(), "revoked");
    EXPECT_EQ(call("POST", "/v1/links", json{{"get", {"v/shown"}}}, agent).code(), "forbidden");
    EXPECT_EQ(call("POST", "/v1/links", json{{"put", {{{"key", own}}}}}, agent).code(), "forbidden");
    // Nor does the session renew once its scope ended, revoked or expired.
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", joined["refreshToken"]}}).code(), "invalid_grant");
    // The first scope was ended by revocation, so a second one is needed for expiry. It is joined
    // while live and then passed by 61 seconds against a lifetime of 60.
    const std::string expiring = UUID::random().lowercased();
    ASSERT_EQ(call("POST", "/v1/scopes",
                   json{{"id", expiring}, {"access", "write"}, {"label", "Soon"}, {"expiresAt", clock + 60}}, token)
                  .status,
              200);
    const json late = join(expiring);
    clock += 61;
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", late["refreshToken"]}}).code(), "invalid_grant");
}

// A read-only scope's computer still writes its own folder, "f/<scope>/":
// its scope catalogue is its own to write, and the owner's computer brings
// nothing of a read-only scope's changes into the drive.
TEST_F(ServiceScopes, AReadOnlyScopesComputerWritesOnlyItsOwnFolder) {
    const std::string id = make("read");
    const std::string agent = join(id)["accessToken"];
    // Showing the object first makes the refusal below about writing, not about a key outside the
    // scope.
    call("PUT", "/v1/scopes/" + id + "/objects", json{{"add", {"v/shown"}}, {"remove", json::array()}}, token);
    EXPECT_EQ(call("POST", "/v1/links", json{{"put", {{{"key", "f/" + id + "/list.enc"}}}}}, agent).status, 200);
    EXPECT_EQ(call("POST", "/v1/links", json{{"put", {{{"key", "v/shown"}}}}}, agent).code(), "forbidden");
}

TEST_F(ServiceScopes, KeysAreStoredOnlyByTheOwnerAndOnlyWhileTheScopeLives) {
    const std::string id = make();
    // The join comes first because a scope nobody joined would answer not_joined and hide the
    // refusals tested here.
    const std::string agent = join(id)["accessToken"];
    const json wrap{{"keyVersion", 1}, {"wrapped", "AAAA"}, {"grant", "AQID"}};
    const std::string stranger = signIn(uniqueEmail("stranger"))["accessToken"];
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", wrap, stranger).code(), "no_scope");
    // The joined computer cannot hand itself keys either.
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", wrap, agent).code(), "forbidden");
    EXPECT_EQ(call("GET", "/v1/scopes/" + id, {}, token).body["keys"], json::array());

    ASSERT_EQ(call("DELETE", "/v1/scopes/" + id, {}, token).status, 200);
    EXPECT_EQ(call("PUT", "/v1/scopes/" + id + "/keys", wrap, token).code(), "revoked");
    // The owner can still read the record of a revoked scope, and its empty key list shows that
    // the late key was not stored.
    EXPECT_EQ(call("GET", "/v1/scopes/" + id, {}, token).body["keys"], json::array());
}

}  // namespace
}  // namespace tarnu::test
