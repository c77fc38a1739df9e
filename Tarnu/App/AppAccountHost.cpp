/*
 * Answers the sign-in screens, the account pane and the link handler by passing each question on
 * to the root model, keeping only the settings callback and the link handler itself. Whatever
 * concerns teams goes through one private lookup that may give null; such calls then answer
 * nothing or false, or finish at once. An invite found in text is kept on the team model and read
 * back from there, so both sides see the same pending join.
 */
#include "Tarnu/App/AppAccountHost.h"

#include "Tarnu/Account/SignInPlatform.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "Tarnu/Teams/TeamNotices.h"
#include "Tarnu/Teams/TeamRules.h"
#include "Tarnu/Teams/TeamsModel.h"
#include "TarnuCore/ObjectStore/R2Client.h"
#include "TarnuCore/Platform/SharedKeychain.h"

namespace tarnu {

AppAccountHost::AppAccountHost(AppModel& model, std::function<void()> showSettings)
    : model_(model), showSettings_(std::move(showSettings)) {}

TeamsModel* AppAccountHost::teams() const { return model_.teams().model(); }

// The notices keep a callback into this object, so it must live as long as a team notice can still
// be clicked.
void AppAccountHost::attach() {
    if (auto* teams = this->teams()) teams->notices().setOnOpen([this](const std::string& id) { links_.openTeam(id); });
}

// False when no listed team has the id, and then neither the selection nor the pane has changed.
// The team is set before the pane switches, so the pane opens on the right one.
bool AppAccountHost::selectTeam(const std::string& id) {
    auto* teams = this->teams();
    if (!teams) return false;
    for (const auto& team : teams->workspaces()) {
        if (team.id != id) continue;
        teams->setSelectedTeam(team);
        if (model_.settingsPane() != AppModel::SettingsPane::team) model_.setSettingsPane(AppModel::SettingsPane::team);
        return true;
    }
    return false;
}

std::shared_ptr<TarnuAPI> AppAccountHost::api() { return model_.api(); }

void AppAccountHost::refresh() { model_.refresh(); }

std::optional<std::string> AppAccountHost::pendingJoinURL() const {
    auto* teams = this->teams();
    if (!teams || !teams->pendingJoin()) return std::nullopt;
    return teams->pendingJoin()->url;
}

const std::optional<AccountHost::Account>& AppAccountHost::account() const { return model_.account(); }

bool AppAccountHost::hasStoreKeys() { return model_.uploader().loadR2Credentials().has_value(); }

void AppAccountHost::observeAccount(QObject* context, std::function<void()> changed) {
    QObject::connect(&model_, &AppModel::accountChanged, context, [changed = std::move(changed)] { changed(); });
}

// The Account pane's needs.
std::optional<std::string> AppAccountHost::selectedTeamName() {
    auto* teams = this->teams();
    if (!teams) return std::nullopt;
    auto team = teams->selectedTeam();
    return team ? std::optional(team->name) : std::nullopt;
}

// Without a team model, done runs before this returns, so callers must not count on it coming
// later.
void AppAccountHost::refreshTeams(std::function<void()> done) {
    if (auto* teams = this->teams()) {
        teams->refresh(std::move(done));
        return;
    }
    if (done) done();
}

// The container is copied into the closure, which therefore works even after this object and the
// model are gone.
std::function<void()> AppAccountHost::vaultKeyRemoval() {
    return [container = model_.system().container()] {
        // Best effort: the account is gone whatever the key store says.
        AppModel::removeVaultKey(container);
    };
}

void AppAccountHost::forgetSetupAccount() { model_.forgetSetupAccount(); }

// Only a link to one of the team model's own hosts counts; other text returns false and leaves an
// earlier pending join in place.
bool AppAccountHost::setPendingJoin(std::string_view text) {
    auto* teams = this->teams();
    if (!teams) return false;
    auto link = TeamRules::inviteLinkIn(text, teams->hosts());
    if (!link) return false;
    teams->setPendingJoin(std::move(*link));
    return true;
}

void AppAccountHost::setShowingJoin(bool showing) {
    if (auto* teams = this->teams()) teams->setShowingJoin(showing);
}

bool AppAccountHost::onboarded() const { return model_.onboarded(); }

bool AppAccountHost::needsSignIn() const { return model_.needsSignIn(); }

void AppAccountHost::activate() { SignInPlatform::bringForward(); }

void AppAccountHost::openOnboarding() { model_.openWindow("onboarding"); }

void AppAccountHost::showSettings() {
    activate();
    if (showSettings_) showSettings_();
}

}  // namespace tarnu
