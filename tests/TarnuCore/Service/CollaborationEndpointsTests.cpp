/*
 * Checks the client calls for comments, notifications, activity, membership events and restricted
 * drives against canned replies. A table row pairs the HTTP method, target and body a call has to
 * send with the JSON it gets back, and a lambda makes the call and, where the result matters,
 * compares it. Some tests use good replies, some feed malformed ones that must fail, and one
 * checks refusals the service sends on purpose. The rest need no service: they turn a notification
 * row into its typed form and encode a drive key.
 */
#include <gtest/gtest.h>

#include "TarnuCrypto/Base64.h"
#include "support/EndpointTable.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::Exchange;
using test::serviceErrorOf;

// Written in capitals here, while the strings d and i spell the same identifiers in lower case.
// Targets and bodies are compared with those strings, so a call that sent a UUID in capitals would
// fail.
const UUID drive = *UUID::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
const UUID item = *UUID::parse("FEDCBA98-7654-4321-8FED-CBA987654321");
const std::string d = "abcdef01-2345-4678-89ab-cdef01234567";
const std::string i = "fedcba98-7654-4321-8fed-cba987654321";
// The ids in this reply are plain words, not UUIDs: a comment row keeps drive and item as the text
// received, so "d" and "i" come back unparsed.
const char* commentRow =
    R"({"id":"c1","drive":"d","item":"i","author":"u1","createdAt":1,"updatedAt":2,"deleted":false})";

class CollaborationEndpoints : public test::EndpointTest {};

