// Teams: made from a signed genesis (whose hash names the team), listed for
// their members, renamed by an admin and deleted by the owner; their member
// rows, each member's wrapped team keys by version, the identity keys every
// account publishes, the trust-service switch and the owner's hand-over
// offer. Who may call what is TeamAccess's: a non-member gets nothing of a
// team, a member no admin operation, an admin no owner operation.
#include <algorithm>

#include "ServiceServer/Server/CollaborationRecords.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/StoredObjects.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "TarnuCore/Teams/TeamLog.h"
#include "TarnuCore/Teams/TeamLogEntry.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/JCS.h"

namespace tarnu {

using nlohmann::json;
using Role = TeamWorkspace::Role;

namespace {

// The two size limits count bytes, since they are compared with std::string::size(); a name in a
// non-Latin script reaches 1024 with fewer characters.
constexpr std::size_t maxTeamName = 1024;
constexpr std::size_t maxWrappedKey = 4096;
// Seven days, 604800 seconds, added to server.now() when an offer is made.
constexpr std::int64_t handoverLifetime = 7 * 86400;

// The team id is the first placeholder in the route's path. `at` throws if a route without one is
// ever bound to a handler that calls this.
const std::string& teamOf(const ServiceCall& call) { return call.parameters.at(0); }

// Reads a required text member of at most `most` bytes; a text of exactly that length passes.
// Missing, not a string and too long all get the same refusal. An empty text passes, so a caller
// that can't use one has to test for it, as renameTeam does.
std::string textMember(const json& body, const char* name, std::size_t most) {
    auto found = body.find(name);
    if (found == body.end() || !found->is_string() || found->get<std::string>().size() > most)
        throw ServiceRefusal(400, "bad_request", std::string("The request needs ") + name + ".");
    return found->get<std::string>();
}

// ---- Identity ---------------------------------------------------------------------

bool isKey(const std::string& text) { return StrictBase64::decode(text, 32).has_value(); }

ServiceResponse publishIdentity(ServiceServer& server, ServiceCall& call) {
    // Publishing replaces the whole identity row. A request without signingKey, or with it null,
    // stores NULL and so clears a signing key published earlier; a client that wants to keep it
    // must send both keys each time.
    const json& body = call.object();
    const std::string publicKey = textMember(body, "publicKey", 64);
    std::optional<std::string> signingKey;
    if (auto found = body.find("signingKey"); found != body.end() && !found->is_null())
        signingKey = textMember(body, "signingKey", 64);
    // The 64-byte cap above only bounds the text. This is the exact test: 32 bytes are 44
    // characters of base64, and both keys must pass before anything is written.
    if (!isKey(publicKey) || (signingKey && !isKey(*signingKey)))
        throw ServiceRefusal(400, "bad_key", "Identity keys are base64 of 32 bytes.");
    // Read once, so the updatedAt in the answer is the very value stored in the row.
    const std::int64_t now = server.now();
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute(
            "INSERT INTO identities (account_id, public_key, signing_key, updated_at) VALUES (?, ?, ?, ?) ON "
            "CONFLICT (account_id) DO UPDATE SET public_key = excluded.public_key, signing_key = "
            "excluded.signing_key, updated_at = excluded.updated_at",
            {call.caller->account, publicKey, signingKey ? SQLValue(*signingKey) : SQLValue(nullptr), now});
    });
    json row{{"publicKey", publicKey}, {"updatedAt", now}};
    if (signingKey) row["signingKey"] = *signingKey;
    return jsonAnswer(200, json{{"identity", row}});
}

// ---- Teams ------------------------------------------------------------------------

ServiceResponse teams(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        json rows = json::array();
        // team_id breaks ties between teams joined in the same second, which keeps the list's
        // order stable from call to call. Each id is then expanded by teamRow, which queries again
        // per team.
        for (const auto& row : sql.query("SELECT team_id FROM team_members WHERE account_id = ? ORDER BY joined_at, "
                                         "team_id",
                                         {call.caller->account}))
            rows.push_back(TeamRecords::teamRow(sql, row.text(0), call.caller->account));
        return json{{"workspaces", rows}};
    }));
}

