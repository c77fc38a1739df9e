#pragma once

#include <string_view>

namespace tarnu {

// Labels put in front of texts whose derived identifiers every program of
// the system must compute identically. Changing one of them changes the ids
// of existing items on every computer, so they are fixed once, here.

// Folder ids of catalogues converted from the legacy list of entries: the
// label followed by the folder's path.
inline constexpr std::string_view legacyFolderLabel = "tarnu-legacyfolder:";

// Ids of conflict copies: the label, the item's id, ":" and the content id
// of the version the copy keeps.
inline constexpr std::string_view conflictCopyLabel = "tarnu-conflictcopy:";

}  // namespace tarnu
