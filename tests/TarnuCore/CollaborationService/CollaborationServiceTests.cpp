// The collaboration service over a signed-in user's team: activity feeds
// read from batches the team's workspace wrote, with their cache, and the
// bookkeeping calls that only name the team to the service.

#include <gtest/gtest.h>

#include "TarnuCore/CollaborationService/TarnuCollaborationService.h"
#include "support/InMemoryObjectStore.h"
#include "tests/TarnuCore/TeamService/TeamContextFixture.h"

namespace tarnu::test {
namespace {

using Kind = ActivityEvent::Kind;
using namespace std::chrono_literals;

// Runs the collaboration service inside one process against a fake service and an object store
// that records its calls. The fixture's write puts a real batch into the store and adds its key to
// the listings the fake hands out, so a feed goes from the list of days to the batches of each day
// and then to the store or the cache. Tests tell cached batches from read ones by the growth in
// recorded reads. The listings are shared with the request handlers and are guarded by the
// fixture's mutex. The later tests cover membership rows, counts, notifications and settings,
// which need no batches.
const UUID driveId = *UUID::parse("7D1C2B3A-4F5E-4D6C-8B7A-9F8E7D6C5B4A");
const UUID fileId = *UUID::parse("1A2B3C4D-5E6F-4A0B-8C1D-2E3F4A5B6C7D");

// A test that needs batches calls serveTeam first, then writes through a workspace taken from the
// team's context, and then creates the service under test.
class CollaborationService : public TeamContextTest {
  public:
    CollaborationService() {
        // By now the recording store already wraps the store the base class made. Putting it in
        // that place sends later reads through it, which is what batchReads counts.
        store = recording;
        fake.service.on("GET", "/v1/workspaces/T/comments/unread", FakeResponse{200, R"({"items":[]})"});
    }

    void serveTeam() {
        makeTeam();
        serveKeys(1, {wrap(1, teamKey)});
        serveActivity();
    }
    // The team's activity listing and membership events as the fields hold them.
    void serveActivity() {
        const std::string path = "/v1/workspaces/" + team.id;
        // The handler looks at the fields when a request comes in, so batches written after this
        // call are listed as well. Without a day it answers with the list of days, with one it
        // answers with that day's batches.
        fake.service.on("GET", path + "/activity", [this](const FakeRequest& request) {
            std::lock_guard lock(mutex);
            auto day = request.query.find("day");
            if (day == request.query.end()) return FakeResponse{200, nlohmann::json{{"days", days}}.dump()};
            return FakeResponse{200, nlohmann::json{{"batches", batches[day->second]}}.dump()};
        });
        fake.service.on("GET", path + "/events", [this](const FakeRequest&) {
            std::lock_guard lock(mutex);
            return FakeResponse{200, nlohmann::json{{"events", events}}.dump()};
        });
    }

    // The file and the drive are the same for each event, so a test tells events apart by name and
    // time.
    ActivityEvent event(Date at, std::string name, const std::string& by) {
        return ActivityEvent{Kind::edit, fileId, driveId, name, "Docs/" + name, by, at, std::nullopt};
    }
    // One batch of `events` written by `workspace`'s signer, listed for its day.
    std::string write(const Workspace& workspace, const std::vector<ActivityEvent>& written, Date at) {
        // The batch is filed under the day of `at`, whatever the times of the events in it.
        const std::string day = ActivityKeys::day(at);
        auto keys = workspace.writeActivity(written, day, teams()->device(), at);
        // The lock is taken after the batch is written, so that handlers needing the mutex are not
        // held up by the writing.
        std::lock_guard lock(mutex);
        // A day is listed once however many batches it has; its batches gather under it.
        if (std::find(days.begin(), days.end(), day) == days.end()) days.push_back(day);
        for (const auto& key : keys) batches[day].push_back({{"key", key}, {"userId", workspace.signer->userId}});
        return keys.at(0);
    }
    // This is a running total that also holds reads made during set-up, so tests compare it before
    // and after a call.
    std::size_t batchReads() {
        std::size_t n = 0;
        for (const auto& call : recording->calls())
            if (call.rfind("get workspaces/", 0) == 0 && call.find("/activity/") != std::string::npos) ++n;
        return n;
    }
    // Requests for the list of days carry no day and are left out. The days come in the order of
    // the requests, which the test sorts before comparing.
    std::vector<std::string> daysAsked() {
        std::vector<std::string> out;
        for (const auto& request : fake.service.requests("GET", "/v1/workspaces/" + team.id + "/activity"))
            if (auto day = request.query.find("day"); day != request.query.end()) out.push_back(day->second);
        return out;
    }
    static std::vector<std::string> names(const std::vector<ActivityEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.event.name);
        return out;
    }

