#include "TarnuCore/Scopes/FolderScope.h"

#include <algorithm>

namespace tarnu {

std::optional<std::pair<std::int64_t, Vault>> FolderScope::newest() const {
    if (keys.empty()) return std::nullopt;
    const auto& [version, key] = *keys.rbegin();
    return std::pair<std::int64_t, Vault>(version, Vault(key));
}

std::optional<Vault> FolderScope::vault(std::int64_t version) const {
    auto found = keys.find(std::max<std::int64_t>(version, 1));
    if (found == keys.end()) return std::nullopt;
    return Vault(found->second);
}

}  // namespace tarnu
