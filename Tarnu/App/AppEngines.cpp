#include "Tarnu/App/AppEngines.h"

#include <fmt/format.h>

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include "Tarnu/App/AppComments.h"
#include "Tarnu/App/AppDropHost.h"
#include "Tarnu/App/AppLauncherHost.h"
#include "Tarnu/App/ApplicationClipboard.h"
#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Collaboration/CollabModel.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Proxies/Offer/ProxyOfferWatcher.h"
#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Share/ShareSheetController.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/EngineVersions.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Versions/VersionsController.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/ComputerName.h"
#include "TarnuCore/Platform/DesktopNotifications.h"
#include "TarnuCore/Platform/NetworkMeter.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/ServiceObjectStore.h"

namespace tarnu {

namespace fs = std::filesystem;

namespace {

// With no container there is nowhere to keep a drive list: the person's own
// drives stay an empty list that finishes at once.
class NoDrives final : public DrivesEngine {
  public:
    std::vector<DriveInfo> drives() const override { return {}; }
    std::map<UUID, UUID> restrictedSeen() const override { return {}; }
    bool isRestrictionPending(const DriveInfo&) const override { return false; }
    void refreshIfStale() override {}
    void refresh(Completion done) override { done(); }
    void remountAtLogin(Completion done) override { done(); }
    bool isMounted(const DriveInfo&) const override { return false; }
    bool isReadOnly(const DriveInfo&) const override { return false; }
    void open(const DriveInfo&) override {}
    void reveal(const DriveInfo&) override {}
    void eject(const DriveInfo&) override {}
};

// The models below are made by their own subsystems later; until then the
// root model drives these, which hold nothing and finish at once.

// One team's drive list as the root model asks it; the team model owns it,
// and a leave or a removal takes it away while this view may still be kept.
class TeamDrivesView final : public DrivesEngine {
  public:
    explicit TeamDrivesView(WorkspaceDrives& model) : model_(model), alive_(&model) {}
    // Whether this view is over `list` and that list is still the model's.
    bool over(const WorkspaceDrives& list) const { return alive_ && alive_.data() == &list; }
    std::vector<DriveInfo> drives() const override { return model_.drives(); }
    std::map<UUID, UUID> restrictedSeen() const override { return model_.restrictedSeen(); }
    bool isRestrictionPending(const DriveInfo& drive) const override { return model_.restrictionUnconfirmed(drive); }
    void refreshIfStale() override { model_.refreshIfStale(); }
    void refresh(Completion done) override { model_.refresh(std::move(done)); }
    void remountAtLogin(Completion done) override { model_.remountAtLogin(std::move(done)); }
    bool isMounted(const DriveInfo& drive) const override { return model_.isMounted(drive); }
    bool isReadOnly(const DriveInfo& drive) const override { return model_.isReadOnly(drive); }
    void open(const DriveInfo& drive) override { model_.open(drive); }
    void reveal(const DriveInfo& drive) override { model_.reveal(drive); }
    void eject(const DriveInfo& drive) override { model_.eject(drive); }