TEST_F(CollaborationEndpoints, CommentAndNotificationRequestsAndReplies) {
    const std::string comment = std::string(R"({"comment":)") + commentRow + "}";
    // The 1 and 2 are createdAt and updatedAt. The two empty values at the end are replyTo and
    // reactions, which the JSON leaves out: absence has to be read as no value, not as an empty
    // string or list.
    const TarnuAPI::CommentRow row{"c1", "d", "i", "u1", 1, 2, false, std::nullopt, std::nullopt};
    // Columns are a label, the method, the target, the expected request body, the reply and the
    // call. Marking notifications read takes an optional list, and two rows keep its cases apart:
    // no list sends {"all":true}, an empty list sends {"ids":[]}. Treating the empty list as no
    // list would mark everything read.
    run({
        {"comments, UUIDs in lower case", "GET", "/v1/workspaces/w1/comments?drive=" + d + "&item=" + i, std::nullopt,
         R"({"comments":[{"id":"c2","drive":"d","item":"i","author":"u","createdAt":1,"updatedAt":1,
                          "deleted":true,"replyTo":"c1","reactions":["u1","u2"]}]})",
         [](TarnuAPI& api) {
             // A deleted comment is still returned, flagged by deleted, with its reply target and
             // reactions intact.
             EXPECT_EQ(api.comments("w1", drive, item),
                       (std::vector<TarnuAPI::CommentRow>{
                           {"c2", "d", "i", "u", 1, 1, true, "c1", std::vector<std::string>{"u1", "u2"}}}));
         }},
        {"post without reply target or creator", "POST", "/v1/workspaces/w1/comments",
         json{{"id", "c1"}, {"drive", d}, {"item", i}, {"mentions", json::array()}, {"team", false}}, comment,
         [&](TarnuAPI& api) {
             // Without a reply target or creator the body has no replyTo or itemBy key at all,
             // whereas mentions and team are sent even when empty or false.
             EXPECT_EQ(api.postComment("w1", "c1", drive, item, std::nullopt, {}, false, std::nullopt), row);
         }},
        {"post with both", "POST", "/v1/workspaces/w1/comments",
         json{{"id", "c1"},
              {"drive", d},
              {"item", i},
              {"replyTo", "c0"},
              {"mentions", {"u2"}},
              {"team", true},
              {"itemBy", "u3"}},
         comment, [](TarnuAPI& api) { api.postComment("w1", "c1", drive, item, "c0", {"u2"}, true, "u3"); }},
        {"edit", "PUT", "/v1/workspaces/w1/comments/c1", json{{"mentions", {"u2"}}, {"team", false}}, comment,
         [](TarnuAPI& api) { api.editComment("w1", "c1", {"u2"}, false); }},
        {"delete", "DELETE", "/v1/workspaces/w1/comments/c1", std::nullopt, R"({"deleted":true})",
         [](TarnuAPI& api) { api.deleteComment("w1", "c1"); }},
        {"reactions set", "PUT", "/v1/workspaces/w1/comments/c1/reactions", std::nullopt, R"({"reactions":true})",
         [](TarnuAPI& api) { api.setReactions("w1", "c1", true); }},
        {"reactions removed", "DELETE", "/v1/workspaces/w1/comments/c1/reactions", std::nullopt,
         R"({"reactions":false})", [](TarnuAPI& api) { api.setReactions("w1", "c1", false); }},
        {"counts", "GET", "/v1/workspaces/w1/comments/unread", std::nullopt,
         R"({"items":[{"drive":"d","item":"i","total":3,"unread":2,"mentions":1}]})",
         [](TarnuAPI& api) {
             // The three numbers have the same type, so their order matters: total 3, unread 2,
             // mentions 1.
             EXPECT_EQ(api.commentCounts("w1"), (std::vector<TarnuAPI::CountRow>{{"d", "i", 3, 2, 1}}));
         }},
        {"mark read", "POST", "/v1/workspaces/w1/comments/read", json{{"drive", d}, {"item", i}}, R"({"read":true})",
         [](TarnuAPI& api) { api.markCommentsRead("w1", drive, item); }},
        {"comment keys", "GET", "/v1/workspaces/w1/comments/keys", std::nullopt, R"({"keys":["k1","k2"]})",
         [](TarnuAPI& api) {
             EXPECT_EQ(api.commentKeys("w1"), (std::vector<std::string>{"k1", "k2"}));
         }},
        {"notifications", "GET", "/v1/notifications", std::nullopt,
         R"({"notifications":[{"id":"n1","kind":"mention","workspaceId":"w1","actorId":"u2","createdAt":5}],
             "unread":4})",
         [](TarnuAPI& api) {
             // The unread count is the service's own figure, not a count of the rows: the reply
             // has one row and says 4.
             auto [rows, unread] = api.notifications(std::nullopt);
             EXPECT_EQ(unread, 4);
             // Must be an ASSERT, since indexing rows[0] in an empty vector is undefined
             // behaviour.
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0].kind, "mention");
         }},
        {"notifications since 1.9 seconds", "GET", "/v1/notifications?since=1", std::nullopt,
         R"({"notifications":[],"unread":0})",
         [](TarnuAPI& api) { api.notifications(Date(std::chrono::milliseconds(1900))); }},
        {"mark all read", "POST", "/v1/notifications/read", json{{"all", true}}, R"({"read":3})",
         [](TarnuAPI& api) { api.markNotificationsRead(std::nullopt); }},
        {"mark none read", "POST", "/v1/notifications/read", json{{"ids", json::array()}}, R"({"read":0})",
         [](TarnuAPI& api) { api.markNotificationsRead(std::vector<std::string>{}); }},
        {"settings", "GET", "/v1/me/notification-settings", std::nullopt, R"({"email":"mentions"})",
         [](TarnuAPI& api) { EXPECT_EQ(api.notificationSettings(), EmailDigest::mentions); }},
        {"set settings", "PUT", "/v1/me/notification-settings", json{{"email", "off"}}, R"({"email":"off"})",
         [](TarnuAPI& api) { api.setNotificationSettings(EmailDigest::off); }},
        {"activity days", "GET", "/v1/workspaces/w1/activity", std::nullopt, R"({"days":["2024-05-01"]})",
         [](TarnuAPI& api) { EXPECT_EQ(api.activityDays("w1"), (std::vector<std::string>{"2024-05-01"})); }},
        {"activity batches", "GET", "/v1/workspaces/w1/activity?day=2024-05-01", std::nullopt,
         R"({"batches":[{"key":"k","userId":"u","size":9},{"key":"l","userId":"v"}]})",
         [](TarnuAPI& api) {
             // The second batch has no size in the reply and must come back as unknown, not as 0
             // bytes.
             EXPECT_EQ(api.activityBatches("w1", "2024-05-01"),
                       (std::vector<TarnuAPI::BatchRow>{{"k", "u", 9}, {"l", "v", std::nullopt}}));
         }},
        {"a day that would add a query key stays one value", "GET", "/v1/workspaces/w1/activity?day=1%26drive%3Dx",
         std::nullopt, R"({"batches":[]})", [](TarnuAPI& api) { api.activityBatches("w1", "1&drive=x"); }},
        {"membership events since", "GET", "/v1/workspaces/w1/events?since=-2", std::nullopt,
         R"({"events":[{"id":1,"kind":"joined","userId":"u","at":3,"role":"member"}]})",
         [](TarnuAPI& api) {
             // Times go out as whole seconds, cut towards zero: -2500 ms is sent as since=-2,
             // where rounding down would give -3. In the same way the 1900 ms of the notifications
             // row above becomes since=1.
             auto events = api.membershipEvents("w1", Date(std::chrono::milliseconds(-2500)));
             // The time is the last member although "at" precedes "role" in the JSON. The two
             // empty values are optional fields this event doesn't carry.
             EXPECT_EQ(events,
                       (std::vector<TarnuAPI::EventRow>{{1, "joined", "u", std::nullopt, std::nullopt, "member", 3}}));
         }},
        {"membership events", "GET", "/v1/workspaces/w1/events", std::nullopt, R"({"events":[]})",
         [](TarnuAPI& api) { api.membershipEvents("w1", std::nullopt); }},
    });
}

