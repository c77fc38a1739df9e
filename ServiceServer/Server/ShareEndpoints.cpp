// Share links. The owner registers a link with its sealed manifest, the
// object keys it may read, and the SHA-256 of the link's access secret; the
// key that opens the manifest lives only in the link's fragment, which no
// request carries. Everything a link allows is decided here: its expiry, its
// download limit and its revocation, and the access secret a holder presents
// (compared by digest in constant time, with failed tries bounded per link
// and address, since a password link's secret stands for the password too).
//
// A holder's page reads a link in three steps, none of them signed in:
//   GET  /v1/public/shares/{id}               what the page needs to derive
//                                             the access secret (salt, count)
//   POST /v1/public/shares/{id}/open          {"access"} -> the sealed manifest
//                                             (counts a view)
//   POST /v1/public/shares/{id}/downloads     {"access", "file"} -> a ticket
//                                             (counts a download)
//   GET  /v1/public/shares/{id}/files/{n}?offset=&length=
//                                             with X-Tarnu-Share-Ticket: the
//                                             sealed bytes, relayed from the store
// A ticket lets its file be read for the link lifetime; one download is one
// file fetched, so a limit of 1 lets one file go once.
#include <openssl/crypto.h>

#include <set>

#include "ServiceServer/Server/ServiceServer.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/ShareKey.h"
#include "TarnuCrypto/Teams/Base64URL.h"

