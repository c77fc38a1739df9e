#include <gtest/gtest.h>

#include "AppTest.h"
#include "Tarnu/App/AppAccountHost.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/AtomicFile.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// What the delete-account sheet does after the service deleted the account,
// through the shell's host: the vault key and the set-up record go, and the
// refresh that finds no session ejects the drives.
TEST(AccountPaneHost, AfterADeletionTheKeyAndSetUpRecordGoAndTheDrivesEject) {
    ServiceFixture service;
    AppHarness app;
    app.api = service.makeClient(true, {});
    service.signIn();
    SharedDefaults defaults(app.container);
    defaults.setBool("onboarded", true);
    defaults.setData("setupAccount", asBytes(json{{"id", "user-1"}}.dump()));
    writeFileAtomically(app.container / "vault.json", asBytes("{}"), 0600);
    ASSERT_EQ(SharedKeychain(app.container).write(Bytes(32, 7), personalKeyAccount), KeychainStatusCode::success);
    app.prepareMounter = [](FakeMounter& mounter) { mounter.tableMain = "/media/tarnu/Tarnu"; };
    AppModel& model = app.start();
    ASSERT_TRUE(model.account());
    ASSERT_TRUE(model.setupAccount());
    AppAccountHost host(model, {});

    app.api->deleteAccount(false);
    host.vaultKeyRemoval()();
    const std::size_t mark = app.journal.size();
    host.refresh();
    host.forgetSetupAccount();

    EXPECT_FALSE(model.account());
    EXPECT_FALSE(model.setupAccount());
    EXPECT_FALSE(SharedDefaults(app.container).getData("setupAccount"));
    EXPECT_EQ(SharedKeychain(app.container).read(personalKeyAccount).status, KeychainStatusCode::itemNotFound);
    ASSERT_TRUE(runUntil([&] {
        const auto since = app.since(mark);
        return std::find(since.begin(), since.end(), "mounter.eject main") != since.end();
    }));
    // A missing item is no failure.
    host.vaultKeyRemoval()();
}

// The removal runs on the deletion's worker, which may end after the
// application quit: by then it needs neither the host nor the model.
TEST(AccountPaneHost, TheKeyRemovalOutlivesTheHostAndTheModel) {
    AppHarness app;
    ASSERT_EQ(SharedKeychain(app.container).write(Bytes(32, 7), personalKeyAccount), KeychainStatusCode::success);
    auto host = std::make_unique<AppAccountHost>(app.start(), std::function<void()>{});
    const auto removeKey = host->vaultKeyRemoval();
    host.reset();
    app.model.reset();

    removeKey();
    EXPECT_EQ(SharedKeychain(app.container).read(personalKeyAccount).status, KeychainStatusCode::itemNotFound);
}

}  // namespace
}  // namespace tarnu::test
