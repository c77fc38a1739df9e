// Invitations into a team and the people waiting to be added. A link
// invitation carries the team keys sealed under a key only the link holds;
// the service keeps the sealed bytes and the SHA-256 of the link's access
// secret, and hands the sealed bytes only to a caller whose secret hashes to
// it. An e-mailed invitation carries no keys: its joiner commits to their
// identity keys and waits, and the six-digit code exchange between them and
// an admin passes through the service, which relays each message and judges
// none (the computers compare the code).
#include <openssl/crypto.h>

#include <algorithm>

#include "ServiceServer/Server/CollaborationRecords.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/TeamAccess.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"
#include "TarnuCrypto/SecureRandom.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

using nlohmann::json;
using Role = TeamWorkspace::Role;

namespace {

constexpr std::int64_t acceptedLogEntries = 10000;

const std::string& teamOf(const ServiceCall& call) { return call.parameters.at(0); }

std::string textMember(const json& body, const char* name, std::size_t most) {
    auto found = body.find(name);
    if (found == body.end() || !found->is_string() || found->get<std::string>().empty() ||
        found->get<std::string>().size() > most)
        throw ServiceRefusal(400, "bad_request", std::string("The request needs ") + name + ".");
    return found->get<std::string>();
}

std::string base64Key(const json& body, const char* name) {
    std::string text = textMember(body, name, 64);
    if (!StrictBase64::decode(text, 32))
        throw ServiceRefusal(400, "bad_request", std::string(name) + " is base64 of 32 bytes.");
    return text;
}

// Accounts keep their address lower-cased; an invite keeps it as typed.
bool sameAddress(const std::string& account, const std::string& invited) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return account.size() == invited.size() && std::equal(account.begin(), account.end(), invited.begin(),
                                                          [&](char a, char b) { return lower(a) == lower(b); });
}

bool isEmailAddress(const std::string& text) {
    const auto at = text.find('@');
    return at != std::string::npos && at > 0 && at + 1 < text.size() && text.find('@', at + 1) == std::string::npos &&
           text.find_first_of(" \t\r\n<>") == std::string::npos;
}

// ---- Rows ------------------------------------------------------------------------

constexpr const char* inviteColumns =
    "id, team_id, invited_by, email, role, kind, sealed_keys, access_hash, created_at, sent_at, expires_at, used_by";

struct Invite {
    std::string id, team, by, email, role, kind;
    std::optional<std::string> sealedKeys, accessHash, usedBy;
    std::int64_t createdAt = 0, sentAt = 0, expiresAt = 0;
};

Invite inviteOf(const SQLRow& row) {
    return Invite{row.text(0),          row.text(1),    row.text(2),         row.text(3),
                  row.text(4),          row.text(5),    row.optionalText(6), row.optionalText(7),
                  row.optionalText(11), row.integer(8), row.integer(9),      row.integer(10)};
}

std::optional<Invite> findInvite(SQLTransaction& sql, const std::string& id) {
    auto row = sql.row(std::string("SELECT ") + inviteColumns + " FROM team_invites WHERE id = ?", {id});
    if (!row) return std::nullopt;
    return inviteOf(*row);
}

json inviteRow(const ServiceServer& server, SQLTransaction& sql, const Invite& invite, std::int64_t now) {
    std::string state = "sent";
    if (invite.expiresAt <= now)
        state = "expired";
    else if (sql.row("SELECT 1 FROM team_waiting WHERE invite_id = ?", {invite.id}))
        state = "waiting";
    return json{{"id", invite.id},
                {"email", invite.email},
                {"role", invite.role},
                {"expiresAt", invite.expiresAt},
                {"kind", invite.kind},
                {"state", state},
                {"createdAt", invite.createdAt},
                {"sentAt", invite.sentAt},
                // The one address both kinds of invitation name.
                {"url", server.webAddress() + "/i/" + invite.id}};
}

std::optional<std::string> emailOf(SQLTransaction& sql, const std::string& account) {
    auto row = sql.row("SELECT email FROM accounts WHERE id = ?", {account});
    if (!row) return std::nullopt;
    return row->text(0);
}

std::string teamName(SQLTransaction& sql, const std::string& team) {
    auto row = sql.row("SELECT name FROM teams WHERE id = ?", {team});
    return row ? row->text(0) : std::string();
}

