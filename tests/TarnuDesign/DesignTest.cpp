#include "DesignTest.h"

namespace tarnu::test {
namespace {

// One application for the whole run, for the offscreen platform, so no
// display is needed. It is made before the first test and destroyed after the
// last one, while everything Qt relies on still exists.
class QtApplication : public ::testing::Environment {
  public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[17] = "TarnuDesignTests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const application = ::testing::AddGlobalTestEnvironment(new QtApplication);

}  // namespace
}  // namespace tarnu::test
