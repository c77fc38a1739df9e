/*
 * Drives the account row through its signed-out, signed-in and signing-out states and checks the
 * texts, the button and the number of requests each step makes. signIn() scripts the fake's
 * replies, signs in and refreshes the host, and a row built after that starts with the account in
 * place. The sign-out test holds the service's reply back so that the state in between can be
 * looked at.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "Tarnu/Account/AccountRow.h"
#include "Tarnu/Design/Renderer.h"
#include "TarnuAccount/AccountTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

class AccountRowTest : public AccountScreenTest {
  protected:
    // Signs the client in with the account the service answers.
    void signIn(const std::optional<std::string>& email, std::int64_t used, std::int64_t quota) {
        fake.on("POST", "/v1/auth/apple", session(email, used, quota));
        api->signInWithApple("tok", "nonce", "Test Computer", std::nullopt);
        // The load answers with the same user as the sign-in, so a row that fetches its usage
        // finds the same account again rather than a changed one.
        fake.on("GET", "/v1/me",
                FakeResponse{200, json{{"user", json::parse(session(email, used, quota).body)["user"]},
                                       {"signInMethods", json::array()},
                                       {"devices", json::array()}}
                                      .dump()});
        host->refresh();
    }
};

TEST_F(AccountRowTest, NamesTheAccountAndItsUsage) {
    // Sizes are counted in powers of ten: 50,000,000,000 / 1,000,000,000 gives "50 GB".
    EXPECT_EQ(AccountRow::detailText(0, 50'000'000'000, false), "0 bytes of 50 GB used");
    // A negative usage reads as 0 bytes, and a quota of zero is still written out.
    EXPECT_EQ(AccountRow::detailText(-5, 0, false), "0 bytes of 0 bytes used");
    EXPECT_EQ(AccountRow::detailText(1'500'000, 2'000'000'000, true),
              "1.5 MB of 2 GB used \u00b7 this computer still uploads with its R2 keys");

    // Without an email the title falls back to naming the sign-in method.
    signIn(std::nullopt, 0, 50'000'000'000);
    host->storeKeys = true;
    AccountRow row(*host);
    EXPECT_EQ(row.title(), "Signed in with Apple");
    EXPECT_EQ(row.detail(), "0 bytes of 50 GB used \u00b7 this computer still uploads with its R2 keys");
    // Coming on screen fetches the usage, then refreshes.
    const int before = host->refreshes;
    ASSERT_TRUE(runUntil([&] { return host->refreshes > before; }));
    EXPECT_EQ(fake.requests("GET", "/v1/me").size(), 1u);
}

TEST_F(AccountRowTest, SigningOutIsDisabledUntilTheRefreshAfterIt) {
    signIn("ada@example.com", 10, 1000);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    fake.on("POST", "/v1/auth/signout", [&](const FakeRequest&) {
        std::unique_lock lock(mutex);
        // The time limit lets the fake's handler return even if the test stops before it sets
        // `release`.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return FakeResponse{200, "{}"};
    });
    AccountRow row(*host);
    showOffscreen(&row);
    EXPECT_EQ(row.title(), "ada@example.com");
    // The quota of 1000 is already "1 KB", while 10 stays in bytes.
    EXPECT_EQ(row.detail(), "10 bytes of 1 KB used");
    row.signOutButton()->click();
    EXPECT_TRUE(row.signingOut());
    EXPECT_FALSE(row.signOutButton()->isEnabled());
    EXPECT_EQ(row.signOutButton()->accessibleName(), "Signing out\u2026");
    // A second press during the sign-out must do nothing; the count of one request at the end
    // proves it.
    row.signOutButton()->click();
    {
        // `release` is set under the mutex so that the handler can't check it and begin to wait
        // between the change and the notify, which would lose the wake-up.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // The sign-in view appears once the refresh after the sign-out has found no session, so it
    // marks the end of the whole sequence.
    ASSERT_TRUE(runUntil([&] { return row.signInView() != nullptr; }));
    EXPECT_FALSE(row.signingOut());
    EXPECT_FALSE(host->account());
    EXPECT_EQ(fake.requests("POST", "/v1/auth/signout").size(), 1u);
    EXPECT_TRUE(row.signInView()->appleButton()->isEnabled());
}

TEST_F(AccountRowTest, RendersBothStatesInLightAndDark) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    if (!out) GTEST_SKIP() << "TARNU_RENDER_OUT names the folder for the pictures";
    // The signed-out pictures come first because signIn() changes the shared host for the rest of
    // the test.
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? "light" : "dark";
        auto signedOut = std::make_unique<AccountRow>(*host);
        signedOut->setFixedWidth(460);
        renderImage(std::move(signedOut), scheme)
            .save(QString::fromUtf8(out) + "/account-signed-out-" + suffix + ".png");
    }
    signIn(std::nullopt, 0, 50'000'000'000);
    host->storeKeys = true;
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? "light" : "dark";
        auto signedIn = std::make_unique<AccountRow>(*host);
        signedIn->setFixedWidth(560);
        renderImage(std::move(signedIn), scheme).save(QString::fromUtf8(out) + "/account-signed-in-" + suffix + ".png");
    }
}

}  // namespace
}  // namespace tarnu::test
