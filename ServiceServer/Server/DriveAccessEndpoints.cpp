// Restricted drives of a team: the rows of who may open each one (made by
// the drive log's genesis and following its entries), and the drive keys
// wrapped for each person on it. A person not on a drive's rows gets none of
// its keys, and the object routes give them no link into its content.
#include "ServiceServer/Server/ServiceServer.h"
#include "ServiceServer/Server/TeamAccess.h"

namespace tarnu {

using nlohmann::json;
using Role = TeamWorkspace::Role;

namespace {

// Both placeholders of a route land in `parameters` in path order, so index 0 is the team and
// index 1, where the route has one, the drive's access id. `at` throws rather than reading past
// the end if a handler is bound to a pattern with too few.
const std::string& teamOf(const ServiceCall& call) { return call.parameters.at(0); }

// Works byte by byte on its own copy. The cast to unsigned char is needed because `std::tolower`
// is undefined for negative values, which a plain char above 127 can be.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Someone who passes the team check gets every drive row of the team, including drives they aren't
// on; no key material is in the answer.
ServiceResponse drives(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        json rows = json::array();
        for (const auto& drive : sql.query("SELECT access_id, drive_id, key_version, rotation_needed FROM drives "
                                           "WHERE team_id = ? ORDER BY access_id",
                                           {teamOf(call)})) {
            json row{{"driveId", drive.text(1)},
                     {"accessId", drive.text(0)},
                     {"keyVersion", drive.integer(2)},
                     {"rotationNeeded", drive.integer(3) != 0}};
            json people = json::array();
            // The left join keeps a person whose account row is missing; the email is then null
            // and the field is left out, while userId and role still appear.
            for (const auto& person : sql.query("SELECT p.account_id, a.email, p.role FROM drive_people p LEFT JOIN "
                                                "accounts a ON a.id = p.account_id WHERE p.team_id = ? AND "
                                                "p.access_id = ? ORDER BY p.account_id",
                                                {teamOf(call), drive.text(0)})) {
                json entry{{"userId", person.text(0)}, {"role", person.text(2)}};
                if (auto email = person.optionalText(1)) entry["email"] = *email;
                // The caller's own role is copied up to the drive, so a drive without a "role"
                // field is one whose rows don't name the caller.
                if (person.text(0) == call.caller->account) row["role"] = person.text(2);
                people.push_back(entry);
            }
            row["people"] = people;
            rows.push_back(row);
        }
        return json{{"drives", rows}};
    }));
}

// Reads only keys wrapped for the caller and groups them by access id. With versions 1, 2 and 3
// stored for one drive, its entry holds three keys and a keyVersion of 3.
ServiceResponse driveKeys(ServiceServer& server, ServiceCall& call) {
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account);
        std::map<std::string, json> byAccess;
        for (const auto& row : sql.query("SELECT access_id, key_version, wrapped FROM drive_keys WHERE team_id = ? "
                                         "AND account_id = ? ORDER BY access_id, key_version",
                                         {teamOf(call), call.caller->account})) {
            // Keys stored before the drive went private reach only the people on it now.
            if (!TeamAccess::onDrive(sql, teamOf(call), row.text(0), call.caller->account)) continue;
            // Indexing creates a null entry on first sight, which the next line fills in. It must
            // stay after the skip above, or a drive the caller isn't on would leave an empty entry
            // in the answer.
            json& drive = byAccess[row.text(0)];
            if (drive.is_null()) drive = json{{"accessId", row.text(0)}, {"keyVersion", 0}, {"keys", json::array()}};
            drive["keys"].push_back({{"keyVersion", row.integer(1)}, {"wrapped", row.text(2)}});
            // This is the highest version the caller holds a key for, not the drive's own
            // key_version, so it can differ from what `drives` reports.
            drive["keyVersion"] = std::max(drive["keyVersion"].get<std::int64_t>(), row.integer(1));
        }
        json list = json::array();
        for (auto& [access, drive] : byAccess) list.push_back(std::move(drive));
        return json{{"drives", list}};
    }));
}

