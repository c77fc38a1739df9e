/*
 * Turns typed text into a name fit to store, or into one of the caller's teams. Names are compared
 * by match key and ids byte for byte, and all names are tried before the first id.
 */
#include "TarnuCore/Teams/TeamNames.h"

#include <memory>
#include <stdexcept>

#include "TarnuCore/Catalog/CatalogText.h"
#include "TarnuCore/Teams/TeamError.h"

namespace tarnu::TeamNames {

std::string check(std::string_view name) {
    auto trimmed = trimmedName(name);
    if (!trimmed || trimmed->empty() || characterCount(*trimmed) > static_cast<std::size_t>(maxLength))
        throw TeamError::badName();
    return *trimmed;
}

TeamWorkspace find(std::string_view text, const std::vector<TeamWorkspace>& teams) {
    const std::string key = nameMatchKey(text);
    for (const auto& team : teams) {
        if (nameMatchKey(team.name) == key) return team;
    }
    for (const auto& team : teams) {
        if (team.id == text) return team;
    }
    throw TeamError::notFound(std::string(text));
}

}  // namespace tarnu::TeamNames
