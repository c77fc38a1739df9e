#pragma once

#include <QImage>
#include <filesystem>
#include <memory>

class QWidget;

namespace tarnu {

enum class ColorScheme { light, dark };

// Draws a screen off screen, as it would look in a borderless window of its
// natural size, on `Palette::canvas`, in the given scheme. Takes the view (it
// is deleted afterwards); the screen reaches its model through its own
// constructor, as in the running application. Main thread only: it lets the
// main loop run for 0.05 s so the screen's pending updates and tasks take
// place, and uses the size the screen has after them. A null image when
// nothing could be drawn.
QImage renderImage(std::unique_ptr<QWidget> view, ColorScheme scheme);

// The same picture written to `destination` as PNG, replacing any file there
// (whole, never a partial file). Reports nothing: when the picture or the
// file cannot be made the destination is left as it was.
void renderPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const std::filesystem::path& destination);

}  // namespace tarnu
