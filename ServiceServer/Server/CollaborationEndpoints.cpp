// Comments, reactions, read marks and unread counts, notifications, activity
// listings and membership events of a team. The service keeps only the index
// the computers send (who wrote which comment on which file, whom it names);
// the sealed comments and activity batches live in the team's prefix of the
// object store, which the service lists for members and never reads.
//
// Only members reach a team's routes; a restricted drive's comments, counts
// and activity reach only the people on it.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "ServiceServer/Server/CollaborationRecords.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "TarnuCore/Collaboration/ActivityBatch.h"

namespace tarnu {

using nlohmann::json;
using Role = TeamWorkspace::Role;

namespace CollaborationRecords {

// Adds one to the team's counter and returns the new value, so a counter at 41 becomes 42 and 42
// is returned. Comments, reactions, events and notifications all draw from this one counter, so
// the numbers of one kind rise but have gaps. Call it inside the transaction that stores the
// number, as the update and the read are two statements.
std::int64_t nextNumber(SQLTransaction& sql, const std::string& team) {
    sql.execute("UPDATE teams SET collab_seq = collab_seq + 1 WHERE id = ?", {team});
    return lastNumber(sql, team);
}

// Reads the counter without moving it; markRead uses it to mark everything numbered so far. A team
// with no row gives 0.
std::int64_t lastNumber(SQLTransaction& sql, const std::string& team) {
    auto row = sql.row("SELECT collab_seq FROM teams WHERE id = ?", {team});
    return row ? row->integer(0) : 0;
}

// Appends to the team's event list, which the events listing returns in id order. The id comes
// from the team's shared counter, so it also orders events that carry the same time. An absent
// actor or role is stored as NULL and later left out of the answer.
void recordEvent(SQLTransaction& sql, const std::string& team, const std::string& kind, const std::string& user,
                 const std::optional<std::string>& actor, const std::optional<std::string>& role, std::int64_t now) {
    const std::int64_t id = nextNumber(sql, team);
    sql.execute("INSERT INTO team_events (team_id, id, kind, user_id, actor_id, role, at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {team, id, kind, user, actor ? SQLValue(*actor) : SQLValue(nullptr),
                 role ? SQLValue(*role) : SQLValue(nullptr), now});
}

}  // namespace CollaborationRecords

namespace {

// Per account, over all its teams together. It also caps how many ids one call to mark
// notifications read may name.
constexpr std::int64_t maxNotifications = 1000;

// One notification for `user`, the oldest past the bound going.
void insertNotification(SQLTransaction& sql, const std::string& team, const std::string& user, const std::string& kind,
                        const std::string& actor, const SQLValue& drive, const SQLValue& item, const SQLValue& comment,
                        std::int64_t now) {
    // Drive, item and comment may be NULL, as they are for notifications about membership rather
    // than a comment. The number separates notifications created at the same time, both here and
    // in the listing.
    sql.execute(
        "INSERT INTO notifications (id, account_id, team_id, kind, actor_id, drive, item, comment_id, created_at, "
        "number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ServiceSecrets::identifier(), user, team, kind, actor, drive, item, comment, now,
         CollaborationRecords::nextNumber(sql, team)});
    // Newest first, offset 999 is the 1000th notification, the last one to keep. With fewer than
    // 1000 there is no such row and nothing is deleted; with 1001 the single older one goes. The
    // order must match the comparison in the DELETE below, time first and then number.
    auto oldestKept = sql.row(
        "SELECT created_at, number FROM notifications WHERE account_id = ? ORDER BY created_at DESC, number DESC "
        "LIMIT 1 OFFSET ?",
        {user, maxNotifications - 1});
    if (oldestKept)
        sql.execute(
            "DELETE FROM notifications WHERE account_id = ? AND (created_at < ? OR (created_at = ? AND number < ?))",
            {user, oldestKept->integer(0), oldestKept->integer(0), oldestKept->integer(1)});
}

}  // namespace

namespace CollaborationRecords {

// For notifications that concern the team and no comment. Nothing is raised when people act on
// themselves or when the user isn't in the team at this moment, so a caller adding a member must
// insert the membership first. No drive is involved, so drive access isn't checked.
void notifyMember(SQLTransaction& sql, const std::string& team, const std::string& user, const std::string& kind,
                  const std::string& actor, std::int64_t now) {
    if (user == actor || !TeamAccess::roleOf(sql, team, user)) return;
    insertNotification(sql, team, user, kind, actor, nullptr, nullptr, nullptr, now);
}

// Only sets a flag: on the one restricted drive when `access` names it, else on the team itself.
// Setting it twice changes nothing, and a team or drive that doesn't exist is passed over
// silently.
void keyDue(SQLTransaction& sql, const std::string& team, const std::optional<std::string>& access) {
    if (access)
        sql.execute("UPDATE drives SET rotation_needed = 1 WHERE team_id = ? AND access_id = ?", {team, *access});
    else
        sql.execute("UPDATE teams SET rotation_needed = 1 WHERE id = ?", {team});
}

}  // namespace CollaborationRecords

namespace {

// Bounds: a comment names at most this many people, a file holds at most
// this many comments, a person keeps at most this many notifications (the
// oldest go), and a listing of the store gives at most this many keys.
constexpr std::size_t maxMentions = 100;
// Signed 64-bit because it is compared with a COUNT(*) read from the database.
constexpr std::int64_t maxCommentsPerFile = 5000;
// Passing this bound is an error rather than a shortened answer: `listed` refuses a truncated
// listing.
constexpr std::size_t maxListed = 100000;
// Counted in bytes, which equals characters here because plainText accepts ASCII only.
constexpr std::size_t maxIdText = 128;

// The first `{}` of a team route's path. The notification routes have no team in their path and
// must not call this.
const std::string& teamOf(const ServiceCall& call) { return call.parameters.at(0); }

// The range leaves out space (0x20), control characters, DEL (0x7f) and everything beyond ASCII.
// Slashes are refused because drive and day are built into object store prefixes, where a slash
// would name a different level.
bool plainText(const std::string& text) {
    if (text.empty() || text.size() > maxIdText) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != '/' && c != '\\';
    });
}

// An identifier a caller names (a comment, a drive, an item, a person):
// 1 to 128 printable ASCII characters without a slash; 400 else.
std::string checkedId(const json& value, const char* what) {
    // The type is tested first, since get<std::string>() throws nlohmann's own exception on a
    // number or null. Callers pass a null json for a missing field, so that ends in this 400 too.
    if (!value.is_string() || !plainText(value.get<std::string>()))
        throw ServiceRefusal(400, "bad_request", fmt::format("{} is not an identifier.", what));
    return value.get<std::string>();
}

// For a query parameter that must be present: a missing one and a malformed one get the same 400.
// Optional parameters are read directly with target.value and checked by their handlers.
std::string queryId(const ServiceCall& call, const char* name) {
    auto value = call.target.value(name);
    if (!value || !plainText(*value)) throw ServiceRefusal(400, "bad_request", fmt::format("{} is needed.", name));
    return *value;
}

// Absent means no lower bound, which differs from 0; a present but unreadable value is refused
// rather than ignored.
std::optional<std::int64_t> sinceOf(const ServiceCall& call) {
    auto text = call.target.value("since");
    if (!text) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long value = std::stoll(*text, &used);
        // stoll stops at the first character it can't use, so "12x" gives 12 with `used` 2 against
        // a length of 3 and is refused. Text without digits or a number too large for long long
        // throws, is caught below and reaches the same refusal.
        if (used == text->size()) return value;
    } catch (const std::exception&) {
    }
    throw ServiceRefusal(400, "bad_request", "since is whole seconds since 1970.");
}

// Whether the caller may see a drive's comments: an open drive to every
// member, a restricted one (named by its drive id or access id) only to the
// people on it.
bool reachesDrive(SQLTransaction& sql, const std::string& team, const std::string& drive, const std::string& account) {
    // Only restricted drives are looked for here, under either of their two names. A name that
    // matches no row counts as an open drive, so an unknown drive passes and simply has no
    // comments yet.
    auto restricted = sql.row("SELECT access_id FROM drives WHERE team_id = ? AND (drive_id = ? OR access_id = ?)",
                              {team, drive, drive});
    if (!restricted) return true;
    // Membership is kept by access id, so the id found in the row is passed on, not the name the
    // caller used.
    return TeamAccess::onDrive(sql, team, restricted->text(0), account);
}

// The throwing form of reachesDrive, for the handlers' own caller. Where other people are
// concerned, as in `notify`, the boolean form is used so that someone without access is skipped
// and the request goes on.
void requireDrive(SQLTransaction& sql, const std::string& team, const std::string& drive, const std::string& account) {
    if (!reachesDrive(sql, team, drive, account)) throw ServiceRefusal(403, "forbidden", "You aren't on that drive.");
}

bool mayMentionTeam(Role role) { return role == Role::owner || role == Role::admin; }

