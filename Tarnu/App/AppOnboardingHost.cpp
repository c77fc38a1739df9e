#include "Tarnu/App/AppOnboardingHost.h"

#include <QCoreApplication>

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/TerminalSession.h"
#include "Tarnu/Onboarding/Window/OnboardingMover.h"
#include "Tarnu/Onboarding/Window/OnboardingWindow.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "Tarnu/Teams/WorkspaceDrives.h"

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
    // Which page shows is worth a line in the terminal and the log (it names
    // no account or key), so a person or a test can follow the set-up.
    connect(flow, &OnboardingFlow::stepChanged, this,
            [flow] { Terminal::say("onboarding step " + std::to_string(static_cast<int>(flow->step()))); });
    return window_;
}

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

}  // namespace tarnu
