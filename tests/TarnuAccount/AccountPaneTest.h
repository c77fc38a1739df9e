/*
 * Keeps a pane test's whole account state in one process: the client's session lives in a memory
 * store, and its requests end at the local fake. A test calls signIn(), which signs the client in
 * and then has the host's refresh() read the stored session and call its observers if the account
 * differs. The host counts refreshes, team refreshes and forgets, and a test sets its public
 * fields to choose what the pane is told.
 */
#pragma once

// The Account pane's screens over a real service client talking to the fake
// account service, and a host that plays the root model and team model.

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Account/AccountPaneHost.h"
#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Design/Renderer.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuDesign/DesignTest.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {

class PaneHost final : public AccountPaneHost {
  public:
    explicit PaneHost(std::shared_ptr<TarnuAPI> client) : client(std::move(client)) {}

    std::shared_ptr<TarnuAPI> api() override { return client; }
    void refresh() override {
        ++refreshes;
        auto session = client->session(true);
        std::optional<Account> now = session ? std::optional(session->user) : std::nullopt;
        // A refresh that finds the same account still counts in `refreshes` but calls no observer.
        if (now == account_) return;
        account_ = now;
        // The loop runs over a copy because a callback may call observeAccount(), and growing the
        // vector would invalidate the iterators of a loop over it. An observer added that way is
        // first called at the next change. A context that has been destroyed reads as null in its
        // QPointer, so its callback is skipped.
        auto observers = observers_;
        for (auto& [context, changed] : observers)
            if (context) changed();
    }
    std::optional<std::string> pendingJoinURL() const override { return std::nullopt; }
    const std::optional<Account>& account() const override { return account_; }
    bool hasStoreKeys() override { return storeKeys; }
    void observeAccount(QObject* context, std::function<void()> changed) override {
        observers_.emplace_back(QPointer<QObject>(context), std::move(changed));
    }
    std::optional<std::string> selectedTeamName() override { return team; }
    void refreshTeams(std::function<void()> done) override {
        ++teamRefreshes;
        if (done) done();
    }
    std::function<void()> vaultKeyRemoval() override {
        if (!keychain) return {};
        // The lambda holds its own copy of the keychain, so the removal can run after this host is
        // gone or its `keychain` is reset.
        return [store = *keychain] { store.remove(store.query("nrrko-kqbjwi")); };
    }
    void forgetSetupAccount() override { ++forgets; }

    std::shared_ptr<TarnuAPI> client;
    std::optional<std::string> team;
    bool storeKeys = false;
    int refreshes = 0;
    int teamRefreshes = 0;
    int forgets = 0;
    std::optional<SharedKeychain> keychain;

  private:
    std::optional<Account> account_;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers_;
};

class AccountPaneTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        api = std::make_shared<TarnuAPI>(fake.baseURL(), std::make_shared<MemorySessionStore>(), false);
        host = std::make_unique<PaneHost>(api);
        account.serveTeams();
    }
    void TearDown() override {
        // Account work has to end while the fake still answers and the host still exists, so the
        // wait and the drain come before stop().
        waitForAccountTasks();
        drain();
        fake.stop();
        DesignTest::TearDown();
    }
    void signIn() {
        api->signInWithApple("tok", "nonce", "Test Computer", std::nullopt);
        // Signing in through the client doesn't tell the host, so account() stays empty until this
        // refresh.
        host->refresh();
    }
    // Waits, with room for a loaded machine, until `done` holds.
    static bool eventually(const std::function<bool()>& done) { return runUntil(done, std::chrono::seconds(20)); }
    // Saves `view` drawn in the scheme under TARNU_RENDER_OUT, when set; the image either way.
    static QImage render(std::unique_ptr<QWidget> view, const QString& name, ColorScheme scheme) {
        QImage image = renderImage(std::move(view), scheme);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            image.save(QString::fromUtf8(out) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light") +
                       ".png");
        return image;
    }

    FakeService fake;
    // Takes a reference to `fake`, so it must be declared after it: members are built in order and
    // destroyed in reverse.
    FakeTarnuService account{fake};
    std::shared_ptr<TarnuAPI> api;
    std::unique_ptr<PaneHost> host;
};

}  // namespace tarnu::test
