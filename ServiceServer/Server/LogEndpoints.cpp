// The signed logs of a team and of its restricted drives, the head
// attestations members post, the abandon record and the copies of a key
// change in progress. Each entry appended is held to the history the service
// holds with the rules every computer replays (VerifiedLogs): one no client
// would accept is refused with 403, and the service's own rows (who is a
// member, who is on a drive, which invites stay open, which keys a finished
// key change hands out) follow only entries that passed, so that a person
// removed by the log reaches nothing of the team from then on.
//
// An append is a conditional write: the row at the next seq lands only when
// no other did first, so of two appenders at once exactly one wins and the
// other is told 409 "log_moved".
#include <fmt/format.h>

#include "ServiceServer/Server/CollaborationRecords.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "ServiceServer/Server/VerifiedLogs.h"
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCore/Teams/DriveLogEntry.h"
#include "TarnuCore/Teams/RemovalInvites.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu {

using nlohmann::json;
using Role = TeamWorkspace::Role;

namespace {

constexpr std::int64_t pageSize = 100;
// Stands in the log_id column where a drive's rows carry their access id. accessOf yields exactly
// 36 characters, so a drive can't collide with this empty id, and pendingAnswer tells the two
// kinds apart with log.empty().
const std::string teamLogId;  // the team's own log; drives' logs are under their access id

// The reference points into the call's own parameters, so it is good for as long as the call is.
// at() throws if the route captured no parameter.
const std::string& teamOf(const ServiceCall& call) { return call.parameters.at(0); }

// An access id as paths carry it: a UUID, kept in lower case.
std::string accessOf(const ServiceCall& call) {
    // Works on a copy because the letters are lowered in place. The cast to unsigned char matters:
    // std::tolower is undefined for a negative char, which a byte above 127 would be where char is
    // signed.
    std::string access = call.parameters.at(1);
    for (char& c : access) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The length is settled first and the loop stops at the first bad character. Positions 8, 13,
    // 18 and 23 must hold a dash and the other 32 a hex digit, so the check has to follow the
    // lowering: an "A" left as it was would fail here.
    bool uuid = access.size() == 36;
    for (std::size_t i = 0; uuid && i < access.size(); ++i) {
        const char c = access[i];
        uuid =
            (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!uuid) throw ServiceRefusal(400, "bad_request", "A drive is named by its UUID.");
    return access;
}

// An absent parameter means 0, the start of the log, but one that is present and empty is refused.
// Signs and spaces fail the digit test as well, so the result is never negative.
std::int64_t afterOf(const ServiceCall& call) {
    auto text = call.target.value("after");
    if (!text) return 0;
    // Eighteen digits at most keeps std::stoll from overflowing: the largest text let through is
    // 999999999999999999, while a 64-bit integer reaches about 9.22 * 10^18. Nineteen digits could
    // go past that and make stoll throw out_of_range.
    bool digits = !text->empty() && text->size() <= 18;
    for (char c : *text) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw ServiceRefusal(400, "bad_request", "after is a sequence number.");
    return std::stoll(*text);
}

// Shared by the three places where an appender can find itself behind: the head check, the replay
// that already holds the seq, and the insert that lands on nothing. All give the same answer, so a
// client needs one way to retry.
[[noreturn]] void logMoved() { throw ServiceRefusal(409, "log_moved", "The log moved on. Read it again."); }

// Turns whatever the parser or fromJSON throws into a 400, which keeps a malformed entry apart
// from a well-formed one the replay rejects, answered with 403 by refusedEntry.
template <class Entry>
Entry parsedEntry(const TeamRecords::Received& received) {
    try {
        return Entry::fromJSON(JCS::parse(received.bytes));
    } catch (const std::exception&) {
        throw ServiceRefusal(400, "bad_entry", "That isn't a log entry.");
    }
}

std::string base64Of(const Bytes& bytes) { return base64Encode(bytes); }

// The next entry has to name the head it follows.
void requireOnHead(const TeamRecords::Head& head, std::int64_t seq, const std::optional<Bytes>& prev) {
    // With the head at seq 4, just seq 5 passes. Both 4, already taken, and 6, with a gap before
    // it, count as a moved log.
    if (seq != head.seq + 1) logMoved();
    // The first entry of a log must name no predecessor, and a later one must name the head's
    // hash. Stored hashes are base64 text, so the entry's bytes are encoded before they are
    // compared.
    if (head.seq == 0 ? prev.has_value() : (!prev || base64Of(*prev) != head.hash)) logMoved();
}

// Opens a key change in the log's pending row, keyed by team and log. The time stored is the one
// passed in, which both callers take from the entry rather than from the server's clock.
void startPending(SQLTransaction& sql, const std::string& team, const std::string& log, const KeyPendingOp& op,
                  const std::string& by, std::int64_t at) {
    // A newer change displaces the open one together with the copies left for it. Clearing the row
    // first means completePending and putPendingFor then find the latest change, so a late request
    // that carries the older pending id no longer matches.
    sql.execute("DELETE FROM pending_keys WHERE team_id = ? AND log_id = ?", {team, log});
    sql.execute(
        "INSERT INTO pending_keys (team_id, log_id, version, hash, recipients, pending_id, by_account, at) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?)",
        {team, log, op.version, base64Of(op.hash), json(op.recipients).dump(), base64Of(op.pendingId), by, at});
}

// A key entry that completes the open change: its copies become the
// recipients' keys of that version. Nothing for a change nobody left copies of.
std::optional<json> completePending(SQLTransaction& sql, const std::string& team, const std::string& log,
                                    std::int64_t version, const Bytes& pendingId) {
    // Three results have to be kept apart. No row, another version or another pending id gives
    // nullopt, and the pending row stays. A match without stored copies gives an empty array, and
    // the row is consumed. A match with copies gives them. The callers raise the key version in
    // the last two cases.
    auto row =
        sql.row("SELECT version, pending_id, copies FROM pending_keys WHERE team_id = ? AND log_id = ?", {team, log});
    if (!row || row->integer(0) != version || row->text(1) != base64Of(pendingId)) return std::nullopt;
    sql.execute("DELETE FROM pending_keys WHERE team_id = ? AND log_id = ?", {team, log});
    auto copies = row->optionalText(2);
    // Parsing without exceptions yields a discarded value for text that isn't JSON. That value
    // isn't an array, so the next line turns it into an empty list and the entry still goes
    // through.
    json keys = copies ? json::parse(*copies, nullptr, false) : json::array();
    return keys.is_array() ? keys : json::array();
}

// Refused as every computer of the team would refuse it, naming the rule.
[[noreturn]] void refusedEntry(const LogError& error) {
    throw ServiceRefusal(403, "forbidden",
                         fmt::format("No computer of the team would accept that entry ({}).", rawValue(error.code())));
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The service's rows after a team entry the replay accepted: `before` is the
// log it was appended to, `after` the state it made. Roles come from the
// verified state, never from the entry's own words.
void applyTeamEntry(SQLTransaction& sql, const std::string& team, const TeamLog& before, const TeamState& after,
                    const TeamLogEntry& entry, std::int64_t now) {
    const std::string& by = entry.by;
    // Needs at least one state, since back() on an empty list is undefined. appendTeamLog refuses
    // a log without states before it gets here.
    const TeamState& prior = before.states().back();
    // Dereferences the role without a check, so it may be asked just about a person the given
    // state holds. Below it is used on the state after an entry that admitted the person or set
    // their role.
    auto roleIn = [](const TeamState& state, const std::string& user) {
        return std::string(rawValue(workspaceRole(*state.role(user))));
    };
    // Whether the person joined by it (rather than being a member already).
    auto admitted = [&](const std::string& user, const std::optional<std::string>& admitter) {
        // Someone without an account on this service gets no row and counts as not joined, so
        // neither event nor notice follows.
        if (!sql.row("SELECT 1 FROM accounts WHERE id = ?", {user})) return false;
        const std::string role = roleIn(after, user);
        // Has to be read before the upsert. Afterwards the person has a row in either case, and a
        // change to an existing member would look the same as a new arrival.
        const bool joins = !TeamAccess::roleOf(sql, team, user);
        // For someone who is a member already, the conflict branch sets the role alone, so their
        // first joined_at survives.
        sql.execute(
            "INSERT INTO team_members (team_id, account_id, role, joined_at) VALUES (?, ?, ?, ?) ON "
            "CONFLICT (team_id, account_id) DO UPDATE SET role = excluded.role",
            {team, user, role, now});
        if (joins) CollaborationRecords::recordEvent(sql, team, "join", user, admitter, role, now);
        return joins;
    };
    // One branch runs per kind of operation, chosen at compile time for the visited type. A kind
    // with no branch changes none of these rows, though its entry is in the log by then.
    std::visit(
        [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, TeamOp::Join>) {
                admitted(op.person.userId, std::nullopt);
            } else if constexpr (std::is_same_v<Op, TeamOp::Add>) {
                if (admitted(op.person.userId, by))
                    CollaborationRecords::notifyMember(sql, team, op.person.userId, "added", by, now);
                // Their e-mailed invitation has done its work.
                sql.execute(
                    "UPDATE team_invites SET used_by = ? WHERE id IN (SELECT invite_id FROM team_waiting WHERE team_id "
                    "= ? AND account_id = ?)",
                    {op.person.userId, team, op.person.userId});
                // Must follow the update above, whose subquery finds the invitation through these
                // waiting rows. Deleted first, they would leave the invitation open.
                sql.execute("DELETE FROM team_waiting WHERE team_id = ? AND account_id = ?", {team, op.person.userId});
            } else if constexpr (std::is_same_v<Op, TeamOp::Role>) {
                const std::string role = roleIn(after, op.userId);
                // The row count decides whether the feed hears of it: where no membership row
                // matched, no role event is recorded.
                if (sql.execute("UPDATE team_members SET role = ? WHERE team_id = ? AND account_id = ?",
                                {role, team, op.userId}) == 1)
                    CollaborationRecords::recordEvent(sql, team, "role", op.userId, by, role, now);
            } else if constexpr (std::is_same_v<Op, TeamOp::Remove>) {
                // Membership, places on the team's drives and posted heads go together in the
                // transaction that stored the entry. The team's key is then marked as due through
                // keyDue.
                sql.execute("DELETE FROM team_members WHERE team_id = ? AND account_id = ?", {team, op.userId});
                sql.execute("DELETE FROM drive_people WHERE team_id = ? AND account_id = ?", {team, op.userId});
                sql.execute("DELETE FROM team_heads WHERE team_id = ? AND account_id = ?", {team, op.userId});
                CollaborationRecords::keyDue(sql, team);
                // The invites the history ends here admit nobody at the
                // service's door either: every open link, and the e-mail
                // invites the removed person sent.
                for (const auto& invite : invitesEndedByRemoval(before.entries(), prior, op.userId)) {
                    sql.execute("DELETE FROM team_waiting WHERE team_id = ? AND invite_id = ?", {team, invite});
                    // The used_by condition keeps invitations that have already admitted someone;
                    // just the open ones are deleted. The waiting rows above go in both cases.
                    sql.execute("DELETE FROM team_invites WHERE team_id = ? AND id = ? AND used_by IS NULL",
                                {team, invite});
                }
                // Someone who removes themselves is recorded with no actor, while a removal by
                // another member names that member. Both use the same "leave" event.
                CollaborationRecords::recordEvent(sql, team, "leave", op.userId,
                                                  op.userId == by ? std::nullopt : std::optional<std::string>(by),
                                                  std::nullopt, now);
            } else if constexpr (std::is_same_v<Op, TeamOp::Owner>) {
                // Both roles changed, so the feed tells both: the new owner
                // first, then the one who handed over and is an admin now.
                if (sql.execute("UPDATE team_members SET role = 'owner' WHERE team_id = ? AND account_id = ?",
                                {team, op.userId}) == 1)
                    CollaborationRecords::recordEvent(sql, team, "role", op.userId, by, "owner", now);
                if (sql.execute("UPDATE team_members SET role = 'admin' WHERE team_id = ? AND account_id = ?",
                                {team, by}) == 1)
                    CollaborationRecords::recordEvent(sql, team, "role", by, by, "admin", now);
                // The handover has taken place in the log, so the transfer noted on the team is
                // cleared, whether or not the two updates above matched a row.
                sql.execute("UPDATE teams SET transfer = NULL WHERE id = ?", {team});
            } else if constexpr (std::is_same_v<Op, KeyPendingOp>) {
                startPending(sql, team, teamLogId, op, by, entry.at);
            } else if constexpr (std::is_same_v<Op, TeamOp::Key>) {
                auto copies = completePending(sql, team, teamLogId, op.version, op.pendingId);
                // No matching open change: the return ends the visit, so neither team_keys nor the
                // version moves. The entry itself is already in the log and stays there.
                if (!copies) return;
                // Upserts, so a copy for a person and version that already have one replaces the
                // wrapped text instead of failing on the key.
                for (const auto& copy : *copies)
                    sql.execute(
                        "INSERT INTO team_keys (team_id, account_id, key_version, wrapped) VALUES (?, ?, ?, ?) ON "
                        "CONFLICT (team_id, account_id, key_version) DO UPDATE SET wrapped = excluded.wrapped",
                        {team, copy.value("userId", ""), op.version, copy.value("wrapped", "")});
                // The version can rise but not fall: at 5, a completed change to 6 gives 6, and
                // one to 4 leaves 5. The CASE does this inside the statement, with no separate
                // read.
                sql.execute(
                    "UPDATE teams SET key_version = CASE WHEN key_version < ? THEN ? ELSE key_version END, "
                    "rotation_needed = 0 WHERE id = ?",
                    {op.version, op.version, team});
            }
        },
        entry.op.payload);
}

ServiceResponse teamLog(ServiceServer& server, ServiceCall& call) {
    const std::int64_t after = afterOf(call);
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        return TeamRecords::logPage(sql, teamOf(call), teamLogId, after, pageSize);
    }));
}