// A refusal has to reach the caller with its status, code and message as the service sent them.
// Two of the cases share status 403, so only the code tells them apart, and 429 is reported like
// the others.
TEST_F(CollaborationEndpoints, CommentRefusalsPassUnchanged) {
    const std::pair<int, const char*> refusals[] = {
        {403, "team_mention"}, {403, "not_author"}, {404, "no_comment"}, {429, "slow_down"}};
    for (auto [status, code] : refusals) {
        // Every pass registers an answer for the same method and path, so the test relies on the
        // newest one being served.
        service.on("POST", "/v1/workspaces/w1/comments",
                   test::reply(status, json{{"error", code}, {"message", "No."}}.dump()));
        auto error =
            serviceErrorOf([&] { client->postComment("w1", "c", drive, item, std::nullopt, {}, true, std::nullopt); });
        EXPECT_EQ(error, TarnuAPI::ServiceError::refused(status, code, "No.")) << code;
    }
}

TEST_F(CollaborationEndpoints, RepliesOfTheWrongShapeFail) {
    // The replies are all valid JSON, so it is the shape check that must fail, not the parser. A
    // missing required field may not be defaulted, a boolean may not pass for a count (true is not
    // 1), and a fractional id may not be cut down (1.5 is not 1). Compare the optional fields
    // above, such as replyTo, whose absence is accepted.
    expectUnexpected({
        {"settings of another value",
         "GET",
         "/v1/me/notification-settings",
         {},
         R"({"email":"weekly"})",
         [](TarnuAPI& api) { api.notificationSettings(); }},
        {"set settings answered without email",
         "PUT",
         "/v1/me/notification-settings",
         {},
         R"({})",
         [](TarnuAPI& api) { api.setNotificationSettings(EmailDigest::all); }},
        {"delete without deleted",
         "DELETE",
         "/v1/workspaces/w1/comments/c1",
         {},
         R"({})",
         [](TarnuAPI& api) { api.deleteComment("w1", "c1"); }},
        {"comment lacking deleted",
         "PUT",
         "/v1/workspaces/w1/comments/c1",
         {},
         R"({"comment":{"id":"c1","drive":"d","item":"i","author":"u1","createdAt":1,"updatedAt":2}})",
         [](TarnuAPI& api) { api.editComment("w1", "c1", {}, false); }},
        {"notifications without unread",
         "GET",
         "/v1/notifications",
         {},
         R"({"notifications":[]})",
         [](TarnuAPI& api) { api.notifications(std::nullopt); }},
        {"mark read answered with a boolean",
         "POST",
         "/v1/notifications/read",
         {},
         R"({"read":true})",
         [](TarnuAPI& api) { api.markNotificationsRead(std::nullopt); }},
        {"keys holding a number",
         "GET",
         "/v1/workspaces/w1/comments/keys",
         {},
         R"({"keys":["a",1]})",
         [](TarnuAPI& api) { api.commentKeys("w1"); }},
        {"event with a fractional id",
         "GET",
         "/v1/workspaces/w1/events",
         {},
         R"({"events":[{"id":1.5,"kind":"k","userId":"u","at":3}]})",
         [](TarnuAPI& api) { api.membershipEvents("w1", std::nullopt); }},
    });
}

