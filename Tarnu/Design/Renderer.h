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
// (whole, never a partial file). False when the picture or the file could not
// be made: the destination is then left as it was.
bool renderPNG(std::unique_ptr<QWidget> view, ColorScheme scheme, const std::filesystem::path& destination);

// `image` written to `destination` as PNG, whole; false for a null image or a
// failed write, which leaves the destination as it was.
bool writePNG(const QImage& image, const std::filesystem::path& destination);

// The borderless window `renderImage` draws in, for renders that size and
// settle it themselves: `view` on the canvas, never put on a screen.
std::unique_ptr<QWidget> makeRenderSurface(std::unique_ptr<QWidget> view);

}  // namespace tarnu