// The list is required, even if empty, for posting and for editing. The bound applies before
// duplicates are dropped: 101 entries naming one person are refused, while ["a", "b", "a"] becomes
// ["a", "b"], with the first order kept.
std::vector<std::string> mentionsOf(const json& body) {
    auto found = body.find("mentions");
    if (found == body.end() || !found->is_array() || found->size() > maxMentions)
        throw ServiceRefusal(400, "bad_request", "mentions is a list of at most 100 people.");
    std::vector<std::string> out;
    for (const auto& person : *found) {
        std::string id = checkedId(person, "A mention");
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// Missing and null both mean false. An edit that leaves the flag out therefore clears it on the
// comment.
bool teamFlag(const json& body) {
    auto found = body.find("team");
    if (found == body.end() || found->is_null()) return false;
    if (!found->is_boolean()) throw ServiceRefusal(400, "bad_request", "team is true or false.");
    return found->get<bool>();
}

// The index entry of a comment, without its text. `number` is its place in the team's counter,
// given once when posted; unread counts compare it with the reader's mark, so an edit, which
// changes only `updatedAt`, doesn't make a comment unread again.
struct Comment {
    std::string id, drive, item, author;
    std::int64_t createdAt = 0, updatedAt = 0, number = 0;
    bool deleted = false, wholeTeam = false;
    std::optional<std::string> replyTo, itemBy;
    std::vector<std::string> mentions;
};

// commentFrom reads these by position, so a column added, removed or moved here needs the same
// change there.
constexpr const char* commentColumns =
    "id, drive, item, author, created_at, updated_at, deleted, reply_to, item_by, mentions, whole_team, number";

Comment commentFrom(const SQLRow& row) {
    // The initializers follow the order in which Comment declares its members. `number` is the
    // third integer of the struct but the last column, hence index 11 straight after 5.
    Comment c{row.text(0), row.text(1), row.text(2), row.text(3), row.integer(4), row.integer(5), row.integer(11)};
    c.deleted = row.integer(6) != 0;
    c.replyTo = row.optionalText(7);
    c.itemBy = row.optionalText(8);
    // With exceptions turned off, unreadable text gives a discarded value that is not an array, so
    // the comment loads with no mentions instead of failing the whole request.
    json mentions = json::parse(row.text(9), nullptr, false);
    if (mentions.is_array())
        for (const auto& person : mentions)
            if (person.is_string()) c.mentions.push_back(person.get<std::string>());
    c.wholeTeam = row.integer(10) != 0;
    return c;
}

// Finds deleted comments as well, so a deleted comment's id can't be posted again. Callers that
// want only live ones test `deleted` themselves, as onComment does.
std::optional<Comment> findComment(SQLTransaction& sql, const std::string& team, const std::string& id) {
    auto row = sql.row(fmt::format("SELECT {} FROM comments WHERE team_id = ? AND id = ?", commentColumns), {team, id});
    if (!row) return std::nullopt;
    return commentFrom(*row);
}

// The form in which a comment is sent to clients. Mentions, the whole-team flag, `itemBy` and the
// number are not part of it. Reactions are account ids in the order they were made, read with one
// query per comment; `reactions` and `replyTo` are left out when there are none.
json commentRow(SQLTransaction& sql, const std::string& team, const Comment& c) {
    json row{{"id", c.id},          {"drive", c.drive},         {"item", c.item},
             {"author", c.author},  {"createdAt", c.createdAt}, {"updatedAt", c.updatedAt},
             {"deleted", c.deleted}};
    if (c.replyTo) row["replyTo"] = *c.replyTo;
    json reactions = json::array();
    for (const auto& r : sql.query("SELECT account_id FROM comment_reactions WHERE team_id = ? AND comment_id = ? "
                                   "ORDER BY number",
                                   {team, c.id}))
        reactions.push_back(r.text(0));
    if (!reactions.empty()) row["reactions"] = reactions;
    return row;
}

// Raises one notification for `user` about the comment, unless the user
// wrote it, has left the team or cannot see the drive; the oldest past the
// bound go.
void notify(SQLTransaction& sql, const std::string& team, const std::string& user, const std::string& kind,
            const std::string& actor, const Comment& c, std::int64_t now) {
    // Someone without access is skipped silently, so the author isn't told that a person they
    // named can't see the drive.
    if (user == actor || !TeamAccess::roleOf(sql, team, user) || !reachesDrive(sql, team, c.drive, user)) return;
    insertNotification(sql, team, user, kind, actor, c.drive, c.item, c.id, now);
}

// ---- Comments ------------------------------------------------------------------

ServiceResponse listComments(ServiceServer& server, ServiceCall& call) {
    // Both parameters are read before the transaction opens, so a malformed request is refused
    // without touching the database.
    const std::string drive = queryId(call, "drive"), item = queryId(call, "item");
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        requireDrive(sql, teamOf(call), drive, call.caller->account);
        json rows = json::array();
        // Deleted comments are listed too, with `deleted` true, so a client can tell that a
        // comment it already holds is gone. The order is that of posting, whatever was edited
        // since.
        for (const auto& row : sql.query(fmt::format("SELECT {} FROM comments WHERE team_id = ? AND drive = ? AND "
                                                     "item = ? ORDER BY number",
                                                     commentColumns),
                                         {teamOf(call), drive, item}))
            rows.push_back(commentRow(sql, teamOf(call), commentFrom(row)));
        return json{{"comments", rows}};
    }));
}