json waitingRow(const SQLRow& row) {
    // account_id, email, role, invite_id, accepted_at, public_key, signing_key, code
    json out{{"userId", row.text(0)},   {"email", row.text(1)},         {"role", row.text(2)},
             {"inviteId", row.text(3)}, {"acceptedAt", row.integer(4)}, {"publicKey", row.text(5)}};
    if (auto signing = row.optionalText(6)) out["signingKey"] = *signing;
    if (auto code = row.optionalText(7)) {
        json parsed = json::parse(*code, nullptr, false);
        if (parsed.is_object()) out["code"] = parsed;
    }
    return out;
}

constexpr const char* waitingColumns = "account_id, email, role, invite_id, accepted_at, public_key, signing_key, code";

// ---- Mail ------------------------------------------------------------------------

MailMessage invitationMail(const ServiceServer& server, const std::string& to, const std::string& team,
                           const std::string& by, const std::string& id) {
    MailMessage message;
    message.to = to;
    message.subject = "You're invited to join " + team + " on Tarnu";
    message.body = by + " invited you to join the team " + team +
                   " on Tarnu.\r\n\r\nOpen this link with Tarnu to join:\r\n" + server.webAddress() + "/i/" + id +
                   "\r\n\r\nor, in Tarnu, open tarnu://join/" + id + "\r\n";
    return message;
}

// Sends after the rows are committed; a message that cannot be sent undoes
// the invitation it announced, so nobody is told of one that never went out.
void sendOrUndo(ServiceServer& server, const MailMessage& message, const std::function<void()>& undo) {
    if (!server.config().mail) return;
    try {
        server.config().mail(message);
    } catch (const std::exception&) {
        undo();
        throw ServiceRefusal(502, "mail_failed", "The invitation couldn't be e-mailed. Try again.");
    }
}

// ---- Admin routes --------------------------------------------------------------

ServiceResponse createInvite(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const std::string email = textMember(body, "email", 320);
    if (!isEmailAddress(email)) throw ServiceRefusal(400, "bad_email", "That isn't an e-mail address.");
    auto role = TeamAccess::roleFromText(textMember(body, "role", 16));
    if (!role || *role == Role::owner)
        throw ServiceRefusal(400, "bad_role", "An invitation offers viewer, member or admin.");
    const bool emailed = body.value("kind", "") == "email";
    std::optional<std::string> sealed, accessHash;
    std::optional<std::int64_t> keyVersion;
    if (!emailed) {
        sealed = textMember(body, "sealedKeys", 4 * 1024 * 1024);
        if (!base64Decode(*sealed)) throw ServiceRefusal(400, "bad_request", "sealedKeys is base64.");
        accessHash = textMember(body, "accessHash", 64);
        if (accessHash->size() != 64 || accessHash->find_first_not_of("0123456789abcdef") != std::string::npos)
            throw ServiceRefusal(400, "bad_request", "accessHash is the hex of a SHA-256.");
        auto version = body.find("keyVersion");
        if (version == body.end() || !version->is_number_integer())
            throw ServiceRefusal(400, "bad_request", "A link invitation names its key version.");
        keyVersion = version->get<std::int64_t>();
    }
    const std::int64_t now = server.now();
    // 16 random bytes: the 22 characters invite links carry.
    const std::string id = base64URL(SecureRandom::bytes(16));
    MailMessage message;
    json row = server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
        sql.execute(
            "INSERT INTO team_invites (id, team_id, invited_by, email, role, kind, sealed_keys, access_hash, "
            "key_version, created_at, sent_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, teamOf(call), call.caller->account, email, TeamAccess::roleText(*role),
             std::string(emailed ? "email" : "link"), sealed ? SQLValue(*sealed) : SQLValue(nullptr),
             accessHash ? SQLValue(*accessHash) : SQLValue(nullptr),
             keyVersion ? SQLValue(*keyVersion) : SQLValue(nullptr), now, now, now + server.config().inviteLifetime});
        message = invitationMail(server, email, teamName(sql, teamOf(call)),
                                 emailOf(sql, call.caller->account).value_or("A team admin"), id);
        return inviteRow(server, sql, *findInvite(sql, id), now);
    });
    if (emailed) {
        sendOrUndo(server, message, [&] {
            server.database().transaction(
                [&](SQLTransaction& sql) { sql.execute("DELETE FROM team_invites WHERE id = ?", {id}); });
        });
    }
    return jsonAnswer(200, json{{"invite", row}});
}

