/*
 * Keeps a drive's people in memory and converts them to and from the JSON text that gets sealed.
 * Reading goes through small checked getters, and the first violation throws, so a caller gets a
 * complete list or none. Sealing, opening and the size limit on sealed bytes are left to callers.
 * Sorting happens only in put(); the constructor and decode() keep the order they are given.
 */
#include "TarnuCore/RestrictedDrives/DriveAccessList.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "TarnuCore/Platform/ISO8601.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu {

using JSON = nlohmann::json;

namespace {

// Never returns, which the checks below rely on: required() would otherwise go on to dereference
// end().
[[noreturn]] void malformed(const std::string& what) {
    throw std::runtime_error("The drive's list of people is malformed: " + what + ".");
}

// The reference points into the given object, so that must outlive it. A key holding null counts
// as present and fails at the type check instead.
const JSON& required(const JSON& in, const char* key) {
    auto found = in.find(key);
    if (found == in.end()) malformed(std::string("no \"") + key + "\"");
    return *found;
}

std::string requiredString(const JSON& in, const char* key) {
    const JSON& value = required(in, key);
    if (!value.is_string()) malformed(std::string("\"") + key + "\" is not text");
    return value.get<std::string>();
}

std::int64_t requiredInteger(const JSON& in, const char* key) {
    const JSON& value = required(in, key);
    // 2 passes; 2.0 and "2" do not.
    if (!value.is_number_integer()) malformed(std::string("\"") + key + "\" is not a whole number");
    return value.get<std::int64_t>();
}

}  // namespace

DriveAccessList::Entry::Entry(std::string user, std::string mail, DriveRole r, ByteView publicKeyBytes,
                              const std::optional<Bytes>& signingKeyBytes, std::chrono::system_clock::time_point when)
    : userId(std::move(user)),
      email(std::move(mail)),
      role(r),
      publicKey(base64Encode(publicKeyBytes)),
      signingKey(signingKeyBytes ? std::optional<std::string>(base64Encode(*signingKeyBytes)) : std::nullopt),
      added(when) {}

// decode() checks only that the key is text, so one that is not base64 or has the wrong length
// shows up here, as none, without failing the whole list.
std::optional<Bytes> DriveAccessList::Entry::publicKeyData() const {
    auto bytes = base64Decode(publicKey);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return bytes;
}

DriveAccessList::DriveAccessList(std::string workspace, UUID access, std::int64_t version, std::vector<Entry> list)
    : workspaceId(std::move(workspace)), accessId(access), keyVersion(version), people(std::move(list)) {}

// The first match wins. The pointer goes into the vector, so put() or another change to the list
// can leave it dangling.
const DriveAccessList::Entry* DriveAccessList::entry(const std::string& userId) const {
    auto found = std::find_if(people.begin(), people.end(), [&](const Entry& e) { return e.userId == userId; });
    return found == people.end() ? nullptr : &*found;
}

void DriveAccessList::put(Entry entry) {
    // Must come before the push: the comparison reads entry.userId, which the move below gives
    // away.
    std::erase_if(people, [&](const Entry& e) { return e.userId == entry.userId; });
    people.push_back(std::move(entry));
    // std::string compares as unsigned bytes: UTF-8 in Unicode scalar order.
    std::stable_sort(people.begin(), people.end(), [](const Entry& a, const Entry& b) {
        // Someone put again with a later date moves down the list; of two people added at the same
        // instant, "a" comes before "b".
        if (a.added != b.added) return a.added < b.added;
        return a.userId < b.userId;
    });
}

Bytes DriveAccessList::json() const {
    JSON list = JSON::array();
    for (const auto& each : people) {
        // Only whole seconds are written, so an added time with a fraction does not read back
        // equal.
        JSON entry{{"added", wholeSecondISO8601(each.added)},
                   {"email", each.email},
                   {"publicKey", each.publicKey},
                   {"role", std::string(rawValue(each.role))},
                   {"userId", each.userId}};
        // Left out rather than written as null, because decode() refuses a signing key that is
        // present but not text.
        if (each.signingKey) entry["signingKey"] = *each.signingKey;
        list.push_back(std::move(entry));
    }
    // nlohmann's objects keep their keys sorted.
    const std::string text = JSON{
        {"accessId", accessId.uppercased()},
        {"format", format},
        {"keyVersion", keyVersion},
        {"people", std::move(list)},
        {"workspaceId",
         workspaceId}}.dump();
    return Bytes(text.begin(), text.end());
}

DriveAccessList DriveAccessList::decode(ByteView bytes) {
    // Without exceptions, a parse failure gives a discarded value, which is no object either, so
    // both cases end in the same error below.
    const JSON in = JSON::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!in.is_object()) malformed("not a JSON object");
    DriveAccessList list;
    // Kept as read and written back by json(): a list read with format 2 stays at 2.
    list.format = requiredInteger(in, "format");
    list.workspaceId = requiredString(in, "workspaceId");
    auto access = UUID::parse(requiredString(in, "accessId"));
    if (!access) malformed("\"accessId\" is not a UUID");
    list.accessId = *access;
    list.keyVersion = requiredInteger(in, "keyVersion");
    const JSON& people = required(in, "people");
    if (!people.is_array()) malformed("\"people\" is not a list");
    // Checked before any entry is built; exactly maxPeople still passes.
    if (people.size() > maxPeople) malformed("too many people");
    for (const auto& each : people) {
        if (!each.is_object()) malformed("a person is not an object");
        Entry entry;
        entry.userId = requiredString(each, "userId");
        entry.email = requiredString(each, "email");
        auto role = driveRoleFromRawValue(requiredString(each, "role"));
        if (!role) malformed("unknown role");
        entry.role = *role;
        entry.publicKey = requiredString(each, "publicKey");
        if (auto signing = each.find("signingKey"); signing != each.end()) {
            if (!signing->is_string()) malformed("\"signingKey\" is not text");
            entry.signingKey = signing->get<std::string>();
        }
        auto added = parseWholeSecondISO8601(requiredString(each, "added"));
        if (!added) malformed("\"added\" is not a date");
        entry.added = *added;
        // Repeated user ids are kept here; entry() then answers the first, and put() for that
        // person removes them all.
        list.people.push_back(std::move(entry));
    }
    return list;
}

}  // namespace tarnu