  private:
    WorkspaceDrives& model_;
    QPointer<WorkspaceDrives> alive_;
};

// The team model under the root model's calls. Its hooks reach the root
// model's through this object's, which the root model sets after making it.
class ModelTeams final : public TeamsEngine {
  public:
    // `log`: where the uploader keeps its own account of what happened.
    explicit ModelTeams(std::unique_ptr<TeamsModel> model, std::function<void(const std::string&)> log = {})
        : model_(std::move(model)) {
        model_->onDeparted = [this, log = std::move(log)](const std::string& sentence) {
            if (log) log("teams: " + sentence);
            if (onDeparted) onDeparted(sentence);
        };
        model_->onOpen = [this](const Workspace& workspace) {
            if (onOpen) onOpen(workspace);
        };
        model_->onForget = [this](const std::string& team) {
            // The team's drive list goes with it, and so does its view.
            views_.erase(team);
            if (onForget) onForget(team);
        };
        model_->heldUploads = [this](const std::string& team) { return heldUploads ? heldUploads(team) : 0; };
        // A click on a team notice selects that team; an unknown one does nothing.
        model_->notices().setOnOpen([model = model_.get()](const std::string& id) {
            for (const auto& team : model->workspaces())
                if (team.id == id) model->setSelectedTeam(team);
        });
    }
    std::shared_ptr<CopyToMyDrive::Notices> notices() override { return model_->sharedNotices(); }
    TeamsModel* model() override { return model_.get(); }
    void setMe(const std::optional<TeamMe>& me) override {
        model_->setMe(me ? std::optional<TeamsModel::Me>(TeamsModel::Me{me->id, me->email}) : std::nullopt);
    }
    void refresh(Completion done) override { model_->refresh(std::move(done)); }
    void tick() override { model_->tick(); }
    void open(const std::string& workspaceId) override { model_->open(workspaceId); }
    std::vector<std::string> workspaceIds() const override {
        std::vector<std::string> ids;
        for (const auto& team : model_->workspaces()) ids.push_back(team.id);
        return ids;
    }
    DrivesEngine* drives(const std::string& workspaceId) override {
        for (const auto& team : model_->workspaces())
            if (team.id == workspaceId) {
                WorkspaceDrives& list = model_->drives(team);
                auto& view = views_[workspaceId];
                // A team left and joined again has a list of its own.
                if (!view || !view->over(list)) view = std::make_unique<TeamDrivesView>(list);
                return view.get();
            }
        return nullptr;
    }
    void remountTeamDrivesAtLogin(Completion done) override { model_->remountTeamDrives(std::move(done)); }

  private:
    std::unique_ptr<TeamsModel> model_;
    // Made on first use; each goes with its team's list.
    std::map<std::string, std::unique_ptr<TeamDrivesView>> views_;
};

class NoCollab final : public CollabEngine {
  public:
    void tick(Mounter&) override {}
};
// The collaboration model over the team model; the connected drives and their
// records come from the root model's mounter. It installs the comments panel
// over both models, so `openComments` (a click on a comment notice, choosing
// one in the tray menu) opens that panel.
class ModelCollab final : public CollabEngine {
  public:
    ModelCollab(TeamsModel& teams, bool launchedWithFlags, std::function<void(const DriveFile&)> openComments) {
        CollabModel::Options options;
        options.launchedWithFlags = launchedWithFlags;
        model_ = std::make_unique<CollabModel>(teams, std::move(options));
        teams.notices().setOnOpenComments(openComments);
        model_->onOpenComments = std::move(openComments);
        model_->onOpenTeam = [&teams](const TeamWorkspace& team) { teams.setSelectedTeam(team); };
        comments_ = std::make_unique<AppCommentsInstall>(teams, *model_);
    }
    void tick(Mounter& mounter) override {
        if (!mounts_ || &mounts_->mounter != &mounter) {
            mounts_ = std::make_shared<MounterCollabMounts>(mounter);
            comments_->host().setMounts(mounts_);
        }
        model_->tick(mounts_);
    }
    CollabModel* model() override { return model_.get(); }

  private:
    std::unique_ptr<CollabModel> model_;
    std::shared_ptr<MounterCollabMounts> mounts_;
    // Last, so it goes first: no panel outlives the models its thread reads.
    std::unique_ptr<AppCommentsInstall> comments_;
};
class NoProxyOffers final : public ProxyOfferWatcher {
  public:
    void start() override {}
};
// The offer watcher over the upload engine's proxy pass and log, which it
// reaches weakly: the engine outlives it in the root model, but a watcher
// left without one turns nothing on.
class WatchedProxyOffers final : public ProxyOfferWatcher {
  public:
    WatchedProxyOffers(std::weak_ptr<UploadEngine> engine, fs::path defaults) {
        OfferWatcher::Hooks hooks;
        hooks.enabledDrives = [engine] {
            auto made = engine.lock();
            return made && made->proxier() ? made->proxier()->enabledDrives() : std::set<UUID>{};
        };
        hooks.setEnabled = [engine](const UUID& drive, bool on) {
            if (auto made = engine.lock(); made && made->proxier()) made->proxier()->setEnabled(drive, on);
        };
        hooks.log = [engine](const std::string& line) {
            if (auto made = engine.lock()) made->log(line);
        };
        watcher_ = std::make_unique<OfferWatcher>(std::move(hooks), std::move(defaults));
    }
    void start() override { watcher_->start(); }

