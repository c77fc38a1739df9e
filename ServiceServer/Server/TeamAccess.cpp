/*
 * Answers who an account is in a team by reading its member row afresh on each call, and reads and
 * writes the team records that hang on that answer. The access checks build on one another: a role
 * is looked up, compared with the least one allowed, and a shortfall leaves as a ServiceRefusal,
 * so code after the check can rely on it. The second half turns a request's signed entry into
 * checked bytes and a hash, stores it at a sequence number and reads logs back in pages. Apart
 * from the admission check, which opens its own read, the database functions work in the caller's
 * transaction.
 */
#include "ServiceServer/Server/TeamAccess.h"

#include "ServiceServer/Server/ServiceExchange.h"
#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu::TeamAccess {

std::string roleText(Role role) { return std::string(rawValue(role)); }

std::optional<Role> roleFromText(std::string_view text) { return teamRoleFromRawValue(text); }

std::optional<Role> roleOf(SQLTransaction& sql, const std::string& team, const std::string& account) {
    auto row = sql.row("SELECT role FROM team_members WHERE team_id = ? AND account_id = ?", {team, account});
    if (!row) return std::nullopt;
    // A role text that is none of the known ones also gives nothing, so such a row counts as no
    // membership.
    return roleFromText(row->text(0));
}

bool teamExists(SQLTransaction& sql, const std::string& team) {
    return sql.row("SELECT 1 FROM teams WHERE id = ?", {team}).has_value();
}

Role require(SQLTransaction& sql, const std::string& team, const std::string& account, Role least) {
    auto role = roleOf(sql, team, account);
    if (!role) {
        // The team itself is looked up only after the member row is missing, so a member's call
        // costs one query, and the second query just chooses between 404 and 403.
        if (!teamExists(sql, team)) throw ServiceRefusal(404, "not_found", "That team doesn't exist.");
        throw ServiceRefusal(403, "forbidden", "You aren't a member of that team.");
    }
    if (rank(*role) < rank(least)) throw ServiceRefusal(403, "forbidden", "Your role in the team doesn't allow that.");
    return *role;
}

bool isRestricted(SQLTransaction& sql, const std::string& team, const std::string& access) {
    return sql.row("SELECT 1 FROM drives WHERE team_id = ? AND access_id = ?", {team, access}).has_value();
}

bool onDrive(SQLTransaction& sql, const std::string& team, const std::string& access, const std::string& account) {
    // This answers for the drive alone: on an open drive it is true for whatever account is
    // passed, so team membership has to be checked separately with `require`.
    if (!isRestricted(sql, team, access)) return true;
    return sql
        .row("SELECT 1 FROM drive_people WHERE team_id = ? AND access_id = ? AND account_id = ?",
             {team, access, account})
        .has_value();
}

void admitMember(ServiceServer& server, const Caller& caller, const std::vector<std::string>& parameters) {
    if (parameters.empty()) return;
    // The role is dropped; what counts is that `require` throws for a non-member. Any role passes
    // here, and a handler that needs a higher one asks again in its own transaction.
    server.database().reading([&](SQLTransaction& sql) { require(sql, parameters.front(), caller.account); });
}

}  // namespace tarnu::TeamAccess

#include "TarnuCrypto/Base64.h"

