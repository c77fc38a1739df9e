// Agent folder scopes. The owner registers a scope (its id, access, label
// and expiry; the folder and its keys stay in the owner's sealed list), an
// agent computer joins it once with the scope id from the owner's token and
// gets a session of the scope's own, the owner checks the computer's keys
// and proof, wraps the scope keys for it and exposes the drive objects it
// may fetch. The scope's session reaches its grant and the object routes:
// the exposed objects to fetch, and "f/<scope>/" of the owner's prefix, which
// is its own, to change. Revoking ends all of that at once.
//
// Scopes name objects of the owner's own prefix only, so every drive a scope
// reaches is the owner's personal drive.
#include "ServiceServer/Server/ServiceServer.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

using nlohmann::json;

namespace {

constexpr std::size_t maxLabelBytes = 256;
// The limit counts the encoded text: 16384 characters of base64 decode to at most 12288 bytes.
constexpr std::size_t maxKeyText = 16 * 1024;  // base64 of a public key, a proof or a wrapped key
constexpr std::size_t maxObjectsPerCall = 1000;
constexpr std::int64_t maxKeyVersion = 2'147'483'647;
constexpr std::int64_t latestSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z
// How long after registering a scope its computer may join.
constexpr std::int64_t joinWindowSeconds = 3600;

// Rows read with this list are used by position, so the order is part of the contract: 3 is
// created_at, 4 expires_at, 5 revoked_at, 10 agent_joined_at and 11 account_id. Moving a column
// without changing those numbers would break isLive, scopeRecord, ownScope and join. A new column
// goes at the end.
const char* const scopeColumns =
    "id, access, label, created_at, expires_at, revoked_at, agent_name, agent_public_key, agent_signing_key, "
    "agent_proof, agent_joined_at, account_id";

// The row must come from scopeColumns. A null expiry never ends, and the expiry second itself is
// already over: with expires_at 1000 the scope is live at 999 and ended at 1000. A revoked scope
// stays ended whatever its expiry says.
bool isLive(const SQLRow& row, std::int64_t now) { return row.isNull(5) && (row.isNull(4) || row.integer(4) > now); }

// Sorted by ascending version, which scopeRecord relies on to find the newest key. A scope without
// keys gives an empty list, not null.
json keysOf(SQLTransaction& sql, const std::string& id) {
    json keys = json::array();
    for (const auto& key : sql.query(
             "SELECT key_version, wrapped, grant_box FROM scope_keys WHERE scope_id = ? ORDER BY key_version", {id}))
        keys.push_back({{"keyVersion", key.integer(0)}, {"wrapped", key.text(1)}, {"grant", key.text(2)}});
    return keys;
}

// The owner's view of a scope. Times that aren't set are left out of the record rather than sent
// as null. The keys are read through the caller's transaction, the same one that read the row.
json scopeRecord(SQLTransaction& sql, const SQLRow& row, std::int64_t now) {
    json record{{"id", row.text(0)},           {"access", row.text(1)},    {"label", row.text(2)},
                {"createdAt", row.integer(3)}, {"live", isLive(row, now)}, {"keys", keysOf(sql, row.text(0))}};
    if (!row.isNull(4)) record["expiresAt"] = row.integer(4);
    if (!row.isNull(5)) record["revokedAt"] = row.integer(5);
    // join sets the five agent columns in one UPDATE, so a join time stands for all of them being
    // there.
    if (!row.isNull(10))
        record["agent"] = {{"name", row.text(6)},
                           {"publicKey", row.text(7)},
                           {"signingKey", row.text(8)},
                           {"proof", row.text(9)},
                           {"joinedAt", row.integer(10)}};
    // The last key is the highest version because of keysOf's order: versions 1, 2 and 5 give 5.
    // The check for an empty list must stay, as back() on one is undefined.
    if (!record["keys"].empty()) record["keyVersion"] = record["keys"].back()["keyVersion"];
    return record;
}

// Looks up by id alone, whoever owns the scope. Handlers acting for an owner go through ownScope
// instead; join, myScope and checkScopeObject have no owner to compare with and use this directly.
std::optional<SQLRow> scopeRow(SQLTransaction& sql, const std::string& id) {
    return sql.row(std::string("SELECT ") + scopeColumns + " FROM scopes WHERE id = ?", {id});
}

// The caller's own scope; another account's answers as one that never was.
SQLRow ownScope(SQLTransaction& sql, const Caller& caller, const std::string& id) {
    auto row = scopeRow(sql, id);
    if (!row || row->text(11) != caller.account) throw ServiceRefusal(404, "no_scope", "There is no such scope.");
    return *row;
}

// The result refers into `body`, so it is valid only as long as that is. `code` lets the key and
// join routes refuse with their own error code.
const json& member(const json& body, const char* name, const char* code = "bad_scope") {
    auto found = body.find(name);
    if (found == body.end()) throw ServiceRefusal(400, code, "The request lacks " + std::string(name) + ".");
    return *found;
}

// The length is tested before decoding, so an overlong text is never decoded. Decoding serves only
// as a check: the text is returned, and later stored, as the caller sent it.
std::string base64Text(const json& body, const char* name, const char* code) {
    const json& value = member(body, name, code);
    if (!value.is_string() || value.get_ref<const std::string&>().size() > maxKeyText ||
        !base64Decode(value.get<std::string>()))
        throw ServiceRefusal(400, code, std::string(name) + " is base64.");
    return value.get<std::string>();
}

// A lower-case scope id from the path or a body; 404 for what is no id.
std::string scopeId(const std::string& text) {
    auto id = UUID::parse(text);
    if (!id) throw ServiceRefusal(404, "no_scope", "There is no such scope.");
    // Ids are stored in lower case by createScope and compared as text in SQL, so an upper-case
    // spelling in a path would otherwise find nothing.
    return id->lowercased();
}

ServiceResponse createScope(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const json& idValue = member(body, "id");
    std::optional<UUID> id = idValue.is_string() ? UUID::parse(idValue.get<std::string>()) : std::nullopt;
    if (!id) throw ServiceRefusal(400, "bad_scope", "id is a UUID.");
    const json& access = member(body, "access");
    if (!access.is_string() || (access != "read" && access != "write"))
        throw ServiceRefusal(400, "bad_scope", "access is read or write.");
    const json& label = member(body, "label");
    if (!label.is_string() || label.get_ref<const std::string&>().size() > maxLabelBytes)
        throw ServiceRefusal(400, "bad_scope", "label is a text of at most 256 bytes.");
    // Stays null when the body has no expiresAt, which isLive reads as a scope without an end. An
    // explicit JSON null is no integer and is refused below.
    SQLValue expires = nullptr;
    if (auto found = body.find("expiresAt"); found != body.end()) {
        if (!found->is_number_integer() || found->get<std::int64_t>() < 0 || found->get<std::int64_t>() > latestSeconds)
            throw ServiceRefusal(400, "bad_scope", "expiresAt is a time in seconds.");
        expires = found->get<std::int64_t>();
    }
    const std::int64_t now = server.now();
    const std::string scope = id->lowercased();
    auto record = server.database().transaction([&](SQLTransaction& sql) {
        // The conflict is on the id alone, so an id can be registered once across all accounts. A
        // taken id changes no row, and the count of 0 becomes the 409; the existing scope is left
        // as it was.
        const auto made = sql.execute(
            "INSERT INTO scopes (id, account_id, access, label, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (id) DO NOTHING",
            {scope, call.caller->account, access.get<std::string>(), label.get<std::string>(), now, expires});
        if (made != 1) throw ServiceRefusal(409, "scope_exists", "That scope is registered already.");
        // Read back inside the transaction that inserted it, so the row is there to dereference.
        return scopeRecord(sql, *scopeRow(sql, scope), now);
    });
    return jsonAnswer(200, record);
}

ServiceResponse listScopes(ServiceServer& server, ServiceCall& call) {
    // Taken once, so all scopes in the answer are judged live or ended at the same moment.
    const std::int64_t now = server.now();
    auto scopes = server.database().transaction([&](SQLTransaction& sql) {
        json list = json::array();
        // Ended scopes are listed too, told apart by `live`. The id settles the order of scopes
        // created in the same second.
        for (const auto& row : sql.query(
                 std::string("SELECT ") + scopeColumns + " FROM scopes WHERE account_id = ? ORDER BY created_at, id",
                 {call.caller->account}))
            list.push_back(scopeRecord(sql, row, now));
        return list;
    });
    return jsonAnswer(200, json{{"scopes", scopes}});
}

ServiceResponse getScope(ServiceServer& server, ServiceCall& call) {
    const std::string id = scopeId(call.parameters.at(0));
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        return scopeRecord(sql, ownScope(sql, *call.caller, id), now);
    }));
}

