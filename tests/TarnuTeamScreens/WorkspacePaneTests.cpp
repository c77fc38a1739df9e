/*
 * Checks the rules behind the workspace pane's texts and Save button, then the pane itself for
 * each role. The pane is built from a team already listed in the fake service, and it later
 * follows the model, so tests change `join` under its lock, refresh, and look at the same pane
 * again. Renames go through the name field and the Return key, with the service's answer awaited.
 * The usage bar is supplied by the test through a factory, which makes the share the pane computed
 * readable as painted pixels.
 */
#include <QApplication>
#include <QLineEdit>
#include <QPainter>

#include "JoinTest.h"
#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/StyledText.h"
#include "Tarnu/Teams/Screens/SettingsHeader.h"
#include "Tarnu/Teams/Screens/WorkspaceTeamPane.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

// The shell's usage bar stands above the team screens; the test's paints
// its share in one colour, so the pixels show what the pane handed it.
class TestBar : public QWidget {
  public:
    // The share may arrive above 1: with a quota of 0, usageFraction(500, 0) is 500, which is
    // limited to a full bar here.
    explicit TestBar(double fraction) : fraction_(std::clamp(fraction, 0.0, 1.0)) {
        // The drawing test finds the bar among the pane's children by this name.
        setObjectName("usageBar");
        setFixedHeight(6);
    }
    // The alpha is FF because QColor::fromRgb paints opaque and QImage::pixel returns alpha as
    // well, so a drawn pixel can be compared with this value directly.
    static constexpr QRgb ink = 0xFF102030;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width() * fraction_, height()), QColor::fromRgb(ink));
    }

  private:
    double fraction_;
};

TEST(WorkspaceRules, TheGroupedIdentifierShowsAtMostEightGroups) {
    // 22 characters make five groups of four and a short last one. The 40 digits below would make
    // ten groups; the last 8 digits are dropped with no mark that anything was cut.
    EXPECT_EQ(WorkspaceRules::groupedID("ABCDEFGHIJKLMNOPQRSTUV"), "ABCD EFGH IJKL MNOP QRST UV");
    EXPECT_EQ(WorkspaceRules::groupedID("0123456789012345678901234567890123456789"),
              "0123 4567 8901 2345 6789 0123 4567 8901");
    EXPECT_EQ(WorkspaceRules::groupedID(""), "");
}

