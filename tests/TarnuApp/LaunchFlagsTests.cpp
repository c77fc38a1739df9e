/*
 * Pins how command line flags turn into requests and how a launch is classified. Most tests build
 * an argument list with args() and pass it to LaunchFlags or TarnuApp, then compare actions,
 * values or the flag named in return. Many are tables of cases, where a new rule usually means a
 * new row. Argument 0 is the program path, and the functions differ in whether they look at it.
 */
#include <gtest/gtest.h>

#include "Tarnu/App/LaunchFlags.h"
#include "Tarnu/App/TarnuApp.h"

namespace tarnu {
namespace {

using LaunchFlags::Action;

// Puts a program path at index 0, so positions in a request are one higher than in the list a test
// writes.
LaunchArguments args(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/tarnu");
    return rest;
}

// Reduces requests to their actions, so that order and duplicates can be compared in one step.
std::vector<Action> actions(const std::vector<LaunchFlags::Request>& requests) {
    std::vector<Action> out;
    for (const auto& request : requests) out.push_back(request.action);
    return out;
}

// The order of the result is fixed and does not follow the command line: "--show-activity" is
// typed first and comes out last. "--label" is typed twice and gives one request.
TEST(LaunchFlags, ActInTheTablesOrderOnceEachAtTheFirstOccurrence) {
    auto requests = LaunchFlags::initialiserRequests(
        args({"--show-activity", "--render-teams", "/out", "--label", "--label-existing", "--label", "--add-drive",
              "--show-launcher", "--motion-gallery"}));
    EXPECT_EQ(actions(requests),
              (std::vector{Action::addDrive, Action::label, Action::labelExisting, Action::renderTeams,
                           Action::motionGallery, Action::showLauncher, Action::showActivity}));
    // Counted with the program path: 0 is the path, 1 "--show-activity", 2 "--render-teams", 3
    // "/out" and 4 "--label". The repeat at 6 is ignored.
    EXPECT_EQ(requests[1].position, 4u);  // the first "--label"
    EXPECT_EQ(requests[3].values, std::vector<std::string>{"/out"});
}

TEST(LaunchFlags, MatchTheWholeArgumentOnly) {
    // An attached value, another case, a single hyphen and a trailing space each prevent the
    // match.
    for (const char* near : {"--label=x", "--LABEL", "-label", "--label "})
        EXPECT_TRUE(LaunchFlags::initialiserRequests(args({near})).empty()) << near;
    // The program path takes part in the search, as every other argument.
    EXPECT_TRUE(LaunchFlags::has({"--evict"}, "--evict"));
}

TEST(LaunchFlags, ValuesAreReadAfterTheFlagAndMissingOnesMeanNothing) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> values;  // empty: the flag does not act
    };
    // A repeated flag takes the value of its first occurrence. "--flip-byte" needs a path and a
    // whole number, so "12x" stops it, while "--search" collects the words up to the end and drops
    // those that look like flags.
    const Case cases[] = {
        {{"--render-teams"}, {}},
        {{"--import-r2-env"}, {}},
        {{"--import-r2-env", "/keys.env", "--import-r2-env", "/other.env"}, {"/keys.env"}},
        {{"--flip-byte", "/f"}, {}},
        {{"--flip-byte", "/f", "12x"}, {}},
        {{"--flip-byte", "/f", "12"}, {"/f", "12"}},
        {{"--search", "a", "--x", "b"}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        auto requests = LaunchFlags::initialiserRequests(args(c.arguments));
        if (c.values.empty()) {
            EXPECT_TRUE(requests.empty()) << c.arguments.front();
        } else {
            // Has to stop the test on failure, because the next line indexes the first request.
            ASSERT_EQ(requests.size(), 1u) << c.arguments.front();
            EXPECT_EQ(requests[0].values, c.values);
        }
    }
    // "--thumbnail" makes no request of its own. Its path lands in the thumbnail field of the
    // offer request, even when it is typed before that flag.
    auto offer = LaunchFlags::initialiserRequests(args({"--thumbnail", "/t.png", "--render-proxy-offer", "/out"}));
    ASSERT_EQ(offer.size(), 1u);
    EXPECT_EQ(offer[0].thumbnail, "/t.png");
}

TEST(LaunchFlags, RootModelSelfTests) {
    // The list is split at commas and empty parts are dropped, so "a,,b," gives "a" and "b". The
    // self test comes first although it is typed last.
    auto requests = LaunchFlags::rootModelRequests(args({"--share-revoke", "a,,b,", "--service-selftest"}));
    EXPECT_EQ(actions(requests), (std::vector{Action::serviceSelftest, Action::shareRevoke}));
    EXPECT_EQ(requests[1].values, (std::vector<std::string>{"a", "b"}));
    // Without a list there is nothing to revoke and no request is made.
    EXPECT_TRUE(LaunchFlags::rootModelRequests(args({"--share-revoke"})).empty());
}

TEST(LaunchFlags, AnyDoubleHyphenAfterTheProgramPathMakesADeveloperLaunch) {
    // The bool says whether the launch is normal. A bare "--" already makes it a developer launch,
    // while "-v" and a join link do not. "--rechunk" is exempt alone or followed by "=", even with
    // nothing after it, but "--rechunkx" is not, and the exemption does not cover other flags
    // beside it.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, true},
        {{"-v"}, true},
        {{"tarnu://join/abc"}, true},
        {{"--no-such-flag"}, false},
        {{"tarnu://join/abc", "--"}, false},
        // The re-chunk switch keeps the engine's clocks running.
        {{"--rechunk"}, true},
        {{"--rechunk=YES"}, true},
        {{"--rechunk=Videos/a.mov"}, true},
        {{"--rechunk="}, true},
        {{"--rechunkx"}, false},
        {{"--rechunk", "--probe"}, false},
    };
    for (const auto& [rest, normal] : cases) EXPECT_EQ(LaunchFlags::isNormalLaunch(args(rest)), normal);
    EXPECT_EQ(LaunchFlags::unknownFlag(args({"--rechunk=Videos/a.mov", "--rechunk"})), std::nullopt);
    // Index 0 is not examined, even if it begins with two hyphens, and an empty list counts as a
    // normal launch.
    EXPECT_TRUE(LaunchFlags::isNormalLaunch({"--program-path-itself"}));
    EXPECT_TRUE(LaunchFlags::isNormalLaunch({}));
}

