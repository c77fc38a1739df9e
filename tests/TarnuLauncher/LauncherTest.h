/*
 * Gives each launcher test a private world on disk and a model that runs against fakes. The
 * environment variables are set while the fixture is constructed, SetUp then creates the folders
 * they name, and a test calls make() once its host is prepared. Work that finishes later is
 * awaited with waitForIndex() or settle(), both of which need the model to exist. The static
 * helpers build catalogue entries and reduce rows to ids or titles for comparison.
 */
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeLauncherHost.h"
#include "Tarnu/Launcher/LauncherModel.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// Sets an environment variable for one test and puts back what was there.
class EnvironmentValue {
  public:
    EnvironmentValue(const char* name, const std::string& value) : name_(name) {
        // Copied at once, since the setenv below may invalidate the pointer getenv returned. A
        // variable that was unset leaves old_ empty, so the destructor removes it instead of
        // setting it to "".
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive this object; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh container (and home folder) per test, an empty applications
// folder, and the model over a fake host.
class LauncherTest : public ::testing::Test {
  protected:
    // Must stay the first member: those below build their paths from it, and reverse destruction
    // restores the variables before it goes.
    TemporaryFolder folder;
    EnvironmentValue containerVariable{"TARNU_CONTAINER", (folder.path() / "container").string()};
    EnvironmentValue homeVariable{"HOME", (folder.path() / "home").string()};
    std::filesystem::path applicationsFolder = folder.path() / "applications";
    FakeHost host;
    RecordingPlatform desktop;
    std::unique_ptr<LauncherModel> model;

    void SetUp() override {
        std::filesystem::create_directories(folder.path() / "container" / "Drive");
        std::filesystem::create_directories(folder.path() / "home");
        std::filesystem::create_directories(applicationsFolder);
    }
    void TearDown() override {
        // Destroyed while host and desktop still exist; the calls still queued are drained
        // afterwards.
        model.reset();
        drain();
    }

    LauncherModel& make() {
        LauncherModel::Options options;
        options.applications = std::make_shared<Applications>(std::vector<std::filesystem::path>{applicationsFolder});
        options.scanAtStart = false;
        options.platform = desktop.make();
        // A second call destroys the previous model, so references to it dangle.
        model = std::make_unique<LauncherModel>(host, options);
        return *model;
    }

    // Waits for the drive index the last refresh started.
    void waitForIndex() {
        // A timeout fails the test but returns only from this helper; the test body carries on.
        ASSERT_TRUE(runUntil([&] { return !model->indexBuilding(); }, std::chrono::seconds(30)));
    }

    // Lets the search worker and the queued calls settle.
    void settle() {
        // Repeated because a drained call may start more work; the sleeps alone take at least 100
        // ms.
        for (int i = 0; i < 5; ++i) {
            model->applications().wait();
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            drain();
        }
    }

    static std::vector<std::string> ids(const std::vector<LauncherRow>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    }
    static std::vector<std::string> titles(const std::vector<LauncherRow>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.title);
        return out;
    }

    static DriveEntry entry(const char* id, std::string name, DriveEntry::State state,
                            std::optional<UUID> parent = std::nullopt) {
        auto made = state == DriveEntry::State::folder
                        ? DriveEntry::newFolder(uuid(id), std::move(name), parent, StoreDate{})
                        : DriveEntry::newFile(uuid(id), std::move(name), parent, StoreDate{});
        // Every state but folder starts as a new file, so uploaded, for example, is set here.
        made.state = state;
        return made;
    }

    // Writes a drive's catalogue and moves its date `ageSeconds` into the past.
    static void saveCatalog(const DriveScope& drive, std::vector<DriveEntry> entries, int ageSeconds = 100) {
        DriveCatalog catalog;
        catalog.entries = std::move(entries);
        catalog.save(drive);
        auto path = *drive.catalogURL();
        // Must follow save(), whose write sets the date to now.
        std::filesystem::last_write_time(
            path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    }

    void writeApplication(const std::string& file, const std::string& name) {
        std::ofstream(applicationsFolder / file)
            << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\n";
    }
};

}  // namespace tarnu::test