ServiceResponse invites(ServiceServer& server, ServiceCall& call) {
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
        json rows = json::array();
        for (const auto& row : sql.query(std::string("SELECT ") + inviteColumns +
                                             " FROM team_invites WHERE team_id = ? AND used_by IS NULL ORDER BY "
                                             "created_at, id",
                                         {teamOf(call)}))
            rows.push_back(inviteRow(server, sql, inviteOf(row), now));
        return json{{"invites", rows}};
    }));
}

// The invitation of this team named by the path, for an admin.
Invite adminsInvite(SQLTransaction& sql, const ServiceCall& call) {
    TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
    auto invite = findInvite(sql, call.parameters.at(1));
    if (!invite || invite->team != teamOf(call)) throw ServiceRefusal(404, "not_found", "That invitation isn't open.");
    return *invite;
}

ServiceResponse revokeInvite(ServiceServer& server, ServiceCall& call) {
    server.database().transaction([&](SQLTransaction& sql) {
        const Invite invite = adminsInvite(sql, call);
        sql.execute("DELETE FROM team_waiting WHERE invite_id = ?", {invite.id});
        sql.execute("DELETE FROM team_invites WHERE id = ?", {invite.id});
    });
    return jsonAnswer(200, json{{"revoked", true}});
}

ServiceResponse resendInvite(ServiceServer& server, ServiceCall& call) {
    const std::int64_t now = server.now();
    MailMessage message;
    bool emailed = false;
    json row = server.database().transaction([&](SQLTransaction& sql) {
        Invite invite = adminsInvite(sql, call);
        if (invite.usedBy) throw ServiceRefusal(409, "invite_used", "That invitation was used already.");
        sql.execute("UPDATE team_invites SET sent_at = ?, expires_at = ? WHERE id = ?",
                    {now, now + server.config().inviteLifetime, invite.id});
        emailed = invite.kind == "email";
        message = invitationMail(server, invite.email, teamName(sql, invite.team),
                                 emailOf(sql, call.caller->account).value_or("A team admin"), invite.id);
        return inviteRow(server, sql, *findInvite(sql, invite.id), now);
    });
    if (emailed) sendOrUndo(server, message, [] {});
    return jsonAnswer(200, json{{"invite", row}});
}

ServiceResponse approvals(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
        json rows = json::array();
        for (const auto& row : sql.query(std::string("SELECT ") + waitingColumns +
                                             " FROM team_waiting WHERE team_id = ? ORDER BY accepted_at, account_id",
                                         {teamOf(call)}))
            rows.push_back(waitingRow(row));
        return json{{"approvals", rows}};
    }));
}

SQLRow adminsWaiting(SQLTransaction& sql, const ServiceCall& call) {
    TeamAccess::require(sql, teamOf(call), call.caller->account, Role::admin);
    auto row =
        sql.row(std::string("SELECT ") + waitingColumns + " FROM team_waiting WHERE team_id = ? AND account_id = ?",
                {teamOf(call), call.parameters.at(1)});
    if (!row) throw ServiceRefusal(404, "not_found", "That person isn't waiting to join.");
    return *row;
}

ServiceResponse declineMember(ServiceServer& server, ServiceCall& call) {
    server.database().transaction([&](SQLTransaction& sql) {
        adminsWaiting(sql, call);
        sql.execute("DELETE FROM team_waiting WHERE team_id = ? AND account_id = ?",
                    {teamOf(call), call.parameters.at(1)});
    });
    return jsonAnswer(200, json{{"declined", true}});
}

ServiceResponse postNonce(ServiceServer& server, ServiceCall& call) {
    const std::string nonce = base64Key(call.object(), "nonceA");
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        json row = waitingRow(adminsWaiting(sql, call));
        if (!row.contains("code")) throw ServiceRefusal(404, "not_found", "That person has no code to compare.");
        json code = row["code"];
        if (code.contains("nonceA")) throw ServiceRefusal(409, "nonce_sent", "An admin already answered this code.");
        const std::string before = row["code"].dump();
        code["nonceA"] = nonce;
        // Only over the record just read: of two admins at once, one speaks.
        if (sql.execute("UPDATE team_waiting SET code = ? WHERE team_id = ? AND account_id = ? AND code = ?",
                        {code.dump(), teamOf(call), call.parameters.at(1), before}) != 1)
            throw ServiceRefusal(409, "nonce_sent", "An admin already answered this code.");
        return json{{"code", code}};
    }));
}

