#pragma once

// Whether the floating panels' windows may be translucent. Their glass look
// needs a compositing manager: on an X server without one, a translucent
// window's clear pixels show as black, so the panels draw an opaque surface
// there instead.

#include <optional>

class QWidget;

namespace tarnu {

// Whether a compositing manager owns the _NET_WM_CM_S<screen> selection of
// the X display `display` (nothing: $DISPLAY). False when the display cannot
// be reached.
bool compositingManagerRuns(const char* display = nullptr);

// Whether this process's windows can be translucent: on X11 only while a
// compositing manager runs; always on Wayland (every compositor composites)
// and off screen (renders keep their clear corners). Asked when a panel is
// made, since a compositor may come or go while Tarnu runs.
bool translucentWindows();

// Gives a floating window the surface translucentWindows() allows: clear
// where a compositor shows what lies behind it, else its own background
// filled with its palette's window colour. Call before the window is shown.
void setWindowSurface(QWidget& window);

// For tests: translucentWindows() answers `translucent` until it is reset
// with nothing.
void overrideTranslucentWindows(std::optional<bool> translucent);

}  // namespace tarnu