json headAnswer(std::int64_t seq, const std::string& hash) { return json{{"head", {{"seq", seq}, {"hash", hash}}}}; }

// Checks run from the request inwards: shape and team first, then inside one transaction
// membership, signer, head and replay. The refusals for these come before the insert, and
// applyTeamEntry runs last, so it sees nothing but an entry that has its place in the log.
ServiceResponse appendTeamLog(ServiceServer& server, ServiceCall& call) {
    const auto received = TeamRecords::received(call.object());
    const auto entry = parsedEntry<TeamLogEntry>(received);
    const std::string& team = teamOf(call);
    // The team field is optional in the parsed entry, so one that names no team is refused as well
    // as one that names another.
    if (!entry.team || *entry.team != team) throw ServiceRefusal(400, "bad_entry", "That entry is of another team.");
    const std::int64_t now = server.now();
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, team, call.caller->account);
        if (entry.by != call.caller->account)
            throw ServiceRefusal(403, "forbidden", "An entry is appended by the person who signed it.");
        // A link is a bearer secret, but the person its join entry admits is
        // the account that writes it, under the address it signed in with.
        if (const auto* join = std::get_if<TeamOp::Join>(&entry.op.payload)) {
            auto account = sql.row("SELECT email FROM accounts WHERE id = ?", {call.caller->account});
            if (!account || lowered(join->person.email) != lowered(account->text(0)))
                throw ServiceRefusal(403, "forbidden", "A join entry names the address of the account that writes it.");
        }
        requireOnHead(TeamRecords::headOf(sql, team, teamLogId), entry.seq, entry.prev);
        const auto log = VerifiedLogs::team(sql, team);
        // A stored history that fails to replay, or has no state yet, gives no ground for judging
        // a new entry. It also secures the states().back() in applyTeamEntry.
        if (log->failure() || log->states().empty())
            throw ServiceRefusal(403, "forbidden", "The team's history doesn't verify here; nothing is added to it.");
        // Another append may have landed since the head was read (with
        // PostgreSQL's transactions side by side, the replay can already see
        // it): the entry is then off the head, not one a computer refuses.
        if (auto replayed = log->head(); replayed && replayed->seq >= entry.seq) logMoved();
        // Declared outside the try because its state is needed after it. Just LogError becomes a
        // refusal; other exceptions pass through unchanged.
        TeamLog::Step step;
        try {
            step = log->step(received.object);
        } catch (const LogError& error) {
            refusedEntry(error);
        }
        if (!TeamRecords::insertEntry(sql, team, teamLogId, entry.seq, received)) logMoved();
        // Takes the log as replayed before this entry and the state the step made from it. A
        // removal needs both: the old one to find which invites end, and the new one is what roles
        // are read from.
        applyTeamEntry(sql, team, *log, step.state, entry, now);
    });
    return jsonAnswer(200, headAnswer(entry.seq, received.hash));
}

