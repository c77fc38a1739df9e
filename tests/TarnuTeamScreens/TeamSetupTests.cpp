#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <fstream>
#include <iterator>

#include "Tarnu/Design/Renderer.h"
#include "Tarnu/Design/Symbol.h"
#include "Tarnu/Onboarding/GlyphField.h"
#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

using Role = TeamWorkspace::Role;

TeamInvite invited(std::string id, Role role) {
    TeamInvite made;
    made.id = id;
    made.email = id + "@example.com";
    made.role = role;
    return made;
}

class TeamSetupTest : public TeamScreensTest {
  protected:
    void SetUp() override {
        TeamScreensTest::SetUp();
        model->setMe(TeamsModel::Me{"me", "me@example.com"});
        TeamSetupWindow::startsAtFirstStep = false;
    }
    void people(const TeamWorkspace& ws, std::vector<TeamMember> members, std::vector<TeamInvite> invites = {}) {
        {
            std::lock_guard guard(service->lock);
            service->people[ws.id] = std::move(members);
            service->invited[ws.id] = std::move(invites);
        }
        load(ws);
    }
    void save(std::unique_ptr<QWidget> view, const QString& name, ColorScheme scheme) {
        if (const char* out = std::getenv("TARNU_RENDER_OUT"))
            renderImage(std::move(view), scheme)
                .save(QString::fromUtf8(out) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light") +
                      ".png");
    }
    static QColor pixel(const QImage& image, QPoint at) { return image.pixelColor(at); }
};

// Who counts as invited, and which teams the launcher offers to finish.
TEST_F(TeamSetupTest, StepsAndOffersFollowRoleInvitesAndTheHiddenFlag) {
    const struct {
        const char* name;
        Role role;
        std::vector<TeamMember> members;
        std::vector<TeamInvite> invites;
        bool hidden;
        bool inviteDone;
        bool pending;
        bool offered;
    } cases[] = {
        {"owner alone", Role::owner, {person("me", Role::owner)}, {}, false, false, true, true},
        {"owner with an invite",
         Role::owner,
         {person("me", Role::owner)},
         {invited("i", Role::member)},
         false,
         true,
         false,
         false},
        {"owner with a member",
         Role::owner,
         {person("me", Role::owner), person("a", Role::viewer)},
         {},
         false,
         true,
         false,
         false},
        {"owner, hidden", Role::owner, {person("me", Role::owner)}, {}, true, false, true, false},
        {"admin alone", Role::admin, {person("me", Role::admin)}, {}, false, false, true, false},
        {"member alone", Role::member, {person("me", Role::member)}, {}, false, false, false, false},
        {"viewer alone", Role::viewer, {}, {}, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ws = sampleTeam(c.role);
        people(ws, c.members, c.invites);
        if (c.hidden) TeamSetup::hide(*model, ws.id);
        EXPECT_EQ(TeamSetup::isDone(TeamSetupStep::invite, ws, *model), c.inviteDone);
        EXPECT_FALSE(TeamSetup::isDone(TeamSetupStep::ready, ws, *model));
        EXPECT_EQ(TeamSetup::pendingSetupSteps(ws, *model).size(), c.pending ? 1u : 0u);
        const auto offers = TeamSetup::pendingTeamSetups(*model);
        EXPECT_EQ(offers.size(), c.offered ? 1u : 0u);
        if (c.offered) EXPECT_EQ(offers[0].second, TeamSetupStep::invite);
        // The launcher's commands: finishing for each offer, onboarding for
        // every team the person can manage.
        QStringList titles;
        for (const auto& command : TeamCommands::commands(*model)) titles << command.title();
        QStringList expected;
        if (c.offered) expected << "Finish setting up Northwind";
        if (c.role == Role::owner || c.role == Role::admin) expected << "Team onboarding for Northwind";
        EXPECT_EQ(titles, expected);
        SharedDefaults(folder.path() / "shared").remove(std::string(TeamSetup::hiddenKeyPrefix) + ws.id);
    }

    // Nobody signed in: the person's own entry counts; an address differing
    // only in case is someone else.
    auto ws = sampleTeam(Role::owner);
    people(ws, {person("me", Role::owner)});
    model->setMe(std::nullopt);
    EXPECT_TRUE(TeamSetup::isDone(TeamSetupStep::invite, ws, *model));
    auto shouting = person("me", Role::member);
    shouting.email = "ME@example.com";
    model->setMe(TeamsModel::Me{"me", "me@example.com"});
    people(ws, {person("me", Role::owner), shouting});
    EXPECT_EQ(TeamSetup::invitedCount(*model, ws), 1);
    // Hiding an unknown team writes nothing.
    TeamSetup::hide(*model, "elsewhere");
    EXPECT_FALSE(TeamSetup::isHidden(*model, "elsewhere"));
}

// The launcher's commands open the window for their team: onboarding at the
// invite page although the invite step is done, finishing at the next step
// still to do; hiding a team's entry drops only its finishing command.
TEST_F(TeamSetupTest, LauncherCommandsOpenTheWindowAtTheirStep) {
    const auto ws = sampleTeam(Role::owner);
    people(ws, {person("me", Role::owner)}, {invited("i", Role::member)});
    for (auto action : {TeamCommand::Action::onboarding, TeamCommand::Action::setUp}) {
        opened.clear();
        model->setSettingUpID(std::nullopt);
        TeamCommands::perform(TeamCommand{action, ws}, *this);
        EXPECT_EQ(opened, std::vector<std::string>{"team-setup"});
        EXPECT_EQ(model->settingUpID(), ws.id);
        EXPECT_EQ(TeamSetupWindow::startsAtFirstStep, action == TeamCommand::Action::onboarding);
        TeamSetupWindow window(*this);
        showOffscreen(&window);
        EXPECT_EQ(window.step(),
                  action == TeamCommand::Action::onboarding ? TeamSetupStep::invite : TeamSetupStep::ready);
        EXPECT_FALSE(TeamSetupWindow::startsAtFirstStep);
        window.close();
        drain();
    }

    people(ws, {person("me", Role::owner)});
    ASSERT_EQ(TeamCommands::commands(*model).size(), 2u);
    TeamCommands::hideSetUp(*model, "elsewhere");
    EXPECT_EQ(TeamCommands::commands(*model).size(), 2u);
    TeamCommands::hideSetUp(*model, ws.id);
    const auto left = TeamCommands::commands(*model);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].action, TeamCommand::Action::onboarding);
}

