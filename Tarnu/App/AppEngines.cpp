#include "Tarnu/App/AppEngines.h"

#include <fmt/format.h>

#include <QObject>
#include <QThread>

#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Store/FinderRequest.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/EngineVersions.h"
#include "Tarnu/Uploads/UploadEngine.h"
#include "Tarnu/Versions/VersionsController.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/AtomicFile.h"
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

class NoTeams final : public TeamsModel {
  public:
    explicit NoTeams(bool quiet)
        : notices_(std::make_shared<DesktopCopyNotices>([] { return makeFreedesktopNotifications(); }, quiet)) {}
    std::shared_ptr<CopyToMyDrive::Notices> notices() override { return notices_; }
    void setMe(const std::optional<TeamMe>&) override {}
    void refresh(Completion done) override { done(); }
    void tick() override {}
    std::vector<std::string> workspaceIds() const override { return {}; }
    DrivesEngine* drives(const std::string&) override { return nullptr; }
    void remountTeamDrivesAtLogin(Completion done) override { done(); }

  private:
    std::shared_ptr<CopyToMyDrive::Notices> notices_;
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
// Keep and free-up requests are carried out here, versions requests open the
// versions panel and copy requests go to the root model's copier; the share
// sheet and the comments panel have no screens yet, so those requests are
// consumed without effect.
class ContainerFinderRequests final : public FinderRequests {
  public:
    void processRequests() override {
        FinderRequestHandlers handlers;
        handlers.versions = [](const DriveFile& file) { VersionsController::shared().show(file); };
        // The copier (and the team model it needs) is made only once a copy
        // request is there.
        if (copier)
            handlers.copyToMine = [copier = copier](const std::vector<UUID>& files, const DriveScope& drive) {
                if (CopyToMyDrive* target = copier()) target->copy(files, drive);
            };
        FinderRequestProcessing::processRequests(handlers);
    }
};
class NoLauncher final : public LauncherPanel {
  public:
    void hide() override {}
};

}  // namespace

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
    engines.proxyOffer = [] { return std::make_unique<NoProxyOffers>(); };
    engines.finderRequests = [] { return std::make_unique<ContainerFinderRequests>(); };
    engines.launcher = [] { return std::make_unique<NoLauncher>(); };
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
    // The notices stay quiet on a developer launch, the one made without a team service.
    engines.teams = [](Mounter&, bool withService) { return std::make_shared<NoTeams>(!withService); };
    engines.collab = [](TeamsModel&, Uploader&) { return std::make_unique<NoCollab>(); };
    engines.agents = [] { return std::make_unique<NoAgents>(); };
    return engines;
}

}  // namespace tarnu