// ---- Restricted drives' logs --------------------------------------------------

void applyDriveEntry(SQLTransaction& sql, const std::string& team, const std::string& access,
                     const DriveLogEntry& entry) {
    auto setPerson = [&](const std::string& user, DriveRole role) {
        // A person who isn't a member of the team on this service gets no place on the drive, even
        // if the entry names them; the rest of the entry still applies.
        if (!TeamAccess::roleOf(sql, team, user)) return;
        sql.execute(
            "INSERT INTO drive_people (team_id, access_id, account_id, role) VALUES (?, ?, ?, ?) ON CONFLICT "
            "(team_id, access_id, account_id) DO UPDATE SET role = excluded.role",
            {team, access, user, json(role).get<std::string>()});
    };
    std::visit(
        [&](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, DriveOp::Genesis>) {
                // A new drive starts at key version 1, with its access id doubling as its drive
                // id. Where the drive already has a row, DO NOTHING keeps that row's drive id and
                // key version.
                sql.execute(
                    "INSERT INTO drives (team_id, access_id, drive_id, key_version) VALUES (?, ?, ?, 1) ON CONFLICT "
                    "(team_id, access_id) DO NOTHING",
                    {team, access, access});
                for (const auto& person : op.people) setPerson(person.userId, person.role);
            } else if constexpr (std::is_same_v<Op, DriveOp::Add> || std::is_same_v<Op, DriveOp::Role>) {
                setPerson(op.userId, op.role);
            } else if constexpr (std::is_same_v<Op, DriveOp::Remove>) {
                // Takes the person off this drive alone; their team membership stays. The key is
                // marked as due for this access id rather than for the team.
                sql.execute("DELETE FROM drive_people WHERE team_id = ? AND access_id = ? AND account_id = ?",
                            {team, access, op.userId});
                CollaborationRecords::keyDue(sql, team, access);
            } else if constexpr (std::is_same_v<Op, KeyPendingOp>) {
                startPending(sql, team, access, op, entry.by, entry.at);
            } else if constexpr (std::is_same_v<Op, DriveOp::Key>) {
                // Follows the same rule as the team's key: without a matching open change nothing
                // is handed out, and the version in drives moves up but never back.
                auto copies = completePending(sql, team, access, op.version, op.pendingId);
                if (!copies) return;
                for (const auto& copy : *copies)
                    sql.execute(
                        "INSERT INTO drive_keys (team_id, access_id, account_id, key_version, wrapped) VALUES (?, ?, "
                        "?, ?, ?) ON CONFLICT (team_id, access_id, account_id, key_version) DO UPDATE SET wrapped = "
                        "excluded.wrapped",
                        {team, access, copy.value("userId", ""), op.version, copy.value("wrapped", "")});
                sql.execute(
                    "UPDATE drives SET key_version = CASE WHEN key_version < ? THEN ? ELSE key_version END, "
                    "rotation_needed = 0 WHERE team_id = ? AND access_id = ?",
                    {op.version, op.version, team, access});
            }
        },
        entry.op.payload);
}

