#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace tarnu {

// A person's role on a restricted drive. Its JSON form is the raw value;
// any other text fails decoding.
enum class DriveRole { editor, viewer };

std::string_view rawValue(DriveRole role);
std::optional<DriveRole> driveRoleFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, DriveRole role);
void from_json(const nlohmann::json& json, DriveRole& role);

}  // namespace tarnu
