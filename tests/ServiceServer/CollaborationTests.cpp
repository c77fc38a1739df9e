/*
 * Runs a team's comments, notifications, email digests, activity listings and access rules through
 * the service's routes. The harness signs people in, creates the team and appends signed
 * membership changes to its log; the tests then act as one person and read back what another one
 * sees. Time comes from a clock that the tests move themselves, so unread periods and digest
 * intervals can be checked to the exact step. Some objects are put straight into the broker, and
 * the service is asked to list them. Most tests need the team made and its members added before
 * anything else.
 */
#include "ServiceServer/Server/EmailDigest.h"
#include "TarnuCore/Collaboration/ActivityBatch.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/Teams/Base64URL.h"
#include "TeamHarness.h"
#include "support/TestLogBuilder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

using Person = TeamHarness::Person;

class ServiceCollaboration : public ::testing::Test, public TeamHarness {
  protected:
    // Fills in the drive, item and mentions that a caller leaves out, on its own copy of the body.
    // A test that wants one of these missing has to use call directly, since this would add it
    // back.
    Answer post(const Person& by, json body) {
        if (!body.contains("drive")) body["drive"] = drive;
        if (!body.contains("item")) body["item"] = item;
        if (!body.contains("mentions")) body["mentions"] = json::array();
        return call("POST", path("/comments"), body, by.token);
    }
    json unread(const Person& who) { return call("GET", path("/comments/unread"), std::nullopt, who.token).body; }
    // The query is appended as it stands, so it has to bring its own "?".
    json notificationsOf(const Person& who, const std::string& query = "") {
        return call("GET", "/v1/notifications" + query, std::nullopt, who.token).body;
    }

    // No test starts a log for this drive, so every team member may comment on it. Tests of a
    // restricted drive use the driveId that the service returns.
    const std::string drive = "6f1f0e36-5c3a-4d8e-9a51-2f0b1c9d7e11";
    const std::string item = "0b7c2d4e-8f91-4a3b-b5c6-d7e8f9a0b1c2";
};

