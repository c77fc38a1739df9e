/*
 * Resolves the index's matches for a query into drive files, in the order the search returns them.
 */
#include "Tarnu/Launcher/CollectionSearch.h"

namespace tarnu {

std::vector<DriveFile> LauncherModel::files(std::string_view matching, const SearchIndex& index,
                                            const std::map<std::string, DriveSearch::Found>& lookup) {
    std::vector<DriveFile> files;
    for (const auto& match : index.search(matching, collectionLimit)) {
        auto found = lookup.find(match.document.id);
        // A match without a `lookup` entry is dropped, so fewer files may return.
        if (found == lookup.end()) continue;
        files.push_back({found->second.drive, found->second.entry.fileId});
    }
    return files;
}

}  // namespace tarnu
