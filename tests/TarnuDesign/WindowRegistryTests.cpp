#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "Tarnu/App/WindowRegistry.h"

namespace tarnu::test {
namespace {

// Windows opened by identifier: made on first open, one at a time, shown
// again rather than made again, and made anew only once the old one is gone.
TEST(WindowRegistry, MakesEachWindowOnceAndBringsItBack) {
    ASSERT_TRUE(qobject_cast<QApplication*>(QCoreApplication::instance()));
    WindowRegistry windows;
    EXPECT_FALSE(windows.open("team-setup"));
    EXPECT_FALSE(windows.isOpen("team-setup"));

    int made = 0;
    bool deleteOnClose = false;
    windows.add("team-setup", [&] {
        ++made;
        auto* window = new QWidget;
        window->setAttribute(Qt::WA_DontShowOnScreen);
        window->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        return window;
    });
    EXPECT_FALSE(windows.window("team-setup"));
    EXPECT_FALSE(windows.isOpen("team-setup"));

    ASSERT_TRUE(windows.open("team-setup"));
    QWidget* first = windows.window("team-setup");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(windows.isOpen("team-setup"));
    EXPECT_TRUE(windows.open("team-setup"));
    EXPECT_EQ(windows.window("team-setup"), first);
    EXPECT_EQ(made, 1);

    // Closed by the person: not open, and the same window comes back.
    first->close();
    EXPECT_FALSE(windows.isOpen("team-setup"));
    EXPECT_TRUE(windows.open("team-setup"));
    EXPECT_EQ(windows.window("team-setup"), first);
    EXPECT_EQ(made, 1);

    // A window that deletes itself is made again on the next open.
    delete first;
    EXPECT_FALSE(windows.window("team-setup"));
    EXPECT_FALSE(windows.isOpen("team-setup"));
    deleteOnClose = true;
    EXPECT_TRUE(windows.open("team-setup"));
    EXPECT_EQ(made, 2);
    EXPECT_TRUE(windows.isOpen("team-setup"));
}

TEST(WindowRegistry, AFactoryThatMakesNothingOpensNothing) {
    WindowRegistry windows;
    windows.add("empty", [] { return nullptr; });
    EXPECT_FALSE(windows.open("empty"));
    EXPECT_FALSE(windows.isOpen("empty"));
}

}  // namespace
}  // namespace tarnu::test
