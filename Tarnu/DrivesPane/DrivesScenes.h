#pragma once

// The Drives pane and its sheets drawn with demo drives into PNG files, in
// the light and the dark look, for `--render-drives DIR`: the pane, the name
// sheet forking "Client work", the delete sheet and the look picker for
// "Archive". The demo drives live in drive and team models of the scenes'
// own over a temporary folder, removed afterwards, so a render never reads
// or changes the person's container, drives or key store.

#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnu {

class WorkspaceDrives;

// The demo models the scenes draw: four demo drives (the main drive and
// "Client work" connected at their demo mount points, "Archive" in orange,
// "Old edit" deleted two days ago) in a drive model over a temporary folder
// of their own, removed with them.
class DrivesSceneModels {
  public:
    DrivesSceneModels();
    ~DrivesSceneModels();
    // False when the temporary folder could not be made.
    bool ready() const;
    WorkspaceDrives& drives();
    // The scene's view as it is drawn: 0 the pane in its frame, 1 the fork
    // sheet, 2 the delete sheet, 3 the look picker.
    std::unique_ptr<QWidget> scene(int index);
    static constexpr int sceneCount = 4;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The eight file names, light first.
std::vector<std::string> drivesSceneFiles();

// Draws the eight scenes into `folder` (made with its parents), replacing
// files of the same names; returns the names of those it could not write.
std::vector<std::string> renderDrivesScenes(const std::filesystem::path& folder);

}  // namespace tarnu
