/*
 * Connects the Encryption and Permissions panes to the root model. Calls from a pane are passed to
 * the model, whose answers come back translated into the panes' own types: enums are mapped and
 * exceptions become sentences. Vault operations answer later through a callback, while lock
 * answers at once. The object keeps no state of its own beyond a reference to the model, which
 * must outlive it.
 */
#include "Tarnu/App/AppVaultPanes.h"

#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/Mounting/HelperRegistration.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"

namespace tarnu {

AppVaultPanes::AppVaultPanes(AppModel& model, QObject* parent) : QObject(parent), model_(model) {}

// The factories capture this, so this object must live as long as the settings window can build
// panes. The permissions object is created once and shared by whatever panes that factory makes.
void AppVaultPanes::place(SettingsPanes& panes, std::shared_ptr<SystemPermissions> system) {
    if (!system) system = std::make_shared<SystemPermissions>();
    panes.add(SettingsPane::encryption, [this] { return new EncryptionPane(*this); });
    panes.add(SettingsPane::permissions, [this, system] { return new PermissionsPane(*this, system); });
}

// The two enums share their names, so the model's needs the tarnu:: prefix: inside this class a
// plain VaultState is the host's. Without a default case, compilers can warn when a value is
// added.
EncryptionHost::VaultState AppVaultPanes::vaultState() const {
    switch (model_.vaultState()) {
        case tarnu::VaultState::none:
            return EncryptionHost::VaultState::none;
        case tarnu::VaultState::locked:
            return EncryptionHost::VaultState::locked;
        case tarnu::VaultState::unlocked:
            return EncryptionHost::VaultState::unlocked;
    }
    return EncryptionHost::VaultState::none;
}

// With context as the receiver, the connection ends when that object is destroyed, so changed is
// not called for a closed pane.
void AppVaultPanes::observeVaultState(QObject* context, std::function<void()> changed) {
    QObject::connect(&model_, &AppModel::vaultStateChanged, context, std::move(changed));
}

void AppVaultPanes::unlock(std::string passphrase, Done done) {
    model_.unlock(std::move(passphrase), [done = std::move(done)](const AppModel::VaultOutcome& outcome) {
        done(outcome.error ? std::optional(describeFailure(outcome.error)) : std::nullopt);
    });
}

// The callback gets either a key or a message, never both. An outcome with neither error nor vault
// is reported as a failure too, because the vault is dereferenced below.
void AppVaultPanes::revealRecoveryKey(std::string passphrase, Revealed done) {
    model_.openLocalVault(std::move(passphrase), [done = std::move(done)](const AppModel::VaultOutcome& outcome) {
        if (outcome.error || !outcome.vault)
            return done(std::nullopt, outcome.error ? describeFailure(outcome.error) : "Something went wrong.");
        done(outcome.vault->recoveryKey(), std::nullopt);
    });
}

// Three results are told apart in order: the operation failed and only error is set; the local
// file changed but the upload failed, which sets both outcome and error; or it worked, as replaced
// when uploaded and as localOnly when not.
void AppVaultPanes::changePassphrase(std::string current, std::string replacement,
                                     std::function<void(const Change&)> done) {
    model_.changePassphrase(
        std::move(current), std::move(replacement), [done = std::move(done)](const AppModel::VaultOutcome& outcome) {
            Change change;
            if (outcome.error) {
                change.error = describeFailure(outcome.error);
            } else if (outcome.saved.uploadError) {
                // This computer's file is already replaced; the
                // upload is owed and sent again from its base.
                change.outcome = Change::Outcome::uploadFailed;
                change.error = outcome.saved.uploadError;
            } else {
                change.outcome = outcome.saved.uploaded ? Change::Outcome::replaced : Change::Outcome::localOnly;
            }
            done(change);
        });
}

// Nothing means locked. lockVault sets the last error before it returns false, and the fixed
// sentence covers the case that it was cleared since.
std::optional<std::string> AppVaultPanes::lock() {
    if (model_.lockVault()) return std::nullopt;
    return model_.lastError().value_or("Couldn't lock this computer.");
}

bool AppVaultPanes::driveUsable() const { return model_.fskitEnabled(); }

std::string AppVaultPanes::driveProblem() const { return model_.moduleProblem(); }

PermissionsHost::HelperStatus AppVaultPanes::helperStatus() const {
    switch (model_.mounter().state().helperStatus()) {
        case tarnu::HelperStatus::enabled:
            return HelperStatus::enabled;
        case tarnu::HelperStatus::requiresApproval:
            return HelperStatus::requiresApproval;
        case tarnu::HelperStatus::notFound:
            return HelperStatus::notFound;
        case tarnu::HelperStatus::notRegistered:
            return HelperStatus::notRegistered;
    }
    return HelperStatus::notRegistered;
}

bool AppVaultPanes::helperServesThisProgram() const { return HelperRegistration::servesThisProgram(); }

// Read from the autostart entry each time: the pane asks on its timer.
bool AppVaultPanes::openAtLogin() const { return model_.system().loginItemEnabled(); }

void AppVaultPanes::setOpenAtLogin(bool on) { model_.setLoginItem(on); }

void AppVaultPanes::setLastError(std::optional<std::string> error) { model_.setLastError(std::move(error)); }

void AppVaultPanes::refresh() { model_.refresh(); }

// changed is copied into the three connections; moving it would leave the later ones empty. If two
// of these values change in one refresh, it is called twice.
void AppVaultPanes::observe(QObject* context, std::function<void()> changed) {
    for (auto signal :
         {&AppModel::fskitEnabledChanged, &AppModel::moduleProblemChanged, &AppModel::loginItemEnabledChanged})
        QObject::connect(&model_, signal, context, changed);
}

}  // namespace tarnu