TEST_F(ServiceCollaboration, CommentsRepliesAndReactionsRaiseNotificationsAndUnreadCounts) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, member.keys, TeamRole::member));

    // On the member's file: the member hears of it; a reply tells the owner;
    // a mention tells the member once, however it is named.
    ASSERT_EQ(post(owner, {{"id", "c1"}, {"itemBy", member.id}}).status, 200);
    // Taken at the time of c1. The two steps of 10 below put c2 at start + 10 and c3 at start +
    // 20, which the createdAt difference and the since query rely on.
    const std::int64_t start = clock.load();
    clock += 10;
    Answer reply = post(member, {{"id", "c2"}, {"replyTo", "c1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body["comment"]["replyTo"], "c1");
    EXPECT_EQ(reply.body["comment"]["author"], member.id);
    clock += 10;
    // The member is named twice and is also the item's owner, yet gets one notification, of kind
    // "mention".
    ASSERT_EQ(post(owner, {{"id", "c3"}, {"mentions", {member.id, member.id}}, {"itemBy", member.id}}).status, 200);

    EXPECT_EQ(post(owner, {{"id", "c1"}}).code(), "exists");
    // A reply must point to a comment on the same item: c1 exists, but not on "elsewhere". Neither
    // attempt stores c9, so the totals below leave it out.
    EXPECT_EQ(post(owner, {{"id", "c9"}, {"replyTo", "nobody"}}).code(), "no_comment");
    EXPECT_EQ(post(owner, {{"id", "c9"}, {"replyTo", "c1"}, {"item", "elsewhere"}}).code(), "no_comment");

    // The member reacts, then the owner, then the member again. The repeat succeeds and adds
    // nothing, so the list holds each of them once.
    ASSERT_EQ(call("PUT", path("/comments/c1/reactions"), std::nullopt, member.token).body["reactions"], true);
    ASSERT_EQ(call("PUT", path("/comments/c1/reactions"), std::nullopt, owner.token).status, 200);
    ASSERT_EQ(call("PUT", path("/comments/c1/reactions"), std::nullopt, member.token).status, 200);
    // Taking back a reaction that was never made is no error. It answers false, and c2 is listed
    // without a "reactions" key.
    ASSERT_EQ(call("DELETE", path("/comments/c2/reactions"), std::nullopt, owner.token).body["reactions"], false);
    json listed = call("GET", path("/comments?drive=" + drive + "&item=" + item), std::nullopt, member.token).body;
    ASSERT_EQ(listed["comments"].size(), 3u);
    EXPECT_EQ(listed["comments"][0]["id"], "c1");
    EXPECT_EQ(listed["comments"][0]["reactions"], (json::array({owner.id, member.id})));
    EXPECT_FALSE(listed["comments"][1].contains("reactions"));
    EXPECT_EQ(
        listed["comments"][2]["createdAt"].get<std::int64_t>() - listed["comments"][0]["createdAt"].get<std::int64_t>(),
        20);

    // Counts: the member's own reply is never unread; a read mark clears
    // what came before it only.
    EXPECT_EQ(unread(member)["items"],
              (json::array({{{"drive", drive}, {"item", item}, {"total", 3}, {"unread", 2}, {"mentions", 1}}})));
    // Before this mark the member has 3 comments in total and 2 unread, c1 and c3, as c2 is their
    // own. One of those, c3, is a mention.
    ASSERT_EQ(call("POST", path("/comments/read"), json{{"drive", drive}, {"item", item}}, member.token).status, 200);
    EXPECT_EQ(unread(member)["items"][0]["unread"], 0);
    // The clock has not moved since c3, so c3, the read mark and c4 share one time. Still c3
    // counts as read and c4 as unread, so a comparison of times alone would not pass here.
    ASSERT_EQ(post(owner, {{"id", "c4"}}).status, 200);
    EXPECT_EQ(unread(member)["items"][0]["unread"], 1);
    // Of the four comments just c2 is not the owner's own, which leaves 1 unread.
    EXPECT_EQ(unread(owner)["items"][0]["unread"], 1);

    // Edits: only the author, a team mention only by an admin, and only the
    // newly named hear of it.
    EXPECT_EQ(call("PUT", path("/comments/c1"), json{{"mentions", json::array()}}, member.token).code(), "not_author");
    // The member wrote c2, so authorship is no obstacle and the team flag alone causes the
    // refusal.
    EXPECT_EQ(call("PUT", path("/comments/c2"), json{{"mentions", json::array()}, {"team", true}}, member.token).code(),
              "team_mention");
    EXPECT_EQ(post(member, {{"id", "c5"}, {"team", true}}).code(), "team_mention");
    // The member was already named in c3, so this edit must raise no further notification. The
    // count of 3 below would show one.
    Answer edited = call("PUT", path("/comments/c3"), json{{"mentions", {member.id}}}, owner.token);
    ASSERT_EQ(edited.status, 200) << edited.body;

    // Newest first, after the one of their joining.
    json mine = notificationsOf(member);
    // These are the joining, the comment on the member's file (c1) and the mention (c3). The
    // member's own c2 raises nothing for them, and c4 names nobody and has no itemBy.
    ASSERT_EQ(mine["notifications"].size(), 3u) << mine;
    EXPECT_EQ(mine["unread"], 3);
    EXPECT_EQ(mine["notifications"][2]["kind"], "added");
    EXPECT_EQ(mine["notifications"][0]["kind"], "mention");
    EXPECT_EQ(mine["notifications"][0]["commentId"], "c3");
    EXPECT_EQ(mine["notifications"][0]["actorEmail"], owner.email);
    EXPECT_EQ(mine["notifications"][0]["workspaceId"], team);
    EXPECT_EQ(mine["notifications"][1]["kind"], "comment");
    // start + 15 lies between c1 at start and c3 at start + 20, so just the mention is left.
    EXPECT_EQ(notificationsOf(member, "?since=" + std::to_string(start + 15))["notifications"].size(), 1u);
    EXPECT_EQ(notificationsOf(owner)["notifications"][0]["kind"], "reply");
    const std::string first = mine["notifications"][1]["id"];
    // Another person's notification id is no error, but it marks nothing. The answer counts the
    // notifications that this request turned to read.
    EXPECT_EQ(call("POST", "/v1/notifications/read", json{{"ids", {first}}}, owner.token).body["read"], 0);
    EXPECT_EQ(call("POST", "/v1/notifications/read", json{{"ids", {first}}}, member.token).body["read"], 1);
    EXPECT_EQ(notificationsOf(member)["unread"], 2);
    EXPECT_TRUE(notificationsOf(member)["notifications"][1].contains("readAt"));
    // One of the three is already read, so "all" marks the other 2.
    EXPECT_EQ(call("POST", "/v1/notifications/read", json{{"all", true}}, member.token).body["read"], 2);
    EXPECT_EQ(call("POST", "/v1/notifications/read", json{{"all", false}}, member.token).code(), "bad_request");

    // Deleting: the author or an admin; a deleted comment takes nothing more.
    EXPECT_EQ(call("DELETE", path("/comments/c1"), std::nullopt, member.token).code(), "not_author");
    // The member wrote c2 and the owner may delete it as an admin. The member, who is neither
    // author nor admin of c1, could not delete that one.
    EXPECT_EQ(call("DELETE", path("/comments/c2"), std::nullopt, owner.token).body["deleted"], true);
    EXPECT_EQ(call("PUT", path("/comments/c2/reactions"), std::nullopt, member.token).code(), "no_comment");
    // Even its author cannot delete a comment twice: once deleted, it answers like one that never
    // existed.
    EXPECT_EQ(call("DELETE", path("/comments/c2"), std::nullopt, member.token).code(), "no_comment");
    EXPECT_EQ(call("PUT", path("/comments/c-none"), json{{"mentions", json::array()}}, owner.token).code(),
              "no_comment");
    // Four comments were stored, c1 to c4, and c2 is deleted, which leaves 3. The refused c5 and
    // c9 never counted.
    EXPECT_EQ(unread(owner)["items"][0]["total"], 3);

    json events = call("GET", path("/events"), std::nullopt, member.token).body["events"];
    // One event for the owner, who came with the team, and one for the added member. Comments,
    // reactions and deletions leave no event here.
    ASSERT_EQ(events.size(), 2u) << events;
    EXPECT_EQ(events[0]["kind"], "join");
    EXPECT_EQ(events[0]["role"], "owner");
    EXPECT_EQ(events[1]["userId"], member.id);
    EXPECT_EQ(events[1]["actorId"], owner.id);
    EXPECT_EQ(events[1]["email"], member.email);
}

// Being added to a team and having one's link invitation taken are told as
// comments are; nobody hears of what they did themselves.
TEST_F(ServiceCollaboration, JoiningATeamRaisesTheMembershipNotifications) {
    Person owner = person("owner", 1);
    Person added = person("added", 2);
    Person joiner = person("joiner", 3);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, added.keys, TeamRole::member));
    json theirs = notificationsOf(added)["notifications"];
    ASSERT_EQ(theirs.size(), 1u) << theirs;
    EXPECT_EQ(theirs[0]["kind"], "added");
    EXPECT_EQ(theirs[0]["actorId"], owner.id);
    EXPECT_EQ(theirs[0]["actorEmail"], owner.email);
    EXPECT_EQ(theirs[0]["workspaceId"], team);
    // A membership notification belongs to no item, so the key is absent and not null.
    EXPECT_FALSE(theirs[0].contains("drive"));

    // The invitation carries the SHA-256 hash of this secret, and the joiner later presents the
    // secret itself. Both must come from the same bytes or the accept would not match.
    const Bytes secret(32, 0x42);
    Answer made = call("POST", path("/invites"),
                       json{{"email", joiner.email},
                            {"role", "member"},
                            {"sealedKeys", base64Encode(Bytes(80, 3))},
                            {"accessHash", hexLower(sha256(secret))},
                            {"keyVersion", 1}},
                       owner.token);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string accept = "/v1/invites/" + made.body["invite"]["id"].get<std::string>() + "/accept";
    // Accepting twice succeeds both times, so a client may repeat the request. The owner is still
    // told once, as the count of 1 below checks.
    for (int time = 0; time < 2; ++time)
        ASSERT_EQ(call("POST", accept, json{{"access", base64URL(secret)}}, joiner.token).status, 200);
    json mine = notificationsOf(owner)["notifications"];
    ASSERT_EQ(mine.size(), 1u) << mine;
    EXPECT_EQ(mine[0]["kind"], "invite_accepted");
    EXPECT_EQ(mine[0]["actorId"], joiner.id);
    EXPECT_EQ(notificationsOf(joiner)["notifications"], json::array());
    // The count is still the one from their own joining: an accepted invitation is not announced
    // to other members.
    EXPECT_EQ(notificationsOf(added)["notifications"].size(), 1u);
}

