#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarnu {

// The file:// URI of a local path, every byte outside the unreserved set and
// "/" percent-encoded, so that spaces, "#" and "%" in drive names survive.
std::string fileURI(const std::filesystem::path& path);

// Asks the session's file manager (org.freedesktop.FileManager1 over the
// user bus) to show one item selected; false when none answers.
bool showInFileManager(const std::filesystem::path& item);
// The same for several items, selected together in one call.
bool showItemsInFileManager(const std::vector<std::filesystem::path>& items);

}  // namespace tarnu
