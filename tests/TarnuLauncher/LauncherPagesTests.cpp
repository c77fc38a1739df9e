/*
 * Checks the launcher's collection pages: which rows the drives page and a team page list, in what
 * order and with what text, and what running them asks of the host. Tests fill the fake host with
 * teams, drives, members and invitations, ask the model for rows and compare titles, headings,
 * trailing texts and ids. Commands are run by taking the payload out of a row with as<>() and
 * handing it back to the model, after which the host's recorded calls are compared. The same word
 * matching that filters pages is tested on its own first.
 */
#include "LauncherTest.h"

namespace tarnu::test {
namespace {

TEST(LauncherMatches, WordsStartWordsAndPluralsMeetTheirSingular) {
    // Each word of the query must begin some word of the text, in any order and whatever the case.
    // A plural also meets its singular, as "cars" meets "Car", but "cas" does not meet the
    // two-letter "ca". Hyphens separate words, so "2024" finds "Photos-2024", and a blank query
    // matches nothing.
    struct Case {
        const char* text;
        const char* query;
        bool matches;
    } cases[] = {
        {"Main drive", "drives", true},
        {"Main drive", "dr", true},
        {"New drive", "drives", true},
        {"Drives 2 drives · 1 connected", "dr con", true},
        {"Drives", "dr con", false},
        {"Drives", "dri", true},
        {"Work", "or", false},
        {"Photos-2024", "2024", true},
        {"Car keys", "cars", true},
        {"ca", "cas", false},
        {"Ada Lovelace", "LOVE ada", true},
        {"Anything", "  \t", false},
        {"Café menu", "CAFÉ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LauncherModel::matches(c.text, c.query), c.matches) << c.text << " / " << c.query;
}

class LauncherPagesTest : public LauncherTest {
  protected:
    DriveInfo drive(const char* id, const char* name, std::optional<UUID> forkedFrom = std::nullopt) {
        return DriveInfo(uuid(id), name, forkedFrom, {});
    }
    TeamWorkspace team(std::string id, std::string name, TeamWorkspace::Role role, std::int64_t count) {
        TeamWorkspace made;
        made.id = std::move(id);
        made.name = std::move(name);
        made.role = role;
        made.memberCount = count;
        return made;
    }
    static std::vector<std::optional<std::string>> headings(const std::vector<LauncherRow>& rows) {
        std::vector<std::optional<std::string>> out;
        for (const auto& row : rows) out.push_back(row.heading);
        return out;
    }
    static std::vector<std::optional<std::string>> trailings(const std::vector<LauncherRow>& rows) {
        std::vector<std::optional<std::string>> out;
        for (const auto& row : rows) out.push_back(row.trailing);
        return out;
    }
};

TEST_F(LauncherPagesTest, TheDrivesPageListsConnectedDrivesFirst) {
    auto a = drive("0A000000-0000-4000-8000-00000000000A", "A");
    // A fork names its origin by id; the row turns that into "Fork of A" by finding the drive in
    // the same list.
    auto b = drive("0B000000-0000-4000-8000-00000000000B", "B", a.id);
    auto c = drive("0C000000-0000-4000-8000-00000000000C", "C");
    host.personal.list = {a, b, c};
    host.personal.mounted = {a.id, c.id};
    // A busy drive keeps its place under "Connected" and shows its progress as trailing text. C
    // therefore comes before B, although B precedes it in the list.
    host.personal.busy = {c.id};
    auto& launcher = make();
    auto rows = launcher.pageRows(LauncherPage::drives(), "");
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"New drive", "A", "C", "B"}));
    EXPECT_EQ(headings(rows),
              (std::vector<std::optional<std::string>>{std::nullopt, "Connected", "Connected", "Not connected"}));
    EXPECT_EQ(trailings(rows),
              (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Connecting…", "Fork of A"}));
    // The part between the two colons is the team's id, which is empty for a personal drive. On a
    // team page the id reads "item:drive:t1:" and so on.
    EXPECT_EQ(rows[1].id, "item:drive::0A000000-0000-4000-8000-00000000000A");
    EXPECT_EQ(launcher.pageRow(std::nullopt).trailing, "3 drives · 2 connected");
    // Filtering reads the trailing text as well as the title: B is found through "Fork of A".
    EXPECT_EQ(titles(launcher.pageRows(LauncherPage::drives(), "fork")), std::vector<std::string>{"B"});

    // The actions of a drive item follow its connection; forks only here.
    using A = LauncherAction;
    // The index is the position on the page, not in the host's list: 1 is A, 3 is B and 0 is the
    // "New drive" row.
    auto item = [&](int i) { return *rows[static_cast<std::size_t>(i)].as<PageItem>(); };
    EXPECT_EQ(launcher.pageItemActions(item(1)), (std::vector<A>{A::open, A::reveal, A::eject, A::fork}));
    EXPECT_EQ(launcher.pageItemActions(item(3)), (std::vector<A>{A::connect, A::open, A::fork}));
    EXPECT_EQ(launcher.pageItemActions(item(0)), std::vector<A>{A::showInSettings});
}

TEST_F(LauncherPagesTest, ATeamPageListsInviteDrivesPeopleInvitationsAndRecentActivity) {
    host.teamList = {team("t1", "Acme", TeamWorkspace::Role::admin, 5)};
    auto shared = drive("0D000000-0000-4000-8000-00000000000D", "Shared");
    host.teams["t1"].list = {shared};
    host.teams["t1"].mounted = {shared.id};
    host.memberLists["t1"] = {
        {"u3", "zed@example.com", TeamWorkspace::Role::member},
        {"u1", "bo@example.com", TeamWorkspace::Role::owner, {}, {}, false, false, "Bo"},
        {"u2", "Ann@Example.com", TeamWorkspace::Role::member},
        {"u4", "v@example.com", TeamWorkspace::Role::viewer, {}, {}, false, false, "Vic"},
    };
    // The id matches no member, so "(you)" has to be found through the e-mail address, compared
    // without regard to case.
    host.signedIn = LauncherHost::Me{"someone-else", "ann@example.COM"};
    TeamInvite sent{"i1", "new@example.com", TeamWorkspace::Role::viewer};
    // Ages are measured from the host's clock, so three hours before it reads "3 h ago" whenever
    // the test runs.
    sent.sentAt = host.clock - std::chrono::hours(3);
    TeamInvite waiting{"i2", "w@example.com"};
    waiting.state = TeamInvite::State::waiting;
    host.inviteLists["t1"] = {sent, waiting};
    CollabRules::ActivityLine withFile{"a1", "Bo added plan.txt", host.clock, "u1"};
    withFile.itemId = uuid("6A3C1B9E-0000-4000-8000-000000000001");
    withFile.driveId = shared.id;
    CollabRules::ActivityLine plain{"a2", "Ann joined", host.clock, "u2"};
    // Six lines go in and five come out: the page cuts the recent activity short, leaving four of
    // the five "Ann joined" lines.
    host.activity["t1"] = {withFile, plain, plain, plain, plain, plain};
    auto& launcher = make();

    auto rows = launcher.pageRows(LauncherPage::teamPage("t1"), "");
    EXPECT_EQ(titles(rows), (std::vector<std::string>{"Invite people", "New drive", "Shared", "Bo", "Ann (you)", "Zed",
                                                      "Vic", "new@example.com", "w@example.com", "Bo added plan.txt",
                                                      "Ann joined", "Ann joined", "Ann joined", "Ann joined"}));
    EXPECT_EQ(rows[2].trailing, "Connected");
    EXPECT_EQ(rows[4].trailing, "Ann@Example.com · Member");
    EXPECT_EQ(rows[4].heading, "People");
    EXPECT_EQ(rows[7].trailing, "Invited 3 h ago · Viewer");
    EXPECT_EQ(rows[8].trailing, "Accepted, waiting for you");
    EXPECT_EQ(rows[9].heading, "Recent");
    // The id carries the team, the drive and the text of the line.
    EXPECT_EQ(rows[9].id, "team:recent:t1:0D000000-0000-4000-8000-00000000000D:Bo added plan.txt");
    // Drive items of a team page never fork.
    EXPECT_EQ(launcher.pageItemActions(*rows[2].as<PageItem>()),
              (std::vector<LauncherAction>{LauncherAction::open, LauncherAction::reveal, LauncherAction::eject}));

    // Running recent lines: one about a file opens its comments, one without opens the team's activity.
    launcher.runTeamCommand(*rows[9].as<LauncherTeamCommand>());
    launcher.runTeamCommand(*rows[10].as<LauncherTeamCommand>());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"comments 0D000000-0000-4000-8000-00000000000D "
                                                    "6A3C1B9E-0000-4000-8000-000000000001",
                                                    "settings t1 1"}));
}