// What stays unread for a quarter of an hour is mailed to those who asked:
// one message that tells how much waits and nothing of what, each
// notification once, at most one message an hour.
TEST_F(ServiceCollaboration, TheEmailDigestTellsOfWhatStaysUnread) {
    std::vector<MailMessage> sent;
    std::mutex mailMutex;
    // The sink writes to the list under the same mutex that mailedTo holds while reading it.
    config.mail = [&](const MailMessage& message) {
        std::lock_guard lock(mailMutex);
        sent.push_back(message);
    };
    config.accessTokenLifetime = 86400;  // the clock moves hours on
    // The server receives config when it is built, so the sink and the token lifetime must be set
    // before this line. Database and broker stay the same.
    server = std::make_shared<ServiceServer>(database, broker, config);
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, member.keys, TeamRole::member));
    // Joining left the member one unread notification. Unless it is read here, the first digest
    // would count 2 and not 1.
    ASSERT_EQ(call("POST", "/v1/notifications/read", json{{"all", true}}, member.token).status, 200);
    ASSERT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "all"}}, member.token).status, 200);
    // Other suites' people share the database: only this test's count.
    auto mailedTo = [&](const Person& who) {
        // Each call of mailedTo runs a whole digest pass, so it can send mail and does not merely
        // look. The pass comes before the lock because the sink locks the same mutex, and
        // std::mutex cannot be locked twice by one thread.
        EmailDigest::sendDue(*server);
        std::lock_guard lock(mailMutex);
        std::vector<std::string> bodies;
        for (const auto& message : sent)
            if (message.to == who.email) bodies.push_back(message.body);
        return bodies;
    };

    ASSERT_EQ(post(owner, {{"id", "c1"}, {"itemBy", member.id}}).status, 200);  // the member's: a comment
    ASSERT_EQ(post(member, {{"id", "c2"}, {"replyTo", "c1"}}).status, 200);     // the owner's: a reply
    // One step short of the limit nothing is sent; with the next step the age equals unreadFor and
    // the message goes. The limit itself is therefore already due.
    clock += EmailDigest::unreadFor - 1;
    EXPECT_TRUE(mailedTo(member).empty());
    clock += 1;
    ASSERT_EQ(mailedTo(member).size(), 1u);
    // This call runs another pass. The member still has a single message when next counted, so
    // what was told once is not told again.
    const std::string body = mailedTo(member)[0];
    EXPECT_NE(body.find("1 unread notification "), std::string::npos) << body;
    // The message must not give away the drive, the item, the comment or who wrote it.
    for (const std::string& secret : {std::string("Field notes"), drive, item, std::string("c1"), owner.email})
        EXPECT_EQ(body.find(secret), std::string::npos) << secret;
    ASSERT_EQ(mailedTo(owner).size(), 1u);  // "mentions", the default, takes replies

    // Within the hour a new one waits; after it, it is told of alone.
    ASSERT_EQ(post(owner, {{"id", "c3"}, {"mentions", {member.id}}}).status, 200);
    ASSERT_EQ(post(owner, {{"id", "c4"}, {"itemBy", member.id}}).status, 200);
    // c3 and c4 are now old enough, but less than atMostEvery has passed since the last message,
    // so the count stays at 1.
    clock += EmailDigest::unreadFor;
    EXPECT_EQ(mailedTo(member).size(), 1u);
    clock += EmailDigest::atMostEvery;
    ASSERT_EQ(mailedTo(member).size(), 2u);
    // The two are c3 and c4. c1 is still unread, but the first message already told of it, so the
    // number is not 3.
    EXPECT_NE(mailedTo(member)[1].find("2 unread notifications "), std::string::npos);

    // "mentions" leaves out a comment on one's file; "off" and what was read
    // are never mailed.
    ASSERT_EQ(post(member, {{"id", "c5"}, {"itemBy", owner.id}}).status, 200);
    // Turned off before c6 is posted, so that the mention, though old enough after the next step,
    // is held back by the setting alone.
    ASSERT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "off"}}, member.token).status, 200);
    ASSERT_EQ(post(owner, {{"id", "c6"}, {"mentions", {member.id}}}).status, 200);
    clock += EmailDigest::atMostEvery;
    EXPECT_EQ(mailedTo(owner).size(), 1u);
    EXPECT_EQ(mailedTo(member).size(), 2u);
    // c6 is read before mail is turned on again. In the other order a pass could find it unread
    // and send a third message.
    ASSERT_EQ(call("POST", "/v1/notifications/read", json{{"all", true}}, member.token).status, 200);
    ASSERT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "all"}}, member.token).status, 200);
    clock += EmailDigest::atMostEvery;
    EXPECT_EQ(mailedTo(member).size(), 2u);
}