// Revoking deletes nothing: keys and exposed objects keep their rows. Access ends because
// checkScopeObject and myScope read the scope's row again on each call and find it no longer live.
ServiceResponse revokeScope(ServiceServer& server, ServiceCall& call) {
    const std::string id = scopeId(call.parameters.at(0));
    server.database().transaction([&](SQLTransaction& sql) {
        // Called for its 404 alone; the UPDATE below doesn't look at the account.
        ownScope(sql, *call.caller, id);
        // A second revoke matches no row, so the first revocation time is kept and the caller
        // still gets a plain success.
        sql.execute("UPDATE scopes SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL", {server.now(), id});
    });
    return jsonAnswer(200, json{{"revoked", true}});
}

// Stores one version of the scope's keys for the joined computer, which collects it through
// myScope. A key can't be stored before the join, since it is wrapped for the public key that the
// join brings.
ServiceResponse putKey(ServiceServer& server, ServiceCall& call) {
    const std::string id = scopeId(call.parameters.at(0));
    const json& body = call.object();
    const json& version = member(body, "keyVersion", "bad_key");
    if (!version.is_number_integer() || version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > maxKeyVersion)
        throw ServiceRefusal(400, "bad_key", "keyVersion is a key version.");
    const std::string wrapped = base64Text(body, "wrapped", "bad_key");
    const std::string grant = base64Text(body, "grant", "bad_key");
    const std::int64_t now = server.now();
    server.database().transaction([&](SQLTransaction& sql) {
        SQLRow row = ownScope(sql, *call.caller, id);
        if (!isLive(row, now)) throw ServiceRefusal(410, "revoked", "That scope has ended.");
        if (row.isNull(10)) throw ServiceRefusal(409, "not_joined", "No computer has joined that scope yet.");
        // A stored version is never overwritten: sending version 3 twice gives 409 the second
        // time, and changed keys need a new number.
        const auto stored = sql.execute(
            "INSERT INTO scope_keys (scope_id, key_version, wrapped, grant_box) VALUES (?, ?, ?, ?) ON CONFLICT "
            "(scope_id, key_version) DO NOTHING",
            {id, version.get<std::int64_t>(), wrapped, grant});
        if (stored != 1) throw ServiceRefusal(409, "key_exists", "That key version is stored already.");
    });
    return jsonAnswer(200, json{{"keyVersion", version}});
}

