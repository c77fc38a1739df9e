/*
 * Reads the X server's window stacking list over xcb, picks the front-most file manager window
 * from it, and works out where a panel goes beside that window. The list comes back front to back,
 * with each frame corrected for decorations and shadows, so the first match in it is the one
 * nearest the user. Choosing the window and placing the panel work only on the values passed in,
 * while reading the list and the visible area asks the system. A missing value means there was no
 * list or no matching window, and placement then falls back to a corner of the visible area.
 */
#include "Tarnu/Collaboration/Screens/FileManagerWindows.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace tarnu {

namespace {

// Owns one xcb reply, which the library allocates with malloc and leaves to the caller to free. A
// null reply is allowed and tests false. Don't copy one: both copies would free the same memory.
template <typename T>
struct Freed {
    T* reply;
    ~Freed() { std::free(reply); }
    T* operator->() const { return reply; }
    explicit operator bool() const { return reply != nullptr; }
};

bool holds(const xcb_ewmh_get_atoms_reply_t& atoms, xcb_atom_t atom) {
    for (std::uint32_t i = 0; i < atoms.atoms_len; ++i)
        if (atoms.atoms[i] == atom) return true;
    return false;
}

// A CARDINAL[4] property as left, right, top, bottom, or nothing.
std::optional<std::array<std::uint32_t, 4>> fourCardinals(xcb_connection_t* connection,
                                                          xcb_get_property_cookie_t cookie) {
    Freed<xcb_get_property_reply_t> reply{xcb_get_property_reply(connection, cookie, nullptr)};
    // An unset property still gets a reply, with type None and no value, so the type check turns
    // it away. The length is in bytes: four 32-bit values make 16.
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.reply) != 16)
        return std::nullopt;
    std::array<std::uint32_t, 4> values{};
    std::memcpy(values.data(), xcb_get_property_value(reply.reply), sizeof values);
    return values;
}

}  // namespace

std::optional<std::vector<ListedWindow>> XcbWindowList::frontToBack() {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
    // xcb_connect gives back a connection object even when it fails, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    struct Closer {
        xcb_connection_t* connection;
        ~Closer() { xcb_disconnect(connection); }
    } closer{connection};

    xcb_ewmh_connection_t ewmh;
    if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connection, &ewmh), nullptr)) return std::nullopt;
    // Declared after the closer and so destroyed before it: every return below wipes the EWMH data
    // first and then disconnects.
    struct Wiper {
        xcb_ewmh_connection_t* ewmh;
        ~Wiper() { xcb_ewmh_connection_wipe(ewmh); }
    } wiper{&ewmh};
    // The number comes from the display name and indexes the screens array below, so it is checked
    // against the screens found.
    if (screenNumber < 0 || screenNumber >= ewmh.nb_screens) return std::nullopt;
    const xcb_window_t root = ewmh.screens[screenNumber]->root;

    xcb_ewmh_get_windows_reply_t stacking;
    if (!xcb_ewmh_get_windows_reply(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, screenNumber), &stacking, nullptr))
        return std::nullopt;
    // The ids are copied out so that the reply can be wiped at once, whichever way the function
    // returns later.
    std::vector<xcb_window_t> ids(stacking.windows, stacking.windows + stacking.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&stacking);

    // GTK draws its own decorations and shadow inside the window; the shadow
    // is no part of the frame people see.
    Freed<xcb_intern_atom_reply_t> gtkExtents{xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, std::strlen("_GTK_FRAME_EXTENTS"), "_GTK_FRAME_EXTENTS"), nullptr)};
    // The atom is looked up without creating it, so it is None when no client has used the name.
    // The property request then yields no extents and the frame stays as it is.
    const xcb_atom_t gtkAtom = gtkExtents ? gtkExtents->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);

    // Every question is sent before any answer is read: one round trip.
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t wmClass, type, state, frame, gtkFrame;
    };
    std::vector<Asked> asked;
    asked.reserve(ids.size());
    for (xcb_window_t id : ids) {
        Asked a;
        a.attributes = xcb_get_window_attributes(connection, id);
        a.geometry = xcb_get_geometry(connection, id);
        // A window's geometry is relative to its parent, which is often the window manager's
        // frame. Translating its 0,0 to the root gives the position on the screen.
        a.origin = xcb_translate_coordinates(connection, id, root, 0, 0);
        // The length counts 32-bit units, so this reads up to 1024 bytes.
        a.wmClass = xcb_get_property(connection, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        a.type = xcb_ewmh_get_wm_window_type(&ewmh, id);
        a.state = xcb_ewmh_get_wm_state(&ewmh, id);
        a.frame = xcb_ewmh_get_frame_extents(&ewmh, id);
        a.gtkFrame = xcb_get_property(connection, 0, id, gtkAtom, XCB_ATOM_CARDINAL, 0, 4);
        asked.push_back(a);
    }

    std::vector<ListedWindow> windows;
    for (const Asked& a : asked) {
        ListedWindow window;
        Freed<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(connection, a.attributes, nullptr)};
        Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(connection, a.geometry, nullptr)};
        Freed<xcb_translate_coordinates_reply_t> origin{xcb_translate_coordinates_reply(connection, a.origin, nullptr)};
        Freed<xcb_get_property_reply_t> wmClass{xcb_get_property_reply(connection, a.wmClass, nullptr)};
        // These are filled, and need wiping, only when the matching call returns true. Every path
        // out of the loop body has to keep to that.
        xcb_ewmh_get_atoms_reply_t type, state;
        const bool typed = xcb_ewmh_get_wm_window_type_reply(&ewmh, a.type, &type, nullptr);
        const bool stated = xcb_ewmh_get_wm_state_reply(&ewmh, a.state, &state, nullptr);
        const auto frame = fourCardinals(connection, a.frame);
        const auto gtkFrame = fourCardinals(connection, a.gtkFrame);
        // A window that went away between the list and the questions.
        if (!attributes || !geometry || !origin) {
            if (typed) xcb_ewmh_get_atoms_reply_wipe(&type);
            if (stated) xcb_ewmh_get_atoms_reply_wipe(&state);
            continue;
        }
        if (wmClass && wmClass->format == 8) {
            const char* text = static_cast<const char*>(xcb_get_property_value(wmClass.reply));
            // The value is not sure to end in a NUL, so the string is built from its length.
            // WM_CLASS holds two NUL-terminated parts: "nautilus\0Org.gnome.Nautilus\0" gives
            // instance "nautilus" and class "Org.gnome.Nautilus". Without a NUL the whole text is
            // the instance and the class stays empty.
            const std::string both(text, static_cast<std::size_t>(xcb_get_property_value_length(wmClass.reply)));
            const auto nul = both.find('\0');
            window.instance = both.substr(0, nul);
            if (nul != std::string::npos) {
                const std::string rest = both.substr(nul + 1);
                window.className = rest.substr(0, rest.find('\0'));
            }
        }
        // Without a type, EWMH says a managed window counts as normal.
        window.normal = (!typed || holds(type, ewmh._NET_WM_WINDOW_TYPE_NORMAL)) &&
                        !(stated && holds(state, ewmh._NET_WM_STATE_HIDDEN)) &&
                        attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        if (typed) xcb_ewmh_get_atoms_reply_wipe(&type);
        if (stated) xcb_ewmh_get_atoms_reply_wipe(&state);

        QRect rect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        // Left, right, top, bottom in both properties.
        if (gtkFrame) rect.adjust(int((*gtkFrame)[0]), int((*gtkFrame)[2]), -int((*gtkFrame)[1]), -int((*gtkFrame)[3]));
        // The window manager's borders lie outside the client window, so they widen the rectangle
        // where GTK's shadow shrinks it. A title bar of 37 on a window at y 100, 600 high, gives y
        // 63 and height 637.
        if (frame) rect.adjust(-int((*frame)[0]), -int((*frame)[2]), int((*frame)[1]), int((*frame)[3]));
        window.frame = rect;
        windows.push_back(std::move(window));
    }
    // The stacking list runs from the bottom up.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