TEST(NotificationRowNotification, KindsReadMarksAndIdentifiers) {
    // "not a uuid" stands in the item column: an identifier that doesn't parse leaves itemId empty
    // and doesn't cost the whole notification. The 60 is in seconds, and the missing readAt at the
    // end makes the result unread.
    TarnuAPI::NotificationRow row{"n", "invite_accepted", "w", "u", "a@x", d, "not a uuid", "c", 60, std::nullopt};
    auto notification = row.notification();
    ASSERT_TRUE(notification);
    EXPECT_EQ(*notification, (TeamNotification{"n", TeamNotification::Kind::inviteAccepted, "w", "u", "a@x", drive,
                                               std::nullopt, "c", Date(std::chrono::seconds(60)), false}));
    // Being read depends on readAt being present, not on its value, so even time 0 counts as read.
    row.readAt = 0;
    row.item = "FEDCBA98-7654-4321-8FED-CBA987654321";
    EXPECT_TRUE(row.notification()->read);
    EXPECT_EQ(row.notification()->itemId, item);
    // Kinds match only in the service's exact spelling: "invite_accepted" worked above, while the
    // enumerator-like "inviteAccepted" and the capitalised "Mention" don't. An unknown kind gives
    // an empty result instead of an exception, so one unfamiliar row needn't break a whole list.
    for (const char* unknown : {"inviteAccepted", "Mention", "", "follow"}) {
        row.kind = unknown;
        EXPECT_EQ(row.notification(), std::nullopt) << unknown;
    }
}

// ---- Restricted drives -------------------------------------------------------------------------

TEST_F(CollaborationEndpoints, RestrictedDriveRequestsAndReplies) {
    // The drive is written in lower case and the suffix is appended as given, including its slash.
    EXPECT_EQ(TarnuAPI::drivePath("w1", drive, "/keys"), "/v1/workspaces/w1/drives/" + d + "/keys");
    // The last two rows pass item as the identifier of an access, yet it travels under the query
    // name "drive". These calls share their names with the whole-workspace ones, and the extra
    // UUID argument selects the narrower request.
    run({
        {"drives", "GET", "/v1/workspaces/w1/drives", std::nullopt,
         R"({"drives":[{"driveId":"d1","accessId":"a1","keyVersion":2,"rotationNeeded":false},
                       {"driveId":"d2","accessId":"a2","keyVersion":1,"rotationNeeded":true,"role":"editor",
                        "people":[{"userId":"u1","role":"viewer"},{"userId":"u2","email":"b@x","role":"editor"}]}]})",
         [](TarnuAPI& api) {
             using Row = TarnuAPI::DriveRow;
             // The first drive has neither role nor people, and both stay empty; an empty people
             // list would be a different value. Within people, only the email may be missing, as
             // it is for u1.
             EXPECT_EQ(api.drives("w1"),
                       (std::vector<Row>{{"d1", "a1", 2, false, std::nullopt, std::nullopt},
                                         {"d2", "a2", 1, true, DriveRole::editor,
                                          std::vector<Row::Person>{{"u1", std::nullopt, DriveRole::viewer},
                                                                   {"u2", "b@x", DriveRole::editor}}}}));
         }},
        {"drive keys", "GET", "/v1/workspaces/w1/drives/keys", std::nullopt,
         R"({"drives":[{"accessId":"a1","keyVersion":2,"keys":[{"keyVersion":2,"wrapped":"x"}]}]})",
         [](TarnuAPI& api) {
             // The first 2 is the current version of the access, the second belongs to the single
             // key in the nested list; an access can list several keys, each with its own version.
             EXPECT_EQ(api.driveKeys("w1"), (std::vector<TarnuAPI::DriveKeysRow>{{"a1", 2, {{2, "x"}}}}));
         }},
        {"put drive keys", "PUT", "/v1/workspaces/w1/drives/" + d + "/keys",
         json{{"keys", {{{"userId", "u2"}, {"keyVersion", 3}, {"wrapped", "AQI="}}}}}, R"({"stored":1})",
         [](TarnuAPI& api) {
             // The key is given as raw bytes and sent as base64: 01 02 becomes "AQI=".
             api.putDriveKeys("w1", drive, {TarnuAPI::DriveKey("u2", 3, Bytes{1, 2})});
         }},
        {"put no drive keys", "PUT", "/v1/workspaces/w1/drives/" + d + "/keys", json{{"keys", json::array()}},
         R"({"stored":0})", [](TarnuAPI& api) { api.putDriveKeys("w1", drive, {}); }},
        {"comment keys of a drive", "GET", "/v1/workspaces/w1/comments/keys?drive=" + d, std::nullopt,
         R"({"keys":["k"]})",
         [](TarnuAPI& api) { EXPECT_EQ(api.commentKeys("w1", drive), (std::vector<std::string>{"k"})); }},
        {"activity days of an access", "GET", "/v1/workspaces/w1/activity?drive=" + i, std::nullopt,
         R"({"days":["2024-01-02"]})", [](TarnuAPI& api) { api.activityDays("w1", item); }},
        {"activity batches of an access", "GET", "/v1/workspaces/w1/activity?drive=" + i + "&day=2024-01-02",
         std::nullopt, R"({"batches":[]})",
         [](TarnuAPI& api) { EXPECT_TRUE(api.activityBatches("w1", item, "2024-01-02").empty()); }},
    });
}

