#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TarnuCrypto/Bytes.h"
#include "TarnuCrypto/UUID.h"

namespace tarnu {

class Vault;

// Which workspace a value belongs to: a team's id as the service gives it, or
// for the personal workspace the key id of the person's vault.
struct WorkspaceID {
    std::string id;
    bool personal = false;

    static WorkspaceID personalOf(const Vault& vault);

    bool operator==(const WorkspaceID&) const = default;
};

// Both keys are written always and required.
void to_json(nlohmann::json& json, const WorkspaceID& id);
void from_json(const nlohmann::json& json, WorkspaceID& id);

// One drive of a workspace, as the sealed drive list stores it. Names come
// from other people's computers: they are shown and compared, never used to
// build a path or an object key (those use the drive's id).
struct DriveInfo {
    using Date = std::chrono::system_clock::time_point;

    // 00000000-0000-4000-8000-000000000001 in every workspace.
    static const UUID mainId;

    UUID id;
    std::optional<std::string> workspaceId;
    std::string name;
    std::optional<UUID> forkedFrom;
    Date created{};
    std::optional<Date> deleted;
    Date modified{};
    // The drive id its drive-scope content keys derive from (forks in teams).
    std::optional<UUID> keyId;
    // The access id of a restricted drive.
    std::optional<UUID> access;
    // Absent or true in every normalised list.
    std::optional<bool> restricting;
    std::optional<std::string> icon;
    std::optional<std::string> color;

    DriveInfo() = default;
    // `modified` defaults to `created`.
    DriveInfo(UUID id, std::string name, std::optional<UUID> forkedFrom, Date created,
              std::optional<Date> deleted = std::nullopt, std::optional<Date> modified = std::nullopt,
              std::optional<std::string> workspaceId = std::nullopt);

    // The main drive: created and modified at the Unix epoch.
    static DriveInfo main(std::string name);

    bool isMain() const { return id == mainId; }
    bool isRestricted() const { return access.has_value(); }
    bool isFullyRestricted() const { return access.has_value() && restricting != true; }
    const UUID& keyDriveId() const { return keyId ? *keyId : id; }
    // The catalogue key without a workspace prefix.
    std::string manifestKey() const;

    // "drives/<id>/manifest.enc" after the workspace prefix (a team's
    // "workspaces/<id>/"), but exactly "manifest.enc" for the main drive of a
    // workspace without prefix. Ids in lower case.
    static std::string manifestKey(const UUID& driveId, const std::optional<WorkspaceID>& workspace);

    bool operator==(const DriveInfo&) const = default;
};

// Keys are the field names; absent optionals are left out, never null. Dates
// as whole-second ISO 8601 UTC texts, ids in upper case.
void to_json(nlohmann::json& json, const DriveInfo& drive);
void from_json(const nlohmann::json& json, DriveInfo& drive);

// The drive list of one workspace, deleted drives included, in stored order.
struct DriveList {
    std::int64_t format = 1;
    std::optional<std::string> workspaceId;
    std::vector<DriveInfo> drives;

    DriveList() = default;
    explicit DriveList(std::vector<DriveInfo> drives) : drives(std::move(drives)) {}
    // Only the main drive, named "Tarnu".
    static DriveList initial();

    // Drives not deleted: the main drive first, then by creation time, then by
    // upper-case id text.
    std::vector<DriveInfo> live() const;
    // Deleted drives, most recently deleted first (stable).
    std::vector<DriveInfo> recentlyDeleted() const;
    // Repaired and stamped for a workspace: a missing main drive is put in
    // front, the main drive is never deleted, forked or restricted, a false
    // `restricting` is dropped, and every drive carries the workspace's id.
    DriveList normalized(const WorkspaceID& workspace) const;

    // The plaintext of drives.enc: sorted keys, no white space.
    Bytes encode() const;
    // Throws nlohmann::json's errors when the document is not a drive list.
    static DriveList decode(ByteView plaintext);

    bool operator==(const DriveList&) const = default;
};

void to_json(nlohmann::json& json, const DriveList& list);
void from_json(const nlohmann::json& json, DriveList& list);

}  // namespace tarnu