ServiceResponse driveLog(ServiceServer& server, ServiceCall& call) {
    const std::string access = accessOf(call);
    const std::int64_t after = afterOf(call);
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        return TeamRecords::logPage(sql, teamOf(call), access, after, pageSize);
    }));
}

ServiceResponse appendDriveLog(ServiceServer& server, ServiceCall& call) {
    const std::string access = accessOf(call);
    const std::string& team = teamOf(call);
    const auto received = TeamRecords::received(call.object());
    const auto entry = parsedEntry<DriveLogEntry>(received);
    // The id from the path has been lowered but the entry's hasn't, so an entry that spells its
    // access id in capitals is refused even when it means the same drive.
    if (entry.team != team || entry.access != access)
        throw ServiceRefusal(400, "bad_entry", "That entry is of another drive.");
    server.database().transaction([&](SQLTransaction& sql) {
        const Role role = TeamAccess::require(sql, team, call.caller->account, Role::member);
        if (entry.by != call.caller->account)
            throw ServiceRefusal(403, "forbidden", "An entry is appended by the person who signed it.");
        const auto head = TeamRecords::headOf(sql, team, access);
        // Must stay ahead of requireOnHead, which would report a second first entry as a moved
        // log. A client that tries to make the drive private again learns that it already is,
        // instead of being told to reread and retry.
        if (entry.seq == 1 && head.seq > 0)
            throw ServiceRefusal(409, "already_restricted", "The drive is already private.");
        // Once a drive is private, only the people on it write its log; an
        // admin also pins it after taking someone's standing away.
        const bool pin = std::holds_alternative<DriveOp::Pin>(entry.op.payload);
        // While the log is empty nobody can be on the drive yet, so the first entry skips this
        // test. After that, a manager who isn't on the drive may append a Pin and nothing else: an
        // Add from the same person gets 403.
        if (head.seq > 0 && !TeamAccess::onDrive(sql, team, access, call.caller->account) && !(pin && canManage(role)))
            throw ServiceRefusal(403, "forbidden", "You aren't on that drive.");
        requireOnHead(head, entry.seq, entry.prev);
        // The drive's log is replayed against the team's, so the team's history has to verify
        // first.
        const auto teamLog = VerifiedLogs::team(sql, team);
        if (teamLog->failure() || teamLog->states().empty())
            throw ServiceRefusal(403, "forbidden", "The team's history doesn't verify here; nothing is added to it.");
        const DriveLog drive = VerifiedLogs::drive(sql, team, access, *teamLog);
        if (drive.failure())
            throw ServiceRefusal(403, "forbidden", "The drive's history doesn't verify here; nothing is added to it.");
        // As for the team's log: an append that landed meanwhile moved the head.
        if (auto replayed = drive.head(); replayed && replayed->seq >= entry.seq) logMoved();
        try {
            // The standing check sits inside the try on purpose: the LogError it throws is caught
            // below and answered with the same 403 as a failed step.
            const auto step = drive.step(received.object);
            // Arriving now, after whatever the team's history holds: a
            // change on a standing its signer has lost by now is refused
            // whatever date it carries, as no computer could tell it from one
            // written after the loss.
            if (DriveLog::lostStandingOf(step.entry.content, *teamLog)) throw LogError(LogError::Case::authorityLost);
        } catch (const LogError& error) {
            refusedEntry(error);
        }
        if (!TeamRecords::insertEntry(sql, team, access, entry.seq, received)) logMoved();
        applyDriveEntry(sql, team, access, entry);
    });
    return jsonAnswer(200, headAnswer(entry.seq, received.hash));
}

