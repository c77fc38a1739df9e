/*
 * Registers HTTP handlers on the team fake's service and answers them from in-memory maps plus
 * live listings of the bucket. A request is matched to an account by its bearer token, checked for
 * team membership where the route belongs to a team, then served from state guarded by `mutex`.
 * Comment writes feed the notification lists, and one counter orders comments against read marks.
 * Routes are added as teams and comments appear, since paths match exactly. Where both locks are
 * held, `mutex` is taken first and `teams_.mutex` second; code that needs them in the other order
 * releases the first before taking the next.
 */
#include "support/CollaborationFake.h"

#include <httplib.h>

#include <algorithm>
#include <ctime>

#include "TarnuCore/Collaboration/ActivityBatch.h"

namespace tarnu::test {

using nlohmann::json;

namespace {

FakeResponse answer(int status, const json& body) {
    FakeResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}
// The body is a single-key object, so refusal(403, "forbidden") sends {"error":"forbidden"}.
FakeResponse refusal(int status, const std::string& code) { return answer(status, json{{"error", code}}); }

// Does not throw: an empty body gives null and malformed text gives a discarded value. Neither is
// an object, so the is_object() checks in the handlers turn both into a 400.
json parsed(const std::string& body) { return body.empty() ? json() : json::parse(body, nullptr, false); }

std::optional<std::string> queryValue(const FakeRequest& request, const std::string& name) {
    auto found = request.query.find(name);
    if (found == request.query.end()) return std::nullopt;
    return found->second;
}

// A missing, non-numeric or out-of-range "since" all give nullopt, which the callers treat as no
// lower bound rather than as a bad request.
std::optional<std::int64_t> sinceOf(const FakeRequest& request) {
    auto text = queryValue(request, "since");
    if (!text) return std::nullopt;
    try {
        return std::stoll(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lenient on purpose of the callers' checks: a value that is not an array gives an empty list, and
// items that are not strings are dropped.
std::vector<std::string> texts(const json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string unescapedXML(std::string text) {
    // "&amp;" has to stay last. With "&amp;lt;" the "&lt;" pass finds nothing and the final pass
    // leaves "&lt;"; decoding the ampersand first would go on to produce "<".
    static const std::pair<std::string, std::string> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities)
        for (std::size_t at; (at = text.find(entity)) != std::string::npos;) text.replace(at, entity.size(), plain);
    return text;
}

// The texts of every <tag> element of `xml`, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    // Matches the bare tag, without attributes. The search resumes after the closing tag, and an
    // element that is never closed ends the scan with what was found so far.
    for (std::size_t at = 0; (at = xml.find(open, at)) != std::string::npos;) {
        const std::size_t start = at + open.size(), end = xml.find(close, start);
        if (end == std::string::npos) break;
        out.push_back(unescapedXML(xml.substr(start, end - start)));
        at = end + close.size();
    }
    return out;
}

// The row a client sees. Mentions, the team flag, `itemBy` and the registration number stay
// internal, and `deleted` is sent, so a deleted comment still shows up as a row.
json commentRow(const CollaborationFake::CommentEntry& c) {
    json row{{"id", c.id},          {"drive", c.drive},         {"item", c.item},
             {"author", c.author},  {"createdAt", c.createdAt}, {"updatedAt", c.updatedAt},
             {"deleted", c.deleted}};
    // Optional keys are left out instead of being sent as null or as an empty array.
    if (c.replyTo) row["replyTo"] = *c.replyTo;
    if (!c.reactions.empty()) row["reactions"] = c.reactions;
    return row;
}

json notificationRow(const CollaborationFake::Notification& n) {
    json row{{"id", n.id},
             {"kind", n.kind},
             {"workspaceId", n.workspaceId},
             {"actorId", n.actorId},
             {"createdAt", n.createdAt}};
    if (n.actorEmail) row["actorEmail"] = *n.actorEmail;
    if (n.drive) row["drive"] = *n.drive;
    if (n.item) row["item"] = *n.item;
    if (n.commentId) row["commentId"] = *n.commentId;
    // An absent "readAt" is how a client tells that a notification is unread.
    if (n.readAt) row["readAt"] = *n.readAt;
    return row;
}

// Who asks, as the team fake knows them: the account, and its role in the
// team when it is a member.
struct Asker {
    // Stays empty when no account holds the presented token; onTeam turns that into a 401.
    std::string id;
    std::optional<TeamWorkspace::Role> role;  // none: not a member
    std::set<std::string> members;            // the team's
    std::map<std::string, std::string> emails;
    bool teamExists = false;
};

// Also decides who may delete a comment written by somebody else.
bool mayMentionTeam(TeamWorkspace::Role role) {
    return role == TeamWorkspace::Role::owner || role == TeamWorkspace::Role::admin;
}

}  // namespace

// The handlers and the teamRoutes hook capture `this`, so this object has to stay alive for as
// long as the service can still call them.
CollaborationFake::CollaborationFake(TeamFake& teams, const R2Credentials& bucket)
    : clock([] { return static_cast<std::int64_t>(std::time(nullptr)); }), teams_(teams), bucket_(bucket) {
    FakeService& service = teams_.service;
    // The signed-in person of a request, whatever team.
    auto account = [this](const FakeRequest& request) -> std::optional<std::string> {
        // Compares the whole header value, prefix included. The id is returned by value, so
        // `teams_.mutex` is free again before a handler takes `mutex`.
        const std::string presented = request.header("Authorization");
        std::lock_guard lock(teams_.mutex);
        for (const auto& [id, a] : teams_.accounts)
            if (presented == "Bearer " + a.accessToken) return id;
        return std::nullopt;
    };

    service.on("GET", "/v1/notifications", [this, account](const FakeRequest& request) {
        auto user = account(request);
        if (!user) return refusal(401, "unauthorized");
        const auto since = sinceOf(request);
        std::lock_guard lock(mutex);
        json rows = json::array();
        std::int64_t unread = 0;
        const auto& mine = notifications[*user];
        // Newest first, as a person reads them.
        for (auto n = mine.rbegin(); n != mine.rend(); ++n) {
            // Counted before the "since" filter, so the number covers the person's whole list.
            // With unread rows at times 10 and 20 and since=15, one row is returned but "unread"
            // is 2.
            if (!n->readAt) ++unread;
            if (!since || n->createdAt >= *since) rows.push_back(notificationRow(*n));
        }
        return answer(200, json{{"notifications", rows}, {"unread", unread}});
    });
    service.on("POST", "/v1/notifications/read", [this, account](const FakeRequest& request) {
        auto user = account(request);
        if (!user) return refusal(401, "unauthorized");
        json body = parsed(request.body);
        // Needs either "ids" or "all": true. When both are sent, "ids" wins and "all" is ignored.
        if (!body.is_object() || (!body.contains("ids") && body.value("all", false) != true))
            return refusal(400, "bad_request");
        const bool all = !body.contains("ids");
        const auto ids = texts(body.value("ids", json::array()));
        std::lock_guard lock(mutex);
        std::int64_t read = 0;
        // Rows already read are skipped, so they keep their first readAt and are not counted;
        // repeating the same call answers "read": 0. Unknown ids are ignored.
        for (auto& n : notifications[*user])
            if (!n.readAt && (all || std::find(ids.begin(), ids.end(), n.id) != ids.end())) {
                n.readAt = clock();
                ++read;
            }
        return answer(200, json{{"read", read}});
    });
    service.on("GET", "/v1/me/notification-settings", [this, account](const FakeRequest& request) {
        auto user = account(request);
        if (!user) return refusal(401, "unauthorized");
        std::lock_guard lock(mutex);
        auto found = emailDigest.find(*user);
        // A person who has made no choice is reported as "mentions" without an entry being stored.
        return answer(200, json{{"email", found == emailDigest.end() ? "mentions" : found->second}});
    });
    service.on("PUT", "/v1/me/notification-settings", [this, account](const FakeRequest& request) {
        auto user = account(request);
        if (!user) return refusal(401, "unauthorized");
        json body = parsed(request.body);
        // A body that is not an object becomes an empty choice, which the next check refuses.
        const std::string email = body.is_object() ? body.value("email", "") : "";
        if (email != "off" && email != "mentions" && email != "all") return refusal(400, "bad_request");
        std::lock_guard lock(mutex);
        emailDigest[*user] = email;
        return answer(200, json{{"email", email}});
    });

    std::vector<std::pair<std::string, std::string>> existing;  // team and owner
    {
        std::lock_guard lock(teams_.mutex);
        for (const auto& [id, team] : teams_.teams)
            for (const auto& [user, role] : team.members)
                if (role == TeamWorkspace::Role::owner) existing.emplace_back(id, user);
        // Installed under the same lock as the snapshot above, so a change to the teams made under
        // that lock cannot fall between the two. The hook takes `teams_.mutex` itself, so its
        // caller must not be holding it.
        teams_.teamRoutes.push_back([this](const std::string& team) {
            addTeamRoutes(team);
            std::optional<std::string> owner;
            {
                // Scoped so that the lock is released before recordEvent, which takes it again to
                // look up the e-mail.
                std::lock_guard lock(teams_.mutex);
                if (auto found = teams_.teams.find(team); found != teams_.teams.end())
                    for (const auto& [user, role] : found->second.members)
                        if (role == TeamWorkspace::Role::owner) owner = user;
            }
            // The creator joins with the team.
            if (owner) recordEvent(team, "join", *owner, std::nullopt, "owner");
        });
    }
    // Teams that existed beforehand get their routes but no "join" event; a test that wants one
    // calls recordEvent.
    for (const auto& [team, owner] : existing) addTeamRoutes(team);
}

void CollaborationFake::recordEvent(const std::string& team, const std::string& kind, const std::string& userId,
                                    const std::optional<std::string>& actorId, const std::optional<std::string>& role) {
    std::optional<std::string> email;
    {
        // The two locks are taken one after the other here, not nested. An unknown user still gets
        // an event, just without "email".
        std::lock_guard lock(teams_.mutex);
        if (auto found = teams_.accounts.find(userId); found != teams_.accounts.end()) email = found->second.email;
    }
    std::lock_guard lock(mutex);
    auto& rows = events[team];
    // Ids count from 1 within a team: the third event of a team has id 3. This relies on rows
    // being appended and not removed.
    json row{{"id", static_cast<std::int64_t>(rows.size()) + 1}, {"kind", kind}, {"userId", userId}, {"at", clock()}};
    if (email) row["email"] = *email;
    if (actorId) row["actorId"] = *actorId;
    if (role) row["role"] = *role;
    rows.push_back(row);
}

std::vector<std::string> CollaborationFake::listed(const std::string& prefix) const {
    // The test server lists without auth; a plain GET of the bucket does.
    const std::string bucketURL = bucket_.objectURL("");
    const auto hostEnd = bucketURL.find('/', bucketURL.find("://") + 3);
    httplib::Client client(bucketURL.substr(0, hostEnd));
    const std::string path = bucketURL.substr(hostEnd);
    std::vector<std::string> keys;
    std::optional<std::string> token;
    // One request per page: a reply carrying NextContinuationToken leads to another request with
    // that token, and a reply without one ends the loop.
    do {
        httplib::Params params{{"list-type", "2"}, {"prefix", prefix}};
        if (token) params.emplace("continuation-token", *token);
        auto reply = client.Get(path, params, httplib::Headers{}, httplib::Progress{});
        // A failed page throws instead of returning the keys gathered so far, so a partial listing
        // cannot pass for a complete one.
        if (!reply || reply->status != 200) throw std::runtime_error("the test server does not list " + prefix);
        for (auto& key : elements(reply->body, "Key")) keys.push_back(std::move(key));
        auto next = elements(reply->body, "NextContinuationToken");
        token = next.empty() ? std::nullopt : std::optional<std::string>(next.front());
    } while (token);
    std::sort(keys.begin(), keys.end());
    return keys;
}

void CollaborationFake::notifyLocked(const std::string& user, const std::string& kind, const std::string& team,
                                     const std::string& actor, const CommentEntry& comment) {
    // Nobody hears of their own action, so callers may pass the actor without checking, for
    // instance a person replying to their own comment.
    if (user == actor) return;
    Notification n;
    // Draws on the same counter as comment numbers, so ids are unique across users and teams but
    // not consecutive for one person.
    n.id = "notification-" + std::to_string(++made_);
    n.kind = kind;
    n.workspaceId = team;
    n.actorId = actor;
    {
        // Under our mutex only the accounts are read; the team fake never
        // takes ours.
        std::lock_guard lock(teams_.mutex);
        if (auto found = teams_.accounts.find(actor); found != teams_.accounts.end())
            n.actorEmail = found->second.email;
    }
    n.drive = comment.drive;
    n.item = comment.item;
    n.commentId = comment.id;
    n.createdAt = clock();
    // Appending keeps the list oldest first, which GET /v1/notifications relies on when it walks
    // it backwards.
    notifications[user].push_back(std::move(n));
}

void CollaborationFake::addTeamRoutes(const std::string& id) {
    const std::string base = "/v1/workspaces/" + id;
    // Takes a copy of what the handlers need from the team fake. They can then run with
    // `teams_.mutex` free, as they must, because notifyLocked takes it again. It is evaluated per
    // request, so a role change or a removed team takes effect at once.
    auto asker = [this, id](const FakeRequest& request) {
        Asker a;
        const std::string presented = request.header("Authorization");
        std::lock_guard lock(teams_.mutex);
        for (const auto& [user, account] : teams_.accounts) {
            a.emails[user] = account.email;
            if (presented == "Bearer " + account.accessToken) a.id = user;
        }
        auto team = teams_.teams.find(id);
        if (team == teams_.teams.end()) return a;
        a.teamExists = true;
        for (const auto& [user, role] : team->second.members) a.members.insert(user);
        if (auto role = team->second.members.find(a.id); role != team->second.members.end()) a.role = role->second;
        return a;
    };
    // Runs `handler` for a member of a team that still exists.
    auto onTeam = [this, base, asker](const std::string& method, const std::string& suffix, auto handler) {
        teams_.service.on(method, base + suffix, [asker, handler](const FakeRequest& request) {
            // The order of the checks fixes the answer: an unknown token gets 401 even for a
            // missing team, a missing team gets 404, and a non-member gets 403. Past this point
            // `a.role` is set, so handlers may dereference it.
            const Asker a = asker(request);
            if (a.id.empty()) return refusal(401, "unauthorized");
            if (!a.teamExists) return refusal(404, "not_found");
            if (!a.role) return refusal(403, "forbidden");
            return handler(request, parsed(request.body), a);
        });
    };

    // ---- Comments ---------------------------------------------------------------
    onTeam("GET", "/comments", [this, id](const FakeRequest& request, const json&, const Asker&) {
        // An empty value passes this check and simply matches no registered comment, as
        // registration refuses an empty drive or item.
        const auto drive = queryValue(request, "drive"), item = queryValue(request, "item");
        if (!drive || !item) return refusal(400, "bad_request");
        std::lock_guard lock(mutex);
        json rows = json::array();
        for (const auto& c : comments[id])
            if (c.drive == *drive && c.item == *item) rows.push_back(commentRow(c));
        return answer(200, json{{"comments", rows}});
    });
    onTeam("POST", "/comments", [this, id](const FakeRequest&, const json& body, const Asker& a) {
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || !body.contains("drive") ||
            !body.contains("item") || !body["mentions"].is_array())
            return refusal(400, "bad_request");
        CommentEntry c;
        c.id = body["id"].get<std::string>();
        c.drive = body.value("drive", "");
        c.item = body.value("item", "");
        c.author = a.id;
        c.mentions = texts(body["mentions"]);
        c.team = body.value("team", false);
        if (body.contains("replyTo") && body["replyTo"].is_string()) c.replyTo = body["replyTo"].get<std::string>();
        if (body.contains("itemBy") && body["itemBy"].is_string()) c.itemBy = body["itemBy"].get<std::string>();
        if (c.id.empty() || c.drive.empty() || c.item.empty()) return refusal(400, "bad_request");
        // Refused before anything is stored, so neither the comment nor its notifications exist
        // after a 403.
        if (c.team && !mayMentionTeam(*a.role)) return refusal(403, "team_mention");
        FakeResponse reply;
        {
            std::lock_guard lock(mutex);
            auto& list = comments[id];
            // Deleted comments stay in the list, so their ids remain taken and registering one
            // again answers 409.
            if (std::any_of(list.begin(), list.end(), [&](const CommentEntry& e) { return e.id == c.id; }))
                return refusal(409, "exists");
            const CommentEntry* answered = nullptr;
            if (c.replyTo) {
                // The comment replied to must be on the same file; an id that exists on another
                // item answers 404 as well.
                auto found = std::find_if(list.begin(), list.end(), [&](const CommentEntry& e) {
                    return e.id == *c.replyTo && e.drive == c.drive && e.item == c.item;
                });
                if (found == list.end()) return refusal(404, "no_comment");
                answered = &*found;
            }
            c.createdAt = c.updatedAt = clock();
            // Taken after the refusals, so a rejected request uses up no number. Notifications
            // draw from the same counter: if the first comment gets 1 and raises two
            // notifications, 2 and 3, the next comment gets 4. Numbers have gaps but keep rising,
            // which is all the read marks need.
            c.number = ++made_;
            // Each person concerned hears once: a mention, else the whole
            // team, else a reply to them, else a comment on their file.
            std::set<std::string> told;
            auto tell = [&](const std::string& user, const std::string& kind) {
                // Non-members are skipped, and the insert succeeds once per person, so the order
                // of the calls below sets the priority. Someone both mentioned and replied to gets
                // one "mention" and no "reply".
                if (a.members.contains(user) && told.insert(user).second) notifyLocked(user, kind, id, a.id, c);
            };
            for (const auto& user : c.mentions) tell(user, "mention");
            if (c.team)
                for (const auto& user : a.members) tell(user, "team");
            if (answered) tell(answered->author, "reply");
            if (c.itemBy) tell(*c.itemBy, "comment");
            // Must follow the use of `answered`, which points into this vector: growing it may
            // move the entries and leave the pointer dangling.
            list.push_back(c);
            reply = answer(200, json{{"comment", commentRow(c)}});
        }
        // Done after `mutex` is released. From here on the id has its own paths for editing,
        // deleting and reacting.
        addCommentRoutes(id, c.id);
        return reply;
    });
    onTeam("POST", "/comments/read", [this, id](const FakeRequest&, const json& body, const Asker& a) {
        if (!body.is_object() || !body.contains("drive") || !body.contains("item")) return refusal(400, "bad_request");
        std::lock_guard lock(mutex);
        // Storing the counter marks as read whatever is registered so far, whichever file or team
        // used the last number. With the counter at 3, comments up to 3 count as read and the next
        // one, at 4 or above, is unread.
        readMarks[{id, a.id, body.value("drive", ""), body.value("item", "")}] = made_;
        return answer(200, json{{"read", true}});
    });
    onTeam("GET", "/comments/unread", [this, id](const FakeRequest&, const json&, const Asker& a) {
        std::lock_guard lock(mutex);
        // One row per file with comments, in the order its first comment came.
        std::vector<std::pair<std::string, std::string>> files;
        std::map<std::pair<std::string, std::string>, json> rows;
        for (const auto& c : comments[id]) {
            if (c.deleted) continue;
            const auto file = std::pair{c.drive, c.item};
            // Creates the zeroed row on a file's first comment; on later ones try_emplace leaves
            // the running counts as they are.
            auto [row, made] = rows.try_emplace(
                file, json{{"drive", c.drive}, {"item", c.item}, {"total", 0}, {"unread", 0}, {"mentions", 0}});
            if (made) files.push_back(file);
            row->second["total"] = row->second["total"].get<std::int64_t>() + 1;
            auto mark = readMarks.find({id, a.id, c.drive, c.item});
            // A person's own comments are not unread for them, and without a mark all others are.
            // With a mark of 2 and comments by others numbered 1, 2 and 5, one is unread.
            const bool unread = c.author != a.id && (mark == readMarks.end() || c.number > mark->second);
            if (!unread) continue;
            row->second["unread"] = row->second["unread"].get<std::int64_t>() + 1;
            // Reached for unread comments alone, so "mentions" is at most "unread". A comment to
            // the whole team counts as a mention for everyone but its author.
            if (c.team || std::find(c.mentions.begin(), c.mentions.end(), a.id) != c.mentions.end())
                row->second["mentions"] = row->second["mentions"].get<std::int64_t>() + 1;
        }
        json items = json::array();
        // The map is sorted by drive and item, so `files` supplies the order of first appearance
        // instead.
        for (const auto& file : files) items.push_back(rows[file]);
        return answer(200, json{{"items", items}});
    });
    onTeam("GET", "/comments/keys", [this, id](const FakeRequest& request, const json&, const Asker&) {
        auto drive = queryValue(request, "drive");
        // Without "drive" the listing covers the comment keys of the whole team; with drive d1 it
        // is narrowed to the prefix ending in "c/d1/".
        return answer(200, json{{"keys", listed("workspaces/" + id + "/c/" + (drive ? *drive + "/" : ""))}});
    });

    // ---- Activity and membership events -------------------------------------------
    onTeam("GET", "/activity", [this, id](const FakeRequest& request, const json&, const Asker& a) {
        const auto access = queryValue(request, "drive");
        const auto day = queryValue(request, "day");
        {
            std::lock_guard lock(mutex);
            // A drive with no entry in `driveMembers` is open to the whole team; an entry with an
            // empty set shuts everyone out.
            if (access)
                if (auto allowed = driveMembers.find(*access);
                    allowed != driveMembers.end() && !allowed->second.contains(a.id))
                    return refusal(403, "forbidden");
            // Applies to the listing of one day. The list of days is still answered when a day in
            // it is set to fail.
            if (day && failingDays.contains(access ? *access + "/" + *day : *day)) return refusal(503, "unavailable");
        }
        // For team t and drive a1 this gives "workspaces/t/d/a1/activity/", and without a drive
        // "workspaces/t/activity/". The bucket is listed after `mutex` is released, so a slow
        // listing does not hold up other requests.
        const std::string prefix = "workspaces/" + id + "/" + (access ? "d/" + *access + "/" : "") + "activity/";
        const auto keys = listed(day ? prefix + *day + "/" : prefix);
        if (!day) {
            std::vector<std::string> days;
            for (const auto& key : keys) {
                // Keys that do not parse as activity keys are passed over. Several batches of one
                // day give that day once, in key order.
                auto parts = ActivityKeys::parse(key);
                if (parts && std::find(days.begin(), days.end(), parts->day) == days.end()) days.push_back(parts->day);
            }
            std::lock_guard lock(mutex);
            if (daysNewestFirst) std::reverse(days.begin(), days.end());
            return answer(200, json{{"days", days}});
        }
        json rows = json::array();
        for (const auto& key : keys) {
            auto parts = ActivityKeys::parse(key);
            if (!parts || parts->day != *day) continue;
            rows.push_back(json{{"key", key}, {"userId", parts->user}});
        }
        return answer(200, json{{"batches", rows}});
    });
    onTeam("GET", "/events", [this, id](const FakeRequest& request, const json&, const Asker&) {
        const auto since = sinceOf(request);
        std::lock_guard lock(mutex);
        json rows = json::array();
        // The bound is inclusive: an event at exactly "since" is returned.
        for (const auto& row : events[id])
            if (!since || row.value("at", std::int64_t(0)) >= *since) rows.push_back(row);
        return answer(200, json{{"events", rows}});
    });
}

// Adds the routes without an entry in `comments`. The lookup happens per request, so they start to
// work if the id is registered later.
void CollaborationFake::serveCommentId(const std::string& team, const std::string& id) { addCommentRoutes(team, id); }

void CollaborationFake::addCommentRoutes(const std::string& team, const std::string& id) {
    const std::string path = "/v1/workspaces/" + team + "/comments/" + id;
    // Runs `handler` on the comment for a member, under mutex; 404
    // "no_comment" when the team has no such comment.
    auto onComment = [this, team, id](auto handler) {
        // Captures the ids by value because the returned handler outlives this call.
        return [this, team, id, handler](const FakeRequest& request) {
            std::optional<TeamWorkspace::Role> role;
            std::string user;
            {
                // User and role are copied out in this scope so that `teams_.mutex` is released
                // before `mutex` is taken. The handler below runs with `mutex` held and may call
                // notifyLocked, which takes the team lock itself.
                const std::string presented = request.header("Authorization");
                std::lock_guard lock(teams_.mutex);
                for (const auto& [account, a] : teams_.accounts)
                    if (presented == "Bearer " + a.accessToken) user = account;
                if (user.empty()) return refusal(401, "unauthorized");
                auto found = teams_.teams.find(team);
                if (found == teams_.teams.end()) return refusal(404, "not_found");
                if (auto member = found->second.members.find(user); member != found->second.members.end())
                    role = member->second;
            }
            if (!role) return refusal(403, "forbidden");
            json body = parsed(request.body);
            std::lock_guard lock(mutex);
            auto& list = comments[team];
            auto c = std::find_if(list.begin(), list.end(), [&](const CommentEntry& e) { return e.id == id; });
            // A deleted comment answers like one that was never registered, so deleting twice
            // gives 200 and then 404.
            if (c == list.end() || c->deleted) return refusal(404, "no_comment");
            return handler(body, user, *role, *c);
        };
    };
    FakeService& service = teams_.service;
    service.on(
        "PUT", path,
        onComment([this, team](const json& body, const std::string& user, TeamWorkspace::Role role, CommentEntry& c) {
            if (!body.is_object() || !body["mentions"].is_array()) return refusal(400, "bad_request");
            if (c.author != user) return refusal(403, "not_author");
            const bool wholeTeam = body.value("team", false);
            if (wholeTeam && !mayMentionTeam(role)) return refusal(403, "team_mention");
            const auto mentions = texts(body["mentions"]);
            // Only people newly mentioned hear of an edit.
            for (const auto& person : mentions)
                if (std::find(c.mentions.begin(), c.mentions.end(), person) == c.mentions.end())
                    notifyLocked(person, "mention", team, user, c);
            c.mentions = mentions;
            c.team = wholeTeam;
            // The registration number is kept, so an edit does not make a comment unread again for
            // those who have read past it.
            c.updatedAt = clock();
            return answer(200, json{{"comment", commentRow(c)}});
        }));
    service.on("DELETE", path,
               onComment([](const json&, const std::string& user, TeamWorkspace::Role role, CommentEntry& c) {
                   // The author, or whoever runs the team.
                   if (c.author != user && !mayMentionTeam(role)) return refusal(403, "not_author");
                   // The entry is flagged, not erased: GET /comments still lists it with
                   // "deleted": true, while the unread counts leave it out.
                   c.deleted = true;
                   return answer(200, json{{"deleted", true}});
               }));
    auto reactions = [&](bool present) {
        return onComment([present](const json&, const std::string& user, TeamWorkspace::Role, CommentEntry& c) {
            // Removing first keeps at most one entry per user. A repeated PUT moves the user to
            // the end, and a DELETE with no reaction present still answers 200.
            std::erase(c.reactions, user);
            if (present) c.reactions.push_back(user);
            return answer(200, json{{"reactions", present}});
        });
    };
    service.on("PUT", path + "/reactions", reactions(true));
    service.on("DELETE", path + "/reactions", reactions(false));
}

}  // namespace tarnu::test