  private:
    std::unique_ptr<OfferWatcher> watcher_;
};
// Keep and free-up requests are carried out here, versions requests open the
// versions panel, comments requests the comments panel, share requests the
// share sheet and copy requests go to the root model's copier.
class ContainerFinderRequests final : public FinderRequests {
  public:
    void processRequests() override {
        FinderRequestHandlers handlers;
        handlers.versions = [](const DriveFile& file) { VersionsController::shared().show(file); };
        handlers.comments = openCommentsPanel;
        // The share sheet is a window: only an application with screens opens it.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            handlers.share = [](const std::vector<DriveFile>& files) { ShareSheetController::shared().show(files); };
        // The copier (and the team model it needs) is made only once a copy
        // request is there.
        if (copier)
            handlers.copyToMine = [copier = copier](const std::vector<UUID>& files, const DriveScope& drive) {
                if (CopyToMyDrive* target = copier()) target->copy(files, drive);
            };
        FinderRequestProcessing::processRequests(handlers);
    }
};
}  // namespace

fs::path ownDefaultsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return (config && *config == '/' ? fs::path(config) : homeFolder() / ".config") / "tarnu";
}

MainThreadCopyMounter::MainThreadCopyMounter(::tarnu::Mounter& mounter, QObject* context)
    : mounter_(mounter), context_(context), shared_(std::make_shared<Shared>()) {}

void MainThreadCopyMounter::close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->answered.notify_all();
}

template <typename T>
T MainThreadCopyMounter::ask(std::function<void(::tarnu::Mounter&, std::function<void(T)>)> question, T closedAnswer) {
    auto answer = std::make_shared<std::optional<T>>();
    auto shared = shared_;
    if (QThread::currentThread() == context_->thread()) {
        // On the main thread only an answer given at once can be had: waiting
        // here would keep the answer from ever coming.
        {
            std::lock_guard lock(shared->mutex);
            if (shared->closed) return closedAnswer;
        }
        question(mounter_, [answer](T value) { *answer = std::move(value); });
        return answer->value_or(closedAnswer);
    }
    std::unique_lock lock(shared->mutex);
    if (shared->closed) return closedAnswer;
    // Posted under the lock: close() comes before the context goes, so the
    // context is alive while anything can still be posted to it.
    QMetaObject::invokeMethod(
        context_,
        [shared, mounter = &mounter_, answer, question = std::move(question)] {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->closed) return;
            }
            question(*mounter, [shared, answer](T value) {
                std::lock_guard lock(shared->mutex);
                *answer = std::move(value);
                shared->answered.notify_all();
            });
        },
        Qt::QueuedConnection);
    shared->answered.wait(lock, [&] { return answer->has_value() || shared->closed; });
    return answer->has_value() ? std::move(**answer) : closedAnswer;
}

std::optional<std::filesystem::path> MainThreadCopyMounter::mountURL(const UUID& drive) {
    using Answer = std::optional<std::filesystem::path>;
    return ask<Answer>([drive](::tarnu::Mounter& mounter, auto reply) { reply(mounter.mountURL(drive)); },
                       std::nullopt);
}

bool MainThreadCopyMounter::isMounted() {
    return ask<bool>([](::tarnu::Mounter& mounter, auto reply) { reply(mounter.isMounted()); }, false);
}

std::optional<std::filesystem::path> MainThreadCopyMounter::mountedAt() {
    using Answer = std::optional<std::filesystem::path>;
    return ask<Answer>([](::tarnu::Mounter& mounter, auto reply) { reply(mounter.state().mountedAt()); }, std::nullopt);
}

std::optional<std::string> MainThreadCopyMounter::mainName() {
    using Answer = std::optional<std::string>;
    return ask<Answer>([](::tarnu::Mounter& mounter, auto reply) { reply(mounter.state().mainName()); }, std::nullopt);
}

void MainThreadCopyMounter::connect() {
    ask<bool>([](::tarnu::Mounter& mounter, auto reply) { mounter.connect([reply] { reply(true); }); }, false);
}

DesktopCopyNotices::DesktopCopyNotices(std::function<std::shared_ptr<DesktopNotifications>()> make, bool quiet)
    : make_(std::move(make)), quiet_(quiet) {}

