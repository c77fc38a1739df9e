/*
 * Drives the scope calls of TarnuAPI against a scripted service and checks both directions: the
 * method, path and JSON body that go out, and the values or errors made of the reply. Plain
 * exchanges are table rows of a title, the request, the reply and a call, handed to run or
 * expectUnexpected. Batching and joining need more than one exchange or a look at the session, so
 * those tests script replies with service.on and read the recorded requests back. Requests pile up
 * in the service until clearRequests, so a test that counts them has to clear them between cases.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Base64.h"
#include "support/EndpointTable.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::serviceErrorOf;
using Error = TarnuAPI::ServiceError;
using namespace std::chrono_literals;

// Parsed from upper-case hex, while path and the expected bodies spell the same id in lower case.
// A client that sent the upper-case form would fail these rows.
const UUID scopeId = *UUID::parse("00000000-0000-4000-8000-00000000ABCD");
const std::string path = "/v1/scopes/00000000-0000-4000-8000-00000000abcd";
// Times travel as whole seconds since the epoch, so a joinedAt of 150 in a reply is at(150) in the
// decoded value.
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// Serves as both public key and signing key in the replies; decoded it must give back Bytes(32,
// 7).
const std::string k32 = base64Encode(Bytes(32, 7));

// A reply record with the members the rows share. Members in extra replace those of the same name
// and add the others, so record({{"live", false}}) differs from the default in one member.
json record(json extra = json::object()) {
    json out{{"id", "00000000-0000-4000-8000-00000000abcd"},
             {"access", "write"},
             {"label", "bot"},
             {"createdAt", 100},
             {"live", true}};
    // The merge is shallow: a nested value such as agent is put in whole, not combined with an
    // earlier one.
    out.update(extra);
    return out;
}

class ScopeEndpoints : public test::EndpointTest {};

TEST_F(ScopeEndpoints, RequestsAndReplies) {
    const json agent{{"name", "ci"}, {"publicKey", k32}, {"signingKey", k32}, {"proof", "cHJvb2Y="}, {"joinedAt", 150}};
    // In the second row the expiry is 1 s plus 900 ms and goes out as expiresAt 1: the fraction is
    // cut off, as rounding would give 2.
    run({
        {"register without expiry", "POST", "/v1/scopes",
         json{{"id", "00000000-0000-4000-8000-00000000abcd"}, {"access", "write"}, {"label", "bot"}}, record().dump(),
         [](TarnuAPI& api) { api.createScope(scopeId, ScopeAccess::write, "bot", std::nullopt); }},
        {"register with an expiry of 1.9 s", "POST", "/v1/scopes",
         json{{"id", "00000000-0000-4000-8000-00000000abcd"}, {"access", "read"}, {"label", "r"}, {"expiresAt", 1}},
         record().dump(), [](TarnuAPI& api) { api.createScope(scopeId, ScopeAccess::read, "r", at(1) + 900ms); }},
        {"the service's record", "GET", path, std::nullopt,
         record({{"id", "11111111-0000-4000-8000-000000000000"},
                 {"live", false},
                 {"agent", agent},
                 {"keys", json::array({{{"keyVersion", 2}, {"wrapped", "AA=="}, {"grant", "AA=="}},
                                       {{"keyVersion", 1}, {"wrapped", "AA=="}, {"grant", "AA=="}}})}})
             .dump(),
         [](TarnuAPI& api) {
             // The reply carries an id starting with 11111111, yet the result must hold the id
             // that was asked for. The reply's own id is not taken over.
             ScopeServiceInfo info = api.scope(scopeId);
             EXPECT_EQ(info.id, scopeId);
             // Derived from live being false; this reply has no revokedAt.
             EXPECT_TRUE(info.revoked);
             // The versions keep the order of the reply, 2 before 1, and are not sorted.
             EXPECT_EQ(info.keyVersions, (std::vector<std::int64_t>{2, 1}));
             ASSERT_TRUE(info.agent);
             // The binary members arrive as Base64 and are compared decoded: cHJvb2Y= is the bytes
             // of "proof".
             EXPECT_EQ(*info.agent,
                       (ScopeServiceInfo::Join{Bytes(32, 7), Bytes(32, 7), "ci", toBytes("proof"), at(150)}));
         }},
        {"a record without keys or agent", "GET", path, std::nullopt, record().dump(),
         [](TarnuAPI& api) {
             ScopeServiceInfo info = api.scope(scopeId);
             EXPECT_FALSE(info.revoked);
             // A missing keys member counts as no keys for this call, whereas myScope refuses a
             // grant without one.
             EXPECT_TRUE(info.keyVersions.empty());
             EXPECT_FALSE(info.agent);
         }},
        {"the owner's list skips ids that are no UUID", "GET", "/v1/scopes", std::nullopt,
         json{{"scopes",
               json::array({record({{"agent", agent}, {"keyVersion", 3}, {"expiresAt", 500}}), record({{"id", "nope"}}),
                            record({{"id", "22222222-0000-4000-8000-000000000000"}, {"revokedAt", 9}})})}}
             .dump(),
         [](TarnuAPI& api) {
             auto list = api.scopes();
             // Three records go in and two come out: the one with id "nope" is dropped and its
             // neighbours stay in order. A record lacking a required member is another matter and
             // fails the whole list, as the next test shows.
             ASSERT_EQ(list.size(), 2u);
             // The summary is flat: "ci" and at(150) come from the nested agent object, and the
             // empty optional before true is the revocation time.
             EXPECT_EQ(list[0], (TarnuAPI::ScopeSummary{scopeId, ScopeAccess::write, "bot", at(100), at(500),
                                                        std::nullopt, true, "ci", at(150), 3}));
             EXPECT_EQ(list[1].id.lowercased(), "22222222-0000-4000-8000-000000000000");
             EXPECT_EQ(list[1].revoked, at(9));
             EXPECT_FALSE(list[1].agentName);
         }},
        {"an empty list", "GET", "/v1/scopes", std::nullopt, R"({"scopes":[]})",
         [](TarnuAPI& api) { EXPECT_TRUE(api.scopes().empty()); }},
        {"store a wrapped key", "PUT", path + "/keys", json{{"keyVersion", 2}, {"wrapped", "AQI="}, {"grant", "Aw=="}},
         R"({"keyVersion":2})",
         [](TarnuAPI& api) {
             // The bytes 1, 2 become AQI= and the byte 3 becomes Aw== in the expected body.
             api.putScopeKey(scopeId, ScopeKeyWrap{2, {1, 2}, {3}});
         }},
        {"empty object change", "PUT", path + "/objects", json{{"add", json::array()}, {"remove", json::array()}}, "{}",
         [](TarnuAPI& api) { api.setScopeObjects(scopeId, {}, {}); }},
        {"revoke answered {}", "DELETE", path, std::nullopt, "{}", [](TarnuAPI& api) { api.revokeScope(scopeId); }},
        {"the joined computer's grant", "GET", "/v1/scopes/me", std::nullopt,
         R"({"id":"00000000-0000-4000-8000-00000000ABCD","access":"read","label":"l","keys":[{"keyVersion":1,"wrapped":"AA==","grant":"AQ=="}]})",
         [](TarnuAPI& api) {
             // The reply spells the id in upper case here and must still equal scopeId, so ids are
             // compared as parsed values and not as text.
             EXPECT_EQ(api.myScope(), (TarnuAPI::ScopeGrant{
                                          scopeId, ScopeAccess::read, "l", std::nullopt, {ScopeKeyWrap{1, {0}, {1}}}}));
         }},
    });
}

TEST_F(ScopeEndpoints, RepliesThatDoNotDecode) {
    // Replies that break the expected shape must be refused. An empty body fails where {} was
    // accepted above, so even a call that returns nothing wants JSON back. The join time
    // 253402300800 is one second after 9999-12-31T23:59:59Z, which puts the upper bound to the
    // test right at its edge.
    expectUnexpected({
        {"revoke answered with an empty body", "DELETE", path, std::nullopt, "",
         [](TarnuAPI& api) { api.revokeScope(scopeId); }},
        {"objects answered with an empty body", "PUT", path + "/objects", std::nullopt, "",
         [](TarnuAPI& api) { api.setScopeObjects(scopeId, {"a"}, {}); }},
        {"key reply without a version", "PUT", path + "/keys", std::nullopt, R"({"keyVersion":"2"})",
         [](TarnuAPI& api) {
             // The wrap itself is well formed, so the refusal comes from the reply, whose version
             // is the string "2" and is not converted to a number.
             api.putScopeKey(scopeId, ScopeKeyWrap{2, {1}, {1}});
         }},
        {"register answered without a record", "POST", "/v1/scopes", std::nullopt, "{}",
         [](TarnuAPI& api) { api.createScope(scopeId, ScopeAccess::read, "x", std::nullopt); }},
        {"a list record lacking a required key", "GET", "/v1/scopes", std::nullopt,
         json{{"scopes", json::array({json{{"id", "x"}}})}}.dump(), [](TarnuAPI& api) { api.scopes(); }},
        {"a grant without keys", "GET", "/v1/scopes/me", std::nullopt,
         R"({"id":"00000000-0000-4000-8000-00000000abcd","access":"read","label":"l"})",
         [](TarnuAPI& api) { api.myScope(); }},
        {"a grant whose id is no UUID", "GET", "/v1/scopes/me", std::nullopt,
         R"({"id":"x","access":"read","label":"l","keys":[]})", [](TarnuAPI& api) { api.myScope(); }},
        // Times and versions are bounded before anything uses them.
        {"a join time past year 9999", "GET", path, std::nullopt,
         record({{"agent",
                  {{"name", "ci"},
                   {"publicKey", k32},
                   {"signingKey", k32},
                   {"proof", "AA=="},
                   {"joinedAt", 253402300800}}}})
             .dump(),
         [](TarnuAPI& api) { api.scope(scopeId); }},
        {"a negative key version", "GET", path, std::nullopt,
         record({{"keys", json::array({{{"keyVersion", -1}, {"wrapped", "AA=="}, {"grant", "AA=="}}})}}).dump(),
         [](TarnuAPI& api) { api.scope(scopeId); }},
    });
}

TEST_F(ScopeEndpoints, ObjectChangesGoInBatchesOfAThousandAddsFirst) {
    service.on("PUT", path + "/objects", test::reply(200, "{}"));
    // Numbered names such as a0, a1, a2 are all different, so a lost, repeated or reordered one
    // shows when the lists are compared.
    auto keys = [](const char* prefix, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i));
        return out;
    };
    struct Case {
        int adds;
        int removes;
        // The expected number of adds and removes in each request, in sending order.
        std::vector<std::pair<std::size_t, std::size_t>> batches;
    };
    // A request holds at most 1000 names, adds and removes together, and removes take only the
    // room the adds leave. So 300 adds and 900 removes go as 300 + 700 and then 0 + 200. Exactly
    // 1000 adds make one request with no empty one after it, though a call with nothing to change
    // still sends one, as the table above shows.
    for (const Case& c : std::vector<Case>{{2500, 10, {{1000, 0}, {1000, 0}, {500, 10}}},
                                           {300, 900, {{300, 700}, {0, 200}}},
                                           {1000, 0, {{1000, 0}}}}) {
        SCOPED_TRACE(std::to_string(c.adds) + " adds, " + std::to_string(c.removes) + " removes");
        service.clearRequests();
        const auto add = keys("a", c.adds);
        const auto remove = keys("r", c.removes);
        client->setScopeObjects(scopeId, add, remove);
        auto sent = service.requests();
        // Has to stop the test on a mismatch, since the loop below uses the index of a sent
        // request on c.batches.
        ASSERT_EQ(sent.size(), c.batches.size());
        std::vector<std::string> addsSent, removesSent;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            json body = json::parse(sent[i].body);
            EXPECT_EQ(body["add"].size(), c.batches[i].first);
            EXPECT_EQ(body["remove"].size(), c.batches[i].second);
            for (const auto& each : body["add"]) addsSent.push_back(each);
            for (const auto& each : body["remove"]) removesSent.push_back(each);
        }
        // Joined over the batches, the names must give the input again, complete and in order.
        EXPECT_EQ(addsSent, add);
        EXPECT_EQ(removesSent, remove);
    }

    // A failed batch ends the call; the one before it stays sent.
    service.clearRequests();
    // Counts the requests so that the first succeeds and later ones get 503.
    int calls = 0;
    service.on("PUT", path + "/objects", [&](const test::FakeRequest&) {
        return ++calls == 1 ? test::reply(200, "{}") : test::reply(503, R"({"error":"busy"})");
    });
    // 1500 adds make two batches and the second one fails. Two recorded requests therefore also
    // show that the failed batch was not sent again.
    EXPECT_EQ(serviceErrorOf([&] { client->setScopeObjects(scopeId, keys("a", 1500), {}); }).status(), 503);
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ScopeEndpoints, JoinGoesWithoutTokenAndSignsTheClientIn) {
    // Three different fill bytes, so that two swapped members would show in the body.
    ScopeAgent::JoinRequest request{scopeId, Bytes(32, 1), Bytes(32, 2), Bytes(32, 3)};
    TarnuAPI::Session issued;
    {
        // The lock covers just the issuing of the session and is released before the client is
        // called.
        std::lock_guard lock(model.mutex);
        issued = model.issueSession(nowSeconds()).get<TarnuAPI::Session>();
    }
    service.on("POST", path + "/join", test::reply(200, json(issued).dump()));
    TarnuAPI::Session joined = client->joinScope(request, "ci box");
    EXPECT_EQ(joined, issued);
    auto sent = service.requests("POST", path + "/join");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "");
    // The body has exactly these four members; the scope id travels in the path alone.
    EXPECT_EQ(json::parse(sent[0].body), (json{{"publicKey", base64Encode(Bytes(32, 1))},
                                               {"signingKey", base64Encode(Bytes(32, 2))},
                                               {"proof", base64Encode(Bytes(32, 3))},
                                               {"name", "ci box"}}));
    // The session must end up in two places, the store and the client itself, and both must equal
    // what the service issued.
    EXPECT_EQ(store->peek(), issued);
    EXPECT_EQ(client->session(), issued);

    // A refused join saves nothing.
    service.on("POST", path + "/join", test::reply(410, R"({"error":"join_closed"})"));
    // The code comes from the error member of the reply body, not from the status 410.
    EXPECT_EQ(serviceErrorOf([&] { client->joinScope(request, "again"); }).code(), "join_closed");
    EXPECT_EQ(store->peek(), issued);
}

}  // namespace
}  // namespace tarnu
