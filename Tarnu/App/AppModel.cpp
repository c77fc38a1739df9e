/*
 * Builds and holds the application's root object, through which the rest of the program reaches
 * the engines, the settings and the shared state. The constructor takes its engines from the
 * environment, loads what was saved, refreshes, and last of all decides whether to connect by
 * itself. The drive, team, copy, collaboration and agent parts are made on first use and then
 * kept, and making the team engine also ties it to the uploader through callbacks. Settings are
 * read from the store on each call, or from memory when there is no container, and a value of the
 * wrong kind reads as the default.
 */
#include "Tarnu/App/AppModel.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QPointer>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "Tarnu/Mounting/MounterState.h"
#include "Tarnu/Mounting/ProviderMounts.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/Platform/AppGroupContainer.h"
#include "TarnuCore/Platform/UnifiedLog.h"
#include "TarnuCore/Service/TarnuService.h"

namespace tarnu {

namespace {

const UnifiedLog& appLog() {
    static const UnifiedLog log("app");
    return log;
}

// The texts are what the settings store holds, so changing one makes a value saved earlier
// unreadable and it falls back to the default. The first row of each table is that default, so the
// order matters.
constexpr std::pair<AppModel::Appearance, std::string_view> appearanceNames[] = {
    {AppModel::Appearance::system, "system"},
    {AppModel::Appearance::light, "light"},
    {AppModel::Appearance::dark, "dark"}};
constexpr std::pair<AppModel::LauncherShortcut, std::string_view> shortcutNames[] = {
    {AppModel::LauncherShortcut::optionSpace, "optionSpace"},
    {AppModel::LauncherShortcut::controlOptionSpace, "controlOptionSpace"},
    {AppModel::LauncherShortcut::shiftOptionSpace, "shiftOptionSpace"},
    {AppModel::LauncherShortcut::off, "off"}};

// A missing value, one that isn't a string and an unknown name all give the first row. With
// appearanceNames, "dark" gives dark, while "Dark" or 3 gives system.
template <typename Enum, std::size_t N>
Enum fromName(const std::optional<nlohmann::json>& value, const std::pair<Enum, std::string_view> (&names)[N]) {
    if (value && value->is_string())
        for (const auto& [which, name] : names)
            if (value->get<std::string>() == name) return which;
    return names[0].first;
}

// The reverse of fromName. A value without a row gets the first row's name, so a new enum value
// needs a row here or it is saved as the default.
template <typename Enum, std::size_t N>
std::string_view nameOf(Enum which, const std::pair<Enum, std::string_view> (&names)[N]) {
    for (const auto& [candidate, name] : names)
        if (candidate == which) return name;
    return names[0].second;
}

}  // namespace

void to_json(nlohmann::json& json, const AppModel::SetupAccount& account) {
    json = {{"id", account.id}};
    // The key is left out rather than written as null; from_json accepts both as no email.
    if (account.email) json["email"] = *account.email;
}

// A missing id or a field of the wrong type throws; the AppModel constructor catches that and goes
// on with no account.
void from_json(const nlohmann::json& json, AppModel::SetupAccount& account) {
    account.id = json.at("id").get<std::string>();
    auto email = json.find("email");
    account.email =
        email == json.end() || email->is_null() ? std::nullopt : std::optional<std::string>(email->get<std::string>());
}

AppModel::Environment AppModel::Environment::standard(LaunchArguments arguments) {
    Environment environment;
    environment.arguments = std::move(arguments);
    environment.container = sharedContainerURL();
    environment.api = TarnuService::shared();
    // The engines are made from the container, arguments and service, so those three must be
    // filled in first. The arguments are read from the environment because the parameter has been
    // moved from.
    environment.engines = AppEngines::standard(environment.container, environment.arguments, environment.api);
    environment.ownDefaults = ownDefaultsFolder();
    return environment;
}

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      launchedWithFlags_(!LaunchFlags::isNormalLaunch(environment_.arguments)),
      // 1-6: the engines, each made once and never replaced.
      mounter_(environment_.engines.mounter(this)),
      drive_(std::make_shared<ProviderMountManager>(ProviderMountSettings::standard())),
      uploader_(environment_.engines.uploader()),
      proxyOffer_(environment_.engines.proxyOffer()),
      labelBackfill_(std::make_unique<LabelBackfill>()),
      finderRequests_(environment_.engines.finderRequests()),
      launcher_(environment_.engines.launcher(*this)) {
    // An application object must exist before the model is made, and the model has to be made on
    // that object's thread.
    Q_ASSERT(thread() == QCoreApplication::instance()->thread());
    // 6: the request processing reaches the copier, made on first use.
    finderRequests_->copier = [self = QPointer<AppModel>(this)]() -> CopyToMyDrive* {
        // The guarded pointer turns null when the model is destroyed, so a late request gets no
        // copier instead of a dangling one. Taking the copier here, not in the constructor, keeps
        // the team engine from being made before it is needed.
        return self ? &self->copier() : nullptr;
    };
    system_ = environment_.system ? environment_.system
                                  : std::make_shared<AppSystem>(environment_.container, mounter_->state().sourceDir());
    if (!environment_.clock) environment_.clock = ViewClock::shared();
    // Uses system_ for the source folder, so it must come after system_ has been chosen.
    vault_ = std::make_shared<const VaultKeeper>(
        VaultKeeper::Places{environment_.container, system_->sourceDir(), environment_.ownDefaults}, environment_.api,
        environment_.vaultIterations);

    // 8-9: settings and the set-up account.
    if (environment_.container) defaults_.emplace(*environment_.container);
    // Without a container defaults_ stays empty, and the settings then last only as long as this
    // object.
    if (defaults_) {
        try {
            if (auto data = defaults_->getData("setupAccount"))
                setupAccount_ = nlohmann::json::parse(data->begin(), data->end()).get<SetupAccount>();
        } catch (const std::exception&) {
            // Undecodable: absent, and left as it is until rememberSetupAccount.
        }
    }
    // 10: what the uploader finds decides whether signing in is needed.
    hasOwnKeys_ = uploader_->hasOwnCredentials();
    // 11: the appearance.
    if (environment_.applyAppearance) environment_.applyAppearance(appearance());

    // 13: the service's session-ended notice comes on the client's thread.
    sessionObserver_ = TarnuService::addSessionEndedObserver([post = queue_.poster(), self = QPointer<AppModel>(this)] {
        // The notice is passed to the queue instead of being handled on the client's thread. The
        // guarded pointer is tested inside the posted job, since the model may have gone between
        // the notice and the moment the job runs.
        post([self] {
            if (self) self->sessionEnded();
        });
    });

    // 14-16: the first refresh, the set-up record of older installations, the timer.
    refresh();
    // Fills in the record only when set-up was finished, none is stored and the account is known,
    // so a stored account is never overwritten here.
    if (onboarded() && !setupAccount_ && account_) rememberSetupAccount();
    armTimer();

    // 17: self-tests asked for on the command line.
    for (const auto& request : LaunchFlags::rootModelRequests(environment_.arguments))
        if (environment_.startSelfTest) environment_.startSelfTest(request);

    // 18: proxy offers watch editing applications on normal launches only.
    if (!launchedWithFlags_) proxyOffer_->start();

    // 19-21: the launch line, then the connection at launch when everything allows it.
    const ModuleState module = system_->moduleState();
    mounter_->log(launchLine(onboarded(), connectAtLogin(), module));
    // Every condition must hold. Only a module known to be off prevents the connection; an unknown
    // state still lets it go ahead.
    if (onboarded() && connectAtLogin() && module != ModuleState::off && !launchedWithFlags_ && !needsSignIn() &&
        !environment_.terminalConnects) {
        // Queued so that connectAtLaunch runs from the event loop, after the constructor has
        // returned. Qt drops the call if the model is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { connectAtLaunch(); }, Qt::QueuedConnection);
    }
}

AppModel::~AppModel() {
    // This comes before the observer is removed, so a session-ended notice arriving in between
    // finds the queue already closed.
    queue_.close();
    // Set only if copier() was ever called. The copier shares this object, so it is closed
    // explicitly instead of waiting for the last owner to let go.
    if (copyMounter_) copyMounter_->close();
    TarnuService::removeSessionEndedObserver(sessionObserver_);
}

// Works from its arguments alone. For example true, false and off give "launch: setup done,
// connect at login false, FUSE off".
std::string AppModel::launchLine(bool onboarded, bool connectAtLogin, ModuleState module) {
    const char* moduleText = module == ModuleState::on    ? "on"
                             : module == ModuleState::off ? "off"
                                                          : "unknown (settings unreadable)";
    return fmt::format("launch: setup {}, connect at login {}, FUSE {}", onboarded ? "done" : "not done",
                       connectAtLogin ? "true" : "false", moduleText);
}

// ---- Lazy models ---------------------------------------------------------------------

DrivesEngine& AppModel::drives() {
    // The engine is never replaced once made; AppLauncherHost relies on this when it keeps a
    // reference to it.
    if (!drives_) drives_ = environment_.engines.drives(*mounter_);
    return *drives_;
}

TeamsEngine& AppModel::teams() {
    if (!teams_) {
        // A developer launch makes the team model without a team service.
        teams_ = environment_.engines.teams(*mounter_, !launchedWithFlags_);
        // The uploader and the team engine each hold callbacks that reach the other. Shared
        // pointers in them would form a cycle and neither would ever be freed, so each callback
        // locks a weak one and does nothing if the other side is gone.
        std::weak_ptr<Uploader> uploader = uploader_;
        std::weak_ptr<TeamsEngine> teams = teams_;
        teams_->onOpen = [uploader](const Workspace& workspace) {
            if (auto target = uploader.lock()) target->teamOpened(workspace);
        };
        teams_->onForget = [uploader](const std::string& team) {
            if (auto target = uploader.lock()) target->forgetTeam(team);
        };
        teams_->onDeparted = [self = QPointer<AppModel>(this)](const std::string& sentence) {
            if (self) emit self->teamDeparted(sentence);
        };
        uploader_->onTeamKeyMissing = [teams](const std::string& team) {
            if (auto target = teams.lock()) target->open(team);
        };
        teams_->heldUploads = [uploader](const std::string& team) {
            auto target = uploader.lock();
            // With the uploader gone, no uploads count as held.
            return target ? target->waitingForKeyCount(team) : 0;
        };
        // A change in the uploader's count is announced by the team model, if the engine has one,
        // so whoever shows held uploads need only watch that model.
        uploader_->onWaitingForKeyChanged = [teams] {
            if (auto target = teams.lock())
                if (auto* model = target->model()) emit model->heldUploadsChanged();
        };
    }
    return *teams_;
}

CopyToMyDrive& AppModel::copier() {
    if (!copier_) {
        // Asking for the notices makes the team engine if it doesn't exist yet, so the first use
        // of the copier also sets up the callbacks between teams and uploads.
        std::shared_ptr<CopyToMyDrive::Notices> notices = teams().notices();
        copyMounter_ = std::make_shared<MainThreadCopyMounter>(*mounter_, this);
        copier_ = std::make_unique<CopyToMyDrive>(copyMounter_, std::move(notices));
    }
    return *copier_;
}

CollabEngine& AppModel::collab() {
    if (!collab_) collab_ = environment_.engines.collab(teams(), *uploader_);
    return *collab_;
}

AgentsModel& AppModel::agents() {
    if (!agents_) agents_ = environment_.engines.agents();
    return *agents_;
}

// ---- Observable setters --------------------------------------------------------------

void AppModel::setFskitEnabled(bool value) { store(fskitEnabled_, value, &AppModel::fskitEnabledChanged); }
void AppModel::setCacheUsage(std::uint64_t value) { store(cacheUsage_, value, &AppModel::cacheUsageChanged); }
void AppModel::setLastError(std::optional<std::string> value) {
    store(lastError_, std::move(value), &AppModel::lastErrorChanged);
}
// Changes the value in memory only; rememberSetupAccount and forgetSetupAccount also update the
// store.
void AppModel::setSetupAccount(std::optional<SetupAccount> value) {
    store(setupAccount_, std::move(value), &AppModel::setupAccountChanged);
}
void AppModel::setCacheLimitBytes(std::uint64_t value) {
    store(cacheLimitBytes_, value, &AppModel::cacheLimitBytesChanged);
}
void AppModel::setSettingsPane(SettingsPane value) { store(settingsPane_, value, &AppModel::settingsPaneChanged); }

TeamsModel& AppModel::teamModel() {
    // An engine without a model makes this throw. Code that can do without one should test
    // teams().model() instead, as the held-uploads callback does.
    if (TeamsModel* model = teams().model()) return *model;
    throw std::logic_error("the team engine has no team model");
}

void AppModel::openWindow(const std::string& id) {
    if (environment_.openWindow) environment_.openWindow(id);
}

// ---- Settings ------------------------------------------------------------------------

std::optional<nlohmann::json> AppModel::setting(std::string_view key) const {
    if (defaults_) {
        try {
            // A read error counts as a missing value, so each getter falls back to its own default
            // instead of failing.
            return defaults_->getValue(key);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    auto found = memoryDefaults_.find(key);
    if (found == memoryDefaults_.end()) return std::nullopt;
    return *found;
}

// A value of nullopt removes the key, in the store and in memory alike. A failed save is logged
// and doesn't reach the caller as an exception.
void AppModel::writeSetting(std::string_view key, const std::optional<nlohmann::json>& value) {
    if (!defaults_) {
        if (value)
            memoryDefaults_[std::string(key)] = *value;
        else
            memoryDefaults_.erase(std::string(key));
        return;
    }
    try {
        if (value)
            defaults_->setValue(key, *value);
        else
            defaults_->remove(key);
    } catch (const std::exception& error) {
        appLog().error(fmt::format("Couldn't save the setting {}: {}", key, error.what()));
    }
}

bool AppModel::onboarded() const {
    auto value = setting("onboarded");
    return value && value->is_boolean() && value->get<bool>();
}

void AppModel::setOnboarded(bool value) {
    if (value != onboarded()) {
        writeSetting("onboarded", value);
        emit onboardedChanged();
    }
}

bool AppModel::connectAtLogin() const {
    auto value = setting("connectAtLogin");
    // The opposite default from onboarded(): only a stored false turns this off, while a missing
    // or non-boolean value means true.
    return !value || !value->is_boolean() || value->get<bool>();
}

void AppModel::setConnectAtLogin(bool value) {
    if (value != connectAtLogin()) {
        writeSetting("connectAtLogin", value);
        emit connectAtLoginChanged();
    }
}

// The setting is kept in megabytes and shown in whole gigabytes, rounded down. 20480 gives 20 and
// 2047 gives 1; a missing, non-integer or zero value gives 10. Anything else below 1024, such as
// 512, gives 1, so a small limit never shows as 0. The upper bound keeps a huge stored number
// within an int.
int AppModel::stagingLimitGB() const {
    auto value = setting("stagingLimitMB");
    std::int64_t megabytes = value && value->is_number_integer() ? value->get<std::int64_t>() : 0;
    if (megabytes == 0) return 10;
    if (megabytes < 1024) return 1;
    return static_cast<int>(std::min<std::int64_t>(megabytes / 1024, std::numeric_limits<int>::max()));
}

void AppModel::setStagingLimitGB(int gigabytes) {
    if (gigabytes != stagingLimitGB()) {
        // Widened before multiplying, because from 2097152 gigabytes on the product no longer fits
        // in a 32-bit int.
        writeSetting("stagingLimitMB", static_cast<std::int64_t>(gigabytes) * 1024);
        emit stagingLimitGBChanged();
    }
}

AppModel::LauncherShortcut AppModel::launcherShortcut() const {
    return fromName(setting("launcherShortcut"), shortcutNames);
}

void AppModel::setLauncherShortcut(LauncherShortcut value) {
    if (value != launcherShortcut()) {
        // Saved before the signal goes out: AppLauncher::bindHotKey reads the setting again when
        // the signal comes and must find the new choice.
        writeSetting("launcherShortcut", std::string(nameOf(value, shortcutNames)));
        emit launcherShortcutChanged();
        // The launcher binds its hot key from this setting once it exists.
    }
}

AppModel::Appearance AppModel::appearance() const { return fromName(setting("appearance"), appearanceNames); }

void AppModel::setAppearance(Appearance value) {
    if (value != appearance()) {
        writeSetting("appearance", std::string(nameOf(value, appearanceNames)));
        emit appearanceChanged();
        // The constructor applies the saved appearance at launch, so this is needed only for a
        // change while running.
        if (environment_.applyAppearance) environment_.applyAppearance(value);
    }
}

bool AppModel::vaultNeedsAccountUnlock() const {
    auto value = setting("vaultNeedsAccountUnlock");
    return value && value->is_boolean() && value->get<bool>();
}

// Clears both copies; if the stored one were left, the next launch would load the account again.
void AppModel::forgetSetupAccount() {
    setSetupAccount(std::nullopt);
    writeSetting("setupAccount", std::nullopt);
}

void AppModel::rememberSetupAccount() {
    // With no account known, an earlier record is left as it is.
    if (!account_) return;
    SetupAccount record{account_->id, account_->email};
    setSetupAccount(record);
    // Stored as JSON text under the key the constructor reads, so the two must keep the same
    // format. Without a store, the account is remembered only in memory.
    std::string text = nlohmann::json(record).dump();
    if (defaults_) {
        try {
            defaults_->setData("setupAccount", asBytes(text));
        } catch (const std::exception& error) {
            appLog().error(fmt::format("Couldn't save the set-up account: {}", error.what()));
        }
    }
}

void AppModel::writeCacheLimit(std::int64_t gigabytes) {
    system_->writeCacheLimit(gigabytes);
    // Must follow the write, so that the refresh can pick up the new limit.
    refreshCacheLimit();
}

}  // namespace tarnu
