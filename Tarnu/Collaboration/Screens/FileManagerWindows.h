#pragma once

// Where the file manager's front window is, for placing the comments panel
// beside it. The window list is read behind a small interface so that the
// choice of window and the placement are plain functions of a recorded list.

#include <QRect>
#include <QSize>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnu {

// One top-level window as the window manager lists it.
struct ListedWindow {
    // The two parts of WM_CLASS: instance and class.
    std::string instance;
    std::string className;
    // A normal application window (not a dock, menu, dialog or the desktop),
    // shown and not minimised.
    bool normal = true;
    // Its frame on the screen, decorations included, in the desktop's
    // coordinates (y grows downwards).
    QRect frame;
    bool operator==(const ListedWindow&) const = default;
};

class WindowList {
  public:
    virtual ~WindowList() = default;
    // The windows front-most first; none when there is no list to read
    // (Wayland, no window manager, the server gone).
    virtual std::optional<std::vector<ListedWindow>> frontToBack() = 0;
};

// The EWMH stacking list (_NET_CLIENT_LIST_STACKING) of an X server, read
// through its own xcb connection on each call. An empty display name takes
// $DISPLAY.
class XcbWindowList final : public WindowList {
  public:
    explicit XcbWindowList(std::string display = {}) : display_(std::move(display)) {}
    std::optional<std::vector<ListedWindow>> frontToBack() override;

  private:
    std::string display_;
};

// The list of the session this process draws in: the X server's on X11,
// none elsewhere (Wayland gives clients no window list).
std::shared_ptr<WindowList> sessionWindowList();

namespace FileManagerPlacement {

// The WM_CLASS names that count as the file manager, Nautilus first.
QStringList defaultFileManagers();

// The frame of the front-most normal window of one of `fileManagers`
// (either WM_CLASS part, ignoring case) that is wider than 200 points.
std::optional<QRect> frontWindow(const std::vector<ListedWindow>& windows, const QStringList& fileManagers);

// The panel's top-left corner for a panel of `panel` size whose drawn
// surface lies 30 points inside it, beside `fileManager` within `visible`
// (the usable area of the screen under the pointer): right of it when that
// fits, else left of it, its surface's top level with the window's top (or
// the area's top) and raised to the area's bottom when it would hang below;
// with no window, or room on neither side, in the area's top right corner.
QPoint panelOrigin(QSize panel, const std::optional<QRect>& fileManager, const QRect& visible);

// The usable area of the screen under the pointer, of the primary screen
// without one, and 1440 × 900 with no screen at all.
QRect visibleArea();

}  // namespace FileManagerPlacement

}  // namespace tarnu