namespace tarnu::TeamRecords {

using nlohmann::json;

namespace {
// 65536 bytes come to 87384 characters of base64, under the 98304 allowed here.
constexpr std::size_t maxEntryText = 96 * 1024;  // base64 of a 64 KiB entry, with room
}

Received received(const json& body) {
    if (!body.is_object()) throw ServiceRefusal(400, "bad_entry", "A signed entry is an object.");
    auto entry = body.find("entry");
    auto sig = body.find("sig");
    if (entry == body.end() || sig == body.end() || !entry->is_string() || !sig->is_string())
        throw ServiceRefusal(400, "bad_entry", "A signed entry needs entry and sig.");
    Received out;
    out.object = LogObject{entry->get<std::string>(), sig->get<std::string>()};
    // The lengths are checked on the text, before any decoding work is done. A 64-byte signature
    // is 88 characters, so 128 is only a coarse bound.
    if (out.object.entry.size() > maxEntryText || out.object.sig.size() > 128)
        throw ServiceRefusal(400, "bad_entry", "That signed entry is too large.");
    auto decoded = out.object.decoded();
    if (!decoded) throw ServiceRefusal(400, "bad_entry", "That signed entry isn't base64 of an entry and a signature.");
    out.bytes = std::move(decoded->first);
    // The hash is taken over the decoded bytes, not the base64 text, and from out.bytes because
    // the decoded value has just been moved from.
    auto digest = LogSignature::hash(out.bytes);
    out.hash = base64Encode(Bytes(digest.begin(), digest.end()));
    return out;
}

json teamRow(SQLTransaction& sql, const std::string& team, const std::string& account) {
    auto row = sql.row(
        "SELECT t.name, t.key_version, t.rotation_needed, t.transfer, m.role FROM teams t JOIN "
        "team_members m ON m.team_id = t.id WHERE t.id = ? AND m.account_id = ?",
        {team, account});
    // The join gives no row for a missing team as well as for a non-member, so both get 403 here.
    if (!row) throw ServiceRefusal(403, "forbidden", "You aren't a member of that team.");
    auto count = sql.row("SELECT COUNT(*) FROM team_members WHERE team_id = ?", {team});
    json out{{"id", team},
             {"name", row->text(0)},
             {"role", row->text(4)},
             {"members", count ? count->integer(0) : 0},
             {"keyVersion", row->integer(1)},
             {"rotationNeeded", row->integer(2) != 0}};
    if (auto owner = sql.row("SELECT a.email FROM team_members m JOIN accounts a ON a.id = m.account_id WHERE "
                             "m.team_id = ? AND m.role = 'owner'",
                             {team}))
        out["ownerEmail"] = owner->text(0);
    if (auto transfer = row->optionalText(3)) {
        // Parsing with exceptions off turns unreadable text into a value that is not an object;
        // the offer is then left out and the rest of the row still answers.
        json offer = json::parse(*transfer, nullptr, false);
        if (offer.is_object()) out["transfer"] = offer;
    }
    return out;
}

Head headOf(SQLTransaction& sql, const std::string& team, const std::string& log) {
    auto row = sql.row("SELECT seq, hash FROM signed_logs WHERE team_id = ? AND log_id = ? ORDER BY seq DESC LIMIT 1",
                       {team, log});
    if (!row) return {};
    return Head{row->integer(0), row->text(1)};
}

json logPage(SQLTransaction& sql, const std::string& team, const std::string& log, std::int64_t after,
             std::int64_t limit) {
    json entries = json::array();
    for (const auto& row : sql.query("SELECT seq, entry, sig FROM signed_logs WHERE team_id = ? AND log_id = ? AND "
                                     "seq > ? ORDER BY seq LIMIT ?",
                                     {team, log, after, limit}))
        entries.push_back({{"seq", row.integer(0)}, {"entry", row.text(1)}, {"sig", row.text(2)}});
    // The head is the whole log's, not the page's, so a reader can tell whether to go on: with
    // entries 1 to 40, `after` 10 and `limit` 5 give 11 to 15 and a head of 40.
    const Head head = headOf(sql, team, log);
    json headJSON{{"seq", head.seq}};
    if (head.seq > 0) headJSON["hash"] = head.hash;
    return json{{"entries", entries}, {"head", headJSON}};
}

bool insertEntry(SQLTransaction& sql, const std::string& team, const std::string& log, std::int64_t seq,
                 const Received& entry) {
    // A taken seq makes the insert do nothing and the count 0, so a lost race comes back as false
    // rather than as an error.
    return sql.execute(
               "INSERT INTO signed_logs (team_id, log_id, seq, entry, sig, hash) VALUES (?, ?, ?, ?, ?, ?) "
               "ON CONFLICT (team_id, log_id, seq) DO NOTHING",
               {team, log, seq, entry.object.entry, entry.object.sig, entry.hash}) == 1;
}

}  // namespace tarnu::TeamRecords