    // This initializer runs before the constructor's body, while `store` is still the base's own.
    // Set up after the swap, the wrapper would wrap itself.
    std::shared_ptr<FaultyObjectStore> recording = std::make_shared<FaultyObjectStore>(store);
    std::vector<nlohmann::json> events;  // guarded by mutex
};

TEST_F(CollaborationService, TheFeedReadsFromTheSinceDayNewestFirstAndVerifiedBatchesOnce) {
    serveTeam();
    const Workspace workspace = teams()->context(team).workspace;
    const Date since = Date(std::chrono::seconds(TeamLogBuilder::start)) + 72h + 12h;
    // One batch holds an event on each side of the since, so the feed has to filter single entries
    // and not whole batches. The event exactly at the since stays.
    write(workspace, {event(since - 1h, "early", keys.userId), event(since, "at", keys.userId)}, since);
    write(workspace, {event(since + 1h, "later", keys.userId)}, since + 1h);
    write(workspace, {event(since + 24h, "next day", keys.userId)}, since + 24h);
    write(workspace, {event(since - 24h, "day before", keys.userId)}, since - 24h);
    // A stranger's batch opens but is not confirmed.
    Workspace stranger = workspace;
    // The copy signs as a user the team's history does not know, which is what makes its batch
    // unconfirmed.
    stranger.signer->userId = "stranger";
    write(stranger, {event(since + 2h, "unconfirmed", "stranger")}, since + 2h);
    const std::string day = ActivityKeys::day(since);
    {
        std::lock_guard lock(mutex);
        // Listed in no order, with days and keys that must never be fetched.
        days.insert(days.begin(), {"2024-1-5", day + "&drive=x"});
        batches[day].push_back({{"key", "workspaces/other/activity/" + day + "/u.dev.1.enc"}, {"userId", "u"}});
        batches[day].push_back({{"key", "workspaces/" + team.id + "/notes.txt"}, {"userId", "u"}});
        // A drive's own batches lie under "/d/" of the same team. The team's listing must not
        // bring one in, and a read of it would raise the count of four below.
        batches[day].push_back(
            {{"key", "workspaces/" + team.id + "/d/" + driveId.lowercased() + "/activity/" + day + "/u.dev.1.enc"},
             {"userId", "u"}});
        // Both rows are at 80 hours, four before the since of 84. They are therefore missing from
        // the first feed and in range for the second, which starts at 78.
        events = {{{"id", 7}, {"kind", "join"}, {"userId", "u2"}, {"at", TeamLogBuilder::start + 80 * 3600}},
                  {{"id", 8}, {"kind", "add"}, {"userId", "u2"}, {"at", TeamLogBuilder::start + 80 * 3600}}};
    }
    TarnuCollaborationService service(teams());
    // Forgets the requests of the set-up, so the days asked below are those of the feed alone. The
    // store's calls are not cleared, hence the count taken next.
    fake.service.clearRequests();
    const std::size_t before = batchReads();

    auto feed = service.activity(team, since, std::nullopt);
    EXPECT_EQ(names(feed), (std::vector<std::string>{"next day", "unconfirmed", "later", "at"}));
    EXPECT_EQ(feed[1].trust, Trust::unconfirmed);
    EXPECT_EQ(feed[0].trust, Trust::verified);
    std::vector<std::string> asked = daysAsked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{day, ActivityKeys::day(since + 24h)}));
    EXPECT_EQ(batchReads() - before, 4u) << "the three batches of the asked days and the stranger's";
    // Four batches were read and three are kept: the stranger's is not verified and stays out of
    // the cache.
    EXPECT_EQ(service.cachedBatches(), 3u);

    // The membership events reach the feed when they are since; a kind of
    // another sort does not.
    auto earlier = service.activity(team, since - 6h, std::nullopt);
    ASSERT_FALSE(earlier.empty());
    // The feed is newest first, so its last entry is the oldest one: the join at 80 hours, ahead
    // of "early" at 83.
    EXPECT_EQ(earlier.back().id, "event-7");
    EXPECT_EQ(earlier.back().trust, Trust::service);
    EXPECT_EQ(std::count_if(earlier.begin(), earlier.end(), [](auto& e) { return e.id == "event-8"; }), 0);

    const std::size_t second = batchReads();
    // The second call names a drive and still uses the batches cached by the first, which named
    // none.
    auto again = service.activity(team, since, driveId);
    EXPECT_EQ(names(again), (std::vector<std::string>{"next day", "unconfirmed", "later", "at"}));
    EXPECT_EQ(batchReads() - second, 1u) << "only the unconfirmed batch is read again";

    auto history = service.history(fileId, driveId, team, since);
    EXPECT_EQ(history.size(), 4u);
    // The drive's id stands in for a file that no event mentions.
    EXPECT_TRUE(service.history(driveId, driveId, team, since).empty());
    // A second service over the same team service has a cache of its own.
    TarnuCollaborationService other(teams());
    // The cache belongs to the service object, not to the team service the two share.
    EXPECT_EQ(other.cachedBatches(), 0u);
}

