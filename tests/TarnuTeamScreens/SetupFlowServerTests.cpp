/*
 * Runs the new-team sheet, the set-up window and the leave sheet against real TarnuTeamService
 * objects that talk to one fake server. The fixture is both the server test base and the host
 * handed to the screens, so whatever a screen asks of its host lands in plain fields the tests can
 * read: the opened windows, the settings pane and the clipboard. One model is alive at a time, and
 * every model shares the same recording mounter, so its lists run on from one person to the next.
 * Service work ends later than the click that starts it, so the tests wait with runUntil before
 * they check the outcome.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

#include "Tarnu/Teams/Screens/InviteRow.h"
#include "Tarnu/Teams/Screens/TeamSetup.h"
#include "Tarnu/Teams/Screens/TeamSheets.h"
#include "Tarnu/Teams/Screens/TeamViewKit.h"
#include "TarnuCore/TeamService/MemberComputers.h"
#include "TeamScreensTest.h"

namespace tarnu::test {
namespace {

// A new owner's first minutes, over the real team service of "user-1", the
// team fake and the S3 test server: the new-team sheet makes the team and
// asks for the set-up window, where one person is invited from the page,
// Continue counts them and Open Drive opens the team's main drive.
class SetupFlowServer : public MemberComputersTest, public TeamScreensHost {
  protected:
    // The mounter is handed the path of `source` before that folder exists; the body makes it.
    SetupFlowServer() : mounter(place.path() / "source") {
        for (const char* made : {"shared", "container", "source"})
            std::filesystem::create_directories(place.path() / made);
        // The shared view clock is a pointer into this fixture, so the destructor has to take it
        // back before `clock` goes.
        ViewClock::setShared(&clock);
    }
    ~SetupFlowServer() override {
        // Drained while the model still exists, then the model goes, and the clock stays installed
        // until after that.
        drain();
        model.reset();
        ViewClock::setShared(nullptr);
    }
    // One person's computer: an own session store, an own anchor keychain and an own state folder,
    // "bo-state" for the name "bo". Two services made in one test therefore meet at the fake
    // server and not in each other's state folder.
    std::shared_ptr<TarnuTeamService> serviceOf(const nlohmann::json& account, const std::string& name,
                                                const std::string& device) {
        auto sessions = std::make_shared<MemorySessionStore>();
        sessions->put(account.get<TarnuAPI::Session>());
        auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
        auto made = std::make_shared<TarnuTeamService>(
            api, std::make_shared<ServiceObjectStore>(api), testVault(), SyncDevice{device, name, std::nullopt},
            place.path() / (name + "-state"), std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr,
            nullptr);
        made->identityKey(true);
        return made;
    }
    // The team model of one person, listing their teams.
    void modelOver(std::shared_ptr<TarnuTeamService> service, const std::string& id, const std::string& email) {
        // The old model is finished and destroyed before its successor takes over the same
        // mounter.
        drain();
        model.reset();
        // Folders go by person: "user-2" gets "user-2-shared" and "user-2-keys", so a second model
        // finds nothing of the first one's there.
        for (const char* made : {"-shared", "-keys"}) std::filesystem::create_directories(place.path() / (id + made));
        TeamsModel::Places places;
        places.defaults = place.path() / (id + "-shared");
        places.keychain =
            SharedKeychain(place.path() / (id + "-keys"), std::string(SharedKeychain::fileKeysService), nullptr);
        places.clipboard = clip;
        model = std::make_unique<TeamsModel>(mounter, std::move(service), std::move(places));
        model->setMe(TeamsModel::Me{id, email});
        bool done = false;
        model->refresh([&] { done = true; });
        // A failed ASSERT leaves this helper but not the test that called it, which is why the
        // callers check the number of workspaces themselves.
        ASSERT_TRUE(runUntil([&] { return done; }, slowMachine));
    }
    // The team's main drive, mounted through the recording mounter.
    DriveInfo mountMain(const TeamWorkspace& ws, const std::string& id) {
        // The first drive of the list is taken as the main one, so the list must not be empty. The
        // checks below are EXPECTs because a fatal assertion can't be used in a function that
        // returns a value.
        auto& drives = model->drives(ws);
        drives.setMyID([id] { return std::optional<std::string>(id); });
        const DriveInfo main = drives.drives().front();
        bool done = false;
        drives.mount(main, [&] { done = true; });
        EXPECT_TRUE(runUntil([&] { return done; }, slowMachine));
        EXPECT_TRUE(drives.isMounted(main));
        return main;
    }
    const std::optional<Account>& account() const override { return signedIn; }
    SettingsPane settingsPane() const override { return pane; }
    void setSettingsPane(SettingsPane value) override { pane = value; }
    TeamsModel& teamModel() override { return *model; }
    // Records the wish and opens nothing; the test builds the window itself afterwards.
    void openWindow(const std::string& id) override { opened.push_back(id); }
    Clipboard& clipboard() override { return *clip; }

    // Declared first and so destroyed last: the mounter and the model hold paths inside this
    // folder.
    TemporaryFolder place;
    RecordingMounter mounter;
    ManualViewClock clock;
    std::shared_ptr<RecordingClipboard> clip = std::make_shared<RecordingClipboard>();
    std::unique_ptr<TeamsModel> model;
    std::optional<Account> signedIn;
    // Starts on Workspace, so that a move to the team pane can be told from no move.
    SettingsPane pane = SettingsPane::workspace;
    std::vector<std::string> opened;
};

// The model is made here without a refresh, unlike in modelOver, so the team can reach it through
// the sheet alone.
TEST_F(SetupFlowServer, CreateInviteContinueAndOpenDrive) {
    auto sessions = std::make_shared<MemorySessionStore>();
    sessions->put(session.get<TarnuAPI::Session>());
    auto api = std::make_shared<TarnuAPI>(fake.baseURL(), sessions, false);
    auto ada = std::make_shared<TarnuTeamService>(
        api, std::make_shared<ServiceObjectStore>(api), testVault(),
        SyncDevice{"6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "ada", std::nullopt}, place.path() / "ada-state",
        std::make_shared<MemoryAnchorKeychain>(), false, nullptr, nullptr, nullptr);
    ada->identityKey(true);
    TeamsModel::Places places;
    places.defaults = place.path() / "shared";
    places.keychain = SharedKeychain(place.path() / "container", std::string(SharedKeychain::fileKeysService), nullptr);
    places.clipboard = clip;
    model = std::make_unique<TeamsModel>(mounter, ada, std::move(places));
    model->setMe(TeamsModel::Me{me, "ada@example.com"});

    int closed = 0;
    NewTeamSheet sheet(*this, [&] { ++closed; });
    sheet.field()->setText("Northwind");
    // QLineEdit sends textEdited for typing but not for setText, so the signal is sent by hand,
    // here and for the invite field below.
    emit sheet.field()->textEdited("Northwind");
    ASSERT_TRUE(sheet.actionButton()->isEnabled());
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return !opened.empty(); }, slowMachine));
    // The streamed part is evaluated when the assertion fails, so an empty error is not
    // dereferenced.
    ASSERT_FALSE(model->lastError()) << *model->lastError();
    EXPECT_EQ(opened, std::vector<std::string>{"team-setup"});
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(pane, SettingsPane::team);
    ASSERT_TRUE(model->settingUpID());

    // The window is given the host and no team; the team it shows has to come from the model the
    // sheet has just changed.
    TeamSetupWindow window(*this);
    ASSERT_TRUE(window.team());
    EXPECT_EQ(window.team()->name, "Northwind");
    // A copy, as the id is still compared after the window has closed and settingUpID is empty.
    const TeamWorkspace ws = *window.team();
    model->drives(ws).setMyID([id = me] { return std::optional<std::string>(id); });
    showOffscreen(&window);
    ASSERT_EQ(window.step(), TeamSetupStep::invite);
    // The page is fetched again after each step, and the cast doubles as the check of which step
    // is showing.
    auto* invite = dynamic_cast<TeamInviteStep*>(window.page());
    ASSERT_TRUE(invite);
    invite->inviteRow()->field()->setText("bo@example.com");
    emit invite->inviteRow()->field()->textEdited("bo@example.com");
    invite->inviteRow()->send(InviteKind::email);
    ASSERT_TRUE(runUntil([&] { return invite->rowDetails().size() == 1; }, slowMachine));
    EXPECT_EQ(invite->rowDetails(), QStringList{QString::fromUtf8("Invited · Member")});

    window.primaryButton()->click();
    auto* ready = dynamic_cast<TeamReadyStep*>(window.page());
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->subtitle(), "1 person is invited.");
    // Now done, the team is no longer offered to finish.
    EXPECT_TRUE(TeamSetup::pendingTeamSetups(*model).empty());

    bool drive = false;
    window.onOpened = [&] { drive = true; };
    // The same button as Continue, now on the last page. The window hides and settingUpID clears
    // within the click, while the mount ends later and is reported through onOpened.
    window.primaryButton()->click();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(model->settingUpID());
    EXPECT_EQ(model->selectedWorkspace(), ws.id);
    ASSERT_TRUE(runUntil([&] { return drive; }, slowMachine));
    ASSERT_EQ(mounter.connected.size(), 1u);
    EXPECT_EQ(mounter.connected[0].name, "Tarnu (Northwind)");
}

// Leaving over the real service: the owner is refused with the service's
// sentence and the ejected drive is mounted again, nothing forgotten; a
// member leaves with the drive ejected, the signed removal written and the
// pane on Workspace.
TEST_F(SetupFlowServer, LeaveAsOwnerIsRefusedAndAsMemberForgetsTheTeam) {
    auto ada = serviceOf(session, "ada", "6b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
    const TeamWorkspace made = ada->create("Northwind");
    auto bo = serviceOf(fake.addAccount("user-2", "bo@example.com", std::time(nullptr)), "bo",
                        "7c2f3d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f");
    addMember(made.id, "user-2", "bo@example.com");

    modelOver(ada, me, "ada@example.com");
    ASSERT_EQ(model->workspaces().size(), 1u);
    // Copied out of the model, since modelOver destroys that model further down.
    TeamWorkspace ws = model->workspaces()[0];
    const DriveInfo main = mountMain(ws, me);
    // Set by hand, so that staying here after the refusal and moving to Workspace after leaving
    // can both be seen.
    pane = SettingsPane::team;
    int closed = 0;
    {
        // The block ends the sheet before modelOver replaces the model that the sheet reaches
        // through the host.
        LeaveTeamSheet sheet(*this, ws, [&] { ++closed; });
        sheet.actionButton()->click();
        // A refusal doesn't close the sheet, so the wait is on its working flag and not on
        // `closed`.
        ASSERT_TRUE(runUntil([&] { return !sheet.working(); }, slowMachine));
        ASSERT_TRUE(sheet.frame()->error());
        EXPECT_EQ(sheet.frame()->error()->text(), "A team has one owner. To leave, make an admin the owner first.");
    }
    EXPECT_EQ(closed, 0);
    // One eject together with a drive that is mounted now shows that it went out and came back.
    EXPECT_EQ(mounter.ejected.size(), 1u);
    EXPECT_TRUE(model->drives(ws).isMounted(main));
    EXPECT_EQ(model->workspaces().size(), 1u);
    EXPECT_EQ(pane, SettingsPane::team);

    modelOver(bo, "user-2", "bo@example.com");
    ASSERT_EQ(model->workspaces().size(), 1u);
    ws = model->workspaces()[0];
    EXPECT_EQ(ws.role, TeamWorkspace::Role::member);
    // The mounter still holds the owner's eject; cleared, the count of 1 below is Bo's own.
    mounter.ejected.clear();
    mountMain(ws, "user-2");
    // Selected first, so that the empty selection checked below is the work of leaving.
    model->setSelectedWorkspace(ws.id);
    LeaveTeamSheet sheet(*this, ws, [&] { ++closed; });
    sheet.actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return closed == 1; }, slowMachine));
    drain();
    EXPECT_FALSE(model->lastError()) << *model->lastError();
    EXPECT_EQ(mounter.ejected.size(), 1u);
    EXPECT_FALSE(model->selectedWorkspace());
    // The owner's computer reads the signed removal: Bo is no longer a member.
    const auto left = ada->members(made);
    // Asked through Ada's service, so the answer doesn't come from Bo's own state folder.
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const TeamMember& m) { return m.id == "user-2"; }));
    EXPECT_EQ(pane, SettingsPane::workspace);
}

}  // namespace
}  // namespace tarnu::test
