#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarnu::test {

// One Qt application object for a whole test executable, made before the
// first test and destroyed after the last, while everything Qt relies on
// still exists. `Application` is QCoreApplication for headless models, or
// QApplication (with `offscreen` set) for widgets rendered without a display.
// The header names no Qt type, so the support library stays free of Qt.
template <typename Application>
class TestApplication final : public ::testing::Environment {
  public:
    TestApplication(std::string name, bool offscreen) : name_(std::move(name)), offscreen_(offscreen) {}

    void SetUp() override {
        if (offscreen_) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        argv_[0] = name_.data();
        app_ = std::make_unique<Application>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    std::string name_;
    bool offscreen_;
    // Qt keeps references to both for the application's lifetime.
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<Application> app_;
};

// Registers the run's application; call it once per executable from a
// namespace-scope initialiser.
template <typename Application>
::testing::Environment* addTestApplication(std::string name, bool offscreen = false) {
    return ::testing::AddGlobalTestEnvironment(new TestApplication<Application>(std::move(name), offscreen));
}

}  // namespace tarnu::test
