#pragma once

// The onboarding window over the root model: what its flow reads (account,
// set-up, module, vault, pending invite, the application's one mover) and
// what finishing asks (the set-up flags, opening the drive or the joined
// team's first drive, signing out). It also makes the window for the window
// registry and keeps it following the models.

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

namespace tarnu {

class AppModel;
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
    // The application's one mover, offered by the move step.
    void registerMover(std::shared_ptr<Mover> mover);

    bool onboarded() const override;
    const std::optional<Account>& account() const override;
    std::optional<std::string> setupEmail() const override;
    bool isOtherAccount() const override;
    bool fskitEnabled() const override;
    bool vaultUnlocked() const override;
    bool hasCredentials() const override;
    bool pendingJoin() const override;
    OnboardingMover* mover() override { return mover_.get(); }
    void setOnboarded() override;
    void rememberSetupAccount() override;
    void endJoin() override;
    void openDrive() override;
    void openTeam(const TeamWorkspace& team) override;
    void signOut(std::function<void()> done) override;
    void activate() override;
    void closeWindow() override;

  private:
    AppModel& model_;
    SignInHost& signIn_;
    std::vector<std::string> arguments_;
    std::unique_ptr<OnboardingMover> mover_;
    QPointer<OnboardingWindow> window_;
    // Sign-outs under way; joined when the host goes.
};

}  // namespace tarnu
