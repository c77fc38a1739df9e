/*
 * Builds the Drives pane together with the host that answers it from the root model. The host
 * looks for the concrete engines behind the model's interfaces by dynamic_cast and has a plain
 * answer ready where another kind is running. Host and pane share one lifetime, and the model must
 * outlive both.
 */
#include "Tarnu/App/AppDrivesPane.h"

#include <chrono>
#include <memory>

#include "MountHelper/Common/MountHelperProtocol.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/DrivesPane/DrivesPane.h"
#include "Tarnu/DrivesPane/DrivesPaneHost.h"
#include "Tarnu/Mounter/SystemMounter.h"
#include "Tarnu/Proxies/Proxier.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Uploads/UploadEngine.h"

namespace tarnu {

namespace {

class AppDrivesPaneHost final : public DrivesPaneHost {
  public:
    explicit AppDrivesPaneHost(AppModel& model) : model_(model) {}

    TeamsModel& teamModel() override { return model_.teamModel(); }
    TeamScreensHost& screens() override { return model_; }

    // Callers get a reference, so the fallback is made once and kept rather than built for each
    // call.
    WorkspaceDrives& personalDrives() override {
        if (auto* listed = dynamic_cast<ModelDrives*>(&model_.drives())) return listed->model();
        // An engine without a drive model: one that lists the main drive
        // alone and never opens the workspace.
        if (!fallback_)
            fallback_ = std::make_unique<WorkspaceDrives>(
                model_.mounter(), SharedDefaults(model_.system().container().value_or(std::filesystem::path())),
                std::nullopt, [](std::stop_token) { return std::optional<Workspace>(); });
        return *fallback_;
    }

    bool fskitEnabled() const override { return model_.fskitEnabled(); }

    // The lock is checked on every call, so locking shows at once, while the store's answer may be
    // up to five seconds old. Asked each second from 0, it tries the store at 0, repeats that
    // answer at 1 to 4, and tries again at the first call more than 5 seconds after.
    bool personalReady() const override {
        if (model_.vaultState() != VaultState::unlocked) return false;
        // Making a store reads the key store; the pane asks every second.
        const auto now = std::chrono::steady_clock::now();
        if (!checked_ || now - *checked_ > std::chrono::seconds(5)) {
            checked_ = now;
            // Cleared first, so a missing engine or store maker counts as not ready instead of
            // leaving the previous answer standing.
            storeReady_ = false;
            if (auto* engine = dynamic_cast<UploadEngine*>(&model_.uploader()))
                if (auto make = engine->objectStoreMaker()) storeReady_ = make() != nullptr;
        }
        return storeReady_;
    }

    std::uint64_t cacheUsage() const override { return model_.cacheUsage(); }
    void clearCache() override { model_.clearCache(); }

    std::filesystem::path homeMountPoint() const override {
        if (auto* system = dynamic_cast<SystemMounter*>(&model_.mounter())) return system->homeMountPoint();
        return homeFolder() / mainVolumeName;
    }

    std::set<UUID> proxyDrives() const override {
        auto* proxier = this->proxier();
        return proxier ? proxier->enabledDrives() : std::set<UUID>{};
    }
    void setProxies(const UUID& scope, bool on) override {
        if (auto* proxier = this->proxier()) proxier->setEnabled(scope, on);
    }

    void observe(QObject* context, std::function<void()> changed) override {
        // The callback is copied into each connection, so it must not be moved inside the loop.
        // The connections end with the context.
        for (auto signal : {&AppModel::fskitEnabledChanged, &AppModel::cacheUsageChanged, &AppModel::vaultStateChanged,
                            &AppModel::hasOwnKeysChanged, &AppModel::accountChanged})
            QObject::connect(&model_, signal, context, changed);
    }

  private:
    // Null both for another kind of uploader and for an engine without a proxier; the pane then
    // sees no proxied drives, and switching one does nothing.
    Proxier* proxier() const {
        auto* engine = dynamic_cast<UploadEngine*>(&model_.uploader());
        return engine ? engine->proxier() : nullptr;
    }

    AppModel& model_;
    std::unique_ptr<WorkspaceDrives> fallback_;
    // Empty until the first question, which therefore always tries the store. The steady clock
    // keeps the interval right when the system time is changed.
    mutable std::optional<std::chrono::steady_clock::time_point> checked_;
    mutable bool storeReady_ = false;
};

}  // namespace

QWidget* makeDrivesPane(AppModel& model) {
    auto host = std::make_shared<AppDrivesPaneHost>(model);
    auto* pane = new DrivesPane(*host);
    // The pane's last signal holds the host: it goes once the pane and
    // every view inside it are gone.
    QObject::connect(pane, &QObject::destroyed, [host] {});
    // The pane has no parent yet, so the caller must place it in a widget or delete it.
    return pane;
}

}  // namespace tarnu
