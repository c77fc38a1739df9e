/*
 * Checks the root model's vault, cache, login item and drive opening over the fakes of AppHarness,
 * with a fake service holding the account's copy of the vault. It also tests the module check and
 * the autostart entry directly, on temporary files. Vault operations answer through a callback, so
 * await runs the event loop until the answer is there. Where a test must show that nothing more
 * happens, it drains pending work before it looks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "AppTest.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class AppVaultTest : public ::testing::Test {
  protected:
    // start copies api into the model's environment, so the client has to be in place before a
    // test calls it.
    void SetUp() override { app.api = service.makeClient(true); }

    // Runs a model operation to its completion.
    AppModel::VaultOutcome await(const std::function<void(AppModel::VaultDone)>& operation) {
        std::optional<AppModel::VaultOutcome> outcome;
        operation([&](const AppModel::VaultOutcome& result) { outcome = result; });
        EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
        // If the wait gives up, the expectation above has already failed the test; an empty
        // outcome lets it go on without reading an empty optional.
        return outcome.value_or(AppModel::VaultOutcome{});
    }
    // An exception pointer can only be examined by throwing it again. Both success and an error of
    // another type give nullopt, so compare the result with a definite case and check success
    // through error.
    static std::optional<VaultError::Case> kindOf(const AppModel::VaultOutcome& outcome) {
        if (!outcome.error) return std::nullopt;
        try {
            std::rethrow_exception(outcome.error);
        } catch (const VaultError& error) {
            return error.kind();
        } catch (...) {
        }
        return std::nullopt;
    }
    // Key id of the vault the account holds, or nullopt before the first upload succeeds. The lock
    // is needed because the service's handlers change the same model.
    std::optional<std::string> accountKeyID() {
        std::lock_guard guard(service.model.mutex);
        if (!service.model.vaultBlob) return std::nullopt;
        return json::parse(*service.model.vaultBlob).at("keyID").get<std::string>();
    }

    // Declared before app, so the harness and its model are destroyed while the service still
    // exists.
    ServiceFixture service;
    AppHarness app;
};

TEST_F(AppVaultTest, TheModelCreatesLocksAndUnlocksOnWorkers) {
    AppModel& model = app.start();
    auto created = await([&](auto done) { model.createVault("pass", std::nullopt, done); });
    ASSERT_FALSE(created.error);
    EXPECT_FALSE(created.saved.recoveryKey.empty());
    // The model has refreshed before the caller hears back.
    EXPECT_EQ(model.vaultState(), VaultState::unlocked);

    SharedKeychain keychain(app.container);
    // Takes the personal key away behind the model's back. The vault itself remains, so the
    // refresh has to find it locked, not absent.
    keychain.remove(keychain.query(personalKeyAccount));
    model.refresh();
    EXPECT_EQ(model.vaultState(), VaultState::locked);
    EXPECT_EQ(kindOf(await([&](auto done) { model.unlock("wrong", done); })), VaultError::Case::mismatch);
    EXPECT_EQ(model.vaultState(), VaultState::locked);
    EXPECT_FALSE(await([&](auto done) { model.unlock("pass", done); }).error);
    EXPECT_EQ(model.vaultState(), VaultState::unlocked);
    auto opened = await([&](auto done) { model.openLocalVault("pass", done); });
    ASSERT_TRUE(opened.vault);
    // The same recovery key shows that unlocking brought back the vault made above and did not
    // make a new one.
    EXPECT_EQ(opened.vault->recoveryKey(), created.saved.recoveryKey);
}

TEST_F(AppVaultTest, AVaultMadeWhileSignedOutReachesTheAccountAfterSignIn) {
    AppModel& model = app.start();
    ASSERT_FALSE(await([&](auto done) { model.createVault("pass", std::nullopt, done); }).error);
    // Remembered so that the uploaded blob can be shown to be this very vault.
    const auto keyID = model.vault()->storedVaultKeyID();

    // The service fails the first upload; the retry waits a minute.
    std::atomic<int> puts{0};
    std::atomic<bool> failing{true};
    // Counts every attempt, the refused ones too. An accepted upload must build on version 0, as
    // the account has no vault yet; it is stored and the version goes up to 1.
    service.service.on("PUT", "/v1/vault", [&](const FakeRequest& request) {
        ++puts;
        if (failing) return reply(500, R"({"error":"internal","message":"Broken."})");
        std::lock_guard guard(service.model.mutex);
        EXPECT_EQ(json::parse(request.body).at("baseVersion"), 0);
        service.model.vaultBlob = json::parse(request.body).at("blob").get<std::string>();
        return reply(200, json{{"version", ++service.model.vaultVersion}}.dump());
    });
    service.signIn();
    model.refresh();
    // The flag is set as soon as an upload starts and taken back when it fails, so true here does
    // not yet mean that the account has the vault.
    EXPECT_TRUE(model.vaultBackfillDone());
    ASSERT_TRUE(runUntil([&] { return !model.vaultBackfillDone(); }));
    EXPECT_EQ(puts, 1);
    // app.now stands still unless the test moves it, so the retry time can be compared exactly.
    EXPECT_EQ(model.vaultBackfillNotBefore(), app.now + AppModel::backfillRetry);

    failing = false;
    // One second short of the retry time.
    app.now += std::chrono::seconds(59);
    model.refresh();
    // Gives an upload started too early the time to reach the service; without this the unchanged
    // count would prove little.
    drain();
    EXPECT_FALSE(model.vaultBackfillDone());
    EXPECT_EQ(puts, 1);

    // Now 59 + 2 = 61 seconds after the failure, past the limit.
    app.now += std::chrono::seconds(2);
    model.refresh();
    // Waits for the account's copy, since the done flag is already true while the upload is under
    // way.
    ASSERT_TRUE(runUntil([&] { return accountKeyID().has_value(); }));
    EXPECT_EQ(accountKeyID(), keyID);
    drain();
    EXPECT_TRUE(model.vaultBackfillDone());
    // Done for this run: no further uploads.
    model.refresh();
    drain();
    // One refused upload and one accepted.
    EXPECT_EQ(puts, 2);
}

TEST_F(AppVaultTest, ClearingTheCacheKeepsPinnedChunksAndFolders) {
    AppModel& model = app.start();
    // The system names the folder even though nobody has created it yet.
    const fs::path cache = *app.system->chunkCacheFolder();
    // A missing cache folder: nothing happens, not even a refresh.
    const auto before = app.journal.size();
    // A refresh leaves entries in the journal, so an unchanged size means that none took place.
    model.clearCache();
    EXPECT_EQ(app.journal.size(), before);

    fs::create_directories(cache / "a");
    fs::create_directories(cache / "b");
    // Covers chunks in a subfolder and at the top. The suffix is matched by case: "2.pinned"
    // stays, "3.PINNED" goes.
    for (const char* name : {"a/1", "a/2.pinned", "a/3.PINNED", "top"}) std::ofstream(cache / name) << "chunk";
    model.clearCache();
    EXPECT_FALSE(fs::exists(cache / "a" / "1"));
    EXPECT_FALSE(fs::exists(cache / "a" / "3.PINNED"));
    EXPECT_FALSE(fs::exists(cache / "top"));
    EXPECT_TRUE(fs::exists(cache / "a" / "2.pinned"));
    // Folders stay even when they are empty, as b was from the start.
    EXPECT_TRUE(fs::is_directory(cache / "b"));
    EXPECT_GT(app.journal.size(), before);
}

TEST(ModuleState, SaysWhatKeepsDrivesFromMounting) {
    TemporaryFolder folder;
    const fs::path tools = folder.path() / "bin";
    fs::create_directories(tools);
    std::ofstream(tools / "fusermount3") << "#!/bin/sh\n";
    fs::permissions(tools / "fusermount3", fs::perms::owner_all);
    std::ofstream(folder.path() / "plain") << "";
    // The first entry doesn't exist, so the search has to go on to the second to find the tool.
    const std::string withTool = "/nonexistent:" + tools.string();

    struct Case {
        fs::path device;
        std::string path;
        ModuleState state;
        std::string problemHas;
    };
    // /dev/null stands in for a usable character device.
    const std::vector<Case> cases = {
        {"/dev/null", withTool, ModuleState::on, ""},
        {folder.path() / "missing", withTool, ModuleState::off, "FUSE kernel module"},
        {folder.path() / "plain", withTool, ModuleState::off, "isn't the FUSE device"},
        {"/dev/null", "/nonexistent::", ModuleState::off, "fusermount3"},
        {"/dev/null", "", ModuleState::off, "fusermount3"},
    };
    // An empty problemHas demands an empty problem text; otherwise the text only has to contain
    // it, which leaves the wording free.
    for (const auto& c : cases) {
        auto report = readModuleState(c.device, c.path);
        EXPECT_EQ(report.state, c.state) << c.device << " " << c.path;
        if (c.problemHas.empty())
            EXPECT_EQ(report.problem, "");
        else
            EXPECT_NE(report.problem.find(c.problemHas), std::string::npos) << report.problem;
    }
    // A fusermount3 that cannot be run does not count.
    fs::permissions(tools / "fusermount3", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readModuleState("/dev/null", withTool).state, ModuleState::off);
}

}  // namespace
}  // namespace tarnu::test

namespace tarnu::test {
namespace {

TEST(LoginItem, TheAutostartEntryStartsTheProgramWhateverItsPath) {
    // Special characters are escaped twice, once for the quoted argument and once for the string
    // value of a desktop entry. So "$" gets two backslashes in front, and a single backslash
    // becomes four. A path without special characters stays unquoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/tarnu", "/usr/bin/tarnu"},
        {"/opt/My Apps/tarnu", "\"/opt/My Apps/tarnu\""},
        {"/home/a/$x`y\"z/tarnu", "\"/home/a/\\\\$x\\\\`y\\\\\"z/tarnu\""},
        {"/home/a\\b/tarnu", "\"/home/a\\\\\\\\b/tarnu\""},
        // A "%" would start a field code: it is doubled, quoted or not.
        {"/opt/100%/tarnu", "/opt/100%%/tarnu"},
        {"/opt/100% off/tarnu", "\"/opt/100%% off/tarnu\""},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(desktopExec(path), exec) << path;
    // A line break would end the Exec line and let the rest of the path be read as another key, so
    // such a path is refused.
    EXPECT_THROW(desktopExec("/tmp/a\nExec=evil"), std::invalid_argument);

    TemporaryFolder folder;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied to a string because the setenv below may invalidate the pointer from getenv.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    // The real system, not the fake: it writes its entry below XDG_CONFIG_HOME, which is why that
    // now points into the temporary folder.
    AppSystem system(std::nullopt, folder.path() / "volume");
    system.setLoginItem(true, "/usr/bin/tarnu");
    EXPECT_TRUE(system.loginItemEnabled());
    system.setLoginItem(false, "/usr/bin/tarnu");
    EXPECT_FALSE(system.loginItemEnabled());
    // Already off is no failure.
    EXPECT_NO_THROW(system.setLoginItem(false, "/usr/bin/tarnu"));

    // Built, it starts as the run command does: the start script of its
    // source tree with its build folder, never the program alone.
    const std::vector<fs::path> built{fs::path(TARNU_SOURCE_DIR) / "scripts/start", TARNU_BUILD_DIR};
    EXPECT_EQ(loginCommand(TARNU_APP_PROGRAM), built);
    system.setLoginItem(true, TARNU_APP_PROGRAM);
    std::ifstream entryFile(folder.path() / "autostart/tarnu.desktop");
    const std::string entry((std::istreambuf_iterator<char>(entryFile)), {});
    // The line breaks on both sides make this match the whole line. Script and build folder are
    // escaped one by one, so the space between them still separates two arguments.
    EXPECT_NE(entry.find("\nExec=" + desktopExec(built[0]) + " " + desktopExec(built[1]) + "\n"), std::string::npos)
        << entry;
    // Installed (no build beside it), the program itself.
    EXPECT_EQ(loginCommand("/usr/bin/tarnu"), std::vector<fs::path>{"/usr/bin/tarnu"});
    // The environment belongs to the whole process, so later tests must find it as it was; a
    // variable that was unset is removed again, not left empty.
    if (previous)
        ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(AppVaultTest, LoginItemFailuresBecomeTheLastError) {
    AppModel& model = app.start();
    model.setLoginItem(true);
    EXPECT_TRUE(model.loginItemEnabled());
    app.system->loginFailure = "The autostart folder is read-only.";
    // The fake throws before it changes its setting, so the item must still read as on, with the
    // thrown text as the last error.
    model.setLoginItem(false);
    EXPECT_EQ(model.lastError(), "The autostart folder is read-only.");
    EXPECT_TRUE(model.loginItemEnabled());
    app.system->loginFailure.reset();
    // The next change that succeeds also clears the error.
    model.setLoginItem(false);
    EXPECT_EQ(model.lastError(), std::nullopt);
    EXPECT_FALSE(model.loginItemEnabled());
}

TEST_F(AppVaultTest, OpeningTheDriveConnectsOnlyWhenItIsNotMounted) {
    AppModel& model = app.start();
    // Lets the work of the start finish, so its journal entries come before the point noted below.
    drain();
    // Not mounted: connect first, then show the mount point.
    auto from = app.journal.size();
    model.openDrive();
    drain();
    // Only the first entry is compared, because the connect adds further ones such as the
    // reconcile.
    EXPECT_EQ(app.since(from).front(), "mounter.connect");
    ASSERT_EQ(app.system->opened.size(), 1u);
    EXPECT_EQ(app.system->opened[0], *app.mounter->state().mountedAt());
    // Mounted: shown at once.
    from = app.journal.size();
    model.openDrive();
    // Checked without a drain: a mounted drive has to be opened within the call itself.
    EXPECT_EQ(app.system->opened.size(), 2u);
    EXPECT_TRUE(app.since(from).empty());
    // A connection that fails shows nothing.
    app.mounter->state().setMountedAt(std::nullopt);
    // The table must be cleared along with the state, or the reconcile after the failed connect
    // would copy the old mount back.
    app.mounter->tableMain.reset();
    app.mounter->connectFailure = "mount failed";
    model.openDrive();
    drain();
    EXPECT_EQ(app.system->opened.size(), 2u);
}

}  // namespace
}  // namespace tarnu::test
