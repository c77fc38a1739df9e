/*
 * Converts a drive's set of pinned files to and from JSON and ties it to pinned.json in that
 * drive's folder, leaving the file work to StoreFiles.
 */
#include "Tarnu/Store/PinnedFiles.h"

#include "Tarnu/Store/StoreJSON.h"

namespace tarnu {

namespace F = StoreFields;

void to_json(nlohmann::json& out, const PinnedFiles& pinned) {
    auto ids = nlohmann::json::array();
    for (const auto& id : pinned.fileIds) ids.push_back(id.uppercased());
    out = nlohmann::json{{"fileIds", std::move(ids)}};
}

void from_json(const nlohmann::json& in, PinnedFiles& pinned) {
    F::object(in, "pinned files");
    const auto& ids = F::required(in, "fileIds");
    if (!ids.is_array()) throw StoreError(StoreError::Case::dataCorrupted, "fileIds is not a list");
    // Filled apart and moved over at the end, so an invalid id that throws midway leaves the
    // caller's set as it was. Ids listed twice collapse into one.
    PinnedFiles read;
    for (const auto& id : ids) read.fileIds.insert(F::uuid(id, "fileIds"));
    pinned = std::move(read);
}

std::optional<std::filesystem::path> PinnedFiles::url(const DriveScope& scope) { return scope.url("pinned.json"); }

PinnedFiles PinnedFiles::read(const DriveScope& scope) { return StoreFiles::loadWholeJSON<PinnedFiles>(url(scope)); }

bool PinnedFiles::write(const DriveScope& scope) const { return StoreFiles::saveWholeJSON(url(scope), *this); }

}  // namespace tarnu
