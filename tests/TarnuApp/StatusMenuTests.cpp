/*
 * Checks the tray menu as plain data: a state goes in, a list of entries comes out, and nothing is
 * drawn. Most cases start from one fully connected state, change a few fields, and compare the
 * rows flattened to strings or the action behind a single row. The last test instead builds the
 * state from a running model and an updater, which ties the fields used above to their sources.
 */
#include <gtest/gtest.h>

#include "AppTest.h"
#include "Tarnu/App/StatusMenu.h"
#include "Tarnu/App/Updater.h"

namespace tarnu::test {
namespace {

using StatusMenu::Action;
using StatusMenu::Entry;
using StatusMenu::State;
using Kind = Action::Kind;

// Titles top to bottom, separators as "-", disabled entries in brackets,
// submenus with their children in braces.
std::vector<std::string> titles(const std::vector<Entry>& entries) {
    // Brackets close before the braces open, so a submenu's own enabled flag stays apart from
    // those of its children. A drive with three commands becomes "Tarnu {Open|Show in File
    // Manager|Eject|}", with a bar after the last child too.
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        if (entry.kind == Entry::Kind::separator) {
            out.push_back("-");
            continue;
        }
        std::string title = entry.enabled ? entry.title : "[" + entry.title + "]";
        if (entry.kind == Entry::Kind::submenu) {
            title += " {";
            for (const auto& child : titles(entry.children)) title += child + "|";
            title += "}";
        }
        out.push_back(title);
    }
    return out;
}

// Looks at the top level alone and returns the first entry with that exact title, without the
// brackets that titles() adds. The pointer leads into the vector passed in, so a caller that keeps
// it must keep the vector as well; a temporary lasts just to the end of its statement.
const Entry* find(const std::vector<Entry>& entries, const std::string& title) {
    for (const auto& entry : entries)
        if (entry.title == title) return &entry;
    return nullptr;
}

// Onboarded, signed in, drive module on, vault unlocked, main drive connected.
State mounted() {
    // No set-up step is due in this state, so a test that changes one field sees the effect of
    // that field. The second drive's third value marks it read-only, which shows as "· View only",
    // and the update row is disabled, hence its brackets in the expected lists.
    State state;
    state.version = "1.4 (212)";
    state.onboarded = true;
    state.hasAccount = true;
    state.fskitEnabled = true;
    state.vaultState = VaultState::unlocked;
    state.mainDriveMounted = true;
    state.connectedDrives = {{DriveInfo::mainId.lowercased(), "Tarnu"}, {"d2", "Projects", true}};
    state.canCheckForUpdates = false;
    return state;
}

TEST(StatusMenu, EachStateGivesItsRows) {
    // The closing rows shared by the signed-in cases. The signed-out case and the one with held
    // uploads differ inside this block, so they spell out their whole list instead.
    const std::vector<std::string> tail = {"-", "Upload Activity…", "Drop files…", "Settings…", "[Check for Updates…]",
                                           "-", "Quit Tarnu"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    State signedOut = mounted();
    // The main drive stays mounted here on purpose: the missing drive rows then come from the
    // sign-in being needed, not from an empty drive list.
    signedOut.needsSignIn = true;
    signedOut.hasAccount = false;
    State locked = mounted();
    locked.vaultState = VaultState::locked;
    // Locked and unmounted at once, yet the expected row is "Unlock Vault…": unlocking comes
    // before connecting the drive.
    locked.mainDriveMounted = false;
    locked.connectedDrives.clear();
    State mounting = mounted();
    mounting.mainDriveMounted = false;
    mounting.connectedDrives.clear();
    State keysRejected = mounted();
    keysRejected.keysRejected = true;
    keysRejected.onboarded = false;
    State conflicts = mounted();
    conflicts.uploadTrouble = "Couldn't save the drive's file list: another writer changed it each time.";

    const std::string drives[] = {"Tarnu {Open|Show in File Manager|Eject|}",
                                  "Projects · View only {Open|Show in File Manager|Eject|}"};
    const struct {
        const char* name;
        State state;
        std::vector<std::string> rows;
    } cases[] = {
        // Signed out: no Search and no drives even while mounted, no Settings.
        {"signed out",
         signedOut,
         {"[Tarnu 1.4 (212)]", "-", "Sign In…", "-", "Upload Activity…", "[Check for Updates…]", "-", "Quit Tarnu"}},
        {"locked", locked, with({"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "Unlock Vault…"})},
        {"mounting", mounting, with({"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "Connect Drive"})},
        {"mounted", mounted(), with({"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "-", drives[0], drives[1]})},
        // Uploads show in the launcher's activity screen, not as menu rows.
        {"uploading or paused", mounted(),
         with({"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "-", drives[0], drives[1]})},
        // Refused keys come before an unfinished onboarding.
        {"keys rejected", keysRejected,
         with({"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "Fix R2 Keys…", "-", drives[0], drives[1]})},
        // What keeps uploads from being stored is told above their activity.
        {"uploads held",
         conflicts,
         {"[Tarnu 1.4 (212)]", "-", "Search (Alt+Space)", "-", drives[0], drives[1], "-",
          "[Couldn't save the drive's file list: another writer changed it each time.]", "Upload Activity…",
          "Drop files…", "Settings…", "[Check for Updates…]", "-", "Quit Tarnu"}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(StatusMenu::entries(c.state)), c.rows) << c.name;
}

// The set-up step is the first unmet condition in a fixed order: onboarding, sign-in, drive
// module, vault, connection. Cases that break two conditions at once pin which one wins, so
// reordering the checks fails here even if each single step still works.
TEST(StatusMenu, SetUpStepRulesInOrder) {
    // Applies one change to a fresh connected state, so cases can't affect each other. No step due
    // is turned into an empty title with Kind::none, which lets it be compared like the rest.
    auto step = [](auto change) {
        State state = mounted();
        change(state);
        auto item = StatusMenu::setupItem(state);
        return item ? std::pair(item->title, item->action.kind) : std::pair(std::string(), Kind::none);
    };
    EXPECT_EQ(step([](State&) {}), std::pair(std::string(), Kind::none));
    EXPECT_EQ(step([](State& s) { s.mainDriveMounted = false; }),
              std::pair(std::string("Connect Drive"), Kind::connectDrive));
    EXPECT_EQ(step([](State& s) { s.vaultState = VaultState::locked; }),
              std::pair(std::string("Unlock Vault…"), Kind::openSettings));
    EXPECT_EQ(step([](State& s) {
                  s.fskitEnabled = false;
                  s.vaultState = VaultState::locked;
              }),
              std::pair(std::string("Turn On the Drive…"), Kind::openExtensionSettings));
    EXPECT_EQ(step([](State& s) {
                  s.needsSignIn = true;
                  s.fskitEnabled = false;
              }),
              std::pair(std::string("Sign In…"), Kind::openOnboarding));
    EXPECT_EQ(step([](State& s) {
                  s.onboarded = false;
                  s.needsSignIn = true;
              }),
              std::pair(std::string("Finish Setting Up…"), Kind::openOnboarding));
}

TEST(StatusMenu, SearchTitleNamesTheShortcut) {
    using S = AppModel::LauncherShortcut;
    EXPECT_EQ(StatusMenu::searchTitle(S::off), "Search");
    EXPECT_EQ(StatusMenu::searchTitle(S::optionSpace), "Search (Alt+Space)");
    EXPECT_EQ(StatusMenu::searchTitle(S::controlOptionSpace), "Search (Ctrl+Alt+Space)");
    EXPECT_EQ(StatusMenu::searchTitle(S::shiftOptionSpace), "Search (Shift+Alt+Space)");
}

TEST(StatusMenu, NotificationsSubmenu) {
    State state = mounted();
    EXPECT_EQ(find(StatusMenu::entries(state), "Notifications"), nullptr);

    // Eight characters over the limit of 72. The expected title keeps 71 and adds the ellipsis, so
    // the result is 72 characters long, not 73.
    const std::string longText(80, 'x');
    state.notifications = {{"n1", "Ana: a comment", false}, {"n2", longText, false}};
    const auto allRead = StatusMenu::entries(state);
    const Entry* read = find(allRead, "Notifications");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(titles(read->children),
              (std::vector<std::string>{"Ana: a comment", std::string(71, 'x') + "…", "-", "[Mark All as Read]"}));
    // The action carries the notification's id, so shortening the title doesn't affect which one
    // opens.
    EXPECT_EQ(read->children[1].action, (Action{Kind::openNotification, "n2"}));

    // The flag on the notification and the one on the state are separate fields, and the test sets
    // both. Together they put a dot on the row and on the submenu title, and enable the last row.
    state.notifications[0].unread = true;
    state.hasUnread = true;
    const auto someUnread = StatusMenu::entries(state);
    const Entry* unread = find(someUnread, "Notifications ●");
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(unread->children[0].title, "● Ana: a comment");
    // Index 3 is "Mark All as Read": two notifications and a separator come before it.
    EXPECT_TRUE(unread->children[3].enabled);
    // Exactly 72 characters stay whole; multi-byte characters count once.
    EXPECT_EQ(StatusMenu::notificationTitle({"n", std::string(72, 'y'), false}), std::string(72, 'y'));
    // In UTF-8 each é takes two bytes, so 73 of them are 146 bytes. A cut at byte 71 would split a
    // character; the expected text holds 71 whole ones and the ellipsis.
    std::string accents;
    for (int i = 0; i < 73; ++i) accents += "é";
    std::string cut;
    for (int i = 0; i < 71; ++i) cut += "é";
    EXPECT_EQ(StatusMenu::notificationTitle({"n", accents, false}), cut + "…");
}

TEST(StatusMenu, TeamGroups) {
    State state = mounted();
    state.connectedDrives.clear();
    // One drive for each wording: progress text, a need for attention, and an error that offers a
    // retry.
    state.restrictingDrives = {{"Projects", false, std::nullopt, "1.2 of 3 GB"},
                               {"Legal", true, std::nullopt, ""},
                               {"Audit", false, std::string("denied"), ""}};
    // The teams differ so that each group of rows has a source: a trust line with its file count,
    // a person waiting, and the right to invite. The third team has none of these and must add no
    // row. Counts of 2 and 1 check "files" against "file".
    state.teams = {{"t1", "Studio", true, "Check Studio's members", 2, {"ana@example.com"}},
                   {"t2", "Lab", false, "Lab key changed", 1, {}},
                   {"t3", "Quiet", false, std::nullopt, 0, {}}};
    const auto rows = titles(StatusMenu::entries(state));
    // Drops the three rows above the groups (version, separator, Search) and the seven of the
    // usual ending, from the separator before "Upload Activity…" to "Quit Tarnu".
    const std::vector<std::string> middle(rows.begin() + 3, rows.end() - 7);
    EXPECT_EQ(middle, (std::vector<std::string>{
                          "-", "Making Projects private: 1.2 of 3 GB", "Making Legal private needs your attention…",
                          "Couldn't finish making Audit private. Retry…", "-", "Check Studio's members (2 files)…",
                          "Lab key changed (1 file)…", "-", "ana@example.com is waiting to join Studio…", "-",
                          "Invite to Studio…"}));
    const auto entries = StatusMenu::entries(state);
    // Rows about a team carry its id in their action, so two teams with the same kind of row still
    // lead to different places.
    EXPECT_EQ(find(entries, "Invite to Studio…")->action, (Action{Kind::inviteToTeam, "t1"}));
    EXPECT_EQ(find(entries, "Lab key changed (1 file)…")->action, (Action{Kind::selectTeam, "t2"}));
    EXPECT_EQ(find(entries, "Making Legal private needs your attention…")->action.kind, Kind::openDrivesPane);

    // Missing team keys replace every trust line; without a team nothing shows.
    state.records = StatusMenu::TeamRecords::missing;
    const auto missing = StatusMenu::entries(state);
    EXPECT_NE(find(missing, "Tarnu can't find your Teams keys for this account…"), nullptr);
    EXPECT_EQ(find(missing, "Lab key changed (1 file)…"), nullptr);
    state.records = StatusMenu::TeamRecords::elsewhere;
    EXPECT_EQ(find(StatusMenu::entries(state), "This account already has Teams keys on another computer…")->action,
              (Action{Kind::selectTeam, "t1"}));
    state.teams.clear();
    state.restrictingDrives.clear();
    // The records are still set to elsewhere, yet no row about keys appears once the teams are
    // gone. What remains is the three rows at the top and the seven at the end.
    EXPECT_EQ(titles(StatusMenu::entries(state)).size(), 10u);
}

TEST(StatusMenu, SettingsSignInAndUpdateEntries) {
    // Signed in to another account: only the set-up step offers to sign in.
    State other = mounted();
    other.isOtherAccount = true;
    other.needsSignIn = true;
    const auto otherRows = titles(StatusMenu::entries(other));
    // Counting rather than finding also catches a second "Sign In…" further down, where the
    // own-keys state below has its one.
    EXPECT_EQ(std::count(otherRows.begin(), otherRows.end(), "Settings…"), 0);
    EXPECT_EQ(std::count(otherRows.begin(), otherRows.end(), "Sign In…"), 1);
    EXPECT_EQ(otherRows[2], "Sign In…");

    // Own object-store keys and no account: the settings window all the
    // same, and sign in below it.
    State ownKeys = mounted();
    ownKeys.hasAccount = false;
    const auto ownRows = titles(StatusMenu::entries(ownKeys));
    // Counted from the end, past Quit, a separator and the update row, so the drive rows above
    // don't shift these positions.
    EXPECT_EQ(ownRows[ownRows.size() - 5], "Settings…");
    EXPECT_EQ(ownRows[ownRows.size() - 4], "Sign In…");
    EXPECT_EQ(find(StatusMenu::entries(ownKeys), "Settings…")->action.kind, Kind::openSettings);

    const auto settings = StatusMenu::entries(mounted());
    EXPECT_EQ(find(settings, "Settings…")->shortcut, "Ctrl+,");
    EXPECT_EQ(find(settings, "Quit Tarnu")->action.kind, Kind::quit);
    EXPECT_EQ(find(settings, "Quit Tarnu")->shortcut, "Ctrl+Q");

    State updates = mounted();
    updates.canCheckForUpdates = true;
    EXPECT_TRUE(find(StatusMenu::entries(updates), "Check for Updates…")->enabled);
    // With a status line set, that text takes the place of the update row and can't be clicked,
    // even though checking for updates is still allowed.
    updates.updateStatusLine = "Update ready: installs when gimp closes its Tarnu files";
    const auto held = StatusMenu::entries(updates);
    EXPECT_EQ(find(held, "Check for Updates…"), nullptr);
    EXPECT_FALSE(find(held, *updates.updateStatusLine)->enabled);
}

TEST(StatusMenu, StateComesFromTheRootModel) {
    AppHarness app;
    app.ownKeys = true;
    app.prepareMounter = [](FakeMounter& mounter) { mounter.tableMain = "/media/tarnu/Tarnu"; };
    AppModel& model = app.start();
    model.drives();
    // Two drives are listed but the mount table holds a path for the main one alone, so exactly
    // one may count as connected.
    app.drives->list = {
        DriveInfo(DriveInfo::mainId, "Tarnu", std::nullopt, {}),
        DriveInfo(UUID::parse("6f1c1f5e-1d2b-4c3a-9e8f-0a1b2c3d4e5f").value(), "Unmounted", std::nullopt, {})};
    Updater::Environment environment;
    // Reports one program holding files, so the updater has something to wait for. Its name must
    // come back in the status line checked below.
    environment.holders = [](const std::vector<std::string>&) { return Updater::Holders{{"gimp", 1}}; };
    Updater updater(environment);
    // The status line depends on the update being held, so the test stops here if it isn't.
    ASSERT_TRUE(updater.hold([] {}));

    const State state = StatusMenu::stateOf(model, updater);
    EXPECT_FALSE(state.needsSignIn);
    EXPECT_TRUE(state.mainDriveMounted);
    ASSERT_EQ(state.connectedDrives.size(), 1u);
    EXPECT_EQ(state.connectedDrives[0].volumeName, "Tarnu");
    EXPECT_EQ(state.updateStatusLine, "Update ready: installs when gimp closes its Tarnu files");
    EXPECT_EQ(state.version, appVersionString());

    // The person's drive list answers which of its drives are connected and
    // which only read.
    const auto other = app.drives->list[1];
    // The table entry stands for a mount made outside the model; reconcileMounts() runs before the
    // state is read again, so that the mounter can take it in.
    app.mounter->tableDrives[other.id] = "/media/tarnu/Unmounted";
    app.mounter->reconcileMounts();
    app.drives->readOnly = {other.id};
    const State connected = StatusMenu::stateOf(model, updater);
    // Stops the test on a wrong count, since the next checks index the second drive.
    ASSERT_EQ(connected.connectedDrives.size(), 2u);
    EXPECT_EQ(connected.connectedDrives[1].id, other.id.lowercased());
    EXPECT_TRUE(connected.connectedDrives[1].readOnly);
}

}  // namespace
}  // namespace tarnu::test