TEST_F(LauncherPagesTest, AViewerSeesNoInviteNoNewDriveAndViewOnlyDrives) {
    host.teamList = {team("t1", "Acme", TeamWorkspace::Role::viewer, 2)};
    auto shared = drive("0D000000-0000-4000-8000-00000000000D", "Shared");
    host.teams["t1"].list = {shared};
    // Set besides the role in the team list, since the drives are asked about viewing on their
    // own.
    host.teams["t1"].viewer = true;
    host.teams["t1"].readOnly = {shared.id};
    auto& launcher = make();
    auto rows = launcher.pageRows(LauncherPage::teamPage("t1"), "");
    EXPECT_EQ(titles(rows), std::vector<std::string>{"Shared"});
    EXPECT_EQ(rows[0].trailing, "View only");
    // A team that is not in the list yields no rows, not even the ones for inviting or adding a
    // drive.
    EXPECT_TRUE(launcher.pageRows(LauncherPage::teamPage("gone"), "").empty());
}

TEST_F(LauncherPagesTest, PageRowsAndHeadersCountPeople) {
    // The row that leads to a page goes by the team's member count, where 0 and 1 both read "Just
    // you". The page's subtitle prefers the loaded member list: with a count of 7 and two members
    // loaded, the row says "7 people" and the subtitle "2 people".
    struct Case {
        std::int64_t memberCount;
        std::optional<int> loaded;
        std::string trailing, subtitle;
    } cases[] = {
        {1, std::nullopt, "Just you", "Acme · 1 person"},
        {0, std::nullopt, "Just you", "Acme · 0 people"},
        {7, std::nullopt, "7 people", "Acme · 7 people"},
        {7, 2, "7 people", "Acme · 2 people"},
    };
    for (const auto& c : cases) {
        host.teamList = {team("t1", "Acme", TeamWorkspace::Role::member, c.memberCount)};
        host.memberLists.clear();
        // Default members will do, as just their number is looked at.
        if (c.loaded) host.memberLists["t1"] = std::vector<TeamMember>(static_cast<std::size_t>(*c.loaded));
        // One model serves all the cases, so it must read the host's changed team and member lists
        // afresh each time.
        auto& launcher = model ? *model : make();
        EXPECT_EQ(launcher.pageRow("t1").trailing, c.trailing);
        launcher.openPage(LauncherPage::teamPage("t1"));
        EXPECT_EQ(launcher.pageSubtitle(), c.subtitle);
    }
    EXPECT_EQ(model->pageRow("unknown").title, "Team");
    model->openPage(LauncherPage::teamPage("unknown"));
    EXPECT_EQ(model->pageSubtitle(), std::nullopt);
    // Opening a known team's page asks for its people and its activity, one pair for each of the
    // four cases. The unknown team adds no request.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"people t1", "activity t1 60", "people t1", "activity t1 60",
                                                    "people t1", "activity t1 60", "people t1", "activity t1 60"}));
}