// The fields are checked first, outside the transaction. Inside it the order is: access, number,
// duplicate id, replied-to comment, space in the file, insert, notifications. The client chooses
// the id; the author and the times come from the service and not from the body.
ServiceResponse postComment(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    Comment c;
    // operator[] on a const json object requires the key to exist, hence the test. A missing field
    // becomes null, which checkedId refuses with its 400.
    c.id = checkedId(body.contains("id") ? body["id"] : json(), "id");
    c.drive = checkedId(body.contains("drive") ? body["drive"] : json(), "drive");
    c.item = checkedId(body.contains("item") ? body["item"] : json(), "item");
    c.mentions = mentionsOf(body);
    c.wholeTeam = teamFlag(body);
    if (body.contains("replyTo") && !body["replyTo"].is_null()) c.replyTo = checkedId(body["replyTo"], "replyTo");
    if (body.contains("itemBy") && !body["itemBy"].is_null()) c.itemBy = checkedId(body["itemBy"], "itemBy");
    c.author = call.caller->account;
    const std::int64_t now = server.now();
    c.createdAt = c.updatedAt = now;
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        const std::string& team = teamOf(call);
        const Role role = TeamAccess::require(sql, team, call.caller->account);
        requireDrive(sql, team, c.drive, call.caller->account);
        if (c.wholeTeam && !mayMentionTeam(role))
            throw ServiceRefusal(403, "team_mention", "Only an admin can notify the whole team.");
        // The number first: it takes the team row's lock, so two posts of one
        // id queue here and the second finds the first.
        c.number = CollaborationRecords::nextNumber(sql, team);
        if (findComment(sql, team, c.id)) throw ServiceRefusal(409, "exists", "That comment exists already.");
        std::optional<Comment> answered;
        if (c.replyTo) {
            // A reply stays within its file. A comment on another file or drive gets the same 404
            // as one that doesn't exist, so the answer doesn't reveal that the id is used
            // elsewhere.
            answered = findComment(sql, team, *c.replyTo);
            if (!answered || answered->drive != c.drive || answered->item != c.item)
                throw ServiceRefusal(404, "no_comment", "That comment doesn't exist.");
        }
        // Deleted comments keep their rows and count here as well. With 4999 rows the post goes in
        // as the 5000th; the next one is refused. Like the duplicate check, this runs after the
        // number has been taken.
        auto count = sql.row("SELECT COUNT(*) FROM comments WHERE team_id = ? AND drive = ? AND item = ?",
                             {team, c.drive, c.item});
        if (count && count->integer(0) >= maxCommentsPerFile)
            throw ServiceRefusal(409, "too_many", "That file has as many comments as it can hold.");
        // Mentions are stored as JSON text, which commentFrom parses back. `deleted` isn't named,
        // so the column's default applies.
        sql.execute(
            "INSERT INTO comments (team_id, id, drive, item, author, created_at, updated_at, reply_to, item_by, "
            "mentions, whole_team, number) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {team, c.id, c.drive, c.item, c.author, now, now, c.replyTo ? SQLValue(*c.replyTo) : SQLValue(nullptr),
             c.itemBy ? SQLValue(*c.itemBy) : SQLValue(nullptr), json(c.mentions).dump(),
             std::int64_t{c.wholeTeam ? 1 : 0}, c.number});
        // Each person concerned hears once: a mention, else the whole team,
        // else a reply to them, else a comment on their file.
        std::set<std::string> told;
        // insert().second is true only the first time a user is seen, so the order of the calls
        // below sets the priority. If Ann is mentioned in a reply to her own comment, "mention" is
        // raised and the later "reply" is dropped. A user is marked as told even when `notify`
        // then skips them.
        auto tell = [&](const std::string& user, const std::string& kind) {
            if (told.insert(user).second) notify(sql, team, user, kind, c.author, c, now);
        };
        for (const auto& user : c.mentions) tell(user, "mention");
        if (c.wholeTeam)
            for (const auto& member : sql.query("SELECT account_id FROM team_members WHERE team_id = ? ORDER BY "
                                                "account_id",
                                                {team}))
                tell(member.text(0), "team");
        // The replied-to author may have left the team or lost the drive since; `notify` checks
        // that again. It also drops the notification when people reply to themselves.
        if (answered) tell(answered->author, "reply");
        if (c.itemBy) tell(*c.itemBy, "comment");
        return json{{"comment", commentRow(sql, team, c)}};
    }));
}

