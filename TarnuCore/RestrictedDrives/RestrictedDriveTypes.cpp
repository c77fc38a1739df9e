#include "TarnuCore/RestrictedDrives/RestrictedDriveTypes.h"

#include <nlohmann/json.hpp>

#include "TarnuCore/Service/ServiceJSON.h"

namespace tarnu {

std::string_view rawValue(DriveRole role) { return role == DriveRole::editor ? "editor" : "viewer"; }

std::optional<DriveRole> driveRoleFromRawValue(std::string_view text) {
    if (text == "editor") return DriveRole::editor;
    if (text == "viewer") return DriveRole::viewer;
    return std::nullopt;
}

void to_json(nlohmann::json& json, DriveRole role) { json = std::string(rawValue(role)); }

void from_json(const nlohmann::json& json, DriveRole& role) {
    auto value = driveRoleFromRawValue(ServiceJSON::asString(json));
    if (!value) throw ServiceJSON::ShapeError("unknown drive role");
    role = *value;
}

}  // namespace tarnu