// ---- The invited person's routes -----------------------------------------------

Invite openInvite(SQLTransaction& sql, const std::string& id, std::int64_t now) {
    auto invite = findInvite(sql, id);
    if (!invite) throw ServiceRefusal(404, "not_found", "That invitation isn't open.");
    if (invite->expiresAt <= now) throw ServiceRefusal(410, "expired", "That invitation has expired.");
    return *invite;
}

[[noreturn]] void ended() { throw ServiceRefusal(410, "ended", "That invitation has ended."); }

// An invitation lasts only while the person who made it is in the team: the
// team's history ends every invite of someone who leaves or is removed, so
// nobody is let in on it here either.
void requireInviterStays(SQLTransaction& sql, const Invite& invite) {
    if (!TeamAccess::roleOf(sql, invite.team, invite.by)) ended();
}

ServiceResponse inviteInfo(ServiceServer& server, ServiceCall& call) {
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        auto invite = findInvite(sql, call.parameters.at(0));
        if (!invite) throw ServiceRefusal(404, "not_found", "That invitation isn't open.");
        (void)now;
        // The address it was made for, so that whoever opens a link knows
        // whose it is before using it.
        json info{{"workspace", teamName(sql, invite->team)},
                  {"role", invite->role},
                  {"expiresAt", invite->expiresAt},
                  {"email", invite->email}};
        if (auto by = emailOf(sql, invite->by)) info["invitedBy"] = *by;
        return info;
    }));
}

bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

ServiceResponse acceptInvite(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const std::int64_t now = server.now();
    const std::string& account = call.caller->account;
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) -> json {
        const Invite invite = openInvite(sql, call.parameters.at(0), now);
        const std::string name = teamName(sql, invite.team);
        if (invite.kind == "link") {
            auto access = body.find("access");
            std::optional<Bytes> secret;
            if (access != body.end() && access->is_string() && access->get<std::string>().size() <= 128)
                secret = bytesFromBase64URL(access->get<std::string>());
            if (!secret || !invite.accessHash || !sameDigest(hexLower(sha256(*secret)), *invite.accessHash))
                throw ServiceRefusal(403, "forbidden", "That invite link isn't valid.");
            requireInviterStays(sql, invite);
            // One link lets one person in, once: the same person asking again
            // while still a member is answered as before, and once they left
            // or were removed the link has ended for everyone, them included.
            if (invite.usedBy) {
                if (!TeamAccess::roleOf(sql, invite.team, *invite.usedBy)) ended();
                if (*invite.usedBy != account)
                    throw ServiceRefusal(409, "invite_used", "That invitation was used already.");
            }
            // Conditional, so of two people accepting at once only one gets in.
            if (sql.execute("UPDATE team_invites SET used_by = ? WHERE id = ? AND (used_by IS NULL OR used_by = ?)",
                            {account, invite.id, account}) != 1)
                throw ServiceRefusal(409, "invite_used", "That invitation was used already.");
            if (sql.execute(
                    "INSERT INTO team_members (team_id, account_id, role, joined_at) VALUES (?, ?, ?, ?) ON CONFLICT "
                    "(team_id, account_id) DO NOTHING",
                    {invite.team, account, invite.role, now}) == 1) {
                CollaborationRecords::recordEvent(sql, invite.team, "join", account, std::nullopt, invite.role, now);
                CollaborationRecords::notifyMember(sql, invite.team, invite.by, "invite_accepted", account, now);
            }
            const Role role = *TeamAccess::roleOf(sql, invite.team, account);
            return json{{"team", {{"id", invite.team}, {"name", name}, {"role", TeamAccess::roleText(role)}}},
                        {"sealedKeys", invite.sealedKeys.value_or("")},
                        {"log", TeamRecords::logPage(sql, invite.team, "", 0, acceptedLogEntries)}};
        }
        // An e-mailed invitation is for its addressee alone: nobody else may
        // wait on it, take its role, or keep its addressee from it.
        if (!sameAddress(emailOf(sql, account).value_or(""), invite.email))
            throw ServiceRefusal(403, "not_yours", "That invitation was sent to another address.");
        if (TeamAccess::roleOf(sql, invite.team, account))
            return json{{"workspace", TeamRecords::teamRow(sql, invite.team, account)}};
        requireInviterStays(sql, invite);
        if (sql.row("SELECT 1 FROM team_waiting WHERE invite_id = ? AND account_id <> ?", {invite.id, account}))
            throw ServiceRefusal(409, "invite_used", "That invitation was used already.");
        const std::string x25519 = base64Key(body, "x25519");
        const std::string ed25519 = base64Key(body, "ed25519");
        const std::string commit = base64Key(body, "commit");
        json code{{"commit", commit}, {"x25519", x25519}, {"ed25519", ed25519}};
        auto earlier =
            sql.row("SELECT code FROM team_waiting WHERE team_id = ? AND account_id = ?", {invite.team, account});
        // The same commitment again keeps the exchange where it is.
        const bool same = earlier && json::parse(earlier->text(0), nullptr, false).value("commit", "") == commit;
        if (!same) {
            sql.execute("DELETE FROM team_waiting WHERE team_id = ? AND account_id = ?", {invite.team, account});
            sql.execute(
                "INSERT INTO team_waiting (team_id, account_id, invite_id, email, role, public_key, signing_key, code, "
                "accepted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {invite.team, account, invite.id, emailOf(sql, account).value_or(""), invite.role, x25519, ed25519,
                 code.dump(), now});
        }
        json waiting{{"workspace", name}};
        if (auto by = emailOf(sql, invite.by)) waiting["invitedBy"] = *by;
        return json{{"waiting", waiting}};
    }));
}

