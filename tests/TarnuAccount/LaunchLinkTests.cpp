// A link that starts Tarnu when no copy runs, as the tarnu: link handler
// starts it (`tarnu <link>`): the built program, off screen, in a home of
// its own, on the fake service.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/ChildProcess.h"
#include "support/FakeService.h"
#include "support/TemporaryFolder.h"

namespace tarnu::test {
namespace {

TEST(LaunchLinks, AFirstLaunchTakesItsLinksOnceItIsUp) {
    const std::string id = "AbCdEfGhIjKlMnOpQrSt_-";
    const std::string secret = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80";
    const std::string token = "launch-identity-token";
    FakeService fake;
    TemporaryFolder home;
    const auto root = home.path();
    for (const char* folder : {"runtime", "container"}) std::filesystem::create_directories(root / folder);
    ::chmod((root / "runtime").c_str(), 0700);
    SharedDefaults(root / "container").setString(TarnuService::baseURLKey, fake.baseURL());
    const std::map<std::string, std::optional<std::string>> environment = {
        {"HOME", root.string()},
        {"TARNU_CONTAINER", (root / "container").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"ASAN_OPTIONS", "detect_leaks=0"}};

    // A sign-in callback with no attempt in flight, an invite one character
    // short, and a good invite with its secret.
    Child app(TARNU_APP_PROGRAM,
              {"tarnu://auth/apple?state=S1&id_token=" + token, "tarnu://join/" + id.substr(1) + "#" + secret,
               "tarnu://join/" + id + "#" + secret},
              environment);
    // A tarnu: link names no host: the join is kept on the web host of the
    // service this computer speaks to, here the fake's loopback address.
    ASSERT_TRUE(app.waitFor("the pending join is https://127.0.0.1/i/" + id)) << app.output();
    EXPECT_NE(app.output().find("took 1 of the 3 link(s) given at launch"), std::string::npos) << app.output();
    EXPECT_TRUE(app.running());
    // No sign-in, and neither the invite's secret nor the token in the log.
    EXPECT_TRUE(fake.requests("POST", "/v1/auth/apple").empty());
    for (const auto& hidden : {secret, token}) EXPECT_EQ(app.output().find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace tarnu::test
