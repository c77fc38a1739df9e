// Locking this computer from the Encryption pane while the main drive is
// mounted by the real tarnu-fs: the volume program keeps its keys and the
// kernel its decrypted pages, so removing the key item alone would leave
// the drive readable. Lock ejects it, and nothing mounts it again until the
// vault is unlocked.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Tarnu/Account/EncryptionPane.h"
#include "Tarnu/App/AppModel.h"
#include "Tarnu/App/AppVaultPanes.h"
#include "Tarnu/Design/Controls.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/MainThread.h"
#include "support/S3TestServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for sanitizer builds on a shared machine.
constexpr auto stepLimit = 120s;
const std::string passphrase = "a long passphrase for this computer";

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isMounted(const fs::path& point) {
    return readText("/proc/self/mountinfo").find(" " + point.string() + " ") != std::string::npos;
}

class EncryptionLock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = whyNoMounts(TARNU_FS_PROGRAM)) GTEST_SKIP() << *why;
        fs::create_directories(home);
        fs::create_directories(container);
        // The person's own store keys: drives connect without a service account.
        const auto credentials = nlohmann::json(S3TestServer::get().presignCredentialsInNewBucket()).dump();
        ASSERT_EQ(SharedKeychain(container).write(asBytes(credentials), "r2-credentials"), 0);
        AppModel::Environment environment;
        environment.arguments = {"/usr/bin/tarnu"};
        environment.container = container;
        environment.engines = AppEngines::standard(container, environment.arguments, nullptr);
        environment.ownDefaults = home / ".config/tarnu";
        environment.vaultIterations = 1000;
        model = std::make_unique<AppModel>(std::move(environment));
        host = std::make_unique<AppVaultPanes>(*model);
        drain();
    }
    void TearDown() override {
        pane.reset();
        if (model) {
            bool ejected = false;
            model->ejectEverything([&] { ejected = true; }, "stopped");
            EXPECT_TRUE(runUntil([&] { return ejected; }, stepLimit));
            host.reset();
            model.reset();
            drain();
        }
        unmountAndWait({mainPoint});
    }
    bool keyStored() { return SharedKeychain(container).read(personalKeyAccount).data.has_value(); }
    void connect() {
        bool done = false;
        model->mounter().connect([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }, stepLimit));
    }

    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    const fs::path container = folder.path() / "container";
    const fs::path mainPoint = home / "Tarnu";
    ScopedEnvironment homeVariable{"HOME", home.string()};
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.string()};
    ScopedEnvironment configVariable{"XDG_CONFIG_HOME", (home / ".config").string()};
    ScopedEnvironment dataVariable{"XDG_DATA_HOME", (home / ".local/share").string()};
    ScopedEnvironment programVariable{"TARNU_FS_PROGRAM", TARNU_FS_PROGRAM};
    ScopedEnvironment helperRoot{"TARNU_HELPER_ROOT", (folder.path() / "media").string()};
    ScopedEnvironment helperSocket{"TARNU_HELPER_SOCKET", (folder.path() / "no-helper.sock").string()};
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppVaultPanes> host;
    std::unique_ptr<EncryptionPane> pane;
};

TEST_F(EncryptionLock, LockEjectsTheDriveAndKeepsItAwayUntilUnlocked) {
    std::optional<AppModel::VaultOutcome> created;
    model->createVault(passphrase, std::nullopt, [&](const AppModel::VaultOutcome& done) { created = done; });
    ASSERT_TRUE(runUntil([&] { return created.has_value(); }, stepLimit));
    ASSERT_FALSE(created->error);
    model->setOnboarded(true);
    connect();
    ASSERT_EQ(model->mounter().state().mountedAt(), mainPoint) << model->mounter().state().lastOutput();
    const fs::path note = mainPoint / "note.txt";
    std::ofstream(note) << "only for this computer";
    ASSERT_EQ(readText(note), "only for this computer");

    pane = std::make_unique<EncryptionPane>(*host);
    ASSERT_TRUE(pane->lockButton());
    pane->lockButton()->click();
    EXPECT_FALSE(keyStored());
    EXPECT_EQ(pane->chipText(), "Locked");
    ASSERT_TRUE(runUntil([&] { return !isMounted(mainPoint) && !model->mounter().isMounted(); }, stepLimit))
        << model->mounter().state().status();
    EXPECT_FALSE(std::ifstream(note).is_open());
    const auto log = container / "Drive/mount.log";
    // The ejection's own reason, once the last eject is back.
    EXPECT_TRUE(
        runUntil([&] { return readText(log).find("locked: ejected every drive") != std::string::npos; }, stepLimit))
        << readText(log);

    // Refreshes and a connect leave it ejected while the vault is locked.
    for (int pass = 0; pass < 3; ++pass) {
        model->refresh();
        runUntil([] { return false; }, 1s);
    }
    connect();
    EXPECT_FALSE(model->mounter().isMounted());
    EXPECT_FALSE(isMounted(mainPoint));

    // Unlocked from the pane, the drive connects again with the file.
    pane->passphraseField()->edit()->setText(QString::fromStdString(passphrase));
    pane->submit();
    ASSERT_TRUE(runUntil([&] { return !pane->working(); }, stepLimit));
    ASSERT_EQ(model->vaultState(), VaultState::unlocked) << pane->error().value_or("").toStdString();
    connect();
    ASSERT_TRUE(model->mounter().isMounted()) << model->mounter().state().lastOutput();
    EXPECT_EQ(readText(note), "only for this computer");
}

}  // namespace
}  // namespace tarnu::test