// The caller's own waiting row for the invitation.
json ownCode(SQLTransaction& sql, const ServiceCall& call, std::int64_t now) {
    const Invite invite = openInvite(sql, call.parameters.at(0), now);
    auto row = sql.row("SELECT code FROM team_waiting WHERE invite_id = ? AND account_id = ?",
                       {invite.id, call.caller->account});
    json code = row && !row->isNull(0) ? json::parse(row->text(0), nullptr, false) : json();
    if (!code.is_object()) throw ServiceRefusal(404, "not_found", "You aren't waiting on that invitation.");
    return code;
}

ServiceResponse inviteCode(ServiceServer& server, ServiceCall& call) {
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        return json{{"code", ownCode(sql, call, now)}};
    }));
}

ServiceResponse revealNonce(ServiceServer& server, ServiceCall& call) {
    const std::string nonce = base64Key(call.object(), "nonceJ");
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        json code = ownCode(sql, call, now);
        if (!code.contains("nonceA")) throw ServiceRefusal(409, "no_nonce", "No admin has answered your code yet.");
        if (code.contains("nonceJ") && code["nonceJ"] != nonce)
            throw ServiceRefusal(409, "nonce_revealed", "Your computer revealed its part already.");
        code["nonceJ"] = nonce;
        sql.execute("UPDATE team_waiting SET code = ? WHERE invite_id = ? AND account_id = ?",
                    {code.dump(), call.parameters.at(0), call.caller->account});
        return json{{"code", code}};
    }));
}

}  // namespace

std::vector<ServiceRoute> inviteRoutes() {
    const std::string ws = "workspaces";
    const std::size_t small = ServiceLimits::smallBody;
    return {
        {"POST", {"v1", ws, "{}", "invites"}, true, 6 * 1024 * 1024, createInvite},
        {"GET", {"v1", ws, "{}", "invites"}, true, 0, invites},
        {"DELETE", {"v1", ws, "{}", "invites", "{}"}, true, 0, revokeInvite},
        {"POST", {"v1", ws, "{}", "invites", "{}", "resend"}, true, 0, resendInvite},
        {"GET", {"v1", ws, "{}", "approvals"}, true, 0, approvals},
        {"DELETE", {"v1", ws, "{}", "approvals", "{}"}, true, 0, declineMember},
        {"POST", {"v1", ws, "{}", "approvals", "{}", "nonce"}, true, small, postNonce},
        {"GET", {"v1", "invites", "{}", "info"}, false, 0, inviteInfo},
        {"POST", {"v1", "invites", "{}", "accept"}, true, small, acceptInvite},
        {"GET", {"v1", "invites", "{}", "code"}, true, 0, inviteCode},
        {"POST", {"v1", "invites", "{}", "reveal"}, true, small, revealNonce},
    };
}

}  // namespace tarnu