TEST(TeamSetupTexts, SubtitlesRolesAndInitials) {
    EXPECT_EQ(TeamSetup::readySubtitle(0), "Invite people any time.");
    EXPECT_EQ(TeamSetup::readySubtitle(1), "1 person is invited.");
    EXPECT_EQ(TeamSetup::readySubtitle(3), "3 people are invited.");
    EXPECT_EQ(TeamSetup::roleWord(Role::viewer), "Viewer");
    EXPECT_EQ(TeamSetup::initialOf(QString::fromUtf8("e\u0301va@example.com")), QString::fromUtf8("E\u0301"));
    EXPECT_EQ(TeamSetup::initialOf(""), "");
}

// Nothing being set up: the empty state, no buttons; a team deleted while
// its window is open turns it into the empty state too.
TEST_F(TeamSetupTest, WithoutATeamTheWindowShowsItsEmptyState) {
    const auto ws = sampleTeam(Role::owner);
    people(ws, {person("me", Role::owner)});
    model->setSettingUpID(ws.id);
    TeamSetupWindow window(*this);
    EXPECT_TRUE(window.primaryButton());
    {
        std::lock_guard guard(service->lock);
        service->teams.clear();
    }
    bool done = false;
    model->refresh([&] { done = true; });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_FALSE(window.team());
    EXPECT_FALSE(window.primaryButton());
    EXPECT_FALSE(window.page());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        save(std::make_unique<TeamSetupWindow>(*this), "setup-empty", scheme);
}

