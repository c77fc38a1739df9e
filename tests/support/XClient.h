#pragma once

#include <xcb/xcb.h>

#include <string>

namespace tarnu::test {

// One X client of a test's own: its connection and its screen's root window,
// for holding keys or watching grabs beside the program under test.
struct XClient {
    explicit XClient(const std::string& display) : connection(xcb_connect(display.c_str(), nullptr)) {
        if (!xcb_connection_has_error(connection))
            root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~XClient() { xcb_disconnect(connection); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return !xcb_connection_has_error(connection); }
    xcb_connection_t* connection;
    xcb_window_t root = 0;
};

}  // namespace tarnu::test
