/*
 * Runs one whole session of the demo team service and checks that it leaves nothing in the key
 * store, the log or the user's folders. secretItems reads the item paths from a Secret Service
 * over its own bus connection, once before the session and once after it. EnvironmentUnder
 * redirects the folders a program would write to, and a log capture collects lines meanwhile. The
 * service lives in an inner block, so the checks come after it has been destroyed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdlib>
#include <filesystem>

#include "DemoTeams.h"
#include "TarnuCore/Demo/PreviewTeamService.h"
#include "TarnuCore/Workspace/Workspace.h"
#include "TarnuCrypto/Teams/IdentityKey.h"
#include "support/LogCapture.h"
#include "support/SecretServiceSession.h"
#include "support/TemporaryFolder.h"

namespace tarnu {
namespace {

using Role = TeamWorkspace::Role;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Every item the Secret Service holds, unlocked and locked, by object path:
// a search with no attributes matches them all.
std::vector<std::string> secretItems(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<std::string> items;
    // Each step runs only while the earlier ones succeeded, so the first negative errno stays in
    // `result` until everything has been released.
    int result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
    if (result >= 0)
        result = sd_bus_call_method(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.Secret.Service", "SearchItems", &error, &reply, "a{ss}", 0);
    // The reply holds two arrays of object paths, unlocked items first and locked ones second. A
    // read gives 0 at the end of an array, which ends the inner loop without counting as an error.
    for (int list = 0; result >= 0 && list < 2; ++list) {
        result = sd_bus_message_enter_container(reply, 'a', "o");
        const char* path = nullptr;
        while (result >= 0 && (result = sd_bus_message_read(reply, "o", &path)) > 0) items.emplace_back(path);
        if (result >= 0) result = sd_bus_message_exit_container(reply);
    }
    // Copied before the error is freed, since its text goes with it.
    std::string message = error.message ? error.message : std::strerror(-result);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_close_unref(bus);
    if (result < 0) throw std::runtime_error("cannot list the Secret Service's items: " + message);
    // Sorted so that two listings compare equal whatever order the service answers in.
    std::sort(items.begin(), items.end());
    return items;
}

// Points the process's home, data, configuration, cache and container
// folders at `root` while it lives.
class EnvironmentUnder {
  public:
    explicit EnvironmentUnder(const std::filesystem::path& root) {
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TARNU_CONTAINER"}) {
            // getenv's pointer may not survive the setenv below, so the old value is copied first.
            const char* previous = std::getenv(name);
            saved_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
            ::setenv(name, (root / name).c_str(), 1);
        }
    }
    ~EnvironmentUnder() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

  private:
    // nullopt marks a variable that was not set, which the destructor unsets again rather than
    // leaving it empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DemoSession, LeavesTheContainerTheKeyStoreAndTheLogAlone) {
    test::SecretServiceSession secrets;
    // One item of the test's own, so the listing is seen to find items.
    ASSERT_EQ(secrets.keychain()->write("com.mekorva.Tarnu.test", "control", toBytes("x")),
              KeychainStatusCode::success);
    const auto itemsBefore = secretItems(secrets.address());
    ASSERT_EQ(itemsBefore.size(), 1u);

    test::TemporaryFolder root;
    EnvironmentUnder environment(root.path());
    test::LogCapture log;
    {
        auto clock = std::make_shared<TestClock>();
        test::OpenPreviewTeamService service(test::demoMe, {.clock = clock});
        auto team = service.create("Session");
        service.invite("l@example.com", Role::member, team, InviteKind::link);
        auto invite = service.invite("e@example.com", Role::member, team, InviteKind::email).invite;
        auto joiner = IdentityKey::generate();
        auto approval = service.markAccepted(invite, team, joiner.publicKey(), joiner.signingPublicKey(), true, true);
        service.approveWithCode(approval, "593061", team);

        Workspace workspace = service.open(team);
        auto drive = workspace.create("Brand", clock->date());
        // Brand, and one drive that the team had without the test creating it.
        EXPECT_EQ(workspace.list().drives.size(), 2u);
        EXPECT_EQ(service.team(team, false).store->downloadURL(workspace.manifestKey(drive.id), 60).substr(0, 10),
                  "memory:///");

        auto link = service.addIncoming("Elsewhere", "o@example.com", Role::viewer, false, clock->date() + 3600s);
        auto joined = service.accept(link).workspace().value();
        // The team was joined as a viewer, so creating a drive there must fail.
        EXPECT_ANY_THROW(service.open(joined).create("Nope", clock->date()));
        service.leave(joined);
    }

    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(secretItems(secrets.address()), itemsBefore);
    // Each variable names a direct child of the root that the test never creates, so a write below
    // any of them shows up as an entry here.
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
        ADD_FAILURE() << "the demo made " << entry.path();
}

}  // namespace
}  // namespace tarnu