// The glyph field behind the pages: screened onto the dark background, so it
// only lightens it, and in its light form (inverted, hue turned by half a
// turn) multiplied onto the light one, so it only darkens it.
TEST_F(TeamSetupTest, TheGlyphFieldBlendsByAppearance) {
    QImage colours(2, 1, QImage::Format_ARGB32_Premultiplied);
    colours.setPixelColor(0, 0, QColor(5, 9, 17));
    colours.setPixelColor(1, 0, QColor(255, 0, 0));
    GlyphField::toLightForm(colours);
    // The navy ground turns a cool near-white; red stays red.
    EXPECT_TRUE(near(colours.pixelColor(0, 0), QColor(242, 246, 254), 2));
    EXPECT_TRUE(near(colours.pixelColor(1, 0), QColor(255, 146, 146), 2));

    model->setSettingUpID(std::nullopt);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QImage image = renderImage(std::make_unique<TeamSetupWindow>(*this), scheme);
        ASSERT_EQ(image.size() / image.devicePixelRatio(), QSize(880, 544));
        QColor ground = Palette::canvas.resolve(toAppearance(scheme));
        ground.setAlphaF(1);
        // Around the smaller jellyfish, top right, clear of the empty state.
        int lighter = 0, darker = 0;
        const double ratio = image.devicePixelRatio();
        for (int y = 100; y < 220; y += 2)
            for (int x = 640; x < 820; x += 2) {
                const int shown = qGray(image.pixel(int(x * ratio), int(y * ratio)));
                if (shown > qGray(ground.rgb()) + 6) ++lighter;
                if (shown < qGray(ground.rgb()) - 6) ++darker;
            }
        if (scheme == ColorScheme::dark) {
            EXPECT_GT(lighter, 50);
            EXPECT_EQ(darker, 0);
        } else {
            EXPECT_GT(darker, 50);
            EXPECT_EQ(lighter, 0);
        }
    }
}

// Return (or Enter) in the invite field makes a link invite and stays on the
// page, where the row says the link was copied: the window's own Return,
// which continues, does not run as well.
TEST_F(TeamSetupTest, ReturnInTheInviteFieldInvitesAndStaysOnThePage) {
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        {
            std::lock_guard guard(service->lock);
            service->asked.clear();
        }
        const auto ws = sampleTeam(Role::owner, "Northwind");
        people(ws, {person("me", Role::owner)});
        model->setSettingUpID(ws.id);
        TeamSetupWindow window(*this);
        showOffscreen(&window);
        ASSERT_EQ(window.step(), TeamSetupStep::invite);
        auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
        ASSERT_TRUE(invite);
        QPointer<InviteRow> row = invite->inviteRow();
        ASSERT_TRUE(row);
        row->field()->setText("zoe@example.com");
        QKeyEvent press(QEvent::KeyPress, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QApplication::sendEvent(row->field(), &press);
        EXPECT_EQ(window.step(), TeamSetupStep::invite);
        ASSERT_TRUE(runUntil([&] { return !row || !row->working(); }));
        drain();
        EXPECT_EQ(window.step(), TeamSetupStep::invite);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->message(), "Link copied. Send it to zoe@example.com privately.");
        {
            std::lock_guard guard(service->lock);
            EXPECT_EQ(service->asked, (std::vector<std::string>{"link zoe@example.com"}));
        }
        window.close();
    }
}

// A new team of one opens on the invite page: "Setting up" with the name in
// bold, the capsule first; Return continues to the ready page, where the
// capsule moves on and the first dot turns secondary.
TEST_F(TeamSetupTest, ANewTeamStartsOnInviteAndReturnContinues) {
    const auto ws = sampleTeam(Role::owner, "North**wind**");
    people(ws, {person("me", Role::owner)});
    model->setSettingUpID(ws.id);
    TeamSetupWindow window(*this);
    showOffscreen(&window);
    ASSERT_EQ(window.step(), TeamSetupStep::invite);
    EXPECT_EQ(window.size(), QSize(880, 544));
    EXPECT_EQ(window.windowTitle(), "Set Up Team");
    EXPECT_TRUE(isTeamSetupWindowOpen());
    ASSERT_TRUE(window.settingUpText());
    EXPECT_EQ(window.settingUpText()->runs(), (TextRuns{{"Setting up ", false}, {"North**wind**", true}}));
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    EXPECT_TRUE(invite->rowDetails().isEmpty());

    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto dots = std::make_unique<SetupDots>();
        const QImage image = renderImage(std::move(dots), scheme);
        const Appearance look = toAppearance(scheme);
        EXPECT_TRUE(near(pixel(image, {14, 3}), onCanvas(Palette::ink, look)));
        EXPECT_TRUE(near(pixel(image, {37, 3}), onCanvas(Palette::fillStrong, look)));
        EXPECT_TRUE(near(pixel(image, {31, 3}), Palette::canvas.resolve(look)));
    }

    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    ASSERT_EQ(window.step(), TeamSetupStep::ready);
    EXPECT_FALSE(window.settingUpText());
    auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->subtitle(), "Invite people any time.");
    ASSERT_EQ(ready->lines().size(), 2u);
    // The volume name is a plain run whatever marks it holds.
    EXPECT_EQ(ready->lines()[0][0], (TextRun{"Tarnu (North**wind**)", true}));
    EXPECT_EQ(plainText(ready->lines()[1]), "Invite from the tray or Settings → Team.");
    // On ready the first dot turns secondary and the capsule moves on.
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto dots = std::make_unique<SetupDots>();
        dots->setCurrent(1);
        const QImage image = renderImage(std::move(dots), scheme);
        const Appearance look = toAppearance(scheme);
        EXPECT_TRUE(near(pixel(image, {3, 3}), onCanvas(Palette::inkSecondary, look)));
        EXPECT_TRUE(near(pixel(image, {26, 3}), onCanvas(Palette::ink, look)));
        EXPECT_TRUE(near(pixel(image, {9, 3}), Palette::canvas.resolve(look)));
    }

    window.close();
    EXPECT_FALSE(isTeamSetupWindowOpen());
    EXPECT_FALSE(model->settingUpID());
}