std::string DesktopCopyNotices::copiedTitle(const std::vector<std::string>& names, const std::string& driveName) {
    const std::string what = names.size() == 1 ? names.front() : fmt::format("{} items", names.size());
    return fmt::format("Copied {} to {}", what, driveName);
}

void DesktopCopyNotices::postCopyFailed(const std::string& body) { post(std::string(failedTitle), body); }

void DesktopCopyNotices::postCopied(const std::vector<std::string>& names, const std::string& driveName) {
    post(copiedTitle(names, driveName), std::string(copiedBody));
}

void DesktopCopyNotices::post(std::string summary, std::string body) {
    if (quiet_) return;
    std::shared_ptr<DesktopNotifications> notifications;
    {
        std::lock_guard guard(lock_);
        if (!notifications_ && make_) notifications_ = make_();
        notifications = notifications_;
    }
    if (notifications)
        notifications->post({.summary = std::move(summary), .body = std::move(body), .icon = "edit-copy-symbolic"});
}

std::shared_ptr<UploadEngine> makeUploadEngine(std::optional<fs::path> container, std::vector<std::string> arguments,
                                               std::shared_ptr<TarnuAPI> api) {
    UploadEngine::Environment environment;
    environment.container = container.value_or(fs::path());
    environment.meter = std::make_shared<SystemNetworkMeter>();
    environment.clocks = LaunchFlags::isNormalLaunch(arguments);
    environment.arguments = arguments;
    if (api) {
        // One brokered store for the process, made when first needed; the
        // drive list asks for it from its worker threads too.
        struct Shared {
            std::mutex lock;
            std::shared_ptr<ObjectStore> store;  // guarded by lock
        };
        auto shared = std::make_shared<Shared>();
        environment.serviceStore = [api, shared]() -> std::shared_ptr<ObjectStore> {
            if (!api->isSignedIn()) return nullptr;
            std::lock_guard guard(shared->lock);
            if (!shared->store) shared->store = std::make_shared<ServiceObjectStore>(api);
            return shared->store;
        };
    }
    return std::make_shared<UploadEngine>(std::move(environment));
}

ModelDrives::ModelDrives(std::unique_ptr<WorkspaceDrives> model) : model_(std::move(model)) {}
ModelDrives::~ModelDrives() = default;
std::vector<DriveInfo> ModelDrives::drives() const { return model_->drives(); }
std::map<UUID, UUID> ModelDrives::restrictedSeen() const { return model_->restrictedSeen(); }
// Uploads to a drive whose access states call it private while neither its
// list entry nor this computer says so wait until the two agree.
bool ModelDrives::isRestrictionPending(const DriveInfo& drive) const { return model_->restrictionUnconfirmed(drive); }
void ModelDrives::refreshIfStale() { model_->refreshIfStale(); }
void ModelDrives::refresh(Completion done) { model_->refresh(std::move(done)); }
void ModelDrives::remountAtLogin(Completion done) { model_->remountAtLogin(std::move(done)); }
bool ModelDrives::isMounted(const DriveInfo& drive) const { return model_->isMounted(drive); }
bool ModelDrives::isReadOnly(const DriveInfo& drive) const { return model_->isReadOnly(drive); }
void ModelDrives::open(const DriveInfo& drive) { model_->open(drive); }
void ModelDrives::reveal(const DriveInfo& drive) { model_->reveal(drive); }
void ModelDrives::eject(const DriveInfo& drive) { model_->eject(drive); }

