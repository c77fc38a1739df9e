/*
 * Works out one user's role on a drive from the team role, the restriction and the drive's people.
 */
#include "Tarnu/Teams/DriveAccess.h"

namespace tarnu {

const DriveAccessState DriveAccessState::unrestricted{};

std::optional<DriveRole> DriveAccessState::role(const std::optional<std::string>& userId,
                                                TeamWorkspace::Role teamRole) const {
    const bool teamViewer = teamRole == TeamWorkspace::Role::viewer;
    if (!isRestricted) return teamViewer ? DriveRole::viewer : DriveRole::editor;
    if (!people || !userId) return std::nullopt;
    // The team role caps the drive role: a team viewer listed as editor gets viewer.
    for (const auto& person : *people)
        if (person.id == *userId) return teamViewer ? DriveRole::viewer : person.role;
    return std::nullopt;
}

}  // namespace tarnu
