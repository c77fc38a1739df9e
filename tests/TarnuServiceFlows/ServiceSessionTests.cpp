#include <future>

#include "LiveService.h"
#include "TarnuCore/Service/SessionRenewal.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

using nlohmann::json;

// tarnu-session-peer on the container's session, against the live service:
// 0 answered, 3 signed out, else failed.
int peer(const std::filesystem::path& container, std::vector<std::string> arguments) {
    std::vector<std::string> all{TARNU_SESSION_PEER, container.string(), LiveService::get().baseURL};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two programs of one computer share one session: each renews under the
// shared lock with the refresh token the other stored last, so the service
// never sees one twice; one turned in again ends the session for both.
TEST(ServiceSession, TwoProcessesRenewOneSessionAndAReusedTokenEndsItForBoth) {
    TemporaryFolder container;
    int ended = 0;
    TarnuAPI api(LiveService::get().baseURL, std::make_shared<TarnuService::KeychainSession>(container.path()), true,
                 std::make_shared<CrossProcessLock>(container.path() / "renewal.lock"), [&] { ++ended; });
    const std::string email = LiveService::uniqueEmail("shared");
    auto started = api.startDeviceSignIn("Shared computer");
    ASSERT_EQ(LiveService::approve(started.userCode, email), 0);
    const auto first = api.finishDeviceSignIn(started);

    // The other program renews; this one goes on with what it stored.
    ASSERT_EQ(peer(container.path(), {"renew", "1"}), 0);
    auto renewed = api.session(true);
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed->refreshToken, first.refreshToken);
    EXPECT_NE(renewed->accessToken, first.accessToken);
    EXPECT_EQ(api.me().user.email, email);

    // Both renew at once, again and again.
    auto other = std::async(std::launch::async, [&] { return peer(container.path(), {"renew", "15"}); });
    for (int i = 0; i < 15; ++i) api.refreshIfNeeded(std::chrono::seconds(0), true);
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(peer(container.path(), {"me"}), 0);
    EXPECT_EQ(api.me().user.email, email);
    EXPECT_EQ(api.me().devices.size(), 1u);
    EXPECT_EQ(ended, 0);

    // The first refresh token, stale since the first renewal, is turned in
    // again: the service ends the session, and the other program finds
    // itself signed out, its session gone from the store, and so does this one.
    auto replay = serviceErrorOf([&] {
        api.send("POST", "/v1/auth/refresh", json{{"refreshToken", first.refreshToken}}, std::nullopt);
    });
    EXPECT_TRUE(replay.isRefused(401, "invalid_grant"));
    EXPECT_EQ(peer(container.path(), {"me"}), 3);
    EXPECT_FALSE(TarnuService::KeychainSession(container.path()).load());
    EXPECT_EQ(serviceErrorOf([&] { api.me(); }).errorCase(), TarnuAPI::ServiceError::Case::signedOut);
    EXPECT_FALSE(api.session(true));
}

}  // namespace
}  // namespace tarnu::test
