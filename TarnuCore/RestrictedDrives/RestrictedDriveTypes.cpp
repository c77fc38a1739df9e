/*
 * Maps a drive role to its text and back, and makes nlohmann's JSON conversions use the same
 * words.
 */
#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"

#include <nlohmann/json.hpp>

namespace tarnu {

std::string_view rawValue(DriveRole role) { return role == DriveRole::editor ? "editor" : "viewer"; }

// The match is exact: "Editor" gives none.
std::optional<DriveRole> driveRoleFromRawValue(std::string_view text) {
    if (text == "editor") return DriveRole::editor;
    if (text == "viewer") return DriveRole::viewer;
    return std::nullopt;
}

void to_json(nlohmann::json& json, DriveRole role) { json = std::string(rawValue(role)); }

// Throws nlohmann's own exceptions for non-text and unknown text alike, leaving the role
// untouched.
void from_json(const nlohmann::json& json, DriveRole& role) {
    auto value = driveRoleFromRawValue(json.get_ref<const std::string&>());
    if (!value) throw nlohmann::json::other_error::create(599, "unknown drive role", &json);
    role = *value;
}

}  // namespace tarnu