// ---- Key changes in progress ------------------------------------------------------

ServiceResponse pendingAnswer(ServiceServer& server, const ServiceCall& call, const std::string& log) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        // A team's pending change is open to each member, while a drive's asks for a place on that
        // drive as well.
        if (!log.empty() && !TeamAccess::onDrive(sql, teamOf(call), log, call.caller->account))
            throw ServiceRefusal(403, "forbidden", "You aren't on that drive.");
        auto row = sql.row(
            "SELECT version, hash, recipients, pending_id, by_account, at, copies FROM pending_keys WHERE team_id = "
            "? AND log_id = ?",
            {teamOf(call), log});
        // A change whose copies haven't been stored is answered with an empty object, the same as
        // no change at all. It becomes visible once putPendingFor has filled the copies column.
        if (!row || row->isNull(6)) return json::object();
        json out{{"pending",
                  {{"version", row->integer(0)},
                   {"hash", row->text(1)},
                   {"recipients", json::parse(row->text(2), nullptr, false)},
                   {"pendingId", row->text(3)},
                   {"by", row->text(4)},
                   {"at", row->integer(5)}}}};
        // The caller gets just the copy made out to their own account, beside "pending" rather
        // than inside it. Without one, "wrapped" is left out, which tells the client that the
        // change has no copy for it.
        for (const auto& copy : json::parse(row->text(6), nullptr, false))
            if (copy.is_object() && copy.value("userId", "") == call.caller->account) out["wrapped"] = copy["wrapped"];
        return out;
    }));
}