ServiceResponse putDriveKeys(ServiceServer& server, ServiceCall& call) {
    // Lowered once here, so the checks and the stored row use the same spelling whatever case the
    // path was written in.
    const std::string access = lowered(call.parameters.at(1));
    const json& body = call.object();
    auto keys = body.find("keys");
    // An empty list passes and ends as "stored": 0, though the caller must still pass the team and
    // drive checks.
    if (keys == body.end() || !keys->is_array() || keys->size() > 1000)
        throw ServiceRefusal(400, "bad_request", "keys is a list of at most 1000 keys.");
    for (const auto& key : *keys) {
        // The order matters: each `contains` guards the lookup after it, since indexing a const
        // object by a missing key is undefined. Sizes are in bytes.
        const bool shaped = key.is_object() && key.contains("userId") && key["userId"].is_string() &&
                            key["userId"].get<std::string>().size() <= 128 && key.contains("wrapped") &&
                            key["wrapped"].is_string() && key["wrapped"].get<std::string>().size() <= 4096 &&
                            key.contains("keyVersion") && key["keyVersion"].is_number_integer() &&
                            key["keyVersion"].get<std::int64_t>() >= 1;
        if (!shaped) throw ServiceRefusal(400, "bad_request", "Each key names userId, keyVersion and wrapped.");
    }
    server.database().transaction([&](SQLTransaction& sql) {
        TeamAccess::require(sql, teamOf(call), call.caller->account, Role::member);
        if (!TeamAccess::onDrive(sql, teamOf(call), access, call.caller->account))
            throw ServiceRefusal(403, "forbidden", "You aren't on that drive.");
        // Anyone on a private drive keeps copies of their own; handing its
        // key to another is an editor's, as every computer holds it.
        const bool handsOut = !TeamAccess::isRestricted(sql, teamOf(call), access) ||
                              sql.row(
                                  "SELECT 1 FROM drive_people WHERE team_id = ? AND access_id = ? AND account_id = ? "
                                  "AND role = 'editor'",
                                  {teamOf(call), access, call.caller->account});
        for (const auto& key : *keys) {
            const std::string user = key["userId"];
            if (user != call.caller->account && !handsOut)
                throw ServiceRefusal(403, "forbidden", "Only an editor of the drive hands its key to others.");
            // Asked for each key, the caller's own included. It tests membership of the team, not
            // the drive's rows, which `driveKeys` applies on reading.
            if (!TeamAccess::roleOf(sql, teamOf(call), user))
                throw ServiceRefusal(404, "not_member", "That person isn't in the team.");
            // Sending version 2 again for the same person replaces its wrapped text, while version
            // 3 adds a row beside it, so older versions stay readable.
            sql.execute(
                "INSERT INTO drive_keys (team_id, access_id, account_id, key_version, wrapped) VALUES (?, ?, ?, ?, "
                "?) ON CONFLICT (team_id, access_id, account_id, key_version) DO UPDATE SET wrapped = "
                "excluded.wrapped",
                {teamOf(call), access, user, key["keyVersion"].get<std::int64_t>(), key["wrapped"].get<std::string>()});
        }
    });
    // Counts the entries sent, not distinct rows: two entries for the same person and version
    // count as 2 but leave one row, the later.
    return jsonAnswer(200, json{{"stored", keys->size()}});
}

}  // namespace

std::vector<ServiceRoute> driveAccessRoutes() {
    const std::string ws = "workspaces";
    return {
        {"GET", {"v1", ws, "{}", "drives"}, true, 0, drives},
        {"GET", {"v1", ws, "{}", "drives", "keys"}, true, 0, driveKeys},
        {"PUT", {"v1", ws, "{}", "drives", "{}", "keys"}, true, 2 * 1024 * 1024, putDriveKeys},
    };
}

}  // namespace tarnu
