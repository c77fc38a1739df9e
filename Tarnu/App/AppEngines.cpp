#include "Tarnu/App/AppEngines.h"

#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Uploads/EngineVersions.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Versions/VersionsController.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/NetworkMeter.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ServiceObjectStore.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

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
// Keep and free-up requests are carried out here and versions requests open
// the versions panel; the share sheet, the comments panel and copying into
// the own drive have no screens yet, so those requests are consumed without
// effect.
class ContainerFinderRequests final : public FinderRequests {
  public:
    void processRequests() override {
        FinderRequestHandlers handlers;
        handlers.versions = [](const DriveFile& file) { VersionsController::shared().show(file); };
        FinderRequestProcessing::processRequests(handlers);
    }
};
class NoLauncher final : public LauncherPanel {
  public:
    void hide() override {}
};

}  // namespace

std::shared_ptr<UploadEngine> makeUploadEngine(std::optional<fs::path> container, std::vector<std::string> arguments,
                                               std::shared_ptr<TarnuAPI> api) {
    UploadEngine::Environment environment;
    environment.container = container.value_or(fs::path());
    environment.meter = std::make_shared<SystemNetworkMeter>();
    environment.clocks = LaunchFlags::isNormalLaunch(arguments);
    if (api) {
        // One brokered store for the process, made when first needed.
        auto shared = std::make_shared<std::shared_ptr<ObjectStore>>();
        environment.serviceStore = [api, shared]() -> std::shared_ptr<ObjectStore> {
            if (!api->isSignedIn()) return nullptr;
            if (!*shared) *shared = std::make_shared<ServiceObjectStore>(api);
            return *shared;
        };
    }
    return std::make_shared<UploadEngine>(std::move(environment));
}

AppEngines AppEngines::standard(std::optional<fs::path> container, std::vector<std::string> arguments,
                                std::shared_ptr<TarnuAPI> api) {
    AppEngines engines;
    engines.mounter = [](QObject* owner) { return makeSystemMounter(owner); };
    engines.uploader = [container, arguments, api] {
        auto engine = makeUploadEngine(container, arguments, api);
        VersionsController::shared().setUploader(
            std::make_shared<EngineVersions>(engine, container.value_or(fs::path())));
        return std::shared_ptr<Uploader>(std::move(engine));
    };
    engines.proxyOffer = [] { return std::make_unique<NoProxyOffers>(); };
    engines.finderRequests = [] { return std::make_unique<ContainerFinderRequests>(); };
    engines.launcher = [] { return std::make_unique<NoLauncher>(); };
    engines.drives = [](Mounter&) { return std::make_unique<NoDrives>(); };
    engines.teams = [](Mounter&, bool) { return std::make_shared<NoTeams>(); };
    engines.collab = [](TeamsModel&, Uploader&) { return std::make_unique<NoCollab>(); };
    engines.agents = [] { return std::make_unique<NoAgents>(); };
    return engines;
}

}  // namespace tarnu