TEST_F(CollaborationService, FailuresOfTheTeamsListingsFailTheCallAndLeaveTheCache) {
    serveTeam();
    const Workspace workspace = teams()->context(team).workspace;
    const Date since = Date(std::chrono::seconds(TeamLogBuilder::start)) + 72h;
    write(workspace, {event(since + 1h, "one", keys.userId)}, since + 1h);
    TarnuCollaborationService service(teams());
    service.activity(team, since, std::nullopt);
    ASSERT_EQ(service.cachedBatches(), 1u);
    // The weight is noted along with the count, so a failure that swapped or altered the held
    // batch would show too.
    const std::size_t held = service.cachedBytes();

    const std::string path = "/v1/workspaces/" + team.id;
    struct Case {
        const char* name;
        std::string route;
        FakeResponse answer;
    };
    // Replies of the wrong shape and a refusal reach the caller as the same type of error. In the
    // last row the id is a text where a number belongs.
    const std::vector<Case> cases{
        {"days garbled", path + "/activity", FakeResponse{200, R"({"days":[1]})"}},
        {"days missing", path + "/activity", FakeResponse{200, R"({})"}},
        {"days refused", path + "/activity", FakeResponse{503, R"({"error":"busy"})"}},
        {"events garbled", path + "/events", FakeResponse{200, R"({"events":[{"id":"x"}]})"}},
    };
    for (const auto& c : cases) {
        // Each round first puts back both working routes, so the route broken by the round before
        // cannot cause this one's error.
        serveActivity();  // the routes as they were
        fake.service.on("GET", c.route, c.answer);
        EXPECT_THROW(service.activity(team, since, std::nullopt), TarnuAPI::ServiceError) << c.name;
        EXPECT_EQ(service.cachedBatches(), 1u) << c.name;
        EXPECT_EQ(service.cachedBytes(), held) << c.name;
    }
    // One failed day of the team fails the whole call.
    serveActivity();
    // The list of days still works here and each single day is refused. Leaving out the failed day
    // would give a feed that looks complete but is not.
    fake.service.on("GET", path + "/activity", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex);
        if (request.query.find("day") != request.query.end()) return FakeResponse{503, R"({"error":"busy"})"};
        return FakeResponse{200, nlohmann::json{{"days", days}}.dump()};
    });
    EXPECT_THROW(service.activity(team, since, std::nullopt), TarnuAPI::ServiceError);
    EXPECT_EQ(service.cachedBatches(), 1u);
    // A failed link prefetch is no failure: the fresh keys are read all the same.
    serveActivity();
    // The batch "two" is new to the cache, so this call has something to fetch. With "one" alone
    // it could be answered without a read.
    write(workspace, {event(since + 2h, "two", keys.userId)}, since + 2h);
    fake.service.on("POST", "/v1/links", FakeResponse{503, R"({"error":"busy"})"});
    EXPECT_EQ(names(service.activity(team, since, std::nullopt)), (std::vector<std::string>{"two", "one"}));
    // The batch read without its prefetched link is verified and kept like any other.
    EXPECT_EQ(service.cachedBatches(), 2u);
}

