#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnu {

// The folder that the application, the file-system program and the helpers of
// one user all read and write: keys, defaults, the vault file, request files
// and the chunk cache live below it.
namespace AppGroupContainer {

// The group the programs share; kept so that records and logs name it the same
// way on every machine.
inline constexpr std::string_view applicationGroup = "QN4R7T2W8Z.com.mekorva.Tarnu";

// Where the container is, without touching the disk: $TARNU_CONTAINER, else
// $XDG_DATA_HOME/tarnu, else ~/.local/share/tarnu. Empty and relative
// XDG_DATA_HOME values are ignored, as the base-directory rules say. Nothing
// when no home folder can be found either.
std::optional<std::filesystem::path> location();

}  // namespace AppGroupContainer

// The container, created with mode 0700 (with any missing parents) when it is
// not there yet; nothing when it cannot be found or made, and callers then
// skip what needed it. Safe from any thread.
std::optional<std::filesystem::path> sharedContainerURL();

}  // namespace tarnu