// Changes which of the owner's objects the scope may fetch. Keys are kept in the caller's form,
// without the account's bucket prefix, because checkScopeObject compares them before that prefix
// is added.
ServiceResponse setObjects(ServiceServer& server, ServiceCall& call) {
    const std::string id = scopeId(call.parameters.at(0));
    const json& body = call.object();
    const json& add = member(body, "add");
    const json& remove = member(body, "remove");
    if (!add.is_array() || !remove.is_array() || add.size() + remove.size() > maxObjectsPerCall)
        throw ServiceRefusal(400, "bad_request", "add and remove take at most 1000 keys together.");
    std::vector<std::string> adds;
    std::vector<std::string> removes;
    // All keys are checked before the transaction starts, so one bad key refuses the call with
    // nothing changed.
    for (const auto& key : add) adds.push_back(checkedObjectKey(key));
    for (const auto& key : remove) removes.push_back(checkedObjectKey(key));
    auto count = server.database().transaction([&](SQLTransaction& sql) {
        ownScope(sql, *call.caller, id);
        // Adds run before removes, so a key in both lists ends up not exposed. Adding an exposed
        // key or removing an absent one changes nothing.
        for (const auto& key : adds)
            sql.execute(
                "INSERT INTO scope_objects (scope_id, object_key) VALUES (?, ?) ON CONFLICT (scope_id, object_key) "
                "DO NOTHING",
                {id, key});
        for (const auto& key : removes)
            sql.execute("DELETE FROM scope_objects WHERE scope_id = ? AND object_key = ?", {id, key});
        // The total after the call, not the number changed: with 3 exposed, adding 2 new keys and
        // removing 1 of the old gives 4. COUNT yields a row even for no objects, so the result can
        // be dereferenced.
        return sql.row("SELECT COUNT(*) FROM scope_objects WHERE scope_id = ?", {id})->integer(0);
    });
    return jsonAnswer(200, json{{"objects", count}});
}

