/*
 * Checks, call by call, what the client sends to the team endpoints and what it makes of the
 * replies. Most tests are tables: an entry gives a name, the method, the escaped target, the
 * expected body, a canned reply and a function that makes the call and checks its result. Tables
 * of malformed replies sit beside them and expect the same calls to fail. Smaller tests turn
 * decoded rows into the types used by the rest of the program, where defaults, limits and key
 * lengths are applied. The helpers and sample rows at the top and between the sections are shared
 * by the tests that follow.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Base64.h"
#include "support/EndpointTable.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::Exchange;
using test::serviceErrorOf;
using Error = TarnuAPI::ServiceError;
using Role = TeamWorkspace::Role;

// 32 bytes are ten groups of three, giving 40 characters, and two bytes more, giving three
// characters and one "=".
const std::string key32 = base64Encode(Bytes(32, 7));  // 44 characters ending in "="
// The replies carry whole seconds since 1970; this turns such a number into the date expected
// after conversion.
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// The base class provides the service, client and store that the tests use directly, and the
// functions that run the tables.
class TeamEndpoints : public test::EndpointTest {};

// ---- Signed logs, heads, abandon records, invite codes -------------------------------

TEST_F(TeamEndpoints, SignedLogRequestsAndReplies) {
    // The texts are passed on as they are: the entry given to the call must appear unchanged in
    // the body below.
    const LogObject entry{"ZW50cnk=", "c2ln"};
    const json stored{{"entry", "ZW50cnk="}, {"sig", "c2ln"}};
    // One reply serves the three invite code calls, since each of them answers with the same code
    // object.
    const std::string code = json{{"code", {{"commit", key32}, {"x25519", key32}, {"ed25519", key32}}}}.dump();
    run({
        {"team log from 0", "GET", "/v1/workspaces/w1/log?after=0", std::nullopt,
         R"({"entries":[{"seq":9,"entry":"B","sig":"b"},{"seq":8,"entry":"A","sig":"a"}],"head":{"seq":9,"hash":"h"}})",
         [](TarnuAPI& api) {
             // The numbers in this reply go down, 9 and then 8, to show that the client neither
             // sorts nor refuses them.
             auto page = api.teamLog("w1", 0);
             EXPECT_EQ(page.head, (TarnuAPI::ServiceHead{9, "h"}));
             // The rows' order, even where the numbers are not ascending.
             EXPECT_EQ(page.objects(), (std::vector<LogObject>{{"B", "b"}, {"A", "a"}}));
         }},
        {"team log after 17", "GET", "/v1/workspaces/w1/log?after=17", std::nullopt,
         R"({"entries":[],"head":{"seq":5}})",
         [](TarnuAPI& api) {
             auto page = api.teamLog("w1", 17);
             EXPECT_TRUE(page.objects().empty());
             // The hash of a head may be absent. A head number of 5 below the requested 17 is also
             // passed on without an error, so judging it is left to the caller.
             EXPECT_EQ(page.head, (TarnuAPI::ServiceHead{5, std::nullopt}));
         }},
        {"append team log", "POST", "/v1/workspaces/w1/log", stored, R"({"head":{"seq":10,"hash":"x"}})",
         [&](TarnuAPI& api) {
             // The result is the new head from the reply. The entry is captured by reference,
             // which works because the table is run while it is still in scope.
             EXPECT_EQ(api.appendTeamLog("w1", entry), (TarnuAPI::ServiceHead{10, "x"}));
         }},
        {"drive log, drive in lower case, team as given", "GET",
         "/v1/workspaces/Team-A/drives/abcdef01-0000-4000-8000-00000000000a/log?after=3", std::nullopt,
         R"({"entries":[],"head":{"seq":3}})",
         [](TarnuAPI& api) { api.driveLog("Team-A", "ABCDEF01-0000-4000-8000-00000000000A", 3); }},
        {"append drive log", "POST", "/v1/workspaces/w1/drives/d1/log", stored, R"({"head":{"seq":1}})",
         [&](TarnuAPI& api) { EXPECT_EQ(api.appendDriveLog("w1", "D1", entry).seq, 1); }},
        {"pending of the workspace", "GET", "/v1/workspaces/w1/pending", std::nullopt, R"({})",
         [](TarnuAPI& api) { EXPECT_EQ(api.pending("w1", std::nullopt), TarnuAPI::PendingReply{}); }},
        {"pending of a drive", "GET", "/v1/workspaces/w1/drives/d2/pending", std::nullopt,
         R"({"pending":{"version":3,"hash":"aGFzaA==","recipients":["u1","u2"],"pendingId":"p","by":"u1","at":5},
             "wrapped":"d3JhcA=="})",
         [](TarnuAPI& api) {
             // The second argument chooses the path: a drive adds /drives/d2, while an empty
             // optional addresses the workspace itself. The explicit string makes clear that a
             // drive is given.
             auto reply = api.pending("w1", std::string("d2"));
             ASSERT_TRUE(reply.pending);
             EXPECT_EQ(*reply.pending, (TarnuAPI::PendingReply::Pending{3, "aGFzaA==", {"u1", "u2"}, "p", "u1", 5}));
             // The wrapped key stands beside the pending object in the reply, not inside it, and
             // is decoded separately.
             EXPECT_EQ(reply.wrapped, "d3JhcA==");
         }},
        {"put pending", "PUT", "/v1/workspaces/w1/pending",
         json{{"pendingId", base64Encode(Bytes(16, 1))}, {"keys", {{{"userId", "u2"}, {"wrapped", "AQI="}}}}},
         R"({"stored":1})",
         [](TarnuAPI& api) {
             // Bytes travel as standard base64: the two bytes 1 and 2 become "AQI=". The reply's
             // "stored" is a number here, whereas storing a head answers with true.
             api.putPending("w1", std::nullopt, Bytes(16, 1), {TarnuAPI::PendingWrap("u2", Bytes{1, 2})});
         }},
        {"heads", "GET", "/v1/workspaces/w1/heads", std::nullopt,
         R"({"heads":[{"userId":"u","device":"d","entry":"E","sig":"S"}]})",
         [](TarnuAPI& api) {
             EXPECT_EQ(api.heads("w1"), (std::vector<TarnuAPI::HeadRow>{{"u", "d", "E", "S"}}));
         }},
        {"put head", "POST", "/v1/workspaces/w1/heads", stored, R"({"stored":true})",
         [&](TarnuAPI& api) { api.putHead("w1", entry); }},
        {"abandon record", "GET", "/v1/workspaces/w1/abandon", std::nullopt, R"({"abandon":{"entry":"E","sig":"S"}})",
         [](TarnuAPI& api) {
             // The next two entries cover the other outcomes: a null value and an absent key both
             // mean that no record exists, so neither counts as a malformed reply.
             EXPECT_EQ(api.abandon("w1"), (LogObject{"E", "S"}));
         }},
        {"no abandon record", "GET", "/v1/workspaces/w2/abandon", std::nullopt, R"({"abandon":null})",
         [](TarnuAPI& api) { EXPECT_EQ(api.abandon("w2"), std::nullopt); }},
        {"no abandon key", "GET", "/v1/workspaces/w3/abandon", std::nullopt, R"({})",
         [](TarnuAPI& api) { EXPECT_EQ(api.abandon("w3"), std::nullopt); }},
        {"post abandon", "POST", "/v1/workspaces/w1/abandon", stored, R"({"abandoned":true})",
         [&](TarnuAPI& api) { api.postAbandon("w1", entry); }},
        {"admin's nonce", "POST", "/v1/workspaces/w1/approvals/u%2F9/nonce", json{{"nonceA", key32}}, code,
         [](TarnuAPI& api) { EXPECT_EQ(api.postInviteNonce("w1", "u/9", Bytes(32, 7)).commit, key32); }},
        {"invite code", "GET", "/v1/invites/i1/code", std::nullopt, code,
         [](TarnuAPI& api) { EXPECT_TRUE(api.inviteCode("i1").relayed()); }},
        {"joiner's nonce", "POST", "/v1/invites/i1/reveal", json{{"nonceJ", key32}}, code,
         [](TarnuAPI& api) { api.revealInviteNonce("i1", Bytes(32, 7)); }},
    });
}

// Valid JSON is not enough: each reply here lacks a required key or holds a value of another type,
// and the call must throw instead of returning a partly filled result. This also holds for calls
// whose result is ignored, such as storing a head.
TEST_F(TeamEndpoints, SignedLogRepliesOfTheWrongShapeFail) {
    expectUnexpected({
        {"row without sig",
         "GET",
         "/v1/workspaces/w1/log?after=0",
         {},
         R"({"entries":[{"seq":1,"entry":"E"}],"head":{"seq":1}})",
         [](TarnuAPI& api) { api.teamLog("w1", 0); }},
        {"page without head",
         "GET",
         "/v1/workspaces/w1/drives/d/log?after=0",
         {},
         R"({"entries":[]})",
         [](TarnuAPI& api) { api.driveLog("w1", "d", 0); }},
        {"put head without stored",
         "POST",
         "/v1/workspaces/w1/heads",
         {},
         R"({})",
         [](TarnuAPI& api) {
             // The reply is an empty object, so the confirmation key itself is what the client
             // requires.
             api.putHead("w1", {"E", "S"});
         }},
        {"put pending without stored",
         "PUT",
         "/v1/workspaces/w1/pending",
         {},
         R"({"stored":true})",
         [](TarnuAPI& api) { api.putPending("w1", std::nullopt, Bytes{1}, {}); }},
        {"pending missing a key",
         "GET",
         "/v1/workspaces/w1/pending",
         {},
         R"({"pending":{"version":3,"hash":"h","recipients":[],"pendingId":"p","by":"u"}})",
         [](TarnuAPI& api) { api.pending("w1", std::nullopt); }},
        {"code missing ed25519",
         "GET",
         "/v1/invites/i1/code",
         {},
         R"({"code":{"commit":"a","x25519":"b"}})",
         [](TarnuAPI& api) { api.inviteCode("i1"); }},
        {"abandon of another type",
         "GET",
         "/v1/workspaces/w1/abandon",
         {},
         R"({"abandon":"E"})",
         [](TarnuAPI& api) { api.abandon("w1"); }},
    });
}

// Callers decide what to do next from the status and the error code together, so both must come
// through the client as the service sent them.
TEST_F(TeamEndpoints, RefusalsTheCallersBranchOnPassUnchanged) {
    service.on("POST", "/v1/workspaces/w1/log",
               test::reply(409, R"({"error":"log_moved","message":"Someone else changed the team first."})"));
    // The helper hands back the error thrown by the call, so that its code and its text can be
    // checked one after the other.
    auto moved = serviceErrorOf([&] { client->appendTeamLog("w1", {"E", "S"}); });
    EXPECT_TRUE(moved.isRefused(409, "log_moved"));
    // The service's message becomes the text of the exception.
    EXPECT_STREQ(moved.what(), "Someone else changed the team first.");

    // This refusal has no message; the status and code alone must be enough to recognise it.
    service.on("POST", "/v1/workspaces/w1/drives/d/log", test::reply(409, R"({"error":"log_moved"})"));
    EXPECT_TRUE(serviceErrorOf([&] { client->appendDriveLog("w1", "d", {"E", "S"}); }).isRefused(409, "log_moved"));

    service.on("POST", "/v1/workspaces/w1/approvals/u1/nonce", test::reply(409, R"({"error":"nonce_sent"})"));
    EXPECT_TRUE(
        serviceErrorOf([&] { client->postInviteNonce("w1", "u1", Bytes(32, 1)); }).isRefused(409, "nonce_sent"));
}

// relayed() decodes the texts of an invite code to bytes and gives all or nothing: one bad text
// empties the whole result. The nonces may be absent, but once present they must pass the same
// check as the keys.
TEST(InviteCodeRelayed, NeedsThirtyTwoStrictBytesInEveryPresentText) {
    // Encoded, 31, 32 and 33 bytes all take 44 characters and differ only in padding: "==", "="
    // and none. A check of the text length would accept all three, so the decoded length has to be
    // checked.
    const std::string k31 = base64Encode(Bytes(31, 1)), k33 = base64Encode(Bytes(33, 1));
    // The break comes after 20 characters, which is five whole groups of four. A decoder that
    // skips line breaks would return the right 32 bytes, so only a strict one refuses this text.
    const std::string broken = key32.substr(0, 20) + "\n" + key32.substr(20);
    TarnuAPI::InviteCode plain{key32, key32, key32, std::nullopt, std::nullopt};
    auto code = plain.relayed();
    // Stops the test here on failure, because the lines below read through the optional.
    ASSERT_TRUE(code);
    EXPECT_EQ(code->x25519, Bytes(32, 7));
    EXPECT_FALSE(code->nonceA);
    EXPECT_FALSE(code->nonceJ);

    // Both nonces are filled in a copy, which leaves the code without nonces for the cases below.
    auto both = plain;
    both.nonceA = key32;
    both.nonceJ = key32;
    ASSERT_TRUE(both.relayed());
    EXPECT_EQ(both.relayed()->nonceJ, Bytes(32, 7));

    // Each function spoils one text and leaves the others valid, so an empty result is due to that
    // text. The last case cuts key32 from 44 to 43 characters, which removes only the "=".
    const std::pair<const char*, std::function<void(TarnuAPI::InviteCode&)>> spoilt[] = {
        {"commit with a line break", [&](auto& c) { c.commit = broken; }},
        {"short key", [&](auto& c) { c.x25519 = k31; }},
        {"long signing key", [&](auto& c) { c.ed25519 = k33; }},
        {"short nonceA", [&](auto& c) { c.nonceA = k31; }},
        {"nonceJ not base64", [&](auto& c) { c.nonceJ = "not base64"; }},
        {"unpadded", [&](auto& c) { c.commit = key32.substr(0, 43); }},
    };
    for (const auto& [name, spoil] : spoilt) {
        // Adds the case name to a failure message, which would otherwise not tell the six cases
        // apart.
        SCOPED_TRACE(name);
        // Each case starts from a fresh copy, so one spoilt text does not carry over to the next
        // case.
        auto copy = plain;
        spoil(copy);
        EXPECT_EQ(copy.relayed(), std::nullopt);
    }
}

// ---- Teams --------------------------------------------------------------------------

const char* teamRow = R"({"id":"w1","name":"Design","role":"admin","members":3,"keyVersion":7,"rotationNeeded":false})";

TEST_F(TeamEndpoints, TeamRequestsAndReplies) {
    // Reading the offer, making one and accepting one are all answered with this same transfer
    // object.
    const std::string transfer = R"({"transfer":{"from":"u1","to":"u2","expiresAt":100,"accepted":true,
                                     "accept":{"expires":90,"sig":"c2ln"}}})";
    run({
        {"identity", "GET", "/v1/me", std::nullopt, R"({"identity":{"publicKey":"A","updatedAt":5},"user":{"id":"u"}})",
         [](TarnuAPI& api) {
             // The identity is one part of the reply that also holds the user. Its signing key may
             // be absent and is then empty, not an error.
             EXPECT_EQ(api.identity(), (TarnuAPI::IdentityRow{"A", std::nullopt, 5}));
         }},
        {"publish identity without signing key", "PUT", "/v1/me/identity", json{{"publicKey", key32}},
         R"({"identity":{"publicKey":"A","updatedAt":5}})",
         [](TarnuAPI& api) { api.publishIdentity(Bytes(32, 7), std::nullopt); }},
        {"publish identity with signing key", "PUT", "/v1/me/identity",
         json{{"publicKey", key32}, {"signingKey", key32}}, R"({"identity":{"publicKey":"A","updatedAt":5}})",
         [](TarnuAPI& api) { api.publishIdentity(Bytes(32, 7), Bytes(32, 7)); }},
        {"teams", "GET", "/v1/workspaces", std::nullopt, std::string(R"({"workspaces":[)") + teamRow + "]}",
         [](TarnuAPI& api) {
             auto teams = api.teams();
             ASSERT_EQ(teams.size(), 1u);
             // Here the key version 7 comes before the member count 3, the reverse of the reply.
             // The row has no owner address and no transfer, which gives an empty text and no
             // handover.
             EXPECT_EQ(teams[0].workspace(), (TeamWorkspace{"w1", "Design", Role::admin, 7, 3, "", std::nullopt}));
         }},
        {"create with genesis", "POST", "/v1/workspaces", json{{"genesis", {{"entry", "E"}, {"sig", "S"}}}},
         std::string(R"({"workspace":)") + teamRow + "}",
         [](TarnuAPI& api) {
             // A team is created from a signed entry alone; its name and role come back in the
             // service's reply.
             EXPECT_EQ(api.createTeam({"E", "S"}).role, Role::admin);
         }},
        {"rename", "PATCH", "/v1/workspaces/w1", json{{"name", "New"}}, std::string(R"({"workspace":)") + teamRow + "}",
         [](TarnuAPI& api) { api.renameTeam("w1", "New"); }},
        {"delete", "DELETE", "/v1/workspaces/w1", std::nullopt, R"({"deleted":true})",
         [](TarnuAPI& api) { api.deleteTeam("w1"); }},
        {"transfer offer", "GET", "/v1/workspaces/w1/transfer", std::nullopt, transfer,
         [](TarnuAPI& api) {
             auto offer = api.transferOffer("w1");
             // The checks below read through the optional, so an empty one has to end the case
             // here.
             ASSERT_TRUE(offer);
             // The accept part has its own expiry, 90, apart from the 100 of the offer.
             EXPECT_EQ(offer->accept, (TarnuAPI::TransferRow::Accept{90, "c2ln"}));
             // The handover keeps the two people, the date and the accepted flag; the signature
             // stays behind in the row.
             EXPECT_EQ(offer->handover(), (TeamHandover{"u1", "u2", at(100), true}));
         }},
        {"no transfer offer", "GET", "/v1/workspaces/w2/transfer", std::nullopt, R"({})",
         [](TarnuAPI& api) { EXPECT_EQ(api.transferOffer("w2"), std::nullopt); }},
        {"offer transfer", "POST", "/v1/workspaces/w1/transfer", json{{"userId", "u2"}}, transfer,
         [](TarnuAPI& api) { api.offerTransfer("w1", "u2"); }},
        {"accept transfer", "POST", "/v1/workspaces/w1/transfer/accept", json{{"expires", 604900}, {"sig", "AQID"}},
         transfer,
         [](TarnuAPI& api) {
             // The signature is given as raw bytes and sent as base64: 1, 2, 3 becomes "AQID". The
             // expiry is sent as the plain number.
             api.acceptTransfer("w1", 604900, Bytes{1, 2, 3});
         }},
        {"cancel transfer", "DELETE", "/v1/workspaces/w1/transfer", std::nullopt, R"({})",
         [](TarnuAPI& api) { api.cancelTransfer("w1"); }},
        {"members", "GET", "/v1/workspaces/w1/members", std::nullopt,
         R"({"members":[{"userId":"u1","role":"owner","joinedAt":4},
                        {"userId":"u2","role":"viewer","joinedAt":5,"email":"b@x","olderTarnu":true,
                         "trustsService":false,"name":"B","photo":"p"}]})",
         [](TarnuAPI& api) {
             auto members = api.teamMembers("w1");
             ASSERT_EQ(members.size(), 2u);
             // The first member has only the required keys. The optional flags must then be empty
             // and not false, since false is a value the service can send, as the second member
             // shows.
             EXPECT_EQ(members[0], (TarnuAPI::MemberRow{"u1", std::nullopt, Role::owner, 4, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt}));
             EXPECT_EQ(members[1], (TarnuAPI::MemberRow{"u2", "b@x", Role::viewer, 5, true, false, "B", "p"}));
         }},
        {"trust the service off", "PUT", "/v1/workspaces/w1/trust-service", json{{"on", false}},
         R"({"trustsService":false})", [](TarnuAPI& api) { api.setTrustsService("w1", false); }},
        {"team keys", "GET", "/v1/workspaces/w1/keys", std::nullopt,
         R"({"keyVersion":2,"keys":[{"keyVersion":1,"wrapped":"a"},{"keyVersion":2,"wrapped":"b"}]})",
         [](TarnuAPI& api) {
             // The reply's top-level key version is returned beside the list, not worked out from
             // it.
             auto [version, keys] = api.teamKeys("w1");
             EXPECT_EQ(version, 2);
             // These rows name no user, so that field stays empty in each key, and the order of
             // the reply is kept.
             EXPECT_EQ(keys, (std::vector<TarnuAPI::WrappedKey>{{std::nullopt, 1, "a"}, {std::nullopt, 2, "b"}}));
         }},
        {"put team keys", "PUT", "/v1/workspaces/w1/keys",
         json{{"keys",
               {{{"userId", "u2"}, {"keyVersion", 2}, {"wrapped", "b"}}, {{"keyVersion", 2}, {"wrapped", "c"}}}}},
         R"({"stored":2})",
         [](TarnuAPI& api) {
             // A key without a user is sent without the "userId" entry, not with null, as the
             // second object of the expected body shows.
             api.putTeamKeys({{"u2", 2, "b"}, {std::nullopt, 2, "c"}}, "w1");
         }},
    });
}

// An account may have no published identity. Leaving the key out and setting it to null both say
// so, and neither is an error.
TEST_F(TeamEndpoints, IdentityAbsentWhenMissingOrNull) {
    service.on("GET", "/v1/me", test::reply(200, R"({"user":{"id":"u"}})"));
    EXPECT_EQ(client->identity(), std::nullopt);
    // The reply is set again between the calls, so each call meets its own variant.
    service.on("GET", "/v1/me", test::reply(200, R"({"identity":null})"));
    EXPECT_EQ(client->identity(), std::nullopt);
}

// The list cases each change a single thing in an otherwise valid row. Roles are compared exactly,
// so "Owner" is as wrong as "guest", and numbers are not read from text or used as booleans: "1"
// and 1 fail where a number and true are due.
TEST_F(TeamEndpoints, TeamRepliesOfTheWrongShapeFail) {
    // Wraps one row as the complete list reply, so the cases show just the row that matters.
    auto teams = [](std::string row) { return R"({"workspaces":[)" + row + "]}"; };
    auto call = [](TarnuAPI& api) { api.teams(); };
    expectUnexpected({
        {"no rotationNeeded",
         "GET",
         "/v1/workspaces",
         {},
         teams(R"({"id":"w","name":"n","role":"admin","members":1,"keyVersion":1})"),
         call},
        {"role with a capital",
         "GET",
         "/v1/workspaces",
         {},
         teams(R"({"id":"w","name":"n","role":"Owner","members":1,"keyVersion":1,"rotationNeeded":false})"),
         call},
        {"unknown role",
         "GET",
         "/v1/workspaces",
         {},
         teams(R"({"id":"w","name":"n","role":"guest","members":1,"keyVersion":1,"rotationNeeded":false})"),
         call},
        {"members as text",
         "GET",
         "/v1/workspaces",
         {},
         teams(R"({"id":"w","name":"n","role":"admin","members":"1","keyVersion":1,"rotationNeeded":false})"),
         call},
        {"rename answered with an empty object",
         "PATCH",
         "/v1/workspaces/w1",
         {},
         R"({})",
         [](TarnuAPI& api) { api.renameTeam("w1", "x"); }},
        {"publish without identity",
         "PUT",
         "/v1/me/identity",
         {},
         R"({"identity":null})",
         [](TarnuAPI& api) { api.publishIdentity(Bytes(32), std::nullopt); }},
        {"delete without deleted",
         "DELETE",
         "/v1/workspaces/w1",
         {},
         R"({})",
         [](TarnuAPI& api) { api.deleteTeam("w1"); }},
        {"member row lacking joinedAt",
         "GET",
         "/v1/workspaces/w1/members",
         {},
         R"({"members":[{"userId":"u","role":"member"}]})",
         [](TarnuAPI& api) { api.teamMembers("w1"); }},
        {"team keys without keyVersion",
         "GET",
         "/v1/workspaces/w1/keys",
         {},
         R"({"keys":[]})",
         [](TarnuAPI& api) { api.teamKeys("w1"); }},
        {"trust reply as number",
         "PUT",
         "/v1/workspaces/w1/trust-service",
         {},
         R"({"trustsService":1})",
         [](TarnuAPI& api) { api.setTrustsService("w1", true); }},
        {"transfer lacking accepted",
         "GET",
         "/v1/workspaces/w1/transfer",
         {},
         R"({"transfer":{"from":"a","to":"b","expiresAt":1}})",
         [](TarnuAPI& api) { api.transferOffer("w1"); }},
    });
}

// A row is what the service sent; workspace() makes the program's own type from it and applies the
// defaults and limits tested here.
TEST(TeamRowWorkspace, KeyVersionOwnerEmailAndHandover) {
    // Pairs of the given and the kept version. Versions start at 1, so 0 and -3 are both raised to
    // 1, while 1 and 7 stay as they are.
    const std::pair<std::int64_t, std::int64_t> versions[] = {{0, 1}, {-3, 1}, {1, 1}, {7, 7}};
    for (auto [given, kept] : versions) {
        TarnuAPI::TeamRow row{"w", "n", Role::member, std::nullopt, 2, given, true, std::nullopt};
        EXPECT_EQ(row.workspace().keyVersion, kept) << given;
        // An absent address becomes empty text, while an absent transfer stays an empty optional.
        EXPECT_EQ(row.workspace().ownerEmail, "");
        EXPECT_FALSE(row.workspace().handover);
    }
    // The optional owner address and transfer are present here, and the row is decoded from JSON,
    // so decoding and conversion are tested together.
    TarnuAPI::TeamRow row = json::parse(R"({"id":"w","name":"n","role":"owner","members":1,"keyVersion":1,
        "rotationNeeded":true,"ownerEmail":"o@x","transfer":{"from":"a","to":"b","expiresAt":100,"accepted":false}})")
                                .get<TarnuAPI::TeamRow>();
    EXPECT_EQ(row.workspace(),
              (TeamWorkspace{"w", "n", Role::owner, 1, 1, "o@x", TeamHandover{"a", "b", at(100), false}}));
    // Times far beyond the clock's range are held, not overflowed.
    row.transfer->expiresAt = std::numeric_limits<std::int64_t>::max();
    // Only the order is checked, because the value held depends on the clock's range. A date that
    // had wrapped round could fall before second 100.
    EXPECT_GT(row.workspace().handover->expiresAt, at(100));
}

// ---- Invitations and approvals ---------------------------------------------------------------

const char* inviteRow = R"({"id":"i1","email":"c@x","role":"member","expiresAt":50})";

// Covers an invitation from creation to acceptance, including the approval list an admin sees in
// between. A link invite carries sealed keys, an access hash and a key version, while an e-mail
// invite sends only the address, the role and its kind.
TEST_F(TeamEndpoints, InviteRequestsAndReplies) {
    const std::string invite = std::string(R"({"invite":)") + inviteRow + "}";
    // In the accept case, 32 bytes of 0xFF are 256 one-bits: 42 groups of six, each written "_",
    // and four bits left. Filled up with two zeros these make 111100, or 60, which is "8". The
    // expected text is therefore 42 underscores and an "8".
    run({
        {"link invite", "POST", "/v1/workspaces/w1/invites",
         json{{"email", "c@x"}, {"role", "member"}, {"sealedKeys", "AQID"}, {"accessHash", "ab12"}, {"keyVersion", 4}},
         invite,
         [](TarnuAPI& api) {
             auto row = api.createTeamInvite("w1", "c@x", Role::member, Bytes{1, 2, 3}, "ab12", 4);
             // The sample row has no kind, state or times, so the conversion fills them in: a
             // link, already sent, at second 0.
             EXPECT_EQ(row.invite(), (TeamInvite{"i1", "c@x", Role::member, at(50), InviteKind::link,
                                                 TeamInvite::State::sent, at(0)}));
         }},
        {"e-mail invite for an admin", "POST", "/v1/workspaces/w1/invites",
         json{{"email", "c@x"}, {"role", "admin"}, {"kind", "email"}}, invite,
         [](TarnuAPI& api) { api.createTeamEmailInvite("w1", "c@x", Role::admin); }},
        {"resend", "POST", "/v1/workspaces/w1/invites/i1/resend", std::nullopt, invite,
         [](TarnuAPI& api) { EXPECT_EQ(api.resendTeamInvite("i1", "w1").id, "i1"); }},
        {"invites", "GET", "/v1/workspaces/w1/invites", std::nullopt,
         R"({"invites":[{"id":"i2","email":"d@x","role":"viewer","expiresAt":60,"url":"https://u","kind":"email",
                         "state":"waiting","createdAt":100,"sentAt":250}]})",
         [](TarnuAPI& api) {
             auto rows = api.teamInvites("w1");
             ASSERT_EQ(rows.size(), 1u);
             // With both times present the sent time wins: 250 is kept and the creation time of
             // 100 is not.
             EXPECT_EQ(rows[0].invite(), (TeamInvite{"i2", "d@x", Role::viewer, at(60), InviteKind::email,
                                                     TeamInvite::State::waiting, at(250)}));
         }},
        {"revoke", "DELETE", "/v1/workspaces/w1/invites/i1", std::nullopt, R"({"revoked":true})",
         [](TarnuAPI& api) { api.revokeTeamInvite("i1", "w1"); }},
        {"approvals", "GET", "/v1/workspaces/w1/approvals", std::nullopt,
         R"({"approvals":[{"userId":"u5","email":"e@x","role":"member","inviteId":"i1","acceptedAt":70,
                           "publicKey":")" +
             key32 + R"("}]})",
         [](TarnuAPI& api) {
             auto rows = api.teamApprovals("w1");
             ASSERT_EQ(rows.size(), 1u);
             // The public key has been decoded from base64 to its 32 bytes. The signing key and
             // the code are absent from the row, which does not prevent an approval.
             EXPECT_EQ(rows[0].approval(), (TeamApproval{"u5", "e@x", Role::member, "i1", at(70), Bytes(32, 7),
                                                         std::nullopt, std::nullopt}));
         }},
        {"decline", "DELETE", "/v1/workspaces/w1/approvals/u5", std::nullopt, R"({"declined":true})",
         [](TarnuAPI& api) { api.declineTeamMember("u5", "w1"); }},
        {"accept with both: access only, URL-safe and unpadded", "POST", "/v1/invites/i1/accept",
         json{{"access", std::string(42, '_') + "8"}}, R"({})",
         [](TarnuAPI& api) {
             // Standard base64 would be "/" throughout and end in "8=".
             auto accepted =
                 api.acceptInvite("i1", Bytes(32, 0xFF), TarnuAPI::InviteCommitment{Bytes{1}, Bytes{2}, Bytes{3}});
             // An empty object is a valid answer to an acceptance: every part of the result is
             // optional and stays empty.
             EXPECT_FALSE(accepted.workspace || accepted.sealedKeys || accepted.waiting || accepted.team ||
                          accepted.log);
         }},
        {"accept with a commitment", "POST", "/v1/invites/i1/accept",
         json{{"commit", "AQ=="}, {"x25519", "Ag=="}, {"ed25519", "Aw=="}},
         R"({"waiting":{"workspace":"Design","invitedBy":"Ada"}})",
         [](TarnuAPI& api) {
             // Without an access value the commitment is sent instead, each part as base64: the
             // single bytes 1, 2 and 3 become "AQ==", "Ag==" and "Aw==".
             auto accepted =
                 api.acceptInvite("i1", std::nullopt, TarnuAPI::InviteCommitment{Bytes{1}, Bytes{2}, Bytes{3}});
             // A waiting reply says that the joiner is not in the team yet; it carries the team's
             // name and who invited them.
             EXPECT_EQ(accepted.waiting, (TarnuAPI::Accepted::Waiting{"Design", "Ada"}));
         }},
        {"accept with neither", "POST", "/v1/invites/i1/accept", json::object(),
         std::string(R"({"workspace":)") + teamRow +
             R"(,"sealedKeys":"c2s=","team":{"id":"w1","name":"Design","role":"member"},
                "log":{"entries":[],"head":{"seq":1}}})",
         [](TarnuAPI& api) {
             // With neither value the body is still sent, as an empty object.
             auto accepted = api.acceptInvite("i1", std::nullopt, std::nullopt);
             EXPECT_EQ(accepted.workspace->id, "w1");
             EXPECT_EQ(accepted.sealedKeys, "c2s=");
             // The parts are decoded independently: the team says member although the workspace
             // row in the same reply says admin.
             EXPECT_EQ(accepted.team, (TarnuAPI::Accepted::Team{"w1", "Design", Role::member}));
             EXPECT_EQ(accepted.log->head.seq, 1);
         }},
    });
}

// An invitation has to be readable before its receiver has an account, so the request carries no
// token, whether or not a session exists.
TEST_F(TeamEndpoints, InviteInfoGoesWithoutATokenSignedInOrNot) {
    // The last value, false, is left out in the other tables; here it says that the request must
    // go without a token. The plus sign in the identifier is sent as %2B.
    const Exchange info{
        "info",
        "GET",
        "/v1/invites/i%2B1/info",
        std::nullopt,
        R"({"workspace":"Design","role":"viewer","expiresAt":9})",
        [](TarnuAPI& api) {
            EXPECT_EQ(api.inviteInfo("i+1"), (TarnuAPI::InviteInfo{"Design", std::nullopt, Role::viewer, 9}));
        },
        false};
    run({info});
    // Emptying the store and making a new client gives the signed-out case, in which the same
    // exchange must give the same result.
    store->put(std::nullopt);
    client = makeClient(false);
    run({info});
    // An unknown invitation is a refusal with its own code, which callers can tell from a
    // malformed reply.
    service.on("GET", "/v1/invites/gone/info", test::reply(404, R"({"error":"no_invite"})"));
    EXPECT_TRUE(serviceErrorOf([&] { client->inviteInfo("gone"); }).isRefused(404, "no_invite"));
}

TEST_F(TeamEndpoints, InviteRepliesOfTheWrongShapeFail) {
    // The row is valid as it stands. The extra text is added after its last value and must
    // therefore begin with a comma.
    auto invites = [](std::string extra) {
        return R"({"invites":[{"id":"i","email":"e","role":"member","expiresAt":1)" + extra + "}]}";
    };
    auto call = [](TarnuAPI& api) { api.teamInvites("w1"); };
    // State and kind may be absent, but a value that is present must be a known one, matched
    // exactly: "Link" fails. The remaining cases drop a required key or use an unknown role.
    expectUnexpected({
        {"unknown state", "GET", "/v1/workspaces/w1/invites", {}, invites(R"(,"state":"pending")"), call},
        {"unknown kind", "GET", "/v1/workspaces/w1/invites", {}, invites(R"(,"kind":"Link")"), call},
        {"unknown role",
         "GET",
         "/v1/workspaces/w1/invites",
         {},
         R"({"invites":[{"id":"i","email":"e","role":"boss","expiresAt":1}]})",
         call},
        {"revoke without revoked",
         "DELETE",
         "/v1/workspaces/w1/invites/i1",
         {},
         R"({})",
         [](TarnuAPI& api) { api.revokeTeamInvite("i1", "w1"); }},
        {"decline without declined",
         "DELETE",
         "/v1/workspaces/w1/approvals/u1",
         {},
         R"({})",
         [](TarnuAPI& api) { api.declineTeamMember("u1", "w1"); }},
        {"approval lacking publicKey",
         "GET",
         "/v1/workspaces/w1/approvals",
         {},
         R"({"approvals":[{"userId":"u","email":"e","role":"member","inviteId":"i","acceptedAt":1}]})",
         [](TarnuAPI& api) { api.teamApprovals("w1"); }},
        {"waiting without the team's name",
         "POST",
         "/v1/invites/i1/accept",
         {},
         R"({"waiting":{}})",
         [](TarnuAPI& api) { api.acceptInvite("i1", std::nullopt, std::nullopt); }},
    });
}

TEST(InviteRowInvite, SentTimeFallsBackToCreatedThenZero) {
    // Only the required values are set; the steps below add one time after the other to the same
    // row.
    TarnuAPI::InviteRow row{"i",          "e",          Role::member, 5,           std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(row.invite().sentAt, at(0));
    EXPECT_EQ(row.invite().kind, InviteKind::link);
    EXPECT_EQ(row.invite().state, TeamInvite::State::sent);
    // Without a sent time, the creation time stands in for it.
    row.createdAt = 100;
    EXPECT_EQ(row.invite().sentAt, at(100));
    // The creation time is still set here, so this shows that the sent time goes first.
    row.sentAt = 250;
    EXPECT_EQ(row.invite().sentAt, at(250));
}

// An approval cannot exist without the public key, so a bad one empties the whole result. The
// signing key and the code are optional: a bad one is dropped on its own and the approval remains.
TEST(ApprovalRowApproval, KeysAndCodeAreCheckedOneByOne) {
    TarnuAPI::ApprovalRow row{"u", "e", Role::admin, "i", 3, key32, std::nullopt, std::nullopt};
    // The four texts are one byte short, one byte long, broken by a line feed, and not base64 at
    // all. The first three are all as plausible at a glance as a valid key.
    for (const std::string& bad : {base64Encode(Bytes(31, 1)), base64Encode(Bytes(33, 1)),
                                   key32.substr(0, 20) + "\n" + key32.substr(20), std::string("*")}) {
        auto copy = row;
        copy.publicKey = bad;
        EXPECT_EQ(copy.approval(), std::nullopt) << bad;
    }
    // Both are well-formed base64 with the wrong length: 16 bytes for the signing key and 31 for
    // one key inside the code. That one short key is enough to lose the entire code.
    row.signingKey = base64Encode(Bytes(16, 1));
    row.code = TarnuAPI::InviteCode{key32, base64Encode(Bytes(31, 1)), key32, std::nullopt, std::nullopt};
    auto approval = row.approval();
    // The approval itself must survive the two bad optional values, and the checks below read
    // through it.
    ASSERT_TRUE(approval);
    EXPECT_FALSE(approval->signingKey);
    EXPECT_FALSE(approval->code);

    // Repairing the two values brings both back, which shows that their length alone had kept them
    // out.
    row.signingKey = key32;
    row.code->x25519 = key32;
    approval = row.approval();
    EXPECT_EQ(approval->signingKey, Bytes(32, 7));
    ASSERT_TRUE(approval->code);
    EXPECT_EQ(approval->code->commit, Bytes(32, 7));
}

// Identifiers become single path segments. Without escaping, a slash would add a segment, "?" or
// "#" would end the path, and ".." would mean the parent level.
TEST_F(TeamEndpoints, IdentifiersAreEscapedAndEmptyOnesRefusedBeforeSending) {
    run({
        {"team with a slash and query marks", "GET", "/v1/workspaces/a%2Fb%3Fc%23/log?after=0", std::nullopt,
         R"({"entries":[],"head":{"seq":0}})", [](TarnuAPI& api) { api.teamLog("a/b?c#", 0); }},
        {"dot-only team", "DELETE", "/v1/workspaces/%2E%2E", std::nullopt, R"({"deleted":true})",
         [](TarnuAPI& api) { api.deleteTeam(".."); }},
        {"invite in team", "DELETE", "/v1/workspaces/w%201/invites/i%2F2", std::nullopt, R"({"revoked":true})",
         [](TarnuAPI& api) { api.revokeTeamInvite("i/2", "w 1"); }},
    });
    // The table above has sent requests of its own; clearing them lets the last check count only
    // the two calls below.
    service.clearRequests();
    // An empty identifier cannot be escaped into anything: it would leave an empty segment, as in
    // /v1/workspaces//members. It is therefore reported as a wrong argument and not as a service
    // error.
    EXPECT_THROW(client->teamMembers(""), std::invalid_argument);
    EXPECT_THROW(client->inviteCode(""), std::invalid_argument);
    // No request was recorded, so the exception came before anything was sent.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tarnu
