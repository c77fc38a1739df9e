// The Drives pane's decisions without a screen: the row's status line,
// connection control and menu, canChange, the count line, the footnotes and
// the two sheets' texts and conditions, each as a table of cases.
#include <gtest/gtest.h>

#include "Tarnu/DrivesPane/DrivesPaneRules.h"

namespace tarnu {
namespace {

namespace R = DrivesPaneRules;
using R::MenuItem;
using namespace std::chrono_literals;

DrivePerson person(std::string id, DriveRole role) { return {std::move(id), id + "@example.com", role}; }

DriveAccessState privateTo(std::optional<std::vector<DrivePerson>> people) {
    DriveAccessState state;
    state.isRestricted = true;
    state.people = std::move(people);
    return state;
}

TEST(DrivesPaneRules, StatusLine) {
    const std::string dot = " \u00B7 ";
    struct Case {
        const char* name;
        R::StatusFacts facts;
        std::string expected;
    };
    const Case cases[] = {
        {"not on the drive, private",
         {.canOpen = false, .who = "Only 2 people"},
         "You're not on this drive" + dot + "Only 2 people"},
        {"its people not read yet", {.canOpen = false, .accessUnread = true}, "Waiting for its key on this computer"},
        {"not on the drive keeps nothing else",
         {.canOpen = false, .connected = true, .location = "/media/tarnu/X", .forkedFrom = "Forked from A"},
         "You're not on this drive"},
        {"busy and connected",
         {.busy = true,
          .connected = true,
          .location = "/media/tarnu/X",
          .who = "Only you",
          .forkedFrom = "Forked from A"},
         "Ejecting…"},
        {"busy and not connected", {.busy = true}, "Connecting…"},
        {"connected, forked",
         {.connected = true, .location = "/media/tarnu/X", .forkedFrom = "Forked from Tarnu"},
         "/media/tarnu/X" + dot + "Forked from Tarnu"},
        {"connected private drive of mine alone",
         {.connected = true, .location = "~/Tarnu Drives/X", .who = "Only you"},
         "~/Tarnu Drives/X" + dot + "Only you"},
        {"connected without a location yet falls through",
         {.connected = true, .who = "Only you", .forkedFrom = "Forked from another drive"},
         "Not connected" + dot + "Only you" + dot + "Forked from another drive"},
        {"module off, personal main drive",
         {.personalMain = true, .moduleOn = false, .who = "x"},
         "Off. Turn on the drive in Permissions."},
        {"module off with demo data", {.personalMain = true, .moduleOn = false, .preview = true}, "Not connected"},
        {"module off, another drive", {.moduleOn = false}, "Not connected"},
    };
    for (const auto& c : cases) EXPECT_EQ(R::statusLine(c.facts), c.expected) << c.name;
}

TEST(DrivesPaneRules, ForkedFromAndWhoPieces) {
    const DriveInfo source(UUID::random(), "Footage", std::nullopt, {});
    DriveInfo gone(UUID::random(), "Gone", std::nullopt, {}, DriveInfo::Date(1000s));
    const DriveInfo fork(UUID::random(), "Cut", source.id, {});
    const DriveInfo forkOfGone(UUID::random(), "Cut 2", gone.id, {});
    const DriveInfo orphan(UUID::random(), "Cut 3", UUID::random(), {});
    const DriveList list({DriveInfo::main("Tarnu"), source, gone, fork});

    EXPECT_EQ(R::forkedFromLine(source, list), std::nullopt);
    EXPECT_EQ(R::forkedFromLine(fork, list), "Forked from Footage");
    // Deleted drives still name the source.
    EXPECT_EQ(R::forkedFromLine(forkOfGone, list), "Forked from Gone");
    EXPECT_EQ(R::forkedFromLine(orphan, list), "Forked from another drive");
    EXPECT_EQ(R::forkedFromLine(fork, std::nullopt), "Forked from another drive");

    DriveAccessState restricting = privateTo(std::vector<DrivePerson>{});
    restricting.restricting = RestrictProgress{.done = 1, .total = 4, .running = true};
    EXPECT_EQ(R::whoLine(restricting, "Acme", "me"), "Still readable by everyone in Acme");
    EXPECT_EQ(R::whoLine(restricting, std::nullopt, "me"), "Still readable by everyone in Personal");
    EXPECT_EQ(R::whoLine(DriveAccessState::open, "Acme", "me"), std::nullopt);
    EXPECT_EQ(R::whoLine(privateTo(std::nullopt), "Acme", "me"), "Only some people");
    EXPECT_EQ(R::whoLine(privateTo({{person("me", DriveRole::editor)}}), "Acme", "me"), "Only you");
    EXPECT_EQ(R::whoLine(privateTo({{person("ana", DriveRole::editor)}}), "Acme", "me"), "Only 1 person");
    EXPECT_EQ(
        R::whoLine(privateTo({{person("me", DriveRole::editor), person("ana", DriveRole::viewer)}}), "Acme", "me"),
        "Only 2 people");
}

TEST(DrivesPaneRules, ConnectionControl) {
    using C = R::Connection;
    struct Case {
        bool canOpen, connected, moduleOn, preview;
        C expected;
    };
    const Case cases[] = {
        {false, true, true, false, C::locked},       {true, true, false, false, C::eject},
        {true, false, false, false, C::permissions}, {true, false, false, true, C::connect},
        {true, false, true, false, C::connect},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::connection(c.canOpen, c.connected, c.moduleOn, c.preview), c.expected)
            << c.canOpen << c.connected << c.moduleOn << c.preview;
}

std::vector<MenuItem> shown(const std::vector<R::MenuEntry>& entries) {
    std::vector<MenuItem> items;
    for (const auto& entry : entries) items.push_back(entry.item);
    return items;
}

std::vector<MenuItem> disabled(const std::vector<R::MenuEntry>& entries) {
    std::vector<MenuItem> items;
    for (const auto& entry : entries)
        if (!entry.enabled) items.push_back(entry.item);
    return items;
}

TEST(DrivesPaneRules, MenuOfTheFiveKindsOfDrive) {
    using M = MenuItem;
    struct Case {
        const char* name;
        R::MenuFacts facts;
        std::vector<MenuItem> items;
        std::vector<MenuItem> off;
    };
    const Case cases[] = {
        {"personal main drive, connected, empty cache",
         {.connected = true, .main = true, .cacheUsage = 0},
         {M::fork, M::rename, M::look, M::reveal, M::proxies, M::removeProxies, M::freeUpSpace},
         {M::freeUpSpace}},
        {"another personal drive, not connected",
         {.connected = false},
         {M::fork, M::rename, M::look, M::reveal, M::proxies, M::removeProxies, M::deleteDrive},
         {M::reveal, M::removeProxies}},
        {"team drive I edit and whose access I manage",
         {.team = true, .accessBackend = true, .canManageAccess = true, .connected = true},
         {M::fork, M::rename, M::look, M::people, M::makePrivate, M::reveal, M::proxies, M::removeProxies,
          M::deleteDrive},
         {}},
        {"team drive being made private here",
         {.team = true,
          .accessBackend = true,
          .canManageAccess = true,
          .restricted = true,
          .connected = true,
          .restrictingHere = true},
         {M::fork, M::rename, M::look, M::people, M::reveal, M::proxies, M::removeProxies, M::deleteDrive},
         {M::deleteDrive}},
        {"a viewer's team drive",
         {.teamViewer = true, .canEditHere = false, .team = true, .accessBackend = true, .connected = true},
         {M::people, M::reveal},
         {}},
        {"a private drive I am not on",
         {.canOpen = false,
          .canEditHere = false,
          .team = true,
          .accessBackend = true,
          .canManageAccess = true,
          .restricted = true},
         {M::people, M::reveal},
         {M::reveal}},
        {"without change rights here everything of mine is off",
         {.canEditHere = false, .connected = true},
         {M::fork, M::rename, M::look, M::reveal, M::proxies, M::removeProxies, M::deleteDrive},
         {M::fork, M::rename, M::look, M::deleteDrive}},
    };
    for (const auto& c : cases) {
        const auto entries = R::menu(c.facts);
        EXPECT_EQ(shown(entries), c.items) << c.name;
        EXPECT_EQ(disabled(entries), c.off) << c.name;
    }
    EXPECT_EQ(R::menuTitle(M::reveal), "Show in File Manager");
    EXPECT_EQ(R::menuTitle(M::deleteDrive), "Delete drive…");
}

TEST(DrivesPaneRules, CanChange) {
    struct Case {
        const char* name;
        R::ChangeFacts facts;
        bool expected;
    };
    const Case cases[] = {
        {"team viewer, even with demo data",
         {.team = true, .viewer = true, .preview = true, .teamService = true},
         false},
        {"demo data, vault locked", {.preview = true, .personalReady = false}, true},
        {"team with a service", {.team = true, .teamService = true}, true},
        {"team without a service", {.team = true, .teamService = false, .personalReady = true}, false},
        {"personal, unlocked with a store", {.personalReady = true}, true},
        {"personal, locked or without a store", {.teamService = true, .personalReady = false}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(R::canChange(c.facts), c.expected) << c.name;
}

TEST(DrivesPaneRules, CountLineKeptUntilAndFootnotes) {
    EXPECT_EQ(R::countLine(1, 0), "1 drive \u00B7 0 mounted");
    EXPECT_EQ(R::countLine(2, 1), "2 drives \u00B7 1 mounted");
    EXPECT_EQ(R::countLine(0, 0), "0 drives \u00B7 0 mounted");

    // 30 days after the deletion; a drive without a time counts from now.
    const auto now = DriveInfo::Date(std::chrono::sys_days(std::chrono::year(2027) / 1 / 10) + 12h);
    DriveInfo deleted(UUID::random(), "Old", std::nullopt, {}, now - 2 * 24h);
    DriveInfo undated(UUID::random(), "Older", std::nullopt, {});
    const std::string dated = R::keptUntilLine(deleted, now);
    EXPECT_EQ(dated.rfind("Files kept until ", 0), 0u);
    EXPECT_NE(dated.find("2027"), std::string::npos);
    EXPECT_NE(dated, R::keptUntilLine(undated, now));
    EXPECT_EQ(R::keptUntilLine(undated, now), R::keptUntilLine(DriveInfo(deleted.id, "x", {}, {}, now), now));

    EXPECT_EQ(R::whereFootnote(true, false), "Drives appear in /media/tarnu and in the file manager's sidebar.");
    EXPECT_NE(R::whereFootnote(true, true).find(", a team's as “"), std::string::npos);
    EXPECT_NE(R::whereFootnote(false, true).find("home folder"), std::string::npos);

    const std::filesystem::path home = "/home/ana/Tarnu";
    EXPECT_EQ(R::moveNote(true, home, home), "Moves to /media/tarnu/Tarnu the next time the drive connects.");
    EXPECT_EQ(R::moveNote(true, std::filesystem::path("/home/ana/Tarnu/"), home).has_value(), true);
    EXPECT_EQ(R::moveNote(false, home, home), std::nullopt);
    EXPECT_EQ(R::moveNote(true, std::nullopt, home), std::nullopt);
    EXPECT_EQ(R::moveNote(true, std::filesystem::path("/media/tarnu/Tarnu"), home), std::nullopt);

    EXPECT_EQ(R::viewerNote("A\\*cme"),
              "You're a viewer in A\\*cme: its drives open read-only. To edit a file, make "
              "a copy in your drive from the file manager's menu on it or the launcher.");
}

TEST(DrivesPaneRules, ProxyRemovalTexts) {
    EXPECT_EQ(R::removalTitle("Footage", 0), "Turn off proxies for Footage?");
    EXPECT_EQ(R::removalTitle("Footage", 2), "Remove proxies from Footage?");
    EXPECT_EQ(R::removalButton(0), "Turn off");
    EXPECT_EQ(R::removalButton(1), "Remove proxies");
    EXPECT_EQ(R::removalMessage(0, 0), "Tarnu stops making proxies on this drive. It hasn't made any yet.");
    const std::string one = R::removalMessage(1, 1'500'000);
    EXPECT_EQ(one.rfind("Tarnu deletes the proxy it made on this drive (", 0), 0u) << one;
    EXPECT_NE(one.find("MB) and stops making new ones."), std::string::npos) << one;
    EXPECT_EQ(R::removalMessage(2, 0).rfind("Tarnu deletes the 2 proxies it made on this drive (0 bytes)", 0), 0u);
}

TEST(DrivesPaneRules, DeleteTypingIsCanonicalButOtherwiseExact) {
    struct Case {
        const char* typed;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"Client work", "Client work", true},   {"client work", "Client work", false},
        {"Client work ", "Client work", false}, {" Client work", "Client work", false},
        {"Client", "Client work", false},       {"", "", false},
        {"Caf\u00E9", "Cafe\u0301", true},  // precomposed against decomposed
        {"Cafe\u0301", "Caf\u00E9", true},      {"Cafe", "Caf\u00E9", false},
        {"CAF\u00C9", "Caf\u00E9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(R::deleteNameMatches(c.typed, c.name), c.matches) << c.typed;
}

TEST(DrivesPaneRules, NameSheetTexts) {
    using N = R::Naming;
    EXPECT_EQ(R::nameTitle(N::create, std::nullopt, ""), "New drive");
    EXPECT_EQ(R::nameTitle(N::create, "Acme", ""), "New drive in Acme");
    EXPECT_EQ(R::nameTitle(N::fork, "Acme", "Client work"), "Fork Client work");
    EXPECT_EQ(R::nameTitle(N::rename, std::nullopt, "Archive"), "Rename Archive");

    struct Case {
        N naming;
        std::optional<std::string> team;
        bool manages, backend;
        std::string expected;
    };
    const Case cases[] = {
        {N::rename, "Acme", true, true, "The new name shows in the file manager the next time the drive connects."},
        {N::fork, "Acme", true, true, "A new drive in Acme with everything on Footage."},
        {N::fork, std::nullopt, false, false,
         "A new drive in Personal with everything on Footage. Made instantly; nothing is copied."},
        {N::create, "Acme", true, true, "Shows in the file manager as “Name (Acme)”."},
        {N::create, std::nullopt, false, false, "Shows in the file manager as its own drive."},
        {N::create, "Acme", false, true, "Everyone in Acme can open it. Shows in the file manager as “Name (Acme)”."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::nameExplanation(c.naming, c.team, c.manages, c.backend, "Footage"), c.expected);
}

TEST(DrivesPaneRules, NameSheetSubmitsOnlyWhatTheButtonWould) {
    using N = R::Naming;
    const auto everyone = DriveAudience::everyone();
    const auto nobody = DriveAudience::only({});
    const auto viewers = DriveAudience::only({person("ana", DriveRole::viewer)});
    const auto editors = DriveAudience::only({person("ana", DriveRole::viewer), person("me", DriveRole::editor)});
    struct Case {
        const char* name;
        N naming;
        bool working;
        std::string typed;
        bool manages;
        DriveAudience audience;
        bool expected;
    };
    const Case cases[] = {
        {"a name", N::create, false, "Photos", false, everyone, true},
        {"working", N::create, true, "Photos", false, everyone, false},
        {"blank", N::create, false, "", false, everyone, false},
        {"spaces and tabs only", N::rename, false, " \t  ", false, everyone, false},
        {"no one chosen", N::create, false, "Photos", true, nobody, false},
        {"viewers only", N::fork, false, "Photos", true, viewers, false},
        {"an editor among them", N::fork, false, "Photos", true, editors, true},
        {"the audience is not asked without managing access", N::create, false, "Photos", false, viewers, true},
        {"nor when renaming", N::rename, false, "Photos", true, nobody, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(R::canSubmit(c.naming, c.working, c.typed, c.manages, c.audience), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnu
