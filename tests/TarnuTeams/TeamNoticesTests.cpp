/*
 * Checks what TeamNotices posts, withdraws and remembers, and what a click on a notice opens.
 * Tests that depend on the bus, such as replaced ids, closing and escaping, run against a
 * recording server on a private bus and wait for it; the others use an in-process recorder. What
 * was already announced is kept in a folder given to the constructor, so a second TeamNotices on
 * the same folder stands for a restart. Bus tests first wait for the expected number of notices,
 * then drain the main thread, so that a surplus one can still turn up before the results are
 * compared.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "Tarnu/Teams/TeamNotices.h"
#include "Tarnu/Teams/TeamRules.h"
#include "TarnuCore/Platform/SharedDefaults.h"
#include "support/MainThread.h"
#include "support/PrivateBus.h"
#include "support/TemporaryFolder.h"
#include "tests/TarnuMounter/RecordingNotificationServer.h"

namespace tarnu {
namespace {

using test::RecordingNotificationServer;
using UserInfo = KeyedNotification::UserInfo;

// The program path alone, which does not count as a developer launch, so notices really are
// posted.
const std::vector<std::string> normalLaunch = {"/usr/bin/tarnu"};

// The id is fixed at "t1", so repeated calls with other owners or names still describe one team to
// the owner memory and to identifiers such as "joined.t1".
TeamWorkspace team(std::string owner, std::string name = "Studio") {
    return {.id = "t1", .name = std::move(name), .ownerEmail = std::move(owner)};
}

// The memory key joins invite and person, here "inv1|u1"; the e-mail address only shows in the
// text.
TeamApproval approval(std::string id, std::string invite = "inv1") {
    return {.id = std::move(id), .email = "ana@example.com", .inviteId = std::move(invite)};
}

// The desktop as the notices use it, answering at once on the caller's thread.
class RecordedDesktop final : public DesktopNotifications {
  public:
    // Notices without an identifier are dropped here, so an empty posted list says nothing about
    // them.
    void post(DesktopNotification) override {}
    void postKeyed(KeyedNotification notification) override { posted.push_back(std::move(notification)); }
    void withdraw(std::string identifier) override { withdrawn.push_back(std::move(identifier)); }
    // Stays empty until a handler is set, which lets a test tell whether one was registered at
    // all.
    void setKeyedClickHandler(std::function<void(const UserInfo&)> handler) override { click = std::move(handler); }

    std::vector<KeyedNotification> posted;
    std::vector<std::string> withdrawn;
    std::function<void(const UserInfo&)> click;
};

// What the notices opened on a click.
struct Opened {
    std::vector<std::string> teams;
    std::vector<DriveFile> files;

    // The callbacks hold this object's address, so it has to stay in place for as long as clicks
    // may arrive.
    void attach(TeamNotices& notices) {
        notices.setOnOpen([this](const std::string& team) { teams.push_back(team); });
        notices.setOnOpenComments([this](const DriveFile& file) { files.push_back(file); });
    }
};

// The member order matters: server and desktop both connect to the address of bus, so it has to be
// built before them and go away after them.
struct OverTheBus {
    test::PrivateBus bus;
    RecordingNotificationServer server;
    std::shared_ptr<DesktopNotifications> desktop;
    test::TemporaryFolder folder;

    // What the server says it can do. The default leaves out "body-markup", so bodies arrive as
    // plain text unless a test asks for markup.
    explicit OverTheBus(std::vector<std::string> capabilities = {"body", "actions"})
        : server(bus.address(), std::move(capabilities)), desktop(makeFreedesktopNotifications(bus.address())) {}

    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const auto& notification : server.notifications()) out.push_back(notification.summary);
        return out;
    }
};

TEST(TeamNotices, AnOwnerChangeIsAnnouncedOncePerChangeAcrossLaunchesAndNotAtTheFirstSighting) {
    OverTheBus setup;
    const auto defaults = setup.folder.path() / "own";
    {
        // The block destroys this object before the next one is built, so anything the second one
        // knows has to come from the folder.
        TeamNotices notices(setup.desktop, defaults, normalLaunch);
        notices.postOwnerChange(team(""), std::nullopt);               // no owner: nothing remembered
        notices.postOwnerChange(team("a@example.com"), std::nullopt);  // first sighting
        notices.postOwnerChange(team("b@example.com"), std::nullopt);  // 1
        notices.postOwnerChange(team("b@example.com"), std::nullopt);
    }
    // Only the TeamNotices is new; desktop and server go on, so ids handed out before the restart
    // remain valid for a replacement.
    TeamNotices notices(setup.desktop, defaults, normalLaunch);
    notices.postOwnerChange(team("b@example.com"), std::nullopt);
    notices.postOwnerChange(team("a@example.com"), std::nullopt);       // 2: back to an earlier owner
    notices.postOwnerChange(team("b@example.com"), std::nullopt);       // 3: replaces 1
    // Addresses are compared without regard to case: the new owner and the person's own address
    // differ in spelling here and still give the "You're now the owner" wording.
    notices.postOwnerChange(team("Me@Example.com"), "me@example.COM");  // 4
    // Waiting for four alone would not catch a fifth notice; the drain and the exact size below
    // do.
    ASSERT_TRUE(setup.server.waitFor(4));
    test::drain();

    const auto seen = setup.server.notifications();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(setup.summaries(),
              (std::vector<std::string>{"Studio's owner changed", "Studio's owner changed", "Studio's owner changed",
                                        "You're now the owner of Studio"}));
    EXPECT_EQ(seen[0].body, "b@example.com is now the owner of Studio, instead of a@example.com.");
    EXPECT_EQ(seen[1].body, "a@example.com is now the owner of Studio, instead of b@example.com.");
    EXPECT_EQ(seen[2].replaces, seen[0].id);
    EXPECT_EQ(seen[3].body, "b@example.com handed it to you. Its plan and people are yours to manage.");
    EXPECT_TRUE(seen[3].suppressSound);
}

// An ownership offer is told to the person it is made to, once per offer
// and across launches; an accepted offer or one to someone else is not.
TEST(TeamNotices, AnOwnerOfferIsAnnouncedOnceToThePersonOffered) {
    OverTheBus setup;
    const auto defaults = setup.folder.path() / "own";
    // The expiry tells one offer from another: the same person offered with 100 and then with 200
    // has been given two offers.
    auto offered = [](std::string to, bool accepted, std::int64_t expires) {
        TeamWorkspace ws = team("ada@example.com");
        ws.handover = TeamHandover{"u-ada", std::move(to), Date(std::chrono::seconds(expires)), accepted};
        return ws;
    };
    {
        TeamNotices notices(setup.desktop, defaults, normalLaunch);
        notices.postOwnerOffer(team("ada@example.com"), "u-me");  // no offer
        notices.postOwnerOffer(offered("u-bo", false, 100), "u-me");
        // With no user id of one's own there is nobody to match the offer against, so it stays
        // silent.
        notices.postOwnerOffer(offered("u-me", false, 100), std::nullopt);
        notices.postOwnerOffer(offered("u-me", true, 100), "u-me");
        // The accepted offer just above has the same person and expiry. This one is still
        // announced, which shows that a skipped offer leaves no mark in the memory.
        notices.postOwnerOffer(offered("u-me", false, 100), "u-me");  // 1
        notices.postOwnerOffer(offered("u-me", false, 100), "u-me");
    }
    TeamNotices notices(setup.desktop, defaults, normalLaunch);
    notices.postOwnerOffer(offered("u-me", false, 100), "u-me");
    // Only the expiry differs from the offer already told, and that is enough to announce it
    // again.
    notices.postOwnerOffer(offered("u-me", false, 200), "u-me");  // 2: offered again after a withdrawal
    ASSERT_TRUE(setup.server.waitFor(2));
    test::drain();
    EXPECT_EQ(setup.summaries(), (std::vector<std::string>{"ada@example.com wants to make you the owner of Studio",
                                                           "ada@example.com wants to make you the owner of Studio"}));
    EXPECT_EQ(setup.server.notifications()[0].body, "Open Settings to accept or decline.");
}

TEST(TeamNotices, AnApprovalIsAnnouncedOnceAndItsWithdrawalClosesIt) {
    OverTheBus setup;
    const auto defaults = setup.folder.path() / "own";
    const auto waiting = approval("u1");
    {
        TeamNotices notices(setup.desktop, defaults, normalLaunch);
        notices.postApproval(waiting, team("o@example.com"));
        // The notice has to reach the server before it is withdrawn, since the test compares the
        // closed id with the one the server gave out.
        ASSERT_TRUE(setup.server.waitFor(1));
        // Withdrawing closes the notice on screen but keeps its key in the memory, which the
        // restart below relies on.
        notices.withdrawApproval(waiting);
        ASSERT_TRUE(setup.server.waitForClosed(1));
        EXPECT_EQ(setup.server.closed(), std::vector<std::uint32_t>{setup.server.notifications()[0].id});
    }
    // The server's record outlives the closing, so the texts can still be read here.
    const auto seen = setup.server.notifications()[0];
    EXPECT_EQ(seen.summary, "ana@example.com accepted your invite");
    EXPECT_EQ(seen.body, "Add them to Studio? They read you the six-digit code their Tarnu shows.");

    // After a restart the poll leaves it out, while the same person under
    // another invite is new.
    TeamNotices notices(setup.desktop, defaults, normalLaunch);
    // The filter goes by the keys "inv1|u1" and "inv1" replaced by "inv2": the first is in the
    // memory, the second is not.
    const auto again = TeamRules::unnotified({waiting, approval("u1", "inv2")}, notices.notified());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].inviteId, "inv2");
}

TEST(TeamNotices, CopyNoticesStandSideBySideAndSayWhatWasCopied) {
    OverTheBus setup;
    TeamNotices notices(setup.desktop, std::nullopt, normalLaunch);
    // Called through the interface the copying code sees, to check that TeamNotices serves as its
    // notices.
    CopyToMyDrive::Notices& copies = notices;
    // A single item is named, while several are counted; an empty list is counted too and gives "0
    // items" rather than no notice.
    copies.postCopied({"Clip.mov"}, "Studio");
    copies.postCopied({"a", "b", "c"}, "Studio");
    copies.postCopied({}, "Studio");
    copies.postCopyFailed(std::string(CopyToMyDrive::notConnected));
    ASSERT_TRUE(setup.server.waitFor(4));

    EXPECT_EQ(setup.summaries(), (std::vector<std::string>{"Copied Clip.mov to Studio", "Copied 3 items to Studio",
                                                           "Copied 0 items to Studio", "Couldn't make the copy"}));
    const auto seen = setup.server.notifications();
    // An id of 0 in replaces means a new notice. The server numbers from 1, so four separate
    // notices have the ids 1 to 4, and two copies to the same team do not overwrite each other.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].replaces, 0u);
        EXPECT_EQ(seen[i].id, i + 1);
    }
    EXPECT_EQ(seen[0].body, "It's yours to change. It uploads with your own key.");
    EXPECT_EQ(seen[3].body, CopyToMyDrive::notConnected);
}

TEST(TeamNotices, AClickOpensTheTeamOrTheFilesCommentsOnTheMainThread) {
    OverTheBus setup;
    TeamNotices notices(setup.desktop, std::nullopt, normalLaunch);
    Opened opened;
    opened.attach(notices);
    // Random ids, so the equality at the end can only hold if both travelled through the notice
    // and back.
    const DriveFile file{DriveScope{UUID::random()}, UUID::random()};

    notices.postJoined(team("o@example.com"));
    notices.postComment("n1", "Ana commented", "Looks good", file);
    notices.postCopied({"Clip.mov"}, "Studio");
    ASSERT_TRUE(setup.server.waitFor(3));
    // The ids follow the order of posting: 1 is the team, 2 the comment and 3 the copy, which
    // opens nothing. The second click on 1 shows that a notice can be opened more than once.
    for (std::uint32_t id : {1u, 2u, 3u, 1u}) setup.server.click(id);

    // Clicks come back over the bus in the order they were sent, so once the second team has
    // opened the clicks on 2 and 3 have arrived as well; the drain gives a wrong extra opening its
    // chance to show.
    ASSERT_TRUE(test::runUntil([&] { return opened.teams.size() == 2; }));
    test::drain();
    EXPECT_EQ(opened.teams, (std::vector<std::string>{"t1", "t1"}));
    EXPECT_EQ(opened.files, std::vector<DriveFile>{file});
}

TEST(TeamNotices, AClickTakesAFileOnlyWhenBothIdentifiersAreUUIDs) {
    auto desktop = std::make_shared<RecordedDesktop>();
    TeamNotices notices(desktop, std::nullopt, normalLaunch);
    Opened opened;
    opened.attach(notices);
    // Calling an empty std::function throws, so the test stops here if no handler was registered.
    ASSERT_TRUE(desktop->click);

    const auto drive = UUID::random(), fileId = UUID::random();
    struct Case {
        const char* what;
        UserInfo info;
        std::vector<std::string> teams;
        bool file;
    };
    // Identifiers are read in either letter case. A file needs both a valid drive and a valid file
    // id; if one is missing or malformed, the workspace is opened where there is one, and
    // otherwise nothing happens.
    const Case cases[] = {
        {"a file", {{"drive", drive.lowercased()}, {"file", fileId.uppercased()}}, {}, true},
        {"a file that is not a UUID", {{"drive", drive.uppercased()}, {"file", "../etc"}}, {}, false},
        {"a file without its drive", {{"file", fileId.uppercased()}}, {}, false},
        {"a bad file falls back to the team",
         {{"drive", "x"}, {"file", fileId.uppercased()}, {"workspace", "t2"}},
         {"t2"},
         false},
        {"a team", {{"workspace", "t1"}}, {"t1"}, false},
        {"nothing", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning empties the lists in place, so the address the callbacks hold stays good for
        // the next case.
        opened = {};
        desktop->click(c.info);
        // Opening is handed to the main thread, so the lists are only complete after a drain.
        test::drain();
        EXPECT_EQ(opened.teams, c.teams);
        EXPECT_EQ(opened.files.size(), c.file ? 1u : 0u);
        if (c.file && !opened.files.empty()) {
            EXPECT_EQ(opened.files[0], (DriveFile{DriveScope{drive}, fileId}));
        }
    }
}

TEST(TeamNotices, EachNoticeCarriesItsIdentifierTextsAndTeam) {
    auto desktop = std::make_shared<RecordedDesktop>();
    TeamNotices notices(desktop, std::nullopt, normalLaunch);
    // The role changes only the joined text: a viewer is told that the drives can be viewed,
    // anyone else that they are ready.
    auto viewer = team("o@example.com");
    viewer.role = TeamWorkspace::Role::viewer;
    using Kind = TeamNotices::TrustKind;

    notices.postJoined(viewer);
    notices.postJoined(team("o@example.com"));
    // The caller's text becomes the body unchanged, while the kind picks the summary and the last
    // part of the identifier.
    notices.postTrust(Kind::serviceTrouble, "text 1", viewer);
    notices.postTrust(Kind::historiesDiffer, "text 2", viewer);
    notices.postTrust(Kind::switchOffered, "text 3", viewer);
    notices.postTrust(Kind::rejoin, "text 4", viewer);
    // Without a file the notice carries no ids, so a click on it has nothing to open.
    notices.postComment("n9", "Ana mentioned you", "in Plan.pdf", std::nullopt);

    struct Expected {
        std::string identifier, summary, body;
        UserInfo info;
    };
    const UserInfo t1 = {{"workspace", "t1"}};
    // Both joined notices share one identifier. The recorder just appends, so both are seen here,
    // where a real desktop could replace the first.
    const Expected expected[] = {
        {"joined.t1", "You're in Studio", "You can view its drives. Open one from Tarnu's menu.", t1},
        {"joined.t1", "You're in Studio", "Its drives are ready. Open one from Tarnu's menu.", t1},
        {"trust.t1.serviceTrouble", "Tarnu's service isn't answering correctly for Studio", "text 1", t1},
        {"trust.t1.historiesDiffer", "Studio's history doesn't match", "text 2", t1},
        {"trust.t1.switchOffered", "Studio's admins kept the other history", "text 3", t1},
        {"trust.t1.rejoin", "Your keys for Studio changed on this computer", "text 4", t1},
        {"comment.n9", "Ana mentioned you", "in Plan.pdf", {}},
    };
    // Checked before the loop, which indexes posted by the expected count.
    ASSERT_EQ(desktop->posted.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].identifier);
        EXPECT_EQ(desktop->posted[i].identifier, expected[i].identifier);
        EXPECT_EQ(desktop->posted[i].summary, expected[i].summary);
        EXPECT_EQ(desktop->posted[i].body, expected[i].body);
        EXPECT_EQ(desktop->posted[i].userInfo, expected[i].info);
    }
}

TEST(TeamNotices, ADeveloperLaunchPostsNothingButKeepsTheMemories) {
    struct Case {
        std::vector<std::string> arguments;
        bool quiet;
    };
    // Quiet needs an argument that starts with two dashes somewhere after the first. The first is
    // the program path and is skipped even if it looks like an option; "-v" has one dash only, and
    // an empty list is a normal launch.
    const Case cases[] = {
        {{"/usr/bin/tarnu"}, false},
        {{"/usr/bin/tarnu", "-v", "file"}, false},
        {{"--odd-program-path"}, false},
        {{}, false},
        {{"/usr/bin/tarnu", "file", "--probe-labels"}, true},
        {{"/usr/bin/tarnu", "--"}, true},
    };
    // No desktop is needed to build the object or to ask whether it is quiet.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(TeamNotices(nullptr, std::nullopt, cases[i].arguments).quiet(), cases[i].quiet) << "case " << i;

    auto desktop = std::make_shared<RecordedDesktop>();
    test::TemporaryFolder folder;
    const auto waiting = approval("u1");
    {
        TeamNotices quiet(desktop, folder.path(), {"/usr/bin/tarnu", "--probe-labels"});
        // Even setting a callback registers no click handler with the desktop in a quiet launch,
        // as the check on click below shows.
        quiet.setOnOpen([](const std::string&) {});
        // Nothing is shown, but the owner memory moves from a to b and the approval is noted as
        // announced.
        quiet.postOwnerChange(team("a@example.com"), std::nullopt);
        quiet.postOwnerChange(team("b@example.com"), std::nullopt);
        quiet.postApproval(waiting, team("b@example.com"));
        quiet.withdrawApproval(waiting);
        quiet.postJoined(team("b@example.com"));
        quiet.postCopied({"Clip.mov"}, "Studio");
    }
    EXPECT_TRUE(desktop->posted.empty());
    EXPECT_TRUE(desktop->withdrawn.empty());
    EXPECT_FALSE(desktop->click);

    // A normal launch on the same folder takes over what the quiet one remembered.
    TeamNotices notices(desktop, folder.path(), normalLaunch);
    EXPECT_EQ(notices.notified(), std::set<std::string>{TeamRules::notifiedKey(waiting)});
    notices.postOwnerChange(team("b@example.com"), std::nullopt);
    EXPECT_TRUE(desktop->posted.empty());
    // The old owner named in the body is b, which only the quiet launch ever saw as a change.
    notices.postOwnerChange(team("c@example.com"), std::nullopt);
    ASSERT_EQ(desktop->posted.size(), 1u);
    EXPECT_EQ(desktop->posted[0].body, "c@example.com is now the owner of Studio, instead of b@example.com.");
}

TEST(TeamNotices, AMarkupTeamNameShowsAsText) {
    // A server that reads markup would show the name in bold and stumble over the bare "&", so the
    // body has to arrive escaped, each character once: "R&D" becomes "R&amp;D", not "R&amp;amp;D".
    OverTheBus setup({"body", "actions", "body-markup"});
    TeamNotices notices(setup.desktop, setup.folder.path(), normalLaunch);
    notices.postApproval(approval("u1"), team("o@example.com", "<b>R&D</b>"));
    ASSERT_TRUE(setup.server.waitFor(1));
    const auto seen = setup.server.notifications()[0];
    EXPECT_EQ(seen.body, "Add them to &lt;b&gt;R&amp;D&lt;/b&gt;? They read you the six-digit code their Tarnu shows.");
}

TEST(TeamNotices, TheApprovalMemoryKeepsTheMostRecentTwoHundred) {
    // The end is left out: keys(0, 3) gives u0, u1 and u2, so keys(0, 199) holds 199 entries.
    const auto keys = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back(fmt::format("inv|u{}", i));
        return out;
    };
    const auto plus = [](std::vector<std::string> list, const std::string& key) {
        list.push_back(key);
        return list;
    };
    struct Case {
        const char* what;
        nlohmann::json stored;
        std::vector<std::string> expected;
    };
    // The key of the approval posted in the loop, made from its invite "inv" and id "new".
    const std::string key = "inv|new";
    // The list runs from oldest to newest and ends with the new key. From 250 stored entries, u51
    // to u249 are kept: 199, and the new key makes 200. A stored value that is not a list counts
    // as empty, and entries that are not strings are skipped.
    const Case cases[] = {
        {"none", nullptr, {key}},
        {"not a list", "inv|u1", {key}},
        {"other values dropped", nlohmann::json::array({1, "inv|u1", nullptr}), {"inv|u1", key}},
        {"199 grow to 200", keys(0, 199), plus(keys(0, 199), key)},
        {"at 200 the oldest goes", keys(0, 200), plus(keys(1, 200), key)},
        {"more than 200 cut to the newest", keys(0, 250), plus(keys(51, 250), key)},
        {"the oldest announced again moves to the newest, dropping nothing",
         [&] {
             // The key is put at the front of 199 others, 200 in all. Its old place has to be
             // removed before the list is cut; cutting first would lose u0 for nothing.
             auto list = keys(0, 199);
             list.insert(list.begin(), key);
             return nlohmann::json(list);
         }(),
         plus(keys(0, 199), key)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder folder;
        SharedDefaults defaults(folder.path());
        // A null case leaves the setting absent instead of storing a null.
        if (!c.stored.is_null()) defaults.setValue("notifiedApprovals", c.stored);
        // The memory is written even with no desktop to post to.
        TeamNotices notices(nullptr, folder.path(), normalLaunch);
        notices.postApproval({.id = "new", .email = "ana@example.com", .inviteId = "inv"}, team("o@example.com"));
        // Read back through a separate object on the same folder, in order; notified() returns a
        // set, so it cannot show the order.
        EXPECT_EQ(defaults.getValue("notifiedApprovals"), nlohmann::json(c.expected));
        EXPECT_EQ(notices.notified(), std::set<std::string>(c.expected.begin(), c.expected.end()));
    }
}

}  // namespace
}  // namespace tarnu