namespace tarnu {

using nlohmann::json;

namespace {

// Bounds the store lookups one request can cause, since createShare asks the object store about
// each distinct key in turn.
constexpr std::size_t maxShareKeys = 2000;           // the share sheet's most files
// Counted in base64 characters, not decoded bytes: 786,432 characters hold at most 589,824 bytes
// of sealed manifest.
constexpr std::size_t maxManifestText = 768 * 1024;  // base64 of a 2000-file manifest, with room
constexpr std::size_t maxOwnerBoxText = 64 * 1024;
// In seconds, 315,360,000 in all. The bound also keeps `now + expiresIn` in createShare far from
// overflowing.
constexpr std::int64_t maxLifetime = 10LL * 365 * 86400;
constexpr std::int64_t maxDownloadLimit = 1'000'000'000;
// readFile holds the whole piece in memory before it answers, so this caps what one read costs. A
// larger file is fetched in several reads with growing offsets on the same ticket.
constexpr std::uint64_t maxRead = 16 * 1024 * 1024;

// The order here is a contract: the code below reads these columns by number, such as 2
// expires_at, 3 revoked_at, 5 download_limit, 7 downloads, 10 the file count and 13 access_digest.
// Add a column at the end, or renumber every use. The manifest is left out because it can be
// large; openShare selects it by itself.
const char* const shareColumns =
    "id, created_at, expires_at, revoked_at, password, download_limit, views, downloads, total_bytes, owner_box, "
    "(SELECT COUNT(*) FROM share_keys WHERE share_id = shares.id), salt, iterations, access_digest";

// The first match wins, so a link that is both revoked and expired reads as "revoked". The expiry
// second itself counts as expired: with expires_at 1000 the link is live at 999 and expired at
// 1000. A NULL expiry or limit means there is none. A link with limit 3 is used up once downloads
// reaches 3.
std::string stateOf(const SQLRow& row, std::int64_t now) {
    if (!row.isNull(3)) return "revoked";
    if (!row.isNull(2) && row.integer(2) <= now) return "expired";
    if (!row.isNull(5) && row.integer(7) >= row.integer(5)) return "limit_reached";
    return "live";
}

// What the owner sees of a link; holders get other answers. The access digest and the salt stay
// out of it. The state is worked out from the clock at each call rather than stored, so a link
// turns "expired" without any write.
json shareRecord(const ServiceServer& server, const SQLRow& row) {
    json share{{"id", row.text(0)},
               {"url", server.webAddress() + "/s/" + row.text(0)},
               {"createdAt", row.integer(1)},
               {"state", stateOf(row, server.now())},
               {"password", row.integer(4) != 0},
               {"views", row.integer(6)},
               {"downloads", row.integer(7)},
               {"fileCount", row.integer(10)},
               {"totalBytes", row.integer(8)},
               {"ownerBox", row.text(9)}};
    // Optional times and limits are left out of the record when NULL, so a client tests for the
    // key rather than for null.
    if (!row.isNull(2)) share["expiresAt"] = row.integer(2);
    if (!row.isNull(3)) share["revokedAt"] = row.integer(3);
    if (!row.isNull(5)) share["downloadLimit"] = row.integer(5);
    return share;
}

// Looks up by id alone, whoever owns the link, as the holder's side needs. Code acting for an
// owner must add its own account_id condition, as listShares and revokeShare do.
std::optional<SQLRow> shareRow(SQLTransaction& sql, const std::string& id) {
    return sql.row(std::string("SELECT ") + shareColumns + " FROM shares WHERE id = ?", {id});
}

// Returns a reference into `body`, so the body must outlive its use. A key present with the value
// null is found and returned; only an absent one is refused here.
const json& member(const json& body, const char* name) {
    auto found = body.find(name);
    if (found == body.end()) throw ServiceRefusal(400, "bad_request", "The request lacks " + std::string(name) + ".");
    return *found;
}

// The empty text is refused too, so a required field can't be passed as "". `most` counts bytes,
// not characters.
std::string text(const json& body, const char* name, std::size_t most) {
    const json& value = member(body, name);
    if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
        value.get_ref<const std::string&>().size() > most)
        throw ServiceRefusal(400, "bad_request", std::string(name) + " isn't a text the service takes.");
    return value.get<std::string>();
}

// null or an integer in [1, most].
std::optional<std::int64_t> optionalCount(const json& body, const char* name, std::int64_t most) {
    // The key has to be present even for "no limit": null means none, while leaving it out answers
    // 400.
    const json& value = member(body, name);
    if (value.is_null()) return std::nullopt;
    // A JSON number too big for a signed 64-bit integer turns negative in the conversion, so the
    // lower bound refuses it.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > most)
        throw ServiceRefusal(400, "bad_request", std::string(name) + " is out of range.");
    return value.get<std::int64_t>();
}

// True for an empty text as well, so the caller checks the length itself. Upper case is refused
// because checkAccess compares the stored digest byte for byte with one written in lower case.
bool isLowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Checks the whole body first, then asks the store about the files, and opens the database
// transaction last, so no transaction stays open while the store is answering.
ServiceResponse createShare(ServiceServer& server, ServiceCall& call) {
    const json& body = call.object();
    const std::string manifest = text(body, "manifest", maxManifestText);
    // Decoded only to prove it is base64; the text is stored and later handed out as it came,
    // since the service can't read what is sealed inside.
    if (!base64Decode(manifest)) throw ServiceRefusal(400, "bad_request", "manifest is base64.");
    const std::string accessHash = text(body, "accessHash", 64);
    if (accessHash.size() != 64 || !isLowerHex(accessHash))
        throw ServiceRefusal(400, "bad_request", "accessHash is 64 lower-case hexadecimal digits.");
    const json& password = member(body, "password");
    if (!password.is_boolean()) throw ServiceRefusal(400, "bad_request", "password is true or false.");
    // Both stay NULL for a link without a password, and shareInfo then leaves them out of its
    // answer.
    SQLValue salt = nullptr;
    SQLValue iterations = nullptr;
    if (password.get<bool>()) {
        const std::string saltText = text(body, "salt", 64);
        auto saltBytes = base64Decode(saltText);
        // JSON integers parsed from the request are unsigned only when not negative, so -1 and 1.5
        // both fail the type test. The upper bound is checked before the cast to a signed value.
        const json& count = member(body, "iterations");
        if (!saltBytes || saltBytes->size() != ShareKey::saltSize || !count.is_number_unsigned() ||
            count.get<std::uint64_t>() < 1 || count.get<std::uint64_t>() > ShareKey::maxIterations)
            throw ServiceRefusal(400, "bad_request", "A password link has a 16-byte salt and an iteration count.");
        salt = saltText;
        iterations = static_cast<std::int64_t>(count.get<std::uint64_t>());
    } else if (body.contains("salt") || body.contains("iterations")) {
        // Tests for the keys being there at all, so even `"salt": null` is refused when password
        // is false.
        throw ServiceRefusal(400, "bad_request", "A link without a password has no salt.");
    }
    // A span in seconds from now, stored as an absolute time: created at 1000 with expiresIn 3600,
    // the link expires at 4600.
    const auto expiresIn = optionalCount(body, "expiresIn", maxLifetime);
    const auto downloadLimit = optionalCount(body, "downloadLimit", maxDownloadLimit);
    const json& keyList = member(body, "keys");
    // An empty list is accepted. Such a link needs no object store, has size 0, and startDownload
    // refuses every file number for it.
    if (!keyList.is_array() || keyList.size() > maxShareKeys)
        throw ServiceRefusal(400, "bad_request", "keys is a list of at most 2000 object keys.");
    // The order of this list numbers the files: the index becomes the position a holder names in
    // "file" and in the read address. One bad key refuses the whole link.
    std::vector<std::string> keys;
    for (const auto& key : keyList) keys.push_back(checkedObjectKey(key));
    const std::string ownerBox = text(body, "ownerBox", maxOwnerBoxText);

    // A link reads only what the owner holds: every key is one of the
    // account's objects, which also gives the link's size.
    std::int64_t totalBytes = 0;
    if (!keys.empty()) {
        if (!server.objects())
            throw ServiceRefusal(503, "no_store", "This service has no object store. Give it one with --store-keys.");
        std::set<std::string> seen;
        for (const auto& key : keys) {
            // A key named twice is looked up and sized once but keeps both positions. For keys a,
            // b, a of 10 and 5 bytes, totalBytes is 15 while fileCount is 3.
            if (!seen.insert(key).second) continue;
            std::optional<std::uint64_t> size;
            // Outside the try block on purpose of the result: a 403 from here must reach the
            // caller as it is and not turn into the 502 below.
            const std::string bucketKey = server.ownObjectKey(call.caller->account, key);
            try {
                size = server.objects()->headObject(bucketKey);
            } catch (const std::exception&) {
                throw ServiceRefusal(502, "store_unavailable", "Tarnu's object store didn't answer. Try again.");
            }
            // An empty result means the store answered and has no such object, which is the
            // request's mistake; a store that failed to answer threw above and became 502.
            if (!size) throw ServiceRefusal(400, "unknown_object", "A file of that link isn't in your drive.");
            totalBytes += static_cast<std::int64_t>(*size);
        }
    }

    const std::string id = ServiceSecrets::identifier();
    const std::int64_t now = server.now();
    // The link and its keys are written in one transaction, so a holder can't find a link with
    // only part of its files.
    auto row = server.database().transaction([&](SQLTransaction& sql) {
        sql.execute(
            "INSERT INTO shares (id, account_id, manifest, access_digest, password, salt, iterations, created_at, "
            "expires_at, download_limit, total_bytes, owner_box) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, call.caller->account, manifest, accessHash, std::int64_t{password.get<bool>() ? 1 : 0}, salt,
             iterations, now, expiresIn ? SQLValue(now + *expiresIn) : SQLValue(nullptr),
             downloadLimit ? SQLValue(*downloadLimit) : SQLValue(nullptr), totalBytes, ownerBox});
        // The key is stored as the owner named it, without the account's prefix. readFile maps it
        // to the bucket key again through ownObjectKey, so both places must use the same mapping.
        for (std::size_t i = 0; i < keys.size(); ++i)
            sql.execute("INSERT INTO share_keys (share_id, position, object_key) VALUES (?, ?, ?)",
                        {id, static_cast<std::int64_t>(i), keys[i]});
        // The row was inserted just above in the same transaction, so the lookup finds it. Reading
        // it back also gives views and downloads, which the INSERT doesn't set.
        return *shareRow(sql, id);
    });
    return jsonAnswer(200, json{{"share", shareRecord(server, row)}});
}