TEST(WorkspaceRules, ByteCountsAndTheUsageShare) {
    // Written as every other screen writes sizes; a negative count from the
    // service shows as nothing used.
    const std::pair<std::int64_t, QString> sizes[] = {
        {0, "0 bytes"},        {-5, "0 bytes"},   {1, "1 byte"},
        {1'500'000, "1.5 MB"}, {999'999, "1 MB"}, {1'000'000'000'000, "1 TB"},
    };
    // Units step by 1000. 999'999 rounds up to a full 1000 kB and so moves on to "1 MB".
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(WorkspaceRules::byteText(bytes), text) << bytes;
    EXPECT_DOUBLE_EQ(WorkspaceRules::usageFraction(500, 0), 500.0);  // the bar limits it to full
    EXPECT_DOUBLE_EQ(WorkspaceRules::usageFraction(-1, 100), 0.0);
    EXPECT_DOUBLE_EQ(WorkspaceRules::usageFraction(25, 100), 0.25);
}

TEST(WorkspaceRules, SaveShowsForAChangedTrimmedNameAndRunsOnlyForANonEmptyOne) {
    TeamWorkspace ws;
    ws.name = "Northwind";
    // Shown compares the trimmed text with the name; enabled asks only whether anything is left
    // after trimming, so an unchanged name is hidden yet enabled. Trimming takes spaces, tabs and
    // the no-break space but not a line break, which is why "Northwind\n" counts as changed.
    const struct {
        const char* typed;
        bool shown;
        bool enabled;
    } cases[] = {
        {"Northwind", false, true},
        {" \tNorthwind  ", false, true},
        {"Northwind 2", true, true},
        {"   ", true, false},
        {"", true, false},
        {"Northwind\n", true, true},
        {"\u00a0Northwind", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkspaceRules::saveShown(QString::fromUtf8(c.typed), ws), c.shown) << c.typed;
        EXPECT_EQ(WorkspaceRules::saveEnabled(QString::fromUtf8(c.typed), false), c.enabled) << c.typed;
        // With true as the second argument, saving is off whatever the text is.
        EXPECT_FALSE(WorkspaceRules::saveEnabled(QString::fromUtf8(c.typed), true));
    }
}

TEST(WorkspaceRules, TheStorageLineNamesWhoseStorageItIs) {
    TeamWorkspace ws;
    ws.name = "Northwind";
    ws.ownerEmail = "ada@example.com";
    ws.role = Role::owner;
    EXPECT_EQ(WorkspaceRules::storageLine(ws), "Northwind's drives count toward your storage.");
    ws.role = Role::admin;
    EXPECT_EQ(WorkspaceRules::storageLine(ws), "Northwind's drives count toward ada@example.com's storage.");
}

class WorkspacePaneTest : public JoinTest {
  protected:
    // Replaces the service's list with this one team. The id is the same on every call, so a pane
    // built earlier sees a second call as news about its own team.
    TeamWorkspace listed(Role role, std::int64_t members = 3) {
        TeamWorkspace ws = sampleTeam(role);
        ws.id = "ABCDEFGHIJKLMNOPQRSTUV";
        ws.memberCount = members;
        ws.ownerEmail = "ada@example.com";
        {
            std::lock_guard guard(join->lock);
            join->teams = {ws};
        }
        refreshed();
        return ws;
    }
    void refreshed() {
        bool done = false;
        model->refresh([&] { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; }));
    }
    // Hides the inherited `pane` that holds the settings pane shown. The bar is created with a
    // bare new; once it sits under the pane, Qt deletes it along with the pane.
    std::unique_ptr<TeamWorkspacePane> pane(const TeamWorkspace& ws) {
        return std::make_unique<TeamWorkspacePane>(*this, ws, [](double f) { return new TestBar(f); });
    }
};

TEST_F(WorkspacePaneTest, EachRoleSeesItsOwnRows) {
    // The usage card needs an account as well as the owner role, so the role table is only
    // meaningful when signed in.
    signIn();
    const struct {
        Role role;
        bool field, usage, remove;
    } cases[] = {
        {Role::owner, true, true, true},
        {Role::admin, true, false, false},
        {Role::member, false, false, false},
        {Role::viewer, false, false, false},
    };
    for (const auto& c : cases) {
        auto shown = pane(listed(c.role));
        EXPECT_EQ(shown->nameField() != nullptr, c.field) << TeamRules::roleName(c.role);
        EXPECT_EQ(shown->usageCard() != nullptr, c.usage) << TeamRules::roleName(c.role);
        EXPECT_EQ(shown->deleteButton() != nullptr, c.remove) << TeamRules::roleName(c.role);
    }
    // Signed out, the owner has no usage card.
    signedIn.reset();
    EXPECT_EQ(pane(listed(Role::owner))->usageCard(), nullptr);
}

// A refresh that changes only the member count keeps what the person types;
// a new name from the service replaces it.
TEST_F(WorkspacePaneTest, TypingSurvivesAMemberCountRefreshButNotARename) {
    auto ws = listed(Role::owner);
    auto shown = pane(ws);
    showOffscreen(shown.get());
    typeInto(shown->nameField(), " East");
    EXPECT_EQ(shown->name(), "Northwind East");
    // Only the member count differs from the first listing. The returned copy isn't needed,
    // because the pane hears of the change through the model.
    listed(Role::owner, 9);
    EXPECT_EQ(shown->workspace().memberCount, 9);
    EXPECT_EQ(shown->nameField()->text(), "Northwind East");
    // Still visible, since "Northwind East" differs from the listed name.
    EXPECT_TRUE(shown->saveButton()->isVisible());
    {
        std::lock_guard guard(join->lock);
        join->teams[0].name = "Southwind";
    }
    refreshed();
    EXPECT_EQ(shown->nameField()->text(), "Southwind");
    EXPECT_FALSE(shown->saveButton()->isVisible());
}

