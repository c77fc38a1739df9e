// The signed-in account: who it is and from which devices, its name and
// photo, its notification settings, signing a device out and deleting the
// account. Each call reaches only the caller's own account.
#include "ServiceServer/Server/CollaborationRecords.h"
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/StoredObjects.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Digest.h"

namespace tarnu {

using nlohmann::json;

namespace {

ServiceResponse me(ServiceServer& server, ServiceCall& call) {
    const Caller& caller = *call.caller;
    json answer = server.database().transaction([&](SQLTransaction& sql) {
        json user = userRecord(sql, caller.account, server.config());
        json devices = json::array();
        for (const auto& row :
             sql.query("SELECT id, name FROM devices WHERE account_id = ? AND scope_id IS NULL ORDER BY created_at, id",
                       {caller.account}))
            devices.push_back({{"id", row.text(0)}, {"name", row.text(1)}, {"current", row.text(0) == caller.device}});
        // Every account here signs in with a code that a signed-in computer
        // (or the host) approves, sent to nobody: no password exists.
        json methods = json::array({{{"provider", "code"}, {"email", user["email"]}}});
        json answer{{"user", user}, {"signInMethods", methods}, {"devices", devices}};
        if (auto identity = identityRow(sql, caller.account)) answer["identity"] = *identity;
        return answer;
    });
    return jsonAnswer(200, answer);
}

ServiceResponse deleteAccount(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    bool deleteTeams = false;
    if (auto found = body.find("deleteTeams"); found != body.end()) {
        if (!found->is_boolean()) throw ServiceRefusal(400, "bad_request", "deleteTeams must be true or false.");
        deleteTeams = found->get<bool>();
    }
    const std::string& account = call.caller->account;
    const std::string prefix = server.ownPrefix(account);
    struct Outcome {
        std::vector<std::string> deleted;
        std::int64_t left = 0;
    };
    // The teams the person owns go with them (a team nobody owns could be
    // neither deleted nor handed over), those others are in only with their
    // consent; they leave the rest. Everything else of the account goes with
    // its row (devices, sessions, the vault, uploads, memberships): one
    // transaction.
    std::vector<std::string> swept;
    const Outcome outcome = server.database().transaction([&](SQLTransaction& sql) {
        Outcome out;
        swept.clear();
        bool shared = false;
        for (const auto& row :
             sql.query("SELECT m.team_id, (SELECT COUNT(*) FROM team_members o WHERE o.team_id = m.team_id) FROM "
                       "team_members m WHERE m.account_id = ? AND m.role = 'owner' ORDER BY m.team_id",
                       {account})) {
            out.deleted.push_back(row.text(0));
            shared = shared || row.integer(1) > 1;
        }
        if (shared && !deleteTeams)
            throw ServiceRefusal(409, "owns_shared_teams",
                                 "You own a team other people are in. Deleting your account deletes it for them "
                                 "too, or hand it over first.");
        const std::int64_t now = server.now();
        for (const auto& row :
             sql.query("SELECT team_id FROM team_members WHERE account_id = ? AND role <> 'owner'", {account})) {
            // They held the team's key, so it is due to be replaced.
            CollaborationRecords::keyDue(sql, row.text(0));
            CollaborationRecords::recordEvent(sql, row.text(0), "leave", account, std::nullopt, std::nullopt, now);
            ++out.left;
        }
        for (const auto& team : out.deleted) {
            sql.execute("DELETE FROM teams WHERE id = ?", {team});
            swept.push_back("workspaces/" + team + "/");
        }
        // The store owner's files are the bucket's root, which the person
        // keeps with their own keys: those stay theirs.
        if (!prefix.empty()) swept.push_back(prefix);
        for (const auto& each : swept) StoredObjects::sweepLater(sql, each, now);
        sql.execute("DELETE FROM accounts WHERE id = ?", {account});
        return out;
    });
    if (prefix.empty()) server.forgetStoreOwner();
    // The objects go once nothing points at them any more: what one
    // answer's worth of sweeping leaves, the service's pass takes.
    if (auto* store = server.objects())
        StoredObjects::sweep(server.database(), *store, StoredObjects::sweptInline, swept);
    return jsonAnswer(200, json{{"teamsDeleted", outcome.deleted.size()}, {"teamsLeft", outcome.left}});
}

ServiceResponse setName(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    std::optional<std::string> name;
    if (auto found = body.find("name"); found != body.end() && !found->is_null()) {
        if (!found->is_string()) throw ServiceRefusal(400, "bad_name", "A name is text.");
        name = found->get<std::string>();
        if (name->size() > ServiceLimits::maxNameBytes || !isWellFormedUTF8(*name))
            throw ServiceRefusal(400, "bad_name", "Names can be at most 64 characters.");
        if (name->empty()) name.reset();
    }
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("UPDATE accounts SET name = ? WHERE id = ?",
                    {name ? SQLValue(*name) : SQLValue(nullptr), call.caller->account});
    });
    return jsonAnswer(200, name ? json{{"name", *name}} : json::object());
}