// Ended links are listed too, each with its state, so the owner still sees what was revoked or has
// expired. The id breaks ties between links made in the same second, which keeps the order stable.
ServiceResponse listShares(ServiceServer& server, ServiceCall& call) {
    auto rows = server.database().transaction([&](SQLTransaction& sql) {
        return sql.query(
            std::string("SELECT ") + shareColumns + " FROM shares WHERE account_id = ? ORDER BY created_at DESC, id",
            {call.caller->account});
    });
    json shares = json::array();
    for (const auto& row : rows) shares.push_back(shareRecord(server, row));
    return jsonAnswer(200, json{{"shares", shares}});
}

// Calling it again does no harm: a link revoked at 1000 and revoked again at 2000 keeps 1000, and
// the answer is still 200 with the record.
ServiceResponse revokeShare(ServiceServer& server, ServiceCall& call) {
    const std::string& id = call.parameters.at(0);
    auto row = server.database().transaction([&](SQLTransaction& sql) -> std::optional<SQLRow> {
        // Once revoked a link stays revoked, with its first revocation time.
        sql.execute("UPDATE shares SET revoked_at = ? WHERE id = ? AND account_id = ? AND revoked_at IS NULL",
                    {server.now(), id, call.caller->account});
        // Drops the tickets already handed out. A ticket row names only its share, so the inner
        // SELECT is what keeps one account from ending the tickets of another's link.
        sql.execute(
            "DELETE FROM share_tickets WHERE share_id = ? AND share_id IN (SELECT id FROM shares WHERE "
            "account_id = ?)",
            {id, call.caller->account});
        auto found = sql.row(std::string("SELECT ") + shareColumns + " FROM shares WHERE id = ? AND account_id = ?",
                             {id, call.caller->account});
        return found;
    });
    // Another account's link is as unknown as one that never was.
    if (!row) throw ServiceRefusal(404, "share_not_found", "There is no shared link at this address.");
    return jsonAnswer(200, json{{"share", shareRecord(server, *row)}});
}

