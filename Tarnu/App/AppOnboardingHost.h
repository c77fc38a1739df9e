#pragma once

// The onboarding window over the root model: what its flow reads (account,
// set-up, module, vault, pending invite, the application's one mover) and
// what finishing asks (the set-up flags, opening the drive or the joined
// team's first drive, signing out); the readying steps' requests (the mount
// helper, open at login, the vault operations, the launcher). It also makes the window for the window
// registry and keeps it following the models.

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "Tarnu/Mounting/HelperRegistration.h"
#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

namespace tarnu {

class AppModel;
class LauncherHotKey;
class Mover;
class OnboardingWindow;
class SignInHost;

class AppOnboardingHost final : public QObject, public OnboardingHost {
  public:
    AppOnboardingHost(AppModel& model, SignInHost& signIn, std::vector<std::string> arguments,
                      QObject* parent = nullptr);
    ~AppOnboardingHost() override;

    // The window, made once (the registry's factory).
    OnboardingWindow* makeWindow();
    // The mounter's record changed (the drive step follows the helper).
    void mounterChanged(MounterField field);
    // The application's one mover, offered by the move step.
    void registerMover(std::shared_ptr<Mover> mover);
    // The launcher's hot key, whose refusals the search step tells.
    void followHotKey(LauncherHotKey& hotKey);

    bool onboarded() const override;
    const std::optional<Account>& account() const override;
    std::optional<std::string> setupEmail() const override;
    bool isOtherAccount() const override;
    bool fskitEnabled() const override;
    bool driveMounted() const override;
    bool vaultUnlocked() const override;
    bool hasCredentials() const override;
    bool pendingJoin() const override;
    OnboardingMover* mover() override { return mover_.get(); }
    TeamsModel* teams() override;
    QWidget* makeTeamsSetupNote() override;
    void setOnboarded() override;
    void rememberSetupAccount() override;
    void endJoin() override;
    void openDrive() override;
    void openTeam(const TeamWorkspace& team) override;
    void signOut(std::function<void()> done) override;
    void activate() override;
    void closeWindow() override;

    std::string moduleProblem() const override;
    bool loginItemEnabled() const override;
    void setLoginItem(bool on) override;
    bool askedLoginItem() const override;
    void setAskedLoginItem() override;
    HelperStatus helperStatus() const override;
    void registerHelper() override;
    std::optional<std::string> helperFailure() const override { return helperFailure_; }
    OnboardingVault vaultState() const override;
    bool driveHoldsEncryptedFiles() const override;
    std::optional<std::string> localVaultKeyID() const override;
    void fetchAccountVault(VaultDone done) override;
    void createVault(std::string passphrase, std::optional<AccountVaultRecord> replacing, VaultDone done) override;
    void unlockVault(std::string passphrase, VaultDone done) override;
    void restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done) override;
    LauncherKeys launcherKeys() const override;
    LauncherKeysState launcherKeysState() const override;
    bool trayShown() const override;
    void setLauncherKeys(LauncherKeys keys) override;
    void showLauncher() override;

    // How "Turn On" reaches the system; tests record the command.
    void setHelperRegistration(HelperRegistration::Settings settings) { helperRegistration_ = std::move(settings); }

  private:
    AppModel& model_;
    SignInHost& signIn_;
    std::vector<std::string> arguments_;
    std::unique_ptr<OnboardingMover> mover_;
    QPointer<OnboardingWindow> window_;
    HelperRegistration::Settings helperRegistration_ = HelperRegistration::Settings::standard();
    std::optional<std::string> helperFailure_;
    QPointer<LauncherHotKey> hotKey_;
    // Sign-outs under way; joined when the host goes.
};

}  // namespace tarnu
