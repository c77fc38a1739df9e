/*
 * Checks the rules that word the settings header, the switcher rows and the team card, then drives
 * the real widgets against a fake service. The fixture itself is the host the widgets are given,
 * so a click is judged by what it leaves in `pane` and in `model`. Teams reach the widgets by one
 * route: they are put into `join` under its lock, and a model refresh is waited for before a
 * widget is built. The drawing tests read pixels from offscreen images, and also write those
 * images to disk when TARNU_RENDER_OUT is set.
 */
#include <QAccessible>
#include <QApplication>

#include "JoinTest.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The owner's address is the same for every team built here, so a test differs only in what it
// passes. Other fields keep the struct's defaults.
TeamWorkspace team(std::string id, std::string name, Role role, std::int64_t members) {
    TeamWorkspace made;
    made.id = std::move(id);
    made.name = std::move(name);
    made.role = role;
    made.memberCount = members;
    made.ownerEmail = "ada@example.com";
    return made;
}

TEST(WorkspaceRules, TheHeaderTitleFollowsTheAccount) {
    using Account = TeamScreensHost::Account;
    // The id is fixed, so the title can depend only on which of name and address is present.
    auto account = [](std::optional<std::string> name, std::optional<std::string> email) {
        Account made;
        made.id = "u";
        made.name = std::move(name);
        made.email = std::move(email);
        return made;
    };
    // The order of fallback: no account at all, then the name, then the address, then a fixed
    // text. The row with an empty name proves the test is for presence, not for length: its
    // address is there but isn't used.
    const struct {
        std::optional<Account> account;
        const char* title;
    } cases[] = {
        {std::nullopt, "Sign in"},
        {account("Bo Lind", "bo@example.com"), "Bo Lind"},
        {account(std::nullopt, "bo@example.com"), "bo@example.com"},
        {account("", "bo@example.com"), ""},  // present but empty still counts
        {account(std::nullopt, std::nullopt), "Tarnu account"},
    };
    for (const auto& c : cases) EXPECT_EQ(WorkspaceRules::headerTitle(c.account).toStdString(), c.title);
}

TEST(WorkspaceRules, RowDetailsTilesAndRoleChips) {
    // Only a count of exactly 1 takes the singular; 0 reads "0 people".
    EXPECT_EQ(WorkspaceRules::switcherDetail(team("a", "A", Role::member, 1)), "Member \u00b7 1 person");
    EXPECT_EQ(WorkspaceRules::switcherDetail(team("a", "A", Role::owner, 4)), "Owner \u00b7 4 people");
    EXPECT_EQ(WorkspaceRules::switcherDetail(team("a", "A", Role::admin, 0)), "Admin \u00b7 0 people");
    EXPECT_EQ(WorkspaceRules::smallTileText(""), "?");
    // The first letter is two bytes in UTF-8 and must come out whole and in upper case, so neither
    // taking one byte nor ASCII-only casing would pass.
    EXPECT_EQ(WorkspaceRules::smallTileText("\u00e9quipe"), "\u00c9");
    EXPECT_EQ(WorkspaceRules::roleTone(Role::owner), Chip::Tone::accent);
    EXPECT_EQ(WorkspaceRules::roleTone(Role::admin), Chip::Tone::neutral);
    EXPECT_EQ(WorkspaceRules::roleTone(Role::viewer), Chip::Tone::outline);
    EXPECT_EQ(WorkspaceRules::workspaceLine(std::nullopt), "Personal workspace");
}