TEST_F(CollaborationEndpoints, RestrictedDriveRepliesOfTheWrongShapeFail) {
    // Wraps one row in the reply's envelope, so that the cases below differ only in the row. The
    // parameter is a std::string because two character literals can't be joined with +.
    auto drives = [](std::string row) { return R"({"drives":[)" + row + "]}"; };
    auto call = [](TarnuAPI& api) { api.drives("w1"); };
    // A role may be left out, but one that is present must be known: "owner" is not accepted for a
    // person, and "EDITOR" fails because case counts. Neither may quietly turn into an empty role.
    expectUnexpected({
        {"no rotationNeeded",
         "GET",
         "/v1/workspaces/w1/drives",
         {},
         drives(R"({"driveId":"d","accessId":"a","keyVersion":1})"),
         call},
        {"person as owner",
         "GET",
         "/v1/workspaces/w1/drives",
         {},
         drives(R"({"driveId":"d","accessId":"a","keyVersion":1,"rotationNeeded":false,
                    "people":[{"userId":"u","role":"owner"}]})"),
         call},
        {"drive role in capitals",
         "GET",
         "/v1/workspaces/w1/drives",
         {},
         drives(R"({"driveId":"d","accessId":"a","keyVersion":1,"rotationNeeded":false,"role":"EDITOR"})"),
         call},
        {"drive keys lacking keys",
         "GET",
         "/v1/workspaces/w1/drives/keys",
         {},
         R"({"drives":[{"accessId":"a","keyVersion":1}]})",
         [](TarnuAPI& api) { api.driveKeys("w1"); }},
        {"put keys answered without stored",
         "PUT",
         "/v1/workspaces/w1/drives/" + d + "/keys",
         {},
         R"({})",
         [](TarnuAPI& api) { api.putDriveKeys("w1", drive, {}); }},
    });
}

TEST(DriveKey, KeepsPaddedBase64OfTheWrappedBytes) {
    // These two bytes reach both special characters of the standard alphabet. Their bits split
    // into 62, 63 and 60, giving "+", "/" and "8", and one "=" pads the group; the URL alphabet
    // would give "-_8".
    TarnuAPI::DriveKey key("u", 1, Bytes{0xFB, 0xFF});
    EXPECT_EQ(key.wrapped, "+/8=");
    // The stored text is serialised as it stands; encoding it a second time would change it.
    EXPECT_EQ(json(key), (json{{"userId", "u"}, {"keyVersion", 1}, {"wrapped", "+/8="}}));
}

}  // namespace
}  // namespace tarnu