// The checks run from cheap to costly and all before the transaction: the shape of the request,
// the signed entry's encoding, its content, and last that the caller is both its author and its
// owner. The transaction then writes the team, its first member, a join event and the log's first
// entry together, so no team exists without an owner or a history.
ServiceResponse createTeam(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto genesis = body.find("genesis");
    // Teams without signed history are not made any more.
    if (genesis == body.end() || !genesis->is_object())
        throw ServiceRefusal(400, "genesis_required", "A team is made from its signed first entry.");
    const auto received = TeamRecords::received(*genesis);
    TeamLogEntry entry;
    try {
        // Both the JSON parsing and the conversion to an entry can throw on malformed input; the
        // catch turns either into a 400 rather than a server error.
        entry = TeamLogEntry::fromJSON(JCS::parse(received.bytes));
    } catch (const std::exception&) {
        throw ServiceRefusal(400, "bad_genesis", "That isn't a team's first entry.");
    }
    const auto* op = std::get_if<TeamOp::Genesis>(&entry.op.payload);
    // A first entry has no predecessor, hence no `prev`. It can't name its team either: the id is
    // derived from these same bytes, so it isn't known until the entry is complete.
    if (!op || entry.seq != 1 || entry.prev || entry.team)
        throw ServiceRefusal(400, "bad_genesis", "That isn't a team's first entry.");
    // The owner the genesis names is the person who makes the team.
    if (entry.by != call.caller->account || op->owner.userId != call.caller->account)
        throw ServiceRefusal(403, "forbidden", "A team's first entry names its maker as the owner.");
    // The id follows from the entry's bytes alone, so sending the same genesis again leads to the
    // same id and a 409, not to a second team.
    const std::string id = TeamLog::workspaceId(received.bytes);
    const std::int64_t now = server.now();
    // The last key listed in the genesis is taken as the current one, so a list ending in version
    // 2 starts the team at 2; without any key the team starts at 1.
    const std::int64_t keyVersion = op->k.empty() ? 1 : op->k.back().version;
    try {
        return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
            // This catches the ordinary repeat. Two requests at the same moment can both find no
            // team, and then the unique violation handled below decides.
            if (TeamAccess::teamExists(sql, id)) throw ServiceRefusal(409, "exists", "That team exists already.");
            sql.execute("INSERT INTO teams (id, name, key_version, created_at) VALUES (?, ?, ?, ?)",
                        {id, op->name, keyVersion, now});
            // The member row has to be there before teamRow runs below: that query joins on it and
            // would refuse the maker with 403.
            sql.execute("INSERT INTO team_members (team_id, account_id, role, joined_at) VALUES (?, ?, 'owner', ?)",
                        {id, call.caller->account, now});
            CollaborationRecords::recordEvent(sql, id, "join", call.caller->account, std::nullopt, "owner", now);
            TeamRecords::insertEntry(sql, id, "", 1, received);
            return json{{"workspace", TeamRecords::teamRow(sql, id, call.caller->account)}};
        }));
    } catch (const ServiceDatabaseError& error) {
        // The same genesis sent twice at once: the second finds the first's row.
        if (error.kind() == ServiceDatabaseError::Kind::uniqueViolation)
            throw ServiceRefusal(409, "exists", "That team exists already.");
        throw;
    }
}

ServiceResponse renameTeam(ServiceServer& server, ServiceCall& call) {
    const std::string name = textMember(call.object(), "name", maxTeamName);
    if (name.empty()) throw ServiceRefusal(400, "bad_name", "A team needs a name.");
    // The role check and the update share a transaction, and the row is read after the update, so
    // the answer carries the new name. Only the teams row changes; no log entry is written here.
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
        sql.execute("UPDATE teams SET name = ? WHERE id = ?", {name, teamOf(call)});
        return json{{"workspace", TeamRecords::teamRow(sql, teamOf(call), call.caller->account)}};
    }));
}

// Deletion has two stages. The transaction removes the rows and leaves a sweep mark; only after it
// are objects deleted from the store, so a failed transaction costs the team none of its files.
ServiceResponse deleteTeam(ServiceServer& server, ServiceCall& call) {
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::owner);
        // Every row of the team goes with it, and then its objects, which
        // nobody reaches any more.
        sql.execute("DELETE FROM teams WHERE id = ?", {teamOf(call)});
        // The closing slash matters twice: sweepLater throws without it, and it keeps the prefix
        // of team "ab" from also matching the objects of team "abc".
        StoredObjects::sweepLater(sql, "workspaces/" + teamOf(call) + "/", server.now());
    });
    // The sweep's result is ignored on purpose of the mark: with 5000 objects, 2000 go here and
    // the mark keeps the other 3000 for a later sweep. Without a store, or when it fails, the mark
    // alone remains and the answer is still "deleted".
    if (auto* store = server.objects())
        StoredObjects::sweep(server.database(), *store, StoredObjects::sweptInline,
                             std::vector<std::string>{"workspaces/" + teamOf(call) + "/"});
    return jsonAnswer(200, json{{"deleted", true}});
}

