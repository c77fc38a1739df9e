// Whether the panels may be translucent, asked of a real X server: a private
// one without a compositing manager, and the same once a client takes the
// selection compositing managers own.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "Tarnu/Design/Compositing.h"
#include "support/XvfbDisplay.h"

namespace tarnu {
namespace {

TEST(Compositing, AnXServerIsCompositedOnlyWhileAManagerOwnsItsSelection) {
    test::XvfbDisplay server;
    if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
    EXPECT_FALSE(compositingManagerRuns(server.display().c_str()));
    EXPECT_FALSE(compositingManagerRuns(":65000")) << "a display nobody serves";

    int screen = 0;
    xcb_connection_t* manager = xcb_connect(server.display().c_str(), &screen);
    ASSERT_FALSE(xcb_connection_has_error(manager));
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(manager)).data;
    const xcb_window_t window = xcb_generate_id(manager);
    xcb_create_window(manager, XCB_COPY_FROM_PARENT, window, root->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    auto* atom = xcb_intern_atom_reply(
        manager, xcb_intern_atom(manager, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(manager, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(manager, xcb_get_input_focus(manager), nullptr));
    EXPECT_TRUE(compositingManagerRuns(server.display().c_str()));

    xcb_disconnect(manager);
    EXPECT_FALSE(compositingManagerRuns(server.display().c_str()));
}

}  // namespace
}  // namespace tarnu