// A message that cannot go is tried again at the next pass.
TEST_F(ServiceCollaboration, ADigestThatFailsToGoIsTriedAgain) {
    int tries = 0;
    std::string delivered;
    // The people are made before the sink because it compares addresses with the member's. They
    // live in the database, so they are still there when the server is built anew below.
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    config.mail = [&](const MailMessage& message) {
        // A pass may also mail people of other tests that share the database. Skipping them keeps
        // the number of tries to this member's.
        if (message.to != member.email) return;
        if (++tries == 1) throw std::runtime_error("the mail server is away");
        delivered = message.body;
    };
    server = std::make_shared<ServiceServer>(database, broker, config);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, member.keys, TeamRole::member));
    ASSERT_EQ(call("POST", "/v1/notifications/read", json{{"all", true}}, member.token).status, 200);
    // A mention is enough for the default setting "mentions", so this test changes no setting.
    ASSERT_EQ(post(owner, {{"id", "c1"}, {"mentions", {member.id}}}).status, 200);
    clock += EmailDigest::unreadFor;
    // The exception from the sink must not leave sendDue, or the test would end here.
    EmailDigest::sendDue(*server);
    EXPECT_EQ(tries, 1);
    // The clock stands still between the two passes. A failed try therefore neither starts the
    // hourly wait nor marks the notification as told.
    EmailDigest::sendDue(*server);
    EXPECT_EQ(tries, 2);
    EXPECT_NE(delivered.find("1 unread notification "), std::string::npos);
}

