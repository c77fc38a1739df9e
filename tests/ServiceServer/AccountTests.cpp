/*
 * Sends requests to the account routes as signed-in users and checks the status, error code and
 * body that come back. The fixture signs in one new account for a test and keeps its session and
 * access token. Tests change state with PUT, POST or DELETE and mostly read it back with GET, so
 * they prove what was stored and not just what was echoed. Signing in again with the same address
 * gives a second device, while other addresses show that nothing crosses between accounts. Steps
 * inside a test build on earlier ones, so their order matters.
 */
#include "ServiceTest.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

class ServiceAccount : public ::testing::Test, public ServiceHarness {
  protected:
    void SetUp() override {
        // A new address keeps the account empty: the checks for no_photo and no_vault need one
        // that has stored nothing.
        email = uniqueEmail("acct");
        // "Here" becomes the device's name, which later checks look for in the device list and in
        // the vault's updatedBy.
        session = signIn(email, "Here");
        token = session["accessToken"];
    }
    std::string email;
    json session;
    std::string token;
};

TEST_F(ServiceAccount, ProfilePhotoAndNotificationSettings) {
    Answer named = call("PUT", "/v1/me/profile", json{{"name", "Ada Lovelace"}}, token);
    EXPECT_EQ(named.body, (json{{"name", "Ada Lovelace"}}));
    // The refused name must not replace the stored one, which is why the next read still expects
    // the first name.
    Answer tooLong = call("PUT", "/v1/me/profile", json{{"name", std::string(65, 'x')}}, token);
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.code(), "bad_name");
    EXPECT_EQ(call("GET", "/v1/me", {}, token).body["user"]["name"], "Ada Lovelace");
    // An empty object takes the name away, and the account then has no "name" key at all.
    EXPECT_EQ(call("PUT", "/v1/me/profile", json::object(), token).body, json::object());
    EXPECT_FALSE(call("GET", "/v1/me", {}, token).body["user"].contains("name"));

    const std::string user = session["user"]["id"];
    EXPECT_EQ(call("GET", "/v1/users/" + user + "/photo", {}, token).code(), "no_photo");
    Answer photo = call("PUT", "/v1/me/photo", json{{"image", "AAEC"}}, token);
    ASSERT_EQ(photo.status, 200) << photo.body;
    EXPECT_EQ(call("GET", "/v1/me", {}, token).body["user"]["photo"], photo.body["photo"]);
    EXPECT_EQ(call("GET", "/v1/users/" + user + "/photo", {}, token).body, (json{{"image", "AAEC"}}));
    EXPECT_EQ(call("PUT", "/v1/me/photo", json{{"image", "not base64!"}}, token).code(), "bad_image");
    // Another account sees no photo of this one.
    json other = signIn(uniqueEmail("other"));
    // The photo is still stored here, so the 404 comes from who asks. After the DELETE below this
    // would prove nothing.
    EXPECT_EQ(call("GET", "/v1/users/" + user + "/photo", {}, other["accessToken"]).status, 404);
    EXPECT_EQ(call("DELETE", "/v1/me/photo", {}, token).status, 200);
    EXPECT_FALSE(call("GET", "/v1/me", {}, token).body["user"].contains("photo"));

    // Nothing has been set yet, so "mentions" is what a new account starts with.
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}, token).body, (json{{"email", "mentions"}}));
    EXPECT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "all"}}, token).body,
              (json{{"email", "all"}}));
    // A refused value changes nothing: the read after it still finds "all".
    EXPECT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "hourly"}}, token).status, 400);
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}, token).body, (json{{"email", "all"}}));
}

TEST_F(ServiceAccount, NotificationSettingsAreEachAccountsOwn) {
    const std::string other = signIn(uniqueEmail("other"))["accessToken"];
    ASSERT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "off"}}, token).status, 200);
    EXPECT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "all"}}, other).body,
              (json{{"email", "all"}}));
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}, token).body, (json{{"email", "off"}}));
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}, other).body, (json{{"email", "all"}}));
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}).status, 401);
    // Without a token nothing is written. This request asks for "all", so finding "off" afterwards
    // shows that it had no effect.
    EXPECT_EQ(call("PUT", "/v1/me/notification-settings", json{{"email", "all"}}).status, 401);
    EXPECT_EQ(call("GET", "/v1/me/notification-settings", {}, token).body, (json{{"email", "off"}}));
}