// Runs `work` on a live comment the caller may reach; 404 "no_comment" else.
template <class Work>
ServiceResponse onComment(ServiceServer& server, ServiceCall& call, Work work) {
    // The comment's id is the second `{}` of these routes, after the team's.
    const std::string id = call.parameters.at(1);
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        // Membership is settled before the comment is looked up, so someone outside the team can't
        // learn from the answer whether an id exists. The role is handed to `work`, which decides
        // what it permits.
        const Role role = TeamAccess::require(sql, teamOf(call), call.caller->account);
        auto c = findComment(sql, teamOf(call), id);
        // A deleted comment answers like one that never existed, so it can't be edited, reacted to
        // or deleted a second time.
        if (!c || c->deleted) throw ServiceRefusal(404, "no_comment", "That comment doesn't exist.");
        requireDrive(sql, teamOf(call), c->drive, call.caller->account);
        return work(sql, role, *c);
    }));
}

// Changes what the index knows: who is named and whether the whole team is. The body replaces both
// values completely. Turning the team flag on in an edit raises no notification for the team; only
// the newly mentioned are told.
ServiceResponse editComment(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const auto mentions = mentionsOf(body);
    const bool wholeTeam = teamFlag(body);
    const std::int64_t now = server.now();
    return onComment(server, call, [&](SQLTransaction& sql, Role role, Comment& c) {
        const std::string& team = teamOf(call);
        if (c.author != call.caller->account)
            throw ServiceRefusal(403, "not_author", "Only its author can edit a comment.");
        if (wholeTeam && !mayMentionTeam(role))
            throw ServiceRefusal(403, "team_mention", "Only an admin can notify the whole team.");
        // Only people newly named hear of an edit.
        for (const auto& person : mentions)
            if (std::find(c.mentions.begin(), c.mentions.end(), person) == c.mentions.end())
                notify(sql, team, person, "mention", c.author, c, now);
        // Must stay below the loop above, which compares with the stored list: going from [a, b]
        // to [b, c] tells only c. Assigned earlier, the two lists would be equal and nobody would
        // hear.
        c.mentions = mentions;
        c.wholeTeam = wholeTeam;
        c.updatedAt = now;
        sql.execute("UPDATE comments SET mentions = ?, whole_team = ?, updated_at = ? WHERE team_id = ? AND id = ?",
                    {json(c.mentions).dump(), std::int64_t{wholeTeam ? 1 : 0}, now, team, c.id});
        return json{{"comment", commentRow(sql, team, c)}};
    });
}

ServiceResponse deleteComment(ServiceServer& server, ServiceCall& call) {
    const std::int64_t now = server.now();
    return onComment(server, call, [&](SQLTransaction& sql, Role role, Comment& c) {
        // The author, or whoever runs the team.
        if (c.author != call.caller->account && !mayMentionTeam(role))
            throw ServiceRefusal(403, "not_author", "Only its author or an admin can delete a comment.");
        // The row is only marked, which keeps its id taken and lets listComments report the
        // deletion. The sealed comment in the object store isn't touched here.
        sql.execute("UPDATE comments SET deleted = 1, updated_at = ? WHERE team_id = ? AND id = ?",
                    {now, teamOf(call), c.id});
        return json{{"deleted", true}};
    });
}

// Serves both PUT and DELETE, with `present` telling them apart. A person has at most one reaction
// on a comment, and both calls may be repeated without an error.
ServiceResponse setReaction(ServiceServer& server, ServiceCall& call, bool present) {
    return onComment(server, call, [&](SQLTransaction& sql, Role, Comment& c) {
        const std::string& team = teamOf(call);
        // Removing first makes room for the new row, so a repeated PUT leaves one reaction rather
        // than two. It does get a new number, which moves the person to the end of the list.
        sql.execute("DELETE FROM comment_reactions WHERE team_id = ? AND comment_id = ? AND account_id = ?",
                    {team, c.id, call.caller->account});
        if (present)
            sql.execute("INSERT INTO comment_reactions (team_id, comment_id, account_id, number) VALUES (?, ?, ?, ?)",
                        {team, c.id, call.caller->account, CollaborationRecords::nextNumber(sql, team)});
        return json{{"reactions", present}};
    });
}

// Marks a file read up to the team's current number, not to a particular comment. With the counter
// at 42, the file's comments numbered up to 42 are read, and one posted later gets a higher number
// and is unread. The file itself need not have any comments.
ServiceResponse markRead(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const std::string drive = checkedId(body.contains("drive") ? body["drive"] : json(), "drive");
    const std::string item = checkedId(body.contains("item") ? body["item"] : json(), "item");
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        const std::string& team = teamOf(call);
        TeamAccess::require(sql, team, call.caller->account);
        requireDrive(sql, team, drive, call.caller->account);
        sql.execute(
            "INSERT INTO comment_reads (team_id, account_id, drive, item, upto) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
            "(team_id, account_id, drive, item) DO UPDATE SET upto = excluded.upto",
            {team, call.caller->account, drive, item, CollaborationRecords::lastNumber(sql, team)});
        return json{{"read", true}};
    }));
}

