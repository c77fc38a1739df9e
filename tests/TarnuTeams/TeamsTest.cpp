#include <QCoreApplication>

#include "support/TestApplication.h"

namespace tarnu::test {
namespace {

// One headless application for the whole run: the models need only QtCore.
[[maybe_unused]] ::testing::Environment* const application = addTestApplication<QCoreApplication>("TarnuTeamsTests");

}  // namespace
}  // namespace tarnu::test
