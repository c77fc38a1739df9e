#include <QApplication>

#include "support/TestApplication.h"

namespace tarnu::test {
namespace {

// One application for the whole run, for the offscreen platform, so no
// display is needed.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QApplication>("TarnuRenderTests", /*offscreen=*/true);

}  // namespace
}  // namespace tarnu::test
