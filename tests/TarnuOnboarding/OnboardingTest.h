/*
 * Stands in for the application around the onboarding flow, so a test can steer the flow without a
 * real drive, vault or service. The test writes plain public fields, the flow reads them back
 * through the const getters, and what the flow asks for is appended to lists the test compares
 * afterwards. Requests that finish later keep their completion callback until the test runs it,
 * which lets a test look at the waiting state first. Vault requests go to a list of their own, so
 * their order relative to the other recorded calls is not kept.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Onboarding/Window/OnboardingFlow.h"

namespace tarnu::test {

// A mover whose lists the test sets; it records the moves asked of it.
class RecordingMover final : public OnboardingMover {
  public:
    std::vector<Candidate> files;
    // Set apart from the list above: filling files does not make hasItems() true.
    bool items = false;
    // One entry per move() call, holding the whole selection, so an empty selection still leaves
    // an entry. The candidates stay listed after a move.
    std::vector<std::vector<Candidate>> moves;
    std::vector<Candidate> candidates() const override { return files; }
    bool hasItems() const override { return items; }
    void move(const std::vector<Candidate>& chosen) override { moves.push_back(chosen); }
};

// The application as the flow sees it, with every request recorded.
class RecordingHost final : public OnboardingHost {
  public:
    bool isOnboarded = false;
    std::optional<Account> signedIn;
    std::optional<std::string> setupAccountEmail;
    bool otherAccount = false;
    bool module = false;
    // Nothing: mounted whenever the module is there.
    std::optional<bool> mounted;
    bool unlocked = false;
    bool credentials = false;
    bool pending = false;
    // Not owned. A test that sets it must keep the mover alive as long as the flow may ask for it;
    // null means no mover is registered.
    OnboardingMover* registeredMover = nullptr;
    // Sign-out waits for the test to run it, as the service call would.
    std::function<void()> signOutDone;
    std::vector<std::string> calls;

    bool onboarded() const override { return isOnboarded; }
    // Returns a reference to the field itself, so a later change to signedIn shows through a
    // reference the flow still holds.
    const std::optional<Account>& account() const override { return signedIn; }
    std::optional<std::string> setupEmail() const override { return setupAccountEmail; }
    bool isOtherAccount() const override { return otherAccount; }
    bool fskitEnabled() const override { return module; }
    // An explicit value wins over the module: with module true, an unset mounted gives true, while
    // mounted set to false gives false.
    bool driveMounted() const override { return mounted.value_or(module); }
    bool vaultUnlocked() const override { return unlocked; }
    bool hasCredentials() const override { return credentials; }
    bool pendingJoin() const override { return pending; }
    OnboardingMover* mover() override { return registeredMover; }
    // Recording changes no state here: onboarded() stays false after this call until the test sets
    // isOnboarded, and endJoin() likewise leaves pending as it was.
    void setOnboarded() override { calls.push_back("onboarded"); }
    void rememberSetupAccount() override { calls.push_back("setupAccount"); }
    void endJoin() override { calls.push_back("endJoin"); }
    void openDrive() override { calls.push_back("openDrive"); }
    void openTeam(const TeamWorkspace& team) override { calls.push_back("openTeam " + team.id); }
    void signOut(std::function<void()> done) override {
        calls.push_back("signOut");
        // There is one slot, so a second sign-out replaces a callback not yet run. signedIn is
        // untouched; a test that wants the flow to find no account clears it before running the
        // callback.
        signOutDone = std::move(done);
    }
    void activate() override { calls.push_back("activate"); }
    void closeWindow() override { calls.push_back("close"); }

    // The readying steps' part. Vault calls wait for the test to answer them.
    std::string problem;
    bool login = false;
    bool asked = false;
    HelperStatus helper = HelperStatus::notRegistered;
    OnboardingVault vault = OnboardingVault::none;
    bool encryptedFiles = false;
    std::optional<std::string> localKeyID;
    LauncherKeys keys = LauncherKeys::altSpace;
    LauncherKeysState keysState = LauncherKeysState::bound;
    bool tray = true;
    std::optional<std::string> helperProblem;
    // The passphrase comes before the recovery key here, the reverse of restoreVault's parameters,
    // so its initializer swaps them. Fields a call has no use for stay empty.
    struct VaultCall {
        std::string what;  // "fetch", "create", "unlock", "restore"
        std::string passphrase, recovery;
        std::optional<AccountVaultRecord> replacing;
        VaultDone done;
    };
    std::vector<VaultCall> vaultCalls;

    std::string moduleProblem() const override { return problem; }
    bool loginItemEnabled() const override { return login; }
    // The registration is refused (the value stays) while set.
    bool loginFails = false;
    void setLoginItem(bool on) override {
        calls.push_back(on ? "loginItem on" : "loginItem off");
        // The request is recorded even when refused: with login false and loginFails true, asking
        // for on adds "loginItem on" and loginItemEnabled() still returns false.
        if (!loginFails) login = on;
    }
    bool askedLoginItem() const override { return asked; }
    void setAskedLoginItem() override {
        calls.push_back("askedLoginItem");
        asked = true;
    }
    HelperStatus helperStatus() const override { return helper; }
    // The status does not move by itself; the test sets helper to play the outcome.
    void registerHelper() override { calls.push_back("registerHelper"); }
    std::optional<std::string> helperFailure() const override { return helperProblem; }
    OnboardingVault vaultState() const override { return vault; }
    bool driveHoldsEncryptedFiles() const override { return encryptedFiles; }
    std::optional<std::string> localVaultKeyID() const override { return localKeyID; }
    void fetchAccountVault(VaultDone done) override { vaultCalls.push_back({"fetch", {}, {}, {}, std::move(done)}); }
    void createVault(std::string passphrase, std::optional<AccountVaultRecord> replacing, VaultDone done) override {
        vaultCalls.push_back({"create", std::move(passphrase), {}, std::move(replacing), std::move(done)});
    }
    void unlockVault(std::string passphrase, VaultDone done) override {
        vaultCalls.push_back({"unlock", std::move(passphrase), {}, {}, std::move(done)});
    }
    void restoreVault(std::string recoveryKey, std::string passphrase, VaultDone done) override {
        vaultCalls.push_back({"restore", std::move(passphrase), std::move(recoveryKey), {}, std::move(done)});
    }
    LauncherKeys launcherKeys() const override { return keys; }
    LauncherKeysState launcherKeysState() const override { return keysState; }
    bool trayShown() const override { return tray; }
    // Takes the keys; the test says what the desktop made of them.
    void setLauncherKeys(LauncherKeys chosen) override {
        // The text carries the enumerator's numeric value, not its name, so renumbering the enum
        // changes what tests must match.
        calls.push_back("launcherKeys " + std::to_string(static_cast<int>(chosen)));
        keys = chosen;
    }
    void showLauncher() override { calls.push_back("showLauncher"); }
    // Answers the oldest call still waiting.
    void answer(VaultAnswer answer) {
        // A failed assertion returns from this function only; the calling test carries on with the
        // failure recorded.
        ASSERT_FALSE(vaultCalls.empty());
        // The call leaves the list before its callback runs, because the callback may start
        // another vault request and grow the vector, which would invalidate a reference into it.
        // That new request then waits its turn at the end. The vault fields are not updated from
        // the answer, so a test sets them first if the callback reads them.
        auto call = std::move(vaultCalls.front());
        vaultCalls.erase(vaultCalls.begin());
        call.done(std::move(answer));
    }

    // Pass nullopt for an account without an email or name. The id is the same for every result,
    // so two users made here differ only in those two fields.
    static Account user(std::optional<std::string> email = "ada@example.com", std::optional<std::string> name = "Ada") {
        Account account;
        account.id = "user-1";
        account.email = std::move(email);
        account.name = std::move(name);
        return account;
    }
};

}  // namespace tarnu::test