// ---- The holder's side ----------------------------------------------------------

// The link, when it may still be opened; the refusal a holder sees else.
// `counting` also refuses a link whose download limit is used up.
SQLRow openableShare(SQLTransaction& sql, const std::string& id, std::int64_t now, bool counting) {
    // Runs inside the caller's transaction and throws out of it. A revoked link is reported as
    // revoked even when it has expired as well, the same order as in stateOf.
    auto row = shareRow(sql, id);
    if (!row) throw ServiceRefusal(404, "share_not_found", "There is no shared link at this address.");
    if (!row->isNull(3)) throw ServiceRefusal(410, "share_revoked", "This link was turned off.");
    if (!row->isNull(2) && row->integer(2) <= now) throw ServiceRefusal(410, "share_expired", "This link has expired.");
    // Revoked and expired links have already been refused above, so stateOf can only answer
    // "limit_reached" or "live" here.
    if (counting && stateOf(*row, now) == "limit_reached")
        throw ServiceRefusal(410, "share_limit_reached", "This link has reached its download limit.");
    return *row;
}

// The holder's access secret against the registered digest, in constant time.
void checkAccess(ServiceServer& server, const ServiceCall& call, const SQLRow& share) {
    // Link and address together form the key, so wrong tries on one link don't use up the tries
    // for another, nor those of a different address.
    const std::string attempts = "share-access " + share.text(0) + " " + call.request.peer;
    const int most = server.config().shareAttemptsPerWindow;
    // Each try takes its place in the count before it is compared, so tries
    // sent at once cannot all slip under the limit; a right one is given back.
    if (!server.limiter().allow(attempts, most, server.now()))
        throw ServiceRefusal(429, "too_many_attempts", "Too many tries. Wait a minute and try again.");
    // A malformed or missing secret is refused after the try was counted and isn't given back, so
    // it uses up the window like a wrong one.
    const json& value = member(call.object(), "access");
    std::optional<Bytes> access = value.is_string() ? bytesFromBase64URL(value.get<std::string>()) : std::nullopt;
    if (!access || access->size() != 32) throw ServiceRefusal(400, "bad_request", "access is 32 bytes in base64url.");
    // The digest covers the 32 decoded bytes, not their base64url text, so the accessHash
    // registered in createShare has to be made from the raw bytes too.
    const std::string presented =
        ServiceSecrets::digest(std::string_view(reinterpret_cast<const char*>(access->data()), access->size()));
    const std::string registered = share.text(13);
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides. It returns 0 when they are equal.
    if (presented.size() == registered.size() &&
        CRYPTO_memcmp(presented.data(), registered.data(), presented.size()) == 0) {
        server.limiter().refund(attempts);
        return;
    }
    // The same failure is worded by kind of link: with a password the holder probably mistyped it,
    // without one the secret from the link itself is wrong or cut short.
    if (share.integer(4) != 0) throw ServiceRefusal(403, "wrong_password", "That password isn't right.");
    throw ServiceRefusal(403, "wrong_link", "This link isn't complete. Ask for the whole link again.");
}

