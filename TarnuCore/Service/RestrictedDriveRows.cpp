/*
 * Turns restricted-drive replies into row structs and wrapped keys into request JSON, through
 * from_json and to_json overloads that nlohmann::json finds by argument-dependent lookup. The
 * strict ServiceJSON readers do the checking, so one bad field throws and fails the whole row.
 * List fields come back to the overloads here for each element.
 */
#include "TarnuCore/Service/RestrictedDriveRows.h"

#include <nlohmann/json.hpp>

#include "TarnuCore/Service/ServiceJSON.h"
#include "TarnuCrypto/Base64.h"

namespace tarnu::api {

using nlohmann::json;
using namespace ServiceJSON;

DriveKey::DriveKey(std::string user, std::int64_t version, ByteView key)
    : userId(std::move(user)), keyVersion(version), wrapped(base64Encode(key)) {}

void from_json(const json& in, DriveRow::Person& person) {
    person.userId = requiredString(in, "userId");
    person.email = optionalString(in, "email");
    person.role = required(in, "role").get<DriveRole>();
}

void from_json(const json& in, DriveRow& row) {
    row.driveId = requiredString(in, "driveId");
    row.accessId = requiredString(in, "accessId");
    row.keyVersion = requiredInteger(in, "keyVersion");
    row.rotationNeeded = requiredBool(in, "rotationNeeded");
    if (const json* role = optional(in, "role")) {
        row.role = role->get<DriveRole>();
    } else {
        // Clears a role left from an earlier decode when the struct is reused.
        row.role.reset();
    }
    // A missing or null list gives nothing, an empty array gives an empty vector.
    row.people = optionalList<DriveRow::Person>(in, "people");
}

void from_json(const json& in, DriveKeysRow::Key& key) {
    key.keyVersion = requiredInteger(in, "keyVersion");
    key.wrapped = requiredString(in, "wrapped");
}

void from_json(const json& in, DriveKeysRow& row) {
    row.accessId = requiredString(in, "accessId");
    row.keyVersion = requiredInteger(in, "keyVersion");
    row.keys = requiredList<DriveKeysRow::Key>(in, "keys");
}

void to_json(json& out, const DriveKey& key) {
    out = json{{"userId", key.userId}, {"keyVersion", key.keyVersion}, {"wrapped", key.wrapped}};
}

}  // namespace tarnu::api