// Written out directly, each row's members in the JSON library's sorted
// order: a team of 1,000 members made a thousand JSON objects per call only
// to print them.
ServiceResponse members(ServiceServer& server, ServiceCall& call) {
    ServiceResponse response;
    response.status = 200;
    std::string& text = response.body;
    server.database().transaction([&](SQLTransaction& sql) {
        // No least role is given, so a viewer may list the members too. The check comes before the
        // query, so a refused caller's request never reads the list.
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        // No "olderTarnu": every build that signs in here shows a short code.
        const auto rows = sql.query(
            "SELECT m.account_id, a.email, m.role, m.joined_at, m.trusts_service, a.name, a.photo FROM team_members "
            "m JOIN accounts a ON a.id = m.account_id WHERE m.team_id = ? ORDER BY m.joined_at, m.account_id",
            {teamOf(call)});
        // The body lives outside the callback, so it is emptied first; text left by an earlier run
        // of the callback would otherwise end up in front of this one.
        text.clear();
        // An estimate to avoid regrowing the string, not a limit: 1000 members reserve 160016
        // bytes, and longer rows still fit by growing.
        text.reserve(16 + rows.size() * 160);
        text += "{\"members\":[";
        for (const auto& row : rows) {
            // The text ends in '[' only before the first row; each row closes with '}', so every
            // later one gets its comma. An empty list comes out as [].
            if (text.back() != '[') text.push_back(',');
            text += "{\"email\":";
            appendJSONString(text, row.text(1));
            text += ",\"joinedAt\":" + std::to_string(row.integer(3));
            // A name or photo that is NULL is left out altogether rather than written as null. A
            // member added to this output has to go in at its alphabetical place to keep the
            // order.
            if (auto name = row.optionalText(5)) {
                text += ",\"name\":";
                appendJSONString(text, *name);
            }
            if (auto photo = row.optionalText(6)) {
                text += ",\"photo\":";
                appendJSONString(text, *photo);
            }
            text += ",\"role\":";
            appendJSONString(text, row.text(2));
            text += row.integer(4) != 0 ? ",\"trustsService\":true" : ",\"trustsService\":false";
            text += ",\"userId\":";
            appendJSONString(text, row.text(0));
            text.push_back('}');
        }
        text += "]}";
    });
    // This answer does not pass through jsonAnswer, so its status and content type are set by
    // hand.
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

ServiceResponse setTrustsService(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto on = body.find("on");
    if (on == body.end() || !on->is_boolean()) throw ServiceRefusal(400, "bad_request", "on is true or false.");
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        // The account in the WHERE clause is the caller's own, so members switch this for
        // themselves only, whatever their role.
        sql.execute("UPDATE team_members SET trusts_service = ? WHERE team_id = ? AND account_id = ?",
                    {std::int64_t{on->get<bool>() ? 1 : 0}, teamOf(call), call.caller->account});
    });
    return jsonAnswer(200, json{{"trustsService", on->get<bool>()}});
}

// ---- Team keys ------------------------------------------------------------------

ServiceResponse teamKeys(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        auto team = sql.row("SELECT key_version FROM teams WHERE id = ?", {teamOf(call)});
        json keys = json::array();
        // Only copies wrapped for the caller are returned, oldest version first. The team's own
        // keyVersion goes along, so a caller holding versions 1 and 2 of a team at 3 can see that
        // the current key is still to come.
        for (const auto& row : sql.query("SELECT key_version, wrapped FROM team_keys WHERE team_id = ? AND "
                                         "account_id = ? ORDER BY key_version",
                                         {teamOf(call), call.caller->account}))
            keys.push_back({{"keyVersion", row.integer(0)}, {"wrapped", row.text(1)}});
        return json{{"keyVersion", team ? team->integer(0) : 1}, {"keys", keys}};
    }));
}