TEST(LaunchFlags, FlagsWithoutTheirScreenAreNamed) {
    // Every row expects no flag to be named. That includes "--no-such-flag", which is the business
    // of unknownFlag in the next test.
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"--motion-gallery", "--dark"}, std::nullopt},
        {{"--add-drive", "--evict"}, std::nullopt},
        {{"--render-teams"}, std::nullopt},  // no folder: the flag does nothing
        {{"--no-such-flag"}, std::nullopt},
        {{"--render-teams", "/out"}, std::nullopt},
        {{"--check-vault", "--render-drives", "/out", "--render-trust", "/out"}, std::nullopt},
        {{"--probe", "--store-key", "a", "-", "--delete-key", "a"}, std::nullopt},
        {{"--share-selftest", "--share-revoke", "a"}, std::nullopt},
        {{"--list-manifest", "--check-r2-keys", "--label", "a", "--label-existing", "--selftest-restore"},
         std::nullopt},
        {{"--label", "--search", "a"}, std::nullopt},
        {{"--show-launcher", "--show-activity"}, std::nullopt},
        {{"--simulate-update-hold", "--simulate-update-on-quit", "--simulate-quit"}, std::nullopt},
        {{"--rechunk", "--rechunk=Videos/a.mov", "--preview-step", "4"}, std::nullopt},
    };
    for (const auto& [rest, flag] : cases) EXPECT_EQ(TarnuApp::unbuiltFlag(args(rest)), flag);
}

TEST(LaunchFlags, OnlyFlagsNothingKnowsAreUnknown) {
    // The first unknown flag is returned exactly as typed, with case and attached value: "--Label"
    // wins over the later "--also-unknown". A known flag that lacks its value is still known, and
    // arguments without two hyphens are not considered.
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"tarnu://join/abc", "-v"}, std::nullopt},
        {{"--passphrase-file", "/p", "--import-r2-env", "/k"}, std::nullopt},
        {{"--help"}, std::nullopt},
        {{"--import-store-keys", "/k"}, std::nullopt},
        {{"--check-launch", "--stored-store-keys", "--version"}, std::nullopt},
        {{"--render-proxy-offer", "/out", "--thumbnail", "/t.png"}, std::nullopt},
        {{"--motion-gallery", "--dark", "--light"}, std::nullopt},
        {{"--probe", "--rechunk", "--preview-step", "--share-revoke", "a"}, std::nullopt},
        {{"--no-such-flag"}, "--no-such-flag"},
        {{"--add-drive", "--Label", "--also-unknown"}, "--Label"},
        {{"--import-r2-env=/k"}, "--import-r2-env=/k"},
        {{"--"}, "--"},
        // The files of "--label" and the words of "--search" may look like flags.
        {{"--label", "--x", "a.txt"}, std::nullopt},
        {{"--bogus", "--search", "--x"}, "--bogus"},
    };
    for (const auto& [rest, flag] : cases)
        EXPECT_EQ(TarnuApp::unknownFlag(args(rest)), flag) << ::testing::PrintToString(rest);
}

TEST(LaunchFlags, HelpListsTheDeveloperFlagsAsWhatTheyDo) {
    // Only fragments are searched for, so the rest of the help text can change freely.
    const auto text = TarnuApp::help();
    for (const char* flag : {"--search WORD", "--preview-step N", "--motion-gallery"})
        EXPECT_NE(text.find(flag), std::string::npos) << flag;
    // They keep running, so the help says so rather than promise an end.
    EXPECT_NE(text.find("none ends by itself"), std::string::npos);
}

// The offline icon needs the first argument false and the second true; the other two pairs tried
// here give the plain icon.
TEST(LaunchFlags, TrayIconLooksOfflineOnlyAfterSetUp) {
    EXPECT_EQ(TarnuApp::menuBarIconName(false, false), "MenuBarIcon");
    EXPECT_EQ(TarnuApp::menuBarIconName(false, true), "MenuBarIcon-offline");
    EXPECT_EQ(TarnuApp::menuBarIconName(true, true), "MenuBarIcon");
}

}  // namespace
}  // namespace tarnu
