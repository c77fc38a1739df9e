#include "Tarnu/Store/DriveAccess.h"

#include <fmt/format.h>

namespace tarnu {

std::string unreferencedObjectsKey(std::string_view workspaceId, const std::optional<UUID>& drive) {
    auto key = fmt::format("unreferencedObjects.{}", workspaceId);
    if (drive) key += ".d." + drive->lowercased();
    return key;
}

std::string uploadStateName(const UUID& fileId, KeyScope scope, std::int64_t keyVersion) {
    if (scope == KeyScope::team) return fileId.lowercased() + ".json";
    return fmt::format("{}.{}-v{}.json", fileId.lowercased(), rawValue(scope), keyVersion);
}

}  // namespace tarnu