// With an invite the window opens on ready unless started at the first step;
// the pages list and count the people; renders of both pages.
TEST_F(TeamSetupTest, ThePagesListAndCountThePeople) {
    const auto ws = sampleTeam(Role::owner);
    people(ws, {person("me", Role::owner), person("ana", Role::admin)}, {invited("bo", Role::viewer)});
    model->setSettingUpID(ws.id);
    {
        TeamSetupWindow window(*this);
        showOffscreen(&window);
        EXPECT_EQ(window.step(), TeamSetupStep::ready);
        auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->subtitle(), "2 people are invited.");
        EXPECT_EQ(ready->lines().size(), 1u);
    }
    model->setSettingUpID(ws.id);
    TeamSetupWindow::startsAtFirstStep = true;
    TeamSetupWindow window(*this);
    showOffscreen(&window);
    EXPECT_EQ(window.step(), TeamSetupStep::invite);
    EXPECT_FALSE(TeamSetupWindow::startsAtFirstStep);
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->rowDetails(), (QStringList{"Admin", QString::fromUtf8("Invited · Viewer")}));

    for (int count : {0, 1, 3}) {
        std::vector<TeamMember> members{person("me", Role::owner)};
        for (int i = 0; i < count; ++i) members.push_back(person("p" + std::to_string(i), Role::member));
        people(ws, members);
        for (auto scheme : {ColorScheme::light, ColorScheme::dark})
            save(std::make_unique<TeamSetupWindow>(*this, TeamSetupWindow::Preview{ws, TeamSetupStep::ready}),
                 QString("setup-ready-%1").arg(count), scheme);
    }
    people(ws, {person("me", Role::owner)});
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        save(std::make_unique<TeamSetupWindow>(*this, TeamSetupWindow::Preview{ws, TeamSetupStep::invite}),
             "setup-invite-1", scheme);
}

// Forty people scroll inside the page: the window keeps its size and the
// last row can be brought into view above the bottom bar.
TEST_F(TeamSetupTest, ManyPeopleScrollInsideThePage) {
    const auto ws = sampleTeam(Role::owner);
    std::vector<TeamMember> members{person("me", Role::owner)};
    for (int i = 0; i < 40; ++i) members.push_back(person("person" + std::to_string(i), Role::member));
    people(ws, members);
    auto window = std::make_unique<TeamSetupWindow>(*this, TeamSetupWindow::Preview{ws, TeamSetupStep::invite});
    showOffscreen(window.get());
    QApplication::processEvents();
    auto* invite = dynamic_cast<TeamInviteStep*>(window->page());
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->rowDetails().size(), 40);
    EXPECT_EQ(window->size(), QSize(880, 544));
    QScrollBar* bar = invite->peopleScroller()->verticalScrollBar();
    EXPECT_TRUE(runUntil([&] { return bar->maximum() > 0; }));
    const QPoint scrollerBottom =
        invite->peopleScroller()->mapTo(window.get(), QPoint(0, invite->peopleScroller()->height()));
    EXPECT_LE(scrollerBottom.y(), 544 - 76);
    bar->setValue(bar->maximum());
    window->hide();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto shown = std::make_unique<TeamSetupWindow>(*this, TeamSetupWindow::Preview{ws, TeamSetupStep::invite});
        auto* page = dynamic_cast<TeamInviteStep*>(shown->page());
        showOffscreen(shown.get());
        QApplication::processEvents();
        QScrollBar* shownBar = page->peopleScroller()->verticalScrollBar();
        ASSERT_TRUE(runUntil([&] { return shownBar->maximum() > 0; }));
        shownBar->setValue(shownBar->maximum());
        save(std::move(shown), "setup-invite-40", scheme);
    }
}