// Runs without a signed-in caller: the scope id is what the computer has to show, and the account
// comes from the scope's row.
ServiceResponse join(ServiceServer& server, ServiceCall& call) {
    const std::string id = scopeId(call.parameters.at(0));
    const json& body = call.object();
    const std::string publicKey = base64Text(body, "publicKey", "bad_join");
    const std::string signingKey = base64Text(body, "signingKey", "bad_join");
    const std::string proof = base64Text(body, "proof", "bad_join");
    const json& name = member(body, "name", "bad_join");
    if (!name.is_string() || name.get_ref<const std::string&>().size() > ServiceLimits::maxDeviceNameBytes)
        throw ServiceRefusal(400, "bad_join", "name is a text of at most 128 bytes.");
    // Counted per peer and ahead of any database work. Malformed bodies are refused above and
    // don't use up tries.
    if (!server.limiter().allow("scope-join " + call.request.peer, server.config().startsPerWindow, server.now()))
        throw ServiceRefusal(429, "slow_down", "Too many tries. Wait a minute and try again.");
    const std::int64_t now = server.now();
    const auto& config = server.config();
    auto session = server.database().transaction([&](SQLTransaction& sql) {
        auto row = scopeRow(sql, id);
        if (!row) throw ServiceRefusal(404, "no_scope", "There is no such scope.");
        if (!isLive(*row, now)) throw ServiceRefusal(410, "revoked", "That scope has ended.");
        if (!row->isNull(10)) throw ServiceRefusal(409, "already_joined", "A computer has joined that scope already.");
        // The last second of the window still counts: a scope created at 1000 can be joined up to
        // 4600 and is refused from 4601.
        if (now > row->integer(3) + joinWindowSeconds)
            throw ServiceRefusal(410, "join_expired", "The time to join that scope has passed.");
        // One computer per scope, however many ask at once.
        const auto taken = sql.execute(
            "UPDATE scopes SET agent_name = ?, agent_public_key = ?, agent_signing_key = ?, agent_proof = ?, "
            "agent_joined_at = ? WHERE id = ? AND agent_joined_at IS NULL",
            {name.get<std::string>(), publicKey, signingKey, proof, now, id});
        if (taken != 1) throw ServiceRefusal(409, "already_joined", "A computer has joined that scope already.");
        // The session is issued under the owner's account (column 11) but tied to this scope id,
        // which is what later limits it. The answer's user is then set to the scope's own record.
        json issued = issueDeviceSession(sql, config, row->text(11), name.get<std::string>(), std::nullopt, id);
        issued["user"] = scopeUserRecord(id);
        return issued;
    });
    return jsonAnswer(200, session);
}

// The scope id comes from the session, not the request, so a computer can ask for no grant but its
// own. Until the owner has called putKey, `keys` is an empty list.
ServiceResponse myScope(ServiceServer& server, ServiceCall& call) {
    if (!call.caller->scope) throw ServiceRefusal(404, "no_scope", "This computer isn't joined to a scope.");
    const std::int64_t now = server.now();
    return jsonAnswer(200, server.database().transaction([&](SQLTransaction& sql) {
        auto row = scopeRow(sql, *call.caller->scope);
        if (!row || !isLive(*row, now)) throw ServiceRefusal(403, "revoked", "That scope has ended.");
        json grant{{"id", row->text(0)},
                   {"access", row->text(1)},
                   {"label", row->text(2)},
                   {"keys", keysOf(sql, row->text(0))}};
        if (!row->isNull(4)) grant["expiresAt"] = row->integer(4);
        return grant;
    }));
}

}  // namespace

json scopeUserRecord(const std::string& scope) {
    return json{{"id", "scope:" + scope}, {"quotaBytes", 0}, {"usedBytes", 0}};
}

// Returns quietly when the key is allowed and throws otherwise. BucketKeys calls it for each key,
// before adding the owner's prefix, so a revoked or expired scope is refused at the next key
// checked.
void checkScopeObject(SQLTransaction& sql, const Caller& caller, const std::string& key, ScopeUse use,
                      std::int64_t now) {
    // A session without a scope isn't limited here; BucketKeys applies the team and account rules
    // to it.
    if (!caller.scope) return;
    auto row = scopeRow(sql, *caller.scope);
    if (!row || !isLive(*row, now)) throw ServiceRefusal(403, "forbidden", "That scope has ended.");
    // The closing slash keeps one scope's folder from matching a longer name that merely starts
    // the same.
    const std::string own = "f/" + *caller.scope + "/";
    // The key must be longer than the prefix, so the bare "f/<scope>/" is no object of the scope.
    // Reading and writing are both allowed below it.
    if (key.size() > own.size() && key.compare(0, own.size(), own) == 0) return;
    // Exposed objects match by their whole key: exposing "a/b" doesn't open "a/b/c". They are for
    // reading, so a write to one falls through to the refusal.
    if (use == ScopeUse::read &&
        sql.row("SELECT 1 FROM scope_objects WHERE scope_id = ? AND object_key = ?", {*caller.scope, key}))
        return;
    throw ServiceRefusal(403, "forbidden", "That object is outside the scope.");
}

// join alone has false in the third place, since a computer that joins has no session yet.
std::vector<ServiceRoute> scopeRoutes() {
    const auto small = ServiceLimits::smallBody;
    return {
        // Before "/v1/scopes/{}", which "me" would match too.
        {"GET", {"v1", "scopes", "me"}, true, 0, myScope, true},
        {"POST", {"v1", "scopes"}, true, small, createScope},
        {"GET", {"v1", "scopes"}, true, 0, listScopes},
        {"GET", {"v1", "scopes", "{}"}, true, 0, getScope},
        {"DELETE", {"v1", "scopes", "{}"}, true, 0, revokeScope},
        {"PUT", {"v1", "scopes", "{}", "keys"}, true, small, putKey},
        {"PUT", {"v1", "scopes", "{}", "objects"}, true, ServiceLimits::linksBody, setObjects},
        {"POST", {"v1", "scopes", "{}", "join"}, false, small, join},
    };
}

}  // namespace tarnu
