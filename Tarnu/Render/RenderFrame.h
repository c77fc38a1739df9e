#pragma once

// What every render family shares: the two schemes in their fixed order,
// scene file names, the pane and card frames, the renderers (which say
// whether they wrote), and the report that turns "every listed file was
// written in this run" into the family's exit status.

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Tarnu/Design/Renderer.h"

class QWidget;

namespace tarnu::render {

struct Scheme {
    std::string_view name;
    ColorScheme colors;
};
// Light first, always.
inline constexpr std::array<Scheme, 2> schemes{{{"light", ColorScheme::light}, {"dark", ColorScheme::dark}}};

// "stem-light.png"; one path component, never a path.
std::string sceneFileName(std::string_view stem, const Scheme& scheme);

inline constexpr int paneFrameWidth = 660;
inline constexpr int cardFrameWidth = 600;
// A settings pane as it sits in the window's detail area: 28 of padding,
// 660 wide, top-leading; the height follows the content.
std::unique_ptr<QWidget> paneFrame(std::unique_ptr<QWidget> view);
// A card shown by itself: 20 of padding, 600 wide, centred.
std::unique_ptr<QWidget> cardFrame(std::unique_ptr<QWidget> view);

// Draws `view` at its natural size on the canvas of `scheme` and writes it
// as PNG, replacing any file there. True only when this call wrote the file.
bool renderWidgetPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const std::filesystem::path& destination);
// The fixed-size form for windows: 880 × 544 and 1.2 s to settle, no refit.
inline constexpr int windowRenderWidth = 880, windowRenderHeight = 544;
bool renderWindowPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const std::filesystem::path& destination);

// A completion that never comes must not hang a build machine.
inline constexpr std::chrono::seconds waitLimit{30};
// Runs the main loop until `done` holds; false when `limit` passed first.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = waitLimit);

// Which of a family's files were written in this run. A file only counts
// when the renderer said it wrote it now: one left from an earlier run does
// not, and a scene that could not be built is missing.
class RenderReport {
  public:
    RenderReport(std::string family, std::filesystem::path folder);

    void expect(const std::string& file);
    void wrote(const std::string& file);
    // The set-up ended the run early; the family's status is then 1.
    void fail(std::string why);

    std::vector<std::string> missing() const;
    // Names each missing file (or why the set-up ended) on `errors`, then
    // the last line: family, files written and seconds. 0 only when every
    // listed file was written.
    int finish(std::FILE* out, std::FILE* errors) const;

  private:
    std::string family_;
    std::filesystem::path folder_;
    std::vector<std::string> expected_;
    std::set<std::string> written_;
    std::optional<std::string> failed_;
    std::chrono::steady_clock::time_point started_;
};

// One scene: its stem and how it is set up and built; a null view means the
// scene could not be built (its files are then missing).
struct Scene {
    std::string stem;
    std::function<std::unique_ptr<QWidget>()> build;
    // The fixed-size window renderer in place of the natural-size one.
    bool window = false;
};

// The drawing pass: creates the folder (a failure only makes the writes
// fail), then draws every scene light, then every scene dark, each into
// `report`.
void drawPass(const std::vector<Scene>& scenes, const std::filesystem::path& folder, RenderReport& report);

}  // namespace tarnu::render
