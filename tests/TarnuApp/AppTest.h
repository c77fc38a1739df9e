#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tarnu/App/AppModel.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "support/MainThread.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {

// What the fake engines were asked, in order.
using Journal = std::vector<std::string>;

class FakeMounter final : public Mounter {
  public:
    FakeMounter(Journal& journal, std::filesystem::path sourceDir) : journal_(journal), state_(std::move(sourceDir)) {}

    MounterState& state() override { return state_; }
    void reconcileMounts() override;
    void connect(Completion done) override;
    void connectDrive(const MountedDrive& drive, DriveCompletion done) override;
    void eject(const UUID& drive, Completion done) override;
    void ejectMain(Completion done) override;
    void detach(const UUID& drive, Completion done) override;
    void log(std::string_view line) override { journal_.push_back("log " + std::string(line)); }

    // What the mount table shows; reconcileMounts copies it into the state.
    std::optional<std::filesystem::path> tableMain;
    MounterState::DriveMountMap tableDrives;
    // What a connect does: mount the main drive, or fail with this output.
    std::optional<std::string> connectFailure;
    // A connect and an eject are busy until they end, as the system's are.
    bool reportsBusy = false;

  private:
    Journal& journal_;
    MounterState state_;
};

class FakeDrives final : public DrivesEngine {
  public:
    FakeDrives(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    std::vector<DriveInfo> drives() const override { return list; }
    std::map<UUID, UUID> restrictedSeen() const override { return seen; }
    bool isRestrictionPending(const DriveInfo& drive) const override { return pending.count(drive.id) > 0; }
    void refreshIfStale() override { journal_.push_back(name_ + ".refreshIfStale"); }
    void refresh(Completion done) override;
    void remountAtLogin(Completion done) override;
    // Connected as the mounter's table says, under the drive's own id.
    bool isMounted(const DriveInfo& drive) const override { return mounter && mounter->isMounted(drive.id); }
    bool isReadOnly(const DriveInfo& drive) const override { return readOnly.count(drive.id) > 0; }
    void open(const DriveInfo& drive) override { journal_.push_back(name_ + ".open " + drive.name); }
    void reveal(const DriveInfo& drive) override { journal_.push_back(name_ + ".reveal " + drive.name); }
    void eject(const DriveInfo& drive) override { journal_.push_back(name_ + ".eject " + drive.name); }

    std::vector<DriveInfo> list;
    std::map<UUID, UUID> seen;
    std::set<UUID> pending;
    std::set<UUID> readOnly;
    Mounter* mounter = nullptr;

  private:
    Journal& journal_;
    std::string name_;
};

class FakeTeams final : public TeamsEngine {
  public:
    explicit FakeTeams(Journal& journal) : journal_(journal) {}
    void setMe(const std::optional<TeamMe>& me) override;
    void refresh(Completion done) override;
    void tick() override { journal_.push_back("teams.tick"); }
    std::vector<std::string> workspaceIds() const override;
    DrivesEngine* drives(const std::string& workspaceId) override;
    void remountTeamDrivesAtLogin(Completion done) override;

    std::map<std::string, std::unique_ptr<FakeDrives>> workspaces;
    bool withService = false;

  private:
    Journal& journal_;
};

class FakeUploader final : public Uploader {
  public:
    explicit FakeUploader(Journal& journal) : journal_(journal) {}
    bool hasOwnCredentials() override { return ownKeys; }
    void refreshTeamDrives(const PersonalMounts& personal, const TeamMounts& team, const TeamDrives& drives,
                           const std::set<UUID>& held) override;
    void forgetTeam(const std::string&) override {}
    int waitingForKeyCount(const std::string&) override { return 0; }
    bool importR2Credentials(const std::filesystem::path&) override { return false; }
    std::optional<R2Credentials> loadR2Credentials() const override { return std::nullopt; }
    std::size_t uploadsUnderWay() const override { return 0; }
    UploadActivity activity() const override { return activityNow; }

    bool ownKeys = false;
    UploadActivity activityNow;
    PersonalMounts personal;
    TeamMounts team;
    TeamDrives teamDrives;
    std::set<UUID> held;

  private:
    Journal& journal_;
};

class FakeSystem final : public AppSystem {
  public:
    using AppSystem::AppSystem;
    ModuleReport moduleReport() const override { return {module, ""}; }
    bool loginItemEnabled() const override { return loginItem; }
    CacheReading readCache() const override {
        readers.push_back(std::this_thread::get_id());
        return reading;
    }

    void setLoginItem(bool on, const std::filesystem::path&) const override {
        if (loginFailure) throw std::runtime_error(*loginFailure);
        loginItem = on;
    }
    void openFolder(const std::filesystem::path& folder) const override { opened.push_back(folder); }

    ModuleState module = ModuleState::on;
    mutable bool loginItem = false;
    std::optional<std::string> loginFailure;
    mutable std::vector<std::filesystem::path> opened;
    CacheReading reading;
    // Threads that read the cache; only touched by one worker at a time.
    mutable std::vector<std::thread::id> readers;
};

// A root model over fakes, in a temporary container.
class AppHarness {
  public:
    AppHarness();
    ~AppHarness();

    // Makes the model with these arguments (argument 0 added).
    AppModel& start(std::vector<std::string> flags = {});
    // The entries of the journal from `from` on.
    Journal since(std::size_t from) const;

    TemporaryFolder folder;
    std::filesystem::path container;
    Journal journal;
    std::shared_ptr<TarnuAPI> api;  // null: no service
    std::shared_ptr<FakeSystem> system;
    FakeMounter* mounter = nullptr;
    std::shared_ptr<FakeUploader> uploader;
    std::shared_ptr<FakeTeams> teams;
    FakeDrives* drives = nullptr;
    ManualViewClock clock;
    std::unique_ptr<AppModel> model;
    // Set before start() to shape the fakes as they are made.
    std::function<void(FakeMounter&)> prepareMounter;
    // Set before start() for a team engine of the test's own (a real team model).
    std::function<std::shared_ptr<TeamsEngine>(Mounter&)> makeTeams;
    bool ownKeys = false;
    // The model's wall clock for the vault's retry rule.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// A session as the service issues it, for `userId`.
TarnuAPI::Session sessionFor(const std::string& userId, std::optional<std::string> email,
                             std::int64_t expiresAt = 4'000'000'000);

}  // namespace tarnu::test
