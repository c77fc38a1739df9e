#include <QCoreApplication>

#include "support/TestApplication.h"

namespace tarnu::test {
namespace {

// One headless application for the whole run: the launcher's model needs only QtCore.
[[maybe_unused]] ::testing::Environment* const application = addTestApplication<QCoreApplication>("TarnuLauncherTests");

}  // namespace
}  // namespace tarnu::test