AppEngines AppEngines::standard(std::optional<fs::path> container, std::vector<std::string> arguments,
                                std::shared_ptr<TarnuAPI> api) {
    AppEngines engines;
    engines.mounter = [](QObject* owner) { return makeSystemMounter(owner); };
    // The person's drive list takes its object store from the upload engine.
    auto madeEngine = std::make_shared<std::weak_ptr<UploadEngine>>();
    engines.uploader = [container, arguments, api, madeEngine] {
        auto engine = makeUploadEngine(container, arguments, api);
        *madeEngine = engine;
        VersionsController::shared().setUploader(
            std::make_shared<EngineVersions>(engine, container.value_or(fs::path())));
        return std::shared_ptr<Uploader>(std::move(engine));
    };
    // Offers need the upload engine's pass and a window system to show in.
    engines.proxyOffer = [container, madeEngine]() -> std::unique_ptr<ProxyOfferWatcher> {
        auto engine = madeEngine->lock();
        if (!engine || !qobject_cast<QApplication*>(QCoreApplication::instance()))
            return std::make_unique<NoProxyOffers>();
        return std::make_unique<WatchedProxyOffers>(engine, container.value_or(ownDefaultsFolder()));
    };
    engines.finderRequests = [] { return std::make_unique<ContainerFinderRequests>(); };
    engines.launcher = [](AppModel& model) { return std::make_unique<AppLauncher>(model); };
    engines.menuBarDrop = [](AppModel& model, std::function<std::optional<QRectF>()> trayIcon) {
        return std::make_unique<MenuBarDrop>(std::make_unique<AppDropHost>(model, std::move(trayIcon)));
    };
    engines.drives = [container, madeEngine](Mounter& mounter) -> std::unique_ptr<DrivesEngine> {
        if (!container) return std::make_unique<NoDrives>();
        std::function<std::shared_ptr<ObjectStore>()> makeStore;
        if (auto engine = madeEngine->lock()) makeStore = engine->objectStoreMaker();
        auto readKey = [container]() -> std::optional<Bytes> {
            return SharedKeychain(container).read(personalKeyAccount).data;
        };
        auto open = WorkspaceDrives::personalOpener(std::move(makeStore), std::move(readKey));
        return std::make_unique<ModelDrives>(
            std::make_unique<WorkspaceDrives>(mounter, SharedDefaults(*container), std::nullopt, std::move(open)));
    };
    // A developer launch makes the team model without a team service, and its
    // notices stay quiet (they read the same command line).
    engines.teams = [container, arguments, api, madeEngine](Mounter& mounter,
                                                            bool withService) -> std::shared_ptr<TeamsEngine> {
        const fs::path own = ownDefaultsFolder();
        TeamsModel::ServiceMaterials materials;
        materials.api = api;
        if (auto engine = madeEngine->lock()) materials.makeStore = engine->objectStoreMaker();
        materials.defaults = container.value_or(own);
        materials.ownDefaults = own;
        materials.keychain = SharedKeychain(container);
        materials.deviceName = computerName();
        TeamsModel::Places places;
        places.defaults = materials.defaults;
        places.ownDefaults = own;
        places.keychain = materials.keychain;
        places.arguments = arguments;
        places.desktop = makeFreedesktopNotifications();
        places.clipboard = std::make_shared<ApplicationClipboard>();
        places.signedIn = [api] { return api && api->isSignedIn(); };
        // An invite link names the service that made it, which may be one
        // of the person's own.
        places.hosts = TeamRules::serviceHostsOf(api ? api->baseURL() : TarnuAPI::defaultBaseURL());
        auto model = std::make_unique<TeamsModel>(mounter, withService ? TeamsModel::makeService(materials) : nullptr,
                                                  std::move(places));
        if (withService) model->setServiceMaker([materials] { return TeamsModel::makeService(materials); });
        auto log = [madeEngine](const std::string& line) {
            if (auto engine = madeEngine->lock()) engine->log(line);
        };
        return std::make_shared<ModelTeams>(std::move(model), std::move(log));
    };
    engines.collab = [arguments](TeamsEngine& teams, Uploader& uploader) -> std::unique_ptr<CollabEngine> {
        TeamsModel* model = teams.model();
        if (!model) return std::make_unique<NoCollab>();
        auto made = std::make_unique<ModelCollab>(*model, !LaunchFlags::isNormalLaunch(arguments), openCommentsPanel);
        // The activity feed's unreported check and a comment thread's file facts
        // read the drives the upload engine syncs.
        if (auto* engine = dynamic_cast<UploadEngine*>(&uploader))
            made->model()->hasLiveSync = [engine](const DriveScope& scope) {
                return engine->liveSyncOf(scope.id) != nullptr;
            };
        return made;
    };
    // The agents model over the same service client as the rest of the run.
    engines.agents = [api] { return std::make_unique<AgentsModel>(AgentsModel::Services::standard(api)); };
    return engines;
}

}  // namespace tarnu