// "Continue" runs the set-up animation: the invite page's picture fades out
// sinking while the ready page rises, and the wide dot springs to the second
// step; with reduce motion the ready page is simply there.
TEST_F(TeamSetupTest, ContinueMovesThePagesAndTheDots) {
    const auto ws = sampleTeam(Role::owner, "Northwind");
    people(ws, {person("me", Role::owner)});
    for (bool reduce : {false, true}) {
        // Closing a window forgets the set-up: each window starts it again.
        model->setSettingUpID(ws.id);
        overrideReduceMotion(reduce);
        TeamSetupWindow window(*this);
        showOffscreen(&window);
        ASSERT_EQ(window.step(), TeamSetupStep::invite);
        ASSERT_TRUE(window.primaryButton());
        window.primaryButton()->click();
        ASSERT_EQ(window.step(), TeamSetupStep::ready);
        ASSERT_TRUE(window.dots());
        if (reduce) {
            EXPECT_FALSE(window.leavingPage());
            EXPECT_DOUBLE_EQ(window.pageShown(), 1);
            EXPECT_EQ(window.dots()->widths(), (std::vector<double>{6, 28}));
            window.close();
            continue;
        }
        ASSERT_TRUE(window.leavingPage());
        EXPECT_DOUBLE_EQ(window.pageShown(), 0);
        EXPECT_TRUE(window.dots()->moving());
        const QPoint start = window.leavingPage()->pos();
        clock().advance(0.1);
        // The curve starts fast: well on its way after a sixth of its time.
        EXPECT_GT(window.pageShown(), 0.3);
        EXPECT_LT(window.pageShown(), 1);
        EXPECT_GT(window.leavingPage()->pos().y(), start.y());
        const auto midway = window.dots()->widths();
        EXPECT_GT(midway[1], 6);
        EXPECT_LT(midway[1], 28);
        clock().advance(1);
        QApplication::processEvents();
        EXPECT_FALSE(window.leavingPage());
        EXPECT_DOUBLE_EQ(window.pageShown(), 1);
        EXPECT_FALSE(window.dots()->moving());
        EXPECT_EQ(window.dots()->widths(), (std::vector<double>{6, 28}));
        window.close();
    }
    overrideReduceMotion(std::nullopt);
}

// An invite sent from the page, Continue, then Open Drive: the main drive is
// mounted and opened, the team selected, the window closed.
TEST_F(TeamSetupTest, InviteContinueAndOpenDrive) {
    const auto recorder = folder.path() / "bin";
    std::filesystem::create_directories(recorder);
    const auto log = folder.path() / "opened.txt";
    {
        std::ofstream script(recorder / "xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << log.string() << "'\n";
    }
    std::filesystem::permissions(recorder / "xdg-open", std::filesystem::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (recorder.string() + ":" + path).c_str(), 1);

    const auto ws = sampleTeam(Role::owner);
    people(ws, {person("me", Role::owner)});
    model->drives(ws).setMyID([] { return std::optional<std::string>("me"); });
    model->setSettingUpID(ws.id);
    TeamSetupWindow window(*this);
    showOffscreen(&window);
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    invite->inviteRow()->field()->setText("zoe@example.com");
    emit invite->inviteRow()->field()->textEdited("zoe@example.com");
    {
        std::lock_guard guard(service->lock);
        service->invited[ws.id] = {invited("zoe", Role::member)};
    }
    invite->inviteRow()->send(InviteKind::email);
    ASSERT_TRUE(runUntil([&] { return invite->rowDetails().size() == 1; }));
    window.primaryButton()->click();
    auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->subtitle(), "1 person is invited.");
    bool opened = false;
    window.onOpened = [&] { opened = true; };
    window.primaryButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(model->settingUpID());
    EXPECT_EQ(model->selectedWorkspace(), ws.id);
    ASSERT_TRUE(runUntil([&] { return opened; }));
    ASSERT_EQ(mounter.connected.size(), 1u);
    EXPECT_EQ(mounter.connected[0].name, "Tarnu (Northwind)");
    // The shell makes the file before its echo writes the line: wait for the
    // whole line, not for the file.
    std::string written;
    ASSERT_TRUE(runUntil([&] {
        std::ifstream read(log);
        written.assign(std::istreambuf_iterator<char>(read), {});
        return written.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(written, "/drives/Tarnu (Northwind)\n");
    setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace tarnu::test