ServiceResponse unreadCounts(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        const std::string& team = teamOf(call);
        const std::string& me = call.caller->account;
        TeamAccess::require(sql, team, me);
        // Remembers the answer for each drive, so access is looked up once per drive and not once
        // per comment.
        std::map<std::string, bool> reachable;  // by drive
        // Keeps the order in which files first appear; the maps below are sorted by drive and item
        // and would lose it.
        std::vector<std::pair<std::string, std::string>> files;
        std::map<std::pair<std::string, std::string>, json> rows;
        std::map<std::pair<std::string, std::string>, std::int64_t> marks;
        for (const auto& mark : sql.query("SELECT drive, item, upto FROM comment_reads WHERE team_id = ? AND "
                                          "account_id = ?",
                                          {team, me}))
            marks[{mark.text(0), mark.text(1)}] = mark.integer(2);
        // One row per file with comments, in the order its first comment came.
        for (const auto& row : sql.query(fmt::format("SELECT {} FROM comments WHERE team_id = ? AND deleted = 0 "
                                                     "ORDER BY number",
                                                     commentColumns),
                                         {team})) {
            const Comment c = commentFrom(row);
            // try_emplace reports in `fresh` whether the drive is new; only then is the
            // placeholder `false` replaced by the real answer.
            auto [reach, fresh] = reachable.try_emplace(c.drive, false);
            if (fresh) reach->second = reachesDrive(sql, team, c.drive, me);
            if (!reach->second) continue;
            const auto file = std::pair{c.drive, c.item};
            auto [entry, made] = rows.try_emplace(
                file, json{{"drive", c.drive}, {"item", c.item}, {"total", 0}, {"unread", 0}, {"mentions", 0}});
            if (made) files.push_back(file);
            json& counts = entry->second;
            counts["total"] = counts["total"].get<std::int64_t>() + 1;
            auto mark = marks.find(file);
            // One's own comments count in the total but are never unread. With a mark of 5,
            // comments 5 and 9 by others and 8 by the caller give total 3 and unread 1. A file
            // without a mark has all the comments of others unread.
            if (c.author == me || (mark != marks.end() && c.number <= mark->second)) continue;
            counts["unread"] = counts["unread"].get<std::int64_t>() + 1;
            // Only unread comments get this far, so `mentions` is never more than `unread`. A
            // comment to the whole team counts as a mention of each reader but its author.
            if (c.wholeTeam || std::find(c.mentions.begin(), c.mentions.end(), me) != c.mentions.end())
                counts["mentions"] = counts["mentions"].get<std::int64_t>() + 1;
        }
        json items = json::array();
        for (const auto& file : files) items.push_back(rows[file]);
        return json{{"items", items}};
    }));
}

// The object store is optional in the service's setup. Without one, comments, counts and
// notifications still work, and only the routes that list keys answer 503.
ObjectBroker& brokerOf(ServiceServer& server) {
    if (!server.objects()) throw ServiceRefusal(503, "unavailable", "The service has no object store.");
    return *server.objects();
}

// Lists a prefix and turns failures into answers: 507 when there are more than maxListed keys, 503
// when the store fails. With a delimiter the names come back in `groups`, as folders; with an
// empty one `activity` and `commentKeys` read the keys themselves from `objects`.
ObjectBroker::Listing listed(ServiceServer& server, const std::string& prefix, const std::string& delimiter) {
    try {
        auto listing = brokerOf(server).list(prefix, delimiter, maxListed);
        if (listing.truncated) throw ServiceRefusal(507, "too_many", "There are more records than one answer holds.");
        return listing;
    } catch (const ServiceRefusal&) {
        // Lets the 507 above and brokerOf's 503 through as they are, so the general handler below
        // doesn't replace them with its own message.
        throw;
    } catch (const std::exception&) {
        throw ServiceRefusal(503, "unavailable", "The object store can't be reached.");
    }
}

