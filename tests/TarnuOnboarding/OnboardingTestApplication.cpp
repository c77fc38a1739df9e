#include <QApplication>

#include "support/TestApplication.h"

namespace tarnu::test {
namespace {

// One application for the whole run, for the offscreen platform.
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QApplication>("TarnuOnboardingTests", /*offscreen=*/true);

}  // namespace
}  // namespace tarnu::test
