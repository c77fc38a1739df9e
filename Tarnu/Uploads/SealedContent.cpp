/*
 * Keeps a per-drive map from content id to the key id of the vault that sealed it, stored as one
 * JSON object in the drive's folder. Both changing paths, record and forget, load the whole map,
 * alter it in memory and write it back whole. A drive without a location loads as empty and cannot
 * be saved.
 */
#include "Tarnu/Uploads/SealedContent.h"

#include <nlohmann/json.hpp>

#include "Tarnu/Store/StoreJSON.h"

namespace tarnu::SealedContent {

namespace {

// Far more than one computer uploads between two syncs; a file beyond this
// is not ours.
constexpr std::size_t maxEntries = 1'000'000;

// The file is replaced by exactly this map, so a caller passes the full map and not just its
// changes.
bool save(const DriveScope& scope, const std::map<UUID, std::string>& sealed) {
    const auto location = scope.url("sealed-by.json");
    if (!location) return false;
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [content, keyID] : sealed) document[content.lowercased()] = keyID;
    StoreFiles::makeFolder(location->parent_path());
    return StoreFiles::writeWhole(*location, document.dump());
}

}  // namespace

std::map<UUID, std::string> load(const DriveScope& scope) {
    std::map<UUID, std::string> sealed;
    const auto location = scope.url("sealed-by.json");
    if (!location) return sealed;
    const auto document = StoreFiles::readJSON(*location);
    if (!document || !document->is_object() || document->size() > maxEntries) return sealed;
    for (const auto& [name, value] : document->items()) {
        auto content = UUID::parse(name);
        // A name that is no UUID or a value that is no string is skipped, and so disappears at the
        // next save.
        if (content && value.is_string()) sealed.emplace(*content, value.get<std::string>());
    }
    return sealed;
}

bool record(const DriveScope& scope, const UUID& contentId, const std::string& keyID) {
    return record(scope, std::map<UUID, std::string>{{contentId, keyID}});
}

bool record(const DriveScope& scope, const std::map<UUID, std::string>& sealedBy) {
    if (sealedBy.empty()) return true;
    auto sealed = load(scope);
    // A content recorded again takes the newer key id.
    for (const auto& [content, keyID] : sealedBy) sealed.insert_or_assign(content, keyID);
    return save(scope, sealed);
}

void forget(const DriveScope& scope, const std::set<UUID>& published) {
    auto sealed = load(scope);
    const auto before = sealed.size();
    std::erase_if(sealed, [&](const auto& item) { return published.contains(item.first); });
    // Entries are only erased here, so an equal size means an unchanged map.
    if (sealed.size() != before) save(scope, sealed);
}

}  // namespace tarnu::SealedContent