// Access is settled in a transaction that ends before the object store is asked, so no transaction
// stays open during a slow listing. Without `drive` the whole team's keys are listed and those of
// hidden drives are filtered out afterwards.
ServiceResponse commentKeys(ServiceServer& server, ServiceCall& call) {
    const std::string& team = teamOf(call);
    const auto drive = call.target.value("drive");
    if (drive && !plainText(*drive)) throw ServiceRefusal(400, "bad_request", "drive is not an identifier.");
    std::set<std::string> hidden;  // restricted drives the caller is not on
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, team, call.caller->account);
        if (drive) requireDrive(sql, team, *drive, call.caller->account);
        for (const auto& row : sql.query("SELECT access_id, drive_id FROM drives WHERE team_id = ?", {team}))
            if (!TeamAccess::onDrive(sql, team, row.text(0), call.caller->account)) {
                // Both names go in because the drive part of a key is compared as plain text, and
                // a restricted drive can be named by either.
                hidden.insert(row.text(0));
                hidden.insert(row.text(1));
            }
    });
    const std::string base = "workspaces/" + team + "/c/";
    // The closing slash matters: without it the prefix for drive "d7" would also match the keys of
    // "d70".
    const auto listing = listed(server, base + (drive ? *drive + "/" : ""), "");
    json keys = json::array();
    for (const auto& [key, size] : listing.objects) {
        // After the base "workspaces/t1/c/", the key "workspaces/t1/c/d7/k9" leaves "d7/k9", and
        // the part before the slash, "d7", is looked up in `hidden`. Without a slash, find gives
        // npos and the whole rest is compared.
        const std::string rest = key.substr(base.size());
        if (hidden.contains(rest.substr(0, rest.find('/')))) continue;
        keys.push_back(key);
    }
    return jsonAnswer(200, json{{"keys", keys}});
}

// ---- Activity and membership events -------------------------------------------------

ServiceResponse activity(ServiceServer& server, ServiceCall& call) {
    const std::string& team = teamOf(call);
    const auto access = call.target.value("drive");
    const auto day = call.target.value("day");
    if (access && !plainText(*access)) throw ServiceRefusal(400, "bad_request", "drive is not an identifier.");
    // Checks only that the text can stand in a key, not that it is a date. A day that doesn't
    // exist gives an empty list.
    if (day && !plainText(*day)) throw ServiceRefusal(400, "bad_request", "day is not a day.");
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, team, call.caller->account);
        if (access && !TeamAccess::onDrive(sql, team, *access, call.caller->account))
            throw ServiceRefusal(403, "forbidden", "You aren't on that drive.");
    });
    const std::string prefix = "workspaces/" + team + "/" + (access ? "d/" + *access + "/" : "") + "activity/";
    if (!day) {
        json days = json::array();
        // The "/" delimiter folds the keys of one day into one group, such as
        // "workspaces/t1/activity/D/". Cutting the prefix leaves "D/", and dropping the last slash
        // leaves the day as the client sends it back.
        for (const auto& group : listed(server, prefix, "/").groups) {
            std::string name = group.substr(prefix.size());
            if (!name.empty() && name.back() == '/') name.pop_back();
            if (!name.empty()) days.push_back(name);
        }
        return jsonAnswer(200, json{{"days", days}});
    }
    json rows = json::array();
    for (const auto& [key, size] : listed(server, prefix + *day + "/", "").objects) {
        // A key that doesn't parse as an activity batch, or whose own day differs from the one
        // asked for, is left out rather than failing the listing.
        auto parts = ActivityKeys::parse(key);
        if (!parts || parts->day != *day) continue;
        rows.push_back(json{{"key", key}, {"userId", parts->user}, {"size", static_cast<std::int64_t>(size)}});
    }
    return jsonAnswer(200, json{{"batches", rows}});
}

// Membership events in the order they were recorded. `since` is inclusive, so a client that asks
// again from the last time it saw gets that moment's events once more and should recognise them by
// id.
ServiceResponse events(ServiceServer& server, ServiceCall& call) {
    const auto since = sinceOf(call);
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        const std::string& team = teamOf(call);
        TeamAccess::require(sql, team, call.caller->account);
        json rows = json::array();
        // The LEFT JOIN keeps events about accounts that have since been deleted; they come
        // without `email`. With no `since`, the lowest 64-bit value stands in, so one query serves
        // both cases.
        for (const auto& row : sql.query("SELECT e.id, e.kind, e.user_id, a.email, e.actor_id, e.role, e.at FROM "
                                         "team_events e LEFT JOIN accounts a ON a.id = e.user_id WHERE e.team_id = ? "
                                         "AND e.at >= ? ORDER BY e.id",
                                         {team, since.value_or(std::numeric_limits<std::int64_t>::min())})) {
            json event{{"id", row.integer(0)}, {"kind", row.text(1)}, {"userId", row.text(2)}, {"at", row.integer(6)}};
            if (auto email = row.optionalText(3)) event["email"] = *email;
            if (auto actor = row.optionalText(4)) event["actorId"] = *actor;
            if (auto role = row.optionalText(5)) event["role"] = *role;
            rows.push_back(event);
        }
        return json{{"events", rows}};
    }));
}

// ---- Notifications ---------------------------------------------------------------------