ServiceResponse putPendingFor(ServiceServer& server, const ServiceCall& call, const std::string& log) {
    const json& body = call.object();
    auto pendingId = body.find("pendingId");
    auto keys = body.find("keys");
    if (pendingId == body.end() || !pendingId->is_string() || keys == body.end() || !keys->is_array() ||
        keys->size() > 1000)
        throw ServiceRefusal(400, "bad_request", "A key change needs pendingId and at most 1000 keys.");
    // Rebuilt from the two checked fields, so whatever else a key object carried is dropped before
    // storage. One bad key refuses the whole request, and nothing has been written by then.
    json copies = json::array();
    for (const auto& key : *keys) {
        if (!key.is_object() || !key.contains("userId") || !key["userId"].is_string() || !key.contains("wrapped") ||
            !key["wrapped"].is_string() || key["wrapped"].get<std::string>().size() > 4096)
            throw ServiceRefusal(400, "bad_request", "Each key names userId and wrapped.");
        copies.push_back({{"userId", key["userId"]}, {"wrapped", key["wrapped"]}});
    }
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::member);
        auto row = sql.row("SELECT pending_id, by_account FROM pending_keys WHERE team_id = ? AND log_id = ?",
                           {teamOf(call), log});
        // The id is compared inside the transaction because a new pending entry may have replaced
        // the change since the client read it. The starter's account is looked at after that, so a
        // stale id gives 409 whoever sends it.
        if (!row || row->text(0) != pendingId->get<std::string>())
            throw ServiceRefusal(409, "no_pending", "No key change of that id is in progress.");
        if (row->text(1) != call.caller->account)
            throw ServiceRefusal(403, "forbidden", "Only the member who started the key change hands it out.");
        // Replaces the whole list instead of adding to it. A repeated request is harmless, but a
        // second one with fewer keys leaves just those.
        sql.execute("UPDATE pending_keys SET copies = ? WHERE team_id = ? AND log_id = ?",
                    {copies.dump(), teamOf(call), log});
    });
    return jsonAnswer(200, json{{"stored", copies.size()}});
}

