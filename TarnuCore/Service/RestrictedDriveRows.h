#pragma once

// The records of the restricted-drive endpoints. Reached as TarnuAPI::DriveRow
// and so on.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"
#include "TarnuCrypto/Bytes.h"

namespace tarnu::api {

// One restricted drive of a team.
struct DriveRow {
    struct Person {
        std::string userId;
        std::optional<std::string> email;
        DriveRole role = DriveRole::viewer;
        bool operator==(const Person&) const = default;
    };

    std::string driveId;
    std::string accessId;
    std::int64_t keyVersion = 0;
    bool rotationNeeded = false;
    std::optional<DriveRole> role;
    std::optional<std::vector<Person>> people;
    bool operator==(const DriveRow&) const = default;
};

// The wrapped keys of one restricted access for the caller.
struct DriveKeysRow {
    struct Key {
        std::int64_t keyVersion = 0;
        std::string wrapped;
        bool operator==(const Key&) const = default;
    };

    std::string accessId;
    std::int64_t keyVersion = 0;
    std::vector<Key> keys;
    bool operator==(const DriveKeysRow&) const = default;
};

// One drive key wrapped for one member, sent to the service.
struct DriveKey {
    // Keeps the standard base64 text (with padding) of the wrapped key.
    DriveKey(std::string userId, std::int64_t keyVersion, ByteView wrapped);

    std::string userId;
    std::int64_t keyVersion = 0;
    std::string wrapped;
    bool operator==(const DriveKey&) const = default;
};

void from_json(const nlohmann::json& json, DriveRow::Person& person);
void from_json(const nlohmann::json& json, DriveRow& row);
void from_json(const nlohmann::json& json, DriveKeysRow::Key& key);
void from_json(const nlohmann::json& json, DriveKeysRow& row);
void to_json(nlohmann::json& json, const DriveKey& key);

}  // namespace tarnu::api