// Works in two passes: the whole list is checked for shape and copied into rows before the
// transaction opens, then each row is checked against the team and stored. Malformed input is thus
// refused without touching the database.
ServiceResponse putTeamKeys(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto keys = body.find("keys");
    // With 4096 bytes at most for each wrapped key, 1000 of them are about 4 MB, which fits the 8
    // MiB body the route accepts.
    if (keys == body.end() || !keys->is_array() || keys->size() > 1000)
        throw ServiceRefusal(400, "bad_request", "keys is a list of at most 1000 keys.");
    struct Key {
        std::string user;
        std::int64_t version;
        std::string wrapped;
    };
    std::vector<Key> rows;
    for (const auto& key : *keys) {
        if (!key.is_object()) throw ServiceRefusal(400, "bad_request", "Each key is an object.");
        auto version = key.find("keyVersion");
        if (version == key.end() || !version->is_number_integer() || version->get<std::int64_t>() < 1)
            throw ServiceRefusal(400, "bad_request", "Each key has a keyVersion of at least 1.");
        // The key is the caller's own unless a userId says otherwise; an absent or null userId
        // keeps that default.
        Key row{call.caller->account, version->get<std::int64_t>(), textMember(key, "wrapped", maxWrappedKey)};
        if (auto user = key.find("userId"); user != key.end() && !user->is_null())
            row.user = textMember(key, "userId", 128);
        rows.push_back(std::move(row));
    }
    server.database().transaction([&](SQLTransaction& sql) {
        const Role role = TeamAccess::require(sql, teamOf(call), call.caller->account);
        for (const auto& key : rows) {
            // A member keeps their own copies; handing keys to others is an admin's.
            if (key.user != call.caller->account) {
                // The role was read once before the loop, but it matters only here: a list holding
                // nothing but the caller's own copies passes for any member.
                if (!canManage(role)) throw ServiceRefusal(403, "forbidden", "Only an admin hands out team keys.");
                // Someone in team_waiting counts as well as a member, so an admin can leave a key
                // for a person who has no member row yet.
                const bool reachable = TeamAccess::roleOf(sql, teamOf(call), key.user) ||
                                       sql.row("SELECT 1 FROM team_waiting WHERE team_id = ? AND account_id = ?",
                                               {teamOf(call), key.user});
                if (!reachable) throw ServiceRefusal(404, "not_member", "That person isn't in the team.");
            }
            // A copy sent again for the same person and version replaces the wrapped text, so a
            // repeated request adds no rows.
            sql.execute(
                "INSERT INTO team_keys (team_id, account_id, key_version, wrapped) VALUES (?, ?, ?, ?) ON CONFLICT "
                "(team_id, account_id, key_version) DO UPDATE SET wrapped = excluded.wrapped",
                {teamOf(call), key.user, key.version, key.wrapped});
            // The team's version only moves up: at version 5, storing a copy of 3 leaves 5, and a
            // copy of 6 makes it 6.
            sql.execute(
                "UPDATE teams SET key_version = CASE WHEN key_version < ? THEN ? ELSE key_version END WHERE id = ?",
                {key.version, key.version, teamOf(call)});
        }
    });
    // Counts the keys in the request, so one sent twice counts as two though it occupies one row.
    return jsonAnswer(200, json{{"stored", rows.size()}});
}

// ---- Hand-over --------------------------------------------------------------------

json transferReply(SQLTransaction& sql, const std::string& team) {
    // A missing team, a NULL column and text that isn't a JSON object all give an empty object.
    // Callers therefore test for "transfer" and need not tell these cases apart.
    auto row = sql.row("SELECT transfer FROM teams WHERE id = ?", {team});
    if (!row || row->isNull(0)) return json::object();
    json offer = json::parse(row->text(0), nullptr, false);
    return offer.is_object() ? json{{"transfer", offer}} : json::object();
}

ServiceResponse transferOffer(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        // Any member may see the offer, not just the two people in it. It is returned as stored,
        // even past its expiresAt, so the reader has to compare the time.
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        return transferReply(sql, teamOf(call));
    }));
}

// Stores an offer and nothing more; no role changes here. The column holds one offer, so a new one
// overwrites the last, along with any acceptance it carried.
ServiceResponse offerTransfer(ServiceServer& server, ServiceCall& call) {
    const std::string to = textMember(call.object(), "userId", 128);
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::owner);
        auto role = TeamAccess::roleOf(sql, teamOf(call), to);
        // The owner is a member too, so offering to oneself has to be excluded separately; both
        // cases get the same 404.
        if (!role || to == call.caller->account)
            throw ServiceRefusal(404, "not_member", "That person isn't another member of the team.");
        // With now at 1000000 the offer ends at 1604800. acceptTransfer reads back `to` and
        // `expiresAt` under these names.
        json offer{
            {"from", call.caller->account}, {"to", to}, {"expiresAt", now + handoverLifetime}, {"accepted", false}};
        sql.execute("UPDATE teams SET transfer = ? WHERE id = ?", {offer.dump(), teamOf(call)});
        return json{{"transfer", offer}};
    }));
}