ServiceResponse notifications(ServiceServer& server, ServiceCall& call) {
    const auto since = sinceOf(call);
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        json rows = json::array();
        std::int64_t unread = 0;
        // Newest first, as a person reads them; none of a team they have left.
        for (const auto& row : sql.query(
                 "SELECT n.id, n.kind, n.team_id, n.actor_id, a.email, n.drive, n.item, n.comment_id, n.created_at, "
                 "n.read_at FROM notifications n JOIN team_members m ON m.team_id = n.team_id AND m.account_id = "
                 "n.account_id LEFT JOIN accounts a ON a.id = n.actor_id WHERE n.account_id = ? ORDER BY "
                 "n.created_at DESC, n.number DESC",
                 {call.caller->account})) {
            // Counted before the `since` filter, so `unread` is the caller's full number even when
            // the answer holds only recent notifications.
            if (row.isNull(9)) ++unread;
            if (since && row.integer(8) < *since) continue;
            json n{{"id", row.text(0)},
                   {"kind", row.text(1)},
                   {"workspaceId", row.text(2)},
                   {"actorId", row.text(3)},
                   {"createdAt", row.integer(8)}};
            if (auto email = row.optionalText(4)) n["actorEmail"] = *email;
            if (auto drive = row.optionalText(5)) n["drive"] = *drive;
            if (auto item = row.optionalText(6)) n["item"] = *item;
            if (auto comment = row.optionalText(7)) n["commentId"] = *comment;
            if (!row.isNull(9)) n["readAt"] = row.integer(9);
            rows.push_back(n);
        }
        return json{{"notifications", rows}, {"unread", unread}};
    }));
}

// Marks either all or the named ones and answers how many changed. One already read keeps its
// first `read_at` and isn't counted, so repeating a call gives 0.
ServiceResponse markNotificationsRead(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    // Only the boolean true selects all; with any other value, `ids` is required.
    const bool all = body.contains("all") && body["all"] == true;
    std::vector<std::string> ids;
    if (!all) {
        auto found = body.find("ids");
        if (found == body.end() || !found->is_array() || found->size() > static_cast<std::size_t>(maxNotifications))
            throw ServiceRefusal(400, "bad_request", "Name the notifications in ids, or all.");
        for (const auto& id : *found) ids.push_back(checkedId(id, "A notification"));
    }
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        std::int64_t read = 0;
        if (all) {
            read = sql.execute("UPDATE notifications SET read_at = ? WHERE account_id = ? AND read_at IS NULL",
                               {now, call.caller->account});
        } else {
            // The account is part of the condition, so another person's id changes nothing and
            // adds 0, just like an unknown one.
            for (const auto& id : ids)
                read += sql.execute(
                    "UPDATE notifications SET read_at = ? WHERE id = ? AND account_id = ? AND read_at IS NULL",
                    {now, id, call.caller->account});
        }
        return json{{"read", read}};
    }));
}

}  // namespace

// The `{}` parts become call.parameters in order: the team first, then the comment. The fixed
// names "read", "unread" and "keys" are used with POST and GET, while `comments/{}` takes only PUT
// and DELETE, so the two never compete for a request. Handlers that read no body have 0 as their
// size.
std::vector<ServiceRoute> collaborationRoutes() {
    const std::string ws = "workspaces";
    constexpr std::size_t small = 64 * 1024;
    return {
        {"GET", {"v1", ws, "{}", "comments"}, true, 0, listComments},
        {"POST", {"v1", ws, "{}", "comments"}, true, small, postComment},
        {"POST", {"v1", ws, "{}", "comments", "read"}, true, small, markRead},
        {"GET", {"v1", ws, "{}", "comments", "unread"}, true, 0, unreadCounts},
        {"GET", {"v1", ws, "{}", "comments", "keys"}, true, 0, commentKeys},
        {"PUT", {"v1", ws, "{}", "comments", "{}"}, true, small, editComment},
        {"DELETE", {"v1", ws, "{}", "comments", "{}"}, true, 0, deleteComment},
        {"PUT",
         {"v1", ws, "{}", "comments", "{}", "reactions"},
         true,
         0,
         [](ServiceServer& s, ServiceCall& c) { return setReaction(s, c, true); }},
        {"DELETE",
         {"v1", ws, "{}", "comments", "{}", "reactions"},
         true,
         0,
         [](ServiceServer& s, ServiceCall& c) { return setReaction(s, c, false); }},
        {"GET", {"v1", ws, "{}", "activity"}, true, 0, activity},
        {"GET", {"v1", ws, "{}", "events"}, true, 0, events},
        {"GET", {"v1", "notifications"}, true, 0, notifications},
        {"POST", {"v1", "notifications", "read"}, true, small, markNotificationsRead},
    };
}

}  // namespace tarnu
