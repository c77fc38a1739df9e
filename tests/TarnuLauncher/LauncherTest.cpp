#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TestApplication.h"

namespace tarnu::test {
namespace {

// Two screens side by side for the whole run, so the panel's placement on
// the screen under the pointer is seen: a laptop's 1440 × 875 and a
// 1920 × 1080 one to its right. The off-screen platform reads them from a
// file when the application starts.
class TwoScreens final : public ::testing::Environment {
  public:
    void SetUp() override {
        file_ =
            std::filesystem::temp_directory_path() / ("tarnu-launcher-screens-" + std::to_string(::getpid()) + ".json");
        std::ofstream(file_) << R"({"screens": [
            {"name": "laptop", "x": 0, "y": 0, "width": 1440, "height": 875},
            {"name": "side", "x": 1440, "y": 0, "width": 1920, "height": 1080}]})";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file_.string()).c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }

  private:
    std::filesystem::path file_;
};

// One application for the whole run, drawing off screen: the model needs
// only QtCore, the panel's tests need widgets.
[[maybe_unused]] ::testing::Environment* const screens = ::testing::AddGlobalTestEnvironment(new TwoScreens);
[[maybe_unused]] ::testing::Environment* const application =
    addTestApplication<QApplication>("TarnuLauncherTests", false);

}  // namespace
}  // namespace tarnu::test