TEST_F(WorkspacePaneTest, ARefusedRenameShowsTheServiceSentenceAndKeepsTheText) {
    auto shown = pane(listed(Role::owner));
    showOffscreen(shown.get());
    const QString long65(65, QChar('x'));
    shown->nameField()->setText(long65);
    // QLineEdit sends textEdited only for a person's typing, not for setText, so the test sends it
    // to let the pane see an edit.
    emit shown->nameField()->textEdited(long65);
    // Save doesn't judge length: 65 characters are sent, and the refusal comes back as an error.
    ASSERT_TRUE(shown->saveButton()->isEnabled());
    pressReturn(shown->nameField());
    // Already true before the event loop turns, so the wait below can't end before the rename has
    // begun.
    EXPECT_TRUE(shown->saving());
    ASSERT_TRUE(runUntil([&] { return !shown->saving(); }));
    EXPECT_EQ(shown->errorLine()->text().toStdString(), TeamError::badName().what());
    EXPECT_TRUE(shown->errorLine()->isVisible());
    EXPECT_EQ(shown->nameField()->text(), long65);
    // Spaces alone: Return does nothing.
    shown->nameField()->setText("   ");
    emit shown->nameField()->textEdited("   ");
    EXPECT_FALSE(shown->saveButton()->isEnabled());
    pressReturn(shown->nameField());
    EXPECT_FALSE(shown->saving());
}

TEST_F(WorkspacePaneTest, CopyPutsTheWholeIdentifierOnTheClipboardEveryTime) {
    auto ws = listed(Role::member);
    // At 40 characters the identifier is longer than the 32 that are displayed, so copying the
    // grouped text would fail the comparison below.
    ws.id = "0123456789012345678901234567890123456789";
    {
        std::lock_guard guard(join->lock);
        join->teams = {ws};
    }
    refreshed();
    auto shown = pane(ws);
    shown->copyButton()->click();
    shown->copyButton()->click();
    // The second click has to reach the clipboard too, though the pane already reads as copied
    // after the first.
    ASSERT_EQ(clip->given.size(), 2u);
    EXPECT_EQ(clip->given[1].first, ws.id);
    EXPECT_FALSE(clip->given[1].second);
    EXPECT_TRUE(shown->copied());
}

TEST_F(WorkspacePaneTest, TheUsageBarIsFullAtQuotaZeroAndRendersInBothLooks) {
    const char* out = std::getenv("TARNU_RENDER_OUT");
    for (auto role : {Role::owner, Role::admin, Role::member})
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            signIn();
            // Set before the pane is built, so the share is worked out with no quota from the
            // start.
            if (role == Role::owner) signedIn->quotaBytes = 0;
            auto shown = pane(listed(role));
            shown->setFixedWidth(600);
            if (role == Role::owner) {
                showOffscreen(shown.get());
                // Lets layout finish, so the bar has its real width when its right end is located.
                QApplication::processEvents();
                auto* bar = shown->findChild<QWidget*>("usageBar");
                ASSERT_NE(bar, nullptr);
                const QImage drawn = grabAlone(shown.get());
                // Two pixels in from the right and halfway down the 6-pixel bar. On a bar 500 wide
                // that is x = 498, which a share of 0.99 would leave unpainted, as it stops at
                // 495.
                const QPoint end = bar->mapTo(shown.get(), QPoint(bar->width() - 2, 3));
                EXPECT_EQ(drawn.pixel(end), TestBar::ink);
                EXPECT_EQ(shown->driveChipText(), "1 drive");
            }
            // Rendering takes the pane, so checks that use `shown` have to come before this. It
            // runs with or without an output folder, which keeps the null check useful in ordinary
            // runs.
            const QImage image = renderImage(std::move(shown), scheme);
            ASSERT_FALSE(image.isNull());
            if (out)
                image.save(QString::fromUtf8(out) + "/workspace-" + QString::fromStdString(TeamRules::roleName(role)) +
                           (scheme == ColorScheme::dark ? "-dark.png" : "-light.png"));
        }
}

}  // namespace
}  // namespace tarnu::test