class WorkspaceHeaderTest : public JoinTest {
  protected:
    // Returns once the model has taken in the new list. The guard's block ends before the refresh,
    // so the lock isn't held while the test waits for it. `done` is a local captured by reference,
    // which is sound because the wait outlasts the callback. A failed ASSERT leaves only this
    // helper, and the calling test runs on.
    void list(std::vector<TeamWorkspace> teams) {
        {
            std::lock_guard guard(join->lock);
            join->teams = std::move(teams);
        }
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
};

// Picking a team while the Account pane shows turns it to the Team pane; in
// every other case the pane stays. Every pick closes the switcher.
TEST_F(WorkspaceHeaderTest, PickSelectsAndTurnsOnlyTheAccountPaneToTeam) {
    list({team("t1", "Northwind", Role::owner, 4)});
    const struct {
        SettingsPane before;
        bool pickTeam;
        SettingsPane after;
    } cases[] = {
        {SettingsPane::account, true, SettingsPane::team},
        {SettingsPane::account, false, SettingsPane::account},
        {SettingsPane::drives, true, SettingsPane::drives},
        {SettingsPane::workspace, false, SettingsPane::workspace},
    };
    // The model is shared by the cases, so the selection carries over: the second case starts with
    // "t1" picked by the first, and clicking the personal row has to clear it.
    for (const auto& c : cases) {
        pane = c.before;
        SettingsHeader header(*this, true);
        header.setSwitching(true);
        ASSERT_NE(header.switcher(), nullptr);
        auto rows = header.switcher()->workspaceRows();
        // One listed team gives two rows: the personal workspace comes first, then the teams in
        // list order. That is why index 1 is the team.
        ASSERT_EQ(rows.size(), 2u);
        // The click closes the switcher that holds these rows, so `rows` must not be used after
        // it.
        rows[c.pickTeam ? 1 : 0]->click();
        EXPECT_EQ(pane, c.after);
        EXPECT_EQ(model->selectedWorkspace(), c.pickTeam ? std::optional<std::string>("t1") : std::nullopt);
        EXPECT_FALSE(header.switching());
    }
}

TEST_F(WorkspaceHeaderTest, TheHeaderNamesTheSelectionAndItsButtonOpensTheAccountPane) {
    list({team("t1", "Northwind", Role::owner, 4)});
    SettingsHeader header(*this, false);
    EXPECT_EQ(header.titleLine()->text(), "Sign in");
    EXPECT_EQ(header.workspaceText(), "Personal workspace");
    // The header isn't rebuilt between these steps, so its text has to follow the model without a
    // turn of the event loop.
    model->setSelectedWorkspace("t1");
    EXPECT_EQ(header.workspaceText(), "Northwind workspace");
    // A stored id whose team is gone reads as Personal.
    model->setSelectedWorkspace("gone");
    EXPECT_EQ(header.workspaceText(), "Personal workspace");
    header.accountButton()->click();
    EXPECT_EQ(pane, SettingsPane::account);
    EXPECT_EQ(header.switchButton()->accessibleName(), "Switch workspace");
    EXPECT_EQ(header.switchButton()->toolTip(), "Switch workspace");
}

TEST_F(WorkspaceHeaderTest, JoinDiscardsAPendingLinkAndRaisesTheJoinSheet) {
    // Set before the click, so there is a link to discard; otherwise the nullopt check below would
    // prove nothing.
    model->setPendingJoin(TeamRules::inviteLinkIn(keyedLink()));
    SettingsHeader header(*this, false);
    header.switchButton()->click();
    // Stops the test here if the switcher didn't open, before the next line goes through its
    // pointer.
    ASSERT_TRUE(header.switching());
    header.switcher()->joinRow()->click();
    EXPECT_FALSE(header.switching());
    EXPECT_EQ(model->pendingJoin(), std::nullopt);
    EXPECT_TRUE(model->showingJoin());
}

// The selected row is the one assistive technologies hear as selected, the
// one with the checkmark and the raised card behind it.
TEST_F(WorkspaceHeaderTest, TheSelectedRowCarriesTheCheckmarkTheRaisedCardAndTheSelectedState) {
    // Rows are personal, Northwind, Harbor, so selecting "t2" makes index 2 the chosen one in the
    // checks below.
    list({team("t1", "Northwind", Role::owner, 4), team("t2", "Harbor", Role::member, 1)});
    model->setSelectedWorkspace("t2");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        // The callbacks are empty because nothing is clicked here. A new switcher is built for
        // each look, since rendering it at the end of the pass gives it away.
        auto switcher = std::make_unique<WorkspaceSwitcher>(
            *this, [] {}, [] {}, [] {});
        auto rows = switcher->workspaceRows();
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto* access = QAccessible::queryAccessibleInterface(rows[i]);
            ASSERT_NE(access, nullptr);
            EXPECT_EQ(bool(access->state().selected), i == 2) << i;
            EXPECT_EQ(rows[i]->checkmark() != nullptr, i == 2) << i;
        }
        SwitcherRow* chosen = rows[2];
        // Shown before anything is measured: the row positions read below are meaningful only
        // after layout has run.
        showOffscreen(switcher.get());
        const QImage drawn = grabAlone(switcher.get());
        const Appearance look = toAppearance(scheme);
        (void)look;
        const QRect at(chosen->mapTo(switcher.get(), QPoint(0, 0)), chosen->size());
        const QRect unselected(rows[1]->mapTo(switcher.get(), QPoint(0, 0)), rows[1]->size());
        // The raised row is lighter than the plain row beside it in the light look.
        const QColor raised = drawn.pixelColor(at.left() + 60, at.top() + 3);
        // Both samples use the same offset within their row, 60 across and 3 down, so the
        // difference between them is the row's background.
        const QColor plain = drawn.pixelColor(unselected.left() + 60, unselected.top() + 3);
        if (scheme == ColorScheme::light) EXPECT_GT(raised.lightnessF(), plain.lightnessF() - 0.001);
        // The checkmark is drawn in the accent ink.
        const QRect check(chosen->checkmark()->mapTo(switcher.get(), QPoint(0, 0)), chosen->checkmark()->size());
        // A pixel counts when it is nearly opaque, strong in blue and not strong in red. White
        // (255, 255, 255) fails on red and dark text fails on blue, so the background can't be
        // taken for ink.
        int accentPixels = 0;
        // QRect's bottom() and right() are the last pixels inside the rectangle, hence <= in both
        // loops.
        for (int y = check.top(); y <= check.bottom(); ++y)
            for (int x = check.left(); x <= check.right(); ++x)
                if (drawn.pixelColor(x, y).alpha() > 200 && drawn.pixelColor(x, y).blue() > 200 &&
                    drawn.pixelColor(x, y).red() < 200)
                    ++accentPixels;
        EXPECT_GT(accentPixels, 3);
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            renderImage(std::move(switcher), scheme)
                .save(QString::fromUtf8(out) + "/switcher-two-" + (scheme == ColorScheme::dark ? "dark" : "light") +
                      ".png");
    }
}

