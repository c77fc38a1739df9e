/*
 * Answers which keys of a scope record can be used and whether the record is in force, and turns
 * the owner's list into JSON bytes and back. Writing goes from encode through recordJSON; reading
 * goes from decode through recordOf, which fetches each member and passes it to a reader for its
 * type. A mismatch in any of these readers ends in refuse, which throws. A field added to the
 * record must be added to both recordJSON and recordOf, or it is lost when the list is stored.
 */
#include "TarnuCore/Scopes/ScopeList.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/Teams/IdentityKey.h"

namespace tarnu {

using nlohmann::json;

std::string ScopeRecord::Agent::fingerprint() const {
    return IdentityKey::fingerprint(publicKey, ByteView(signingKey));
}

// A revoked date ends the scope whatever its time. An expiry equal to now has already passed, and
// a record without one does not run out.
bool ScopeRecord::isLive(Date now) const { return !revoked && (!expires || *expires > now); }

bool ScopeRecord::isLetIn() const {
    if (!agent) return false;
    // Tests whether the value is present, not whether it is true: a stored false returns false
    // here even when keys were granted.
    if (confirmed) return *confirmed;
    return !granted.empty();
}

std::optional<SymmetricKey> ScopeRecord::key(std::int64_t version) const {
    auto found = keys.find(version);
    // A key of the wrong length is treated like a missing one. decode does not check the length,
    // so this is where such a key is stopped.
    if (found == keys.end() || !isUsableKey(version, found->second)) return std::nullopt;
    return SymmetricKey(found->second);
}

std::optional<std::pair<std::int64_t, Vault>> ScopeRecord::newestGranted() const {
    if (granted.empty()) return std::nullopt;
    // Searches for the maximum instead of taking the last entry, because decode keeps the order it
    // reads and does not check that it ascends.
    const std::int64_t version = *std::max_element(granted.begin(), granted.end());
    auto held = key(version);
    // There is no step down to an older version: with 1 and 2 granted and a key for 1 only, the
    // result is nothing, not version 1.
    if (!held) return std::nullopt;
    return std::pair<std::int64_t, Vault>(version, Vault(*held));
}

std::vector<std::pair<std::int64_t, Vault>> ScopeRecord::keyVaults() const {
    std::vector<std::pair<std::int64_t, Vault>> out;
    // The map is ordered by number, so walking it backwards gives 10, 9, 2. Unusable keys are left
    // out.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (auto held = key(it->first)) out.emplace_back(it->first, Vault(*held));
    }
    return out;
}

const ScopeRecord* ScopeList::find(const UUID& id) const {
    auto found = std::find_if(scopes.begin(), scopes.end(), [&](const ScopeRecord& each) { return each.id == id; });
    // The pointer goes into the vector, so it is good only until scopes grows, shrinks or is
    // replaced.
    return found == scopes.end() ? nullptr : &*found;
}

ScopeRecord* ScopeList::find(const UUID& id) {
    // Casting const away is allowed because this overload runs on a list that is not const.
    return const_cast<ScopeRecord*>(static_cast<const ScopeList&>(*this).find(id));
}

// ---- Stored form --------------------------------------------------------------

namespace {

// Since it does not return, readers may use a value right after their check. Messages name the
// field and not its content, which may be a key; only a bad key version is quoted.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("not a scope list: " + what); }

// Fractions of a second are not stored, so a record created with one compares unequal to itself
// after encode and decode.
std::string date(ScopeRecord::Date at) { return wholeSecondISO8601(at); }

const json& member(const json& object, const char* name) {
    auto found = object.find(name);
    // A null counts as missing. The reference returned points into the object, which must outlive
    // it.
    if (found == object.end() || found->is_null()) refuse(std::string("no ") + name);
    return *found;
}

const json* optionalMember(const json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string text(const json& value, const char* name) {
    if (!value.is_string()) refuse(std::string(name) + " is not text");
    return value.get<std::string>();
}

std::int64_t integer(const json& value, const char* name) {
    // Both signed and unsigned integers pass; 1.0 is a floating-point number to nlohmann and is
    // refused.
    if (!value.is_number_integer()) refuse(std::string(name) + " is not an integer");
    return value.get<std::int64_t>();
}

Bytes bytes(const json& value, const char* name) {
    auto decoded = base64Decode(text(value, name));
    if (!decoded) refuse(std::string(name) + " is not base64");
    return std::move(*decoded);
}

UUID uuid(const json& value, const char* name) {
    auto parsed = UUID::parse(text(value, name));
    if (!parsed) refuse(std::string(name) + " is not an id");
    return *parsed;
}

ScopeRecord::Date dateOf(const json& value, const char* name) {
    auto parsed = parseWholeSecondISO8601(text(value, name));
    if (!parsed) refuse(std::string(name) + " is not a date");
    return *parsed;
}

bool truth(const json& value, const char* name) {
    if (!value.is_boolean()) refuse(std::string(name) + " is not true or false");
    return value.get<bool>();
}

json recordJSON(const ScopeRecord& record) {
    json keys = json::object();
    // As text, "10" sorts before "2"; the number order comes back when recordOf fills its map.
    for (const auto& [version, key] : record.keys) keys[std::to_string(version)] = base64Encode(key);
    json out{{"id", record.id.uppercased()},
             {"driveId", record.driveId.uppercased()},
             {"folderId", record.folderId.uppercased()},
             {"access", rawValue(record.access)},
             {"label", record.label},
             {"created", date(record.created)},
             {"keys", keys},
             {"granted", record.granted}};
    // Optional fields are written only when present, and recordOf reads an absent one as none.
    if (record.expires) out["expires"] = date(*record.expires);
    if (record.joinSecret) out["joinSecret"] = base64Encode(*record.joinSecret);
    if (record.agent) {
        out["agent"] = json{{"name", record.agent->name},
                            {"publicKey", base64Encode(record.agent->publicKey)},
                            {"signingKey", base64Encode(record.agent->signingKey)},
                            {"joined", date(record.agent->joined)}};
    }
    if (record.pairKey) out["pairKey"] = base64Encode(*record.pairKey);
    // Written for false as well, so the three states none, false and true all survive storage.
    if (record.confirmed) out["confirmed"] = *record.confirmed;
    if (record.revoked) out["revoked"] = date(*record.revoked);
    return out;
}

std::int64_t versionName(const std::string& name) {
    std::int64_t version = 0;
    // from_chars stops at the first character that is no digit, hence the comparison of end: "2x"
    // is refused. "-1" parses but fails the lower limit, and a number too large for 64 bits sets
    // error.
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), version);
    if (error != std::errc() || end != name.data() + name.size() || name.empty() || version < 1)
        refuse("key version " + name);
    return version;
}