ServiceResponse teamPending(ServiceServer& server, ServiceCall& call) { return pendingAnswer(server, call, teamLogId); }
ServiceResponse putTeamPending(ServiceServer& server, ServiceCall& call) {
    return putPendingFor(server, call, teamLogId);
}
ServiceResponse drivePending(ServiceServer& server, ServiceCall& call) {
    return pendingAnswer(server, call, accessOf(call));
}
ServiceResponse putDrivePending(ServiceServer& server, ServiceCall& call) {
    return putPendingFor(server, call, accessOf(call));
}

// ---- Heads and abandon records ------------------------------------------------------

ServiceResponse heads(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        json rows = json::array();
        for (const auto& row : sql.query("SELECT account_id, device, entry, sig FROM team_heads WHERE team_id = ? "
                                         "ORDER BY account_id, device",
                                         {teamOf(call)}))
            rows.push_back(
                {{"userId", row.text(0)}, {"device", row.text(1)}, {"entry", row.text(2)}, {"sig", row.text(3)}});
        return json{{"heads", rows}};
    }));
}

ServiceResponse putHead(ServiceServer& server, ServiceCall& call) {
    const auto received = TeamRecords::received(call.object());
    std::string device;
    // A body that doesn't parse leaves the device empty, and so does a device that is missing or
    // isn't a string. All of them then fall to the one refusal below.
    try {
        const JSONValue attestation = JCS::parse(received.bytes);
        if (auto value = attestation["device"]; value && value->asString()) device = *value->asString();
    } catch (const std::exception&) {
    }
    if (device.empty() || device.size() > 256)
        throw ServiceRefusal(400, "bad_entry", "A head attestation names its device.");
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        // Kept per account and device, so a newer attestation from the same device takes the place
        // of the last one and a person with two devices has two rows. The account comes from the
        // caller, not from the attestation.
        sql.execute(
            "INSERT INTO team_heads (team_id, account_id, device, entry, sig) VALUES (?, ?, ?, ?, ?) ON CONFLICT "
            "(team_id, account_id, device) DO UPDATE SET entry = excluded.entry, sig = excluded.sig",
            {teamOf(call), call.caller->account, device, received.object.entry, received.object.sig});
    });
    return jsonAnswer(200, json{{"stored", true}});
}

