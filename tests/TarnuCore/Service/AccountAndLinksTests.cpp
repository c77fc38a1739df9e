/*
 * Tests the service client's account calls and its cache of download links against the service the
 * fixture provides. Tests sign in, make a client, then compare three things: what the call
 * returns, the request the service recorded, and the session left in the store. The service's
 * answers are steered by editing the shared model or by setting a fixed reply for one route. The
 * link tests also move the fixture's clock, so that cached links lapse without waiting.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "TarnuCore/Service/TarnuAPI.h"
#include "support/ServiceFixture.h"

namespace tarnu {
namespace {

using nlohmann::json;
using test::reply;
using test::serviceErrorOf;
using Error = TarnuAPI::ServiceError;

class AccountTest : public ::testing::Test, public test::ServiceFixture {};

// Profile calls write the user part of the stored session only when it changes. The tokens are
// compared with those from sign-in after the edits.
TEST_F(AccountTest, ProfileChangesReachTheStoredSessionButNeverItsTokens) {
    auto session = signIn();
    auto client = makeClient(true);
    client->me();
    EXPECT_EQ(store->saves, 0);  // same user: nothing written

    {
        // The model is edited under its mutex, in a block of its own so that the lock is released
        // before the client's next request.
        std::lock_guard lock(model.mutex);
        model.user["name"] = "Ada L.";
    }
    auto me = client->me();
    EXPECT_EQ(me.devices.size(), 1u);
    EXPECT_EQ(store->peek()->user.name, "Ada L.");
    EXPECT_EQ(store->peek()->accessToken, session.accessToken);

    EXPECT_EQ(client->setName(std::nullopt), std::nullopt);
    // Clearing the name is sent as an empty object, not as a null name.
    EXPECT_EQ(service.requests("PUT", "/v1/me/profile").back().body, "{}");
    EXPECT_FALSE(store->peek()->user.name);

    EXPECT_EQ(client->setPhoto(Bytes{1, 2, 3}), "photos/user-1.jpg");
    // AQID is the base64 form of the bytes 1, 2, 3.
    EXPECT_EQ(json::parse(service.requests("PUT", "/v1/me/photo").back().body), (json{{"image", "AQID"}}));
    EXPECT_EQ(store->peek()->user.photo, "photos/user-1.jpg");
    client->removePhoto();
    EXPECT_FALSE(store->peek()->user.photo);
    EXPECT_EQ(store->peek()->refreshToken, session.refreshToken);
}

TEST_F(AccountTest, ProfileChangeDoesNotUndoASessionRenewedElsewhere) {
    signIn();
    auto client = makeClient(false);
    // Loading the session now is what sets up the case: the client goes on holding the old tokens
    // after the store receives the renewed ones.
    client->session(false);  // cached
    // The main application renews and stores a new session meanwhile.
    TarnuAPI::Session renewed;
    {
        std::lock_guard lock(model.mutex);
        renewed = model.issueSession(nowSeconds()).get<TarnuAPI::Session>();
    }
    store->put(renewed);
    // The old access token is still good for a while.
    service.on("PUT", "/v1/me/profile", reply(200, R"({"name":"Grace"})"));
    client->setName(std::string("Grace"));
    // The new name must be merged into the session now in the store. Writing back the client's
    // cached copy would bring the old access token back.
    EXPECT_EQ(store->peek()->accessToken, renewed.accessToken);
    EXPECT_EQ(store->peek()->user.name, "Grace");
}

// A 404 and an image that does not decode both give nullopt, while a 500 is thrown as an error.
TEST_F(AccountTest, PhotosTreatTheirAbsenceAsNothing) {
    signIn();
    auto client = makeClient(true);
    service.on("GET", "/v1/users/u2/photo", reply(200, R"({"image":"AQID"})"));
    EXPECT_EQ(client->photo("u2"), (Bytes{1, 2, 3}));
    service.on("GET", "/v1/users/u2/photo", reply(200, R"({"image":"not base64!"})"));
    EXPECT_EQ(client->photo("u2"), std::nullopt);
    service.on("GET", "/v1/users/u2/photo", reply(404, R"({"error":"no_photo"})"));
    EXPECT_EQ(client->photo("u2"), std::nullopt);
    service.on("GET", "/v1/users/u2/photo", reply(500, ""));
    EXPECT_EQ(serviceErrorOf([&] { client->photo("u2"); }).status(), 500);

    // Another answer of 404 than the missing vault's is an error.
    service.on("GET", "/v1/vault", reply(404, R"({"error":"not_found"})"));
    // For the vault, the error code decides and not the status alone: only no_vault means that
    // there is none yet.
    EXPECT_EQ(serviceErrorOf([&] { client->vault(); }).code(), "not_found");
}

// putVault takes the version being replaced and returns the new one. Version 0 stands for no copy
// yet, so the first put gives 1, a second put from 0 conflicts, and a put from 1 gives 2.
TEST_F(AccountTest, TheVaultsCopyIsNothingUntilPutAndThenReplacedOnlyFromItsVersion) {
    signIn();
    auto client = makeClient(true);
    EXPECT_EQ(client->vault(), std::nullopt);  // 404 no_vault
    EXPECT_EQ(client->putVault("blob-1", 0), 1);
    auto vault = client->vault();
    ASSERT_TRUE(vault);
    EXPECT_EQ(vault->blob, "blob-1");
    EXPECT_EQ(vault->version, 1);
    auto conflict = serviceErrorOf([&] { client->putVault("blob-2", 0); });
    EXPECT_EQ(conflict, Error::refused(409, "version_conflict", "Your vault changed on another computer."));
    EXPECT_EQ(client->putVault("blob-2", 1), 2);
    EXPECT_EQ(client->vault()->blob, "blob-2");
}

TEST_F(AccountTest, DeletingTheAccountSignsOut) {
    signIn();
    auto client = makeClient(true);
    auto counts = client->deleteAccount(true);
    // The fake's account has teams; a new account of the real service none.
    const TarnuAPI::DeletedAccount expected = live ? TarnuAPI::DeletedAccount{0, 0} : TarnuAPI::DeletedAccount{1, 2};
    EXPECT_EQ(counts, expected);
    // The argument true has to reach the service as deleteTeams in the request body.
    EXPECT_EQ(json::parse(service.requests("DELETE", "/v1/me")[0].body), (json{{"deleteTeams", true}}));
    EXPECT_FALSE(client->isSignedIn());
    EXPECT_FALSE(store->peek());
}

TEST(AccountVaultBlob, RoundTripsThroughJSON) {
    AccountVaultBlob blob{VaultFile{1, "pbkdf2-sha256", 600000, "c2FsdA==", "d3JhcA=="}, "key-1"};
    EXPECT_EQ(json(blob).get<AccountVaultBlob>(), blob);
    // An object with the file but without the key must fail to decode, not yield a blob with an
    // empty key.
    EXPECT_THROW(json({{"file", json(blob.file)}}).get<AccountVaultBlob>(), json::exception);
}

// ---- Links ---------------------------------------------------------------------

class LinksTest : public ::testing::Test, public test::ServiceFixture {
  protected:
    void SetUp() override { signIn(); }
    // Counts the link requests that reached the service, which is how the tests tell a cached
    // answer from a fetched one.
    std::size_t linkCalls() { return service.requests("POST", "/v1/links").size(); }
};

TEST_F(LinksTest, LifetimeOfACachedLink) {
    // Pairs of granted and used seconds. A link is used for 600 seconds less than granted, but for
    // at least 30: 3600 gives 3000, 900 gives 300, and 600 or 1 gives 30. A missing, zero or
    // negative grant is treated like 3600.
    const std::pair<std::optional<std::int64_t>, int> cases[] = {
        {3600, 3000}, {600, 30}, {1, 30}, {0, 3000}, {-5, 3000}, {std::nullopt, 3000}, {900, 300}};
    auto client = makeClient(true);
    int n = 0;
    for (const auto& [granted, used] : cases) {
        SCOPED_TRACE(used);
        {
            std::lock_guard lock(model.mutex);
            model.linkLifetime = granted;
        }
        // A fresh key for each case, so a link cached by an earlier one cannot answer.
        const std::string key = "objects/" + std::to_string(n++);
        auto url = client->downloadURL(key, false);
        EXPECT_EQ(client->cachedDownloadURL(key), url);
        // Stops one millisecond short of the limit, where the link still counts. The next
        // millisecond reaches the limit exactly, and there it has already lapsed.
        clock->advance(std::chrono::seconds(used) - std::chrono::milliseconds(1));
        EXPECT_EQ(client->cachedDownloadURL(key), url);
        clock->advance(std::chrono::milliseconds(1));
        EXPECT_EQ(client->cachedDownloadURL(key), std::nullopt);
    }
}

TEST_F(LinksTest, DownloadURLUsesTheCacheUntilItLapsesOrIsRenewed) {
    auto client = makeClient(true);
    auto first = client->downloadURL("k", false);
    EXPECT_EQ(client->downloadURL("k", false), first);
    EXPECT_EQ(linkCalls(), 1u);
    EXPECT_EQ(json::parse(service.requests("POST", "/v1/links")[0].body), (json{{"get", {"k"}}}));

    // true skips the cached link although it is still good, and the new link takes its place in
    // the cache.
    auto renewed = client->downloadURL("k", true);
    EXPECT_EQ(linkCalls(), 2u);
    EXPECT_EQ(client->cachedDownloadURL("k"), renewed);

    clock->advance(std::chrono::seconds(3000));
    client->downloadURL("k", false);
    EXPECT_EQ(linkCalls(), 3u);
}

TEST_F(LinksTest, MissingLinkIsUnreachableAndNothingIsCached) {
    auto client = makeClient(true);
    {
        std::lock_guard lock(model.mutex);
        model.unknownKeys = {"gone"};
    }
    auto error = serviceErrorOf([&] { client->downloadURL("gone", false); });
    EXPECT_EQ(error, Error::unreachable("no link for gone"));
    EXPECT_STREQ(error.what(), "Tarnu's service didn't answer (no link for gone).");
    EXPECT_EQ(client->cachedDownloadURL("gone"), std::nullopt);

    // A reply that answers another key counts as missing.
    service.on("POST", "/v1/links", reply(200, R"({"get":{"other":"https://x/o"},"put":{}})"));
    EXPECT_EQ(serviceErrorOf([&] { client->downloadURL("k", false); }), Error::unreachable("no link for k"));
    // The link for the other key was in the reply, but it was not asked for and so is not cached.
    EXPECT_EQ(client->cachedDownloadURL("other"), std::nullopt);
    // A reply without "put" does not decode.
    service.on("POST", "/v1/links", reply(200, R"({"get":{"k":"https://x/k"}})"));
    EXPECT_EQ(serviceErrorOf([&] { client->downloadURL("k", false); }),
              Error::unreachable("unexpected reply to /v1/links"));
}

TEST_F(LinksTest, PrefetchAsksInSortedBatchesForMissingKeysOnly) {
    auto client = makeClient(true);
    std::vector<std::string> keys;
    // Keys are added in descending order to show that the client sorts them. Padding to three
    // digits makes text order match number order.
    for (int i = 249; i >= 0; --i) keys.push_back(fmt::format("k{:03}", i));
    keys.push_back("k007");  // duplicate
    client->prefetchLinks(keys);
    auto calls = service.requests("POST", "/v1/links");
    ASSERT_EQ(calls.size(), 3u);
    std::vector<std::string> asked;
    std::vector<std::size_t> sizes;
    for (const auto& call : calls) {
        auto batch = json::parse(call.body)["get"].get<std::vector<std::string>>();
        sizes.push_back(batch.size());
        asked.insert(asked.end(), batch.begin(), batch.end());
    }
    // 251 keys go in and one is a duplicate, which leaves 250 to ask for in batches of at most
    // 100.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 250u);
    for (const auto& key : keys) EXPECT_TRUE(client->cachedDownloadURL(key)) << key;

    // The links are all cached by now, so the count stays at the 3 requests of the first call.
    client->prefetchLinks(keys);
    EXPECT_EQ(linkCalls(), 3u);
}

}  // namespace
}  // namespace tarnu
