#pragma once

// Whether the floating panels' windows may be translucent. Their glass look
// needs a compositing manager: on an X server without one, a translucent
// window's clear pixels show as black, so the panels draw an opaque surface
// there instead.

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

}  // namespace tarnu
