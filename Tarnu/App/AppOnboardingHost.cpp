#include "Tarnu/App/AppOnboardingHost.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Launcher/LauncherController.h"
#include "Tarnu/Launcher/LauncherHotKey.h"
#include "Tarnu/Mounter/Mounter.h"
#include "Tarnu/Onboarding/Window/OnboardingMover.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"
#include "Tarnu/Trust/Screens/RecordsViews.h"
#include "TarnuCore/Platform/SharedDefaults.h"

namespace tarnu {

AppOnboardingHost::AppOnboardingHost(AppModel& model, SignInHost& signIn, std::vector<std::string> arguments,
                                     QObject* parent)
    : QObject(parent), model_(model), signIn_(signIn), arguments_(std::move(arguments)) {}

AppOnboardingHost::~AppOnboardingHost() = default;

OnboardingWindow* AppOnboardingHost::makeWindow() {
    if (window_) return window_;
    window_ = new OnboardingWindow(*this, signIn_, arguments_);
    OnboardingFlow* flow = &window_->flow();
    // The pages follow the account, the module, the vault and the set-up.
    for (auto signal : {&AppModel::accountChanged, &AppModel::fskitEnabledChanged, &AppModel::vaultStateChanged,
                        &AppModel::onboardedChanged, &AppModel::setupAccountChanged, &AppModel::hasOwnKeysChanged})
        connect(&model_, signal, flow, &OnboardingFlow::hostChanged);
    connect(&model_.teamModel(), &TeamsModel::pendingJoinChanged, flow, &OnboardingFlow::pendingJoinChanged);
    // The drive step's rows follow the login item, the FUSE report and the helper.
    for (auto signal : {&AppModel::loginItemEnabledChanged, &AppModel::moduleProblemChanged})
        connect(&model_, signal, flow, &OnboardingFlow::hostChanged);
    connect(&model_, &AppModel::launcherShortcutChanged, flow, &OnboardingFlow::hostChanged);
    if (auto* controller = dynamic_cast<LauncherController*>(&model_.launcher()))
        connect(controller, &LauncherController::didShow, flow, &OnboardingFlow::launcherShown);
    // Which page shows is a debug line (it names no account or key): the
    // terminal tells it only to someone who asked for debug lines, as the
    // program tests do to follow the set-up.
    connect(flow, &OnboardingFlow::stepChanged, this, [flow] {
        if (Terminal::debugWanted()) Terminal::say("onboarding step " + std::to_string(static_cast<int>(flow->step())));
    });
    return window_;
}

void AppOnboardingHost::mounterChanged(MounterField field) {
    if (window_ && (field == MounterField::helperStatus || field == MounterField::mountedAt))
        window_->flow().hostChanged();
}

void AppOnboardingHost::followHotKey(LauncherHotKey& hotKey) {
    if (hotKey_ == &hotKey) return;
    hotKey_ = &hotKey;
    connect(&hotKey, &LauncherHotKey::statusChanged, this, [this] {
        if (window_) window_->flow().hostChanged();
    });
    if (window_) window_->flow().hostChanged();
}

TeamsModel* AppOnboardingHost::teams() { return &model_.teamModel(); }

QWidget* AppOnboardingHost::makeTeamsSetupNote() { return new TeamsSetupNote(model_); }

void AppOnboardingHost::registerMover(std::shared_ptr<Mover> mover) {
    mover_ = mover ? std::make_unique<MoverForOnboarding>(std::move(mover)) : nullptr;
}

bool AppOnboardingHost::onboarded() const { return model_.onboarded(); }
const std::optional<OnboardingHost::Account>& AppOnboardingHost::account() const { return model_.account(); }
std::optional<std::string> AppOnboardingHost::setupEmail() const {
    const auto& setup = model_.setupAccount();
    return setup ? setup->email : std::nullopt;
}
bool AppOnboardingHost::isOtherAccount() const { return model_.isOtherAccount(); }
bool AppOnboardingHost::fskitEnabled() const { return model_.fskitEnabled(); }
bool AppOnboardingHost::driveMounted() const { return model_.mounter().state().mountedAt().has_value(); }
bool AppOnboardingHost::vaultUnlocked() const { return model_.vaultState() == VaultState::unlocked; }
bool AppOnboardingHost::hasCredentials() const { return model_.hasOwnKeys(); }
bool AppOnboardingHost::pendingJoin() const { return model_.teamModel().pendingJoin().has_value(); }
void AppOnboardingHost::setOnboarded() { model_.setOnboarded(true); }
void AppOnboardingHost::rememberSetupAccount() { model_.rememberSetupAccount(); }
void AppOnboardingHost::endJoin() { model_.teamModel().setShowingJoin(false); }
void AppOnboardingHost::openDrive() { model_.openDrive(); }

void AppOnboardingHost::openTeam(const TeamWorkspace& team) {
    TeamsModel& teams = model_.teamModel();
    teams.setSelectedWorkspace(team.id);
    QPointer<WorkspaceDrives> drives(&teams.drives(team));
    drives->refresh([drives] {
        if (!drives) return;
        // The first drive the person may open; nothing when none qualifies.
        const auto openable = drives->openable();
        if (!openable.empty()) drives->open(openable.front());
    });
}

void AppOnboardingHost::signOut(std::function<void()> done) {
    // The service call blocks; the refresh and the next page follow on the
    // main thread. The client clears the stored session whatever the answer,
    // and quitting stops a call that hangs instead of waiting it out.
    runAccountTask(
        [api = model_.api()](std::stop_token stop) {
            if (api) api->signOut(stop);
        },
        [self = QPointer<AppOnboardingHost>(this), done = std::move(done)](std::exception_ptr) {
            if (!self) return;
            self->model_.refresh();
            if (done) done();
        });
}

void AppOnboardingHost::activate() {
    if (!window_) return;
    window_->raise();
    window_->activateWindow();
}

void AppOnboardingHost::closeWindow() {
    if (window_) window_->close();
}

namespace {

constexpr const char* askedLoginItemKey = "onboardingAskedLoginItem";

std::optional<AccountVaultRecord> record(const std::optional<AccountVault>& vault) {
    if (!vault) return std::nullopt;
    return AccountVaultRecord{vault->version, vault->keyID, nlohmann::json(vault->file).dump(), vault->updatedBy};
}

// The record the person agreed to replace, back in the model's terms; a
// file that does not decode matches no stored record, so the model refuses.
std::optional<AccountVault> accountVault(const std::optional<AccountVaultRecord>& record) {
    if (!record) return std::nullopt;
    AccountVault vault;
    vault.version = record->version;
    vault.keyID = record->keyID;
    vault.updatedBy = record->updatedBy;
    try {
        vault.file = nlohmann::json::parse(record->file).get<VaultFile>();
    } catch (const std::exception&) {
        vault.keyID.clear();
    }
    return vault;
}

// What the step is told of an outcome: the failure's sentence and the two
// failures that send it back to the account check.
VaultAnswer answerOf(const AppModel::VaultOutcome& outcome) {
    VaultAnswer answer;
    if (!outcome.error) {
        answer.recoveryKey = outcome.saved.recoveryKey;
        answer.record = record(outcome.accountCopy);
        return answer;
    }
    answer.error = describeFailure(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const TarnuAPI::ServiceError& failure) {
        answer.conflict = failure.errorCase() == TarnuAPI::ServiceError::Case::refused && failure.status() == 409;
    } catch (const VaultError& failure) {
        answer.accountHasVault = failure.kind() == VaultError::Case::accountHasVault;
    } catch (...) {
    }
    return answer;
}

}  // namespace

std::string AppOnboardingHost::moduleProblem() const { return model_.moduleProblem(); }
bool AppOnboardingHost::loginItemEnabled() const { return model_.loginItemEnabled(); }
void AppOnboardingHost::setLoginItem(bool on) { model_.setLoginItem(on); }

// The marker lives in the application's own defaults, not the shared ones:
// it is about this user account of the computer, not the drive.
bool AppOnboardingHost::askedLoginItem() const {
    const auto& own = model_.vault()->places().ownDefaults;
    if (!own) return false;
    try {
        return SharedDefaults(*own).getBool(askedLoginItemKey).value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

void AppOnboardingHost::setAskedLoginItem() {
    const auto& own = model_.vault()->places().ownDefaults;
    if (!own) return;
    // A marker that cannot be written leaves the step as it is: open at
    // login is still turned on this once.
    try {
        std::filesystem::create_directories(*own);
        SharedDefaults(*own).setBool(askedLoginItemKey, true);
    } catch (const std::exception&) {
    }
}

HelperStatus AppOnboardingHost::helperStatus() const { return model_.mounter().state().helperStatus(); }

void AppOnboardingHost::registerHelper() {
    // pkexec waits for the password: a worker, never the main thread.
    runAccountTask([settings = helperRegistration_] { HelperRegistration::registerHelper(settings); },
                   [self = QPointer<AppOnboardingHost>(this)](std::exception_ptr error) {
                       if (!self) return;
                       if (error)
                           self->model_.setLastError(describeFailure(error));
                       else if (self->model_.lastError())
                           self->model_.setLastError(std::nullopt);
                       // The step says it beside the button: no screen of the
                       // set-up shows the model's last error.
                       if (error)
                           self->helperFailure_ = describeFailure(error);
                       else
                           self->helperFailure_.reset();
                       // The helper's status is read again with the mounts.
                       self->model_.refresh();
                       self->mounterChanged(MounterField::helperStatus);
                   });
}

OnboardingVault AppOnboardingHost::vaultState() const {
    switch (model_.vaultState()) {
        case VaultState::none:
            return OnboardingVault::none;
        case VaultState::locked:
            return OnboardingVault::locked;
        case VaultState::unlocked:
            return OnboardingVault::unlocked;
    }
    return OnboardingVault::none;
}

bool AppOnboardingHost::driveHoldsEncryptedFiles() const { return model_.driveHoldsEncryptedFiles(); }
std::optional<std::string> AppOnboardingHost::localVaultKeyID() const { return model_.vault()->storedVaultKeyID(); }

void AppOnboardingHost::fetchAccountVault(VaultDone done) {
    model_.fetchAccountVault(
        [done = std::move(done)](const AppModel::VaultOutcome& outcome) { done(answerOf(outcome)); });
}

void AppOnboardingHost::createVault(std::string passphrase, std::optional<AccountVaultRecord> replacing,
                                    VaultDone done) {
    model_.createVault(std::move(passphrase), accountVault(replacing),
                       [done = std::move(done)](const AppModel::VaultOutcome& outcome) {
                           VaultAnswer answer = answerOf(outcome);
                           // The outcome's copy of the key is not ours to wipe; the
                           // step takes this one and wipes it.
                           done(std::move(answer));
                       });
}

void AppOnboardingHost::unlockVault(std::string passphrase, VaultDone done) {
    model_.unlockWithAccountVault(
        std::move(passphrase),
        [done = std::move(done)](const AppModel::VaultOutcome& outcome) { done(answerOf(outcome)); });
}

void AppOnboardingHost::restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done) {
    model_.restoreVault(std::move(recoveryKey), std::move(passphrase),
                        [done = std::move(done)](const AppModel::VaultOutcome& outcome) { done(answerOf(outcome)); });
}

LauncherKeys AppOnboardingHost::launcherKeys() const {
    switch (model_.launcherShortcut()) {
        case AppModel::LauncherShortcut::optionSpace:
            return LauncherKeys::altSpace;
        case AppModel::LauncherShortcut::controlOptionSpace:
            return LauncherKeys::controlAltSpace;
        case AppModel::LauncherShortcut::shiftOptionSpace:
            return LauncherKeys::shiftAltSpace;
        case AppModel::LauncherShortcut::off:
            return LauncherKeys::off;
    }
    return LauncherKeys::altSpace;
}

bool AppOnboardingHost::trayShown() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

LauncherKeysState AppOnboardingHost::launcherKeysState() const {
    // Before the launcher made its hot key, or bound the keys chosen now,
    // nothing has been refused.
    if (!hotKey_ || model_.launcherShortcut() == AppModel::LauncherShortcut::off ||
        static_cast<int>(hotKey_->combination()) != static_cast<int>(model_.launcherShortcut()))
        return LauncherKeysState::bound;
    switch (hotKey_->status()) {
        case HotKeyStatus::registered:
            return LauncherKeysState::bound;
        case HotKeyStatus::taken:
            return LauncherKeysState::taken;
        case HotKeyStatus::unavailable:
            return LauncherKeysState::unavailable;
    }
    return LauncherKeysState::bound;
}

void AppOnboardingHost::setLauncherKeys(LauncherKeys keys) {
    switch (keys) {
        case LauncherKeys::altSpace:
            return model_.setLauncherShortcut(AppModel::LauncherShortcut::optionSpace);
        case LauncherKeys::controlAltSpace:
            return model_.setLauncherShortcut(AppModel::LauncherShortcut::controlOptionSpace);
        case LauncherKeys::shiftAltSpace:
            return model_.setLauncherShortcut(AppModel::LauncherShortcut::shiftOptionSpace);
        case LauncherKeys::off:
            return model_.setLauncherShortcut(AppModel::LauncherShortcut::off);
    }
}

void AppOnboardingHost::showLauncher() { model_.launcher().show(); }

}  // namespace tarnu