ScopeRecord recordOf(const json& in) {
    if (!in.is_object()) refuse("a record is not an object");
    ScopeRecord record;
    record.id = uuid(member(in, "id"), "id");
    record.driveId = uuid(member(in, "driveId"), "driveId");
    record.folderId = uuid(member(in, "folderId"), "folderId");
    auto access = parseScopeAccess(text(member(in, "access"), "access"));
    if (!access) refuse("access");
    record.access = *access;
    record.label = text(member(in, "label"), "label");
    record.created = dateOf(member(in, "created"), "created");
    const json& keys = member(in, "keys");
    if (!keys.is_object()) refuse("keys is not an object");
    // Leading zeros are accepted, so "01" and "1" are both version 1. The members come sorted by
    // name, and emplace keeps the first, here "01".
    for (const auto& [name, key] : keys.items()) record.keys.emplace(versionName(name), bytes(key, "keys"));
    const json& granted = member(in, "granted");
    if (!granted.is_array()) refuse("granted is not a list");
    for (const auto& each : granted) record.granted.push_back(integer(each, "granted"));
    if (auto* value = optionalMember(in, "expires")) record.expires = dateOf(*value, "expires");
    if (auto* value = optionalMember(in, "joinSecret")) record.joinSecret = bytes(*value, "joinSecret");
    if (auto* value = optionalMember(in, "agent")) {
        if (!value->is_object()) refuse("agent is not an object");
        record.agent = ScopeRecord::Agent{
            text(member(*value, "name"), "name"), bytes(member(*value, "publicKey"), "publicKey"),
            bytes(member(*value, "signingKey"), "signingKey"), dateOf(member(*value, "joined"), "joined")};
    }
    if (auto* value = optionalMember(in, "pairKey")) record.pairKey = bytes(*value, "pairKey");
    if (auto* value = optionalMember(in, "confirmed")) record.confirmed = truth(*value, "confirmed");
    if (auto* value = optionalMember(in, "revoked")) record.revoked = dateOf(*value, "revoked");
    return record;
}

}  // namespace

Bytes ScopeList::encode() const {
    json records = json::array();
    for (const auto& record : scopes) records.push_back(recordJSON(record));
    // nlohmann's objects are ordered maps: dump() writes keys sorted, compact.
    std::string text = json{{"format", format}, {"scopes", records}}.dump();
    // Copied out before the wipe below clears the text.
    Bytes out = toBytes(text);
    // The text holds the scope keys; the caller wipes the bytes it is given.
    wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return out;
}

ScopeList ScopeList::decode(ByteView bytes) {
    // The last argument makes parse return a discarded value instead of throwing, so malformed
    // text ends in the same exception type as a wrong shape.
    json in = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (in.is_discarded() || !in.is_object()) refuse("not a JSON object");
    ScopeList list;
    list.format = integer(member(in, "format"), "format");
    const json& records = member(in, "scopes");
    if (!records.is_array()) refuse("scopes is not a list");
    // One bad record throws out of the loop, so the caller gets the whole list or an exception,
    // not a part of it.
    for (const auto& each : records) list.scopes.push_back(recordOf(each));
    return list;
}

}  // namespace tarnu