TEST_F(ServiceCollaboration, ActivityAndCommentKeysAreListedFromTheTeamsPrefix) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, member.keys, TeamRole::member));
    const std::string access = DriveLogBuilder::defaultAccess;
    const std::string day1 = "2026-12-01", day2 = "2026-12-02";
    // Batches go straight into the broker and the service lists them by key. The later day is
    // stored first, and the answer must still give day1 before day2.
    broker->store(ActivityKeys::key(team, day2, member.id, "laptop", 7, std::nullopt), "batch");
    broker->store(ActivityKeys::key(team, day1, owner.id, "desk", 3, std::nullopt), "b");
    broker->store(ActivityKeys::key(team, day1, owner.id, "desk", 4, std::nullopt), "bb");
    // This key carries a drive's access id, unlike the others. The day's general listing leaves it
    // out, which gives 2 batches for day1 and not 3, and it appears when the drive is asked for.
    broker->store(ActivityKeys::key(team, day1, owner.id, "desk", 5, access), "private");
    // Lies under the right prefix but is not named like a batch, so the listing has to pass over
    // it.
    broker->store("workspaces/" + team + "/activity/" + day1 + "/not-a-batch", "x");
    // Three comment objects: one in this drive, one in another drive of the team, one in another
    // team. Without a filter 2 keys are expected, with the drive filter 1, and the other team's
    // never.
    broker->store("workspaces/" + team + "/c/" + drive + "/" + item + "/c1", "sealed");
    broker->store("workspaces/" + team + "/c/other-drive/" + item + "/c2", "sealed");
    broker->store("workspaces/another-team/c/" + drive + "/" + item + "/c3", "sealed");

    EXPECT_EQ(call("GET", path("/activity"), std::nullopt, member.token).body["days"], (json::array({day1, day2})));
    json batches = call("GET", path("/activity?day=" + day1), std::nullopt, member.token).body["batches"];
    ASSERT_EQ(batches.size(), 2u) << batches;
    EXPECT_EQ(batches[0]["key"], ActivityKeys::key(team, day1, owner.id, "desk", 3, std::nullopt));
    EXPECT_EQ(batches[0]["userId"], owner.id);
    // The size is that of the stored object: "bb" has 2 bytes.
    EXPECT_EQ(batches[1]["size"], 2);
    EXPECT_EQ(call("GET", path("/activity?day=2020-01-01"), std::nullopt, member.token).body["batches"], json::array());
    EXPECT_EQ(call("GET", path("/activity?drive=" + access), std::nullopt, member.token).body["days"],
              (json::array({day1})));
    // The day becomes part of a storage prefix, so text that is not a date is refused. A proper
    // date without batches gives an empty list instead.
    EXPECT_EQ(call("GET", path("/activity?day=../../x"), std::nullopt, member.token).code(), "bad_request");

    EXPECT_EQ(call("GET", path("/comments/keys"), std::nullopt, member.token).body["keys"].size(), 2u);
    EXPECT_EQ(call("GET", path("/comments/keys?drive=" + drive), std::nullopt, member.token).body["keys"],
              (json::array({"workspaces/" + team + "/c/" + drive + "/" + item + "/c1"})));

    // Once the drive is private, its activity and comments reach only the people on it.
    DriveLogBuilder restricted(*log);
    // The drive's first log entry names the owner alone, and from here on the member is shut out
    // of it.
    ASSERT_EQ(call("POST", path("/drives/" + access + "/log"),
                   stored(restricted.genesis(owner.keys, {{owner.id, DriveRole::editor}})), owner.token)
                  .status,
              200);
    // The drive has two ids: activity is filed and asked for by its access id, comments by the
    // driveId that the service reports.
    const std::string driveId =
        call("GET", path("/drives"), std::nullopt, owner.token).body["drives"][0]["driveId"].get<std::string>();
    broker->store("workspaces/" + team + "/c/" + driveId + "/" + item + "/c4", "sealed");
    EXPECT_EQ(call("GET", path("/activity?drive=" + access), std::nullopt, member.token).code(), "forbidden");
    EXPECT_EQ(call("GET", path("/activity?drive=" + access), std::nullopt, owner.token).body["days"].size(), 1u);
    EXPECT_EQ(call("GET", path("/comments/keys?drive=" + driveId), std::nullopt, member.token).code(), "forbidden");
    EXPECT_EQ(call("GET", path("/comments/keys?drive=" + driveId), std::nullopt, owner.token).body["keys"].size(), 1u);
    // Without a filter the member is not refused. The restricted drive's c4 is left out: 2 keys
    // for the member, 3 for the owner.
    EXPECT_EQ(call("GET", path("/comments/keys"), std::nullopt, member.token).body["keys"].size(), 2u);
    EXPECT_EQ(call("GET", path("/comments/keys"), std::nullopt, owner.token).body["keys"].size(), 3u);
}

