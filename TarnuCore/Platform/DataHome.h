#pragma once

#include <filesystem>
#include <optional>

namespace tarnu {

// The person's data folder of the base-directory rules: $XDG_DATA_HOME,
// else ~/.local/share (an empty or relative XDG_DATA_HOME is ignored);
// nothing without a home folder. Not created here. The container and the
// Trash both live below it.
std::optional<std::filesystem::path> dataHome();

}  // namespace tarnu