// A key's user id may hold a "#", which also ends each entry's batch key.
TEST_F(CollaborationService, AUserIdWithAHashKeepsItsEventsInTheFeed) {
    serveTeam();
    const Workspace workspace = teams()->context(team).workspace;
    const Date since = Date(std::chrono::seconds(TeamLogBuilder::start)) + 72h;
    Workspace hashed = workspace;
    hashed.signer->userId = "guest#2";
    // Both events go into one batch, so their ids differ in nothing but the index after the last
    // "#".
    write(hashed, {event(since + 1h, "first", "guest#2"), event(since + 2h, "second", "guest#2")}, since + 1h);
    write(workspace, {event(since + 3h, "mine", keys.userId)}, since + 3h);
    TarnuCollaborationService service(teams());
    // The guest's batch is unconfirmed and read again while "mine" comes from the cache, so the
    // second round orders fresh and cached entries together.
    for (int call = 0; call < 2; ++call) {
        auto feed = service.activity(team, since, std::nullopt);
        EXPECT_EQ(names(feed), (std::vector<std::string>{"mine", "second", "first"})) << call;
        ASSERT_EQ(feed.size(), 3u);
        EXPECT_EQ(feed[1].trust, Trust::unconfirmed);
        // Cutting at the last "#" leaves the batch key, which must be the same for both. A cut at
        // the first would end inside "guest#2".
        EXPECT_EQ(feed[1].id.substr(0, feed[1].id.rfind('#')), feed[2].id.substr(0, feed[2].id.rfind('#')));
    }
}