TEST_F(LauncherPagesTest, TeamCommandsGiveWayToTheTeamsPageWhenItsNameIsSearched) {
    host.teamList = {team("t1", "Acme", TeamWorkspace::Role::owner, 3),
                     team("t2", "Zen", TeamWorkspace::Role::member, 2)};
    for (const char* id : {"t1", "t2"}) {
        auto& drives = host.teams[id];
        drives.list = {drive("01000000-0000-4000-8000-000000000001", "One"),
                       drive("02000000-0000-4000-8000-000000000002", "Two"),
                       drive("03000000-0000-4000-8000-000000000003", "Three")};
        // Of the three drives in each team the first alone is mounted, which is what decides the
        // eject rows below.
        drives.mounted = {drives.list[0].id};
    }
    auto& launcher = make();
    // The query is the team's own name, so its page stands in for its many command rows.
    EXPECT_TRUE(launcher.teamCommandRows("acme").empty());
    EXPECT_EQ(ids(launcher.pageEntries("acme")), std::vector<std::string>{"page:team:t1"});
    // Six drives would match, but the rows end after four: all three of Acme's and the first of
    // Zen's.
    EXPECT_EQ(titles(launcher.teamCommandRows("open team")),
              (std::vector<std::string>{"Open team drive One", "Open team drive Two", "Open team drive Three",
                                        "Open team drive One"}));
    EXPECT_EQ(titles(launcher.teamCommandRows("eject")),
              (std::vector<std::string>{"Eject team drive One", "Eject team drive One"}));
    // Zen is missing because the user is an ordinary member there and the owner of Acme.
    EXPECT_EQ(titles(launcher.teamCommandRows("invite")), std::vector<std::string>{"Invite to Acme"});

    auto open = *launcher.teamCommandRows("open team")[1].as<LauncherTeamCommand>();
    launcher.runTeamCommand(open);
    EXPECT_EQ(host.teams["t1"].calls, std::vector<std::string>{"open Two"});
    host.teamList.pop_back();
    auto zen = *launcher.teamCommandRows("open team")[0].as<LauncherTeamCommand>();
    // The row was made for Acme and is pointed at Zen, which has just left the team list. Running
    // it must do nothing, although the host still keeps drives under "t2".
    zen.workspaceId = "t2";
    launcher.runTeamCommand(zen);
    EXPECT_TRUE(host.teams["t2"].calls.empty());
}

