#pragma once

// The account screens over a real service client talking to the fake
// service, and a host that plays the root model: its refresh reads the
// stored session, as the application's does.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tarnu/Account/AccountRow.h"
#include "Tarnu/Account/AccountTasks.h"
#include "Tarnu/Account/AppleSignIn.h"
#include "TarnuCore/Service/GoogleSignIn.h"
#include "TarnuDesign/DesignTest.h"
#include "support/FakeService.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {

class TestAccountHost final : public AccountHost {
  public:
    explicit TestAccountHost(std::shared_ptr<TarnuAPI> client) : client(std::move(client)) {}

    std::shared_ptr<TarnuAPI> api() override { return client; }
    void refresh() override {
        ++refreshes;
        auto session = client->session(true);
        std::optional<Account> now = session ? std::optional(session->user) : std::nullopt;
        if (now == account_) return;
        account_ = now;
        for (auto& [context, changed] : observers)
            if (context) changed();
    }
    std::optional<std::string> pendingJoinURL() const override { return pendingJoin; }
    const std::optional<Account>& account() const override { return account_; }
    bool hasStoreKeys() override { return storeKeys; }
    void observeAccount(QObject* context, std::function<void()> changed) override {
        observers.emplace_back(QPointer<QObject>(context), std::move(changed));
    }

    std::shared_ptr<TarnuAPI> client;
    std::optional<std::string> pendingJoin;
    bool storeKeys = false;
    int refreshes = 0;

  private:
    std::optional<Account> account_;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> observers;
};

// The value of a query item of an address, or "".
inline std::string queryValue(const std::string& url, const std::string& name) {
    for (const auto& [key, value] : GoogleSignIn::queryItems(url))
        if (key == name) return value.value_or("");
    return {};
}

// A fake service whose account routes the test scripts, and a client on it.
class AccountScreenTest : public DesignTest {
  protected:
    void SetUp() override {
        DesignTest::SetUp();
        api = std::make_shared<TarnuAPI>(fake.baseURL(), std::make_shared<MemorySessionStore>(), false);
        host = std::make_unique<TestAccountHost>(api);
    }
    void TearDown() override {
        waitForAccountTasks();
        drain();
        fake.stop();
        DesignTest::TearDown();
    }

    // A session for the user as the service answers a sign-in.
    static FakeResponse session(const std::optional<std::string>& email = "ada@example.com", std::int64_t used = 0,
                                std::int64_t quota = 50'000'000'000) {
        nlohmann::json user = {{"id", "user-1"}, {"quotaBytes", quota}, {"usedBytes", used}};
        if (email) user["email"] = *email;
        return {200, nlohmann::json{{"accessToken", "access-1"},
                                    {"accessTokenExpiresAt", 4'000'000'000},
                                    {"refreshToken", "refresh-1"},
                                    {"user", user}}
                         .dump()};
    }
    static FakeResponse refusal(int status, const std::string& code, const std::string& message) {
        return {status, nlohmann::json{{"error", code}, {"message", message}}.dump()};
    }

    FakeService fake;
    std::shared_ptr<TarnuAPI> api;
    std::unique_ptr<TestAccountHost> host;
};

}  // namespace tarnu::test