TEST_F(ServiceAccount, DevicesAreSignedOutOnlyByTheirOwnAccount) {
    json laptop = signIn(email, "Laptop");
    json stranger = signIn(uniqueEmail("stranger"));
    Answer me = call("GET", "/v1/me", {}, token);
    // Two devices: the fixture's "Here" and "Laptop". The stranger's belongs to another account
    // and is not counted.
    ASSERT_EQ(me.body["devices"].size(), 2u);
    std::string laptopId;
    for (const auto& device : me.body["devices"]) {
        if (device["name"] == "Laptop") laptopId = device["id"];
        EXPECT_EQ(device["current"], device["name"] == "Here");
    }
    // A code a signed-in computer approves, not a password.
    EXPECT_EQ(me.body["signInMethods"], (json::array({{{"provider", "code"}, {"email", email}}})));

    // A stranger gets the same code as for a device that is already gone, and the laptop stays
    // signed in.
    EXPECT_EQ(call("DELETE", "/v1/devices/" + laptopId, {}, stranger["accessToken"]).code(), "unknown_device");
    EXPECT_EQ(call("GET", "/v1/me", {}, laptop["accessToken"]).status, 200);
    EXPECT_EQ(call("DELETE", "/v1/devices/" + laptopId, {}, token).status, 200);
    // Signing a device out ends its access token at once, and its refresh token cannot bring the
    // session back.
    EXPECT_EQ(call("GET", "/v1/me", {}, laptop["accessToken"]).status, 401);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", laptop["refreshToken"]}}).status, 401);
    EXPECT_EQ(call("DELETE", "/v1/devices/" + laptopId, {}, token).code(), "unknown_device");
}

TEST_F(ServiceAccount, VaultIsReplacedOnlyFromTheVersionStoredNow) {
    EXPECT_EQ(call("GET", "/v1/vault", {}, token).code(), "no_vault");
    // A baseVersion of 0 says that no vault exists yet. Each accepted write stores the base plus
    // one: 0 gives 1, then 1 gives 2.
    EXPECT_EQ(call("PUT", "/v1/vault", json{{"blob", "v1"}, {"baseVersion", 0}}, token).body, (json{{"version", 1}}));
    EXPECT_EQ(call("GET", "/v1/vault", {}, token).body, (json{{"blob", "v1"}, {"version", 1}, {"updatedBy", "Here"}}));

    // Two computers change the passphrase from version 1 at once: one lands,
    // the other hears of the conflict and its blob is not kept.
    json second = signIn(email, "There");
    Answer first = call("PUT", "/v1/vault", json{{"blob", "from here"}, {"baseVersion", 1}}, token);
    Answer late = call("PUT", "/v1/vault", json{{"blob", "from there"}, {"baseVersion", 1}}, second["accessToken"]);
    EXPECT_EQ(first.body, (json{{"version", 2}}));
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.code(), "version_conflict");
    // The base must equal the stored version, here 2. Both the older 0 and the 7 that is ahead of
    // it are conflicts.
    EXPECT_EQ(call("PUT", "/v1/vault", json{{"blob", "again"}, {"baseVersion", 0}}, token).status, 409);
    EXPECT_EQ(call("PUT", "/v1/vault", json{{"blob", "ahead"}, {"baseVersion", 7}}, token).status, 409);
    EXPECT_EQ(call("GET", "/v1/vault", {}, second["accessToken"]).body["blob"], "from here");

    // Another account has a vault of its own.
    json other = signIn(uniqueEmail("vault-other"));
    EXPECT_EQ(call("GET", "/v1/vault", {}, other["accessToken"]).code(), "no_vault");
    // Form is checked before version: the numeric blob comes with the outdated base 1 and still
    // gets 400, not 409. The empty blob comes with the current base 2, so nothing but the blob can
    // be the reason.
    for (const json& bad : {json{{"blob", "x"}}, json{{"blob", 3}, {"baseVersion", 1}},
                            json{{"blob", "x"}, {"baseVersion", -1}}, json{{"blob", ""}, {"baseVersion", 2}}})
        EXPECT_EQ(call("PUT", "/v1/vault", bad, token).status, 400) << bad;
    EXPECT_EQ(call("GET", "/v1/vault", {}, token).body["version"], 2);
}

TEST_F(ServiceAccount, DeletionTakesEverythingOfTheAccountAndNothingElse) {
    json other = signIn(uniqueEmail("keeps"));
    call("PUT", "/v1/vault", json{{"blob", "mine"}, {"baseVersion", 0}}, token);
    call("PUT", "/v1/vault", json{{"blob", "theirs"}, {"baseVersion", 0}}, other["accessToken"]);
    Answer deleted = call("DELETE", "/v1/me", json{{"deleteTeams", true}}, token);
    // The account made no team, so both counts are 0 even though deleteTeams is set.
    EXPECT_EQ(deleted.body, (json{{"teamsDeleted", 0}, {"teamsLeft", 0}}));
    EXPECT_EQ(call("GET", "/v1/me", {}, token).status, 401);
    EXPECT_EQ(call("POST", "/v1/auth/refresh", json{{"refreshToken", session["refreshToken"]}}).status, 401);
    EXPECT_EQ(call("GET", "/v1/vault", {}, other["accessToken"]).body["blob"], "theirs");

    // The address can sign up afresh: a new account, no vault.
    json again = signIn(email);
    EXPECT_NE(again["user"]["id"], session["user"]["id"]);
    EXPECT_EQ(call("GET", "/v1/vault", {}, again["accessToken"]).code(), "no_vault");
}

}  // namespace
}  // namespace tarnu::test
