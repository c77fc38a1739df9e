// The built program's share runs against the fake service: they write their
// report to app-probe.log, with no link's fragment in it, and end.

#include <sys/stat.h>

#include <fstream>

#include "ShareTest.h"
#include "Tarnu/Store/WorkspaceKeyItems.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "TarnuCore/Platform/SharedKeychain.h"
#include "TarnuCore/Service/TarnuService.h"
#include "TarnuCrypto/Base64.h"
#include "TarnuCrypto/PurposeLabels.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"
#include "support/TestMounts.h"

namespace tarnu::test {
namespace {

using Lines = std::vector<std::string>;

// Lays out a container folder as a signed-in app would have it, then starts the real program on it
// as a child process. The two sides meet only through the files there, the child's environment and
// the fake service.
class ShareProgram : public ::testing::Test {
  protected:
    ShareProgram() : shares(fixture.service) {
        std::filesystem::create_directories(home.path() / "runtime");
        ::chmod((home.path() / "runtime").c_str(), 0700);
        std::filesystem::create_directories(container);
        // The child cannot see the fixture's clock, so the service is set to the present, in whole
        // seconds, before the sign-in.
        fixture.clock->setDate(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        SharedDefaults(container).setString("apiBaseURL", fixture.service.baseURL());
        TarnuService::KeychainSession(container).save(fixture.signIn());
        SharedKeychain(container).write(key, personalKeyAccount);
    }
    // Members are destroyed in reverse order, shares before fixture; stopping the service first
    // means no request can still arrive for a fake that is gone.
    ~ShareProgram() override { fixture.service.stop(); }

    // The report of one run, once the program ended by itself.
    Lines run(const std::vector<std::string>& arguments) {
        // HOME and the XDG folders all point below the temporary home, so a run neither reads nor
        // changes the user's own settings.
        const auto root = home.path().string();
        Child app(TARNU_APP_PROGRAM, arguments,
                  {{"HOME", root},
                   {"TARNU_CONTAINER", container.string()},
                   {"XDG_RUNTIME_DIR", root + "/runtime"},
                   {"XDG_DATA_HOME", root + "/data"},
                   {"XDG_CONFIG_HOME", root + "/config"},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"ASAN_OPTIONS", "detect_leaks=0"}});
        // The log is read only after the program has ended, so the report is complete. A run that
        // does not end in time yields no status, which also differs from 0.
        EXPECT_EQ(app.exitStatus(2 * patience), 0) << app.output();
        // If the program wrote no log, the stream fails to open and the result is an empty list,
        // which the callers' comparisons then show.
        std::ifstream in(container / "app-probe.log");
        Lines lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TemporaryFolder home;
    // Declaration order matters here: container is built from home, and containerVariable exports
    // it before the fixture and the shares are made.
    std::filesystem::path container = home.path() / "container";
    ScopedEnvironment containerVariable{"TARNU_CONTAINER", container.string()};
    ServiceFixture fixture;
    SharesFake shares;
    // Written to the child's keychain and used again by the test's own vault, so that the test can
    // open what the program sealed.
    Bytes key = Bytes(32, 9);
};

TEST_F(ShareProgram, MakesAndRevokesLinksWithoutLoggingTheirKeys) {
    CatalogBuilder built;
    const auto trip = built.folder("Trip");
    built.file("a.jpg", trip, DriveEntry::State::uploaded, 200);
    built.file("b.jpg", trip, DriveEntry::State::uploaded, 300);
    built.file("small.txt", std::nullopt, DriveEntry::State::uploaded, 5);
    // The child reads the catalogue from the container, so it must be saved there before the run;
    // having it in memory is not enough.
    built.catalog.save(DriveScope::main);

    const auto base = fixture.service.baseURL();
    EXPECT_EQ(run({"--share-selftest"}),
              (Lines{"share-selftest:", "  FAIL no collection saved", "  ok   folder: \"Trip\" (2 file(s), limit none)",
                     "       " + base + "/s/1#\u2026", "  ok   limit-1: \"small.txt\" (1 file(s), limit 1)",
                     "       " + base + "/s/2#\u2026", "  ok   owner list: Trip, small.txt", "  ids sh_1,sh_2"}));

    // The fragments stand only in the owner boxes, which the vault opens.
    std::ifstream in(container / "app-probe.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    const Vault vault{SymmetricKey(key)};
    // The fake service fills `bodies` while it answers requests, so they are read under its mutex.
    std::lock_guard lock(shares.mutex);
    ASSERT_EQ(shares.bodies.size(), 2u);
    for (const auto& body : shares.bodies) {
        // The same key and the same purpose label must be used as for sealing, or the box does not
        // open.
        const auto opened = vault.openMetadata(*base64Decode(body["ownerBox"].get<std::string>()), labels::shareOwner);
        const auto box = nlohmann::json::parse(opened.begin(), opened.end()).get<ShareOwnerBox>();
        // Checking the length first makes sure that the search below looks for a whole secret.
        EXPECT_EQ(box.secret.size(), 43u);
        EXPECT_EQ(log.find(box.secret), std::string::npos);
    }
}

TEST_F(ShareProgram, RevokesTheGivenIdsAndSkipsEmptyEntries) {
    {
        // The inner scope gives the mutex back before run, because the child's requests reach the
        // fake while run is still waiting.
        std::lock_guard lock(shares.mutex);
        shares.shares.push_back(
            shares.record("1", {{"password", false}, {"keys", nlohmann::json::array()}, {"ownerBox", "AA=="}}));
    }
    // The list splits into "sh_1", an empty entry and "b". The empty one leaves no line, the
    // unknown "b" is reported as failed, and the program still exits with 0, as run checks.
    EXPECT_EQ(run({"--share-revoke", "sh_1,,b"}),
              (Lines{"share-revoke:", "  ok   sh_1: revoked", "  FAIL b: No such link."}));
    std::lock_guard lock(shares.mutex);
    // The fake notes each id it was asked to revoke, "b" included, though it has no such link; an
    // empty id would show up here too.
    EXPECT_EQ(shares.revoked, (std::vector<std::string>{"sh_1", "b"}));
}

}  // namespace
}  // namespace tarnu::test