ServiceResponse abandonRecord(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        auto row = sql.row("SELECT abandon_entry, abandon_sig FROM teams WHERE id = ?", {teamOf(call)});
        // A team without an abandon record answers with an empty object rather than an error, so a
        // client tests for the "abandon" key.
        if (!row || row->isNull(0)) return json::object();
        return json{{"abandon", {{"entry", row->text(0)}, {"sig", row->text(1)}}}};
    }));
}

ServiceResponse postAbandon(ServiceServer& server, ServiceCall& call) {
    const auto received = TeamRecords::received(call.object());
    // The refusal thrown for a value that isn't an object isn't a JCSError, so it passes this
    // catch untouched. Text that doesn't parse ends in the same answer by way of the catch.
    try {
        if (!JCS::parse(received.bytes).asObject())
            throw ServiceRefusal(400, "bad_record", "That isn't an abandon record.");
    } catch (const JCSError&) {
        throw ServiceRefusal(400, "bad_record", "That isn't an abandon record.");
    }
    server.database().transaction([&](SQLTransaction& sql) {
        // Only the owner and the admins sign an upgrade's abandonment; the
        // record stands for all of them, so none other replaces it.
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
        // There is one record per team, held on its own row, so a later post from an owner or
        // admin overwrites the earlier entry and signature.
        sql.execute("UPDATE teams SET abandon_entry = ?, abandon_sig = ? WHERE id = ?",
                    {received.object.entry, received.object.sig, teamOf(call)});
    });
    return jsonAnswer(200, json{{"abandoned", true}});
}

constexpr std::size_t entryBody = 128 * 1024;
constexpr std::size_t pendingBody = 2 * 1024 * 1024;

}  // namespace

std::vector<ServiceRoute> logRoutes() {
    const std::string ws = "workspaces";
    return {
        {"GET", {"v1", ws, "{}", "log"}, true, 0, teamLog},
        {"POST", {"v1", ws, "{}", "log"}, true, entryBody, appendTeamLog},
        {"GET", {"v1", ws, "{}", "drives", "{}", "log"}, true, 0, driveLog},
        {"POST", {"v1", ws, "{}", "drives", "{}", "log"}, true, entryBody, appendDriveLog},
        {"GET", {"v1", ws, "{}", "pending"}, true, 0, teamPending},
        {"PUT", {"v1", ws, "{}", "pending"}, true, pendingBody, putTeamPending},
        {"GET", {"v1", ws, "{}", "drives", "{}", "pending"}, true, 0, drivePending},
        {"PUT", {"v1", ws, "{}", "drives", "{}", "pending"}, true, pendingBody, putDrivePending},
        {"GET", {"v1", ws, "{}", "heads"}, true, 0, heads},
        {"POST", {"v1", ws, "{}", "heads"}, true, entryBody, putHead},
        {"GET", {"v1", ws, "{}", "abandon"}, true, 0, abandonRecord},
        {"POST", {"v1", ws, "{}", "abandon"}, true, entryBody, postAbandon},
    };
}

}  // namespace tarnu
