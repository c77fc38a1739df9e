#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FileSystemExtension/R2Signer.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/FakeService.h"
#include "support/FakeTarnuService.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

R2Credentials credentials() {
    R2Credentials stored;
    stored.accountId = "account";
    stored.accessKeyId = "AKIDEXAMPLE";
    stored.secretAccessKey = "secret";
    stored.bucket = "drive";
    stored.explicitEndpoint = R2Endpoint{"http", "127.0.0.1", 9};
    return stored;
}

class R2SignerTest : public ::testing::Test {
  protected:
    test::TemporaryFolder container;
    SharedKeychain keychain{container.path()};
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    int serviceAsked = 0;
    std::shared_ptr<TarnuAPI> service;

    R2Signer signer() {
        return R2Signer(
            keychain,
            [this] {
                ++serviceAsked;
                return service;
            },
            clock);
    }
    void storeCredentials() {
        std::string text = nlohmann::json(credentials()).dump();
        ASSERT_EQ(keychain.write(Bytes(text.begin(), text.end()), R2Signer::credentialsAccount),
                  KeychainStatusCode::success);
    }
};

TEST_F(R2SignerTest, PresignsWithStoredCredentialsForTheKeysLifetime) {
    storeCredentials();
    auto r2 = signer();
    auto team = r2.url("workspaces/ws-1/v/abc", false);
    auto personal = r2.url("v/abc", false);
    ASSERT_TRUE(team && personal);
    EXPECT_NE(team->find("/drive/workspaces/ws-1/v/abc?"), std::string::npos) << *team;
    EXPECT_NE(team->find("X-Amz-Expires=900"), std::string::npos) << *team;
    EXPECT_NE(personal->find("X-Amz-Expires=3600"), std::string::npos) << *personal;
    EXPECT_EQ(r2.presignedURL("v/abc"), personal);
    EXPECT_TRUE(r2.holdsCredentials());
    EXPECT_EQ(serviceAsked, 0);
}

TEST_F(R2SignerTest, ForcedLoadsReadTheKeyStoreAtMostEveryFiveSeconds) {
    storeCredentials();
    auto r2 = signer();
    ASSERT_TRUE(r2.url("v/abc", false));
    keychain.remove(keychain.query(R2Signer::credentialsAccount));

    clock->advance(std::chrono::seconds(3));
    EXPECT_TRUE(r2.url("v/abc", true));  // too soon: the client stays
    EXPECT_TRUE(r2.holdsCredentials());  // an unforced load never reads again

    clock->advance(std::chrono::seconds(3));
    EXPECT_FALSE(r2.url("v/abc", true));  // no credentials, and no service client
    EXPECT_FALSE(r2.holdsCredentials());
    EXPECT_EQ(serviceAsked, 1);
}

TEST_F(R2SignerTest, UndecodableCredentialsCountAsNone) {
    std::string text = R"({"accountId":"a"})";
    ASSERT_EQ(keychain.write(Bytes(text.begin(), text.end()), R2Signer::credentialsAccount),
              KeychainStatusCode::success);
    auto r2 = signer();
    EXPECT_FALSE(r2.holdsCredentials());
    EXPECT_FALSE(r2.presignedURL("v/abc"));
}

// The file-system program's service client reads the session the
// application keeps and never renews it.
class R2SignerServiceTest : public R2SignerTest {
  protected:
    test::FakeService fake;
    test::FakeTarnuService model{fake};

    void SetUp() override {
        SharedDefaults(container.path()).setString(TarnuService::baseURLKey, fake.baseURL());
        service = TarnuService::make(container.path(), TarnuService::isMainApplication());
    }

    // The service issues a new session (the old token is refused from now
    // on); with `stored` the application keeps it in the key store.
    void issue(bool stored) {
        std::lock_guard lock(model.mutex);
        auto session = model.issueSession(model.clockSeconds).get<TarnuAPI::Session>();
        if (stored) TarnuService::KeychainSession(container.path()).save(session);
    }
};

TEST_F(R2SignerServiceTest, WithoutCredentialsLinksComeFromTheServiceWithoutRenewal) {
    ASSERT_FALSE(service->refreshes());
    auto r2 = signer();
    issue(true);
    EXPECT_EQ(r2.url("v/abc", false), "https://store.example/v/abc?sig=1");

    // The application renewed the session; the link the extension asks to
    // renew comes with the session it stored.
    issue(true);
    EXPECT_EQ(r2.url("v/abc", true), "https://store.example/v/abc?sig=2");

    // Refused and nothing newer stored: no link, and still no renewal here.
    issue(false);
    EXPECT_FALSE(r2.url("v/abc", true));
    EXPECT_TRUE(fake.requests("POST", "/v1/auth/refresh").empty());
    EXPECT_EQ(fake.requests("POST", "/v1/links").size(), 3u);
}

TEST_F(R2SignerTest, SignedOutWithoutCredentialsGivesNoLink) {
    service = TarnuService::make(container.path(), false);
    auto r2 = signer();
    EXPECT_FALSE(r2.url("v/abc", false));
    EXPECT_FALSE(r2.url("v/abc", true));
    EXPECT_FALSE(service->isSignedIn());
}

}  // namespace
}  // namespace tarnu
