// The encryption step's form over the root model and the shell's onboarding
// host, with the account's vault on the fake service: what the person sees
// for each state of the account and of this computer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarnu/Account/SignInView.h"
#include "Tarnu/App/AppOnboardingHost.h"
#include "Tarnu/Onboarding/Window/EncryptionStep.h"
#include "TarnuApp/AppTest.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCrypto/Vault.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

using json = nlohmann::json;
using Mode = EncryptionForm::Mode;

const std::string right = "correct horse battery";

class NoSignIn final : public SignInHost {
  public:
    std::shared_ptr<TarnuAPI> api() override { return nullptr; }
    void refresh() override {}
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
};

class EncryptionServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app.api = service.makeClient(true);
        service.signIn();
        model = &app.start();
        model->refresh();
        host = std::make_unique<AppOnboardingHost>(*model, signIn, std::vector<std::string>{"tarnu"});
    }
    void TearDown() override {
        form.reset();
        host.reset();
        drain();
    }

    // The step shown anew: the check runs and is waited for.
    void show() {
        form = std::make_unique<EncryptionForm>(
            *host, false, [this](std::string key) { created.push_back(key); }, [this] { ++restored; });
        form->checkAccount();
        settle();
    }
    // A step runs on a worker over the service and derives keys: patient,
    // as a loaded machine running every suite at once needs.
    void settle() {
        ASSERT_TRUE(runUntil([&] { return !form->checking() && !form->working(); }, std::chrono::seconds(120)));
        drain();
    }
    void submit() {
        ASSERT_TRUE(form->primaryEnabled()) << form->error().value_or("");
        form->submit();
        settle();
    }
    void fill(const std::string& passphrase, const std::string& confirm, const std::string& recovery = {}) {
        form->setPassphrase(passphrase);
        form->setConfirm(confirm);
        form->setRecovery(recovery);
    }
    // Another computer stores this vault as the account's.
    void storeOnService(const Vault& vault, const std::string& passphrase) {
        const json blob{{"file", vault.seal(passphrase, 1000)}, {"keyID", vault.keyID()}};
        std::lock_guard guard(service.model.mutex);
        service.model.vaultBlob = blob.dump();
        service.model.vaultVersion += 1;
    }
    std::optional<std::string> serviceKeyID() {
        std::lock_guard guard(service.model.mutex);
        if (!service.model.vaultBlob) return std::nullopt;
        return json::parse(*service.model.vaultBlob).value("keyID", "");
    }

    ServiceFixture service;
    AppHarness app;
    AppModel* model = nullptr;
    NoSignIn signIn;
    std::unique_ptr<AppOnboardingHost> host;
    std::unique_ptr<EncryptionForm> form;
    std::vector<std::string> created;
    int restored = 0;
};

TEST_F(EncryptionServiceTest, CreatesWithoutAnAccountVaultAndKeepsOnlyTheSameKey) {
    show();
    EXPECT_EQ(form->mode(), Mode::create);
    EXPECT_FALSE(form->account());
    // Eight characters as seen, one of them a letter and a combining mark.
    const std::string seven = "abcdef\x65\xCC\x81";  // 7 characters, 9 bytes
    fill(seven, seven);
    EXPECT_FALSE(form->primaryEnabled());
    fill(seven + "!", seven + "!");
    EXPECT_TRUE(form->primaryEnabled());
    fill(right, right);
    submit();
    ASSERT_EQ(created.size(), 1u);
    // The key shown is this computer's vault's, and the account holds it.
    const std::string keyID = Vault::fromRecoveryKey(created[0]).keyID();
    EXPECT_EQ(model->vaultState(), VaultState::unlocked);
    EXPECT_EQ(model->vault()->storedVaultKeyID(), keyID);
    EXPECT_EQ(serviceKeyID(), keyID);

    // Shown again: unlocked here with the account's own key, so Keep is offered.
    show();
    EXPECT_EQ(form->mode(), Mode::create);
    ASSERT_TRUE(form->account());
    EXPECT_TRUE(form->offersKeep());
    // Another computer replaced the account's vault: keeping this one would
    // leave files saved here unreadable elsewhere.
    storeOnService(Vault::generate(), "elsewhere pass");
    show();
    EXPECT_FALSE(form->offersKeep());
    EXPECT_EQ(form->secondaryButtons().front().title, "Use my passphrase");
    EXPECT_EQ(form->notice(), EncryptionForm::Notice::replaceBox);
    EXPECT_EQ(form->noticeText(),
              "Your account already has a vault, from Here. A new one replaces it on every computer, and files "
              "already in your drive can't be opened anymore.");
}

TEST_F(EncryptionServiceTest, UnlocksTheAccountVaultWithItsPassphrase) {
    const Vault theirs = Vault::generate();
    storeOnService(theirs, right);
    show();
    EXPECT_EQ(form->mode(), Mode::unlock);
    fill("not it", "");
    submit();
    EXPECT_EQ(form->error(), "That passphrase doesn't match.");
    EXPECT_EQ(restored, 0);
    EXPECT_NE(model->vaultState(), VaultState::unlocked);
    fill(right, "");
    submit();
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(model->vaultState(), VaultState::unlocked);
    EXPECT_EQ(model->vault()->storedVaultKeyID(), theirs.keyID());
}

TEST_F(EncryptionServiceTest, RestoresOnlyTheAccountsOwnVault) {
    const Vault theirs = Vault::generate();
    storeOnService(theirs, "forgotten one");
    show();
    form->press(EncryptionForm::Secondary::forgot);
    EXPECT_EQ(form->mode(), Mode::restore);
    struct Case {
        std::string key;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"TARNU-NOT-A-KEY", "That recovery key isn't valid. Check for typos."},
        {Vault::generate().recoveryKey(), "That's a valid recovery key, but not for this drive. Nothing was changed."},
        // Typed loosely: lower case, spaces for dashes.
        {[&] {
             std::string loose = theirs.recoveryKey();
             for (char& c : loose) c = c == '-' ? ' ' : static_cast<char>(std::tolower(c));
             return loose;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        fill(right, right, c.key);
        submit();
        EXPECT_EQ(form->error(), c.error);
    }
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(model->vault()->storedVaultKeyID(), theirs.keyID());
    // The new passphrase opens the account's copy now.
    EXPECT_NO_THROW(model->vault()->openLocalVault(right));
}

TEST_F(EncryptionServiceTest, AVaultStoredElsewhereSinceTheCheckTurnsCreateIntoUnlock) {
    show();
    EXPECT_EQ(form->mode(), Mode::create);
    storeOnService(Vault::generate(), "theirs pass");
    fill(right, right);
    submit();
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(form->error(),
              "Your account already has a vault. Unlock it with your passphrase, or confirm replacing it.");
    EXPECT_EQ(form->mode(), Mode::unlock);
    EXPECT_TRUE(form->account());
    EXPECT_EQ(model->vaultState(), VaultState::none);
}

// The drive step's marker lives in the application's own defaults, whose
// folder a fresh home does not have yet; the shared defaults never see it.
TEST_F(EncryptionServiceTest, TheLoginItemMarkerGoesToTheOwnDefaults) {
    std::filesystem::remove_all(app.container / "own");
    EXPECT_FALSE(host->askedLoginItem());
    host->setAskedLoginItem();
    EXPECT_TRUE(host->askedLoginItem());
    EXPECT_EQ(SharedDefaults(app.container / "own").getBool("onboardingAskedLoginItem"), true);
    EXPECT_FALSE(SharedDefaults(app.container).getBool("onboardingAskedLoginItem").has_value());
}

}  // namespace
}  // namespace tarnu::test