TEST_F(CollaborationService, MembershipRowsBecomeEntries) {
    struct Case {
        api::EventRow row;
        std::optional<ActivityEvent::Details> details;  // none: no entry
        std::string name;
    };
    // Sets the role and the actor and leaves the other details as they are by default, so a row
    // that filled in more would not compare equal.
    auto with = [](std::optional<std::string> role, std::optional<std::string> actor) {
        ActivityEvent::Details d;
        d.role = role;
        d.actor = actor;
        return d;
    };
    // An actor is kept for a leave that someone else caused: u1 removed by u2 names u2, while u1
    // leaving alone names nobody. A role change keeps the role but not the actor. Kinds are
    // matched exactly, so "Join" gives no entry, and a missing address gives an empty name.
    const std::vector<Case> cases{
        {{1, "leave", "u1", "a@x", "u2", std::nullopt, 60}, with(std::nullopt, "u2"), "a@x"},
        {{2, "leave", "u1", std::nullopt, "u1", std::nullopt, 60}, with(std::nullopt, std::nullopt), ""},
        {{3, "role", "u1", std::nullopt, "u2", "admin", 60}, with("admin", std::nullopt), ""},
        {{4, "join", "u1", std::nullopt, "u2", std::nullopt, 60}, with(std::nullopt, std::nullopt), ""},
        {{5, "add", "u1", std::nullopt, std::nullopt, std::nullopt, 60}, std::nullopt, ""},
        {{6, "Join", "u1", std::nullopt, std::nullopt, std::nullopt, 60}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto entry = TarnuCollaborationService::membershipEntry(c.row);
        ASSERT_EQ(entry.has_value(), c.details.has_value()) << c.row.id;
        // Rows without an entry end here, before the entry is used. The assertion above has
        // already checked that none was expected.
        if (!entry) continue;
        EXPECT_EQ(entry->id, "event-" + std::to_string(c.row.id));
        EXPECT_EQ(entry->event.details, c.details) << c.row.id;
        EXPECT_EQ(entry->event.name, c.name);
        EXPECT_EQ(entry->event.at, Date(60s));
        EXPECT_EQ(entry->trust, Trust::service);
        EXPECT_FALSE(entry->event.driveId);
    }
}

TEST_F(CollaborationService, CountsAndNotificationsAsTheServiceSentThem) {
    const TeamWorkspace named{"T", "Team", TeamWorkspace::Role::member};
    TarnuCollaborationService service(teams());
    const std::string a = "0a5e1b2c-3d4e-4f50-8162-738495a6b7c8", b = "1b5e1b2c-3d4e-4f50-8162-738495a6b7c8";
    // The two middle rows hold ids that are not UUIDs. They are dropped one by one, and the rows
    // around them keep their order.
    fake.service.on(
        "GET", "/v1/workspaces/T/comments/unread",
        FakeResponse{200, nlohmann::json{{"items",
                                          {{{"drive", a}, {"item", b}, {"total", 3}, {"unread", 1}, {"mentions", 0}},
                                           {{"drive", a}, {"item", "x"}, {"total", 1}, {"unread", 1}, {"mentions", 1}},
                                           {{"drive", "y"}, {"item", b}, {"total", 1}, {"unread", 1}, {"mentions", 1}},
                                           {{"drive", b}, {"item", a}, {"total", 2}, {"unread", 0}, {"mentions", 2}}}}}
                              .dump()});
    auto counts = service.counts(named);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], (CommentCount{*UUID::parse(a), *UUID::parse(b), 3, 1, 0}));
    EXPECT_EQ(counts[1], (CommentCount{*UUID::parse(b), *UUID::parse(a), 2, 0, 2}));

    auto row = [](std::string id, std::string kind) {
        return nlohmann::json{{"id", id}, {"kind", kind}, {"workspaceId", "T"}, {"actorId", "u2"}, {"createdAt", 60}};
    };
    // A drive id that cannot be parsed does not cost the notification: it stays with no drive and
    // keeps its item. The time in readAt is what makes it count as read.
    auto notDrive = row("3", "reply");
    notDrive["drive"] = "nope";
    notDrive["item"] = b;
    notDrive["readAt"] = 61;
    // Kinds are matched as the service spells them, so "inviteAccepted" is dropped like the
    // unknown "shout". That leaves rows 1 and 3.
    fake.service.on("GET", "/v1/notifications",
                    FakeResponse{200, nlohmann::json{{"notifications",
                                                      {row("1", "invite_accepted"), row("2", "inviteAccepted"),
                                                       notDrive, row("4", "shout")}},
                                                     {"unread", 9}}
                                          .dump()});
    // 90.9 seconds is sent as 90. Rounding up to 91 could pass over a notification from the last
    // part of that second.
    auto page = service.notifications(Date(90900ms));
    EXPECT_EQ(fake.service.requests("GET", "/v1/notifications").back().query.find("since")->second, "90");
    // The unread number is the service's own and is not counted from the rows, of which there are
    // four here and two after dropping.
    EXPECT_EQ(page.unread, 9);
    ASSERT_EQ(page.notifications.size(), 2u);
    EXPECT_EQ(page.notifications[0].kind, TeamNotification::Kind::inviteAccepted);
    EXPECT_FALSE(page.notifications[0].read);
    EXPECT_EQ(page.notifications[1].id, "3");
    EXPECT_FALSE(page.notifications[1].driveId);
    EXPECT_EQ(page.notifications[1].itemId, UUID::parse(b));
    EXPECT_TRUE(page.notifications[1].read);
    service.notifications(std::nullopt);
    EXPECT_TRUE(fake.service.requests("GET", "/v1/notifications").back().query.empty());

    fake.service.on("POST", "/v1/notifications/read", FakeResponse{200, R"({"read":1})"});
    // No list and an empty list are different requests: the first marks everything as read, the
    // second names no notification at all. Mixing them up would clear a user's notifications by
    // accident.
    service.markRead(std::optional<std::vector<std::string>>());
    service.markRead(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    service.markRead(std::optional<std::vector<std::string>>(std::vector<std::string>{"1"}));
    auto sent = fake.service.requests("POST", "/v1/notifications/read");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"all", true}}));
    EXPECT_EQ(nlohmann::json::parse(sent[1].body), (nlohmann::json{{"ids", nlohmann::json::array()}}));
    EXPECT_EQ(nlohmann::json::parse(sent[2].body), (nlohmann::json{{"ids", {"1"}}}));

    fake.service.on("POST", "/v1/workspaces/T/comments/read", FakeResponse{200, R"({"read":true})"});
    // The two unset parts of the target must not appear in the body, not even as null, since the
    // whole object is compared.
    service.markRead(CommentTarget{*UUID::parse(a), *UUID::parse(b), std::nullopt, std::nullopt}, named);
    EXPECT_EQ(nlohmann::json::parse(fake.service.requests("POST", "/v1/workspaces/T/comments/read").at(0).body),
              (nlohmann::json{{"drive", a}, {"item", b}}));

    fake.service.on("GET", "/v1/me/notification-settings", FakeResponse{200, R"({"email":"mentions"})"});
    fake.service.on("PUT", "/v1/me/notification-settings", FakeResponse{200, R"({"email":"off"})"});
    EXPECT_EQ(service.emailDigest(), EmailDigest::mentions);
    service.setEmailDigest(EmailDigest::off);
    EXPECT_EQ(nlohmann::json::parse(fake.service.requests("PUT", "/v1/me/notification-settings").at(0).body),
              (nlohmann::json{{"email", "off"}}));

    // A garbled reply is the service's error.
    for (const char* garbled :
         {R"({})", R"({"items":[{"drive":1,"item":"x","total":1,"unread":1,"mentions":1}]})", R"({"items":{}})"}) {
        fake.service.on("GET", "/v1/workspaces/T/comments/unread", FakeResponse{200, garbled});
        EXPECT_THROW(service.counts(named), TarnuAPI::ServiceError) << garbled;
    }
    // The list is there and empty, but the unread number is missing, and that alone is an error.
    fake.service.on("GET", "/v1/notifications", FakeResponse{200, R"({"notifications":[]})"});
    EXPECT_THROW(service.notifications(std::nullopt), TarnuAPI::ServiceError);
}