ServiceResponse setPhoto(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto found = body.find("image");
    if (found == body.end() || !found->is_string()) throw ServiceRefusal(400, "bad_image", "The photo is missing.");
    auto bytes = base64Decode(found->get<std::string>());
    if (!bytes || bytes->empty()) throw ServiceRefusal(400, "bad_image", "The photo isn't Base64.");
    if (bytes->size() > ServiceLimits::maxPhotoBytes)
        throw ServiceRefusal(413, "too_large", "Photos can be at most 1 MB.");
    // The reference changes with the picture, so a computer holding the old
    // one sees that it changed.
    const std::string reference = "photo-" + hexLower(sha256(*bytes)).substr(0, 16);
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("UPDATE accounts SET photo = ?, photo_image = ? WHERE id = ?",
                    {reference, base64Encode(*bytes), call.caller->account});
    });
    return jsonAnswer(200, json{{"photo", reference}});
}

ServiceResponse removePhoto(ServiceServer& server, ServiceCall& call) {
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("UPDATE accounts SET photo = NULL, photo_image = NULL WHERE id = ?", {call.caller->account});
    });
    return jsonAnswer(200, json{{"photo", nullptr}});
}

// One's own photo and those of the people one shares a team with; anyone
// else's answers as a user without one, so ids cannot be probed.
ServiceResponse photoOf(ServiceServer& server, ServiceCall& call) {
    const std::string& user = call.parameters.at(0);
    auto image = server.database().reading([&](SQLTransaction& sql) -> std::optional<std::string> {
        if (user != call.caller->account &&
            !sql.row("SELECT 1 FROM team_members mine JOIN team_members theirs ON theirs.team_id = mine.team_id "
                     "WHERE mine.account_id = ? AND theirs.account_id = ? LIMIT 1",
                     {call.caller->account, user}))
            return std::nullopt;
        auto row = sql.row("SELECT photo_image FROM accounts WHERE id = ?", {user});
        return row ? row->optionalText(0) : std::nullopt;
    });
    if (!image) return refusalAnswer(404, "no_photo");
    return jsonAnswer(200, json{{"image", *image}});
}

ServiceResponse signOutDevice(ServiceServer& server, ServiceCall& call) {
    const std::string& device = call.parameters.at(0);
    auto removed = server.database().transaction([&](SQLTransaction& sql) {
        return sql.execute("DELETE FROM devices WHERE id = ? AND account_id = ?", {device, call.caller->account});
    });
    if (removed == 0) return refusalAnswer(404, "unknown_device", "That device isn't signed in to your account.");
    return jsonAnswer(200, json{{"signedOut", true}});
}

bool isDigest(const std::string& value) { return value == "off" || value == "mentions" || value == "all"; }

ServiceResponse notificationSettings(ServiceServer& server, ServiceCall& call) {
    auto digest = server.database().transaction([&](SQLTransaction& sql) {
        auto row = sql.row("SELECT email_digest FROM accounts WHERE id = ?", {call.caller->account});
        return row ? row->text(0) : std::string("mentions");
    });
    return jsonAnswer(200, json{{"email", digest}});
}

ServiceResponse setNotificationSettings(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto found = body.find("email");
    if (found == body.end() || !found->is_string() || !isDigest(found->get<std::string>()))
        throw ServiceRefusal(400, "bad_request", "email must be off, mentions or all.");
    const std::string digest = found->get<std::string>();
    server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("UPDATE accounts SET email_digest = ? WHERE id = ?", {digest, call.caller->account});
    });
    return jsonAnswer(200, json{{"email", digest}});
}

}  // namespace

std::vector<ServiceRoute> accountRoutes() {
    const auto small = ServiceLimits::smallBody;
    return {
        {"GET", {"v1", "me"}, true, 0, me},
        {"DELETE", {"v1", "me"}, true, small, deleteAccount},
        {"PUT", {"v1", "me", "profile"}, true, small, setName},
        {"PUT", {"v1", "me", "photo"}, true, ServiceLimits::photoBody, setPhoto},
        {"DELETE", {"v1", "me", "photo"}, true, 0, removePhoto},
        {"GET", {"v1", "users", "{}", "photo"}, true, 0, photoOf},
        {"DELETE", {"v1", "devices", "{}"}, true, 0, signOutDevice},
        {"GET", {"v1", "me", "notification-settings"}, true, 0, notificationSettings},
        {"PUT", {"v1", "me", "notification-settings"}, true, small, setNotificationSettings},
    };
}

}  // namespace tarnu
