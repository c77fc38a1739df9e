/*
 * Tests the settings window at two levels. The first tests build SettingsView over a host played
 * in memory, so that selection, search and drawn colours can be checked without a service. The
 * later ones run SettingsWindow over the root model, signed in through a service fixture, and
 * follow pane changes, sign-out and the request for the welcome window from the model to the
 * window. Pane changes are read back straight away, while the outcome of a sign-out is read after
 * drain().
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cstdlib>

#include "../TarnuApp/AppTest.h"
#include "SettingsTest.h"
#include "Tarnu/App/AppSharedLinks.h"
#include "Tarnu/App/TarnuApp.h"
#include "Tarnu/Design/Drawing.h"
#include "Tarnu/Settings/Window/AboutPane.h"
#include "Tarnu/Settings/Window/SettingsWindow.h"
#include "Tarnu/Share/SharedLinksPane.h"
#include "TarnuCore/Service/TarnuService.h"
#include "support/MainThread.h"
#include "support/ServiceFixture.h"

namespace tarnu::test {
namespace {

using P = SettingsPane;

// The root model as the window sees it, played in memory.
class FakeHost final : public SettingsHost {
  public:
    // Starts signed in, with an id and a name but no email, so the views have an account to show.
    FakeHost() {
        Account ada;
        ada.id = "user-1";
        ada.name = "Ada";
        user = ada;
    }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override {
        // An equal value stops here, so a view that writes back the pane it was just told about
        // cannot set off a loop. The field changes before the signal, so a listener that asks
        // settingsPane() gets the new value.
        if (value == pane) return;
        pane = value;
        emit settingsPaneChanged();
    }
    std::optional<Account> account() const override { return user; }
    bool isOtherAccount() const override { return false; }
    // The About test expects this text word for word, both in the version line and in the footer.
    std::string appVersion() const override { return "1.4 (210)"; }
    void openWelcome() override { ++welcomes; }

    // Tests read this directly. Writing it directly sends no signal, so it suits setting a pane
    // before a view is built, not switching one that is already shown.
    SettingsPane pane = P::general;
    std::optional<Account> user;
    int welcomes = 0;
};

class SettingsWindowTest : public DesignTest {
  protected:
    // Both live in the fixture and so outlive the views that the tests build over them. The panes
    // are default-made; the About test takes those of a SettingsWindow, since it needs the real
    // AboutPane.
    FakeHost host;
    SettingsPanes panes;
};

// The sidebar is a fill laid over the canvas, so a row without selection is compared with this
// blend and not with the palette's own colour.
QColor sidebarBehind(Appearance look) { return over(Palette::searchFill.resolve(look), Palette::canvas.resolve(look)); }

TEST_F(SettingsWindowTest, GeneralIsSelectedAndTitledInBothLooks) {
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const Appearance look = toAppearance(scheme);
        auto* view = new SettingsView(host, panes);
        // These pointers stay good after drawing, because Drawn takes over the view and keeps it
        // alive until the end of the turn.
        SidebarRow *general = view->rowOf(P::general), *drives = view->rowOf(P::drives);
        Text* title = view->paneTitle();
        const Drawn drawn(view, scheme);
        const QImage& image = drawn.image;
        // Drawn gets no width here, so the picture has the size the view itself asks for.
        EXPECT_EQ(image.size(), QSize(900, 598));
        EXPECT_TRUE(general->selected());
        EXPECT_FALSE(drives->selected());
        // The shown pane's row sits on the selection fill; others on the panel.
        EXPECT_TRUE(near(drawn.at(general, QPoint(general->width() - 6, 13)),
                         over(Palette::selection.resolve(look), sidebarBehind(look)), 4));
        EXPECT_TRUE(near(drawn.at(drives, QPoint(drives->width() - 6, 13)), sidebarBehind(look), 4));
        EXPECT_EQ(title->text(), "General");
        EXPECT_EQ(title->font(), designFont(28, QFont::Normal, FontDesign::serif, -0.4));
        const char* file = scheme == ColorScheme::dark ? "settings-general-dark.png" : "settings-general-light.png";
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + file);
    }
}

TEST_F(SettingsWindowTest, SearchNarrowsTheSidebarAndReturnSelects) {
    SettingsView view(host, panes);
    view.setQuery(QStringLiteral("key"));
    // Sections with no matching row disappear together with their rows, and rowOf() gives null for
    // a row that is filtered out.
    EXPECT_EQ(view.shownSections(), (std::vector<QString>{"Tarnu", "Workspace", "Privacy", "This Computer"}));
    EXPECT_TRUE(view.rowOf(P::agents));
    EXPECT_FALSE(view.rowOf(P::drives));
    // Typing never changes the shown pane.
    EXPECT_EQ(view.shownPane(), P::general);
    view.setQuery(QStringLiteral("email"));
    EXPECT_EQ(view.shownSections(), (std::vector<QString>{"Tarnu"}));
    // No key event is sent; the signal is emitted by hand. Return chooses Account, whose selection
    // shows on the header.
    emit view.searchField()->returnPressed();
    EXPECT_EQ(host.pane, P::account);
    EXPECT_TRUE(view.header()->selected());
    view.setQuery(QStringLiteral("xyz"));
    EXPECT_TRUE(view.shownSections().empty());
    // With nothing found, Return has nothing to choose and the pane stays where it was.
    emit view.searchField()->returnPressed();
    EXPECT_EQ(host.pane, P::account);
    EXPECT_EQ(view.paneTitle()->text(), "Account");

    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* narrowed = new SettingsView(host, panes);
        // Outer spaces and the capital letter must not matter: this has to find what "cache"
        // finds.
        narrowed->setQuery(QStringLiteral("  Cache "));
        SidebarRow* cache = narrowed->rowOf(P::cache);
        ASSERT_TRUE(cache);
        EXPECT_EQ(narrowed->shownSections(), (std::vector<QString>{"This Computer"}));
        const Drawn drawn(narrowed, scheme);
        const QImage& image = drawn.image;
        // Cache is not the shown pane: no selection fill under its row.
        EXPECT_TRUE(near(drawn.at(cache, QPoint(cache->width() - 6, 13)), sidebarBehind(toAppearance(scheme)), 4));
        const char* file = scheme == ColorScheme::dark ? "settings-search-dark.png" : "settings-search-light.png";
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + file);
    }
}

TEST_F(SettingsWindowTest, AboutShowsTheVersionAndOnlyTheWebsite) {
    // This window is never opened. It is here for its panes, over which the views below are built.
    SettingsWindow window(host);
    // Set before the views are made, so they come up on About without needing a signal.
    host.pane = P::about;
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto* view = new SettingsView(host, window.panes());
        auto* about = dynamic_cast<AboutPane*>(view->paneContent());
        ASSERT_NE(about, nullptr);
        // settingsLinks() holds an address for the website and none for feedback, privacy or
        // release notes, so a single row is expected.
        EXPECT_EQ(about->links()->count(), 1);
        auto* link = about->findChild<LinkRow*>();
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->accessibleName(), "Website");
        bool version = false;
        for (auto* text : about->findChildren<Text*>()) version = version || text->text() == "Version 1.4 (210)";
        EXPECT_TRUE(version);
        QAbstractButton* footer = view->footer();
        const Drawn drawn(view, scheme);
        const QImage& image = drawn.image;
        EXPECT_EQ(footer->accessibleName(), QString::fromUtf8("Tarnu 1.4 (210) · About"));
        const char* file = scheme == ColorScheme::dark ? "settings-about-dark.png" : "settings-about-light.png";
        if (const char* out = std::getenv("TARNU_RENDER_OUT")) image.save(QString::fromUtf8(out) + "/" + file);
    }
}

// The window over the root model, with the fake service behind its client.
class SettingsRootModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The client and the session are in place before start(), so the model comes up signed in.
        // drain() lets the work of the start finish before the host and the window are built on
        // the model.
        app.api = service.makeClient(true, [] { TarnuService::postSessionEnded(); });
        service.signIn();
        app.start();
        drain();
        host = std::make_unique<AppSettingsHost>(*app.model);
        window = std::make_unique<SettingsWindow>(*host);
    }
    void TearDown() override {
        // The window refers to the host and the host to the model, so the window goes first, and
        // drain() runs what it left behind while the others still exist. Resetting a window that a
        // test has already reset does nothing.
        window.reset();
        drain();
    }

    // Members are destroyed in reverse order: the window, the host, the application, and last the
    // service its client talks to.
    ServiceFixture service;
    AppHarness app;
    std::unique_ptr<AppSettingsHost> host;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsRootModelTest, AnotherScreenSwitchesTheOpenWindowWithOneSignal) {
    AppModel& model = *app.model;
    window->open();
    ASSERT_TRUE(window->view());
    EXPECT_EQ(window->view()->shownPane(), P::general);
    int changes = 0;
    QObject::connect(&model, &AppModel::settingsPaneChanged, [&] { ++changes; });
    model.setSettingsPane(P::permissions);
    // A count of 2 would mean that the window, on following the change, had written it back as
    // another one.
    EXPECT_EQ(changes, 1);
    SettingsView* view = window->view();
    EXPECT_EQ(view->shownPane(), P::permissions);
    EXPECT_TRUE(view->rowOf(P::permissions)->selected());
    EXPECT_EQ(view->paneTitle()->text(), "Permissions");
    EXPECT_EQ(view->paneSubtitle()->text(), "What this computer needs to allow for the drive to work.");
    // The shown pane again, from a screen or its own row, notifies nobody.
    model.setSettingsPane(P::permissions);
    view->rowOf(P::permissions)->click();
    EXPECT_EQ(changes, 1);

    // A second opening raises the one window.
    window->openAt(P::cache);
    EXPECT_EQ(window->made(), 1);
    EXPECT_EQ(window->view(), view);
    EXPECT_EQ(view->shownPane(), P::cache);
    // Permissions was the first change and Cache is the second; raising the window adds none.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(view->windowTitle(), "Tarnu Settings");
    EXPECT_EQ(view->size(), QSize(900, 598));
}

// The Shared links row opens the pane over the signed-in person's links.
TEST_F(SettingsRootModelTest, TheSharedLinksRowOpensThePersonsLinks) {
    SharedLinksModel::Services services;
    // The client is looked up when it is asked for. There is no master key and the pasteboard
    // drops what it gets, since opening the pane needs neither.
    services.api = [this] { return app.api; };
    services.masterKey = [] { return std::optional<Bytes>(); };
    services.pasteboard = [](const std::string&) {};
    services.now = [] { return std::chrono::system_clock::now(); };
    AppSharedLinks links(*app.model, services);
    // This has to come before openAt(): it puts the shared links pane among the window's panes,
    // and without it the row would lead to an empty page.
    links.place(window->panes());
    ASSERT_TRUE(app.model->account());
    EXPECT_EQ(links.links().account(), app.model->account()->id);
    window->openAt(P::sharedLinks);
    ASSERT_TRUE(window->view());
    EXPECT_EQ(window->view()->paneTitle()->text(), "Shared links");
    auto* pane = window->view()->findChild<SharedLinksPane*>();
    ASSERT_NE(pane, nullptr) << "the row opens an empty page";
    // Addresses are compared: the pane must show this very model, not a second one made for the
    // same account.
    EXPECT_EQ(&pane->model(), &links.links());
    // The pane goes before the links it shows.
    window.reset();
    // TearDown() would be too late for this, since links is a local and is gone before TearDown()
    // runs.
    drain();
}

TEST_F(SettingsRootModelTest, SigningOutClosesTheWindowAndAsksForTheWelcomeWindow) {
    AppModel& model = *app.model;
    window->open();
    ASSERT_TRUE(window->view());
    // Signing out is played by emptying the session store and letting the model look again;
    // drain() then carries the news to the window.
    service.store->save(std::nullopt);
    model.refresh();
    drain();
    EXPECT_FALSE(window->view());
    EXPECT_EQ(host->welcomeRequests(), 1);

    // Opened while signed out, the welcome window is asked for again each
    // time, and no settings window is ever made to close again (it would
    // take the focus from the welcome window); the pane is kept.
    model.setSettingsPane(P::about);
    // The opening above has already made a window, so the count is compared with this value and
    // not with zero.
    const int made = window->made();
    // The numbers go on from the one request above. view() must be null straight after open(),
    // before drain() has run, so no window appears even for a moment.
    for (int expected : {2, 3}) {
        window->open();
        EXPECT_FALSE(window->view());
        drain();
        EXPECT_EQ(host->welcomeRequests(), expected);
    }
    EXPECT_EQ(window->made(), made);
    EXPECT_EQ(model.settingsPane(), P::about);
}

}  // namespace
}  // namespace tarnu::test
