#include "Tarnu/App/AppEngines.h"

#include <QObject>
#include <QPointer>
#include <thread>

#include "Tarnu/App/MainQueue.h"
#include "Tarnu/App/UploadEngine.h"
#include "Tarnu/Mounting/MountLog.h"
#include "Tarnu/Mounting/MountTable.h"
#include "Tarnu/Mounting/MountTool.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

class SystemMounter final : public Mounter {
  public:
    explicit SystemMounter(QObject* owner) : queue_(owner) {}
    ~SystemMounter() override { queue_.close(); }

    MounterState& state() override { return state_; }

    void reconcileMounts() override {
        auto mounts = MountTable::systemMounts();
        state_.setMountedAt(MountTable::systemMainMount(mounts));
        state_.setDriveMounts(MountTable::systemDriveMounts(mounts));
    }

    // The full mounter (mount helper, home-folder mount points, volume
    // records) connects the main drive; until it exists nothing connects.
    void connect(Completion done) override { queue_.post(std::move(done)); }

    void eject(const UUID& drive, Completion done) override {
        auto found = state_.driveMounts().find(drive);
        if (found == state_.driveMounts().end()) return queue_.post(std::move(done));
        unmount(found->second, std::move(done));
    }

    void ejectMain(Completion done) override {
        if (!state_.mountedAt()) return queue_.post(std::move(done));
        unmount(*state_.mountedAt(), std::move(done));
    }

    void log(std::string_view line) override { MountLog::log(line); }

  private:
    // fusermount3 may wait on a busy volume: it runs on a worker, and the
    // outcome comes back through the mount table.
    void unmount(const fs::path& mountPoint, Completion done) {
        auto post = queue_.poster();
        std::weak_ptr<bool> alive = alive_;
        std::thread([mountPoint, post, alive, this, done = std::move(done)]() mutable {
            auto result = MountTool::runUnmount(mountPoint);
            post([result, alive, this, done = std::move(done)] {
                if (alive.lock()) {
                    state_.setLastOutput(result.output);
                    reconcileMounts();
                }
                if (done) done();
            });
        }).detach();
    }

    MounterState state_;
    MainQueue queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The models below are made by their own subsystems later; until then the
// root model drives these, which hold nothing and finish at once.
class NoDrives final : public WorkspaceDrives {
  public:
    std::vector<DriveInfo> drives() const override { return {}; }
    std::map<UUID, UUID> restrictedSeen() const override { return {}; }
    bool isRestrictionPending(const DriveInfo&) const override { return false; }
    void refreshIfStale() override {}
    void refresh(Completion done) override { done(); }
    void remountAtLogin(Completion done) override { done(); }
};

class NoTeams final : public TeamsModel {
  public:
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { done(); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    WorkspaceDrives* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }
};

class NoCollab final : public CollabModel {
  public:
    void tick(Mounter&) override {}
};
class NoAgents final : public AgentsModel {
  public:
    void tick() override {}
};
class NoProxyOffers final : public ProxyOfferWatcher {
  public:
    void start() override {}
};
class NoFinderRequests final : public FinderRequests {
  public:
    void processRequests() override {}
};
class NoLauncher final : public LauncherPanel {
  public:
    void hide() override {}
};

}  // namespace

std::unique_ptr<Mounter> makeSystemMounter(QObject* owner) { return std::make_unique<SystemMounter>(owner); }

AppEngines AppEngines::standard(std::optional<fs::path> container, std::vector<std::string> arguments,
                                std::shared_ptr<TarnuAPI> api) {
    AppEngines engines;
    engines.mounter = makeSystemMounter;
    engines.uploader = [container, arguments, api] { return makeUploadEngine(container, arguments, api); };
    engines.proxyOffer = [] { return std::make_unique<NoProxyOffers>(); };
    engines.finderRequests = [] { return std::make_unique<NoFinderRequests>(); };
    engines.launcher = [] { return std::make_unique<NoLauncher>(); };
    engines.drives = [](Mounter&) { return std::make_unique<NoDrives>(); };
    engines.teams = [](Mounter&, bool) { return std::make_shared<NoTeams>(); };
    engines.collab = [](TeamsModel&, Uploader&) { return std::make_unique<NoCollab>(); };
    engines.agents = [] { return std::make_unique<NoAgents>(); };
    return engines;
}

}  // namespace tarnu