// Writes the acceptance into the stored offer, for the person it was made to. The member rows are
// left alone, so the owner is still the owner after this call.
ServiceResponse acceptTransfer(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto expires = body.find("expires");
    if (expires == body.end() || !expires->is_number_integer())
        throw ServiceRefusal(400, "bad_request", "An acceptance names when it expires.");
    const std::string sig = textMember(body, "sig", 128);
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        json reply = transferReply(sql, teamOf(call));
        // No offer, an offer to someone else and an expired one all get the same 404, so a member
        // learns nothing more from it. An offer ends at expiresAt itself, and one without that
        // member counts as 0 and so as expired.
        if (!reply.contains("transfer") || reply["transfer"].value("to", "") != call.caller->account ||
            reply["transfer"].value("expiresAt", std::int64_t{0}) <= now)
            throw ServiceRefusal(404, "not_found", "No hand-over is offered to you.");
        json offer = reply["transfer"];
        // The rest of the offer stays as it was, including its expiresAt. Accepting again replaces
        // the earlier acceptance.
        offer["accepted"] = true;
        offer["accept"] = json{{"expires", *expires}, {"sig", sig}};
        sql.execute("UPDATE teams SET transfer = ? WHERE id = ?", {offer.dump(), teamOf(call)});
        return json{{"transfer", offer}};
    }));
}

ServiceResponse cancelTransfer(ServiceServer& server, ServiceCall& call) {
    server.database().transaction([&](SQLTransaction& sql) {
        // Any role passes this first check because the person offered may hold any; the narrower
        // rule follows below.
        const Role role = TeamAccess::require(sql, teamOf(call), call.caller->account);
        json reply = transferReply(sql, teamOf(call));
        // The owner withdraws the offer, or the person offered declines it.
        const bool offered = reply.contains("transfer") && reply["transfer"].value("to", "") == call.caller->account;
        // An owner passes even when there is no offer, and clearing an empty column does no harm,
        // so a repeated withdrawal succeeds. The expiry isn't looked at: an offer that has run out
        // can still be cleared by either side.
        if (role != Role::owner && !offered)
            throw ServiceRefusal(403, "forbidden", "Only the owner can withdraw the hand-over.");
        sql.execute("UPDATE teams SET transfer = NULL WHERE id = ?", {teamOf(call)});
    });
    return jsonAnswer(200, json::object());
}

}  // namespace

// Gives the same shape as the identity in publishIdentity's answer, so the two have to change
// together. An account that has published nothing gives nothing, and a NULL signing key is left
// out rather than sent as null.
std::optional<json> identityRow(SQLTransaction& sql, const std::string& account) {
    auto row = sql.row("SELECT public_key, signing_key, updated_at FROM identities WHERE account_id = ?", {account});
    if (!row) return std::nullopt;
    json out{{"publicKey", row->text(0)}, {"updatedAt", row->integer(2)}};
    if (auto signing = row->optionalText(1)) out["signingKey"] = *signing;
    return out;
}

// Binds each method and path to its handler. The "{}" after "workspaces" is what teamOf reads, so
// it must stay the first placeholder in a path. The body limits follow the handlers' own: a
// genesis of up to 96 KiB of text plus its signature fits 128 KiB, and handlers that read no body
// have 0.
std::vector<ServiceRoute> teamRoutes() {
    const std::string ws = "workspaces";
    return {
        {"PUT", {"v1", "me", "identity"}, true, ServiceLimits::smallBody, publishIdentity},
        {"GET", {"v1", ws}, true, 0, teams},
        {"POST", {"v1", ws}, true, 128 * 1024, createTeam},
        {"PATCH", {"v1", ws, "{}"}, true, ServiceLimits::smallBody, renameTeam},
        {"DELETE", {"v1", ws, "{}"}, true, 0, deleteTeam},
        {"GET", {"v1", ws, "{}", "members"}, true, 0, members},
        {"PUT", {"v1", ws, "{}", "trust-service"}, true, ServiceLimits::smallBody, setTrustsService},
        {"GET", {"v1", ws, "{}", "keys"}, true, 0, teamKeys},
        {"PUT", {"v1", ws, "{}", "keys"}, true, 8 * 1024 * 1024, putTeamKeys},
        {"GET", {"v1", ws, "{}", "transfer"}, true, 0, transferOffer},
        {"POST", {"v1", ws, "{}", "transfer"}, true, ServiceLimits::smallBody, offerTransfer},
        {"POST", {"v1", ws, "{}", "transfer", "accept"}, true, ServiceLimits::smallBody, acceptTransfer},
        {"DELETE", {"v1", ws, "{}", "transfer"}, true, 0, cancelTransfer},
    };
}

}  // namespace tarnu