// A cache too small for one feed still gives the whole feed: the batches it
// drops while the call reads are only read again by the next.
TEST_F(CollaborationService, ACacheSmallerThanTheFeedLosesNoEntryOfIt) {
    serveTeam();
    const Workspace workspace = teams()->context(team).workspace;
    const Date since = Date(std::chrono::seconds(TeamLogBuilder::start)) + 72h;
    // Each event gets a batch of its own, an hour apart, so the feed has to gather three batches
    // that cannot stay in the cache together.
    for (int i = 0; i < 3; ++i) {
        const Date at = since + std::chrono::hours(i);
        write(workspace, {event(at, std::to_string(i), keys.userId)}, at);
    }
    // The limit of one byte is less than a single batch weighs.
    TarnuCollaborationService service(teams(), 1);
    EXPECT_EQ(names(service.activity(team, since, std::nullopt)), (std::vector<std::string>{"2", "1", "0"}));
    // Zero or one batch may be left, so the test does not settle whether the newest is held when
    // it alone is over the limit.
    EXPECT_LE(service.cachedBatches(), 1u);
    // The second call has to read again what the first could not keep, and must give the same feed
    // in the same order.
    EXPECT_EQ(names(service.activity(team, since, std::nullopt)), (std::vector<std::string>{"2", "1", "0"}));
}

}  // namespace
}  // namespace tarnu::test