std::shared_ptr<WindowList> sessionWindowList() {
    // Callers must be ready for a null pointer on any other platform.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) return std::make_shared<XcbWindowList>();
    return nullptr;
}

namespace FileManagerPlacement {

QStringList defaultFileManagers() {
    return {QStringLiteral("org.gnome.Nautilus"),
            QStringLiteral("nautilus"),
            QStringLiteral("nemo"),
            QStringLiteral("caja"),
            QStringLiteral("thunar"),
            QStringLiteral("dolphin")};
}

std::optional<QRect> frontWindow(const std::vector<ListedWindow>& windows, const QStringList& fileManagers) {
    auto named = [&](const std::string& part) {
        // Whole names are compared, not parts of them, which is why a long and a short form can
        // both be listed. An empty part never matches.
        return !part.empty() && fileManagers.contains(QString::fromStdString(part), Qt::CaseInsensitive);
    };
    for (const ListedWindow& window : windows) {
        if (!window.normal || !(named(window.instance) || named(window.className))) continue;
        // A narrow window does not end the search; the next matching one behind it may still be
        // taken. A width of exactly 200 is too narrow.
        if (window.frame.width() <= 200) continue;
        return window.frame;
    }
    return std::nullopt;
}

// With a 460 × 660 panel and a visible area of 1920 × 1080 at 0,0, a window at 200,100 sized 900 ×
// 700 ends at x 1100. The panel goes to 1070,70, so its surface starts at 1100, right against the
// window. With the window at x 900 the right side would need 2230, so the panel goes left to x 470
// and its surface ends at 900.
QPoint panelOrigin(QSize panel, const std::optional<QRect>& fileManager, const QRect& visible) {
    constexpr int margin = 30;
    const int w = panel.width(), h = panel.height();
    // Right and bottom edges as coordinates past the last pixel.
    const int visibleRight = visible.x() + visible.width();
    const int visibleBottom = visible.y() + visible.height();
    const QPoint corner(visibleRight - w, visible.y() + margin);
    if (!fileManager) return corner;
    const QRect& f = *fileManager;
    // The surface's top level with the window's, never above the area's top;
    // raised when the panel would hang below the area.
    int top = std::max(f.y(), visible.y()) - margin;
    // For a window at y 600 in that area, top is 570 and the panel would end at 1230, so it is
    // raised to 420.
    if (top + h > visibleBottom) top = visibleBottom - h;
    const int right = f.x() + f.width();
    if (right - margin + w <= visibleRight) return {right - margin, top};
    if (f.x() - w + margin >= visible.x()) return {f.x() - w + margin, top};
    return corner;
}

QRect visibleArea() {
    // There is no screen at the pointer when it lies outside all of them, for instance in a gap
    // between monitors.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(0, 0, 1440, 900);
    return screen->availableGeometry();
}

}  // namespace FileManagerPlacement

}  // namespace tarnu