TEST_F(LauncherPagesTest, TeamDriveRowsAreKnownByTheirDriveRecord) {
    host.source = folder.path() / "source";
    // Writes a drive's record where the model looks for it: a folder named by the id in lower
    // case, below "Drives" in the source folder.
    auto record = [&](const UUID& id, const std::string& text) {
        auto dir = *host.source / "Drives" / id.lowercased();
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "drive.json") << text;
    };
    auto team = uuid("0E000000-0000-4000-8000-00000000000E"), own = uuid("0F000000-0000-4000-8000-00000000000F"),
         broken = uuid("0A000000-0000-4000-8000-00000000000A");
    // The one complete record with a workspace: a readable id, a name and a workspaceId. The
    // others each lack one of these or do not parse.
    record(team, R"({"id":"0E000000-0000-4000-8000-00000000000E","name":"T","workspaceId":"t1"})");
    record(own, R"({"id":"0F000000-0000-4000-8000-00000000000F","name":"O"})");
    record(broken, "{");
    // A workspace on a record the drive list itself cannot read does not count.
    auto nameless = uuid("0C000000-0000-4000-8000-00000000000C"), badId = uuid("0D000000-0000-4000-8000-00000000000D");
    record(nameless, R"({"id":"0C000000-0000-4000-8000-00000000000C","workspaceId":"t1"})");
    record(badId, R"({"id":"not an id","name":"T","workspaceId":"t1"})");
    auto& launcher = make();
    // The row carries nothing but the drive, so the answer has to come from the record on disk.
    auto rowOn = [](const UUID& drive) {
        LauncherRow row;
        row.drive = DriveScope{drive};
        return row;
    };
    EXPECT_TRUE(launcher.isTeamDriveRow(rowOn(team)));
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(own)));
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(broken)));
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(nameless)));
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(badId)));
    // No folder was written for this id. A missing record means the drive is not a team's, just
    // like an unreadable one.
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(uuid("0B000000-0000-4000-8000-00000000000B"))));
    EXPECT_FALSE(launcher.isTeamDriveRow(rowOn(DriveScope::main.id)));
}

}  // namespace
}  // namespace tarnu::test
