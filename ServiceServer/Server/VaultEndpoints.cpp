// The account's copy of the vault: one opaque sealed blob with a version.
// A put names the version it replaces and lands only when that is still the
// stored one (a conditional write in the database), so two computers that
// change the passphrase at once cannot lose either change unseen: the second
// gets 409 "version_conflict", reads again and decides.
#include "ServiceServer/Server/ServiceServer.h"

namespace tarnu {

using nlohmann::json;

namespace {

ServiceResponse vault(ServiceServer& server, ServiceCall& call) {
    auto row = server.database().transaction([&](SQLTransaction& sql) {
        return sql.row("SELECT blob, version, updated_by FROM vaults WHERE account_id = ?", {call.caller->account});
    });
    if (!row) return refusalAnswer(404, "no_vault", "Your account has no vault yet.");
    json answer{{"blob", row->text(0)}, {"version", row->integer(1)}};
    if (auto by = row->optionalText(2)) answer["updatedBy"] = *by;
    return jsonAnswer(200, answer);
}

ServiceResponse putVault(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    auto blob = body.find("blob");
    auto base = body.find("baseVersion");
    if (blob == body.end() || !blob->is_string() || base == body.end() || !base->is_number_integer())
        throw ServiceRefusal(400, "bad_request", "A vault put needs blob and baseVersion.");
    const std::string text = blob->get<std::string>();
    const std::int64_t baseVersion = base->get<std::int64_t>();
    if (text.empty() || text.size() > ServiceLimits::maxVaultBlobBytes || !isWellFormedUTF8(text))
        throw ServiceRefusal(400, "bad_request", "That vault isn't one the service can keep.");
    if (baseVersion < 0) throw ServiceRefusal(400, "bad_request", "baseVersion can't be negative.");
    const Caller& caller = *call.caller;
    auto version = server.database().transaction([&](SQLTransaction& sql) -> std::optional<std::int64_t> {
        auto device = sql.row("SELECT name FROM devices WHERE id = ?", {caller.device});
        const SQLValue by = device ? SQLValue(device->text(0)) : SQLValue(nullptr);
        std::int64_t changed = 0;
        if (baseVersion == 0) {
            changed = sql.execute(
                "INSERT INTO vaults (account_id, blob, version, updated_by) VALUES (?, ?, 1, ?) ON CONFLICT "
                "(account_id) DO NOTHING",
                {caller.account, text, by});
        } else {
            changed = sql.execute(
                "UPDATE vaults SET blob = ?, version = version + 1, updated_by = ? WHERE account_id = ? AND version = "
                "?",
                {text, by, caller.account, baseVersion});
        }
        if (changed != 1) return std::nullopt;
        return baseVersion + 1;
    });
    if (!version) return refusalAnswer(409, "version_conflict", "Your vault changed on another computer.");
    return jsonAnswer(200, json{{"version", *version}});
}

}  // namespace

std::vector<ServiceRoute> vaultRoutes() {
    return {
        {"GET", {"v1", "vault"}, true, 0, vault},
        {"PUT", {"v1", "vault"}, true, ServiceLimits::vaultBody, putVault},
    };
}

}  // namespace tarnu
