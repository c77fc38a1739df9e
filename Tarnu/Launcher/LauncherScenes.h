#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The launcher's screens drawn off screen with demo data, for the render
// harness: six scenes, each in the light and the dark appearance.
namespace tarnu {

class LauncherModel;

// The file names of the twelve pictures, in drawing order.
std::vector<std::string> launcherSceneFiles();

// Puts `model` into each scene's state in turn and writes the pictures into
// `folder` (made with its parents when missing). The demo files, big files
// and uploads go to the model's views only: nothing reaches the upload
// engine or the person's container. Returns the names of the files that
// could not be written; empty when all twelve were. Main thread only.
std::vector<std::string> renderLauncherScenes(LauncherModel& model, const std::filesystem::path& folder,
                                              std::uint64_t cacheLimit);

}  // namespace tarnu