// Answers before any secret is shown, so it gives only what the page needs to derive one. A link
// with its limit used up is refused already here, before a password is asked for.
ServiceResponse shareInfo(ServiceServer& server, ServiceCall& call) {
    auto row = server.database().transaction(
        [&](SQLTransaction& sql) { return openableShare(sql, call.parameters.at(0), server.now(), true); });
    json info{{"id", row.text(0)}, {"password", row.integer(4) != 0}};
    if (!row.isNull(11)) info["salt"] = row.text(11);
    if (!row.isNull(12)) info["iterations"] = row.integer(12);
    return jsonAnswer(200, info);
}

// The secret is checked between two transactions, and the view is counted only after it matched.
// Opening moves `views` alone; the download limit is untouched.
ServiceResponse openShare(ServiceServer& server, ServiceCall& call) {
    const std::string& id = call.parameters.at(0);
    auto row =
        server.database().transaction([&](SQLTransaction& sql) { return openableShare(sql, id, server.now(), true); });
    checkAccess(server, call, row);
    auto manifest = server.database().transaction([&](SQLTransaction& sql) {
        sql.execute("UPDATE shares SET views = views + 1 WHERE id = ?", {id});
        return sql.row("SELECT manifest FROM shares WHERE id = ?", {id})->text(0);
    });
    return jsonAnswer(200, json{{"manifest", manifest}});
}

ServiceResponse startDownload(ServiceServer& server, ServiceCall& call) {
    const std::string& id = call.parameters.at(0);
    // Read once, so the checks, the conditional count and the ticket's expiry all use the same
    // moment.
    const std::int64_t now = server.now();
    auto row = server.database().transaction([&](SQLTransaction& sql) { return openableShare(sql, id, now, true); });
    checkAccess(server, call, row);
    const json& file = member(call.object(), "file");
    // Files count from 0, so a link with 3 files takes 0, 1 and 2. This comes before the UPDATE
    // below, so a wrong number costs the link no download.
    if (!file.is_number_integer() || file.get<std::int64_t>() < 0 || file.get<std::int64_t>() >= row.integer(10))
        throw ServiceRefusal(404, "no_such_file", "That link has no such file.");
    const std::string ticket = ServiceSecrets::token();
    // May lie past the link's own expiry. That doesn't extend the link, because readFile checks
    // the link again on each read.
    const std::int64_t expires = now + server.config().linkLifetime;
    server.database().transaction([&](SQLTransaction& sql) {
        // The count moves only while the limit allows it, in the database,
        // so two holders cannot both take a link's last download.
        const std::int64_t counted = sql.execute(
            "UPDATE shares SET downloads = downloads + 1 WHERE id = ? AND revoked_at IS NULL AND (expires_at IS NULL "
            "OR expires_at > ?) AND (download_limit IS NULL OR downloads < download_limit)",
            {id, now});
        // No row changed means the link ended or filled up since the first check. With limit 1,
        // two holders may both pass that check at 0 downloads; the first UPDATE makes it 1, and
        // the second finds 1 < 1 false. Running openableShare again names the reason, such as a
        // revocation in between.
        if (counted != 1) {
            openableShare(sql, id, now, true);
            throw ServiceRefusal(410, "share_limit_reached", "This link has reached its download limit.");
        }
        // Clears the expired tickets of all links, not just this one, so the table is kept short
        // by the downloads themselves.
        sql.execute("DELETE FROM share_tickets WHERE expires_at <= ?", {now});
        // Only the ticket's digest is stored; the clear text leaves in this one answer and can't
        // be read back from the database.
        sql.execute("INSERT INTO share_tickets (digest, share_id, position, expires_at) VALUES (?, ?, ?, ?)",
                    {ServiceSecrets::digest(ticket), id, file.get<std::int64_t>(), expires});
    });
    return jsonAnswer(200, json{{"ticket", ticket}, {"expiresIn", server.config().linkLifetime}});
}

