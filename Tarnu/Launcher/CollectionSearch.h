#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "SearchIndex/SearchIndex.h"
#include "Tarnu/Store/DriveMounts.h"
#include "Tarnu/Store/DriveSearch.h"

namespace tarnu {

// The launcher's model, so far only the search that turns a saved
// collection into files; the launcher itself grows around it.
class LauncherModel {
  public:
    // One more than a share link holds, so that a collection too large for a
    // link is refused as such instead of being cut short.
    static constexpr std::size_t collectionLimit = 2001;

    // The files the collection's query finds, in result order: at most
    // `collectionLimit` results, those the lookup does not know dropped.
    static std::vector<DriveFile> files(std::string_view matching, const SearchIndex& index,
                                        const std::map<std::string, DriveSearch::Found>& lookup);
};

}  // namespace tarnu