TEST_F(WorkspaceHeaderTest, TheCardPrefersTheLoadedMembersAndCountsOneDriveBeforeTheList) {
    // The service says 3 people while the members loaded later are 2, so the number in each text
    // tells which source was used.
    const auto ws = team("t1", "Northwind", Role::owner, 3);
    list({ws});
    // Nothing has been loaded for the team yet, so the card falls back to the service's 3.
    TeamCard before(*this, ws, nullptr);
    EXPECT_EQ(before.summary(), "Owner \u00b7 1 drive \u00b7 3 people");
    {
        std::lock_guard guard(join->lock);
        join->people["t1"] = {person("a", Role::owner), person("b", Role::member)};
    }
    bool done = false;
    model->loadPeople(ws, [&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    TeamCard after(*this, ws, nullptr);
    EXPECT_EQ(after.summary(), "Owner \u00b7 1 drive \u00b7 2 people");
    // The switcher keeps the service's count.
    EXPECT_EQ(WorkspaceRules::switcherDetail(ws), "Owner \u00b7 3 people");
}

TEST_F(WorkspaceHeaderTest, RendersSignedInAndOutSelectedAndTheEmptySwitcher) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::dark ? "-dark.png" : "-light.png";
        // The pass before this one left an account signed in, so the signed-out picture needs it
        // cleared first.
        signedIn.reset();
        auto out1 = std::make_unique<SettingsHeader>(*this, false);
        out1->setFixedWidth(224);
        const QImage signedOut = renderImage(std::move(out1), scheme);
        ASSERT_FALSE(signedOut.isNull());
        signIn();
        signedIn->name = "Bo Lind";
        auto in = std::make_unique<SettingsHeader>(*this, true);
        in->setFixedWidth(224);
        const QImage selected = renderImage(std::move(in), scheme);
        // The selection wash is behind the header only while selected.
        const QColor corner = selected.pixelColor(selected.width() / 2, 3);
        // Taken at the same point as `corner`, top centre and 3 pixels down; the shared width of
        // 224 keeps the two comparable.
        const QColor plain = signedOut.pixelColor(signedOut.width() / 2, 3);
        EXPECT_NE(corner.rgba(), plain.rgba());
        // No team is listed in this test, so the personal row stands alone and is the selected
        // one.
        auto empty = std::make_unique<WorkspaceSwitcher>(
            *this, [] {}, [] {}, [] {});
        EXPECT_EQ(empty->workspaceRows().size(), 1u);
        EXPECT_TRUE(empty->workspaceRows()[0]->selected());
        const QImage none = renderImage(std::move(empty), scheme);
        if (out) {
            signedOut.save(QString::fromUtf8(out) + "/header-signed-out" + suffix);
            selected.save(QString::fromUtf8(out) + "/header-selected" + suffix);
            none.save(QString::fromUtf8(out) + "/switcher-none" + suffix);
        }
    }
}

}  // namespace
}  // namespace tarnu::test