// Takes plain digits only: a missing or empty text, a sign or a space gives nothing. At most 15
// digits keeps the value at or below 999,999,999,999,999, so the sum can't overflow and the result
// also fits a signed 64-bit integer.
std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 15) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// One ticket serves as many reads as the holder needs until it expires, and none of them moves the
// download count; startDownload counted the file already.
ServiceResponse readFile(ServiceServer& server, ServiceCall& call) {
    const std::string& id = call.parameters.at(0);
    const auto position = decimal(call.parameters.at(1));
    const auto offset = decimal(call.target.value("offset"));
    const auto length = decimal(call.target.value("length"));
    if (!position || !offset || !length || *length > maxRead)
        throw ServiceRefusal(400, "bad_request", "A read names a file, an offset and at most 16 MiB.");
    auto ticket = call.request.header("X-Tarnu-Share-Ticket");
    // The length is capped before the text is hashed for the lookup.
    if (!ticket || ticket->empty() || ticket->size() > ServiceLimits::maxTokenBytes)
        throw ServiceRefusal(401, "no_ticket", "Start the download again.");
    const std::int64_t now = server.now();
    auto owned = server.database().transaction([&](SQLTransaction& sql) {
        // The download limit is left out here: with limit 1 the count is already 1 once the ticket
        // is issued, and checking it would refuse the very download it paid for. Revocation and
        // expiry still stop a download partway.
        openableShare(sql, id, now, false);
        // The ticket must match the link and the file number in the address, so a ticket for file
        // 0 can't read file 1. An unknown, expired or mismatched ticket gets the same answer.
        auto held = sql.row(
            "SELECT k.object_key, s.account_id FROM share_tickets t JOIN share_keys k ON k.share_id = t.share_id AND "
            "k.position = t.position JOIN shares s ON s.id = t.share_id WHERE t.digest = ? AND t.share_id = ? AND "
            "t.position = ? AND t.expires_at > ?",
            {ServiceSecrets::digest(*ticket), id, static_cast<std::int64_t>(*position), now});
        if (!held) throw ServiceRefusal(401, "no_ticket", "Start the download again.");
        // Account first, then object key, the reverse of the SELECT's order.
        return std::pair(held->text(1), held->text(0));
    });
    // Resolved for the link's owner, as the holder has no account here.
    const std::string key = server.ownObjectKey(owned.first, owned.second);
    if (!server.objects()) throw ServiceRefusal(503, "no_store", "This service has no object store.");
    std::optional<Bytes> bytes;
    try {
        bytes = server.objects()->readRange(key, *offset, *length);
    } catch (const std::exception&) {
        throw ServiceRefusal(502, "store_unavailable", "Tarnu's object store didn't answer. Try again.");
    }
    // The files were checked only when the link was made; the owner may have removed the object
    // since.
    if (!bytes) throw ServiceRefusal(404, "no_such_file", "That file is no longer in the owner's drive.");
    ServiceResponse response;
    response.status = 200;
    response.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    return response;
}

}  // namespace

// The third value of each route says whether it needs a signed-in caller. The owner's handlers use
// `call.caller` without testing it and so must stay on `true`; the public ones must not touch it.
// Routes without a body have the limit 0. None of them sets scopeSessions, so a scope's session
// can't manage links.
std::vector<ServiceRoute> shareRoutes() {
    const auto small = ServiceLimits::smallBody;
    return {
        {"GET", {"v1", "shares"}, true, 0, listShares},
        {"POST", {"v1", "shares"}, true, ServiceLimits::linksBody, createShare},
        {"DELETE", {"v1", "shares", "{}"}, true, 0, revokeShare},
        {"GET", {"v1", "public", "shares", "{}"}, false, 0, shareInfo},
        {"POST", {"v1", "public", "shares", "{}", "open"}, false, small, openShare},
        {"POST", {"v1", "public", "shares", "{}", "downloads"}, false, small, startDownload},
        {"GET", {"v1", "public", "shares", "{}", "files", "{}"}, false, 0, readFile},
    };
}

}  // namespace tarnu