TEST_F(ServiceCollaboration, EveryRouteRefusesThoseItIsNotForAndBadInput) {
    Person owner = person("owner", 1);
    Person member = person("member", 2);
    Person removed = person("removed", 3);
    Person stranger = person("stranger", 4);
    makeTeam(owner);
    appended(owner, log->add(owner.keys, member.keys, TeamRole::member));
    appended(owner, log->add(owner.keys, removed.keys, TeamRole::member));
    // The mention has to come before the removal, so that there is something of the team for the
    // removal to take away.
    ASSERT_EQ(post(owner, {{"id", "c1"}, {"mentions", {removed.id}}}).status, 200);
    EXPECT_EQ(notificationsOf(removed)["notifications"].size(), 2u);  // their addition and the mention
    appended(owner, log->remove(owner.keys, removed.id));
    // A removed person keeps no notification of the team.
    EXPECT_EQ(notificationsOf(removed)["notifications"], json::array());
    EXPECT_EQ(notificationsOf(removed)["unread"], 0);

    const std::string access = DriveLogBuilder::defaultAccess;
    DriveLogBuilder restricted(*log);
    ASSERT_EQ(call("POST", path("/drives/" + access + "/log"),
                   stored(restricted.genesis(owner.keys, {{owner.id, DriveRole::editor}})), owner.token)
                  .status,
              200);
    const std::string driveId =
        call("GET", path("/drives"), std::nullopt, owner.token).body["drives"][0]["driveId"].get<std::string>();
    // The owner names the member in a comment on the restricted drive. The checks of unread counts
    // and notifications further down need this comment to exist.
    ASSERT_EQ(post(owner, {{"id", "p1"}, {"drive", driveId}, {"mentions", {member.id}}}).status, 200);

    const json comment{{"id", "c2"}, {"drive", drive}, {"item", item}, {"mentions", json::array()}};
    const json mark{{"drive", drive}, {"item", item}};
    struct Route {
        std::string method, suffix;
        std::optional<json> body;
    };
    // The bodies are well formed and c1 exists, so a refusal can come from nothing but who is
    // asking.
    const std::vector<Route> routes{
        {"GET", "/comments?drive=" + drive + "&item=" + item, std::nullopt},
        {"POST", "/comments", comment},
        {"PUT", "/comments/c1", json{{"mentions", json::array()}}},
        {"DELETE", "/comments/c1", std::nullopt},
        {"PUT", "/comments/c1/reactions", std::nullopt},
        {"DELETE", "/comments/c1/reactions", std::nullopt},
        {"POST", "/comments/read", mark},
        {"GET", "/comments/unread", std::nullopt},
        {"GET", "/comments/keys", std::nullopt},
        {"GET", "/activity", std::nullopt},
        {"GET", "/events", std::nullopt},
    };
    // The stranger was never in the team and the removed person once was; both must get the same
    // 403.
    for (const auto& route : routes)
        for (const Person* who : {&stranger, &removed}) {
            Answer refused = call(route.method, path(route.suffix), route.body, who->token);
            EXPECT_EQ(refused.status, 403) << route.method << " " << route.suffix << " " << who->email;
            // The member's token is valid, so the not_found here is about the team that does not
            // exist, whatever the route.
            EXPECT_EQ(call(route.method, "/v1/workspaces/no-such-team" + route.suffix, route.body, member.token).code(),
                      "not_found")
                << route.suffix;
        }
    EXPECT_EQ(call("GET", path("/comments/unread"), std::nullopt, std::string("not-a-token")).status, 401);

    // A member not on the restricted drive: nothing of its comments.
    const std::vector<Route> onDrive{
        {"GET", "/comments?drive=" + driveId + "&item=" + item, std::nullopt},
        {"POST", "/comments", json{{"id", "p2"}, {"drive", driveId}, {"item", item}, {"mentions", json::array()}}},
        {"PUT", "/comments/p1/reactions", std::nullopt},
        {"POST", "/comments/read", json{{"drive", driveId}, {"item", item}}},
        {"GET", "/comments/keys?drive=" + driveId, std::nullopt},
        {"GET", "/activity?drive=" + access, std::nullopt},
    };
    // The member is in the team, and p1 exists, so it is the drive's own log that forbids each of
    // these.
    for (const auto& route : onDrive)
        EXPECT_EQ(call(route.method, path(route.suffix), route.body, member.token).code(), "forbidden") << route.suffix;
    // The restricted drive must have no row at all, since even a row with a count would tell the
    // member that comments exist there.
    const json counts = unread(member);
    for (const auto& row : counts["items"]) EXPECT_NE(row["drive"], driveId);
    // Named in a comment they cannot see, they hear nothing of it: only of
    // their joining.
    const json heard = notificationsOf(member)["notifications"];
    ASSERT_EQ(heard.size(), 1u) << heard;
    EXPECT_EQ(heard[0]["kind"], "added");

    // Oversized and malformed bodies and queries.
    std::vector<std::string> many;
    for (int i = 0; i < 101; ++i) many.push_back("person-" + std::to_string(i));
    // Each body breaks one rule and comes from a member who may post, so the named flaw is the
    // reason for the refusal. They go through call because post would fill in the missing fields.
    const std::vector<std::pair<std::string, json>> bad{
        {"no id", {{"drive", drive}, {"item", item}, {"mentions", json::array()}}},
        {"long id", {{"id", std::string(200, 'a')}, {"drive", drive}, {"item", item}, {"mentions", json::array()}}},
        {"slash", {{"id", "a/b"}, {"drive", drive}, {"item", item}, {"mentions", json::array()}}},
        {"no mentions", {{"id", "c3"}, {"drive", drive}, {"item", item}}},
        {"many mentions", {{"id", "c3"}, {"drive", drive}, {"item", item}, {"mentions", many}}},
        {"mention no text", {{"id", "c3"}, {"drive", drive}, {"item", item}, {"mentions", {1}}}},
        {"team not bool", {{"id", "c3"}, {"drive", drive}, {"item", item}, {"mentions", json::array()}, {"team", 1}}},
        {"not an object", json::array({1, 2})},
    };
    for (const auto& [name, body] : bad)
        EXPECT_EQ(call("POST", path("/comments"), body, member.token).code(), "bad_request") << name;
    // Built by hand, since the garbled copy below needs a body that is not JSON, which call cannot
    // take.
    ServiceRequest huge;
    huge.method = "POST";
    huge.target = path("/comments");
    huge.peer = "127.0.0.1";
    huge.headers = {{"Authorization", "Bearer " + member.token}, {"Content-Type", "application/json"}};
    // 100 mentions of 700 characters make 70,000 characters even before quotes and commas, and the
    // size is refused with 413.
    huge.body = json{{"id", "c3"},
                     {"drive", drive},
                     {"item", item},
                     {"mentions", std::vector<std::string>(100, std::string(700, 'x'))}}
                    .dump();
    EXPECT_EQ(server->handle(huge).status, 413);
    // Copies the headers and replaces the long body with a short broken one, so the answer is
    // bad_request and no longer 413.
    ServiceRequest garbled = huge;
    garbled.body = "{\"id\": ";
    EXPECT_EQ(ServiceHarness::answerOf(server->handle(garbled)).code(), "bad_request");
    EXPECT_EQ(call("GET", path("/comments?drive=" + drive), std::nullopt, member.token).code(), "bad_request");
    EXPECT_EQ(call("GET", path("/events?since=soon"), std::nullopt, member.token).code(), "bad_request");
    // since takes plain digits: a number written with an exponent is refused just like a word.
    EXPECT_EQ(call("GET", "/v1/notifications?since=1e9", std::nullopt, member.token).code(), "bad_request");
    EXPECT_EQ(call("POST", "/v1/notifications/read", json{{"ids", "one"}}, member.token).code(), "bad_request");
    EXPECT_EQ(call("POST", path("/comments/read"), json{{"drive", drive}}, member.token).code(), "bad_request");
}

}  // namespace
}  // namespace tarnu::test
